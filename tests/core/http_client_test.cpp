/*
 * Tests the HTTP client against StubServer instances on loopback. The areas covered are URL
 * parsing, plain fetches that return error statuses instead of throwing, redirect following with a
 * limit and with credentials dropped across servers, time-outs kept distinct from connect
 * failures, HTTPS verification against the bundle named by SSL_CERT_FILE, and streamed reads of
 * server-sent events, lines and whole bodies. Each test checks both the response and the requests
 * the stub recorded. Coroutines are driven to completion with run_sync, and a single temporary
 * directory holds the generated TLS identities until a global environment removes it.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/util.h"
#include "support/env_guard.h"
#include "support/run.h"
#include "support/stub_server.h"

namespace obrik::core {
namespace {

using test::run_sync;
using test::StubReply;
using test::StubRequest;
using test::StubServer;

std::filesystem::path temp_dir() {
  // The static initializer runs once per process, so every test shares one directory; the uuid
  // keeps concurrent runs of the binary from colliding.
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("obrik-http-client-" + new_uuid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

class TempDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(temp_dir()); }
};
// Registered with gtest, whose environment TearDown runs after all tests and removes the directory
// holding the certificate files.
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new TempDirCleanup);

// The scheme is lowercased ("HTTPS" becomes "https"), the port defaults to 80 or 443 by scheme, an
// empty path becomes "/", the fragment is dropped while the query is kept, and an IPv6 host comes
// back without its brackets.
TEST(ParseUrl, SplitsTheParts) {
  struct Case {
    std::string url;
    std::string scheme, host;
    std::uint16_t port;
    std::string target;
  };
  for (const auto& c : std::vector<Case>{
           {"http://example.com", "http", "example.com", 80, "/"},
           {"HTTPS://example.com/a/b?x=1&y=%20#frag", "https", "example.com", 443, "/a/b?x=1&y=%20"},
           {"http://127.0.0.1:8123/v1/messages", "http", "127.0.0.1", 8123, "/v1/messages"},
           {"wss://relay.example.com/parties/main/room", "wss", "relay.example.com", 443, "/parties/main/room"},
           {"ws://[::1]:9000/x", "ws", "::1", 9000, "/x"},
       }) {
    SCOPED_TRACE(c.url);
    auto u = parse_url(c.url);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.target, c.target);
  }
}

TEST(ParseUrl, RefusesWhatIsNotAUrl) {
  // The rejected inputs are: empty, no scheme, no host, a non-numeric port, an unsupported scheme
  // and a relative path.
  for (const char* bad : {"", "example.com/path", "http://", "http://host:notaport/", "ftp://host/x", "/relative"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_url(bad), HttpClientError);
  }
}

TEST(HttpFetch, ReturnsStatusHeadersAndBodyWithoutThrowingOnErrors) {
  StubServer server;
  server.fixed("/ok", 200, R"({"ok":true})", "application/json", {{"X-Answer", "42"}});
  server.fixed("/missing", 404, R"({"detail":"Not Found"})");
  server.fixed("/broken", 503, "down", "text/plain");

  auto ok = run_sync(http_get(server.url("/ok?q=1"), {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["ok"], true);
  // The header lookup ignores case: "x-answer" finds the "X-Answer" the stub sent.
  EXPECT_EQ(ok.header("x-answer"), "42");
  EXPECT_EQ(ok.header("X-Absent"), std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/ok?q=1");
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer t");
  // The Host header carries the port as well as the address.
  EXPECT_EQ(server.requests()[0].headers.at("Host"), "127.0.0.1:" + std::to_string(server.port()));

  auto missing = run_sync(http_get(server.url("/missing")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "Not Found");

  auto broken = run_sync(http_get(server.url("/broken")));
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.body, "down");
  // json() throws only when the body is not JSON; the 503 response itself was returned without
  // throwing.
  EXPECT_THROW(broken.json(), Json::exception);
}

TEST(HttpFetch, PostJsonSendsTheBodyAsJson) {
  StubServer server;
  server.fixed("/echo", 201, "{}");
  auto res = run_sync(http_post_json(server.url("/echo"), Json{{"b", 1}, {"a", "x"}}, {{"X-Daemon", "d1"}}));
  EXPECT_EQ(res.status, 201);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto& got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(got.headers.at("X-Daemon"), "d1");
  // The expected body keeps "b" ahead of "a", so the JSON is written in insertion order, not with
  // sorted keys.
  EXPECT_EQ(got.body, R"({"b":1,"a":"x"})");
}

TEST(HttpFetch, FollowsRedirectsWhenAsked) {
  struct Case {
    int status;
    std::string expected_method;  // of the second request, after a POST
    bool body_kept;
  };
  // Only 303 turns the POST into a GET and drops the body; 301, 302, 307 and 308 resend the same
  // method and body.
  for (const auto& c : std::vector<Case>{
           {301, "POST", true}, {302, "POST", true}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}}) {
    SCOPED_TRACE(c.status);
    StubServer server;
    server.redirect("/old", c.status, "/new?x=1");  // relative to the request's address
    server.fixed("/new", 200, "landed", "text/plain");
    HttpClientRequest req;
    req.method = "POST";
    req.url = server.url("/old");
    req.body = "payload";
    req.headers["Content-Type"] = "text/plain";
    req.follow_redirects = true;
    auto res = run_sync(http_fetch(req));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "landed");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/new?x=1");
    EXPECT_EQ(server.requests()[1].method, c.expected_method);
    EXPECT_EQ(server.requests()[1].body, c.body_kept ? "payload" : "");
  }
}

TEST(HttpFetch, ReturnsTheRedirectWhenNotFollowing) {
  StubServer server;
  server.redirect("/old", 302, "/new");
  server.fixed("/new", 200, "landed");
  // follow_redirects is left unset here, and the 302 comes back as the response with its Location
  // header.
  auto res = run_sync(http_get(server.url("/old")));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/new");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpFetch, RedirectLimitAndCredentialsAcrossHosts) {
  StubServer server;
  server.redirect("/loop", 302, "/loop");
  HttpClientRequest req;
  req.url = server.url("/loop");
  req.follow_redirects = true;
  req.max_redirects = 3;
  EXPECT_THROW(run_sync(http_fetch(req)), HttpClientError);
  // With max_redirects = 3, the fourth redirect is refused: four requests reach the server, then
  // HttpClientError is thrown.
  EXPECT_EQ(server.requests().size(), 4u);  // the first request and three redirects

  // A token meant for one server is not handed to the server it redirects to.
  StubServer other;
  other.fixed("/there", 200, "ok");
  server.redirect("/away", 307, other.url("/there"));
  server.redirect("/near", 307, "/here");
  server.fixed("/here", 200, "ok");
  // "/away" redirects to another server (a different port on the same address), which receives no
  // Authorization header; "/near" stays on the same server and keeps it.
  for (auto [path, kept] : {std::pair{"/away", false}, std::pair{"/near", true}}) {
    SCOPED_TRACE(path);
    HttpClientRequest r;
    r.url = server.url(path);
    r.headers["Authorization"] = "Bearer secret";
    r.follow_redirects = true;
    EXPECT_EQ(run_sync(http_fetch(r)).status, 200);
    const auto& last = kept ? server.requests().back() : other.requests().back();
    EXPECT_EQ(last.headers.count("Authorization"), kept ? 1u : 0u);
  }
}

TEST(HttpFetch, TimeOutAndConnectFailuresAreDistinct) {
  StubServer server;
  server.stall("/stall");
  HttpClientRequest req;
  req.url = server.url("/stall");
  req.timeout = 200ms;
  EXPECT_THROW(run_sync(http_fetch(req)), HttpTimeout);

  // A time-out also bounds a server that sends its head and then stops.
  server.route("/half", [](const StubRequest&, StubReply& reply) -> Awaitable<void> {
    // The head promises 10 bytes but only 3 follow, so the read waits until the time-out fires.
    co_await reply.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    co_await reply.stall();
  });
  req.url = server.url("/half");
  EXPECT_THROW(run_sync(http_fetch(req)), HttpTimeout);

  // Nothing listens on a port the server has just given up.
  std::string dead_url;
  {
    StubServer gone;
    // `gone` is destroyed at the end of this block, so nothing listens on its port any more.
    dead_url = gone.url("/x");
  }
  try {
    run_sync(http_get(dead_url));
    ADD_FAILURE() << "expected a connect failure";
  } catch (const HttpTimeout&) {
    ADD_FAILURE() << "a refused connection is not a time-out";
  } catch (const HttpClientError&) {
  }
}

class HttpsFetch : public ::testing::Test {
 protected:
  // One self-signed identity is made per suite in the shared temporary directory and freed in
  // TearDownTestSuite.
  static void SetUpTestSuite() { identity_ = new test::TlsIdentity(test::make_self_signed_identity(temp_dir())); }
  static void TearDownTestSuite() { delete identity_; }
  static test::TlsIdentity* identity_;
};
test::TlsIdentity* HttpsFetch::identity_ = nullptr;

TEST_F(HttpsFetch, VerifiesAgainstTheBundleInSslCertFile) {
  StubServer server(*identity_);
  server.fixed("/secure", 200, "sealed", "text/plain");
  // The stub's own certificate is the whole trusted bundle while `env` lives.
  test::EnvGuard env("SSL_CERT_FILE", identity_->cert_file.string());
  // By name (SNI and a DNS name check) and by address (an IP check).
  auto by_name = "https://localhost:" + std::to_string(server.port()) + "/secure";
  for (const auto& url : {by_name, server.url("/secure")}) {
    SCOPED_TRACE(url);
    auto res = run_sync(http_get(url));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "sealed");
  }
}

TEST_F(HttpsFetch, RefusesAnUnknownAuthority) {
  StubServer server(*identity_);
  server.fixed("/secure", 200, "sealed");
  test::EnvGuard env("SSL_CERT_FILE", std::nullopt);
  EXPECT_THROW(run_sync(http_get(server.url("/secure"))), HttpClientError);
  // Verification fails during the handshake, before any request is sent, so the stub records
  // nothing.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsFetch, RefusesACertificateForAnotherName) {
  // This certificate names only elsewhere.example, so even when it is trusted it does not match
  // 127.0.0.1.
  auto stranger = test::make_self_signed_identity(temp_dir(), "DNS:elsewhere.example");
  StubServer server(stranger);
  server.fixed("/secure", 200, "sealed");
  test::EnvGuard env("SSL_CERT_FILE", stranger.cert_file.string());
  EXPECT_THROW(run_sync(http_get(server.url("/secure"))), HttpClientError);
  EXPECT_TRUE(server.requests().empty());
}

// The events of one body, and the body itself; the stand-in sends it in pieces.
const std::string kSseBody =
    ": keep-alive comment\r\n"
    "event: message_start\r\n"
    "data: {\"type\":\"message_start\"}\r\n"
    "\r\n"
    "id: 7\n"
    "data: line one\n"
    "data:line two\n"
    "data\n"
    "retry: 100\n"
    "\n"
    "\n"
    "event: ping\n"
    "\n"
    "data: ünïcode – split anywhere\r"
    "\r"
    "event: message_stop\n"
    "data: {}\n"
    "\n"
    "data: cut off by the end";

// These are the events expected from kSseBody. CRLF, LF and lone CR all end lines; the comment
// line and "retry" produce nothing; an empty field value counts as an empty data line. The data
// lines "line one", "line two" and "" joined with "\n" give "line one\nline two\n". A blank line
// with nothing before it dispatches no event, an event name with no data still dispatches, and the
// final unterminated "data:" line is discarded.
const std::vector<SseEvent> kSseEvents{
    {"message_start", R"({"type":"message_start"})", ""},
    {"", "line one\nline two\n", "7"},
    {"ping", "", ""},
    {"", "ünïcode – split anywhere", ""},
    {"message_stop", "{}", ""},
};

// Serves `body` chunked, `piece` bytes a chunk, pausing between chunks so that they arrive apart.
test::StubHandler chunked(std::string body, std::size_t piece) {
  // `body` and `piece` are captured by value because the handler runs after chunked() has
  // returned.
  return [body, piece](const StubRequest&, StubReply& reply) -> Awaitable<void> {
    co_await reply.start_chunked(200);
    for (std::size_t at = 0; at < body.size(); at += piece) {
      co_await reply.chunk(std::string_view(body).substr(at, piece));
      co_await sleep_for(1ms);
    }
    co_await reply.end_chunked();
  };
}

TEST(HttpStream, ReadsServerSentEventsAcrossChunkBoundaries) {
  // Small pieces split CRLF pairs and multi-byte UTF-8 characters across chunks; the last size
  // sends the whole body as one chunk.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, kSseBody.size()}) {
    SCOPED_TRACE(piece);
    StubServer server;
    server.route("/events", chunked(kSseBody, piece));
    auto events = run_sync([&]() -> Awaitable<std::vector<SseEvent>> {
      HttpClientRequest req;
      req.method = "POST";
      req.url = server.url("/events");
      req.body = "{}";
      auto stream = co_await http_open_stream(req);
      EXPECT_EQ(stream->status(), 200);
      EXPECT_EQ(stream->headers().at("content-type"), "text/event-stream");
      std::vector<SseEvent> out;
      while (auto ev = co_await stream->read_event()) out.push_back(*ev);
      co_return out;
    }());
    ASSERT_EQ(events.size(), kSseEvents.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].event, kSseEvents[i].event);
      EXPECT_EQ(events[i].data, kSseEvents[i].data);
      EXPECT_EQ(events[i].id, kSseEvents[i].id);
    }
  }
}

TEST(HttpStream, DeliversLinesAsTheyArrive) {
  StubServer server;
  // The second line is sent only after the client has seen the first one.
  auto first_seen = std::make_shared<Event>();
  server.route("/lines", [first_seen](const StubRequest&, StubReply& reply) -> Awaitable<void> {
    co_await reply.start_chunked(200, "application/x-ndjson");
    co_await reply.chunk("{\"n\":1}\n{\"n\":");
    co_await first_seen->wait();
    co_await reply.chunk("2}\r\nlast line without an end");
    co_await reply.end_chunked();
  });
  auto lines = run_sync([&]() -> Awaitable<std::vector<std::string>> {
    HttpClientRequest req;
    req.url = server.url("/lines");
    req.timeout = 5s;
    auto stream = co_await http_open_stream(req);
    std::vector<std::string> out;
    while (auto line = co_await stream->read_line()) {
      out.push_back(*line);
      first_seen->set();
    }
    co_return out;
  }());
  // "{\"n\":" and "2}" from two chunks join into one line, "\r\n" ends a line like "\n", and the
  // final line without an end is still returned.
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "last line without an end"}));
}

TEST(HttpStream, ErrorStatusBodyAndPerReadTimeOut) {
  StubServer server;
  server.fixed("/denied", 401, R"({"error":{"type":"authentication_error"}})");
  server.route("/slow", [](const StubRequest&, StubReply& reply) -> Awaitable<void> {
    co_await reply.start_chunked(200);
    co_await reply.chunk("data: first\n\n");
    co_await reply.stall();
  });

  auto [status, body] = run_sync([&]() -> Awaitable<std::pair<int, std::string>> {
    HttpClientRequest req;
    req.url = server.url("/denied");
    auto stream = co_await http_open_stream(req);
    // Opening a stream does not throw on a 401; read_rest returns the error body.
    co_return std::pair{stream->status(), co_await stream->read_rest()};
  }());
  EXPECT_EQ(status, 401);
  EXPECT_EQ(body, R"({"error":{"type":"authentication_error"}})");

  run_sync([&]() -> Awaitable<void> {
    HttpClientRequest req;
    req.url = server.url("/slow");
    req.timeout = 300ms;
    auto stream = co_await http_open_stream(req);
    auto first = co_await stream->read_event();
    EXPECT_TRUE(first && first->data == "first");
    // The 300 ms limit applies to each read: the first event arrives in time, and the next read
    // times out while the server stalls.
    EXPECT_THROW(co_await stream->read_event(), HttpTimeout);
  }());
}

}  // namespace
}  // namespace obrik::core
