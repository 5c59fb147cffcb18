/*
 * Puts the tool directories that exist on this machine in front of PATH at start-up.
 * search_path_candidates lists fixed system directories and ones under the home directory.
 * augmented_path merges the existing ones into the old value through an injected existence check,
 * and augment_search_path applies the result to the process environment.
 */
#include "daemon/search_path.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "core/util.h"

namespace obrik::daemon {

std::vector<std::string> search_path_candidates(const std::filesystem::path& home) {
#ifdef __APPLE__
  std::vector<std::string> out = {"/opt/homebrew/bin", "/usr/local/bin"};
#else
  std::vector<std::string> out = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"};
#endif
  for (const char* rel : {".local/bin", ".cargo/bin", ".bun/bin", ".pyenv/shims", ".jenv/shims"})
    out.push_back((home / rel).string());
  return out;
}

std::string augmented_path(const std::string& old_path, const std::vector<std::string>& candidates,
                           const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> front;
  for (const auto& c : candidates)
    if (exists(c) && std::find(front.begin(), front.end(), c) == front.end()) front.push_back(c);
  if (front.empty()) return old_path;
  std::string out;
  auto append = [&](const std::string& entry) {
    if (!out.empty()) out += ':';
    out += entry;
  };
  for (const auto& f : front) append(f);
  std::size_t start = 0;
  // The <= bound and the npos break let an empty or colon-ended PATH still yield its final empty
  // entry, which is then dropped; with candidates /a and /b both present, "/b::/usr/bin" becomes
  // "/a:/b:/usr/bin".
  while (start <= old_path.size()) {
    auto colon = old_path.find(':', start);
    auto entry = old_path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!entry.empty() && std::find(front.begin(), front.end(), entry) == front.end()) append(entry);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

void augment_search_path() {
  const char* current = std::getenv("PATH");
  std::string old_path = current ? current : "";
  auto updated = augmented_path(old_path, search_path_candidates(core::home_dir()), [](const std::string& dir) {
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec);
  });
  // The third argument makes setenv overwrite the existing PATH.
  if (updated != old_path) ::setenv("PATH", updated.c_str(), 1);
}

}  // namespace obrik::daemon
