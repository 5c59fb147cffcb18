/*
 * Test helpers for the terminal suite. FakeViewer stands in for a WebSocket peer: it records what
 * it is sent and, while `stalled`, counts the bytes as queued. A steady_timer that never expires
 * acts as its wake signal, and drain() or close() cancel it so that waiting loops check their
 * condition again. TempHome moves HOME, SHELL and the configuration into a fresh directory and
 * restores them when destroyed. LocalTerminalServer serves the terminal WebSocket on a loopback
 * port chosen by the OS, and connect() opens a RecordingClient to it, with an optional background
 * reader.
 */
#include "terminal_fixture.h"

#include <stdlib.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>

#include "core/task.h"
#include "core/ws_client.h"
#include "daemon/application.h"
#include "daemon/config.h"
#include "terminal/install.h"

namespace obrik::terminal::testing {

// An expiry of time_point::max means the timer never fires by itself; only cancel() wakes the
// coroutines waiting on it.
FakeViewer::FakeViewer() : wake_(core::event_loop(), Clock::time_point::max()) {}

Awaitable<std::optional<core::WsMessage>> FakeViewer::receive() {
  while (open_) {
    boost::system::error_code ec;
    // redirect_error keeps the operation_aborted from cancel() from throwing. This method never
    // yields a message; it returns nullopt only once close() has run.
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::nullopt;
}

void FakeViewer::send(core::WsMessage msg) {
  if (!open_) return;
  // Only non-binary payloads are appended to `text`.
  if (!msg.binary) text += msg.data;
  // Bytes are counted only while stalled, so an unstalled viewer always reports zero queued bytes
  // and drained() returns at once.
  if (stalled) {
    queued_ += msg.data.size();
    max_queued = std::max(max_queued, queued_);
  }
  sent.push_back(std::move(msg));
}

Awaitable<void> FakeViewer::drained() {
  while (open_ && queued_ > 0) {
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // redirect_error also swallows a cancellation of the awaiting coroutine, so that cancellation
    // is checked here and rethrown as operation_aborted.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void FakeViewer::drain() {
  queued_ = 0;
  wake_.cancel();
}

// A second close is ignored, so the first close code is kept. The reason is discarded.
void FakeViewer::close(std::uint16_t code, std::string) {
  if (!open_) return;
  open_ = false;
  close_code = code;
  // Zeroing the queue and cancelling the timer let any pending drained() return.
  queued_ = 0;
  wake_.cancel();
}

Awaitable<void> FakeViewer::close_and_wait(std::uint16_t code, std::string reason) {
  close(code, std::move(reason));
  co_return;
}

namespace {

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "obrik-terminal-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place inside tmpl's buffer, so tmpl then holds the created
  // path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // Saved before they are overwritten. nullopt means the variable was unset, and the destructor
  // then unsets it again.
  old_home_ = getenv_opt("HOME");
  old_shell_ = getenv_opt("SHELL");
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  std::filesystem::create_directories(dir_ / "config");
  daemon::ConfigStore::reset_global(dir_ / "config");
}

TempHome::~TempHome() {
  restore_env("HOME", old_home_);
  restore_env("SHELL", old_shell_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

LocalTerminalServer::LocalTerminalServer(TerminalSessionManager& manager) {
  router_.group("/api/terminal", "terminal").websocket("/ws", terminal_websocket(manager));
  server_ = std::make_unique<core::HttpServer>(router_, daemon::cors_policy());
  // Port 0 lets the OS pick a free port, which port() then reports.
  server_->listen("127.0.0.1", 0);
}

LocalTerminalServer::~LocalTerminalServer() { server_->stop(); }

std::optional<std::string> RecordingClient::started_id() const {
  for (auto& m : messages) {
    if (m.binary) continue;
    // With exceptions disabled, bad JSON yields a discarded value that is not an object and is
    // skipped. Only the first session_started counts, and a missing sessionId gives "" rather than
    // nullopt.
    auto j = Json::parse(m.data, nullptr, false);
    if (j.is_object() && j.value("type", "") == "session_started") return j.value("sessionId", "");
  }
  return std::nullopt;
}

std::shared_ptr<RecordingClient> connect(std::uint16_t port, const std::string& query,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         bool reading) {
  core::WsConnectOptions opts;
  for (auto& [k, v] : headers) opts.headers[k] = v;
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/api/terminal/ws" + (query.empty() ? "" : "?" + query);
  auto client = std::make_shared<RecordingClient>();
  client->ws = test::run_sync(core::ws_connect(url, opts));
  if (reading) {
    // The reader holds its own shared_ptr, so the client outlives the caller's copy until the
    // connection ends.
    core::spawn_detached("recording client", [](std::shared_ptr<RecordingClient> c) -> Awaitable<void> {
      for (;;) {
        auto msg = co_await c->ws->receive();
        // nullopt means the connection ended, and only then are closed and close_code set.
        if (!msg) break;
        if (!msg->binary) c->text += msg->data;
        c->messages.push_back(std::move(*msg));
      }
      c->closed = true;
      c->close_code = c->ws->peer_close_code();
    }(client));
  }
  return client;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // With no /proc entry, signal 0 probes existence: a nonzero result counts as gone.
  if (!stat) return ::kill(pid, 0) != 0;
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself contain ')' or spaces, so the last ')' is used. In
  // "123 (sh) Z ...", close_paren is 7 and the state is at 9.
  auto close_paren = line.rfind(')');
  // A line that cannot be parsed counts as the process still being there.
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
  char state = line[close_paren + 2];
  return state == 'Z' || state == 'X';
}

std::string print_marker(const std::string& word) {
  // "THEEND" splits at 3 into `printf '%s%s\n' THE END`, so the echoed command shows "THE END" and
  // only printf's output contains "THEEND".
  auto half = word.size() / 2;
  return "printf '%s%s\\n' " + word.substr(0, half) + " " + word.substr(half) + "\n";
}

}  // namespace obrik::terminal::testing
