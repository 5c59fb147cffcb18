// The marks of the daemon's own Claude Code runs: the environment mark and the session ledger.
#include "agent/internal_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/util.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace obrik::agent {
namespace {

// Reads the ledger back as raw text. A missing file yields "<missing>", so a comparison with the
// expected text fails visibly instead of matching an empty string.
std::string ledger_text(const std::filesystem::path& p) { return core::read_file(p).value_or("<missing>"); }

// mark_internal must drop CLAUDECODE and force OBRIK_INTERNAL to "1" even when the input holds
// "0". It must also leave the given map untouched, which is why the original is checked again
// afterwards.
TEST(MarkInternal, RemovesClaudeCodeAndSetsTheMarkOnACopy) {
  const std::map<std::string, std::string> given = {{"CLAUDECODE", "1"}, {"PATH", "/bin"}, {"OBRIK_INTERNAL", "0"}};
  auto marked = mark_internal(given);
  EXPECT_EQ(marked, (std::map<std::string, std::string>{{"PATH", "/bin"}, {"OBRIK_INTERNAL", "1"}}));
  EXPECT_EQ(given.at("CLAUDECODE"), "1");

  // Without CLAUDECODE only the mark is added.
  EXPECT_EQ(mark_internal(std::map<std::string, std::string>{{"HOME", "/h"}}),
            (std::map<std::string, std::string>{{"HOME", "/h"}, {"OBRIK_INTERNAL", "1"}}));
}

// With no argument, mark_internal starts from the process environment. The EnvGuards set both
// variables only for this test's scope, so the result must lose CLAUDECODE yet keep the unrelated
// variable.
TEST(MarkInternal, DefaultsToTheDaemonsOwnEnvironment) {
  test::EnvGuard nested("CLAUDECODE", "1");
  test::EnvGuard marker("OBRIK_LEDGER_TEST", "yes");
  auto marked = mark_internal();
  EXPECT_EQ(marked.count("CLAUDECODE"), 0u);
  EXPECT_EQ(marked.at("OBRIK_LEDGER_TEST"), "yes");
  EXPECT_EQ(marked.at("OBRIK_INTERNAL"), "1");
}

// Pointing HOME at a temporary directory keeps the test away from the real ledger. The default
// path is HOME/.config/obrik/internal_claude_sessions, and the one-argument record and load both
// use it.
TEST(InternalSessionLedger, LivesUnderTheHomeDirectory) {
  test::TempDir home;
  test::EnvGuard h("HOME", home.path().string());
  EXPECT_EQ(internal_session_ledger_path(), home.path() / ".config" / "obrik" / "internal_claude_sessions");
  record_internal_session("abc");
  EXPECT_EQ(ledger_text(home.path() / ".config/obrik/internal_claude_sessions"), "abc\n");
  EXPECT_EQ(load_internal_session_ids(), (std::set<std::string>{"abc"}));
}

// Parent directories are created on the first record. The repeated "s1" and the empty id add no
// line, so four calls leave two lines in first-seen order.
TEST(InternalSessionLedger, RecordsEachIdOnceAndIgnoresEmptyIds) {
  test::TempDir dir;
  auto file = dir / "nested/dir/ledger";
  record_internal_session("s1", file);
  record_internal_session("s2", file);
  record_internal_session("s1", file);
  record_internal_session("", file);
  EXPECT_EQ(ledger_text(file), "s1\ns2\n");
}

// Worked numbers: 2000 ids on disk plus id-2001 makes 2001. Only the last 1000, id-1002 through
// id-2001, are kept, so id-1001 is gone and id-1002 becomes the first line.
TEST(InternalSessionLedger, The2001stIdLeavesTheNewest1000) {
  test::TempDir dir;
  auto file = dir / "ledger";
  std::string text;
  for (int i = 1; i <= 2000; ++i) text += "id-" + std::to_string(i) + "\n";
  core::write_file_atomic(file, text);

  record_internal_session("id-2001", file);

  auto ids = load_internal_session_ids(file);
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids.count("id-1001"), 0u);
  EXPECT_EQ(ids.count("id-1002"), 1u);
  auto written = ledger_text(file);
  EXPECT_TRUE(written.ends_with("id-2000\nid-2001\n"));
  EXPECT_TRUE(written.starts_with("id-1002\n"));
}

// Each line is trimmed of spaces, tabs and the CR of a CRLF ending, blank lines are skipped, and
// the last line needs no newline. A missing file gives an empty set.
TEST(InternalSessionLedger, LoadsTrimmedNonEmptyIds) {
  test::TempDir dir;
  auto file = dir.write("ledger", "  a  \n\n\tb\r\n   \nc");
  EXPECT_EQ(load_internal_session_ids(file), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(load_internal_session_ids(dir / "missing").empty());
}

// Both functions swallow filesystem failures: record must not throw, and load returns an empty
// set.
TEST(InternalSessionLedger, FileSystemErrorsNeverReachTheCaller) {
  test::TempDir dir;
  // A directory where the file should be: neither reading nor writing can work.
  std::filesystem::create_directories(dir / "ledger");
  EXPECT_NO_THROW(record_internal_session("x", dir / "ledger"));
  EXPECT_TRUE(load_internal_session_ids(dir / "ledger").empty());
}

}  // namespace
}  // namespace obrik::agent
