// RepoManager: which registered repository holds a path, the not-found rules, and the swap of a
// rebuilt index (readers hold the old index or the new one, never a half-built one).
#include "repos/repo_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>

#include "repo_fixture.h"
#include "support/run.h"

namespace obrik::repos::testing {
namespace {

namespace fs = std::filesystem;

using RepoManagerTest = RepoTest;

// The cases pin down the lookup: the innermost registered ancestor wins, so paths under inner
// answer inner rather than outer. "outer-beside" shares outer's name as a prefix but is not inside
// it. The sandbox root lies above every repository and has no answer.
TEST_F(RepoManagerTest, FindRepoForPathAnswersTheInnermostRegisteredRepository) {
  auto outer = sandbox.init_repo("outer");
  auto inner = sandbox.init_repo("outer/vendor/inner");
  auto beside = sandbox.init_repo("outer-beside");
  sandbox.write(inner, "deep/er/file.py", "x");
  // The link lies outside both repositories and points into inner/deep, and the case through it
  // expects inner, so the lookup must resolve links before comparing.
  fs::create_symlink(inner / "deep", sandbox / "shortcut");
  auto& m = RepoManager::instance();
  test::run_sync(m.add_repo(outer.string()));
  // Only outer and inner are registered; beside stays a git repository the manager does not know.
  test::run_sync(m.add_repo(inner.string()));

  // Each pair is a path and the repository string expected for it, or nullopt where no registered
  // repository holds it. The not-yet-created file shows the path need not exist, and the ".." case
  // resolves back into outer.
  const std::vector<std::pair<fs::path, std::optional<std::string>>> cases{
      {outer, outer.string()},
      {outer / "README.md", outer.string()},
      {outer / "vendor", outer.string()},
      {inner / "deep/er/file.py", inner.string()},
      {inner / "deep/er/not-yet-created.py", inner.string()},
      {sandbox / "shortcut/er/file.py", inner.string()},
      {outer / "vendor/inner/../../README.md", outer.string()},
      {beside, std::nullopt},
      {beside / "README.md", std::nullopt},
      {sandbox.root(), std::nullopt},
  };
  // Streaming the path into the assertion makes a failing case name itself.
  for (const auto& [path, want] : cases) EXPECT_EQ(m.find_repo_for_path(path.string()), want) << path;
}

TEST_F(RepoManagerTest, OperationsOnPathsItDoesNotHoldFail) {
  auto repo = sandbox.init_repo("r");
  auto& m = RepoManager::instance();
  test::run_sync(m.add_repo(repo.string()));

  try {
    // Paths are matched as spelled: with a trailing slash the path is not the registered one, so
    // reindex throws RepoNotFound quoting the slashed spelling.
    test::run_sync(m.reindex(repo.string() + "/"));
    FAIL() << "reindex of a differently spelled path succeeded";
  } catch (const RepoNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Repository not registered: " + repo.string() + "/");
  }
  // An unknown old path makes update_repo_path throw too.
  EXPECT_THROW(test::run_sync(m.update_repo_path("/nowhere", repo.string())), RepoNotFound);
  try {
    // remove_repo is a plain call, not awaited, and its message says "not found" where reindex
    // says "not registered".
    m.remove_repo("/nowhere");
    FAIL();
  } catch (const RepoNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Repository not found: /nowhere");
  }
  // None of the failed calls changed the registry.
  EXPECT_EQ(m.list_repos().size(), 1u);
}

TEST_F(RepoManagerTest, ConfiguredRepositoriesStartAsPlaceholdersInRegistrationOrder) {
  daemon::ConfigStore::global().add_repo("/b/second");
  daemon::ConfigStore::global().add_repo("/a/first");
  // The fresh manager loads the stored entries in the order they were added, not sorted, which is
  // why /b/second comes first.
  RepoManager::reset();
  auto list = RepoManager::instance().list_repos();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->path, "/b/second");
  EXPECT_EQ(list[1]->path, "/a/first");
  // A placeholder has no indexed_at and a file count of zero until it is indexed.
  EXPECT_FALSE(list[0]->indexed_at);
  EXPECT_EQ(list[0]->total_files, 0);
}

TEST_F(RepoManagerTest, ARebuildSwapsTheWholeIndexInOnce) {
  auto repo = sandbox.init_repo("r");
  // 2000 files over 50 directories, plus the one file the new repository already holds, give the
  // 2001 asserted below.
  for (int i = 0; i < 2000; ++i)
    sandbox.write(repo, "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".py", "x");
  auto& m = RepoManager::instance();
  auto before = test::run_sync(m.add_repo(repo.string()));
  ASSERT_EQ(before->total_files, 2001);
  // The extra file makes the rebuilt count 2002, so each count seen tells which side of the swap a
  // reader was on.
  sandbox.write(repo, "extra.py", "x");

  // While the rebuild runs on the worker, every look-up on the loop sees a complete index.
  bool done = false;
  IndexPtr after;
  // The rebuild runs as a coroutine on the event loop while the polling loop below keeps reading.
  asio::co_spawn(
      core::event_loop(),
      [&]() -> Awaitable<void> {
        after = co_await m.reindex(repo.string());
        done = true;
      },
      asio::detached);
  std::vector<long long> seen;
  // On each turn the current index must be self-consistent, with total_files equal to
  // files.size(). A half-built index would break that or show a count other than 2001 or 2002. The
  // wait gives up after 60 seconds.
  ASSERT_TRUE(test::run_loop_until(
      [&] {
        auto current = m.get_index(repo.string());
        seen.push_back(current->total_files);
        EXPECT_EQ(current->total_files, static_cast<long long>(current->files.size()));
        return done;
      },
      std::chrono::seconds(60)));
  for (auto n : seen) EXPECT_TRUE(n == 2001 || n == 2002) << n;
  EXPECT_EQ(after->total_files, 2002);
  // After the swap the manager hands out the very pointer that reindex returned.
  EXPECT_EQ(m.get_index(repo.string()), after);
  EXPECT_EQ(before->total_files, 2001);  // a reader that kept the old index still has all of it
}

TEST_F(RepoManagerTest, ARepositoryRemovedDuringItsRebuildStaysRemoved) {
  auto repo = sandbox.init_repo("r");
  auto& m = RepoManager::instance();
  test::run_sync(m.add_repo(repo.string()));
  bool done = false;
  const auto path = repo.string();
  asio::co_spawn(
      core::event_loop(),
      [&]() -> Awaitable<void> {
        // Queued before the rebuild starts, so it runs while the walk is on the worker.
        asio::post(core::event_loop(), [&] { m.remove_repo(path); });
        // done is set only after reindex returns, so the wait below needs the rebuild to complete
        // rather than throw.
        co_await m.reindex(path);
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(test::run_loop_until([&] { return done; }, std::chrono::seconds(60)));
  // The finished rebuild must not bring the index back; get_index yields an empty pointer.
  EXPECT_FALSE(m.get_index(repo.string()));
}

}  // namespace
}  // namespace obrik::repos::testing
