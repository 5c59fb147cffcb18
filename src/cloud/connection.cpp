/*
 * Maintains the daemon's single WebSocket link to the cloud relay and the background tasks that
 * live on it. connect opens the socket with the stored token, sends an auth message, starts a ping
 * loop and a receive loop, and runs the connect callbacks. The receive loop passes each frame to
 * handle_message, which routes "task" messages to a handler from the TaskTable and sends back a
 * "result". disconnect bumps epoch_, cancels the three tasks and closes the socket, which voids
 * any connect still mid-handshake. attempt_ keeps connects one at a time, and dropped links or
 * failed reconnects retry through schedule_reconnect with a doubling delay.
 */
#include "cloud/connection.h"

#include <cxxabi.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "cloud/relay_address.h"
#include "cloud/rest.h"
#include "core/log.h"
#include "core/task.h"
#include "core/ws_client.h"
#include "daemon/config.h"

namespace obrik::cloud {
namespace {

auto log() { return core::logger("cloud"); }

// Only an asio operation_aborted error counts as cancellation; every other exception, including
// other system errors, does not.
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// The unqualified class name of an exception, for "{ErrorType}: {e}" lines.
std::string error_type(const std::exception_ptr& e) {
  const std::type_info* type = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    type = &typeid(ex);
  } catch (...) {
    return "Exception";
  }
  // Example: a std::invalid_argument demangles to "std::invalid_argument", and the text after the
  // last "::" gives "invalid_argument". If demangling fails, the raw type name is used.
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type->name();
  std::free(demangled);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// Python-style seconds ("1.0", "2.0", "30.0") so the back-off reads the same in every log.
std::string seconds_text(double s) {
  // Whole numbers keep one decimal, so 2 prints "2.0". Other values print as fmt formats them, so
  // 1.5 prints "1.5".
  if (s == std::floor(s)) return fmt::format("{:.1f}", s);
  return fmt::format("{}", s);
}

// Strings print without quotes. Other values, such as a numeric task id 7, print as their JSON
// text "7".
std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Invalid UTF-8 inside strings is replaced rather than making serialisation throw.
std::string dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Example: 4 seconds with a scale of 0.25 gives 1 second of Clock time.
Clock::duration scaled(double seconds, double scale) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * scale));
}

// Awaits a callback held by value, so its captures outlive every suspension.
Awaitable<void> run_connect_callback(std::function<Awaitable<void>()> callback) { co_await callback(); }

}  // namespace

// Marks the end of one connection attempt, however the attempt ends (cancellation included).
struct CloudConnection::AttemptGuard {
  CloudConnection* self;
  std::shared_ptr<core::Event> done;
  // Runs when connect's frame leaves the guard's scope, whether by return, throw or cancellation.
  // It wakes the waiters first, then clears attempt_ only if no newer attempt has replaced it.
  ~AttemptGuard() {
    done->set();
    if (self->attempt_ == done) self->attempt_.reset();
  }
};

CloudConnection::CloudConnection(TaskTable& handlers) : handlers_(handlers) {}

// Cancels the tasks and closes the socket without awaiting either, since a destructor cannot
// suspend.
CloudConnection::~CloudConnection() {
  for (auto* task : {&reconnect_task_, &ping_task_, &receive_task_}) {
    if (*task) (*task)->cancel();
  }
  if (socket_) socket_->close();
}

void CloudConnection::on_connect(std::function<void()> callback) {
  connect_callbacks_.push_back({std::move(callback), nullptr});
}

void CloudConnection::on_connect_async(std::function<Awaitable<void>()> callback) {
  connect_callbacks_.push_back({nullptr, std::move(callback)});
}

void CloudConnection::set_repos_getter(std::function<std::vector<std::string>()> getter) {
  repos_getter_ = std::move(getter);
}

void CloudConnection::on_task(const std::string& name, TaskHandler handler) { handlers_.add(name, std::move(handler)); }

bool CloudConnection::has_token() const {
  const auto& token = daemon::get_config().cloud.token;
  return token && !token->empty();
}

// A socket that exists but has closed counts as not connected.
bool CloudConnection::is_connected() const { return socket_ && socket_->is_open(); }

