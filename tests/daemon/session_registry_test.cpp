// The job registry and its two endpoints; cancelling a job stops its coroutine and its children.
#include "daemon/session_registry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "core/http_client.h"
#include "core/http_server.h"
#include "core/process.h"
#include "core/task.h"
#include "daemon/application.h"
#include "daemon/session_routes.h"
#include "support/run.h"

namespace obrik::test {
namespace {

using daemon::SessionRegistry;

std::shared_ptr<core::Task> sleeping_job(const std::string& name = "job") {
  return core::spawn_task(name, []() -> Awaitable<void> { co_await core::sleep_for(1h); }());
}

std::shared_ptr<core::Task> finished_job() {
  auto task = core::spawn_task("done", []() -> Awaitable<void> { co_return; }());
  run_loop_until([&] { return task->done(); });
  return task;
}

class SessionRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : started) t->cancel();
    run_loop_until([&] {
      for (auto& t : started)
        if (!t->done()) return false;
      return true;
    });
  }
  std::shared_ptr<core::Task> job() {
    started.push_back(sleeping_job());
    return started.back();
  }
  SessionRegistry registry;
  std::vector<std::shared_ptr<core::Task>> started;
};

TEST_F(SessionRegistryTest, ListsRunningJobsInRegistrationOrder) {
  EXPECT_EQ(registry.get_active(), Json::array());
  registry.register_job("b", job(), "chat", {{"model", "m"}, {"repo_path", "/r"}});
  registry.register_job("a", job(), "execution");
  Json active = registry.get_active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["id"], "b");
  EXPECT_EQ(active[0]["type"], "chat");
  EXPECT_EQ(active[0]["status"], "running");
  EXPECT_EQ(active[0]["metadata"], (Json{{"model", "m"}, {"repo_path", "/r"}}));
  EXPECT_TRUE(active[0]["startedAt"].is_number_float());
  EXPECT_GT(active[0]["startedAt"].get<double>(), 1.7e9);
  EXPECT_EQ(active[1]["id"], "a");
  EXPECT_EQ(active[1]["metadata"], Json::object());
}

TEST_F(SessionRegistryTest, FinishedJobsLeaveTheListAndTheMap) {
  registry.register_job("done", finished_job(), "investigation");
  registry.register_job("live", job(), "execution");
  Json active = registry.get_active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["id"], "live");
  EXPECT_FALSE(registry.contains("done"));
  EXPECT_TRUE(registry.contains("live"));
}

TEST_F(SessionRegistryTest, ReplacingAnIdHidesTheFirstJobWithoutStoppingIt) {
  auto first = job();
  auto second = job();
  registry.register_job("x", first, "chat");
  registry.register_job("y", job(), "chat");
  registry.register_job("x", second, "spec_chat");
  Json active = registry.get_active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]["id"], "x");  // keeps its place
  EXPECT_EQ(active[0]["type"], "spec_chat");
  EXPECT_TRUE(registry.cancel("x"));
  run_loop_until([&] { return second->done(); });
  EXPECT_FALSE(first->done());
  EXPECT_FALSE(first->cancelled());
}

TEST_F(SessionRegistryTest, CancelAnswersWhetherARunningJobWasStopped) {
  auto running = job();
  registry.register_job("r", running, "execution");
  registry.register_job("f", finished_job(), "execution");
  EXPECT_TRUE(registry.cancel("r"));
  EXPECT_TRUE(running->cancelled());
  EXPECT_FALSE(registry.cancel("r"));
  EXPECT_FALSE(registry.cancel("f"));
  EXPECT_FALSE(registry.contains("f"));  // removed all the same
  EXPECT_FALSE(registry.cancel("never"));
  registry.register_job("u", job(), "chat");
  registry.unregister("u");
  registry.unregister("u");
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(SessionRegistryTest, CancellingAJobStopsTheProcessesItRuns) {
  pid_t child = 0;
  auto task = core::spawn_task("runs-a-child", [](pid_t& pid) -> Awaitable<void> {
    core::ProcessOptions options;
    options.argv = {"sleep", "300"};
    auto p = core::Process::start(std::move(options));
    pid = p->pid();
    co_await p->wait();
  }(child));
  started.push_back(task);
  run_loop_until([&] { return child != 0; });
  registry.register_job("exec", task, "execution");
  ASSERT_EQ(::kill(child, 0), 0);

  EXPECT_TRUE(registry.cancel("exec"));
  ASSERT_TRUE(run_loop_until([&] { return task->done(); }, 30s));
  errno = 0;
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The endpoints, over HTTP, on the process-wide registry.
class SessionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon::install_session_routes(app);
    server = std::make_unique<core::HttpServer>(app.router(), core::CorsPolicy({}, {}));
    server->listen("127.0.0.1", 0);
  }
  void TearDown() override {
    server->stop();
    auto& registry = daemon::session_registry();
    registry.clear();
    registry.set_fallback_canceller(nullptr);
    for (auto& t : started) t->cancel();
    run_loop_until([&] {
      for (auto& t : started)
        if (!t->done()) return false;
      return true;
    });
  }
  Json call(const std::string& method, const std::string& path) {
    core::HttpClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
    auto res = run_sync(core::http_fetch(req));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
  daemon::Application app;
  std::unique_ptr<core::HttpServer> server;
  std::vector<std::shared_ptr<core::Task>> started;
};

TEST_F(SessionRoutesTest, ListAndCancel) {
  EXPECT_EQ(call("GET", "/api/sessions"), (Json{{"sessions", Json::array()}, {"count", 0}}));
  started.push_back(sleeping_job());
  daemon::session_registry().register_job("exec-1", started.back(), "execution", {{"plan_id", "p"}});
  Json listed = call("GET", "/api/sessions");
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["sessions"][0]["id"], "exec-1");

  EXPECT_EQ(call("POST", "/api/sessions/exec-1/cancel"), (Json{{"status", "cancelled"}}));
  EXPECT_EQ(call("POST", "/api/sessions/exec-1/cancel"), (Json{{"status", "not_found"}}));
  EXPECT_EQ(call("POST", "/api/sessions/unknown/cancel"), (Json{{"status", "not_found"}}));
}

TEST_F(SessionRoutesTest, AnIdTheRegistryDoesNotHoldIsOfferedToTheFallback) {
  std::vector<std::string> asked;
  daemon::session_registry().set_fallback_canceller([&](const std::string& id) {
    asked.push_back(id);
    return id == "inv-7";
  });
  EXPECT_EQ(call("POST", "/api/sessions/inv-7/cancel"), (Json{{"status", "cancelled"}}));
  EXPECT_EQ(call("POST", "/api/sessions/other/cancel"), (Json{{"status", "not_found"}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"inv-7", "other"}));

  // A job the registry cancels never reaches the fallback.
  started.push_back(sleeping_job());
  daemon::session_registry().register_job("job", started.back(), "chat");
  EXPECT_EQ(call("POST", "/api/sessions/job/cancel"), (Json{{"status", "cancelled"}}));
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace obrik::test
