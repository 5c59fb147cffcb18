#pragma once
// One terminal session: a login shell on a pseudo-terminal, the replay buffer of its recent
// output, and the viewers that see it (local WebSockets and at most one cloud relay connection).
// Lives on the event loop; no locks.
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/task.h"
#include "core/websocket.h"
#include "terminal/pty_process.h"
#include "terminal/utf8.h"

namespace obrik::terminal {

inline constexpr std::size_t MAX_BUFFER_SIZE = 65536;
// The output pump reads at most this much per chunk; each chunk is one message to each viewer.
// Small enough that the replay buffer (whole chunks only) keeps most of its 64 KiB after a trim.
inline constexpr std::size_t READ_CHUNK_SIZE = 16384;
inline constexpr const char* PROCESS_EXITED_NOTICE = "\r\n\x1b[33m[Process exited]\x1b[0m\r\n";

// Back-pressure settings of a session's viewers and input.
struct FlowControl {
  // A viewer whose send queue is above this stops the pump: the shell then waits on its
  // terminal, as it would behind a slow real terminal, and no output is dropped.
  std::size_t viewer_high_water = 1 << 20;
  // A viewer that cannot empty its queue within this time is detached, and the pump goes on
  // for the others.
  Clock::duration stall_timeout = 5s;
  // Input waiting to be written to the terminal beyond this makes senders wait.
  std::size_t input_high_water = 1 << 20;
};

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  TerminalSession(std::string session_id, std::shared_ptr<PtyProcess> proc, std::string shell, std::string cwd,
                  WindowSize dimensions, std::size_t max_buffer_size, FlowControl flow);
  ~TerminalSession();

  const std::string session_id;
  const std::string shell;
  const std::string cwd;
  const double created_at;  // seconds since the epoch

  PtyProcess& proc() { return *proc_; }
  std::shared_ptr<PtyProcess> proc_handle() { return proc_; }
  WindowSize dimensions() const { return dimensions_; }
  // The last sign of life: a viewer came or went, output, relay traffic, the shell ended.
  Clock::time_point last_client_at() const { return last_client_at_; }
  void touch() { last_client_at_ = Clock::now(); }

  // Alive: the shell runs and its terminal still delivers output.
  bool is_alive();

  // --- replay buffer (whole chunks, oldest first) ---
  void append_output(std::string chunk);
  std::string get_buffer() const;
  std::size_t buffer_size() const { return buffer_size_; }

  // --- viewers ---
  const std::vector<std::shared_ptr<core::WebSocket>>& clients() const { return clients_; }
  // Adds a local viewer and sends it the replay (cursor hidden, recent output, cursor shown).
  void add_client(const std::shared_ptr<core::WebSocket>& ws);
  bool remove_client(const std::shared_ptr<core::WebSocket>& ws);
  // Empties the viewer set, handing its members to the caller.
  std::vector<std::shared_ptr<core::WebSocket>> take_clients() { return std::exchange(clients_, {}); }
  // The cloud viewer's connection (set and cleared by the relay); null when there is none.
  std::shared_ptr<core::WebSocket> relay_ws;

  // --- the shell's terminal ---
  // Queues `text` for the terminal; messages are written whole and in order. No effect once the
  // shell has exited.
  void send_input(std::string text);
  // Waits while more than the input high-water mark is waiting to be written.
  Awaitable<void> input_room();
  void resize(WindowSize size);

  // Starts the output pump (once).
  void start_pump();
  // Cancels the pump and waits for it; viewers still get the exit notice.
  Awaitable<void> stop_pump();
  bool pump_finished() const { return pump_finished_; }

 private:
  Awaitable<void> pump();
  void broadcast(const std::string& raw);
  void finish_output();
  Awaitable<void> wait_for_viewers();
  void detach_stalled(const std::shared_ptr<core::WebSocket>& ws);
  static Awaitable<void> write_input(std::shared_ptr<TerminalSession> self);
  std::string replay_text() const;

  std::shared_ptr<PtyProcess> proc_;
  WindowSize dimensions_;
  Clock::time_point last_client_at_;
  std::size_t max_buffer_size_;
  FlowControl flow_;

  std::deque<std::string> output_buffer_;
  std::size_t buffer_size_ = 0;
  Utf8StreamDecoder decoder_;

  std::vector<std::shared_ptr<core::WebSocket>> clients_;

  std::shared_ptr<core::Task> read_task_;
  bool pump_finished_ = false;

  std::string input_;                  // waiting to be written
  bool input_writer_ = false;          // a writer coroutine is running
  asio::steady_timer input_progress_;  // cancelled whenever input was written or writing stopped
};

}  // namespace obrik::terminal
