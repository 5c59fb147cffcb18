// The agent runtime against the scripted stand-in CLI (tests/support/fake_claude): what reaches
// the process, what comes back, the control protocol of in-process tools, and every way a run can
// go wrong, each leaving no process behind.
#include "agent/agent_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "agent_test_util.h"
#include "core/task.h"
#include "core/util.h"
#include "support/env_guard.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace obrik::agent {
namespace {

using testing::alive;
using testing::group_alive;
using testing::read_all;

// One scripted CLI: the script it plays and the record it leaves of its argv, env, cwd and pid.
class FakeCli {
 public:
  // The script is written as JSON into a private temporary directory. The CLI writes its record
  // next to it, at a path that does not exist until the process runs.
  explicit FakeCli(const Json& steps) {
    script_ = dir_.write("script.json", steps.dump());
    record_ = dir_ / "record.json";
  }
  AgentOptions options() const {
    // The environment is given explicitly, so the child sees only these variables plus what the
    // runtime adds. The short stop_grace makes a stop escalate to a kill quickly.
    AgentOptions o;
    o.cli_path = OBRIK_FAKE_CLAUDE;
    o.env = std::map<std::string, std::string>{
        {"FAKE_CLAUDE_SCRIPT", script_.string()}, {"FAKE_CLAUDE_RECORD", record_.string()}, {"PATH", "/usr/bin:/bin"}};
    o.stop_grace = 200ms;
    o.idle_timeout = 60s;  // a guard against a hanging test, not a check
    return o;
  }
  Json record() const {
    auto text = core::read_file(record_);
    // A missing record gives null. An unparsable one gives the discarded value, because parse is
    // told not to throw.
    return text ? Json::parse(*text, nullptr, false) : Json(nullptr);
  }
  // -1 when the record has no pid, which makes the ASSERT_GT in expect_no_process_left fail.
  pid_t pid() const { return record().value("pid", -1); }
  // The pids of the sleepers the script spawned; each must be gone once the run ends.
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    for (auto& c : record().value("children", Json::array())) out.push_back(c.get<pid_t>());
    return out;
  }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_{"obrik-agent"};
  std::filesystem::path script_, record_;
};

std::filesystem::path cli_flush_marker() {
  // The test process's pid in the name keeps concurrent test binaries from sharing one marker
  // file.
  return std::filesystem::temp_directory_path() / ("obrik-agent-flushed-" + std::to_string(::getpid()));
}

Json result_line(const std::string& session = "sess-1") {
  // A successful result; ReadsAssistantAndResultMessages checks each of these fields as parsed.
  return {{"type", "result"},       {"subtype", "success"},  {"is_error", false},
          {"result", "done"},       {"session_id", session}, {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}},
          {"total_cost_usd", 0.25}, {"duration_ms", 1234}};
}

// Runs the whole stream; the run's exception, if any, is rethrown.
std::vector<AgentMessage> run_fake(AgentPrompt prompt, AgentOptions options) {
  // run_sync drives the event loop until the coroutine finishes. read_all reads until the stream
  // ends, so any error raised during the run reaches the caller.
  return test::run_sync([&]() -> Awaitable<std::vector<AgentMessage>> {
    auto run = co_await agent_runtime().run(std::move(prompt), std::move(options));
    co_return co_await read_all(*run);
  }());
}

void expect_no_process_left(const FakeCli& cli) {
  const pid_t pid = cli.pid();
  ASSERT_GT(pid, 0);
  // The run reaps its own child before it reports; only strays of the group may take a moment.
  EXPECT_FALSE(alive(pid));
  // The group may take up to 10s to disappear, polled on the running loop.
  EXPECT_TRUE(test::run_loop_until([&] { return !group_alive(pid); }, 10s)) << "process group " << pid << " survived";
  for (pid_t child : cli.children()) EXPECT_FALSE(alive(child)) << "child " << child;
}

