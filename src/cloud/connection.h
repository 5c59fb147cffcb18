#pragma once
// The daemon's one link to the cloud relay: a WebSocket to the signed-in user's room over which
// the cloud sends named tasks (answered one at a time, in arrival order) and the daemon
// broadcasts live events. CloudConnection builds the address from the stored token, announces
// the daemon, keeps the link alive and reconnects with back-off.
//
// Everything here runs on the event loop; no locks. At most one socket is open at any time:
// connection attempts are serialised, and an attempt that a disconnect overtook discards its
// socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/task_table.h"
#include "core/json.h"
#include "core/loop.h"

namespace obrik::core {
class Task;
class WebSocket;
class Event;
}  // namespace obrik::core

namespace obrik::cloud {

inline constexpr double INITIAL_RECONNECT_DELAY = 1.0;      // seconds
inline constexpr double MAX_RECONNECT_DELAY = 30.0;         // seconds
inline constexpr Clock::duration PING_INTERVAL = 30s;       // application "ping" message
inline constexpr Clock::duration KEEPALIVE_INTERVAL = 20s;  // WebSocket ping of the client
inline constexpr Clock::duration KEEPALIVE_TIMEOUT = 10s;   // no pong within this drops the link
inline constexpr Clock::duration OPEN_TIMEOUT = 10s;
inline constexpr Clock::duration CLOSE_TIMEOUT = 2s;

// The link's clocks. Production uses the defaults; tests shrink them.
struct CloudTimings {
  // Multiplies each back-off wait; the delays themselves (and their log lines) stay 1, 2, 4 ... 30.
  double delay_scale = 1.0;
  Clock::duration ping_interval = PING_INTERVAL;
  Clock::duration keepalive_interval = KEEPALIVE_INTERVAL;
  Clock::duration keepalive_timeout = KEEPALIVE_TIMEOUT;
  Clock::duration open_timeout = OPEN_TIMEOUT;
  Clock::duration close_timeout = CLOSE_TIMEOUT;
};

class CloudConnection {
 public:
  // Tasks are looked up in `handlers` (the process-wide table unless a test gives its own).
  explicit CloudConnection(TaskTable& handlers = TaskTable::global());
  // The owner disconnects first; destruction only cancels what is left.
  ~CloudConnection();
  CloudConnection(const CloudConnection&) = delete;
  CloudConnection& operator=(const CloudConnection&) = delete;

  // Run after every successful connection, in registration order; failures are ignored.
  // An asynchronous callback is started as a background task, a plain one is called.
  void on_connect(std::function<void()> callback);
  void on_connect_async(std::function<Awaitable<void>()> callback);
  // The registered repository paths, announced in the "auth" message.
  void set_repos_getter(std::function<std::vector<std::string>()> getter);
  // Registers or replaces the handler of a task name.
  void on_task(const std::string& name, TaskHandler handler);

  bool has_token() const;
  bool is_connected() const;
  // partykit_host, user_id, daemon_id, connected, has_token, ws_state, expected_url.
  Json get_connection_info() const;

  // Stores the token and reconnects, unless the link is open for the same user or a reconnect
  // is pending (which then uses the new token).
  Awaitable<void> set_token(std::string token);
  // Forgets the token and disconnects.
  Awaitable<void> clear_token();
  // Opens the link. A failure to open is logged and rethrown; a missing token or user id is
  // logged and returns without a link.
  Awaitable<void> connect();
  // Closes the link and stops every loop and pending reconnect.
  Awaitable<void> disconnect();

  // Events for the user's web clients; dropped silently while the link is down.
  void send_plan_event(const std::string& plan_id, const Json& event);
  void send_investigation_event(const std::string& investigation_id, const Json& event);
  void send_work_session_event(const Json& session);
  // Live agent output: the event's own members plus "executionId".
  void emit_agui_event(const std::string& execution_id, const Json& event);

  // Reports a bug investigation's follow-up step to the cloud's REST API. Best effort: failures
  // are logged and never reach the caller.
  Awaitable<void> update_follow_up_step(std::string investigation_id, std::string kind, std::string status,
                                        std::optional<Json> result = std::nullopt,
                                        std::optional<std::string> error = std::nullopt);

  void set_timings(const CloudTimings& timings) { timings_ = timings; }
  const CloudTimings& timings() const { return timings_; }
  // Introspection for diagnostics and tests.
  double reconnect_delay() const { return reconnect_delay_; }
  bool reconnect_pending() const { return reconnect_pending_; }
  bool running() const { return running_; }

 private:
  struct AttemptGuard;
  Awaitable<void> ping_loop();
  Awaitable<void> receive_loop(std::shared_ptr<core::WebSocket> ws);
  Awaitable<void> handle_message(const std::string& text);
  Awaitable<void> handle_task(const Json& message);
  Awaitable<void> reconnect_after_delay();
  void schedule_reconnect();
  void send(const Json& message);
  void send_result(const Json& task_id, const Json& result);

  TaskTable& handlers_;
  CloudTimings timings_;
  std::shared_ptr<core::WebSocket> socket_;
  std::shared_ptr<core::WebSocket> closing_;  // a socket disconnect is closing (for ws_state)
  std::shared_ptr<core::Task> reconnect_task_;
  std::shared_ptr<core::Task> ping_task_;
  std::shared_ptr<core::Task> receive_task_;
  std::shared_ptr<core::Event> attempt_;  // set when the connection attempt in flight ends
  std::uint64_t epoch_ = 0;               // counts disconnects; an attempt they overtook is void
  double reconnect_delay_ = INITIAL_RECONNECT_DELAY;
  bool reconnect_pending_ = false;
  bool running_ = false;
  std::function<std::vector<std::string>()> repos_getter_;
  struct ConnectCallback {
    std::function<void()> plain;
    std::function<Awaitable<void>()> async;
  };
  std::vector<ConnectCallback> connect_callbacks_;
};

// The process's one connection.
CloudConnection& cloud_connection();

}  // namespace obrik::cloud
