#include "agent/agent_runtime.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <system_error>

#include "core/log.h"
#include "core/process.h"
#include "core/task.h"
#include "core/util.h"

namespace obrik::agent {

namespace {

// Error output kept for a failure report: the end of it says what went wrong.
constexpr std::size_t STDERR_TAIL = 16 * 1024;
// How long a stopped run waits for the rest of the error output once the process is gone.
constexpr auto STDERR_DRAIN = 1s;
// The idle limit of a run that sets none.
constexpr auto IDLE_FOREVER = std::chrono::hours(24 * 365);

auto log() { return core::logger("agent"); }

std::string tail(std::string s, std::size_t n) {
  if (s.size() > n) s.erase(0, s.size() - n);
  return s;
}

std::string preview(std::string_view s) {
  constexpr std::size_t N = 200;
  return s.size() > N ? std::string(s.substr(0, N)) + "..." : std::string(s);
}

}  // namespace

AgentProcessFailed::AgentProcessFailed(int code, std::string err)
    : AgentError("Claude Code exited with status " + std::to_string(code) +
                 (core::trim(err).empty() ? std::string() : ": " + std::string(core::trim(err)))),
      exit_code(code),
      stderr_text(std::move(err)) {}

struct AgentRun::State : std::enable_shared_from_this<AgentRun::State> {
  std::unique_ptr<core::Process> proc;
  AgentOptions options;
  std::size_t max_line = DEFAULT_MAX_BUFFER_SIZE;

  // Standard input: lines go out one at a time, in order, from one writer.
  std::deque<std::string> outbox;
  bool writing = false;
  bool close_after_outbox = false;
  bool stdin_closed = false;

  std::string stderr_text;
  core::Event stderr_done;

  std::vector<std::shared_ptr<core::Task>> tool_calls;
  std::string session_id;
  bool saw_result = false;
  bool finished = false;  // the process has been stopped (or is being stopped)
  bool strays_ended = false;

  void send(std::string line) {
    if (stdin_closed || close_after_outbox) return;
    outbox.push_back(std::move(line));
    if (!writing) {
      writing = true;
      core::spawn_detached("agent-stdin", drain(shared_from_this()));
    }
  }

  // Closes standard input once everything queued has been written.
  void close_input() {
    if (stdin_closed) return;
    if (writing) {
      close_after_outbox = true;
      return;
    }
    stdin_closed = true;
    proc->close_stdin();
  }

  static Awaitable<void> drain(std::shared_ptr<State> self) {
    while (!self->outbox.empty() && !self->stdin_closed) {
      std::string line = std::move(self->outbox.front());
      self->outbox.pop_front();
      try {
        co_await self->proc->write_stdin(std::move(line));
      } catch (const std::exception& e) {
        // The process stopped reading; what it says on its way out tells why.
        log()->debug("[agent] Writing to Claude Code failed: {}", e.what());
        self->outbox.clear();
        self->stdin_closed = true;
        self->proc->close_stdin();
      }
    }
    self->writing = false;
    if (self->close_after_outbox && !self->stdin_closed) {
      self->stdin_closed = true;
      self->proc->close_stdin();
    }
  }

  static Awaitable<void> collect_stderr(std::shared_ptr<State> self) {
    try {
      self->stderr_text = tail(co_await self->proc->read_all_stderr(), STDERR_TAIL);
    } catch (const std::exception&) {
    }
    self->stderr_done.set();
  }

  void cancel_tool_calls() {
    for (auto& t : tool_calls) t->cancel();
    tool_calls.clear();
  }

  // Ends the process: input closed, a grace, SIGTERM, a grace, SIGKILL. `urgent` sends SIGTERM at
  // once (the run already failed; there is nothing left to wait for).
  Awaitable<int> stop(bool urgent) {
    finished = true;
    cancel_tool_calls();
    outbox.clear();
    stdin_closed = true;
    if (urgent) proc->signal_group(SIGTERM);
    int code = co_await proc->stop(options.stop_grace);
    end_strays();
    co_await stderr_done.wait_for(STDERR_DRAIN);
    co_return code;
  }