TEST(AgentRuntime, PassesOptionsPromptEnvironmentAndDirectoryToTheProcess) {
  FakeCli cli(Json::array({{{"read_input", true}}, {{"emit", result_line()}}}));
  auto options = cli.options();
  // Each value starts with a dash, so the argv check below shows whether a value could be taken
  // for a flag of its own.
  options.system_prompt = "-You are terse";
  options.model = "--dangerously-skip-permissions";
  options.resume = "-rf";
  options.max_turns = 3;
  options.permission_mode = "bypassPermissions";
  options.cwd = cli.dir().path();
  options.env->emplace("OBRIK_INTERNAL", "1");

  auto messages = run_fake(std::string("Write a haiku"), options);

  Json rec = cli.record();
  std::vector<std::string> argv = rec["argv"].get<std::vector<std::string>>();
  ASSERT_FALSE(argv.empty());
  // argv[0] is the program path, which differs between builds.
  argv.erase(argv.begin());
  // Values that look like flags stay bound to their own flag.
  EXPECT_EQ(argv, (std::vector<std::string>{"--print", "--output-format=stream-json", "--verbose",
                                            "--input-format=stream-json", "--system-prompt=-You are terse",
                                            "--max-turns=3", "--model=--dangerously-skip-permissions",
                                            "--permission-mode=bypassPermissions", "--resume=-rf"}));
  // The record's cwd is the resolved path, so it is compared with the canonical form of the
  // temporary directory.
  EXPECT_EQ(rec["cwd"], std::filesystem::canonical(cli.dir().path()).string());
  // The environment is the one given, plus PWD for the working directory; nothing else leaks in.
  Json expected_env = {{"FAKE_CLAUDE_RECORD", (cli.dir() / "record.json").string()},
                       {"FAKE_CLAUDE_SCRIPT", (cli.dir() / "script.json").string()},
                       {"OBRIK_INTERNAL", "1"},
                       {"PATH", "/usr/bin:/bin"},
                       {"PWD", cli.dir().path().string()}};
  EXPECT_EQ(rec["env"], expected_env);

  // Two messages: fake_input, the script's echo of the line it read, and then the result.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, "fake_input");
  // A plain-string prompt is wrapped as a user message with an empty session_id and a null
  // parent_tool_use_id.
  EXPECT_EQ(messages[0].raw["message"], (Json{{"type", "user"},
                                              {"session_id", ""},
                                              {"message", {{"role", "user"}, {"content", "Write a haiku"}}},
                                              {"parent_tool_use_id", nullptr}}));
  expect_no_process_left(cli);
}

TEST(AgentRuntime, WithoutAnEnvironmentInheritsTheDaemonsWithoutClaudeCode) {
  // Set in the test process so the check at the end shows the child does not inherit it.
  test::EnvGuard nested("CLAUDECODE", "1");
  test::EnvGuard marker("OBRIK_AGENT_TEST_MARKER", "present");
  FakeCli cli(Json::array({{{"emit", result_line()}}}));
  auto options = cli.options();
  // The daemon's own environment, told where to find its script and to record.
  test::EnvGuard script_var("FAKE_CLAUDE_SCRIPT", options.env->at("FAKE_CLAUDE_SCRIPT"));
  test::EnvGuard record_var("FAKE_CLAUDE_RECORD", options.env->at("FAKE_CLAUDE_RECORD"));
  options.env.reset();
  auto messages = run_fake(std::string("hi"), options);
  ASSERT_EQ(messages.size(), 1u);
  Json env = cli.record()["env"];
  EXPECT_EQ(env.value("OBRIK_AGENT_TEST_MARKER", ""), "present");
  // The inherited marker arrives, and CLAUDECODE alone is removed.
  EXPECT_FALSE(env.contains("CLAUDECODE"));
}

TEST(AgentRuntime, WritesAMessageStreamPromptAsGiven) {
  FakeCli cli(Json::array({{{"read_input", true}}, {{"emit", result_line()}}}));
  Json user = {
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content", Json::array({{{"type", "image"},
                                  {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBO"}}}},
                                 {{"type", "text"}, {"text", "What is this?"}}})}}}};
  // A vector of messages is written line for line, unchanged, instead of being wrapped as a
  // plain-string prompt is.
  auto messages = run_fake(std::vector<Json>{user}, cli.options());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].raw["message"], user);
}

