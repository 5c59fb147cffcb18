/*
 * Builds the list of slash commands by scanning fixed places under the home directory and an
 * optional repository, then parsing each markdown file into a SlashCommand. collect_slash_commands
 * visits, in order, the user's invocable skills, the plugin skills and commands named in
 * installed_plugins.json, the user's commands directory, and the repository's .claude/commands.
 * Within each directory, entries are sorted by path. parse_command_file separates optional YAML
 * front matter from the body and takes the description from the front matter, else the first
 * heading, else a generated default. list_slash_commands runs the whole scan on a worker thread
 * and converts the result to JSON.
 */
#include "repos/slash_commands.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/log.h"
#include "core/util.h"
#include "repos/file_index.h"
#include "repos/paths.h"
#include "repos/worker.h"

namespace obrik::repos {
namespace fs = std::filesystem;
namespace {

std::string strip(std::string_view s) { return std::string(core::trim(s)); }

// The description a heading gives: the first line whose trimmed form begins with "#".
std::string heading_description(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // The length nl - start leaves out the newline. The last line, which has no newline, runs to
    // the end of the text.
    auto line =
        core::trim(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty() && line.front() == '#') {
      while (!line.empty() && line.front() == '#') line.remove_prefix(1);
      return strip(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return {};
}

// Entries of `dir` (sorted by name) that satisfy `keep`; nothing when it cannot be listed.
template <class Keep>
std::vector<fs::path> sorted_entries(const fs::path& dir, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // Iteration stops at the first error and keeps the entries already collected.
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    if (keep(*it)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> markdown_files(const fs::path& dir) {
  // The extension is compared exactly, so "NOTES.MD" is not picked up.
  return sorted_entries(dir, [](const fs::directory_entry& e) { return e.path().extension() == ".md"; });
}

// Every SKILL.md below `root`, in path order, without following links to directories.
std::vector<fs::path> skill_files_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With directory_options::none, symbolic links to directories are listed but not descended into.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return out;
  for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "SKILL.md") out.push_back(it->path());
  }
  // Sorting by full path makes the order the same whatever order the directory walk produced.
  std::sort(out.begin(), out.end());
  return out;
}

void add_plugin_commands(const fs::path& home, std::vector<SlashCommand>& out) {
  auto text = core::read_file(home / ".claude" / "plugins" / "installed_plugins.json");
  if (!text) return;
  // Parsing without exceptions means malformed JSON yields a discarded value and the plugins are
  // silently skipped.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return;
  // The first command with a given name wins within the plugin commands. Names that repeat across
  // user, plugin and project commands are all kept.
  std::set<std::string> seen;
  auto add = [&](std::optional<SlashCommand> cmd) {
    if (cmd && seen.insert(cmd->name).second) out.push_back(std::move(*cmd));
  };
  for (auto& [key, installs] : plugins->items()) {
    // Example: key "tools@market" gives plugin "tools". A key without "@" is used whole, because
    // substr with npos takes everything.
    const std::string plugin = key.substr(0, key.find('@'));
    if (!installs.is_array()) continue;
    for (const auto& install : installs) {
      if (!install.is_object()) continue;
      auto ip = install.find("installPath");
      if (ip == install.end() || !ip->is_string()) continue;
      const fs::path root(ip->get<std::string>());
      if (!repos::is_directory(root)) continue;
      for (const auto& skill : skill_files_below(root)) {
        // A skill is named after its folder. For example, ".../review/SKILL.md" in plugin "tools"
        // becomes "tools:review".
        add(parse_command_file(skill, "skill", plugin + ":" + skill.parent_path().filename().string()));
      }
      for (const auto& file : markdown_files(root / "commands")) {
        auto stem = file.stem().string();
        // Command files whose stem starts with "_" are not offered.
        if (!stem.empty() && stem.front() == '_') continue;
        add(parse_command_file(file, "skill", plugin + ":" + stem));
      }
    }
  }
}

}  // namespace

std::optional<SlashCommand> parse_command_file(const fs::path& file, const std::string& source,
                                               std::optional<std::string> name) {
  auto text = core::read_file(file);
  // Callers skip a file that cannot be read or is not valid UTF-8.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  SlashCommand cmd;
  cmd.name = name ? *name : file.stem().string();
  cmd.content = *text;
  cmd.source = source;

  if (text->rfind("---", 0) == 0) {
    // The closing marker is the next "---" anywhere after the opening one. Example:
    // "---\ndescription: Fix\n---\nBody" gives front "\ndescription: Fix\n" and content "Body".
    auto second = text->find("---", 3);
    if (second != std::string::npos) {
      const std::string front = text->substr(3, second - 3);
      const std::string rest = text->substr(second + 3);
      try {
        YAML::Node node = YAML::Load(front);
        if (node.IsMap()) {
          auto d = node["description"];
          if (d && d.IsScalar()) cmd.description = d.Scalar();
        }
        // The content is replaced whenever the front matter loads as YAML, even when it is not a
        // map and no description was taken.
        cmd.content = strip(rest);
      } catch (const YAML::Exception&) {
        // Not YAML: the whole text stays the content.
      }
    }
  }
  // The heading search runs over the whole text, front matter included.
  if (cmd.description.empty()) cmd.description = heading_description(*text);
  if (cmd.description.empty()) cmd.description = "Run /" + cmd.name + " command";
  return cmd;
}

std::vector<SlashCommand> collect_slash_commands(const fs::path& home, const std::optional<std::string>& repo_path) {
  std::vector<SlashCommand> out;

  // User skills: only those that declare themselves invocable.
  auto skill_dirs = sorted_entries(home / ".claude" / "skills", [](const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec);
  });
  for (const auto& dir : skill_dirs) {
    auto text = core::read_file(dir / "SKILL.md");
    // This is a plain substring test on the raw text, not a read of a parsed front-matter field.
    if (!text || text->find("user-invocable: true") == std::string::npos) continue;
    // The name comes from the folder, since the file stem would be "SKILL" for every skill.
    if (auto cmd = parse_command_file(dir / "SKILL.md", "skill", dir.filename().string())) out.push_back(*cmd);
  }

  add_plugin_commands(home, out);

  for (const auto& file : markdown_files(home / ".claude" / "commands")) {
    if (auto cmd = parse_command_file(file, "user")) out.push_back(*cmd);
  }

  // An empty repoPath is treated the same as none.
  if (repo_path && !repo_path->empty()) {
    const fs::path repo(resolve_path(*repo_path));
    for (const auto& file : markdown_files(repo / ".claude" / "commands")) {
      if (auto cmd = parse_command_file(file, "project")) out.push_back(*cmd);
    }
  }
  return out;
}

Json slash_command_json(const SlashCommand& c) {
  return Json{{"name", c.name}, {"description", c.description}, {"content", c.content}, {"source", c.source}};
}

Awaitable<Json> list_slash_commands(std::optional<std::string> repo_path) {
  const fs::path home = core::home_dir();
  // home is read on the calling thread. It and repo_path are copied into the lambda that runs on
  // the worker.
  auto collect = [home, repo_path]() { return collect_slash_commands(home, repo_path); };
  auto commands = co_await run_on_worker(std::move(collect));
  Json list = Json::array();
  for (const auto& c : commands) list.push_back(slash_command_json(c));
  co_return Json{{"commands", std::move(list)}};
}

}  // namespace obrik::repos
