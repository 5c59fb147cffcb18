// The relay link against a local relay stand-in: the wire messages, task dispatch, token changes,
// reconnect back-off and the races that must never leave two links open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cloud/relay_address.h"
#include "cloud_fixture.h"
#include "core/loop.h"

namespace obrik::test {
namespace {

using cloud::CloudConnection;

// Connect must open one WebSocket to the user's room with the stored token as a Bearer header. It
// then sends an "auth" frame carrying the daemon id, host name, version and the repo list from the
// getter, and each kind of connect callback fires once.
TEST_F(CloudLinkTest, OpensTheUsersRoomWithTheTokenAndAnnouncesTheDaemon) {
  connection->set_repos_getter([] { return std::vector<std::string>{"/src/a", "/src/b"}; });
  int plain_callbacks = 0;
  int async_callbacks = 0;
  connection->on_connect([&] { ++plain_callbacks; });
  connection->on_connect_async([&]() -> Awaitable<void> {
    ++async_callbacks;
    co_return;
  });
  const std::string token = token_for("user-1");
  store_token(token);
  run_sync(connection->connect());
  // The async callback may run after connect returns, so the wait covers both the auth frame and
  // the coroutine's counter.
  ASSERT_TRUE(wait_for([&] { return relay.frames("auth").size() == 1 && async_callbacks == 1; }));

  auto links = relay.links();
  ASSERT_EQ(links.size(), 1u);
  const std::string daemon_id = daemon::get_daemon_id();
  EXPECT_EQ(links[0]->target, "/parties/daemon/user-1?daemon=true&daemonId=" + daemon_id);
  EXPECT_EQ(links[0]->headers.at("Authorization"), "Bearer " + token);
  EXPECT_EQ(relay.frames("auth")[0], (Json{{"type", "auth"},
                                           {"daemonId", daemon_id},
                                           {"hostname", daemon::get_hostname()},
                                           {"version", daemon::version()},
                                           {"repos", {"/src/a", "/src/b"}}}));
  EXPECT_EQ(plain_callbacks, 1);

  // A second connect while open changes nothing.
  run_sync(connection->connect());
  // attempts counts the handshakes the relay saw; staying at 1 shows the second connect opened
  // nothing new.
  EXPECT_EQ(relay.attempts(), 1u);
}

TEST_F(CloudLinkTest, ConnectionInfoDescribesTheLink) {
  Json before = connection->get_connection_info();
  EXPECT_EQ(before["partykit_host"], "127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(before["user_id"], nullptr);
  EXPECT_EQ(before["connected"], false);
  EXPECT_EQ(before["has_token"], false);
  EXPECT_EQ(before["ws_state"], "none");
  EXPECT_EQ(before["expected_url"], nullptr);

  connect_as("user-9");
  Json after = connection->get_connection_info();
  EXPECT_EQ(after["user_id"], "user-9");
  EXPECT_EQ(after["connected"], true);
  EXPECT_EQ(after["ws_state"], "OPEN");
  EXPECT_EQ(after["expected_url"], "ws://127.0.0.1:" + std::to_string(relay.port()) +
                                       "/parties/daemon/user-9?daemon=true&daemonId=" + daemon::get_daemon_id());
}

// The three tokens fail in different ways: two segments, an undecodable payload, and a valid
// payload without userId. Each is refused before any socket opens and logs once, giving three log
// lines and zero relay attempts.
TEST_F(CloudLinkTest, TokensWithoutAUserIdOpenNothing) {
  LogRecorder log;
  for (const std::string& token : {std::string("only.two"), std::string("a.%%%.c"), make_token({{"name", "x"}})}) {
    store_token(token);
    run_sync(connection->connect());
    EXPECT_FALSE(connection->is_connected()) << token;
  }
  EXPECT_EQ(relay.attempts(), 0u);
  EXPECT_EQ(log.starting_with("Invalid token - could not extract userId").size(), 3u);

  // An empty token counts as no token and is logged with a different message.
  store_token("");
  run_sync(connection->connect());
  EXPECT_TRUE(log.has("No cloud token configured"));
}

// A refused first connect throws to the caller and schedules no back-off. The 100 ms wait is
// longer than the first scaled delay of 10 ms, so a retry would have shown up as a second attempt.
TEST_F(CloudLinkTest, AFirstConnectThatFailsIsReportedAndNotRetried) {
  relay.refuse(401);
  store_token(token_for("user-1"));
  EXPECT_THROW(run_sync(connection->connect()), std::exception);
  EXPECT_FALSE(connection->is_connected());
  EXPECT_FALSE(connection->reconnect_pending());
  run_for(100ms);
  EXPECT_EQ(relay.attempts(), 1u);
}

// With the relay stalling the handshake, only open_timeout, cut to 200 ms here, can end the
// connect. It ends with an exception and no link.
TEST_F(CloudLinkTest, AStalledHandshakeEndsAtTheOpeningTimeOut) {
  auto timings = connection->timings();
  timings.open_timeout = 200ms;
  connection->set_timings(timings);
  relay.stall();
  store_token(token_for("user-1"));
  EXPECT_THROW(run_sync(connection->connect()), std::exception);
  EXPECT_FALSE(connection->is_connected());
}

// ---- Tasks ----

TEST_F(CloudLinkTest, TaskDispatchAndResults) {
  // seen records each payload the echo handler received, in call order, for comparison with the
  // routing rules below.
  std::vector<Json> seen;
  table.add("echo", [&](Json data) -> Awaitable<Json> {
    seen.push_back(data);
    co_return Json{{"echo", data}};
  });
  connect_as("user-1");

  // With data: the handler gets the data plus taskId (replacing one in the data).
  relay.send_task("echo", {{"a", 1}, {"taskId", "stale"}}, "t1");
  // Without data: the whole message plus taskId.
  relay.send(Json{{"type", "task"}, {"taskId", "t2"}, {"taskType", "echo"}, {"x", true}});
  // Name from "type" when taskType is missing: no handler named "task".
  relay.send(Json{{"type", "task"}, {"taskId", "t3"}, {"data", Json::object()}});
  relay.send_task("nope", Json::object(), "t4");
  // No taskId at all: answered with a null taskId.
  relay.send(Json{{"type", "task"}, {"taskType", "echo"}, {"data", {{"b", 2}}}});
  // Five results are expected: t1, t2, t3, t4 and the one without a taskId. Only t1, t2 and the
  // last reach the echo handler, so seen ends with three entries.
  ASSERT_TRUE(wait_for([&] { return results().size() == 5; }));

  auto r = results();
  EXPECT_EQ(seen[0], (Json{{"a", 1}, {"taskId", "t1"}}));
  EXPECT_EQ(r[0], (Json{{"type", "result"}, {"taskId", "t1"}, {"result", {{"echo", seen[0]}}}}));
  EXPECT_EQ(seen[1], (Json{{"type", "task"}, {"taskId", "t2"}, {"taskType", "echo"}, {"x", true}}));
  EXPECT_EQ(r[2], (Json{{"type", "result"}, {"taskId", "t3"}, {"result", {{"error", "Unknown task type: task"}}}}));
  EXPECT_EQ(r[3], (Json{{"type", "result"}, {"taskId", "t4"}, {"result", {{"error", "Unknown task type: nope"}}}}));
  // A missing taskId comes back as JSON null, both in the result message and in the data given to
  // the handler.
  EXPECT_EQ(r[4]["taskId"], nullptr);
  EXPECT_EQ(seen[2], (Json{{"b", 2}, {"taskId", nullptr}}));
}

// A top-level "status" is added only when the handler's result holds "error" together with an
// integer "status_code". A success code, a string, a float, a bool or a non-object result leaves
// "status" out, and the result itself is passed on unchanged.
TEST_F(CloudLinkTest, ResultStatusIsCopiedOnlyFromAnIntegerStatusCodeOfAnError) {
  struct Case {
    Json result;
    Json status;  // null: no "status" member
  };
  const std::vector<Case> cases = {
      {{{"error", "{\"detail\":\"Not Found\"}"}, {"status_code", 404}}, 404},
      {{{"error", "boom"}, {"status_code", 500}}, 500},
      {{{"ok", true}, {"status_code", 200}}, nullptr},
      {{{"error", "x"}, {"status_code", "404"}}, nullptr},
      {{{"error", "x"}, {"status_code", 404.0}}, nullptr},
      {{{"error", "x"}, {"status_code", true}}, nullptr},
      {Json::array({1, 2}), nullptr},
  };
  // next is shared by the handler calls. It lines up case i with task i only because tasks run one
  // at a time in arrival order.
  std::size_t next = 0;
  table.add("answer", [&](Json) -> Awaitable<Json> { co_return cases[next++].result; });
  connect_as("user-1");
  // The index doubles as the taskId, an integer here rather than a string.
  for (std::size_t i = 0; i < cases.size(); ++i) relay.send_task("answer", Json::object(), static_cast<int>(i));
  ASSERT_TRUE(wait_for([&] { return results().size() == cases.size(); }));
  auto r = results();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r[i]["result"], cases[i].result) << i;
    if (cases[i].status.is_null()) {
      EXPECT_FALSE(r[i].contains("status")) << i;
    } else {
      EXPECT_EQ(r[i]["status"], cases[i].status) << i;
    }
  }
}

// Unparseable text, JSON that is not an object, pong and unknown message types produce no result;
// only the three task messages do. A throwing handler becomes an error result carrying the
// exception text, and the link stays the single open one.
TEST_F(CloudLinkTest, BadFramesAndFailingHandlersNeverEndTheLink) {
  LogRecorder log;
  table.add("fail", [](Json) -> Awaitable<Json> {
    throw std::runtime_error("disk on fire");
    co_return Json();
  });
  table.add("ok", [](Json) -> Awaitable<Json> { co_return Json{{"fine", true}}; });
  connect_as("user-1");

  relay.send_text("not json at all");
  relay.send_text("[1, 2, 3]");
  relay.send_text("\"just a string\"");
  relay.send(Json{{"type", "pong"}});
  relay.send(Json{{"type", "something_new"}});
  // Array data still gets a result carrying an error rather than being dropped.
  relay.send_task("ok", Json::array({1}), "t-array");  // data that is not an object
  relay.send_task("fail", Json::object(), "t-fail");
  relay.send_task("ok", Json::object(), "t-ok");
  ASSERT_TRUE(wait_for([&] { return results().size() == 3; }));

  auto r = results();
  EXPECT_EQ(r[0]["taskId"], "t-array");
  EXPECT_TRUE(r[0]["result"].contains("error"));
  EXPECT_EQ(r[1], (Json{{"type", "result"}, {"taskId", "t-fail"}, {"result", {{"error", "disk on fire"}}}}));
  EXPECT_EQ(r[2]["result"], (Json{{"fine", true}}));
  EXPECT_TRUE(connection->is_connected());
  EXPECT_EQ(relay.links().size(), 1u);
  EXPECT_EQ(log.starting_with("Invalid JSON: not json at all").size(), 1u);
  EXPECT_TRUE(log.has("Task t-fail (fail) failed"));
}

// The second task must not start while the first handler is suspended in co_await. Task handling
// on the link is sequential, not merely ordered at start.
TEST_F(CloudLinkTest, TasksRunOneAtATimeInArrivalOrder) {
  core::Event release;
  std::vector<std::string> order;
  table.add("slow", [&](Json) -> Awaitable<Json> {
    order.push_back("slow:start");
    co_await release.wait();
    order.push_back("slow:end");
    co_return Json{{"n", 1}};
  });
  table.add("quick", [&](Json) -> Awaitable<Json> {
    order.push_back("quick");
    co_return Json{{"n", 2}};
  });
  connect_as("user-1");
  relay.send_task("slow", Json::object(), "a");
  relay.send_task("quick", Json::object(), "b");
  ASSERT_TRUE(wait_for([&] { return !order.empty(); }));
  // The second task waits in the buffer while the first holds the link.
  run_for(50ms);
  EXPECT_EQ(order, (std::vector<std::string>{"slow:start"}));
  // Releasing the event lets "slow" finish. Only then does "quick" run, and both results go out in
  // arrival order.
  release.set();
  ASSERT_TRUE(wait_for([&] { return results().size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"slow:start", "slow:end", "quick"}));
  EXPECT_EQ(results()[0]["taskId"], "a");
  EXPECT_EQ(results()[1]["taskId"], "b");
}

// ---- Events ----

TEST_F(CloudLinkTest, EventsGoOutAsTheirMessagesAndAreDroppedWhileDown) {
  // Not connected: dropped, and not queued for later.
  connection->send_plan_event("lost", {{"x", 1}});
  // The five counted frames include the auth message as frame 0, so the dropped "lost" event would
  // have shown up as an extra frame.
  connect_as("user-1");
  connection->send_plan_event("p1", {{"type", "progress"}});
  connection->send_investigation_event("i1", {{"step", 2}});
  connection->send_work_session_event({{"id", "w1"}});
  // An AG-UI event is sent as the frame itself, with its executionId replaced by the argument, so
  // "old" becomes "e1".
  connection->emit_agui_event("e1", {{"type", "TEXT_MESSAGE_CONTENT"}, {"executionId", "old"}, {"delta", "hi"}});
  ASSERT_TRUE(wait_for([&] { return relay.frames().size() == 5; }));
  auto f = relay.frames();
  EXPECT_EQ(f[1], (Json{{"type", "plan_event"}, {"planId", "p1"}, {"event", {{"type", "progress"}}}}));
  EXPECT_EQ(f[2], (Json{{"type", "investigation_event"}, {"investigationId", "i1"}, {"event", {{"step", 2}}}}));
  EXPECT_EQ(f[3], (Json{{"type", "work_session_event"}, {"session", {{"id", "w1"}}}}));
  EXPECT_EQ(f[4], (Json{{"type", "TEXT_MESSAGE_CONTENT"}, {"executionId", "e1"}, {"delta", "hi"}}));
}

// With ping_interval cut to 30 ms, at least two JSON {"type":"ping"} text frames must reach the
// relay while the link is open.
TEST_F(CloudLinkTest, ApplicationPingWhileConnected) {
  auto timings = connection->timings();
  timings.ping_interval = 30ms;
  connection->set_timings(timings);
  connect_as("user-1");
  ASSERT_TRUE(wait_for([&] { return relay.frames("ping").size() >= 2; }));
  EXPECT_EQ(relay.frames("ping")[0], (Json{{"type", "ping"}}));
}

// ---- Token changes ----

TEST_F(CloudLinkTest, SetTokenForTheSameUserKeepsTheSocket) {
  // A token for the same user only replaces the stored token, as the global config shows, and
  // keeps the one socket.
  connect_as("user-1");
  run_sync(connection->set_token(make_token({{"userId", "user-1"}, {"exp", 99}})));
  EXPECT_TRUE(connection->is_connected());
  EXPECT_EQ(relay.links().size(), 1u);
  EXPECT_EQ(daemon::get_config().cloud.token, make_token({{"userId", "user-1"}, {"exp", 99}}));
}

// A token for a different user, given here through "sub", closes the first link and opens a second
// to user-2's room. The wait covers the old link's close reaching the relay.
TEST_F(CloudLinkTest, SetTokenForAnotherUserMovesToTheirRoom) {
  connect_as("user-1");
  run_sync(connection->set_token(make_token({{"sub", "user-2"}})));
  EXPECT_TRUE(connection->is_connected());
  ASSERT_TRUE(wait_for([&] { return relay.open_links() == 1 && relay.links().size() == 2; }));
  EXPECT_FALSE(relay.links()[0]->open);
  EXPECT_TRUE(relay.links()[1]->target.starts_with("/parties/daemon/user-2?"));
}

// With new connections dropped, set_token does not throw but leaves a reconnect pending. Once the
// relay accepts again, the back-off brings up exactly one link.
TEST_F(CloudLinkTest, SetTokenThatCannotConnectFallsBackToTheBackOff) {
  relay.drop();
  run_sync(connection->set_token(token_for("user-1")));
  EXPECT_FALSE(connection->is_connected());
  EXPECT_TRUE(connection->reconnect_pending());
  relay.accept();
  ASSERT_TRUE(wait_for([&] { return connection->is_connected(); }));
  EXPECT_EQ(relay.open_links(), 1u);
}

// clear_token closes the link and removes the token both in memory and in config.json, as a fresh
// ConfigStore load shows.
TEST_F(CloudLinkTest, ClearTokenDisconnectsAndForgets) {
  connect_as("user-1");
  run_sync(connection->clear_token());
  EXPECT_FALSE(connection->is_connected());
  EXPECT_FALSE(daemon::get_config().cloud.token.has_value());
  EXPECT_FALSE(daemon::ConfigStore(config_dir.path()).load().cloud.token.has_value());
  ASSERT_TRUE(wait_for([&] { return relay.open_links() == 0; }));
}

// ---- Reconnects ----

TEST_F(CloudLinkTest, ReconnectBackOffDoublesToThirtySecondsAndResetsAfterSuccess) {
  // The fixture scales real delays by 0.01, so the logged 1 to 30 s delays take 10 to 300 ms of
  // test time.
  LogRecorder log;
  int connects = 0;
  connection->on_connect([&] { ++connects; });
  connect_as("user-1");
  ASSERT_EQ(connects, 1);

  relay.drop();
  // Close code 1001 ends the open link from the relay's side. With new connections dropped, each
  // retry fails and the delay doubles: 1, 2, 4, 8, 16, then 32 capped to 30.
  relay.close_links(1001);
  // Six attempts fail (1, 2, 4, 8, 16, 30); the seventh, after 30 again, succeeds.
  ASSERT_TRUE(wait_for([&] { return relay.attempts() == 1 + 6; }));
  relay.accept();
  ASSERT_TRUE(wait_for([&] { return relay.frames("auth").size() == 2; }));
  EXPECT_EQ(connects, 2);
  // After the successful seventh attempt the delay is back at 1.0 s, and on_connect has fired a
  // second time.
  EXPECT_EQ(connection->reconnect_delay(), 1.0);
  EXPECT_EQ(log.starting_with("Attempting reconnect"),
            (std::vector<std::string>{"Attempting reconnect (delay: 1.0s)", "Attempting reconnect (delay: 2.0s)",
                                      "Attempting reconnect (delay: 4.0s)", "Attempting reconnect (delay: 8.0s)",
                                      "Attempting reconnect (delay: 16.0s)", "Attempting reconnect (delay: 30.0s)",
                                      "Attempting reconnect (delay: 30.0s)"}));
  EXPECT_TRUE(log.has("Connection closed"));

  // The next loss starts again at one second.
  relay.close_links(1001);
  ASSERT_TRUE(wait_for([&] { return relay.frames("auth").size() == 3; }));
  EXPECT_EQ(log.starting_with("Attempting reconnect").back(), "Attempting reconnect (delay: 1.0s)");
  EXPECT_EQ(relay.open_links(), 1u);
}

// After a 1012 close, twelve attempts are refused. The first five logged delays run 1 to 16 s,
// every later one is 30 s, and each refusal logs one "Failed to connect" line. Once the relay
// accepts, there are two links in total, the first and the one that succeeded, with only one open.
TEST_F(CloudLinkTest, ARelayDownForLongComesBackToOneLink) {
  LogRecorder log;
  connect_as("user-1");
  relay.refuse(401);
  relay.close_links(1012);
  // Twelve refused attempts: the delay stays at the cap.
  ASSERT_TRUE(wait_for([&] { return relay.attempts() == 1 + 12; }, 60s));
  relay.accept();
  ASSERT_TRUE(wait_for([&] { return connection->is_connected(); }, 60s));
  auto attempts = log.starting_with("Attempting reconnect");
  ASSERT_GE(attempts.size(), 13u);
  for (std::size_t i = 5; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], "Attempting reconnect (delay: 30.0s)");
  EXPECT_EQ(log.starting_with("Failed to connect to cloud").size(), 12u);
  ASSERT_TRUE(wait_for([&] { return relay.open_links() == 1; }));
  EXPECT_EQ(relay.links().size(), 2u);
}

