#pragma once
// How one Claude Code run is set up. docs/agent.md maps each field to the command line.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent_tool_server.h"
#include "core/json.h"
#include "core/loop.h"

namespace obrik::agent {

// Largest message a run accepts when the caller sets no limit.
inline constexpr std::size_t DEFAULT_MAX_BUFFER_SIZE = 1024 * 1024;

struct AgentOptions {
  // nullopt: an empty system prompt (the CLI's own coding-assistant prompt is not used).
  std::optional<std::string> system_prompt;
  std::optional<std::string> model;
  std::optional<std::filesystem::path> cwd;
  // nullopt: the CLI's default tools. An empty list offers the model no built-in tools; a
  // non-empty list is the tools allowed without asking.
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::string> permission_mode;  // "bypassPermissions" in practice
  std::optional<int> max_turns;
  std::optional<std::string> resume;  // session id of an earlier conversation
  // The process's whole environment (Claude environment or mark_internal). nullopt: the daemon's
  // own environment without CLAUDECODE.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> skills;  // "all": the Skill tool and the user's and project's skills
  std::map<std::string, std::shared_ptr<const AgentToolServer>> tool_servers;
  // Largest single message accepted from the process; a longer one fails the run.
  std::optional<std::size_t> max_buffer_size;

  // Not in the caller's vocabulary of the CLI, but of this runtime:
  // A run whose process writes nothing for this long fails with AgentTimeout.
  std::optional<Clock::duration> idle_timeout = std::chrono::minutes(30);
  // How long the process gets after its input is closed, and again after SIGTERM, before SIGKILL.
  Clock::duration stop_grace = std::chrono::seconds(5);
  // The program to run; nullopt: the runtime's (see AgentRuntime).
  std::optional<std::filesystem::path> cli_path;
};

// A prompt: a text, or stream-json input messages written as they are (one user message with
// image and text blocks, for instance).
using AgentPrompt = std::variant<std::string, std::vector<Json>>;

// The command line of a run, without the program: every value is bound to its flag with "=", so
// a value that begins with "-" is never read as another flag.
std::vector<std::string> build_cli_arguments(const AgentOptions& options);

// The environment of a run's process.
std::map<std::string, std::string> build_cli_environment(const AgentOptions& options);

// One line of stream-json input (invalid UTF-8 replaced), ending with a line feed.
std::string json_line(const Json& value);

// The stream-json input lines of a prompt, each ending with a line feed.
std::vector<std::string> prompt_lines(const AgentPrompt& prompt);

}  // namespace obrik::agent
