/*
 * Runs one shell session on the event loop. A pump coroutine reads the pseudo-terminal in chunks,
 * keeps each chunk in a bounded replay buffer, decodes it to UTF-8 text for the local viewers,
 * forwards the raw bytes to the relay, and pauses while any viewer's send queue is over the
 * high-water mark. Input goes the other way through a single writer coroutine that drains one
 * pending string. input_room lets senders wait on a timer that the writer cancels whenever it
 * makes progress. The decoder is shared by broadcast and replay_text, so a replay leaves out the
 * bytes the decoder still holds.
 */
#include "terminal/terminal_session.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "core/log.h"
#include "terminal/relay_frames.h"

namespace obrik::terminal {

using namespace asio::experimental::awaitable_operators;

namespace {

auto log() { return core::logger("terminal"); }

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// input_progress_ expires at time_point::max, so an async_wait on it returns only when the writer
// cancels it, never by timing out.
TerminalSession::TerminalSession(std::string id, std::shared_ptr<PtyProcess> proc, std::string shell_path,
                                 std::string working_dir, WindowSize dimensions, std::size_t max_buffer_size,
                                 FlowControl flow)
    : session_id(std::move(id)),
      shell(std::move(shell_path)),
      cwd(std::move(working_dir)),
      created_at(epoch_seconds()),
      proc_(std::move(proc)),
      dimensions_(dimensions),
      last_client_at_(Clock::now()),
      max_buffer_size_(max_buffer_size),
      flow_(flow),
      input_progress_(core::event_loop(), Clock::time_point::max()) {}

TerminalSession::~TerminalSession() = default;

// All three must hold. Once pump_finished_ is set, send_input and resize do nothing, even if the
// process is still running.
bool TerminalSession::is_alive() { return !pump_finished_ && !proc_->closed() && proc_->is_alive(); }

void TerminalSession::append_output(std::string chunk) {
  buffer_size_ += chunk.size();
  output_buffer_.push_back(std::move(chunk));
  // Whole chunks only: a replay never starts inside an escape sequence the shell wrote in one go.
  while (buffer_size_ > max_buffer_size_ && !output_buffer_.empty()) {
    buffer_size_ -= output_buffer_.front().size();
    output_buffer_.pop_front();
  }
}

std::string TerminalSession::get_buffer() const {
  std::string out;
  out.reserve(buffer_size_);
  for (const auto& c : output_buffer_) out += c;
  return out;
}

std::string TerminalSession::replay_text() const {
  // The tail the decoder still holds reaches viewers with the next chunk; replaying it now too
  // would show that character twice.
  std::string raw = get_buffer();
  // The min keeps the subtraction from wrapping. If the buffer ends with the first two bytes of a
  // three-byte character, pending_size is 2 and those two bytes are cut from the replay.
  raw.resize(raw.size() - std::min(raw.size(), decoder_.pending_size()));
  return decode_utf8_lossy(raw);
}

void TerminalSession::add_client(const std::shared_ptr<core::WebSocket>& ws) {
  clients_.push_back(ws);
  touch();
  // An empty buffer sends nothing. Otherwise the replay is bracketed by the hide-cursor and
  // show-cursor sequences.
  if (buffer_size_ > 0) {
    ws->send_text("\x1b[?25l");
    ws->send_text(replay_text());
    ws->send_text("\x1b[?25h");
  }
}

bool TerminalSession::remove_client(const std::shared_ptr<core::WebSocket>& ws) {
  auto it = std::find(clients_.begin(), clients_.end(), ws);
  // Removing a socket that is not a viewer returns false and does not touch, so it does not reset
  // the idle clock.
  if (it == clients_.end()) return false;
  clients_.erase(it);
  touch();
  return true;
}

void TerminalSession::start_pump() {
  // A second call does nothing, even after the pump has finished, so a session's pump never
  // restarts.
  if (read_task_) return;
  read_task_ = core::spawn_task("terminal output " + session_id, pump());
}

Awaitable<void> TerminalSession::stop_pump() {
  if (!read_task_) co_return;
  // The copy keeps the task alive through the wait. The cancel surfaces in pump as
  // operation_aborted, and finish_output still runs there.
  auto task = read_task_;
  task->cancel();
  co_await task->wait();
}

Awaitable<void> TerminalSession::pump() {
  // Holds the session for as long as the pump runs, even after the manager drops its entry.
  auto self = shared_from_this();
  try {
    for (;;) {
      std::string chunk = co_await proc_->read(READ_CHUNK_SIZE);
      if (chunk.empty()) break;
      broadcast(chunk);
      // Back-pressure: the next read waits until no viewer is over the high-water mark, so the
      // shell blocks on its terminal instead of output being dropped.
      co_await wait_for_viewers();
    }
  } catch (const boost::system::system_error& e) {
    // operation_aborted comes from stop_pump's cancel and is not worth logging.
    if (e.code() != asio::error::operation_aborted)
      log()->debug("PTY read error for session {}: {}", session_id, e.what());
  } catch (const std::exception& e) {
    log()->debug("PTY read error for session {}: {}", session_id, e.what());
  }
  // Reached on end of file, on any read error and on cancellation, so viewers always get the exit
  // notice.
  finish_output();
}

void TerminalSession::broadcast(const std::string& raw) {
  touch();
  append_output(raw);
  // Buffer and relay get the raw bytes. Viewers get the decoded text, which is empty when the
  // chunk holds only part of a character.
  std::string text = decoder_.feed(raw);
  if (!text.empty() && !clients_.empty()) {
    std::vector<std::shared_ptr<core::WebSocket>> gone;
    for (auto& c : clients_) {
      c->send_text(text);
      if (!c->is_open()) gone.push_back(c);
    }
    // Closed sockets are collected first and erased afterwards, because erasing inside the loop
    // over clients_ would invalidate it.
    for (auto& c : gone) clients_.erase(std::find(clients_.begin(), clients_.end(), c));
  }
  if (relay_ws) {
    relay_ws->send_binary(output_frame(raw));
    if (!relay_ws->is_open()) relay_ws.reset();
  }
}

void TerminalSession::finish_output() {
  log()->info("PTY process ended for session {}", session_id);
  // Bytes still held by the decoder can never be completed; they become U+FFFD ahead of the
  // notice.
  std::string tail = decoder_.flush();
  for (auto& c : clients_) c->send_text(tail + PROCESS_EXITED_NOTICE);
  if (relay_ws) {
    relay_ws->send_binary(output_frame(PROCESS_EXITED_NOTICE));
    if (!relay_ws->is_open()) relay_ws.reset();
  }
  touch();
  // Set last, so is_alive turns false only after the notice has been queued.
  pump_finished_ = true;
}

Awaitable<void> TerminalSession::wait_for_viewers() {
  for (;;) {
    std::shared_ptr<core::WebSocket> slow;
    for (auto& c : clients_)
      if (c->queued_bytes() > flow_.viewer_high_water) {
        slow = c;
        break;
      }
    if (!slow && relay_ws && relay_ws->queued_bytes() > flow_.viewer_high_water) slow = relay_ws;
    if (!slow) co_return;
    asio::steady_timer deadline(co_await asio::this_coro::executor, flow_.stall_timeout);
    auto which = co_await (slow->drained() || deadline.async_wait(asio::use_awaitable));
    // Index 1 means the timer won. The viewer is detached only if it is still open and still over
    // the mark; otherwise the loop checks every viewer again. With stall_timeout 5s, a viewer
    // stuck above 1 MiB for 5s is closed and the pump resumes for the others.
    if (which.index() == 1 && slow->is_open() && slow->queued_bytes() > flow_.viewer_high_water) detach_stalled(slow);
  }
}

void TerminalSession::detach_stalled(const std::shared_ptr<core::WebSocket>& ws) {
  if (ws == relay_ws) {
    log()->warn("Relay of session {} stopped reading its output; dropping it", session_id);
    relay_ws.reset();
  } else {
    log()->warn("Viewer of session {} stopped reading its output; detaching it", session_id);
    remove_client(ws);
  }
  touch();
  // Closed after it is removed, with code 1013.
  ws->close(1013, "viewer too slow");
}

void TerminalSession::send_input(std::string text) {
  if (text.empty() || !is_alive()) return;
  // Messages are joined into one pending string, so they are written in the order they arrived.
  input_ += text;
  // Only one writer runs at a time; text appended now is picked up by its next pass.
  if (input_writer_) return;
  input_writer_ = true;
  core::spawn_detached("terminal input " + session_id, write_input(shared_from_this()));
}

Awaitable<void> TerminalSession::write_input(std::shared_ptr<TerminalSession> self) {
  while (!self->input_.empty() && !self->proc_->closed()) {
    // Takes everything pending. Input sent during the write builds up in input_ for the next pass.
    std::string data = std::move(self->input_);
    self->input_.clear();
    try {
      co_await self->proc_->write(data);
    } catch (const std::exception&) {
      // The terminal is gone; what was typed has nowhere to go.
      self->input_.clear();
      break;
    }
    // Wakes every input_room waiter so it checks the queue size again.
    self->input_progress_.cancel();
  }
  self->input_.clear();
  self->input_writer_ = false;
  // The final cancel releases waiters even when the writer stopped on an error or a closed
  // terminal.
  self->input_progress_.cancel();
}

Awaitable<void> TerminalSession::input_room() {
  auto self = shared_from_this();
  // The wait happens only while a write is in flight and the text queued behind it exceeds the
  // mark. With a 1 MiB mark and 1.5 MiB queued, the caller waits until that write finishes.
  while (input_writer_ && input_.size() > flow_.input_high_water) {
    boost::system::error_code ec;
    // The error code is swallowed because cancelling the timer is the normal wake-up. Cancellation
    // of the waiting coroutine itself is detected through the cancellation state just below.
    co_await input_progress_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void TerminalSession::resize(WindowSize size) {
  if (!is_alive()) return;
  proc_->set_window_size(size);
  // Recorded only after set_window_size returns, so a throwing call leaves the old size in place.
  dimensions_ = size;
}

}  // namespace obrik::terminal
