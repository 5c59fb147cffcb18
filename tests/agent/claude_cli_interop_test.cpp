// The agent runtime against the real Claude Code CLI, pointed at a local stand-in of the Anthropic
// Messages API: fully offline, with a throw-away HOME. The CLI comes from OBRIK_TEST_CLAUDE_CLI or
// from the cache that scripts/install-claude-cli.sh fills; without it these tests skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/agent_runtime.h"
#include "agent/internal_sessions.h"
#include "agent_test_util.h"
#include "core/process.h"
#include "core/task.h"
#include "core/util.h"
#include "support/messages_standin.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace obrik::agent {
namespace {

using testing::alive;
using testing::group_alive;
using testing::read_all;

constexpr const char* CLI_VERSION = "2.1.347";
constexpr const char* MODEL = "claude-sonnet-4-6";

std::optional<std::filesystem::path> installed_cli() {
  if (const char* explicit_cli = std::getenv("OBRIK_TEST_CLAUDE_CLI"); explicit_cli && *explicit_cli) {
    return core::find_program(explicit_cli);
  }
  const char* cache = std::getenv("OBRIK_CACHE_DIR");
  std::filesystem::path base = cache && *cache ? std::filesystem::path(cache) : core::home_dir() / ".cache" / "obrik";
  return core::find_program((base / ("claude-code-" + std::string(CLI_VERSION)) / "node_modules/.bin/claude").string());
}

// The texts of every tool_result block in a Messages request.
std::vector<Json> tool_results(const Json& request) {
  std::vector<Json> out;
  for (const auto& msg : request.value("messages", Json::array())) {
    if (!msg.is_object() || !msg.contains("content") || !msg["content"].is_array()) continue;
    for (const auto& b : msg["content"]) {
      if (b.is_object() && b.value("type", "") == "tool_result") out.push_back(b);
    }
  }
  return out;
}

bool mentions(const Json& value, const std::string& text) { return value.dump().find(text) != std::string::npos; }

class ClaudeCliInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = installed_cli();
    if (!cli_) {
      GTEST_SKIP() << "Claude Code CLI " << CLI_VERSION
                   << " not installed: run scripts/install-claude-cli.sh or set OBRIK_TEST_CLAUDE_CLI";
    }
    std::filesystem::create_directories(home_ / "work");
  }

  AgentOptions options() const {
    std::map<std::string, std::string> env = {
        {"HOME", home_.path().string()},
        {"PATH", core::current_environment()["PATH"]},
        {"ANTHROPIC_BASE_URL", api_.base_url()},
        {"ANTHROPIC_API_KEY", "sk-ant-test-dummy"},
        {"DISABLE_TELEMETRY", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_MAX_RETRIES", "1"},
    };
    // As root the CLI refuses bypassPermissions outside a sandbox it is told about.
    if (::geteuid() == 0) env["IS_SANDBOX"] = "1";
    AgentOptions o;
    o.cli_path = *cli_;
    o.env = mark_internal(env);
    o.cwd = home_ / "work";
    o.model = MODEL;
    o.max_turns = 6;
    o.max_buffer_size = 16 * 1024 * 1024;
    o.stop_grace = 5s;
    o.idle_timeout = 120s;  // a guard against a hanging test, not a check
    return o;
  }

  std::vector<AgentMessage> run(AgentPrompt prompt, AgentOptions o) {
    return test::run_sync([&]() -> Awaitable<std::vector<AgentMessage>> {
      auto r = co_await agent_runtime().run(std::move(prompt), std::move(o));
      co_return co_await read_all(*r);
    }());
  }

  static const AgentMessage* find_result(const std::vector<AgentMessage>& ms) {
    for (const auto& m : ms) {
      if (m.is_result()) return &m;
    }
    return nullptr;
  }

  std::optional<std::filesystem::path> cli_;
  test::TempDir home_{"obrik-claude-home"};
  test::MessagesStandIn api_;
};