Json CloudConnection::get_connection_info() const {
  const auto& cloud = daemon::get_config().cloud;
  std::optional<std::string> user_id;
  if (has_token()) user_id = user_id_from_token(*cloud.token);
  const std::string daemon_id = daemon::get_daemon_id();
  // "OPEN" or "CLOSED" describe a current socket, "CLOSING" means disconnect is still waiting on a
  // socket it detached, and "none" covers everything else.
  std::string ws_state = "none";
  if (socket_) {
    ws_state = socket_->is_open() ? "OPEN" : "CLOSED";
  } else if (closing_) {
    ws_state = "CLOSING";
  }
  Json info = Json::object();
  info["partykit_host"] = normalise_relay_host(cloud.partykit_host);
  info["user_id"] = user_id ? Json(*user_id) : Json(nullptr);
  info["daemon_id"] = daemon_id;
  info["connected"] = is_connected();
  info["has_token"] = has_token();
  info["ws_state"] = ws_state;
  info["expected_url"] = user_id ? Json(relay_url(cloud.partykit_host, *user_id, daemon_id)) : Json(nullptr);
  return info;
}

Awaitable<void> CloudConnection::connect() {
  // These checks run twice, before and after waiting on another attempt, because the link may have
  // opened or the token been cleared in the meantime.
  if (!has_token()) {
    log()->warn("No cloud token configured");
    co_return;
  }
  if (is_connected()) {
    log()->debug("Already connected");
    co_return;
  }
  // One attempt at a time: a second caller waits for the first and then finds the link open.
  while (attempt_) {
    auto pending = attempt_;
    co_await pending->wait();
  }
  if (is_connected()) {
    log()->debug("Already connected");
    co_return;
  }
  if (!has_token()) {
    log()->warn("No cloud token configured");
    co_return;
  }
  const auto& cloud = daemon::get_config().cloud;
  // The token is copied because the settings may change while the handshake is suspended.
  const std::string token = *cloud.token;
  auto user_id = user_id_from_token(token);
  // A token without an extractable user id ends the attempt without an exception, so the callers
  // schedule no retry for it.
  if (!user_id) {
    log()->error("Invalid token - could not extract userId");
    co_return;
  }
  const std::string host = normalise_relay_host(cloud.partykit_host);
  const std::string daemon_id = daemon::get_daemon_id();
  const std::string url = relay_url(cloud.partykit_host, *user_id, daemon_id);
  log()->info("Connecting to PartyKit: {}", url);
  log()->info("PartyKit host: {}, userId: {}, daemonId: {}", host, *user_id, daemon_id);

  AttemptGuard guard{this, std::make_shared<core::Event>()};
  attempt_ = guard.done;
  // epoch_ is snapshotted before the handshake. disconnect increments it, so a difference
  // afterwards means this attempt was overtaken.
  const std::uint64_t epoch = epoch_;
  std::exception_ptr failure;
  try {
    core::WsConnectOptions opts;
    opts.headers["Authorization"] = "Bearer " + token;
    opts.open_timeout = timings_.open_timeout;
    opts.ping_interval = timings_.keepalive_interval;
    opts.pong_timeout = timings_.keepalive_timeout;
    auto ws = co_await core::ws_connect(url, opts);
    if (epoch != epoch_) {
      // A disconnect (or token change) came while the handshake ran: this link is not wanted.
      ws->close();
      co_return;
    }
    socket_ = ws;
    running_ = true;
    // A successful link resets the back-off, so the next drop waits INITIAL_RECONNECT_DELAY again.
    reconnect_delay_ = INITIAL_RECONNECT_DELAY;
    log()->info("Connected to cloud");

    std::vector<std::string> repos;
    if (repos_getter_) repos = repos_getter_();
    const std::string hostname = daemon::get_hostname();
    Json auth = {{"type", "auth"},
                 {"daemonId", daemon_id},
                 {"hostname", hostname},
                 {"version", daemon::version()},
                 {"repos", repos}};
    // The auth message is the first frame sent on the link and goes out before the receive loop
    // starts.
    send(auth);
    log()->info("Sent auth: {} v{}, {} repos", hostname, daemon::version(), repos.size());

    // Loops from an earlier socket are cancelled before new ones start, so at most one pair runs.
    for (auto* task : {&ping_task_, &receive_task_}) {
      if (*task) (*task)->cancel();
    }
    ping_task_ = core::spawn_task("cloud-ping", ping_loop());
    receive_task_ = core::spawn_task("cloud-receive", receive_loop(ws));

    for (const auto& callback : connect_callbacks_) {
      if (callback.async) {
        // Async callbacks run detached and do not delay connect. Plain callbacks run inline with
        // their exceptions swallowed, so one failing callback neither stops the others nor fails
        // the connect.
        core::spawn_detached("cloud-on-connect", run_connect_callback(callback.async));
      } else {
        try {
          callback.plain();
        } catch (...) {
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An attempt that a disconnect overtook (and cancelled) is void, not a failure to report.
    if (epoch != epoch_) co_return;
    if (!is_cancellation(failure)) {
      log()->error("Failed to connect to cloud: {}: {}", error_type(failure), error_text(failure));
    }
    // Other failures are still rethrown after logging, so set_token or reconnect_after_delay can
    // schedule the retry.
    std::rethrow_exception(failure);
  }
}

Awaitable<void> CloudConnection::disconnect() {
  // running_ false stops the loops. reconnect_pending_ false lets a later schedule_reconnect start
  // afresh. The epoch bump voids any connect still in its handshake.
  running_ = false;
  ++epoch_;
  reconnect_pending_ = false;
  for (auto* task : {&reconnect_task_, &ping_task_, &receive_task_}) {
    // exchange leaves each slot empty, so a later disconnect or the destructor does not cancel the
    // same task again.
    if (*task) std::exchange(*task, nullptr)->cancel();
  }
  if (auto ws = std::exchange(socket_, nullptr)) {
    // The socket stays in closing_ while its close is awaited, so get_connection_info reports
    // CLOSING meanwhile.
    closing_ = ws;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, timings_.close_timeout);
    bool timed_out = false;
    try {
      // The close races the close_timeout timer. Index 1 of the resulting variant means the timer
      // finished first and the close was abandoned.
      auto which = co_await (ws->close_and_wait() || deadline.async_wait(asio::use_awaitable));
      timed_out = which.index() == 1;
    } catch (const boost::system::system_error&) {
      // The socket failed while closing: it is gone all the same.
    }
    if (timed_out) log()->warn("WebSocket close timed out, discarding");
    // Reset only if no later disconnect has put a different socket there.
    if (closing_ == ws) closing_.reset();
  }
  log()->info("Disconnected from cloud");
}

Awaitable<void> CloudConnection::set_token(std::string token) {
  auto& settings = daemon::get_config();
  // The token is saved before any network work, so it is kept even when connecting fails.
  const std::optional<std::string> old_token = settings.cloud.token;
  settings.cloud.token = token;
  daemon::save_config();
  log()->info("Cloud token saved");

  // A pending reconnect reads the token from the settings when it runs, so it will use the new
  // one.
  if (reconnect_pending_) {
    log()->info("Reconnect already in progress, skipping set_token");
    co_return;
  }
  if (is_connected() && old_token && !old_token->empty()) {
    auto old_user = user_id_from_token(*old_token);
    auto new_user = user_id_from_token(token);
    // Example: a refreshed token for the same user id keeps the open link. A different user id, or
    // either id unreadable, goes on to disconnect and connect.
    if (old_user && new_user && *old_user == *new_user) {
      log()->info("Token updated (userId unchanged: {}), keeping existing connection", *old_user);
      co_return;
    }
  }
  co_await disconnect();
  std::exception_ptr failure;
  try {
    co_await connect();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("Cloud connection failed, will retry: {}: {}", error_type(failure), error_text(failure));
    // disconnect cleared running_, and schedule_reconnect does nothing without it, so it is set
    // again to let the retry start.
    running_ = true;
    schedule_reconnect();
  }
}

Awaitable<void> CloudConnection::clear_token() {
  daemon::get_config().cloud.token = std::nullopt;
  daemon::save_config();
  co_await disconnect();
  log()->info("Cloud token cleared");
}

void CloudConnection::schedule_reconnect() {
  // At most one reconnect is pending at a time, and none is scheduled while running_ is false.
  if (reconnect_pending_ || !running_) return;
  reconnect_pending_ = true;
  reconnect_task_ = core::spawn_task("cloud-reconnect", reconnect_after_delay());
}

Awaitable<void> CloudConnection::reconnect_after_delay() {
  co_await core::sleep_for(scaled(reconnect_delay_, timings_.delay_scale));
  // Cleared before connecting, so a failure below or a drop of the new link can schedule the next
  // try.
  reconnect_pending_ = false;
  log()->info("Attempting reconnect (delay: {}s)", seconds_text(reconnect_delay_));
  std::exception_ptr failure;
  try {
    co_await connect();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  // The delay doubles after each failure up to MAX_RECONNECT_DELAY. For example, 4 becomes 8
  // unless the cap is lower. A successful connect resets it.
  reconnect_delay_ = std::min(reconnect_delay_ * 2, MAX_RECONNECT_DELAY);
  schedule_reconnect();
}

Awaitable<void> CloudConnection::ping_loop() {
  // running_ is checked only after each sleep; disconnect also cancels the task, which ends the
  // wait at once.
  while (running_) {
    co_await core::sleep_for(timings_.ping_interval);
    try {
      if (is_connected()) send(Json{{"type", "ping"}});
    } catch (const std::exception& e) {
      log()->warn("Ping error: {}", e.what());
    }
  }
}

Awaitable<void> CloudConnection::receive_loop(std::shared_ptr<core::WebSocket> ws) {
  std::exception_ptr failure;
  try {
    // Ends once this socket is no longer the current one, so a replaced link's loop never handles
    // frames after the switch.
    while (running_ && socket_ == ws) {
      auto message = co_await ws->receive();
      // An empty result means the link was closed.
      if (!message) {
        // A link that was replaced or dropped on purpose reconnects nothing.
        if (socket_ != ws) co_return;
        log()->info("Connection closed");
        schedule_reconnect();
        co_return;
      }
      co_await handle_message(message->data);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  log()->error("Receive error: {}", error_text(failure));
  // Only a failure of the current socket schedules a reconnect.
  if (socket_ == ws) schedule_reconnect();
}

Awaitable<void> CloudConnection::handle_message(const std::string& text) {
  // Parsing without exceptions yields a discarded value for bad JSON. A malformed frame is
  // therefore logged (its first 100 characters) and the link keeps running.
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) {
    log()->warn("Invalid JSON: {}", text.substr(0, 100));
    co_return;
  }
  if (!message.is_object()) {
    // Nothing in it can be a task or an answer; the link stays as it is.
    log()->warn("Ignoring relay message that is not a JSON object: {}", text.substr(0, 100));
    co_return;
  }
  std::string type;
  // type goes through json_text, so a non-string type such as 5 becomes "5" and falls to the debug
  // branch.
  if (auto it = message.find("type"); it != message.end() && !it->is_null()) type = json_text(*it);
  if (type == "task") {
    co_await handle_task(message);
  } else if (type == "pong") {
    // Answer to our ping; the link is alive.
  } else {
    log()->debug("Received message: {}", type);
  }
}

Awaitable<void> CloudConnection::handle_task(const Json& message) {
  const Json task_id = message.contains("taskId") ? message["taskId"] : Json(nullptr);
  std::string task_type;
  // taskType wins. Without it the message's own type is used, so {"type":"task","taskId":7} with
  // no taskType looks up a handler named "task".
  if (auto it = message.find("taskType"); it != message.end() && !it->is_null()) task_type = json_text(*it);
  if (task_type.empty()) {
    if (auto it = message.find("type"); it != message.end() && !it->is_null()) task_type = json_text(*it);
  }
  // Without a "data" field, the whole message serves as the task's data.
  const Json& data = message.contains("data") ? message["data"] : message;
  const std::string id_text = json_text(task_id);
  log()->info("Received task: {} ({})", task_type, id_text);

  // An unknown type still gets a result message, carrying the error text.
  const TaskHandler* found = handlers_.find(task_type);
  if (!found) {
    log()->warn("No handler for task type: {}", task_type);
    send_result(task_id, Json{{"error", "Unknown task type: " + task_type}});
    co_return;
  }
  // A copy: the table may change while the handler runs, and the handler's captures must live.
  TaskHandler handler = *found;
  Json value;
  std::exception_ptr failure;
  try {
    if (!data.is_object()) throw std::invalid_argument("Task data is not an object");
    // The handler receives a copy of data with taskId added, overwriting any taskId the data
    // already held.
    Json argument = data;
    argument["taskId"] = task_id;
    value = co_await handler(std::move(argument));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The receive loop itself being cancelled is not the task's failure.
    auto state = co_await asio::this_coro::cancellation_state;
    // operation_aborted is rethrown only when this coroutine itself was cancelled. An aborted
    // operation inside a handler that was not cancelled is reported as the task's error.
    if (state.cancelled() != asio::cancellation_type::none && is_cancellation(failure)) {
      std::rethrow_exception(failure);
    }
    const std::string text = error_text(failure);
    log()->error("Task {} ({}) failed: {}: {}", id_text, task_type, error_type(failure), text);
    send_result(task_id, Json{{"error", text}});
    co_return;
  }
  send_result(task_id, value);
}

void CloudConnection::send_result(const Json& task_id, const Json& result) {
  Json message = {{"type", "result"}, {"taskId", task_id}, {"result", result}};
  if (result.is_object()) {
    auto code = result.find("status_code");
    // Example: a result {"status_code": 404} also gets "status": 404 at the top level. A code of
    // 200, a non-integer code or no code adds nothing.
    if (code != result.end() && code->is_number_integer() && code->get<long long>() >= 400) {
      message["status"] = *code;
    }
  }
  send(message);
}

void CloudConnection::send(const Json& message) {
  // Messages sent while disconnected are dropped silently, and send failures are only logged, so
  // callers never see an exception from here.
  if (!is_connected()) return;
  try {
    socket_->send_text(dump(message));
  } catch (const std::exception& e) {
    log()->warn("WebSocket send failed: {}", e.what());
  }
}

void CloudConnection::send_plan_event(const std::string& plan_id, const Json& event) {
  send(Json{{"type", "plan_event"}, {"planId", plan_id}, {"event", event}});
}

void CloudConnection::send_investigation_event(const std::string& investigation_id, const Json& event) {
  send(Json{{"type", "investigation_event"}, {"investigationId", investigation_id}, {"event", event}});
}

void CloudConnection::send_work_session_event(const Json& session) {
  send(Json{{"type", "work_session_event"}, {"session", session}});
}

void CloudConnection::emit_agui_event(const std::string& execution_id, const Json& event) {
  // A non-object event is dropped because executionId has to be added to it as a field.
  if (!event.is_object()) {
    log()->warn("Dropping live event for {} that is not an object", execution_id);
    return;
  }
  Json message = event;
  message["executionId"] = execution_id;
  send(message);
}

Awaitable<void> CloudConnection::update_follow_up_step(std::string investigation_id, std::string kind,
                                                       std::string status, std::optional<Json> result,
                                                       std::optional<std::string> error) {
  auto client = CloudClient::from_config();
  // Without cloud configuration the update is skipped.
  if (!client.configured()) co_return;
  client.with_timeout(10s).follow_redirects();
  Json body = {{"kind", kind}, {"status", status}};
  if (result) body["result"] = *result;
  if (error) body["error"] = *error;
  const std::string path = "/api/investigations/" + path_segment(investigation_id) + "/follow-up-steps/update";
  std::exception_ptr failure;
  try {
    auto answer = co_await client.post(path, body);
    // Any status other than 200 is logged, and no retry follows.
    if (answer.status != 200) {
      log()->warn("[follow-up] Step update failed for {}/{}: HTTP {}", investigation_id, kind, answer.status);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Only cancellation propagates; other failures are logged and the coroutine returns normally.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    log()->warn("[follow-up] Step update exception for {}/{}: {}", investigation_id, kind, error_text(failure));
  }
}

CloudConnection& cloud_connection() {
  // A function-local static: one connection for the process, created on the first call.
  static CloudConnection connection;
  return connection;
}

}  // namespace obrik::cloud