TEST(AgentRuntime, ReadsAssistantAndResultMessagesAndPassesUnknownKindsThrough) {
  Json assistant = {
      {"type", "assistant"},
      {"session_id", "sess-1"},
      {"message",
       {{"role", "assistant"},
        {"content",
         Json::array({{{"type", "thinking"}, {"thinking", "Let me look"}},
                      {{"type", "text"}, {"text", "Reading the file"}},
                      {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "Read"}, {"input", {{"file_path", "a.txt"}}}},
                      {{"type", "server_widget"}, {"novel", true}}})}}}};
  // Five steps give four messages: the empty raw line yields none, and the unknown
  // rate_limit_event kind still comes through.
  FakeCli cli(Json::array({{{"emit", {{"type", "system"}, {"subtype", "init"}, {"session_id", "sess-1"}}}},
                           {{"raw", ""}},
                           {{"emit", assistant}},
                           {{"emit", {{"type", "rate_limit_event"}, {"whatever", Json::array({1, 2})}}}},
                           {{"emit", result_line()}}}));
  auto messages = run_fake(std::string("go"), cli.options());
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].type, "system");
  EXPECT_EQ(messages[0].session_id, "sess-1");

  const auto& a = messages[1];
  ASSERT_TRUE(a.is_assistant());
  ASSERT_EQ(a.content.size(), 4u);
  EXPECT_EQ(a.content[0].type, "thinking");
  EXPECT_EQ(a.content[0].text, "Let me look");
  EXPECT_EQ(a.content[1].text, "Reading the file");
  EXPECT_EQ(a.content[2].type, "tool_use");
  EXPECT_EQ(a.content[2].id, "tu_1");
  EXPECT_EQ(a.content[2].name, "Read");
  EXPECT_EQ(a.content[2].input, (Json{{"file_path", "a.txt"}}));
  // A content block of an unknown type is kept, with its type, not dropped.
  EXPECT_EQ(a.content[3].type, "server_widget");

  EXPECT_EQ(messages[2].type, "rate_limit_event");
  EXPECT_EQ(messages[2].raw["whatever"], Json::array({1, 2}));

  const auto& r = messages[3];
  ASSERT_TRUE(r.is_result());
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.result, "done");
  EXPECT_EQ(r.usage, (Json{{"input_tokens", 3}, {"output_tokens", 4}}));
  EXPECT_EQ(r.total_cost_usd, 0.25);
  EXPECT_EQ(r.duration_ms, 1234);
  EXPECT_EQ(r.session_id, "sess-1");
  expect_no_process_left(cli);
}

TEST(AgentRuntime, AnErrorResultWithoutTextAndAFailingExitIsStillAResult) {
  // The real CLI exits with status 1 after reporting an API error as a result.
  FakeCli cli(Json::array(
      {{{"emit", {{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"session_id", "s"}}}},
       {{"exit", 1}}}));
  // Exit status 1 after a result does not turn the run into an AgentProcessFailed.
  auto messages = run_fake(std::string("go"), cli.options());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].is_error);
  // With no "result" field in the line, the optional result stays empty.
  EXPECT_FALSE(messages[0].result.has_value());
}

// --- in-process tool servers -------------------------------------------------------------------

std::shared_ptr<AgentToolServer> review_server(std::vector<Json>* calls) {
  // Three tools: add_comment records its input and answers, refuse answers with is_error, and
  // broken throws.
  AgentTool add_comment{
      "add_comment",
      "Adds a comment",
      {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}},
      [calls](Json input) -> Awaitable<Json> {
        calls->push_back(input);
        co_return Json{{"content", Json::array({{{"type", "text"}, {"text", "added " + input.value("text", "")}}})}};
      }};
  AgentTool refuse{
      "refuse", "Always refuses", Json::object(), [](Json) -> Awaitable<Json> {
        co_return Json{{"content", Json::array({{{"type", "text"}, {"text", "not allowed"}}})}, {"is_error", true}};
      }};
  AgentTool broken{"broken", "Always throws", Json::object(), [](Json) -> Awaitable<Json> {
                     // The unreachable co_return is what makes this lambda a coroutine, so the
                     // throw happens inside the awaited call.
                     throw std::runtime_error("No cloud config; cannot dispatch tool calls");
                     co_return Json();
                   }};
  return std::make_shared<AgentToolServer>("plan_review", std::vector<AgentTool>{add_comment, refuse, broken});
}

// Builds one script step: the CLI sends an mcp_message control request for the named server.
Json mcp(const std::string& server, Json message) {
  return {{"control", {{"subtype", "mcp_message"}, {"server_name", server}, {"message", std::move(message)}}}};
}