TEST_F(ClaudeCliInterop, TextAnswer) {
  api_.respond([](const Json&) { return test::sse_text_reply("Hello from the stand-in", MODEL, 12, 7); });
  auto o = options();
  o.system_prompt = "You are the Obrik test agent.";
  o.allowed_tools = std::vector<std::string>{};

  auto messages = run(std::string("Say hello"), o);

  std::string text;
  for (const auto& m : messages) {
    if (!m.is_assistant()) continue;
    for (const auto& b : m.content) {
      if (b.type == "text") text += b.text;
    }
  }
  EXPECT_EQ(text, "Hello from the stand-in");
  const AgentMessage* result = find_result(messages);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->is_error);
  EXPECT_EQ(result->result, "Hello from the stand-in");
  EXPECT_TRUE(core::is_uuid(result->session_id)) << result->session_id;
  EXPECT_EQ(result->usage.value("input_tokens", -1), 12);
  EXPECT_EQ(result->usage.value("output_tokens", -1), 7);
  EXPECT_TRUE(result->total_cost_usd.has_value());
  EXPECT_TRUE(result->duration_ms.has_value());

  auto requests = api_.message_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(api_.requests()[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(requests[0]["stream"], true);
  EXPECT_EQ(requests[0]["model"], MODEL);
  EXPECT_TRUE(mentions(requests[0]["system"], "You are the Obrik test agent."));
  EXPECT_TRUE(mentions(test::last_user_blocks(requests[0]), "Say hello"));
  // An empty allowed-tools list offers the model nothing.
  EXPECT_TRUE(requests[0].value("tools", Json::array()).empty()) << requests[0]["tools"].dump();
  // Nothing but the stand-in was asked for anything.
  for (const auto& r : api_.requests()) EXPECT_EQ(r.path, "/v1/messages") << r.method << " " << r.target;
}

// A model that loads the daemon's tool when it is deferred behind ToolSearch (the CLI defers MCP
// tools), calls it once, then answers with what the tool said.
test::MessagesStandIn::Responder tool_calling_model(const std::string& tool) {
  auto counter = std::make_shared<int>(0);
  return [tool, counter](const Json& req) {
    const std::string id = "toolu_standin_" + std::to_string(++*counter);
    Json last = test::last_user_blocks(req);
    const Json* result = nullptr;
    for (const auto& b : last) {
      if (b.value("type", "") == "tool_result") result = &b;
    }
    if (result && !mentions(*result, "tool_reference")) {
      return test::sse_text_reply("The tool said: " + result->dump(), MODEL);
    }
    bool offered = false;
    for (const auto& t : req.value("tools", Json::array())) offered = offered || t.value("name", "") == tool;
    if (offered || result) return test::sse_tool_use_reply(id, tool, {{"text", "hello"}}, MODEL);
    return test::sse_tool_use_reply(id, "ToolSearch", {{"query", "select:" + tool}, {"max_results", 5}}, MODEL);
  };
}

struct ToolCase {
  const char* name;
  bool handler_fails;
};

class ClaudeCliToolCall : public ClaudeCliInterop, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ClaudeCliToolCall, DaemonToolAnswersReachTheModel) {
  const bool fails = GetParam().handler_fails;
  api_.respond(tool_calling_model("mcp__daemon__echo"));
  std::vector<Json> inputs;
  AgentTool echo{
      "echo",
      "Echoes the text back",
      {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}},
      [&inputs, fails](Json input) -> Awaitable<Json> {
        inputs.push_back(input);
        if (fails) throw std::runtime_error("the cloud is unreachable");
        co_return Json{{"content", Json::array({{{"type", "text"}, {"text", "echo: " + input.value("text", "")}}})}};
      }};
  auto o = options();
  o.tool_servers["daemon"] = std::make_shared<AgentToolServer>("daemon", std::vector<AgentTool>{echo});
  o.allowed_tools = std::vector<std::string>{"mcp__daemon__echo"};
  o.permission_mode = "bypassPermissions";

  auto messages = run(std::string("Please use the echo tool"), o);

  EXPECT_EQ(inputs, (std::vector<Json>{Json{{"text", "hello"}}}));
  bool saw_tool_use = false;
  for (const auto& m : messages) {
    for (const auto& b : m.content)
      saw_tool_use = saw_tool_use || (b.type == "tool_use" && b.name == "mcp__daemon__echo");
  }
  EXPECT_TRUE(saw_tool_use);

  // The tool's answer (or its failure) went back to the model in the next request.
  auto requests = api_.message_requests();
  ASSERT_GE(requests.size(), 2u);
  auto results = tool_results(requests.back());
  ASSERT_FALSE(results.empty());
  const Json& answer = results.back();
  if (fails) {
    EXPECT_EQ(answer.value("is_error", false), true) << answer.dump();
    EXPECT_TRUE(mentions(answer, "the cloud is unreachable")) << answer.dump();
  } else {
    EXPECT_FALSE(answer.value("is_error", false)) << answer.dump();
    EXPECT_TRUE(mentions(answer, "echo: hello")) << answer.dump();
  }
  const AgentMessage* result = find_result(messages);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->is_error);
  EXPECT_TRUE(result->result && result->result->starts_with("The tool said:"));
}

