// The registry endpoints: validation, registration, move, removal, re-index, the list and the
// indexed-file counts of /api/status.
#include <gtest/gtest.h>

#include <filesystem>

#include "api_client.h"
#include "repo_fixture.h"
#include "repos/paths.h"

namespace obrik::repos::testing {
namespace {

namespace fs = std::filesystem;

using RegistryTest = RepoTest;

// The repository paths stored in the daemon configuration, in stored order.
std::vector<std::string> configured_paths() {
  std::vector<std::string> out;
  for (const auto& r : daemon::get_config().repos) out.push_back(r.path);
  return out;
}

// A tilde path, a tilde path through a symlink and a trailing slash all resolve to the real
// repository path.
TEST_F(RegistryTest, InfoOfATildePathAnswersTheResolvedRepository) {
  auto repo = sandbox.init_repo("project");
  // The origin remote is what info reports as git_remote_url.
  sandbox.git(repo, {"remote", "add", "origin", "git@example.invalid:me/project.git"});
  fs::create_symlink(repo, sandbox / "link");

  for (const std::string& path : std::vector<std::string>{"~/project", "~/link", (sandbox / "project/").string()}) {
    auto r = call("POST", "/api/repos/info", {{"path", path}});
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body["path"], repo.string()) << path;
    EXPECT_EQ(r.body["name"], "project");
    EXPECT_EQ(r.body["is_valid"], true);
    EXPECT_EQ(r.body["branch"], "main");
    EXPECT_EQ(r.body["git_remote_url"], "git@example.invalid:me/project.git");
    EXPECT_EQ(r.body["error"], nullptr);
    // Info only inspects the path; nothing is registered.
    EXPECT_EQ(r.body["already_registered"], false);
  }

  auto bare = sandbox.init_repo("no-origin");
  // A repository without an origin reports null.
  EXPECT_EQ(call("POST", "/api/repos/info", {{"path", bare.string()}}).body["git_remote_url"], nullptr);
}

// Info never fails on a bad path: it answers 200 with is_valid false and the reason.
TEST_F(RegistryTest, InfoOfBadPathsAnswersTheReasonWithStatus200) {
  fs::create_directories(sandbox / "plain dir \"quoted\"");
  sandbox.write(sandbox.root(), "file.txt", "x");
  const std::vector<std::pair<std::string, std::string>> cases{
      {(sandbox / "missing").string(), "Path does not exist"},
      {(sandbox / "file.txt").string(), "Path is not a directory"},
      {(sandbox / "plain dir \"quoted\"").string(), "Not a git repository"},
      {"-rf", "Path does not exist"},
  };
  for (const auto& [path, error] : cases) {
    auto r = call("POST", "/api/repos/info", {{"path", path}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body["is_valid"], false) << path;
    EXPECT_EQ(r.body["error"], error) << path;
    EXPECT_EQ(r.body["branch"], nullptr);
    EXPECT_EQ(r.body["git_remote_url"], nullptr);
  }
  // A missing path field is 422. A non-JSON content type is 415.
  EXPECT_EQ(call("POST", "/api/repos/info", Json::object()).status, 422);
  EXPECT_EQ(call_raw("POST", "/api/repos/info", "path=/x", "application/x-www-form-urlencoded").status, 415);
}

// Registration through a symlink stores the resolved path and builds an index with the default
// patterns, so node_modules is not counted.
TEST_F(RegistryTest, RegistrationStoresTheResolvedPathAndIndexes) {
  auto repo = sandbox.init_repo("with space");
  sandbox.commit_file(repo, "src/main.py", "print('x')\n");
  sandbox.write(repo, "node_modules/dep/index.js", "x");
  fs::create_symlink(repo, sandbox / "alias");

  auto r = call("POST", "/api/repos", {{"path", (sandbox / "alias").string()}, {"cloud_project_id", "p-1"}});
  ASSERT_EQ(r.status, 201) << r.body.dump();
  EXPECT_EQ(r.body["path"], repo.string());
  EXPECT_EQ(r.body["name"], "with space");
  EXPECT_EQ(r.body["total_files"], 2);  // README.md and src/main.py
  EXPECT_NE(r.body["indexed_at"], "");
  EXPECT_EQ(configured_paths(), std::vector<std::string>{repo.string()});
  EXPECT_EQ(daemon::get_config().repos[0].cloud_project_id, "p-1");

  // Again, after a new file: the current index comes back, not a fresh one.
  sandbox.write(repo, "src/new.py", "x");
  // Registering the same repository again adds no entry and keeps the first cloud_project_id
  // ("p-1", not "p-2"). It also returns the existing index, so src/new.py is not counted and
  // indexed_at is unchanged.
  auto again = call("POST", "/api/repos", {{"path", repo.string()}, {"cloud_project_id", "p-2"}});
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body["total_files"], 2);
  EXPECT_EQ(again.body["indexed_at"], r.body["indexed_at"]);
  EXPECT_EQ(daemon::get_config().repos.size(), 1u);
  EXPECT_EQ(daemon::get_config().repos[0].cloud_project_id, "p-1");

  // The list reports the stored index's file count and timestamp.
  auto list = call("GET", "/api/repos");
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["files_indexed"], 2);
  EXPECT_EQ(list.body[0]["indexed_at"], r.body["indexed_at"]);

