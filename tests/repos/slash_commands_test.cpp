// Slash-command discovery: the command-file description rules, user skills, plugins, user and
// project commands, and files that are not UTF-8 or hold broken YAML.
#include "repos/slash_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api_client.h"
#include "repo_fixture.h"

namespace obrik::repos::testing {
namespace {

namespace fs = std::filesystem;

using SlashCommandTest = RepoTest;

// When no other rule gives a description, the fallback is "Run /<name> command", with the name
// taken from the file stem.
TEST(CommandFile, DescriptionRules) {
  struct Case {
    const char* text;
    const char* description;
    const char* content;  // nullptr: the whole text
  };
  // Front-matter description wins. Otherwise the first Markdown heading of any level is used,
  // trimmed and even if indented. YAML that fails to parse leaves the whole text as content. A
  // list, or an empty description, is still stripped from the content but falls back. A single
  // "---" line is not front matter.
  const std::vector<Case> cases{
      {"Just do it.\n", "Run /deploy command", nullptr},
      {"---\ndescription: Deploy the app\n---\n\nSteps here.\n", "Deploy the app", "Steps here."},
      {"---\nname: x\n---\n# Heading text\nBody\n", "Heading text", "# Heading text\nBody"},
      {"intro\n  ## Second level  \n# later\n", "Second level", nullptr},
      {"---\ndescription: [unclosed\n---\nbody\n", "Run /deploy command", nullptr},
      {"---\n- a list\n---\nbody\n", "Run /deploy command", "body"},
      {"---\ndescription:\n---\nbody\n", "Run /deploy command", "body"},
      {"--- only one marker\n# Title\n", "Title", nullptr},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    // Each case overwrites the same deploy.md, so the name stays "deploy".
    auto file = dir.write("deploy.md", c.text);
    auto cmd = parse_command_file(file, "user");
    ASSERT_TRUE(cmd) << c.text;
    EXPECT_EQ(cmd->name, "deploy");
    EXPECT_EQ(cmd->description, c.description) << c.text;
    EXPECT_EQ(cmd->content, c.content ? c.content : c.text) << c.text;
    EXPECT_EQ(cmd->source, "user");
  }
  // Bytes that are not UTF-8 make parsing yield nothing, as does a file that does not exist.
  dir.write("bad.md", std::string("# Title \xff\xfe\n"));
  EXPECT_FALSE(parse_command_file(dir / "bad.md", "user"));
  EXPECT_FALSE(parse_command_file(dir / "missing.md", "user"));
}

TEST_F(SlashCommandTest, CommandsAreCollectedInDiscoveryOrder) {
  // HOME lies inside the sandbox, so its root stands for the user's home directory.
  const auto home = sandbox.root();
  // User skills: only invocable ones, named after their directory, in name order.
  sandbox.write(home, ".claude/skills/zeta/SKILL.md", "---\ndescription: Z\nuser-invocable: true\n---\nz");
  sandbox.write(home, ".claude/skills/alpha/SKILL.md", "user-invocable: true\n# Alpha skill\n");
  sandbox.write(home, ".claude/skills/hidden/SKILL.md", "---\ndescription: H\n---\nh");
  // A loose file in the skills directory is no skill; skills are directories holding SKILL.md.
  sandbox.write(home, ".claude/skills/notes.md", "user-invocable: true");
  // A plugin with a nested skill and commands; a second installation repeats a name.
  auto plugin = sandbox.root() / "plugins/tools";
  sandbox.write(plugin, "skills/lint/SKILL.md", "---\ndescription: Lint\n---\nl");
  sandbox.write(plugin, "commands/fmt.md", "# Format\n");
  sandbox.write(plugin, "commands/_private.md", "x");
  auto plugin2 = sandbox.root() / "plugins/tools2";
  sandbox.write(plugin2, "commands/fmt.md", "# Other format\n");
  // The plugin name is the key before "@". Both installations of "tools" are listed, and the
  // "gone" installation points at a path that does not exist.
  sandbox.write(home, ".claude/plugins/installed_plugins.json",
                Json{{"plugins",
                      {{"tools@market", {{{"installPath", plugin.string()}}, {{"installPath", plugin2.string()}}}},
                       {"gone@market", {{{"installPath", (sandbox / "nowhere").string()}}}}}}}
                    .dump());
  sandbox.write(home, ".claude/commands/review.md", "Review things");
  sandbox.write(home, ".claude/commands/readme.txt", "not a command");
  auto repo = sandbox.init_repo("r");
  sandbox.write(repo, ".claude/commands/review.md", "---\ndescription: Project review\n---\nDo it");

  // "~/r" is expanded against the sandboxed HOME.
  auto r = call("POST", "/api/repos/slash-commands", {{"repoPath", "~/r"}});
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> got;
  for (const auto& c : r.body["commands"]) {
    got.push_back(c["name"].get<std::string>() + "|" + c["source"].get<std::string>() + "|" +
                  c["description"].get<std::string>());
  }
  // User skills come first by name, then plugin skills, then plugin commands, all prefixed
  // "tools:" and marked "skill". The hidden skill, _private.md, the second fmt, the .txt file and
  // the missing installation are absent. The user and project "review" are both kept.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha|skill|Alpha skill", "zeta|skill|Z", "tools:lint|skill|Lint",
                                           "tools:fmt|skill|Format", "review|user|Run /review command",
                                           "review|project|Project review"}));

  // Without a repository: no project commands.
  auto no_repo = call("POST", "/api/repos/slash-commands", {{"repoPath", nullptr}});
  // Five is the list above without the project entry.
  EXPECT_EQ(no_repo.body["commands"].size(), 5u);
}

TEST_F(SlashCommandTest, BrokenPluginListIsIgnored) {
  // A plugin list that is not JSON is skipped without failing the request.
  sandbox.write(sandbox.root(), ".claude/plugins/installed_plugins.json", "{not json");
  sandbox.write(sandbox.root(), ".claude/commands/a.md", "# A");
  auto r = call("POST", "/api/repos/slash-commands", Json::object());
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["commands"].size(), 1u);
  EXPECT_EQ(r.body["commands"][0]["description"], "A");

  // Valid JSON whose installation value is not a list is skipped the same way.
  sandbox.write(sandbox.root(), ".claude/plugins/installed_plugins.json", R"({"plugins": {"p": "not a list"}})");
  EXPECT_EQ(call("POST", "/api/repos/slash-commands", Json::object()).body["commands"].size(), 1u);
}

}  // namespace
}  // namespace obrik::repos::testing