INSTANTIATE_TEST_SUITE_P(Handler, ClaudeCliToolCall,
                         ::testing::Values(ToolCase{"Answers", false}, ToolCase{"Fails", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClaudeCliInterop, ASecondRunResumesTheFirstSession) {
  int turn = 0;
  api_.respond(
      [&](const Json&) { return test::sse_text_reply(++turn == 1 ? "First answer" : "Second answer", MODEL); });
  auto first = run(std::string("Remember the word pelican"), options());
  const AgentMessage* r1 = find_result(first);
  ASSERT_NE(r1, nullptr);
  const std::string session = r1->session_id;
  ASSERT_FALSE(session.empty());

  auto o = options();
  o.resume = session;
  auto second = run(std::string("Which word?"), o);
  const AgentMessage* r2 = find_result(second);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->session_id, session);
  EXPECT_EQ(r2->result, "Second answer");

  auto requests = api_.message_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The resumed conversation carries the first turn.
  EXPECT_TRUE(mentions(requests[1]["messages"], "Remember the word pelican"));
  EXPECT_TRUE(mentions(requests[1]["messages"], "First answer"));
  EXPECT_TRUE(mentions(requests[1]["messages"], "Which word?"));
}

TEST_F(ClaudeCliInterop, AnApiErrorGivesAnErrorResult) {
  api_.respond([](const Json&) { return test::api_error_reply(500, "api_error", "stand-in is broken"); });
  auto messages = run(std::string("Say hello"), options());
  const AgentMessage* result = find_result(messages);
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->is_error);
  EXPECT_TRUE(result->result && result->result->find("stand-in is broken") != std::string::npos) << result->raw.dump();
}

TEST_F(ClaudeCliInterop, CancellingMidStreamLeavesNoProcessBehind) {
  api_.respond([](const Json&) {
    auto reply = test::sse_text_reply("too late", MODEL);
    reply.delay = 120s;  // the model never gets to answer
    return reply;
  });
  auto o = options();
  o.stop_grace = 1s;
  pid_t pid = -1;
  // A named lambda: the coroutine reads its captures for as long as it runs.
  auto reader = [&]() -> Awaitable<void> {
    auto r = co_await agent_runtime().run(std::string("Say hello"), o);
    pid = r->pid();
    while (co_await r->next()) {
    }
  };
  auto task = core::spawn_task("interop-reader", reader());
  ASSERT_TRUE(test::run_loop_until([&] { return !api_.message_requests().empty(); }, 60s)) << "the CLI never asked";
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  task->cancel();
  ASSERT_TRUE(test::run_loop_until([&] { return task->done(); }, 30s));
  EXPECT_TRUE(test::run_loop_until([&] { return !alive(pid) && !group_alive(pid); }, 30s));
}

}  // namespace
}  // namespace obrik::agent
