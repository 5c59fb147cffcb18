// WebSocket /api/terminal/ws: one connection is one viewer of one terminal session. Text only:
// JSON control messages both ways, terminal text otherwise.
#include <algorithm>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "core/util.h"
#include "daemon/application.h"
#include "daemon/config.h"
#include "terminal/install.h"
#include "terminal/utf8.h"

namespace obrik::terminal {

namespace {

auto log() { return core::logger("terminal"); }

std::uint16_t clamp_dimension(long long v, long long lowest) {
  return static_cast<std::uint16_t>(std::clamp<long long>(v, lowest, 65535));
}

// An integer the way the desktop shell may send one: a JSON number, or digits in a string
// (surrounding blanks allowed). Fractions are cut toward zero; anything else is not a number.
std::optional<long long> to_integer(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    auto s = core::trim(v.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
  }
  return std::nullopt;
}

std::optional<long long> query_integer(const core::HttpRequest& req, const char* name, long long fallback) {
  auto raw = req.query_param(name);
  if (!raw) return fallback;
  return to_integer(Json(*raw));
}

// Where a new terminal starts when the viewer names no directory.
std::string default_directory() {
  try {
    auto& repos = daemon::get_config().repos;
    if (!repos.empty() && !repos.front().path.empty()) return repos.front().path;
  } catch (const std::exception&) {
    // An unreadable configuration still leaves the home directory.
  }
  return core::home_dir().string();
}

std::string default_shell() {
  const char* shell = std::getenv("SHELL");
  return shell && *shell ? shell : "/bin/zsh";
}

std::string session_started(const std::string& id) {
  return Json{{"type", "session_started"}, {"sessionId", id}}.dump();
}

// Applies one text message from the viewer: a resize, an ignored attach, or keystrokes.
void handle_text(TerminalSessionManager& manager, const std::string& session_id, std::string text) {
  auto msg = Json::parse(text, nullptr, false);
  if (msg.is_object()) {
    auto type = msg.find("type");
    if (type != msg.end() && *type == "resize") {
      auto rows = msg.contains("rows") ? to_integer(msg["rows"]) : std::optional<long long>(24);
      auto cols = msg.contains("cols") ? to_integer(msg["cols"]) : std::optional<long long>(80);
      if (rows && cols) {
        manager.resize(session_id, WindowSize{clamp_dimension(*rows, 0), clamp_dimension(*cols, 0)});
        return;
      }
    } else if (type != msg.end() && *type == "attach") {
      return;  // reattaching is done with the query parameter
    }
  }
  manager.send_input(session_id, std::move(text));
}

Awaitable<void> serve_viewer(TerminalSessionManager& manager, core::HttpRequest& req,
                             std::shared_ptr<core::WebSocket> ws) {
  // A page on another site must not get a shell on this machine through the user's browser.
  if (auto origin = req.header("Origin"); origin && !daemon::cors_policy().allows(*origin)) {
    log()->warn("Terminal WebSocket refused for origin {}", *origin);
    co_await ws->close_and_wait(1008, std::string("Origin not allowed"));
    co_return;
  }
  auto rows = query_integer(req, "rows", 24);
  auto cols = query_integer(req, "cols", 80);
  if (!rows || !cols) {
    co_await ws->close_and_wait(1008, std::string("rows and cols must be integers"));
    co_return;
  }

  std::string session_id;
  if (auto wanted = req.query_param("sessionId"); wanted && !wanted->empty()) {
    if (manager.attach_client(*wanted, ws)) {
      session_id = *wanted;
      ws->send_text(session_started(session_id));
      log()->info("Client reattached to session {}", session_id);
    }
  }

  if (session_id.empty()) {
    auto cwd = req.query_param("cwd");
    std::string dir = cwd && !cwd->empty() ? *cwd : default_directory();
    std::shared_ptr<TerminalSession> session;
    std::string limit_message;
    try {
      session = co_await manager.create_session(dir, default_shell(),
                                                WindowSize{clamp_dimension(*rows, 1), clamp_dimension(*cols, 1)});
    } catch (const SessionLimitError& e) {
      limit_message = e.what();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      log()->error("Terminal WebSocket error for session {}: {}", "None", e.what());
    } catch (const std::exception& e) {
      log()->error("Terminal WebSocket error for session {}: {}", "None", e.what());
    }
    if (!session) {
      // Only the session limit is worth telling the viewer; anything else just fails the connection.
      if (!limit_message.empty()) ws->send_text("\r\n\x1b[31m" + limit_message + "\x1b[0m\r\n");
      co_await ws->close_and_wait(limit_message.empty() ? 1011 : 1000, std::string());
      co_return;
    }
    session_id = session->session_id;
    if (!manager.attach_client(session_id, ws)) {
      // The shell ended before the viewer could join: show what it printed and why it is gone,
      // not a blank screen.
      ws->send_text(decode_utf8_lossy(session->get_buffer()) + PROCESS_EXITED_NOTICE);
    }
    ws->send_text(session_started(session_id));
  }

  try {
    for (;;) {
      auto msg = co_await ws->receive();
      if (!msg) {
        log()->info("Terminal WebSocket disconnected from session {}", session_id);
        break;
      }
      if (msg->binary) {
        log()->error("Terminal WebSocket error for session {}: binary messages are not accepted", session_id);
        ws->close(1003, "text messages only");
        break;
      }
      handle_text(manager, session_id, std::move(msg->data));
      // A viewer that types (or pastes) faster than the shell reads waits here.
      co_await manager.input_room(session_id);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      manager.detach_client(session_id, ws);
      throw;
    }
    log()->error("Terminal WebSocket error for session {}: {}", session_id, e.what());
  } catch (const std::exception& e) {
    log()->error("Terminal WebSocket error for session {}: {}", session_id, e.what());
  }
  manager.detach_client(session_id, ws);
}

}  // namespace

core::WebSocketHandler terminal_websocket(TerminalSessionManager& manager) {
  return [&manager](core::HttpRequest& req, std::shared_ptr<core::WebSocket> ws) -> Awaitable<void> {
    return serve_viewer(manager, req, std::move(ws));
  };
}

}  // namespace obrik::terminal
