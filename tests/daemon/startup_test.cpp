#include <gtest/gtest.h>

#include <set>

#include "daemon/lifespan.h"
#include "daemon/routes.h"
#include "daemon/search_path.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace obrik::daemon {
namespace {

TEST(SearchPath, Table) {
  const std::vector<std::string> candidates = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/h/.local/bin",
                                               "/h/.cargo/bin"};
  struct Case {
    const char* name;
    std::set<std::string> existing;
    std::string old_path;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing exists: unchanged", {}, "/usr/bin:/bin", "/usr/bin:/bin"},
      {"moved ahead and kept once", {"/usr/local/bin"}, "/usr/bin:/usr/local/bin:/bin", "/usr/local/bin:/usr/bin:/bin"},
      {"behind a candidate that precedes it",
       {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"},
       "/usr/bin:/usr/local/bin",
       "/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/usr/bin"},
      {"empty entries dropped", {"/h/.local/bin"}, ":/usr/bin::/bin:", "/h/.local/bin:/usr/bin:/bin"},
      {"empty PATH", {"/h/.cargo/bin"}, "", "/h/.cargo/bin"},
  };
  for (const auto& c : cases) {
    auto got = augmented_path(c.old_path, candidates, [&](const std::string& d) { return c.existing.count(d) > 0; });
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(SearchPath, CandidatesInOrder) {
  auto c = search_path_candidates("/h");
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[2], "/h/.local/bin");
  EXPECT_EQ(c[6], "/h/.jenv/shims");
}

TEST(LogTail, Table) {
  test::TempDir dir;
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  auto ten_file = dir.write("ten.log", "\n" + ten + "\n\n");
  auto two_file = dir.write("two.log", "a\nb\n");
  EXPECT_EQ(read_log_tail(ten_file, 3)["lines"], Json::array({"line 8", "line 9", "line 10"}));
  EXPECT_EQ(read_log_tail(two_file, 3)["lines"], Json::array({"a", "b"}));
  EXPECT_EQ(read_log_tail(two_file, 0)["lines"], Json::array({"a", "b"}));
  EXPECT_EQ(read_log_tail(dir / "none.log", 50)["lines"], Json::array({"No log file found"}));
}

TEST(Lifespan, RunsSlotsInOrderAndSurvivesAFailingStep) {
  Lifespan l;
  std::vector<std::string> seen;
  auto step = [&](std::string name, bool fail = false) {
    return [&seen, name, fail]() -> Awaitable<void> {
      seen.push_back(name);
      if (fail) throw std::runtime_error("boom");
      co_return;
    };
  };
  l.on_start(StartSlot::CloudConnect, "connect", step("connect"));
  l.on_start(StartSlot::Announce, "announce", step("announce", true));
  l.on_start(StartSlot::TaskHandlers, "tasks-a", step("tasks-a"));
  l.on_start(StartSlot::TaskHandlers, "tasks-b", step("tasks-b"));
  test::run_sync(l.start());
  EXPECT_EQ(seen, (std::vector<std::string>{"announce", "tasks-a", "tasks-b", "connect"}));
}

}  // namespace
}  // namespace obrik::daemon
