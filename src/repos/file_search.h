#pragma once
// Fast file-name search over a repository's source files, for the pickers of the chat and spec
// editors. Tracked files come from `git ls-files`; a directory that is not a git working copy is
// walked instead.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::repos {

inline constexpr auto LS_FILES_TIMEOUT = std::chrono::seconds(5);

// Whether the file name's extension (text after its last ".", case-sensitive) is a source one.
bool is_code_file(std::string_view rel_path);

// Relative paths of the source files below `root` whose directories avoid the fallback ignore
// set; symbolic links to directories are not followed. A walk error ends it with what was found.
std::vector<std::string> walk_code_files(const std::string& root);

// Keeps the paths holding `query` (any letter case) in listing order, or, for an empty query,
// sorts them all; then keeps the first `limit`.
std::vector<std::string> filter_search_results(std::vector<std::string> paths, const std::string& query,
                                               long long limit);

// {"files": [{"path", "relativePath"}, ...]} or {"files": [], "error": "Path not found"}.
Awaitable<Json> search_files(std::string repo_path, std::string query, long long limit);

}  // namespace obrik::repos
