/*
 * Answers the JSON-RPC messages of a tools-only MCP exchange for one named set of in-process
 * tools. handle reads id, method and params from any message without failing on their absence. It
 * dispatches on the method string and builds each reply through rpc_result or rpc_error, so those
 * replies carry "jsonrpc": "2.0" and the request's id (null when absent). Tool calls go to the
 * matching AgentTool's handler, and to_call_result reshapes the handler's answer into MCP content.
 * Handler exceptions become error replies; cancellation propagates.
 */
#include "agent/agent_tool_server.h"

#include <boost/system/system_error.hpp>
#include <exception>

#include "core/log.h"

namespace obrik::agent {

namespace {

// The MCP revision whose subset (tools only) these servers speak; the CLI accepts it.
constexpr const char* MCP_PROTOCOL_VERSION = "2024-11-05";

// Standard JSON-RPC 2.0 error codes. An unknown tool is reported with the same code as an unknown
// method.
constexpr int JSONRPC_METHOD_NOT_FOUND = -32601;
constexpr int JSONRPC_INVALID_PARAMS = -32602;
constexpr int JSONRPC_INTERNAL_ERROR = -32603;

Json rpc_result(const Json& id, Json result) {
  Json r = {{"jsonrpc", "2.0"}};
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

Json rpc_error(const Json& id, int code, const std::string& message) {
  Json r = {{"jsonrpc", "2.0"}};
  r["id"] = id;
  r["error"] = {{"code", code}, {"message", message}};
  return r;
}

// A handler's answer in MCP form: "is_error" becomes "isError"; content passes through.
Json to_call_result(const Json& answer) {
  // Three shapes are accepted. An object with a "content" array passes through. A plain string
  // becomes one text item, so "done" yields [{"type":"text","text":"done"}]. Anything else is
  // serialised, so {"n":3} without content becomes the text {"n":3}.
  Json result = Json::object();
  if (answer.is_object() && answer.contains("content") && answer["content"].is_array()) {
    result["content"] = answer["content"];
  } else if (answer.is_string()) {
    result["content"] = Json::array({{{"type", "text"}, {"text", answer.get<std::string>()}}});
  } else {
    result["content"] = Json::array({{{"type", "text"}, {"text", answer.dump()}}});
  }
  // Either spelling of the flag counts, but only the boolean true. "isError" is written only when
  // set, never as false.
  bool is_error = answer.is_object() && ((answer.contains("is_error") && answer["is_error"] == true) ||
                                         (answer.contains("isError") && answer["isError"] == true));
  if (is_error) result["isError"] = true;
  return result;
}

}  // namespace

AgentToolServer::AgentToolServer(std::string name, std::vector<AgentTool> tools, std::string version)
    : name_(std::move(name)), version_(std::move(version)), tools_(std::move(tools)) {}

Awaitable<Json> AgentToolServer::handle(Json message) const {
  // Each field falls back instead of failing. A missing id is answered with null. A missing or
  // non-string method becomes "" and ends in method not found. Missing params become an empty
  // object.
  const Json id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
  const std::string method = message.is_object() && message.contains("method") && message["method"].is_string()
                                 ? message["method"].get<std::string>()
                                 : "";
  const Json params = message.is_object() && message.contains("params") ? message["params"] : Json::object();

  if (method == "initialize") {
    co_return rpc_result(id, {{"protocolVersion", MCP_PROTOCOL_VERSION},
                              {"capabilities", {{"tools", Json::object()}}},
                              {"serverInfo", {{"name", name_}, {"version", version_}}}});
  }
  if (method == "notifications/initialized") {
    // A notification wants no answer, but every control request needs one; the CLI drops it.
    co_return Json{{"jsonrpc", "2.0"}, {"result", Json::object()}};
  }
  if (method == "tools/list") {
    Json list = Json::array();
    for (const auto& t : tools_) {
      list.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
    }
    co_return rpc_result(id, {{"tools", std::move(list)}});
  }
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      co_return rpc_error(id, JSONRPC_INVALID_PARAMS, "tools/call needs a tool name");
    }
    const std::string tool_name = params["name"].get<std::string>();
    const AgentTool* tool = nullptr;
    for (const auto& t : tools_) {
      // There is no break, so when two tools share a name the later one in the list is used. A
      // tool without a handler counts as not found.
      if (t.name == tool_name) tool = &t;
    }
    if (!tool || !tool->handler) {
      co_return rpc_error(id, JSONRPC_METHOD_NOT_FOUND, "Tool '" + tool_name + "' not found");
    }
    // Arguments that are absent or not an object are replaced by {}, so a handler always receives
    // an object.
    Json input = params.contains("arguments") && params["arguments"].is_object() ? params["arguments"] : Json::object();
    // Filled by either catch clause. The log line and the error reply follow the try so both
    // exception kinds share them, and an empty message is reported as "Tool failed".
    std::string failure;
    try {
      Json answer = co_await tool->handler(std::move(input));
      co_return rpc_result(id, to_call_result(answer));
    } catch (const boost::system::system_error& e) {
      // A cancelled run takes its tool calls with it.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    core::logger("agent")->warn("[agent] Tool {}/{} failed: {}", name_, tool_name, failure);
    co_return rpc_error(id, JSONRPC_INTERNAL_ERROR, failure.empty() ? "Tool failed" : failure);
  }
  co_return rpc_error(id, JSONRPC_METHOD_NOT_FOUND, "Method not found: " + method);
}

}  // namespace obrik::agent
