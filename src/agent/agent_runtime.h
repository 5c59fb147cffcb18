#pragma once
// Every Claude Code run of the daemon goes through AgentRuntime: the CLI in its stream-json mode,
// one child process (leading its own process group) per run, read on the event loop.
//
//   auto run = co_await agent::agent_runtime().run("Summarise the diff", options);
//   while (auto msg = co_await run->next()) { ... }
//
// Reading to the end, close(), or destroying the run (which is what cancelling the task that
// reads it does) ends the process: its input is closed first so that it can write its last
// message and its session file, then the group gets SIGTERM and, after a grace, SIGKILL.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_errors.h"
#include "agent/agent_message.h"
#include "agent/agent_options.h"
#include "core/loop.h"

namespace obrik::agent {

// One run: the messages the CLI writes, in order. Control requests of in-process tool servers are
// answered inside next() and never surface. Use from the event loop only.
class AgentRun {
 public:
  struct State;
  explicit AgentRun(std::shared_ptr<State> state);
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // The next message; nullopt once the stream has ended and the process is gone. Throws
  // AgentProcessFailed when the process ended with a failure before it reported a result, and
  // AgentProtocolError, AgentBufferOverflow or AgentTimeout (the process is stopped first).
  Awaitable<std::optional<AgentMessage>> next();

  // Ends the run early; harmless after the end.
  Awaitable<void> close();

  pid_t pid() const;
  // The last session id seen on any message ("" before the first).
  const std::string& session_id() const;

 private:
  std::shared_ptr<State> state_;
};

class AgentRuntime {
 public:
  // `cli`: the program to run; nullopt looks "claude" up on PATH at each run.
  explicit AgentRuntime(std::optional<std::filesystem::path> cli = std::nullopt) : cli_(std::move(cli)) {}

  // Starts the process and hands it the prompt. Throws AgentCliNotFound when the program is
  // missing and AgentStartError for anything else that keeps it from starting; a program that
  // starts and then fails is reported by AgentRun::next as AgentProcessFailed.
  Awaitable<std::unique_ptr<AgentRun>> run(AgentPrompt prompt, AgentOptions options) const;

  void set_cli(std::optional<std::filesystem::path> cli) { cli_ = std::move(cli); }
  // The program a run would start, when it can be found.
  std::optional<std::filesystem::path> find_cli() const;
  bool available() const { return find_cli().has_value(); }

 private:
  std::optional<std::filesystem::path> cli_;
};

// The daemon's runtime (tests point it at a stand-in CLI with set_cli).
AgentRuntime& agent_runtime();

}  // namespace obrik::agent
