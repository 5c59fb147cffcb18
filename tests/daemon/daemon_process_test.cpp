// The real daemon binary, started with a temporary home and configuration directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "core/http_client.h"
#include "core/process.h"
#include "core/util.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace obrik {
namespace {

using test::run_sync;

class DaemonProcess : public ::testing::Test {
 protected:
  test::TempDir home{"obrik-home"};
  std::filesystem::path config_dir = home / "cfg";
  unsigned short port = test::free_port();
  std::unique_ptr<core::Process> daemon;

  std::map<std::string, std::string> env() const {
    auto e = core::current_environment();
    for (auto it = e.begin(); it != e.end();)
      it = it->first.starts_with("OBRIK_") ? e.erase(it) : std::next(it);
    e["HOME"] = home.path().string();
    e["OBRIK_CONFIG_DIR"] = config_dir.string();
    e["OBRIK_DAEMON__PORT"] = std::to_string(port);
    e.erase("ANTHROPIC_API_KEY");
    return e;
  }

  core::ProcessOptions options() const {
    core::ProcessOptions o;
    o.argv = {OBRIK_DAEMON_BINARY};
    o.env = env();
    o.merge_stderr = true;
    return o;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  void start() {
    // The port came from binding port 0 and letting go; a parallel test may grab it in between.
    // A daemon that could not listen therefore gets another port, twice at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
      daemon = core::Process::start(options());
      // Wait until it answers (bounded; a daemon that never answers fails the test).
      for (int i = 0; i < 300 && !daemon->exited(); ++i) {
        try {
          auto r = run_sync(core::http_get(url("/health"), {}, 2s));
          if (r.status == 200) return;
        } catch (const core::HttpClientError&) {
        }
        run_sync(core::sleep_for(50ms));
      }
      if (!daemon->exited()) FAIL() << "daemon did not answer /health";
      auto out = run_sync(daemon->read_all_stdout());
      if (out.find("cannot listen") == std::string::npos)
        FAIL() << "daemon exited with " << daemon->exit_code().value_or(-1) << ":\n" << out;
      port = test::free_port();
    }
    FAIL() << "daemon found no free port";
  }

  core::HttpClientResponse request(const std::string& method, const std::string& path, core::Headers headers = {},
                                   std::string body = {}) {
    core::HttpClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeout = 10s;
    return run_sync(core::http_fetch(req));
  }

  int stop_with(int sig) {
    daemon->signal_group(sig);
    return run_sync(daemon->wait());
  }

  void TearDown() override {
    if (daemon && !daemon->exited()) stop_with(SIGKILL);
  }
};

TEST_F(DaemonProcess, FreshInstallationHealthCreatesDaemonId) {
  start();
  auto r = request("GET", "/health");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_EQ(j["status"], "ok");
  EXPECT_TRUE(core::is_uuid(j["daemon_id"].get<std::string>()));
  EXPECT_EQ(j["repos_in_config"], 0);
  EXPECT_EQ(j["cloud_connected"], false);
  EXPECT_TRUE(j["cloud_user_id"].is_null());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "version", "daemon_id", "repos_in_config", "cloud_connected",
                                            "partykit_host", "cloud_user_id", "cloud_api_url"}));
  // The id is stored, and the same id answers again.
  auto cfg = Json::parse(*core::read_file(config_dir / "config.json"));
  EXPECT_EQ(cfg["daemon"]["id"], j["daemon_id"]);
  EXPECT_EQ(cfg["daemon"]["port"], port);
  EXPECT_EQ(request("GET", "/health").json()["daemon_id"], j["daemon_id"]);
  EXPECT_EQ(stop_with(SIGTERM), 0);
}

TEST_F(DaemonProcess, StatusListsUnindexedRepositoryWithZeroFiles) {
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "config.json")
      << R"({"daemon": {"port": )" << port << R"(}, "repos": [{"path": "/nowhere/repo"}]})";
  start();
  auto j = request("GET", "/api/status").json();
  EXPECT_EQ(j["repos"], Json::parse(R"([{"path": "/nowhere/repo", "files_indexed": 0}])"));
  EXPECT_EQ(j["keys"], Json::array());
}

TEST_F(DaemonProcess, LogsAnswerTheLastLines) {
  start();
  auto all = request("GET", "/logs?lines=1000").json()["lines"];
  ASSERT_GE(all.size(), 3u);
  auto last3 = request("GET", "/logs?lines=3").json()["lines"];
  ASSERT_EQ(last3.size(), 3u);
  // Each record: "2026-12-15 08:22:04,123 - obrik_daemon - INFO - message".
  std::string first;
  for (const auto& l : all)
    if (l.get<std::string>().ends_with("Starting Obrik daemon...")) first = l.get<std::string>();
  EXPECT_TRUE(first.find(" - obrik_daemon - INFO - Starting Obrik daemon...") != std::string::npos) << all.dump();
  ASSERT_GT(first.size(), 24u) << all.dump();
  EXPECT_EQ(first[19], ',') << first;
  EXPECT_EQ(request("GET", "/logs?lines=abc").status, 422);
}

TEST_F(DaemonProcess, RefusesForeignHostsAndAppliesCors) {
  start();
  EXPECT_EQ(request("GET", "/health", {{"Host", "evil.example:7432"}}).status, 403);
  EXPECT_EQ(request("GET", "/health", {{"Host", "localhost:" + std::to_string(port)}}).status, 200);

  auto pre = request("OPTIONS", "/api/status",
                     {{"Origin", "http://localhost:3001"}, {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "content-type,x-thing"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://localhost:3001");
  EXPECT_EQ(pre.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "content-type,x-thing");

  auto bad = request("OPTIONS", "/api/status", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.header("Access-Control-Allow-Origin"));

  auto simple = request("GET", "/health", {{"Origin", "tauri://localhost"}});
  EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), "tauri://localhost");
}

TEST_F(DaemonProcess, ErrorAnswersAreJsonDetails) {
  start();
  auto nf = request("GET", "/no/such/route");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.json(), Json::parse(R"({"detail": "Not Found"})"));
  auto wm = request("DELETE", "/health");
  EXPECT_EQ(wm.status, 405);
  EXPECT_EQ(wm.json()["detail"], "Method Not Allowed");
}

TEST_F(DaemonProcess, OpenApiDescribesTheApplication) {
  start();
  auto doc = request("GET", "/openapi.json").json();
  EXPECT_EQ(doc["info"]["title"], "Obrik Daemon");
  EXPECT_EQ(doc["info"]["description"], "AI-powered development planning daemon");
  EXPECT_TRUE(doc["paths"].contains("/health"));
}

TEST_F(DaemonProcess, ShutdownAnswersThenExitsZero) {
  start();
  auto r = request("POST", "/shutdown");
  EXPECT_EQ(r.json(), Json::parse(R"({"status": "shutting down"})"));
  EXPECT_EQ(run_sync(daemon->wait()), 0);
  auto log = core::read_file(config_dir / "daemon.log").value_or("");
  EXPECT_NE(log.find("Shutting down Obrik daemon..."), std::string::npos);
}

TEST_F(DaemonProcess, InvalidConfigurationStopsTheStartNamingTheField) {
  std::filesystem::create_directories(config_dir);
  std::ofstream(config_dir / "config.json") << R"({"daemon": {"port": "not a port"}})";
  auto r = run_sync(core::run_process(options(), 30s));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("daemon.port"), std::string::npos) << r.out;
}

TEST_F(DaemonProcess, PortInUseExitsNonZeroWithOneClearLine) {
  start();
  auto r = run_sync(core::run_process(options(), 30s));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.out;
}

}  // namespace
}  // namespace obrik
