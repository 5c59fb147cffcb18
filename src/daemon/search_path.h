#pragma once
// Start-up: make tools such as git, gh and claude findable when the daemon was started with a
// reduced PATH (for example by the desktop shell's development tooling).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace obrik::daemon {

// The candidate directories for this system and home, in order (existing or not).
std::vector<std::string> search_path_candidates(const std::filesystem::path& home);

// `old_path` with the existing candidates moved in front (in candidate order), empty entries and
// later copies of a candidate dropped. `exists` decides which candidates count.
std::string augmented_path(const std::string& old_path, const std::vector<std::string>& candidates,
                           const std::function<bool(const std::string&)>& exists);

// Applies augmented_path to this process's PATH (set only when it changes).
void augment_search_path();

}  // namespace obrik::daemon
