#pragma once
// A local HTTP(S) and WebSocket server standing in for outside services in client tests: canned
// answers, redirects, bodies streamed in pieces with pauses, stalls, and a WebSocket echo that can
// refuse the upgrade, stall it, or stop answering pings. It lives on core::event_loop(), so it
// serves while a test drives the loop (run_sync); it records what it received.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/loop.h"
#include "core/websocket.h"

namespace obrik::test {

struct StubRequest {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // without the query
  core::Headers headers;
  std::string body;
};

// One answer, written as raw bytes so a handler can also send malformed or oddly split answers.
// The connection is closed after the handler returns.
class StubReply {
 public:
  virtual ~StubReply() = default;
  virtual Awaitable<void> write(std::string bytes) = 0;
  // Keeps the connection open without answering until the client goes away.
  virtual Awaitable<void> stall() = 0;

  // A whole answer with Content-Length.
  Awaitable<void> send(int status, std::string body, std::string content_type = "application/json",
                       core::Headers extra = {});
  // A chunked answer: the head, then any number of chunks, then the end.
  Awaitable<void> start_chunked(int status, std::string content_type = "text/event-stream", core::Headers extra = {});
  Awaitable<void> chunk(std::string_view data);
  Awaitable<void> end_chunked();
};

using StubHandler = std::function<Awaitable<void>(const StubRequest&, StubReply&)>;

struct StubWsBehaviour {
  int refuse_status = 0;         // answer the upgrade with this status (and no upgrade)
  bool stall_handshake = false;  // read the upgrade request and never answer
  bool answer_pings = true;      // false: accept, then never read, so pings go unanswered
};

// A certificate and its key, signed by themselves.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path cert_file;  // cert_pem written out, usable as SSL_CERT_FILE
};
// Generates a fresh identity (EC P-256, valid for a day) for the names in `alt_names` (in the
// subjectAltName syntax) and writes its certificate into `dir`.
TlsIdentity make_self_signed_identity(const std::filesystem::path& dir,
                                      const std::string& alt_names = "DNS:localhost,IP:127.0.0.1");

class StubServer {
 public:
  // Plain HTTP on 127.0.0.1, a free port.
  StubServer();
  // HTTPS (and wss) with `identity`.
  explicit StubServer(const TlsIdentity& identity);
  // Stops listening and drops every open connection.
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  std::uint16_t port() const;
  // "http(s)://127.0.0.1:<port>" + path, and the same with ws(s).
  std::string url(std::string_view path = "/") const;
  std::string ws_url(std::string_view path = "/") const;

  // Requests for `path` (exact, without the query) go to `handler`; others get 404.
  void route(std::string path, StubHandler handler);
  void fixed(std::string path, int status, std::string body, std::string content_type = "application/json",
             core::Headers extra = {});
  void redirect(std::string path, int status, std::string location);
  void stall(std::string path);
  // A WebSocket echo: text and binary frames come back as they were; the text "close:<code>"
  // makes the server close with that code.
  void websocket(std::string path, StubWsBehaviour behaviour = {});

  // Everything received, in order (WebSocket upgrades included).
  const std::vector<StubRequest>& requests() const;
  const std::vector<core::WsMessage>& ws_messages() const;
  // Close codes that clients sent when they closed.
  const std::vector<std::uint16_t>& ws_close_codes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace obrik::test
