#pragma once
// Per-test state for the repository tests: a git sandbox (HOME inside it), a configuration store
// in it, and a manager that starts empty, as after a restart.
#include <gtest/gtest.h>

#include "daemon/config.h"
#include "repos/repo_manager.h"
#include "support/git_fixture.h"

namespace obrik::repos::testing {

class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon::ConfigStore::reset_global(sandbox.root() / "conf", daemon::Environment{});
    RepoManager::reset();
  }
  void TearDown() override { RepoManager::reset(); }

  test::GitSandbox sandbox;
};

}  // namespace obrik::repos::testing
