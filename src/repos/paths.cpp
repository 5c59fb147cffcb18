/*
 * Turns path strings from requests into absolute, normalized strings. It also wraps file-system
 * probes in their error_code overloads, so a failing probe answers false instead of throwing.
 */
#include "repos/paths.h"

#include <system_error>

#include "core/util.h"

namespace obrik::repos {
namespace fs = std::filesystem;

std::string expand_user(const std::string& path) {
  if (path == "~") return core::home_dir().string();
  // Only "~" alone or "~/" is expanded. For example, "~/src" becomes home/src, while "~bob/src" is
  // returned as it is.
  if (path.rfind("~/", 0) == 0) return (core::home_dir() / path.substr(2)).string();
  return path;
}

std::string resolve_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(expand_user(path)), ec);
  if (ec) p = fs::path(expand_user(path));
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  std::string s = resolved.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool has_git_entry(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / ".git", ec);
}

std::string last_component(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Example: "/a/b/" is trimmed to "/a/b" and "b" is returned. A string with no slash is returned
  // whole.
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return s;
  return s.substr(slash + 1);
}

}  // namespace obrik::repos
