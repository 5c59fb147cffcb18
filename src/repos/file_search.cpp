/*
 * Finds repository source files whose paths contain a query and answers them as JSON. Candidates
 * come from `git ls-files -z` filtered by extension. When git fails or cannot start,
 * walk_code_files lists them instead on a worker thread. filter_search_results then selects and
 * caps them, and each kept path is answered both absolute and relative.
 */
#include "repos/file_search.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/util.h"
#include "repos/file_index.h"
#include "repos/git.h"
#include "repos/paths.h"
#include "repos/worker.h"

namespace obrik::repos {
namespace fs = std::filesystem;
namespace {

// Extensions are stored without their dot and compared exactly by is_code_file, so "App.TSX" is
// not a code file.
constexpr std::array<std::string_view, 32> CODE_EXTENSIONS{
    "c",    "h",    "cs",   "go",   "js",   "kt",   "md",    "py",     "rb",     "rs",     "ts",
    "cpp",  "css",  "hpp",  "jsx",  "mdx",  "php",  "sql",   "tsx",    "vue",    "yml",    "html",
    "java", "json", "less", "scss", "toml", "yaml", "swift", "prisma", "svelte", "graphql"};

constexpr std::array<std::string_view, 11> FALLBACK_IGNORE{".git",        ".next",       ".venv",       ".mypy_cache",
                                                           ".ruff_cache", "dist",        "venv",        "build",
                                                           "coverage",    "__pycache__", "node_modules"};

// `needle_lower` must already be lower-case; only ASCII letters of the haystack are folded. For
// example, "src/App.tsx" holds "app" at index 4.
bool contains_ci(std::string_view haystack, std::string_view needle_lower) {
  if (needle_lower.size() > haystack.size()) return false;
  const std::size_t last = haystack.size() - needle_lower.size();
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t k = 0;
    for (; k < needle_lower.size(); ++k) {
      char c = haystack[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle_lower[k]) break;
    }
    if (k == needle_lower.size()) return true;
  }
  return false;
}

}  // namespace

bool is_code_file(std::string_view rel_path) {
  auto slash = rel_path.rfind('/');
  auto name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  auto ext = name.substr(dot + 1);
  return std::find(CODE_EXTENSIONS.begin(), CODE_EXTENSIONS.end(), ext) != CODE_EXTENSIONS.end();
}

std::vector<std::string> walk_code_files(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // directory_options::none leaves links to directories unfollowed, and an unreadable root gives
  // an empty list.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return out;
  const fs::path base(root);
  for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;  // keep what was found so far
    const auto& entry = *it;
    std::error_code tec;
    // A link to a directory passes is_directory but not this test, and then fails is_regular_file,
    // so it is skipped entirely.
    if (entry.is_directory(tec) && !entry.is_symlink(tec)) {
      auto name = entry.path().filename().string();
      if (std::find(FALLBACK_IGNORE.begin(), FALLBACK_IGNORE.end(), name) != FALLBACK_IGNORE.end()) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!entry.is_regular_file(tec)) continue;
    auto rel = entry.path().lexically_relative(base).string();
    if (is_code_file(rel)) out.push_back(std::move(rel));
  }
  return out;
}

std::vector<std::string> filter_search_results(std::vector<std::string> paths, const std::string& query,
                                               long long limit) {
  std::vector<std::string> kept;
  // A negative limit keeps nothing.
  const std::size_t cap = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  // An empty query keeps all paths, sorted, before the cap. A non-empty query stops scanning once
  // `cap` matches are found, keeping listing order. For example, limit 2 and query "Foo" over
  // "a/foo.py", "b.py", "FOO.ts", "x/foo.go" keep "a/foo.py" and "FOO.ts".
  if (query.empty()) {
    std::sort(paths.begin(), paths.end());
    kept = std::move(paths);
  } else {
    const auto needle = core::to_lower(query);
    for (auto& p : paths) {
      if (kept.size() >= cap) break;
      if (contains_ci(p, needle)) kept.push_back(std::move(p));
    }
  }
  if (kept.size() > cap) kept.resize(cap);
  return kept;
}

Awaitable<Json> search_files(std::string repo_path, std::string query, long long limit) {
  if (!is_directory(repo_path)) co_return Json{{"files", Json::array()}, {"error", "Path not found"}};

  std::vector<std::string> candidates;
  bool listed = false;
  try {
    // -z: names exactly as stored, without git's quoting of unusual characters.
    std::vector<std::string> args1{"ls-files", "-z"};
    auto r = co_await run_git(repo_path, std::move(args1), LS_FILES_TIMEOUT);
    // Outside a git working copy git exits non-zero, so `listed` stays false and the walk runs.
    if (r.ok()) {
      listed = true;
      std::size_t start = 0;
      // Each name ends with a NUL, so the last one moves `start` to the end of the output and the
      // loop stops.
      while (start < r.out.size()) {
        auto end = r.out.find('\0', start);
        if (end == std::string::npos) end = r.out.size();
        std::string_view name(r.out.data() + start, end - start);
        if (!name.empty() && is_code_file(name)) candidates.emplace_back(name);
        start = end + 1;
      }
    }
  } catch (const std::exception&) {
    // git cannot run here: walk instead.
  }
  if (!listed) {
    // The lambda holds its own copy of the path for the worker thread.
    auto walk = [repo_path]() { return walk_code_files(repo_path); };
    candidates = co_await run_on_worker(std::move(walk));
  }

  auto kept = filter_search_results(std::move(candidates), query, limit);
  Json files = Json::array();
  const fs::path base(repo_path);
  for (auto& rel : kept)
    files.push_back(Json{{"path", utf8_safe((base / rel).string())}, {"relativePath", utf8_safe(rel)}});
  co_return Json{{"files", std::move(files)}};
}

}  // namespace obrik::repos