// disconnect must cancel a pending reconnect timer. After the relay accepts again, 500 ms pass
// with no new attempt and no open link.
TEST_F(CloudLinkTest, DisconnectWhileAReconnectIsPendingStopsTheCycle) {
  connect_as("user-1");
  relay.drop();
  relay.close_links(1001);
  ASSERT_TRUE(wait_for([&] { return relay.attempts() >= 2 && connection->reconnect_pending(); }));
  run_sync(connection->disconnect());
  EXPECT_FALSE(connection->reconnect_pending());
  const auto attempts = relay.attempts();
  relay.accept();
  run_for(500ms);  // longer than every scaled delay up to the cap
  EXPECT_EQ(relay.attempts(), attempts);
  EXPECT_FALSE(connection->is_connected());
  EXPECT_EQ(relay.open_links(), 0u);
}

// set_token during a pending reconnect only stores the token and logs the skip. The pending
// attempt then connects to user-2's room, so the new token takes effect there.
TEST_F(CloudLinkTest, SetTokenDuringAPendingReconnectLeavesItToThatAttempt) {
  connect_as("user-1");
  relay.drop();
  relay.close_links(1001);
  ASSERT_TRUE(wait_for([&] { return connection->reconnect_pending(); }));
  LogRecorder log;
  run_sync(connection->set_token(token_for("user-2")));
  EXPECT_TRUE(log.has("Reconnect already in progress, skipping set_token"));
  relay.accept();
  ASSERT_TRUE(wait_for([&] { return connection->is_connected(); }));
  EXPECT_TRUE(relay.links().back()->target.starts_with("/parties/daemon/user-2?"));
}

