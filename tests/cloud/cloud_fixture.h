#pragma once
// Shared pieces of the cloud-link tests: tokens, a log recorder, and a fixture with a relay
// stand-in, a cloud REST stand-in and a fresh configuration directory.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/connection.h"
#include "cloud/task_table.h"
#include "core/json.h"
#include "core/log.h"
#include "daemon/config.h"
#include "support/cloud_rest_standin.h"
#include "support/relay_standin.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace obrik::test {

inline std::string base64url(const std::string& in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(buffer >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

// An unsigned JWT with `claims` as its payload.
inline std::string make_token(const Json& claims) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + ".signature";
}
inline std::string token_for(const std::string& user_id) { return make_token({{"userId", user_id}}); }

// Records the messages of some loggers while it lives.
class LogRecorder {
 public:
  explicit LogRecorder(std::vector<std::string> parts = {"cloud"}) : sink_(std::make_shared<Sink>()) {
    for (const auto& part : parts) {
      auto l = core::logger(part);
      l->sinks().push_back(sink_);
      loggers_.push_back(l);
    }
  }
  ~LogRecorder() {
    for (auto& l : loggers_) std::erase(l->sinks(), sink_);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mu);
    return sink_->lines;
  }
  // Messages that begin with `prefix`.
  std::vector<std::string> starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  bool has(const std::string& text) const {
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
    std::mutex lines_mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// A fresh configuration pointing at the stand-ins, and a connection of the test's own.
class CloudLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon::ConfigStore::reset_global(config_dir.path());
    auto& s = daemon::get_config();
    s.cloud.partykit_host = relay.host();
    s.cloud.api_url = rest.base_url();
    s.cloud.token = std::nullopt;
    daemon::save_config();
    connection = std::make_unique<cloud::CloudConnection>(table);
    cloud::CloudTimings timings;
    timings.delay_scale = 0.01;  // back-off 10 ms, 20 ms ... 300 ms
    timings.open_timeout = 2s;
    connection->set_timings(timings);
  }

  void TearDown() override {
    run_sync(connection->disconnect());
    connection.reset();
    run_ready_handlers();
  }

  void store_token(const std::string& token) {
    daemon::get_config().cloud.token = token;
    daemon::save_config();
  }

  // Connects as `user_id` and waits until the relay saw the "auth" message.
  void connect_as(const std::string& user_id) {
    store_token(token_for(user_id));
    const auto auths = relay.frames("auth").size();
    run_sync(connection->connect());
    ASSERT_TRUE(connection->is_connected());
    ASSERT_TRUE(wait_for([&] { return relay.frames("auth").size() > auths; }));
  }

  // Drives the loop until `done` holds (false after a generous guard time).
  static bool wait_for(const std::function<bool()>& done, Clock::duration limit = 20s) {
    return run_loop_until(done, limit);
  }

  // Lets the loop run for `d` (gives a wrong behaviour the chance to show).
  static void run_for(Clock::duration d) {
    const auto until = Clock::now() + d;
    run_loop_until([&] { return Clock::now() >= until; }, d + 1s);
  }

  // Results the relay received, in order.
  std::vector<Json> results() const { return relay.frames("result"); }

  TempDir config_dir{"obrik-cloud"};
  RelayStandIn relay;
  CloudRestStandIn rest;
  cloud::TaskTable table;
  std::unique_ptr<cloud::CloudConnection> connection;
};

}  // namespace obrik::test
