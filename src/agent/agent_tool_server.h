#pragma once
// Tools the daemon offers to a Claude Code run from inside its own process. The CLI sees each
// server as an MCP server of type "sdk" and reaches it through control requests on the run's
// standard streams; this class answers the JSON-RPC messages those requests carry.
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::agent {

struct AgentTool {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
  // Takes the call's input object and answers {"content": [{"type": "text", "text": ...}]},
  // with "is_error": true for a refused call. A handler that throws is reported to the model as a
  // failed tool call and the run goes on.
  std::function<Awaitable<Json>(Json input)> handler;
};

class AgentToolServer {
 public:
  AgentToolServer(std::string name, std::vector<AgentTool> tools, std::string version = "1.0.0");

  const std::string& name() const { return name_; }
  const std::vector<AgentTool>& tools() const { return tools_; }

  // The JSON-RPC answer to one message from the CLI ("initialize", "notifications/initialized",
  // "tools/list", "tools/call"; other methods get a "method not found" error). Throws only when
  // cancelled: a failing handler becomes a JSON-RPC error the CLI turns into a failed tool call.
  Awaitable<Json> handle(Json message) const;

 private:
  std::string name_;
  std::string version_;
  std::vector<AgentTool> tools_;
};

}  // namespace obrik::agent