TEST(AgentRuntime, AnswersTheControlProtocolOfInProcessToolServers) {
  Json call = {{"jsonrpc", "2.0"}, {"method", "tools/call"}};
  FakeCli cli(Json::array({
      mcp("plan_review",
          {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-11-25"}}}}),
      mcp("plan_review", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}),
      mcp("plan_review", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}),
      mcp("plan_review", {{"jsonrpc", "2.0"},
                          {"id", 2},
                          {"method", "tools/call"},
                          {"params", {{"name", "add_comment"}, {"arguments", {{"text", "nice"}}}}}}),
      mcp("plan_review", {{"jsonrpc", "2.0"},
                          {"id", 3},
                          {"method", "tools/call"},
                          {"params", {{"name", "refuse"}, {"arguments", Json::object()}}}}),
      mcp("plan_review", {{"jsonrpc", "2.0"},
                          {"id", 4},
                          {"method", "tools/call"},
                          {"params", {{"name", "broken"}, {"arguments", Json::object()}}}}),
      mcp("plan_review", {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/call"}, {"params", {{"name", "missing"}}}}),
      mcp("elsewhere", {{"jsonrpc", "2.0"}, {"id", 6}, {"method", "tools/list"}}),
      {{"control", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}}}},
      {{"emit", result_line()}},
      // Input stays open until the result and is closed right after it.
      {{"wait_eof", true}},
      {{"emit", {{"type", "fake_after_eof"}}}},
  }));
  std::vector<Json> calls;
  auto options = cli.options();
  // Registering a tool server keeps the run's input open until the result, so every control
  // request can still be answered.
  options.tool_servers["plan_review"] = review_server(&calls);

  auto messages = run_fake(std::string("review"), options);

  std::vector<Json> responses;
  for (const auto& m : messages) {
    if (m.type == "fake_control_response") {
      // The script reports "eof" in a response if input closed before it got an answer, so no
      // response may carry it.
      ASSERT_FALSE(m.raw.contains("eof")) << "input closed before an answer: " << m.raw.dump();
      responses.push_back(m.raw["response"]);
    }
  }
  // Nine requests: seven to plan_review, one to the unregistered "elsewhere" and one can_use_tool.
  // Their ids are numbered fake-1 to fake-9 in order.
  ASSERT_EQ(responses.size(), 9u);
  for (std::size_t i = 0; i < responses.size(); ++i)
    EXPECT_EQ(responses[i]["request_id"], "fake-" + std::to_string(i + 1));
  auto mcp_response = [&](std::size_t i) { return responses[i]["response"]["mcp_response"]; };

  EXPECT_EQ(responses[0]["subtype"], "success");
  EXPECT_EQ(mcp_response(0)["id"], 0);
  EXPECT_EQ(mcp_response(0)["result"]["serverInfo"]["name"], "plan_review");
  EXPECT_TRUE(mcp_response(0)["result"]["capabilities"].contains("tools"));
  // The id-less notification is still acknowledged with success.
  EXPECT_EQ(responses[1]["subtype"], "success");

  Json tools = mcp_response(2)["result"]["tools"];
  // The three tools are listed in registration order, each with its schema under inputSchema.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (Json{{"name", "add_comment"},
                            {"description", "Adds a comment"},
                            {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}));

  EXPECT_EQ(mcp_response(3),
            (Json{{"jsonrpc", "2.0"},
                  {"id", 2},
                  {"result", {{"content", Json::array({{{"type", "text"}, {"text", "added nice"}}})}}}}));
  EXPECT_EQ(calls, (std::vector<Json>{Json{{"text", "nice"}}}));
  // refuse's is_error comes back as the MCP field isError.
  EXPECT_EQ(mcp_response(4)["result"]["isError"], true);
  // A handler that throws becomes a failed tool call the CLI shows the model; the run goes on.
  EXPECT_EQ(mcp_response(5)["error"]["message"], "No cloud config; cannot dispatch tool calls");
  // Response 5 answers the call with id 4, the broken tool; its exception text becomes the
  // JSON-RPC error message.
  EXPECT_EQ(mcp_response(5)["id"], 4);
  // A call to a tool the server does not have gets an error.
  EXPECT_TRUE(mcp_response(6).contains("error"));
  // Both the request to an unregistered server and the can_use_tool request get the error subtype.
  EXPECT_EQ(responses[7]["subtype"], "error");
  EXPECT_EQ(responses[8]["subtype"], "error");

  // The message after wait_eof arrives last, which shows that input was closed after the result
  // and the stream was read to the end.
  EXPECT_EQ(messages.back().type, "fake_after_eof");
  expect_no_process_left(cli);
}

