// File search: tracked source files by name, the walk of a directory that is not a repository,
// the ordering and the limit.
#include "repos/file_search.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api_client.h"
#include "repo_fixture.h"

namespace obrik::repos::testing {
namespace {

namespace fs = std::filesystem;

using FileSearchTest = RepoTest;

// The relativePath of each answered file, in answer order.
std::vector<std::string> relative_paths(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& f : answer["files"]) out.push_back(f["relativePath"]);
  return out;
}

// Only an extension after a dot in the last component counts, matched case-sensitively. "x.tar.gz"
// ends in an unlisted suffix. "dir.py/Makefile" has a dot only in a directory name. ".json" counts
// as a .json file.
TEST(CodeFiles, ExtensionIsCaseSensitiveAndNeedsADot) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"src/a.py", true},      {"src/A.PY", false},        {"Dockerfile", false}, {"x.tar.gz", false},
      {"schema.prisma", true}, {"dir.py/Makefile", false}, {".json", true},       {"a.graphql", true}};
  for (const auto& [path, code] : cases) EXPECT_EQ(is_code_file(path), code) << path;
}

// A query is a case-insensitive substring match that keeps the input order and stops at the limit.
// An empty query sorts the paths first. A limit of 0 or less answers nothing.
TEST(SearchFilter, QueryKeepsListingOrderEmptyQuerySorts) {
  std::vector<std::string> paths{"src/Router.ts", "b/routes.py", "a/other.go", "lib/ROUTE.md"};
  EXPECT_EQ(filter_search_results(paths, "rOuT", 10),
            (std::vector<std::string>{"src/Router.ts", "b/routes.py", "lib/ROUTE.md"}));
  EXPECT_EQ(filter_search_results(paths, "rout", 2), (std::vector<std::string>{"src/Router.ts", "b/routes.py"}));
  EXPECT_EQ(filter_search_results(paths, "", 3),
            (std::vector<std::string>{"a/other.go", "b/routes.py", "lib/ROUTE.md"}));
  EXPECT_TRUE(filter_search_results(paths, "", 0).empty());
  EXPECT_TRUE(filter_search_results(paths, "rout", -1).empty());
}

TEST_F(FileSearchTest, GitRepositoryAnswersTrackedSourceFilesOnly) {
  // init_repo leaves a tracked README.md, which appears in the unfiltered answer below.
  auto repo = sandbox.init_repo("r");
  sandbox.commit_file(repo, "src/Router.ts", "x");
  sandbox.commit_file(repo, "src/routes.py", "x");
  sandbox.commit_file(repo, "src/ROUTE.PY", "x");        // extension not a source one (case-sensitive)
  sandbox.commit_file(repo, "routing/Dockerfile", "x");  // no extension
  sandbox.commit_file(repo, "docs/über route.md", "x");  // a name git would quote
  // Untracked, so a query that matches it still must not return it.
  sandbox.write(repo, "src/untracked_route.ts", "x");

  auto r = call("POST", "/api/files/search", {{"repoPath", repo.string()}, {"query", "ROUT"}});
  ASSERT_EQ(r.status, 200);
  // Only tracked files with a source extension that match the query, here in path order. The
  // non-ASCII name with a space comes back unquoted.
  EXPECT_EQ(relative_paths(r.body), (std::vector<std::string>{"docs/über route.md", "src/Router.ts", "src/routes.py"}));
  // "path" is the repository path joined with the relative path.
  EXPECT_EQ(r.body["files"][1]["path"], (repo / "src/Router.ts").string());

  auto limited = call("POST", "/api/files/search", {{"repoPath", repo.string()}, {"query", "rout"}, {"limit", 1}});
  // A limit of 1 keeps only the first match.
  EXPECT_EQ(relative_paths(limited.body), std::vector<std::string>{"docs/über route.md"});

  // Without a query, all tracked source files come back, README.md included.
  auto all = call("POST", "/api/files/search", {{"repoPath", repo.string()}});
  EXPECT_EQ(relative_paths(all.body),
            (std::vector<std::string>{"README.md", "docs/über route.md", "src/Router.ts", "src/routes.py"}));
}

// A directory that is not a repository is walked. node_modules, dist at any depth and .venv are
// skipped, notes.txt is not a source file, and the symlink to an outside directory is not
// followed.
TEST_F(FileSearchTest, PlainDirectoryIsWalkedSkippingIgnoredDirectories) {
  auto dir = sandbox.root() / "plain";
  sandbox.write(dir, "app/main.py", "x");
  sandbox.write(dir, "node_modules/lib/index.js", "x");
  sandbox.write(dir, "sub/dist/bundle.js", "x");
  sandbox.write(dir, ".venv/site.py", "x");
  sandbox.write(dir, "app/notes.txt", "x");
  test::TempDir outside;
  outside.write("linked.py", "x");
  fs::create_symlink(outside.path(), dir / "link");

  auto r = call("POST", "/api/files/search", {{"repoPath", dir.string()}, {"query", ""}});
  EXPECT_EQ(relative_paths(r.body), std::vector<std::string>{"app/main.py"});
}

TEST_F(FileSearchTest, MissingDirectoryAnswersAnError) {
  sandbox.write(sandbox.root(), "file.py", "x");
  // A missing path and a regular file both answer 200 with an empty list and an error string.
  for (const auto& p : {(sandbox / "missing").string(), (sandbox / "file.py").string()}) {
    auto r = call("POST", "/api/files/search", {{"repoPath", p}, {"query", "x"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Json({{"files", Json::array()}, {"error", "Path not found"}}));
  }
  // Without repoPath the request fails validation with 422.
  EXPECT_EQ(call("POST", "/api/files/search", {{"query", "x"}}).status, 422);
}

TEST_F(FileSearchTest, CloudRowDefaultsTheLimitAndReadsEitherKeySpelling) {
  auto repo = sandbox.init_repo("r");
  // 505 files, more than the default limit of 500.
  for (int i = 0; i < 505; ++i) sandbox.write(repo, "f/" + std::to_string(i) + ".py", "x");
  sandbox.git(repo, {"add", "."});
  sandbox.git(repo, {"commit", "-q", "-m", "many"});

  // The snake_case key with no limit is capped at 500. The camelCase key with limit 3 gives 3.
  EXPECT_EQ(run_task("search_files", {{"repo_path", repo.string()}, {"taskId", "t"}})["files"].size(), 500u);
  EXPECT_EQ(run_task("search_files", {{"repoPath", repo.string()}, {"query", "f/1"}, {"limit", 3}})["files"].size(),
            3u);
}

}  // namespace
}  // namespace obrik::repos::testing
