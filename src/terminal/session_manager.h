#pragma once
// The process-wide table of terminal sessions: creation with the session limit, viewers coming
// and going, input and resize by id, and the sweep that ends sessions nobody has watched for the
// grace period. Everything runs on the event loop.
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/task.h"
#include "core/websocket.h"
#include "terminal/terminal_session.h"

namespace obrik::terminal {

inline constexpr std::size_t MAX_SESSIONS = 10;
inline constexpr Clock::duration GRACE_PERIOD = 30s;
inline constexpr Clock::duration CLEANUP_INTERVAL = 10s;

struct TerminalOptions {
  Clock::duration grace_period = GRACE_PERIOD;
  Clock::duration cleanup_interval = CLEANUP_INTERVAL;
  std::size_t max_sessions = MAX_SESSIONS;
  std::size_t max_buffer_size = MAX_BUFFER_SIZE;
  FlowControl flow;
};

// Every session is taken and the oldest one has a viewer.
struct SessionLimitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The requested starting directory is not a directory.
struct WorkingDirectoryNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The directory given to shells as ZDOTDIR: ~/.config/obrik/terminal_zdot.
std::filesystem::path shell_startup_dir();
// (Re)writes .zprofile and .zshrc there, so a zsh login shell loads the user's own files and
// gains the alias gd. Returns the directory.
std::filesystem::path write_shell_startup_files();

class TerminalSessionManager {
 public:
  explicit TerminalSessionManager(TerminalOptions options = {});
  ~TerminalSessionManager();
  TerminalSessionManager(const TerminalSessionManager&) = delete;
  TerminalSessionManager& operator=(const TerminalSessionManager&) = delete;

  const TerminalOptions& options() const { return options_; }

  // Starts a login shell ([shell, "-l"]) on a new pseudo-terminal. Throws SessionLimitError,
  // WorkingDirectoryNotFound, or PtySpawnError when the shell cannot be executed.
  Awaitable<std::shared_ptr<TerminalSession>> create_session(std::string cwd, std::string shell,
                                                             WindowSize dimensions = {});
  // Adds a local viewer and sends it the replay. Null when the session does not exist or its
  // shell has exited.
  std::shared_ptr<TerminalSession> attach_client(const std::string& session_id,
                                                 const std::shared_ptr<core::WebSocket>& ws);
  void detach_client(const std::string& session_id, const std::shared_ptr<core::WebSocket>& ws);
  // Writes `text` to the session's terminal; nothing for an unknown or exited session.
  void send_input(const std::string& session_id, std::string text);
  // Waits while the session has more input queued than its high-water mark (a sender that
  // awaits this before each send_input is slowed to the pace the shell reads at).
  Awaitable<void> input_room(std::string session_id);
  void resize(const std::string& session_id, WindowSize size);
  std::shared_ptr<TerminalSession> get_session(const std::string& session_id) const;
  std::size_t session_count() const { return sessions_.size(); }

  // Removes the session, stops its pump (viewers get the exit notice), hangs up its shell and
  // closes its local viewers. The relay connection is the relay's to close.
  Awaitable<void> terminate_session(std::string session_id);

  // One pass of the sweep: clears relay connections that are no longer open, then terminates the
  // sessions that have had no viewer for longer than the grace period.
  Awaitable<void> sweep();
  void start_cleanup();
  // Stops the sweep and terminates every session.
  Awaitable<void> stop_cleanup();

 private:
  Awaitable<void> cleanup_loop();
  Awaitable<std::shared_ptr<TerminalSession>> start_session(std::string evict, std::string cwd, std::string shell,
                                                            WindowSize dimensions);

  TerminalOptions options_;
  std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
  std::size_t starting_ = 0;  // creations between the limit check and the table entry
  std::shared_ptr<core::Task> cleanup_task_;
};

// The daemon's one manager.
TerminalSessionManager& terminal_session_manager();

}  // namespace obrik::terminal