TEST(AgentRuntime, WithoutToolServersClosesInputAfterThePrompt) {
  // If input stayed open after the prompt, wait_eof would block until the 60s idle timeout and the
  // run would fail.
  FakeCli cli(Json::array({{{"read_input", true}}, {{"wait_eof", true}}, {{"emit", result_line()}}}));
  auto messages = run_fake(std::string("hello"), cli.options());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].is_result());
}

// --- failures ---------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  Json steps;
  std::function<void(AgentOptions&)> adjust;
  std::function<void(const std::exception_ptr&)> check;
};

template <class E>
std::function<void(const std::exception_ptr&)> expect_error(std::function<void(const E&)> more = nullptr) {
  return [more](const std::exception_ptr& e) {
    ASSERT_TRUE(e) << "the run did not fail";
    try {
      std::rethrow_exception(e);
    } catch (const E& err) {
      if (more) more(err);
    } catch (const std::exception& other) {
      // Any other std::exception fails the test with its message.
      ADD_FAILURE() << "unexpected error: " << other.what();
    }
  };
}

class AgentRunFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AgentRunFailure, EndsTheRunWithItsErrorAndNoProcessLeft) {
  const auto& c = GetParam();
  FakeCli cli(c.steps);
  auto options = cli.options();
  // adjust lets a case change the limits, such as the buffer size or the idle timeout.
  if (c.adjust) c.adjust(options);
  std::exception_ptr error;
  try {
    run_fake(std::string("go"), options);
  } catch (...) {
    error = std::current_exception();
  }
  c.check(error);
  // Every failure must still leave no process, child or group member behind.
  expect_no_process_left(cli);
}

INSTANTIATE_TEST_SUITE_P(
    BadCli, AgentRunFailure,
    ::testing::Values(
        FailureCase{"ExitsAtOnce", Json::array({{{"stderr", "Error: invalid API key\n"}}, {{"exit", 3}}}), nullptr,
                    expect_error<AgentProcessFailed>([](const AgentProcessFailed& e) {
                      EXPECT_EQ(e.exit_code, 3);
                      EXPECT_NE(e.stderr_text.find("invalid API key"), std::string::npos);
                      EXPECT_NE(std::string(e.what()).find("status 3"), std::string::npos);
                    })},
        FailureCase{"DiesMidRun",
                    Json::array({{{"spawn_sleeper", true}},
                                 {{"emit", {{"type", "assistant"}, {"message", {{"content", Json::array()}}}}}},
                                 {{"kill_self", SIGKILL}}}),
                    nullptr, expect_error<AgentProcessFailed>([](const AgentProcessFailed& e) {
                      // 128 + 9 = 137: a process killed by SIGKILL is reported with the shell's
                      // convention for deaths by signal.
                      EXPECT_EQ(e.exit_code, 128 + SIGKILL);
                    })},
        FailureCase{"WritesALineThatIsNotJson",
                    Json::array({{{"raw", R"({"type": "assistant", "message": )"}},
                                 {{"spawn_sleeper", true}},
                                 {{"hang", true}}}),
                    nullptr, expect_error<AgentProtocolError>()},
        FailureCase{"WritesALineOverTheBufferLimit",
                    Json::array({{{"spawn_sleeper", true}}, {{"long_line", 5000}}, {{"hang", true}}}),
                    [](AgentOptions& o) { o.max_buffer_size = 1024; },
                    expect_error<AgentBufferOverflow>([](const AgentBufferOverflow& e) {
                      EXPECT_NE(std::string(e.what()).find("1024"), std::string::npos);
                    })},
        FailureCase{"NeverAnswers",
                    Json::array({{{"ignore_sigterm", true}}, {{"spawn_sleeper", true}}, {{"hang", true}}}),
                    [](AgentOptions& o) { o.idle_timeout = 300ms; }, expect_error<AgentTimeout>()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentRuntime, SkipsDiagnosticLinesThatAreNotJson) {
  FakeCli cli(Json::array({{{"raw", "[SandboxDebug] starting"}}, {{"emit", result_line()}}}));
  // Unlike the truncated object in WritesALineThatIsNotJson, this line is skipped and the run ends
  // normally with only the result.
  auto messages = run_fake(std::string("go"), cli.options());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].is_result());
}

