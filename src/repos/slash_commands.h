#pragma once
// Discovery of the slash commands a user could run in Claude Code for a repository: the user's
// own skills and commands, those of installed plugins, and the repository's project commands.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::repos {

struct SlashCommand {
  std::string name;
  std::string description;
  std::string content;
  std::string source;  // "skill", "user" or "project"
};

// One command file. `name` defaults to the file name without its extension. A file that is not
// readable UTF-8 yields nothing; front matter that is not valid YAML is left in the content.
std::optional<SlashCommand> parse_command_file(const std::filesystem::path& file, const std::string& source,
                                               std::optional<std::string> name = std::nullopt);

// Every command, in discovery order, for `home` (the user's home directory) and an optional
// repository path (resolved here). Touches only the file system.
std::vector<SlashCommand> collect_slash_commands(const std::filesystem::path& home,
                                                 const std::optional<std::string>& repo_path);

// {"commands": [...]}; the walk runs on a worker thread.
Awaitable<Json> list_slash_commands(std::optional<std::string> repo_path);

Json slash_command_json(const SlashCommand& c);

}  // namespace obrik::repos
