// The task table: rows contributed by subsystems in the daemon's order, the data readers, and
// tasks forwarded from the relay to the daemon's own endpoints over loopback.
#include <cstdlib>

#include "cloud/install.h"
#include "cloud/task_handlers.h"
#include "cloud_fixture.h"
#include "core/http_server.h"
#include "core/task.h"
#include "daemon/application.h"
#include "daemon/session_registry.h"
#include "daemon/session_routes.h"

namespace obrik::test {
namespace {

// Each row is contributed under a "zz_" name so it can be picked out from the real rows that the
// register calls add. The contributions are made out of order on purpose: the expected list
// further down shows that the table sorts rows by task_row_order rank, not by the order in which
// they were contributed.
TEST(TaskTable, RowsComeInTheDaemonsOrderWhateverTheContributionOrder) {
  // Returns a contributor for one row, whose handler answers an empty object. `name` is captured
  // by value because the contributor runs later, inside the register calls, after the loop
  // iteration has ended.
  auto row = [](std::string name) {
    return [name](cloud::TaskTable& t) { t.add(name, [](Json) -> Awaitable<Json> { co_return Json::object(); }); };
  };
  for (const char* name : {"zz_cancel_session", "zz_git_status", "zz_validate_repo_path"}) {
    // substr(3) drops the "zz_" prefix, so each row is ranked as the real row it shadows; for
    // example "zz_git_status" takes the rank of "git_status".
    cloud::contribute_task_rows(cloud::TaskGroup::Cloud, cloud::task_row_order(std::string(name).substr(3)), row(name));
  }
  // The terminal rows are contributed kill first, then create; the expectation has create before
  // kill.
  cloud::contribute_task_rows(cloud::TaskGroup::Terminal, cloud::task_row_order("kill_terminal_session"),
                              row("zz_kill_terminal_session"));
  cloud::contribute_task_rows(cloud::TaskGroup::Terminal, cloud::task_row_order("create_terminal_session"),
                              row("zz_create_terminal_session"));

  // The checks below expect exactly two recorded lines, one for each register call.
  LogRecorder log;
  cloud::TaskTable table;
  cloud::register_cloud_task_handlers(table);
  cloud::register_terminal_task_handlers(table);
  // Only the "zz_" names are compared, so the real rows added by registration do not affect the
  // expectation.
  std::vector<std::string> mine;
  for (auto& n : table.names())
    if (n.starts_with("zz_")) mine.push_back(n);
  // Within each group the rank decides, giving validate_repo_path, git_status, cancel_session and
  // then create before kill; the cloud rows come ahead of the terminal rows.
  EXPECT_EQ(mine, (std::vector<std::string>{"zz_validate_repo_path", "zz_git_status", "zz_cancel_session",
                                            "zz_create_terminal_session", "zz_kill_terminal_session"}));
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.has("Registered cloud task handlers for all daemon operations"));
  EXPECT_TRUE(log.has("Registered cloud task handlers for terminal operations"));
  EXPECT_LT(cloud::task_row_order("check_keys"), cloud::task_row_order("cancel_session"));
  // A name that has no row ranks after the last known row, so unknown names sort to the end.
  EXPECT_GT(cloud::task_row_order("not_a_row"), cloud::task_row_order("run_follow_up_step"));
}

// The name keeps its first position ("a" stays ahead of "b"), while find() returns the newest
// handler, which answers 3; a name that was never added gives nullptr.
TEST(TaskTable, AddingANameAgainReplacesTheRowInPlace) {
  cloud::TaskTable table;
  table.add("a", [](Json) -> Awaitable<Json> { co_return 1; });
  table.add("b", [](Json) -> Awaitable<Json> { co_return 2; });
  table.add("a", [](Json) -> Awaitable<Json> { co_return 3; });
  EXPECT_EQ(table.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run_sync((*table.find("a"))(Json::object())), 3);
  EXPECT_EQ(table.find("c"), nullptr);
}

// The camelCase key wins over the snake_case key whenever it is present. In the third case, "" and
// null both win and give "" even though a snake_case value exists; with neither key present, the
// result is "".
TEST(TaskTable, PathFallbacks) {
  struct Case {
    Json data;
    std::string repo_path;
    std::string file_path;
  };
  const std::vector<Case> cases = {
      {{{"repoPath", "/camel"}, {"repo_path", "/snake"}, {"filePath", "a"}, {"file_path", "b"}}, "/camel", "a"},
      {{{"repo_path", "/snake"}, {"file_path", "b"}}, "/snake", "b"},
      // Present wins whatever its value.
      {{{"repoPath", ""}, {"repo_path", "/snake"}, {"filePath", nullptr}, {"file_path", "b"}}, "", ""},
      {Json::object(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::repo_path_of(c.data), c.repo_path) << c.data;
    EXPECT_EQ(cloud::file_path_of(c.data), c.file_path) << c.data;
  }
}

// Of the listed keys, only "text" and true survive; "", 0, an empty array, null and an absent key
// are all dropped. value_or returns a stored null as it is and uses the default only for an absent
// key.
TEST(TaskTable, CopyNonEmptyKeepsOnlyValuesThatSaySomething) {
  Json data = {{"spec", "text"}, {"model", ""}, {"n", 0}, {"list", Json::array()}, {"flag", true}, {"none", nullptr}};
  Json out = Json::object();
  cloud::copy_non_empty(out, data, {"spec", "model", "n", "list", "flag", "none", "absent"});
  EXPECT_EQ(out, (Json{{"spec", "text"}, {"flag", true}}));
  EXPECT_EQ(cloud::value_or(data, "none", "x"), nullptr);
  EXPECT_EQ(cloud::value_or(data, "absent", "x"), "x");
}

// A daemon with its local API on a free port, reached by tasks through the relay.
class ForwardingTest : public CloudLinkTest {
 protected:
  // Any outside value is removed before the base fixture runs; the port that forwarded tasks use
  // is set explicitly from the listening server below.
  void SetUp() override {
    ::unsetenv("OBRIK_DAEMON_PORT");
    CloudLinkTest::SetUp();
    daemon::install_session_routes(app);
    cloud::install(app);
    app.root().post("/echo", [](core::HttpRequest& req) -> Awaitable<Json> { co_return req.json(); });
    // The throw ends this handler with a 404; the co_return after it is only there to make the
    // lambda a coroutine.
    app.root().post("/missing", [](core::HttpRequest&) -> Awaitable<Json> {
      throw core::HttpError(404, "Repository not found");
      co_return Json();
    });
    server = std::make_unique<core::HttpServer>(app.router(), core::CorsPolicy({}, {}));
    // Port 0 lets the system choose a free port, which is then read back and stored in the daemon
    // config so forwarded tasks reach this server over loopback.
    server->listen("127.0.0.1", 0);
    auto& s = daemon::get_config();
    s.daemon.host = "127.0.0.1";
    s.daemon.port = server->port();

    cloud::register_cloud_task_handlers(table);
    table.add("echo_whole", cloud::forward_whole("/echo"));
    // This row maps the data through the path helpers, so snake_case input reaches /echo under
    // camelCase keys.
    table.add("read_like", cloud::forward_mapped("/echo", [](const Json& d) {
                return Json{{"repoPath", cloud::repo_path_of(d)}, {"filePath", cloud::file_path_of(d)}};
              }));
    table.add("missing", cloud::forward_whole("/missing"));
    // The relay link is opened last, once the table, the routes and the server are all ready to
    // answer tasks.
    connect_as("user-1");
  }
  // The session registry is emptied after the server stops, so a job registered by one test is not
  // seen by the next.
  void TearDown() override {
    CloudLinkTest::TearDown();
    server->stop();
    daemon::session_registry().clear();
    run_ready_handlers();
  }

  // Each call uses a fresh id ("t1", "t2", and so on) and waits for the result carrying that
  // taskId. If no answer comes, it returns null, so the caller's checks fail instead of hanging.
  Json task(const std::string& type, const Json& data) {
    const std::string id = "t" + std::to_string(++next_id_);
    relay.send_task(type, data, id);
    const bool answered = wait_for([&] {
      for (auto& r : results())
        if (r["taskId"] == id) return true;
      return false;
    });
    if (!answered) return nullptr;
    for (auto& r : results())
      if (r["taskId"] == id) return r;
    return nullptr;
  }

  daemon::Application app;
  std::unique_ptr<core::HttpServer> server;
  int next_id_ = 0;
};

TEST_F(ForwardingTest, WholeDataReachesTheEndpointWithTheTaskId) {
  Json r = task("echo_whole", {{"repoPath", "/r"}, {"extra", {{"deep", 1}}}});
  // forward_whole passes the data unchanged and adds the task's id under "taskId"; a successful
  // answer carries no "status".
  EXPECT_EQ(r["result"], (Json{{"repoPath", "/r"}, {"extra", {{"deep", 1}}}, {"taskId", "t1"}}));
  EXPECT_FALSE(r.contains("status"));
}

TEST_F(ForwardingTest, SnakeCaseMembersReachTheEndpointInCamelCase) {
  Json r = task("read_like", {{"repo_path", "/r"}, {"file_path", "src/a.cpp"}});
  EXPECT_EQ(r["result"], (Json{{"repoPath", "/r"}, {"filePath", "src/a.cpp"}}));
}

TEST_F(ForwardingTest, AnEndpointErrorComesBackWithItsStatus) {
  Json r = task("missing", Json::object());
  // The endpoint's status appears both on the answer and in result.status_code, and "error" holds
  // the endpoint's JSON body as a string.
  EXPECT_EQ(r["status"], 404);
  EXPECT_EQ(r["result"]["status_code"], 404);
  EXPECT_EQ(Json::parse(r["result"]["error"].get<std::string>()), (Json{{"detail", "Repository not found"}}));
}

TEST_F(ForwardingTest, CancelSessionReachesTheJobRegistry) {
  // The job sleeps for an hour, so it can only end by being cancelled.
  auto job = core::spawn_task("job", []() -> Awaitable<void> { co_await core::sleep_for(1h); }());
  daemon::session_registry().register_job("exec-1", job, "execution");

  EXPECT_EQ(task("cancel_session", {{"session_id", "exec-1"}})["result"], (Json{{"status", "cancelled"}}));
  ASSERT_TRUE(wait_for([&] { return job->done(); }));
  EXPECT_TRUE(job->cancelled());
  // The first cancel removed the job, so a second request for the same id finds nothing.
  EXPECT_EQ(task("cancel_session", {{"session_id", "exec-1"}})["result"], (Json{{"status", "not_found"}}));
  // No id: the path has an empty segment, which no route serves.
  Json empty = task("cancel_session", Json::object());
  EXPECT_EQ(empty["status"], 404);
}

TEST_F(ForwardingTest, ANameWithoutARowGetsTheUnknownAnswer) {
  EXPECT_EQ(task("no_such_task", Json::object())["result"], (Json{{"error", "Unknown task type: no_such_task"}}));
}

}  // namespace
}  // namespace obrik::test