  static Awaitable<void> stop_in_background(std::shared_ptr<State> self) { co_await self->stop(false); }

  void on_control_request(const Json& req) {
    auto self = shared_from_this();
    tool_calls.erase(std::remove_if(tool_calls.begin(), tool_calls.end(), [](auto& t) { return t->done(); }),
                     tool_calls.end());
    tool_calls.push_back(core::spawn_task("agent-tool-call", answer_control_request(self, req)));
  }

  static Awaitable<void> answer_control_request(std::shared_ptr<State> self, Json req) {
    const Json request_id = req.contains("request_id") ? req["request_id"] : Json(nullptr);
    const Json body = req.contains("request") && req["request"].is_object() ? req["request"] : Json::object();
    const std::string subtype = body.value("subtype", "");
    Json response;
    if (subtype == "mcp_message") {
      const std::string server_name = body.value("server_name", "");
      auto it = self->options.tool_servers.find(server_name);
      if (it == self->options.tool_servers.end() || !it->second) {
        response = {{"subtype", "error"}, {"request_id", request_id}, {"error", "Unknown tool server: " + server_name}};
      } else {
        Json message = body.contains("message") ? body["message"] : Json::object();
        Json answer = co_await it->second->handle(std::move(message));
        response = {{"subtype", "success"}, {"request_id", request_id}, {"response", {{"mcp_response", answer}}}};
      }
    } else {
      // Permission prompts, hook callbacks and the like are never set up by this runtime.
      log()->debug("[agent] Refusing unsupported control request {}", subtype);
      response = {
          {"subtype", "error"}, {"request_id", request_id}, {"error", "Unsupported control request: " + subtype}};
    }
    self->send(json_line(Json{{"type", "control_response"}, {"response", std::move(response)}}));
  }

  // Ends whatever the CLI left running in its process group (a background shell, a crashed
  // CLI's children still holding its output open): SIGTERM now, SIGKILL after the grace.
  void end_strays() {
    if (strays_ended) return;
    strays_ended = true;
    const pid_t group = proc->pid();
    ::kill(-group, SIGTERM);
    core::spawn_detached("agent-strays", [](pid_t g, Clock::duration grace) -> Awaitable<void> {
      co_await core::sleep_for(grace);
      ::kill(-g, SIGKILL);
    }(group, options.stop_grace));
  }

  // Returns when the CLI exits; never when it already has.
  Awaitable<void> watch_exit() {
    if (proc->exited()) {
      asio::steady_timer never(co_await asio::this_coro::executor, IDLE_FOREVER);
      co_await never.async_wait(asio::use_awaitable);
    }
    co_await proc->wait();
  }

  // The next line of output. While the CLI runs, its exit is watched too: a CLI that dies while
  // something it started still holds the output open must not leave the run waiting. (Not the
  // || operator: that waits for one *success*, and a read that fails must end the wait.)
  Awaitable<std::optional<std::string>> read_line() {
    for (;;) {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, options.idle_timeout.value_or(IDLE_FOREVER));
      auto [order, read_error, line, exit_error, timer_error] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, proc->read_line(max_line), asio::deferred),
              asio::co_spawn(ex, watch_exit(), asio::deferred), timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      switch (order[0]) {
        case 0:
          if (read_error) std::rethrow_exception(read_error);
          co_return std::move(line);
        case 1:
          if (exit_error) std::rethrow_exception(exit_error);
          // The CLI is gone; what it wrote is still in the pipe, readable once its strays are.
          end_strays();
          continue;
        default:
          if (timer_error) throw boost::system::system_error(timer_error);
          throw AgentTimeout(
              "Claude Code wrote nothing for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*options.idle_timeout).count()) +
              " seconds");
      }
    }
  }
};

AgentRun::AgentRun(std::shared_ptr<State> state) : state_(std::move(state)) {}

AgentRun::~AgentRun() {
  if (state_ && !state_->finished) {
    // Abandoned mid-run (its reader was cancelled or gave up): stop it without blocking. Should
    // the loop never run again, the process dies with the State (core::Process kills its group).
    state_->finished = true;
    core::spawn_detached("agent-stop", State::stop_in_background(state_));
  }
}