  auto status = call("GET", "/api/status");
  ASSERT_EQ(status.status, 200);
  // /api/status lists each registered path with its indexed-file count.
  EXPECT_EQ(status.body["repos"], Json::parse(R"([{"path": ")" + repo.string() + R"(", "files_indexed": 2}])"));
}

// Each refusal is 400 with the resolved path in the detail, and nothing is stored.
TEST_F(RegistryTest, RegistrationRefusesBadPathsWith400) {
  sandbox.write(sandbox.root(), "file.txt", "x");
  fs::create_directories(sandbox / "plain");
  const std::vector<std::pair<std::string, std::string>> cases{
      {(sandbox / "missing").string(), "Path does not exist: " + (sandbox / "missing").string()},
      {(sandbox / "file.txt").string(), "Path is not a directory: " + (sandbox / "file.txt").string()},
      {(sandbox / "plain").string(), "Not a git repository: " + (sandbox / "plain").string()},
  };
  for (const auto& [path, detail] : cases) {
    auto r = call("POST", "/api/repos", {{"path", path}});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body["detail"], detail);
  }
  EXPECT_TRUE(configured_paths().empty());
}

TEST_F(RegistryTest, AfterARestartTheIndexIsAPlaceholderUntilSynced) {
  auto repo = sandbox.init_repo("r");
  ASSERT_EQ(call("POST", "/api/repos", {{"path", repo.string()}}).status, 201);
  // Drops the in-memory indexes as a restart would. The configuration still lists the repository,
  // so get_index answers a placeholder with no files and no timestamp.
  RepoManager::reset();

  auto idx = RepoManager::instance().get_index(repo.string());
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->total_files, 0);
  EXPECT_FALSE(idx->indexed_at);
  auto list = call("GET", "/api/repos");
  EXPECT_EQ(list.body[0]["files_indexed"], 0);
  EXPECT_EQ(list.body[0]["indexed_at"], nullptr);
  // A registration of the same repository answers the placeholder with indexed_at "".
  EXPECT_EQ(call("POST", "/api/repos", {{"path", repo.string()}}).body["indexed_at"], "");

  // Sync rebuilds the index: 1 file, the README.md. Its answer carries an empty name and a null
  // remote URL.
  auto synced = call("POST", "/api/repos/sync", {{"path", repo.string()}});
  ASSERT_EQ(synced.status, 200);
  EXPECT_EQ(synced.body["total_files"], 1);
  EXPECT_EQ(synced.body["name"], "");
  EXPECT_EQ(synced.body["git_remote_url"], nullptr);
  EXPECT_EQ(call("GET", "/api/repos").body[0]["files_indexed"], 1);
}

