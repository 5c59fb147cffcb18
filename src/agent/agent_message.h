#pragma once
// What a run yields: the messages Claude Code writes in its stream-json output, as they arrive.
// Only the fields callers read are lifted out; the whole message stays in `raw`, so kinds and
// fields this code does not know pass through untouched.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace obrik::agent {

// One content block of an assistant message.
struct AgentContentBlock {
  std::string type;             // "text", "thinking", "tool_use", or a kind this code does not know
  std::string text;             // text of a "text" block, thinking text of a "thinking" block
  std::string id;               // tool_use: the call's id
  std::string name;             // tool_use: the tool's name
  Json input = Json::object();  // tool_use: the input object
};

struct AgentMessage {
  std::string type;        // "assistant", "result", "system", "user", ...
  std::string subtype;     // "init", "success", "error_max_turns", ... ("" when absent)
  std::string session_id;  // the conversation id; any kind may carry it ("" when absent)

  // "assistant": message.content.
  std::vector<AgentContentBlock> content;

  // "result".
  bool is_error = false;
  std::optional<std::string> result;     // may be absent, notably on errors
  Json usage = nullptr;                  // object with at least input_tokens and output_tokens
  std::optional<double> total_cost_usd;  // US dollars
  std::optional<std::int64_t> duration_ms;

  Json raw = Json::object();  // the message as written

  bool is_assistant() const { return type == "assistant"; }
  bool is_result() const { return type == "result"; }

  // Reads one output object. Fields of the wrong type are treated as absent.
  static AgentMessage parse(Json raw);
};

}  // namespace obrik::agent
