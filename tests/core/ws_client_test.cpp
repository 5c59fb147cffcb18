/*
 * Exercises the WebSocket client returned by ws_connect against StubServer endpoints. The tests
 * cover echoing text and binary frames, handshake headers, the ordered send queue and
 * queued_bytes, handshake failure statuses, ping/pong time-outs, close codes in both directions,
 * and TLS verification through SSL_CERT_FILE. Each asynchronous step is driven to completion with
 * run_sync, and most tests end with close_and_wait.
 */
#include "core/ws_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>

#include "core/util.h"
#include "support/env_guard.h"
#include "support/run.h"
#include "support/stub_server.h"
#include "support/temp_dir.h"

namespace obrik::core {
namespace {

using test::run_sync;
using test::StubServer;
using test::StubWsBehaviour;

// Only the open time-out differs from the defaults. The failure test passes 300ms so that stalled
// or unreachable cases end quickly.
WsConnectOptions quick(Clock::duration open_timeout = 5s) {
  WsConnectOptions o;
  o.open_timeout = open_timeout;
  return o;
}

// The status a failed connect reported; -1 when it did not fail.
int connect_failure_status(const std::string& url, WsConnectOptions opts) {
  // Only WsConnectError is caught here, so any other exception escapes and fails the test.
  try {
    run_sync(ws_connect(url, std::move(opts)));
  } catch (const WsConnectError& e) {
    return e.status;
  }
  // -1 keeps a successful connect distinct from a failure whose status is 0.
  return -1;
}

TEST(WsClient, EchoesTextAndBinaryAndSendsHandshakeHeaders) {
  StubServer server;
  server.websocket("/parties/main/room");
  auto opts = quick();
  opts.headers = {{"Authorization", "Bearer tok"}, {"X-Daemon-Id", "d-1"}};
  auto ws = run_sync(ws_connect(server.ws_url("/parties/main/room?_pk=abc"), opts));
  ASSERT_TRUE(ws->is_open());

  // The explicit length keeps the leading zero byte, which a plain C-string constructor would stop
  // at.
  const std::string binary("\x00\x01\xff\x7f", 4);
  auto got = run_sync([&]() -> Awaitable<std::vector<WsMessage>> {
    ws->send_text("{\"type\":\"hello\"}");
    ws->send_binary(binary);
    std::vector<WsMessage> out;
    // receive yields nullopt once the connection is closed, which ends the loop early.
    for (int i = 0; i < 2; ++i) {
      auto m = co_await ws->receive();
      if (!m) break;
      out.push_back(*m);
    }
    co_return out;
  }());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].binary);
  EXPECT_EQ(got[0].data, "{\"type\":\"hello\"}");
  EXPECT_TRUE(got[1].binary);
  EXPECT_EQ(got[1].data, binary);

  // The only request the stub records is the upgrade, whose target keeps the query string.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto& upgrade = server.requests()[0];
  EXPECT_EQ(upgrade.target, "/parties/main/room?_pk=abc");
  EXPECT_EQ(upgrade.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(upgrade.headers.at("X-Daemon-Id"), "d-1");
  run_sync(ws->close_and_wait());
}

TEST(WsClient, QueuesInOrderAndDrains) {
  StubServer server;
  server.websocket("/echo");
  auto ws = run_sync(ws_connect(server.ws_url("/echo"), quick()));
  for (int i = 0; i < 50; ++i) ws->send_text(std::string(1000, 'a') + std::to_string(i));
  // Nothing has run yet: every byte is still queued.
  EXPECT_EQ(ws->queued_bytes(), 50u * 1000u + 10u + 40u * 2u);
  run_sync(ws->drained());
  EXPECT_EQ(ws->queued_bytes(), 0u);
  auto order = run_sync([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> tails;
    for (int i = 0; i < 50; ++i) {
      auto m = co_await ws->receive();
      if (!m) break;
      // Dropping the 1000-character padding leaves the index, which shows the echoes came back in
      // send order.
      tails.push_back(m->data.substr(1000));
    }
    co_return tails;
  }());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], std::to_string(i));
  run_sync(ws->close_and_wait());
}