TEST(AgentRuntime, StartFailuresAreDistinctKinds) {
  FakeCli cli(Json::array());
  auto missing = cli.options();
  missing.cli_path = cli.dir() / "no-such-claude";
  // A missing binary and a missing working directory fail run itself, each with its own exception
  // type.
  EXPECT_THROW(test::run_sync(agent_runtime().run(std::string("go"), missing)), AgentCliNotFound);

  auto bad_dir = cli.options();
  bad_dir.cwd = cli.dir() / "no-such-directory";
  EXPECT_THROW(test::run_sync(agent_runtime().run(std::string("go"), bad_dir)), AgentStartError);

  AgentRuntime nowhere(cli.dir() / "no-such-claude");
  // available is false for a runtime given a path that does not exist and true for the scripted
  // binary.
  EXPECT_FALSE(nowhere.available());
  AgentRuntime fake(std::filesystem::path(OBRIK_FAKE_CLAUDE));
  EXPECT_TRUE(fake.available());
}

// --- ending a run early -----------------------------------------------------------------------

TEST(AgentRuntime, CloseEndsAProcessThatIgnoresItsInputAndSigterm) {
  // close has to end a process that neither reads its input nor obeys SIGTERM, along with its
  // sleeper.
  FakeCli cli(Json::array({{{"ignore_sigterm", true}},
                           {{"spawn_sleeper", true}},
                           {{"emit", {{"type", "system"}, {"session_id", "s-9"}}}},
                           {{"hang", true}}}));
  test::run_sync([&]() -> Awaitable<void> {
    auto run = co_await agent_runtime().run(std::string("go"), cli.options());
    auto first = co_await run->next();
    EXPECT_TRUE(first && first->type == "system");
    EXPECT_EQ(run->session_id(), "s-9");
    co_await run->close();
    // After close, next reports the end of the stream instead of waiting.
    EXPECT_FALSE(co_await run->next());
  }());
  expect_no_process_left(cli);
}

TEST(AgentRuntime, CancellingTheReadingTaskEndsTheProcessGroup) {
  FakeCli cli(Json::array(
      {{{"spawn_sleeper", true}}, {{"emit", {{"type", "system"}, {"session_id", "s-1"}}}}, {{"hang", true}}}));
  bool got_first = false;
  // A named lambda: the coroutine reads its captures for as long as it runs.
  auto reader = [&]() -> Awaitable<void> {
    auto run = co_await agent_runtime().run(std::string("go"), cli.options());
    while (auto m = co_await run->next()) got_first = true;
  };
  auto task = core::spawn_task("reader", reader());
  ASSERT_TRUE(test::run_loop_until([&] { return got_first; }, 20s));
  const pid_t pid = cli.pid();
  ASSERT_TRUE(alive(pid));
  // Cancelling the task that reads the run must end the process and its whole group; the run is
  // never closed explicitly.
  task->cancel();
  ASSERT_TRUE(test::run_loop_until([&] { return task->done(); }, 20s));
  EXPECT_TRUE(test::run_loop_until([&] { return !alive(pid) && !group_alive(pid); }, 20s));
  for (pid_t child : cli.children()) EXPECT_FALSE(alive(child));
}

TEST(AgentRuntime, CloseLetsTheProcessFinishWritingBeforeAnySignal) {
  // The real CLI writes its session file when its input ends; a signal sent too early loses the
  // conversation's last message there.
  FakeCli cli(Json::array({{{"wait_eof", true}}, {{"sleep_ms", 300}}, {{"touch", (cli_flush_marker()).string()}}}));
  // Clears a marker left by an earlier run, so the check below proves this run wrote it.
  std::filesystem::remove(cli_flush_marker());
  std::vector<Json> calls;
  auto options = cli.options();
  options.tool_servers["plan_review"] = review_server(&calls);  // keeps input open until close()
  // A 20s grace is far longer than the script's 300ms, so a kill before the marker appears would
  // show that close signalled too early.
  options.stop_grace = 20s;
  test::run_sync([&]() -> Awaitable<void> {
    auto run = co_await agent_runtime().run(std::string("go"), options);
    co_await run->close();
  }());
  EXPECT_TRUE(std::filesystem::exists(cli_flush_marker()));
  std::filesystem::remove(cli_flush_marker());
  expect_no_process_left(cli);
}

}  // namespace
}  // namespace obrik::agent
