#pragma once
// A local stand-in for the Anthropic Messages API as the Claude Code CLI uses it: it records every
// request and answers POST /v1/messages with a function of the request, as a whole
// text/event-stream body (message_start, content_block_start/delta/stop, message_delta,
// message_stop) or an error, optionally after a pause (a slow model). Runs on the core HttpServer
// on 127.0.0.1 and core::event_loop(); any other path is recorded and answered 404.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::test {

struct MessagesReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;
  Clock::duration delay{};  // pause before answering; the stand-in's destruction cuts it short
};

// A streamed assistant message holding one text block.
MessagesReply sse_text_reply(std::string_view text, std::string_view model = "claude-sonnet-4-6", int input_tokens = 12,
                             int output_tokens = 7);
// A streamed assistant message holding one tool_use block (its input sent as input_json_delta).
MessagesReply sse_tool_use_reply(std::string_view id, std::string_view name, const Json& input,
                                 std::string_view model = "claude-sonnet-4-6");
// An API error answer: {"type": "error", "error": {"type": type, "message": message}}.
MessagesReply api_error_reply(int status, std::string_view type, std::string_view message);

class MessagesStandIn {
 public:
  struct Request {
    std::string method;
    std::string target;  // with the query ("/v1/messages?beta=true")
    std::string path;
    Json body;  // null when not JSON
  };
  using Responder = std::function<MessagesReply(const Json& body)>;

  MessagesStandIn();
  ~MessagesStandIn();
  MessagesStandIn(const MessagesStandIn&) = delete;
  MessagesStandIn& operator=(const MessagesStandIn&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  void respond(Responder responder);

  const std::vector<Request>& requests() const;
  // Bodies of the POST /v1/messages requests, in order.
  std::vector<Json> message_requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The content blocks of the last message with role "user" in a Messages request ([] if none).
Json last_user_blocks(const Json& request);

}  // namespace obrik::test
