/*
 * Turns AgentOptions into the CLI's arguments and environment, and prompts into stream-json input
 * lines. build_cli_arguments always emits the four stream-json flags and a system prompt, then
 * adds other flags only for options that are set and non-empty. prompt_lines writes each message
 * through json_line, which is also what the runtime uses for its control responses.
 */
#include "agent/agent_options.h"

#include <algorithm>

#include "core/util.h"

namespace obrik::agent {

namespace {

// Puts the separator only between items, so an empty list yields "".
std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

std::vector<std::string> build_cli_arguments(const AgentOptions& o) {
  std::vector<std::string> args = {"--print", "--output-format=stream-json", "--verbose", "--input-format=stream-json"};

  // Always passed: with nullopt the empty value still replaces the CLI's default prompt.
  args.push_back("--system-prompt=" + o.system_prompt.value_or(""));

  const bool skills_all = o.skills && *o.skills == "all";
  // For example, allowed_tools {"Read"} with skills "all" gives "--allowedTools=Read,Skill";
  // nullopt with "all" gives "--allowedTools=Skill"; nullopt without skills adds no tool flag.
  if (o.allowed_tools && o.allowed_tools->empty()) {
    // No built-in tools at all; the Skill runner stays when skills are asked for.
    args.push_back(skills_all ? "--tools=Skill" : "--tools=");
  } else if (o.allowed_tools || skills_all) {
    std::vector<std::string> allowed = o.allowed_tools.value_or(std::vector<std::string>{});
    // Skill is appended only when missing, so it never appears twice.
    if (skills_all && std::find(allowed.begin(), allowed.end(), "Skill") == allowed.end()) allowed.push_back("Skill");
    args.push_back("--allowedTools=" + join(allowed, ","));
  }
  // A max_turns of zero or less is left out, leaving the CLI's own limit.
  if (o.max_turns && *o.max_turns > 0) args.push_back("--max-turns=" + std::to_string(*o.max_turns));
  if (o.model && !o.model->empty()) args.push_back("--model=" + *o.model);
  if (o.permission_mode && !o.permission_mode->empty()) args.push_back("--permission-mode=" + *o.permission_mode);
  if (o.resume && !o.resume->empty()) args.push_back("--resume=" + *o.resume);
  if (!o.tool_servers.empty()) {
    Json servers = Json::object();
    // Each server is declared only by name as type "sdk"; its traffic comes back as control
    // requests that the runtime answers by server_name.
    for (const auto& [name, server] : o.tool_servers) servers[name] = {{"type", "sdk"}, {"name", name}};
    args.push_back("--mcp-config=" + Json{{"mcpServers", servers}}.dump());
  }
  if (skills_all) args.push_back("--setting-sources=user,project");
  return args;
}

std::map<std::string, std::string> build_cli_environment(const AgentOptions& o) {
  std::map<std::string, std::string> env;
  if (o.env) {
    // A caller's environment replaces everything, and CLAUDECODE is not removed from it.
    env = *o.env;
  } else {
    env = core::current_environment();
    // Started from inside a Claude Code session, the daemon must not make its runs look nested.
    env.erase("CLAUDECODE");
  }
  // PWD follows cwd even in a caller's environment.
  if (o.cwd) env["PWD"] = o.cwd->string();
  return env;
}

std::string json_line(const Json& value) {
  // Text from repositories and users is not always valid UTF-8; a bad byte must not fail the run.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::vector<std::string> prompt_lines(const AgentPrompt& prompt) {
  std::vector<std::string> lines;
  if (const auto* text = std::get_if<std::string>(&prompt)) {
    // A text prompt becomes one user message with an empty session_id and no parent tool use.
    Json msg = {{"type", "user"},
                {"session_id", ""},
                {"message", {{"role", "user"}, {"content", *text}}},
                {"parent_tool_use_id", nullptr}};
    lines.push_back(json_line(msg));
  } else {
    for (const auto& msg : std::get<std::vector<Json>>(prompt)) lines.push_back(json_line(msg));
  }
  return lines;
}

}  // namespace obrik::agent
