#include "terminal/cloud_relay.h"

#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <variant>

#include "core/log.h"
#include "core/ws_client.h"
#include "daemon/config.h"
#include "terminal/relay_frames.h"

namespace obrik::terminal {

namespace {

auto log() { return core::logger("terminal.cloud_relay"); }

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

TerminalCloudRelay::~TerminalCloudRelay() {
  for (auto& [id, task] : tasks_) task->cancel();
  for (auto& [id, ws] : sessions_) ws->close(1001);
}

std::shared_ptr<core::WebSocket> TerminalCloudRelay::connection(const std::string& session_id) const {
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

Awaitable<void> TerminalCloudRelay::start_relay(std::string session_id, std::string user_id) {
  if (sessions_.count(session_id) || connecting_.count(session_id)) co_return;
  connecting_.insert(session_id);
  try {
    auto& cfg = daemon::get_config();
    if (!cfg.cloud.token || cfg.cloud.token->empty()) throw std::runtime_error("No cloud token configured");
    auto url = terminal_relay_url(cfg.cloud.partykit_host, user_id, session_id, daemon::get_daemon_id());
    core::WsConnectOptions opts;
    opts.headers["Authorization"] = "Bearer " + *cfg.cloud.token;
    opts.open_timeout = 10s;
    auto ws = co_await core::ws_connect(url, opts);
    sessions_[session_id] = ws;
    tasks_[session_id] = core::spawn_task("terminal relay " + session_id, relay_loop(session_id, ws));
    if (auto s = manager_.get_session(session_id)) {
      // What the shell wrote while the connection was opening (its first prompt, usually) would
      // otherwise never reach the browser; it goes first, and live output follows it in order.
      if (auto earlier = s->get_buffer(); !earlier.empty()) ws->send_binary(output_frame(earlier));
      s->relay_ws = ws;
    }
    log()->info("Terminal cloud relay started for session {}", session_id);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) {
      connecting_.erase(session_id);
      throw;
    }
    log()->error("Failed to start relay for session {}: {}", session_id, e.what());
  } catch (const std::exception& e) {
    log()->error("Failed to start relay for session {}: {}", session_id, e.what());
  }
  connecting_.erase(session_id);
}

Awaitable<void> TerminalCloudRelay::relay_loop(std::string session_id, std::shared_ptr<core::WebSocket> ws) {
  if (!manager_.get_session(session_id)) co_return;
  try {
    for (;;) {
      auto msg = co_await ws->receive();
      if (!msg) {
        log()->info("Relay connection closed for session {}", session_id);
        break;
      }
      if (auto s = manager_.get_session(session_id)) s->touch();
      if (msg->binary)
        handle_binary(session_id, msg->data);
      else
        manager_.send_input(session_id, std::move(msg->data));
      // A relay that types faster than the shell reads waits here, and TCP slows it down.
      co_await manager_.input_room(session_id);
    }
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) log()->error("Relay error for session {}: {}", session_id, e.what());
  } catch (const std::exception& e) {
    log()->error("Relay error for session {}: {}", session_id, e.what());
  }
}

void TerminalCloudRelay::handle_binary(const std::string& session_id, const std::string& message) {
  auto frame = parse_relay_frame(message);
  if (auto* input = std::get_if<InputFrame>(&frame))
    manager_.send_input(session_id, std::move(input->text));
  else if (auto* resize = std::get_if<ResizeFrame>(&frame))
    manager_.resize(session_id, resize->size);
}

Awaitable<void> TerminalCloudRelay::stop_relay(std::string session_id) {
  std::shared_ptr<core::WebSocket> ws;
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    ws = it->second;
    sessions_.erase(it);
  }
  std::shared_ptr<core::Task> task;
  if (auto it = tasks_.find(session_id); it != tasks_.end()) {
    task = it->second;
    tasks_.erase(it);
  }
  // Closing first gives the relay a proper closing handshake; the reading task then ends by
  // itself, and cancelling it is only the backstop.
  if (ws) {
    try {
      co_await ws->close_and_wait(1000);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
    } catch (const std::exception&) {
    }
  }
  if (task) {
    task->cancel();
    co_await task->wait();
  }
  if (auto s = manager_.get_session(session_id)) s->relay_ws.reset();
  log()->info("Terminal cloud relay stopped for session {}", session_id);
}

Awaitable<void> TerminalCloudRelay::stop_all() {
  std::vector<std::string> ids;
  for (auto& [id, ws] : sessions_) ids.push_back(id);
  for (auto& id : ids) co_await stop_relay(id);
}

TerminalCloudRelay& terminal_cloud_relay() {
  static TerminalCloudRelay relay(terminal_session_manager());
  return relay;
}

}  // namespace obrik::terminal
