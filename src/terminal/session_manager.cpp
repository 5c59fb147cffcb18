#include "terminal/session_manager.h"

#include <spdlog/fmt/fmt.h>

#include <boost/system/system_error.hpp>
#include <system_error>

#include "core/log.h"
#include "core/util.h"

namespace obrik::terminal {

namespace {

auto log() { return core::logger("terminal"); }

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

}  // namespace

std::filesystem::path shell_startup_dir() { return core::home_dir() / ".config" / "obrik" / "terminal_zdot"; }

std::filesystem::path write_shell_startup_files() {
  auto dir = shell_startup_dir();
  std::filesystem::create_directories(dir);
  core::write_file_atomic(dir / ".zprofile", "[[ -f \"$HOME/.zprofile\" ]] && source \"$HOME/.zprofile\"\n", 0644);
  core::write_file_atomic(dir / ".zshrc",
                          "unset ZDOTDIR\n"
                          "[[ -f \"$HOME/.zshrc\" ]] && source \"$HOME/.zshrc\"\n"
                          "\n"
                          "alias gd='git diff HEAD'\n",
                          0644);
  return dir;
}

TerminalSessionManager::TerminalSessionManager(TerminalOptions options) : options_(options) {}

TerminalSessionManager::~TerminalSessionManager() {
  // Normally stop_cleanup has ended every session; if not, no shell outlives its manager.
  for (auto& [id, s] : sessions_) s->proc().terminate();
  if (cleanup_task_) cleanup_task_->cancel();
}

Awaitable<std::shared_ptr<TerminalSession>> TerminalSessionManager::create_session(std::string cwd, std::string shell,
                                                                                   WindowSize dimensions) {
  // The limit is decided before the first suspension, and a creation in flight counts as a
  // session, so two connections arriving together cannot both take the last place.
  std::string evict;
  if (sessions_.size() + starting_ >= options_.max_sessions) {
    std::shared_ptr<TerminalSession> oldest;
    for (auto& [id, s] : sessions_)
      if (!oldest || s->last_client_at() < oldest->last_client_at()) oldest = s;
    if (!oldest || !oldest->clients().empty())
      throw SessionLimitError(fmt::format("Max terminal sessions ({}) reached", options_.max_sessions));
    evict = oldest->session_id;
  }
  ++starting_;
  std::shared_ptr<TerminalSession> session;
  try {
    session = co_await start_session(std::move(evict), std::move(cwd), std::move(shell), dimensions);
  } catch (...) {
    --starting_;
    throw;
  }
  --starting_;
  co_return session;
}

Awaitable<std::shared_ptr<TerminalSession>> TerminalSessionManager::start_session(std::string evict, std::string cwd,
                                                                                  std::string shell,
                                                                                  WindowSize dimensions) {
  if (!evict.empty()) co_await terminate_session(evict);

  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec))
    throw WorkingDirectoryNotFound("Working directory does not exist: " + cwd);

  auto env = core::current_environment();
  env.emplace("TERM", "xterm-256color");
  env.emplace("COLORTERM", "truecolor");
  env.emplace("LESS", "FRX");
  try {
    env["ZDOTDIR"] = write_shell_startup_files().string();
  } catch (const std::exception& e) {
    // Without the files a zsh would start bare; better to leave ZDOTDIR alone and let it read
    // the user's own files directly.
    log()->warn("Cannot write shell start-up files in {}: {}", shell_startup_dir().string(), e.what());
  }

  PtySpawnOptions spawn;
  spawn.argv = {shell, std::string("-l")};
  spawn.cwd = cwd;
  spawn.env = std::move(env);
  spawn.size = dimensions;
  auto proc = co_await PtyProcess::spawn(std::move(spawn));
  auto session = std::make_shared<TerminalSession>(core::new_uuid(), std::move(proc), shell, cwd, dimensions,
                                                   options_.max_buffer_size, options_.flow);
  sessions_[session->session_id] = session;
  session->start_pump();
  log()->info("Created terminal session {}: shell={}, cwd={}", session->session_id, shell, cwd);
  co_return session;
}

std::shared_ptr<TerminalSession> TerminalSessionManager::get_session(const std::string& session_id) const {
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<TerminalSession> TerminalSessionManager::attach_client(const std::string& session_id,
                                                                       const std::shared_ptr<core::WebSocket>& ws) {
  // Sends are queued, never awaited, so attaching (replay included) is one uninterrupted step on
  // the loop: output cannot slip in between the replay and the viewer joining the session.
  auto s = get_session(session_id);
  if (!s || !s->is_alive()) return nullptr;
  s->add_client(ws);
  log()->info("Client attached to session {}, {} clients", session_id, s->clients().size());
  return s;
}

void TerminalSessionManager::detach_client(const std::string& session_id, const std::shared_ptr<core::WebSocket>& ws) {
  auto s = get_session(session_id);
  if (!s) return;
  s->remove_client(ws);
  s->touch();
  log()->info("Client detached from session {}, {} clients remaining", session_id, s->clients().size());
}

void TerminalSessionManager::send_input(const std::string& session_id, std::string text) {
  if (auto s = get_session(session_id)) s->send_input(std::move(text));
}

Awaitable<void> TerminalSessionManager::input_room(std::string session_id) {
  if (auto s = get_session(session_id)) co_await s->input_room();
}

void TerminalSessionManager::resize(const std::string& session_id, WindowSize size) {
  if (auto s = get_session(session_id)) s->resize(size);
}

Awaitable<void> TerminalSessionManager::terminate_session(std::string session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) co_return;
  auto s = it->second;
  sessions_.erase(it);
  co_await s->stop_pump();
  s->proc().terminate();
  for (auto& c : s->take_clients()) c->close(1000);
  log()->info("Terminated terminal session {}", session_id);
}

Awaitable<void> TerminalSessionManager::sweep() {
  auto now = Clock::now();
  std::vector<std::string> expired;
  for (auto& [id, s] : sessions_) {
    if (s->relay_ws && !s->relay_ws->is_open()) s->relay_ws.reset();
    if (s->clients().empty() && !s->relay_ws && now - s->last_client_at() > options_.grace_period)
      expired.push_back(id);
  }
  for (auto& id : expired) {
    log()->info("Session {} expired (grace period), terminating", id);
    co_await terminate_session(id);
  }
}

void TerminalSessionManager::start_cleanup() {
  if (cleanup_task_ && !cleanup_task_->done()) return;
  cleanup_task_ = core::spawn_task("terminal cleanup", cleanup_loop());
}

Awaitable<void> TerminalSessionManager::cleanup_loop() {
  for (;;) {
    co_await core::sleep_for(options_.cleanup_interval);
    try {
      co_await sweep();
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      log()->error("Terminal sweep failed: {}", e.what());
    } catch (const std::exception& e) {
      log()->error("Terminal sweep failed: {}", e.what());
    }
  }
}

Awaitable<void> TerminalSessionManager::stop_cleanup() {
  if (cleanup_task_) {
    auto task = std::exchange(cleanup_task_, nullptr);
    task->cancel();
    co_await task->wait();
  }
  std::vector<std::string> ids;
  for (auto& [id, s] : sessions_) ids.push_back(id);
  for (auto& id : ids) co_await terminate_session(id);
}

TerminalSessionManager& terminal_session_manager() {
  static TerminalSessionManager manager;
  return manager;
}

}  // namespace obrik::terminal