TEST(WsClient, HandshakeFailuresCarryTheServersStatus) {
  StubServer server;
  server.websocket("/refuse", StubWsBehaviour{.refuse_status = 401});
  server.websocket("/stall", StubWsBehaviour{.stall_handshake = true});
  std::string dead_url;
  {
    StubServer gone;
    dead_url = gone.ws_url("/x");
  }
  struct Case {
    std::string url;
    int status;
  };
  // An HTTP refusal or an unregistered path carries its status. A stalled handshake, a dead port,
  // port 1 and an unparsable URL carry no HTTP response and report 0.
  for (const auto& c : std::vector<Case>{{server.ws_url("/refuse"), 401},
                                         {server.ws_url("/nowhere"), 404},
                                         {server.ws_url("/stall"), 0},  // the open time-out
                                         {dead_url, 0},
                                         {"http://127.0.0.1:1/", 0},
                                         {"not a url", 0}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(connect_failure_status(c.url, quick(300ms)), c.status);
  }
}

TEST(WsClient, MissingPongsDropTheConnection) {
  StubServer server;
  server.websocket("/mute", StubWsBehaviour{.answer_pings = false});
  server.websocket("/echo");
  auto opts = quick();
  opts.ping_interval = 50ms;
  // With a 50ms interval and a 100ms time-out, a silent peer is dropped within a few hundred
  // milliseconds.
  opts.pong_timeout = 100ms;

  auto mute = run_sync(ws_connect(server.ws_url("/mute"), opts));
  EXPECT_EQ(run_sync(mute->receive()), std::nullopt);
  EXPECT_FALSE(mute->is_open());
  // After close, sends are discarded rather than queued, so queued_bytes stays 0.
  mute->send_text("ignored once closed");
  EXPECT_EQ(mute->queued_bytes(), 0u);

  // A peer that answers keeps the link through many ping rounds.
  auto live = run_sync(ws_connect(server.ws_url("/echo"), opts));
  auto echoed = run_sync([&]() -> Awaitable<std::optional<WsMessage>> {
    auto waiting = std::make_shared<std::optional<WsMessage>>();
    auto done = std::make_shared<Event>();
    // The receive runs in its own coroutine so the test can send while it is pending.
    asio::co_spawn(
        event_loop(),
        [live, waiting, done]() -> Awaitable<void> {
          *waiting = co_await live->receive();
          done->set();
        },
        asio::detached);
    // 600ms spans twelve 50ms ping intervals, each of which the echo server must answer for the
    // link to survive.
    co_await sleep_for(600ms);
    live->send_text("still here");
    co_await done->wait_for(5s);
    co_return *waiting;
  }());
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "still here");
  EXPECT_TRUE(live->is_open());
  run_sync(live->close_and_wait());
}

TEST(WsClient, ClosingCarriesTheCodeBothWays) {
  StubServer server;
  server.websocket("/echo");

  auto ws = run_sync(ws_connect(server.ws_url("/echo"), quick()));
  ws->send_text("last words");
  // Code 4000 and reason "bye" are sent only after the queued text has gone out.
  run_sync(ws->close_and_wait(4000, "bye"));
  EXPECT_FALSE(ws->is_open());
  EXPECT_EQ(run_sync(ws->receive()), std::nullopt);
  ASSERT_EQ(server.ws_messages().size(), 1u);  // queued frames go out before the close
  EXPECT_EQ(server.ws_messages()[0].data, "last words");
  // The server records the code when its read ends, which may run after our side is done.
  test::run_loop_until([&] { return !server.ws_close_codes().empty(); }, 5s);
  EXPECT_EQ(server.ws_close_codes(), std::vector<std::uint16_t>{4000});

  auto closed_by_peer = run_sync(ws_connect(server.ws_url("/echo"), quick()));
  // This text asks the stub echo endpoint to close from its side with code 4001, which
  // peer_close_code then reports.
  closed_by_peer->send_text("close:4001");
  EXPECT_EQ(run_sync(closed_by_peer->receive()), std::nullopt);
  EXPECT_FALSE(closed_by_peer->is_open());
  EXPECT_EQ(closed_by_peer->peer_close_code(), std::optional<std::uint16_t>(4001));
}

TEST(WsClient, SecureEchoVerifiedWithSslCertFile) {
  test::TempDir dir("obrik-ws-client");
  auto identity = test::make_self_signed_identity(dir.path());
  StubServer server(identity);
  server.websocket("/echo");

  {
    // With SSL_CERT_FILE unset, the self-signed certificate is unknown and the connect fails with
    // status 0.
    test::EnvGuard env("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(connect_failure_status(server.ws_url("/echo"), quick()), 0);  // unknown authority
  }
  test::EnvGuard env("SSL_CERT_FILE", identity.cert_file.string());
  // With the variable pointing at the generated certificate, a wss URL to localhost on the stub's
  // port verifies and echoes.
  auto ws = run_sync(ws_connect("wss://localhost:" + std::to_string(server.port()) + "/echo", quick()));
  ws->send_text("sealed");
  auto m = run_sync(ws->receive());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "sealed");
  run_sync(ws->close_and_wait());
}

}  // namespace
}  // namespace obrik::core