// Delete and sync look up the path exactly as stored. A trailing slash or a tilde spelling misses
// with 404.
TEST_F(RegistryTest, RemovalAndSyncTakeThePathExactlyAsRegistered) {
  auto repo = sandbox.init_repo("r");
  ASSERT_EQ(call("POST", "/api/repos", {{"path", repo.string()}}).status, 201);

  for (const std::string& spelled : std::vector<std::string>{repo.string() + "/", "~/r"}) {
    auto del = call("DELETE", "/api/repos", {{"path", spelled}});
    EXPECT_EQ(del.status, 404) << spelled;
    EXPECT_EQ(del.body["detail"], "Repository not found");
    auto sync = call("POST", "/api/repos/sync", {{"path", spelled}});
    EXPECT_EQ(sync.status, 404);
    EXPECT_EQ(sync.body["detail"], "Repository not registered");
  }
  // The missed lookups left the registration alone.
  EXPECT_EQ(configured_paths().size(), 1u);

  auto del = call("DELETE", "/api/repos", {{"path", repo.string()}});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Json({{"success", true}}));
  EXPECT_TRUE(configured_paths().empty());
  // Removal also drops the in-memory index.
  EXPECT_FALSE(RepoManager::instance().get_index(repo.string()));
}

TEST_F(RegistryTest, MoveRebuildsAtTheNewPathAndRefusesANonRepository) {
  auto repo = sandbox.init_repo("old");
  ASSERT_EQ(call("POST", "/api/repos", {{"path", repo.string()}, {"cloud_project_id", "p"}}).status, 201);
  fs::create_directories(sandbox / "plain");

  // The new path is tilde-expanded before it is checked. Refusing it keeps the old entry and its
  // index.
  auto refused = call("POST", "/api/repos/update-path", {{"old_path", repo.string()}, {"new_path", "~/plain"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"], "Not a git repository: " + (sandbox / "plain").string());
  EXPECT_EQ(configured_paths(), std::vector<std::string>{repo.string()});
  EXPECT_TRUE(RepoManager::instance().get_index(repo.string()));

  auto moved_to = sandbox.init_repo("new");
  sandbox.commit_file(moved_to, "a.go", "package a\n");
  auto unknown = call("POST", "/api/repos/update-path", {{"old_path", "~/nothing"}, {"new_path", moved_to.string()}});
  EXPECT_EQ(unknown.status, 400);
  // An unknown old path is 400, not 404, and the detail shows it tilde-expanded.
  EXPECT_EQ(unknown.body["detail"], "Repository not registered: " + (sandbox / "nothing").string());

  // A move rebuilds the index at the new path (README.md and a.go = 2), keeps cloud_project_id and
  // drops the old index.
  auto moved = call("POST", "/api/repos/update-path", {{"old_path", repo.string()}, {"new_path", "~/new"}});
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body["path"], moved_to.string());
  EXPECT_EQ(moved.body["name"], "new");
  EXPECT_EQ(moved.body["total_files"], 2);
  EXPECT_EQ(configured_paths(), std::vector<std::string>{moved_to.string()});
  EXPECT_EQ(daemon::get_config().repos[0].cloud_project_id, "p");
  EXPECT_FALSE(RepoManager::instance().get_index(repo.string()));
  EXPECT_EQ(RepoManager::instance().get_index(moved_to.string())->total_files, 2);
}

TEST_F(RegistryTest, CloudRowsCallTheRegistryDirectly) {
  auto repo = sandbox.init_repo("r");
  // The validation row resolves a tilde path. With no path at all it answers is_valid false rather
  // than failing.
  auto info = run_task("validate_repo_path", {{"path", "~/r"}, {"taskId", "t1"}});
  EXPECT_EQ(info["is_valid"], true);
  EXPECT_EQ(run_task("validate_repo_path", {{"taskId", "t2"}})["is_valid"], false);

  auto added = run_task("add_repo", {{"path", repo.string()}, {"cloud_project_id", "cp"}, {"taskId", "t3"}});
  // One file: the README.md from init_repo.
  EXPECT_EQ(added["total_files"], 1);
  auto failed = run_task("add_repo", {{"path", (sandbox / "missing").string()}, {"taskId", "t4"}});
  // A failing add_repo answers {"error": "<status>: <detail>"} instead of throwing.
  EXPECT_EQ(failed, Json({{"error", "400: Path does not exist: " + (sandbox / "missing").string()}}));
}

}  // namespace
}  // namespace obrik::repos::testing