// Four operations are spawned without being awaited, so their steps interleave on the event loop:
// three token changes with a disconnect among them. Once all have finished, at most one link may
// be open, and it must belong to user-4, the last token set.
TEST_F(CloudLinkTest, RacingTokenChangesAndDisconnectsLeaveAtMostOneLink) {
  connect_as("user-1");
  int finished = 0;
  auto change = [&](std::string user) -> Awaitable<void> {
    co_await connection->set_token(token_for(user));
    ++finished;
  };
  auto stop = [&]() -> Awaitable<void> {
    co_await connection->disconnect();
    ++finished;
  };
  asio::co_spawn(core::event_loop(), change("user-2"), asio::detached);
  asio::co_spawn(core::event_loop(), stop(), asio::detached);
  asio::co_spawn(core::event_loop(), change("user-3"), asio::detached);
  asio::co_spawn(core::event_loop(), change("user-4"), asio::detached);
  ASSERT_TRUE(wait_for([&] { return finished == 4; }));
  // Let every closing handshake finish before counting.
  ASSERT_TRUE(wait_for([&] {
    std::size_t open = 0;
    for (auto& l : relay.links()) open += l->open ? 1 : 0;
    // The relay's own count of open links must agree with the per-link flags, so a closing
    // handshake still under way is not miscounted.
    return open <= 1 && open == relay.open_links();
  }));
  // An extra 100 ms lets a late reconnect show up as a second open link before the final checks.
  run_for(100ms);
  EXPECT_LE(relay.open_links(), 1u);
  EXPECT_TRUE(connection->is_connected());
  EXPECT_EQ(relay.open_links(), 1u);
  std::shared_ptr<const RelayStandIn::Link> open_link;
  for (auto& l : relay.links())
    if (l->open) open_link = l;
  ASSERT_TRUE(open_link);
  EXPECT_TRUE(open_link->target.starts_with("/parties/daemon/user-4?")) << open_link->target;
}

