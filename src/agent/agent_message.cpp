/*
 * Turns one decoded stream-json output object into an AgentMessage: every kind gets its type,
 * subtype and session id, "assistant" messages also get their content blocks and "result" messages
 * their outcome fields. string_field and parse_block treat missing or mistyped fields as empty, so
 * no field lookup throws, and the whole object always ends up in raw.
 */
#include "agent/agent_message.h"

namespace obrik::agent {

namespace {

// Returns "" both when the key is missing and when its value is not a string, so callers cannot
// tell these apart from an empty string.
std::string string_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

AgentContentBlock parse_block(const Json& b) {
  AgentContentBlock block;
  if (!b.is_object()) return block;
  block.type = string_field(b, "type");
  // A "thinking" block keeps its text under "thinking"; every other type, unknown ones included,
  // is read from "text".
  if (block.type == "thinking") {
    block.text = string_field(b, "thinking");
  } else {
    block.text = string_field(b, "text");
  }
  block.id = string_field(b, "id");
  block.name = string_field(b, "name");
  // An input that is not an object is ignored, leaving the default empty object.
  if (auto it = b.find("input"); it != b.end() && it->is_object()) block.input = *it;
  return block;
}

}  // namespace

AgentMessage AgentMessage::parse(Json raw) {
  AgentMessage m;
  // A non-object gives empty strings and no content, but raw still holds the value.
  if (!raw.is_object()) {
    m.raw = std::move(raw);
    return m;
  }
  m.type = string_field(raw, "type");
  m.subtype = string_field(raw, "subtype");
  m.session_id = string_field(raw, "session_id");

  if (m.type == "assistant") {
    auto msg = raw.find("message");
    if (msg != raw.end() && msg->is_object()) {
      auto content = msg->find("content");
      if (content != msg->end() && content->is_array()) {
        for (const auto& b : *content) m.content.push_back(parse_block(b));
      } else if (content != msg->end() && content->is_string()) {
        AgentContentBlock block;
        block.type = "text";
        block.text = content->get<std::string>();
        m.content.push_back(std::move(block));
      }
    }
  } else if (m.type == "result") {
    if (auto it = raw.find("is_error"); it != raw.end() && it->is_boolean()) m.is_error = it->get<bool>();
    if (auto it = raw.find("result"); it != raw.end() && it->is_string()) m.result = it->get<std::string>();
    if (auto it = raw.find("usage"); it != raw.end() && it->is_object()) m.usage = *it;
    if (auto it = raw.find("total_cost_usd"); it != raw.end() && it->is_number()) {
      m.total_cost_usd = it->get<double>();
    }
    if (auto it = raw.find("duration_ms"); it != raw.end() && it->is_number()) {
      m.duration_ms = it->get<std::int64_t>();
    }
  }
  // Moved last because every field above is read from raw first.
  m.raw = std::move(raw);
  return m;
}

}  // namespace obrik::agent