pid_t AgentRun::pid() const { return state_->proc->pid(); }
const std::string& AgentRun::session_id() const { return state_->session_id; }

Awaitable<void> AgentRun::close() {
  if (state_->finished) co_return;
  co_await state_->stop(false);
}

Awaitable<std::optional<AgentMessage>> AgentRun::next() {
  auto& s = *state_;
  if (s.finished) co_return std::nullopt;
  for (;;) {
    std::optional<std::string> line;
    std::exception_ptr failure;
    try {
      line = co_await s.read_line();
    } catch (const core::LineTooLong&) {
      failure = std::make_exception_ptr(AgentBufferOverflow("A message from Claude Code exceeded the buffer limit of " +
                                                            std::to_string(s.max_line) + " bytes"));
    } catch (const AgentTimeout&) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await s.stop(true);
      std::rethrow_exception(failure);
    }

    if (!line) {
      // End of output: the process is done, or about to be.
      const int code = co_await s.stop(false);
      if (!s.saw_result && code != 0) throw AgentProcessFailed(code, s.stderr_text);
      co_return std::nullopt;
    }

    std::string_view text = core::trim(*line);
    if (text.empty()) continue;
    if (text.front() != '{') {
      // Some builds print diagnostics on standard output; they carry no message.
      log()->debug("[agent] Skipping non-JSON output from Claude Code: {}", preview(text));
      continue;
    }
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      co_await s.stop(true);
      throw AgentProtocolError("Claude Code wrote a line that is not a JSON object: " + preview(text));
    }

    const std::string type =
        value.contains("type") && value["type"].is_string() ? value["type"].get<std::string>() : "";
    if (type == "control_request") {
      s.on_control_request(value);
      continue;
    }
    if (type == "control_response" || type == "control_cancel_request") continue;

    AgentMessage msg = AgentMessage::parse(std::move(value));
    if (!msg.session_id.empty()) s.session_id = msg.session_id;
    if (msg.is_result()) {
      s.saw_result = true;
      // Input stayed open only for tool calls; with the result in, the process may finish.
      s.close_input();
    }
    co_return msg;
  }
}

std::optional<std::filesystem::path> AgentRuntime::find_cli() const {
  return core::find_program(cli_ ? cli_->string() : std::string("claude"));
}

Awaitable<std::unique_ptr<AgentRun>> AgentRuntime::run(AgentPrompt prompt, AgentOptions options) const {
  std::filesystem::path program = options.cli_path ? *options.cli_path : cli_ ? *cli_ : std::filesystem::path("claude");

  core::ProcessOptions popts;
  popts.argv.push_back(program.string());
  for (auto& a : build_cli_arguments(options)) popts.argv.push_back(std::move(a));
  popts.env = build_cli_environment(options);
  popts.cwd = options.cwd;
  popts.pipe_stdin = true;

  auto state = std::make_shared<AgentRun::State>();
  state->max_line = options.max_buffer_size.value_or(DEFAULT_MAX_BUFFER_SIZE);
  try {
    state->proc = core::Process::start(std::move(popts));
  } catch (const core::ProgramNotFound& e) {
    throw AgentCliNotFound(e.what());
  } catch (const core::ProcessStartError& e) {
    throw AgentStartError(e.what());
  } catch (const std::exception& e) {
    throw AgentStartError(e.what());
  }
  log()->debug("[agent] Started Claude Code ({}) as pid {}", program.string(), state->proc->pid());

  const bool has_tool_servers = !options.tool_servers.empty();
  state->options = std::move(options);
  core::spawn_detached("agent-stderr", AgentRun::State::collect_stderr(state));
  for (auto& line : prompt_lines(prompt)) state->send(std::move(line));
  // Without tool servers nothing more is ever written: end of input lets the CLI finish by itself.
  // With them, input stays open for the answers to its control requests until the result.
  if (!has_tool_servers) state->close_input();
  co_return std::make_unique<AgentRun>(std::move(state));
}

AgentRuntime& agent_runtime() {
  static AgentRuntime runtime;
  return runtime;
}

}  // namespace obrik::agent
