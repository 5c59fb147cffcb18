/*
 * Answers HTTP requests on a loopback port with canned Messages API replies. The constructor
 * routes every path for four methods to serve(), which records each request and, only for POST
 * /v1/messages with a responder set, asks the responder for a MessagesReply. The sse_* helpers
 * build whole event-stream bodies from a fixed sequence of events, and api_error_reply builds a
 * JSON error. Route handlers reach State only through a weak_ptr, so a request that arrives after
 * destruction gets a 503, while a delayed reply's coroutine frame holds its own strong reference.
 */
#include "support/messages_standin.h"

#include "core/http_server.h"
#include "core/router.h"

namespace obrik::test {

// `released` is set only by the destructor, which wakes every reply that is waiting out a delay.
struct MessagesStandIn::State {
  core::Router router;
  std::unique_ptr<core::HttpServer> server;
  Responder responder;
  std::vector<Request> requests;
  core::Event released;
};

namespace {

// Each event becomes one SSE record: an event line from its "type" field, a data line with the
// compact JSON, then a blank line. For example, {"type":"message_stop"} becomes "event:
// message_stop\ndata: {"type":"message_stop"}\n\n". Each event needs a string "type", or
// get<std::string> throws.
std::string sse(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events) {
    out += "event: " + e["type"].get<std::string>() + "\n";
    out += "data: " + e.dump() + "\n\n";
  }
  return out;
}

Json message_start(std::string_view model, int input_tokens) {
  static int counter = 0;
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_standin_" + std::to_string(++counter)},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", Json::array()},
            {"stop_reason", nullptr},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}};
}

Json message_delta(const char* stop_reason, int output_tokens) {
  return {{"type", "message_delta"},
          {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", output_tokens}}}};
}

Awaitable<core::HttpResponse> serve(std::shared_ptr<MessagesStandIn::State> st, MessagesStandIn::Request req) {
  if (!st) co_return core::HttpResponse::json(Json{{"detail", "gone"}}, 503);
  // The request is recorded before the path check, so requests() also lists those answered 404.
  st->requests.push_back(req);
  if (req.method != "POST" || req.path != "/v1/messages" || !st->responder) {
    co_return core::HttpResponse::json(
        Json{{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "Not Found"}}}}, 404);
  }
  // The responder gets the parsed body, which is null when the body was not JSON.
  MessagesReply reply = st->responder(req.body);
  // A zero delay, the default, answers at once. Otherwise wait_for ends at whichever comes first,
  // the delay or `released`.
  if (reply.delay > Clock::duration::zero()) {
    // The frame holds the state, so the wait may outlive the stand-in's owner.
    co_await st->released.wait_for(reply.delay);
  }
  co_return core::HttpResponse::text(std::move(reply.body), reply.status, reply.content_type);
}

}  // namespace

// Opens one text block empty and sends all of `text` in a single text_delta, then stops with
// end_turn. Status and content type keep the MessagesReply defaults (200, text/event-stream).
MessagesReply sse_text_reply(std::string_view text, std::string_view model, int input_tokens, int output_tokens) {
  MessagesReply r;
  r.body = sse({message_start(model, input_tokens),
                {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}},
                {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}},
                {{"type", "content_block_stop"}, {"index", 0}},
                message_delta("end_turn", output_tokens),
                {{"type", "message_stop"}}});
  return r;
}

// Opens the tool_use block with an empty input and sends the whole input as one input_json_delta
// string. The token counts are fixed at 20 in and 9 out, and stop_reason is tool_use.
MessagesReply sse_tool_use_reply(std::string_view id, std::string_view name, const Json& input,
                                 std::string_view model) {
  MessagesReply r;
  r.body = sse({message_start(model, 20),
                {{"type", "content_block_start"},
                 {"index", 0},
                 {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}},
                {{"type", "content_block_delta"},
                 {"index", 0},
                 {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}},
                {{"type", "content_block_stop"}, {"index", 0}},
                message_delta("tool_use", 9),
                {{"type", "message_stop"}}});
  return r;
}

MessagesReply api_error_reply(int status, std::string_view type, std::string_view message) {
  MessagesReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
  return r;
}

MessagesStandIn::MessagesStandIn() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  // An empty prefix plus "{path:path}" matches every path, so even unknown paths reach serve() and
  // get recorded.
  auto root = state_->router.group("", "messages-stand-in");
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    root.raw(method, "/{path:path}", [weak](core::HttpRequest& r) -> Awaitable<core::HttpResponse> {
      // With exceptions off, bad JSON parses to a discarded value; the next line turns it into
      // null.
      Request req{r.method, r.target, r.path, Json::parse(r.body, nullptr, false)};
      if (req.body.is_discarded()) req.body = nullptr;
      return serve(weak.lock(), std::move(req));
    });
  }
  state_->server = std::make_unique<core::HttpServer>(state_->router, core::CorsPolicy({}, {}));
  // Port 0 lets the OS choose a free port, which base_url() reads back.
  state_->server->listen("127.0.0.1", 0);
}

MessagesStandIn::~MessagesStandIn() {
  // `released` is set before the server stops, so a reply that is waiting out a delay is woken
  // instead of left parked.
  state_->released.set();
  state_->server->stop();
}

std::string MessagesStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->server->port()); }

void MessagesStandIn::respond(Responder responder) { state_->responder = std::move(responder); }

const std::vector<MessagesStandIn::Request>& MessagesStandIn::requests() const { return state_->requests; }

std::vector<Json> MessagesStandIn::message_requests() const {
  std::vector<Json> out;
  for (const auto& r : state_->requests) {
    if (r.method == "POST" && r.path == "/v1/messages") out.push_back(r.body);
  }
  return out;
}

// Walks the messages from the end and stops at the latest one whose role is "user", ignoring
// earlier ones even if its content is odd. String content is wrapped as a single text block, and
// an array is returned as it is. For example, content "hi" gives [{"type":"text","text":"hi"}].
Json last_user_blocks(const Json& request) {
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return Json::array();
  const auto& msgs = request["messages"];
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const auto& content = (*it)["content"];
    if (content.is_string()) return Json::array({{{"type", "text"}, {"text", content}}});
    if (content.is_array()) return content;
    return Json::array();
  }
  return Json::array();
}

}  // namespace obrik::test