// ---- Follow-up steps over REST ----

TEST_F(CloudLinkTest, FollowUpStepUpdatesPostToTheCloudWithTheToken) {
  // Follow-up updates go over REST, not the relay link, so only a stored token is needed and no
  // connect.
  const std::string token = token_for("user-1");
  store_token(token);
  rest.answer("POST", "/api/investigations/inv-1/follow-up-steps/update", 200, {{"ok", true}});
  // A result is sent as "result" and an error string as "error". Whichever is nullopt is left out
  // of the body, as the two expected bodies show.
  run_sync(connection->update_follow_up_step("inv-1", "fix", "completed", Json{{"branch", "fix/x"}}, std::nullopt));
  run_sync(connection->update_follow_up_step("inv-1", "review", "failed", std::nullopt, std::string("no diff")));
  ASSERT_EQ(rest.requests().size(), 2u);
  const auto& first = rest.requests()[0];
  EXPECT_EQ(first.path, "/api/investigations/inv-1/follow-up-steps/update");
  EXPECT_EQ(first.headers.at("Authorization"), "Bearer " + token);
  EXPECT_EQ(first.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(first.json(), (Json{{"kind", "fix"}, {"status", "completed"}, {"result", {{"branch", "fix/x"}}}}));
  EXPECT_EQ(rest.requests()[1].json(), (Json{{"kind", "review"}, {"status", "failed"}, {"error", "no diff"}}));
}

// Failures are logged, never thrown. An HTTP 503 logs its status, and an unreachable port logs an
// exception line.
TEST_F(CloudLinkTest, FollowUpStepFailuresStayWithTheStep) {
  LogRecorder log;
  store_token(token_for("user-1"));
  rest.answer("POST", "/api/investigations/inv-2/follow-up-steps/update", 503);
  run_sync(connection->update_follow_up_step("inv-2", "pr", "running"));
  EXPECT_TRUE(log.has("[follow-up] Step update failed for inv-2/pr: HTTP 503"));

  // free_port gives a port with nothing listening, so the request fails at connect time.
  daemon::get_config().cloud.api_url = "http://127.0.0.1:" + std::to_string(free_port());
  run_sync(connection->update_follow_up_step("inv-2", "pr", "running"));
  EXPECT_TRUE(log.has("[follow-up] Step update exception for inv-2/pr"));

  // Without a token nothing is sent.
  daemon::get_config().cloud.api_url = rest.base_url();
  daemon::get_config().cloud.token = std::nullopt;
  const auto before = rest.requests().size();
  run_sync(connection->update_follow_up_step("inv-2", "pr", "running"));
  EXPECT_EQ(rest.requests().size(), before);
}

}  // namespace
}  // namespace obrik::test
