#include "terminal/install.h"

#include <boost/system/system_error.hpp>
#include <cstdlib>

#include "cloud/task_table.h"
#include "core/log.h"
#include "core/util.h"

namespace obrik::terminal {

namespace {

auto log() { return core::logger("terminal"); }

// A text member of a task's data: "" when absent or null; any other type is refused.
std::string text_field(const Json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string(name) + " must be a string");
  return it->get<std::string>();
}

}  // namespace

Awaitable<Json> create_terminal_session_task(TerminalSessionManager& manager, TerminalCloudRelay& relay, Json data) {
  try {
    std::string cwd = text_field(data, "cwd");
    if (cwd.empty()) cwd = core::home_dir().string();
    std::string shell = text_field(data, "shell");
    if (shell.empty()) {
      const char* env = std::getenv("SHELL");
      shell = env && *env ? env : "/bin/zsh";
    }
    std::string user_id = text_field(data, "userId");
    log()->info("Creating remote terminal session: cwd={}, shell={}, userId={}", cwd, shell, user_id);
    auto session = co_await manager.create_session(cwd, shell, WindowSize{24, 80});
    log()->info("Remote terminal session created: {}", session->session_id);
    if (!user_id.empty()) co_await relay.start_relay(session->session_id, user_id);
    co_return Json{{"sessionId", session->session_id}, {"cwd", cwd}};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log()->error("Failed to create remote terminal session: {}", e.what());
    co_return Json{{"error", e.what()}};
  } catch (const std::exception& e) {
    log()->error("Failed to create remote terminal session: {}", e.what());
    co_return Json{{"error", e.what()}};
  }
}

Awaitable<Json> kill_terminal_session_task(TerminalSessionManager& manager, TerminalCloudRelay& relay, Json data) {
  auto it = data.find("sessionId");
  std::string session_id = it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (session_id.empty()) co_return Json{{"error", "Missing sessionId"}};
  // The relay goes first, so the browser is not sent the exit notice of a shell it asked to end.
  co_await relay.stop_relay(session_id);
  co_await manager.terminate_session(session_id);
  co_return Json{{"ok", true}};
}

void install(daemon::Application& app) {
  app.group("terminal").websocket("/ws", terminal_websocket(terminal_session_manager()), "Terminal session");

  app.lifespan().on_start(daemon::StartSlot::TerminalCleanup, "terminal cleanup", []() -> Awaitable<void> {
    terminal_session_manager().start_cleanup();
    log()->info("Terminal session manager started");
    co_return;
  });
  app.lifespan().on_stop(daemon::StopSlot::Terminals, "terminals", []() -> Awaitable<void> {
    log()->info("Stopping terminal session manager...");
    co_await terminal_cloud_relay().stop_all();
    co_await terminal_session_manager().stop_cleanup();
  });

  cloud::contribute_task_rows(cloud::TaskGroup::Terminal, 1, [](cloud::TaskTable& t) {
    t.add("create_terminal_session", [](Json data) -> Awaitable<Json> {
      return create_terminal_session_task(terminal_session_manager(), terminal_cloud_relay(), std::move(data));
    });
    t.add("kill_terminal_session", [](Json data) -> Awaitable<Json> {
      return kill_terminal_session_task(terminal_session_manager(), terminal_cloud_relay(), std::move(data));
    });
  });
}

}  // namespace obrik::terminal
