#pragma once
// How request paths become the paths the daemon stores and runs git in.
#include <filesystem>
#include <string>

namespace obrik::repos {

// A leading "~" or "~/" replaced by the home directory; anything else unchanged.
std::string expand_user(const std::string& path);

// The registered form of a path: "~" expanded, made absolute, symbolic links resolved (as far as
// the path exists), no trailing separator. Never throws; a path that cannot be resolved further
// is answered as far as it got.
std::string resolve_path(const std::string& path);

// Non-throwing file-system probes (a permission error counts as "no").
bool path_exists(const std::filesystem::path& p);
bool is_directory(const std::filesystem::path& p);
// The directory holds a ".git" entry: a directory, or the file a linked worktree has.
bool has_git_entry(const std::filesystem::path& dir);

// The last component of a path string ("" for "/").
std::string last_component(const std::string& path);

}  // namespace obrik::repos
