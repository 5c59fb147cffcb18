/*
 * Tests for the repository file index: which files build_index keeps under the default patterns
 * and .gitignore lines, the language taken from the extension, symlinks, missing and unreadable
 * roots, and names that are not UTF-8. Each test writes a tree into a TempDir, builds the index
 * and checks its files, totals and timestamp. files_of flattens the files to a sorted path →
 * language map, so the walk order never matters.
 */
#include "repos/file_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace obrik::repos {
namespace {

namespace fs = std::filesystem;

// path → language ("" for none) of an index, order-independent.
std::map<std::string, std::string> files_of(const RepoIndex& idx) {
  // A std::map sorts by path, which makes comparisons independent of walk order.
  std::map<std::string, std::string> out;
  for (const auto& f : idx.files) out[f.path] = std::string(f.language);
  return out;
}

TEST(FileIndex, DefaultPatternsKeepOnlySourceFiles) {
  test::TempDir dir;
  dir.write("src/app.py", "print(1)\n");
  dir.write("node_modules/x/index.js", "x");
  dir.write("build/out.js", "x");
  dir.write("yarn.lock", "x");
  dir.write("README.md", "# hi\n");
  dir.write(".git/config", "x");
  dir.write("pkg/__pycache__/m.cpython.pyc", "x");

  auto idx = build_index(dir.path().string());
  EXPECT_EQ(files_of(idx), (std::map<std::string, std::string>{{"README.md", "markdown"}, {"src/app.py", "python"}}));
  EXPECT_EQ(idx.total_files, 2);
  // The sum of the kept files' sizes: "print(1)\n" is 9 bytes and "# hi\n" is 5, giving 14.
  EXPECT_EQ(idx.total_size, 9 + 5);
  EXPECT_EQ(idx.path, dir.path().string());
  ASSERT_TRUE(idx.indexed_at);
  // The timestamp carries a "+00:00" UTC offset.
  EXPECT_NE(idx.indexed_at->find("+00:00"), std::string::npos);
}

// Each .gitignore line against the files it should (and should not) hide.
TEST(FileIndex, GitignoreLinesFollowTheComponentRule) {
  struct Case {
    const char* gitignore;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> all{"logs/a.txt",    "src/logs/b.txt", "app.log",    "src/x.log",
                                     "docs/guide.md", "src/main.go",    "catalog.txt"};
  const std::vector<Case> cases{
      {"/logs/\n", {"app.log", "src/x.log", "docs/guide.md", "src/main.go", "catalog.txt"}},
      {"*.log\n", {"logs/a.txt", "src/logs/b.txt", "docs/guide.md", "src/main.go", "catalog.txt"}},
      {"docs/*.md\n", all},
      {"*\n", {}},
      {"# logs\n\n   \n!src\n", all},
      {"  src  \n", {"logs/a.txt", "app.log", "docs/guide.md", "catalog.txt"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& f : all) dir.write(f, "x");
    dir.write(".gitignore", c.gitignore);
    auto idx = build_index(dir.path().string());
    std::vector<std::string> got;
    for (const auto& f : idx.files) got.push_back(f.path);
    std::sort(got.begin(), got.end());
    auto want = c.kept;
    // The .gitignore itself is a file of the repository too, unless a pattern hides it.
    if (!is_ignored(".gitignore", ignore_patterns(dir.path().string()))) want.push_back(".gitignore");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "gitignore: " << c.gitignore;
  }
}

TEST(FileIndex, GitignoreThatIsNotUtf8AddsNothing) {
  test::TempDir dir;
  // The invalid bytes cause the whole file to be dropped, including the valid "secret" line, so
  // only the defaults remain.
  dir.write(".gitignore", std::string("secret\n\xff\xfe\n"));
  dir.write("secret/a.txt", "x");
  auto patterns = ignore_patterns(dir.path().string());
  EXPECT_EQ(patterns, default_ignore());
  EXPECT_EQ(files_of(build_index(dir.path().string())).count("secret/a.txt"), 1u);
}

TEST(FileIndex, LanguageComesFromTheLowerCasedExtension) {
  // Only the final suffix counts, lower-cased. No extension, a name that is only a dot-suffix, a
  // trailing dot or an unlisted suffix ("gz", "markdown") all give "".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Makefile", ""},      {"X.PY", "python"},     {"a.tsx", "typescript"}, {"b.Yml", "yaml"},      {".bash", ""},
      {"run.bash", "shell"}, {"archive.tar.gz", ""}, {"trailing.", ""},       {"notes.markdown", ""}, {"q.SQL", "sql"}};
  for (const auto& [name, lang] : cases) EXPECT_EQ(language_for(name), lang) << name;
}

TEST(FileIndex, LinksToFilesCountButLinksToDirectoriesAreNotFollowed) {
  test::TempDir outside;
  outside.write("big/inner.py", "x");
  test::TempDir dir;
  dir.write("real.py", "12345");
  // A link to a file is indexed. A link to a directory is not descended into. A dangling link is
  // skipped.
  fs::create_symlink(dir / "real.py", dir / "alias.py");
  fs::create_symlink(outside / "big", dir / "linked_dir");
  fs::create_symlink(dir / "missing.py", dir / "dangling.py");

  auto idx = build_index(dir.path().string());
  auto files = files_of(idx);
  EXPECT_EQ(files.count("real.py"), 1u);
  EXPECT_EQ(files.count("alias.py"), 1u);
  EXPECT_EQ(files.count("linked_dir/inner.py"), 0u);
  EXPECT_EQ(files.count("dangling.py"), 0u);
  // real.py and alias.py are 5 bytes each. The file link counts with its target's size: 5 + 5 =
  // 10.
  EXPECT_EQ(idx.total_size, 10);
}

TEST(FileIndex, MissingRootGivesAnEmptyIndexAndUnreadableDirectoryFails) {
  test::TempDir dir;
  // A missing root gives an empty index but still a timestamp.
  auto empty = build_index((dir / "nope").string());
  EXPECT_EQ(empty.total_files, 0);
  EXPECT_TRUE(empty.indexed_at);

  // Permission bits do not stop root, so the unreadable case cannot be shown.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  dir.write("locked/a.py", "x");
  ::chmod((dir / "locked").c_str(), 0);
  EXPECT_THROW(build_index(dir.path().string()), std::system_error);
  ::chmod((dir / "locked").c_str(), 0755);
}

TEST(FileIndex, NamesThatAreNotUtf8AreAnsweredWithReplacementCharacters) {
  test::TempDir dir;
  // A lone 0xE9 byte is not valid UTF-8.
  dir.write(std::string("caf\xe9.py"), "x");
  auto idx = build_index(dir.path().string());
  ASSERT_EQ(idx.total_files, 1);
  auto json = files_json(idx);
  EXPECT_NO_THROW(json.dump());
  // The invalid byte comes back as U+FFFD (EF BF BD), so the JSON can be dumped.
  EXPECT_EQ(json[0]["path"], "caf\xEF\xBF\xBD.py");
}

}  // namespace
}  // namespace obrik::repos
