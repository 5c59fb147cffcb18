#pragma once
// Worktrees live in "{repo}/.obrik-worktrees/{name}", one per plan execution, so an agent's edits
// never touch the user's checked-out working copy until the user merges them.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace obrik::repos {

inline constexpr const char* WORKTREES_DIR = ".obrik-worktrees";

struct MergeResult {
  bool success = false;
  std::string message;
  std::vector<std::string> conflicts;
};

struct WorktreeEntry {
  std::string path;
  std::optional<std::string> head;
  std::optional<std::string> branch;  // absent on a detached worktree
};

// A worktree removal refused because the directory is not inside ".obrik-worktrees".
struct NotAWorktree : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One path component from a request value: "/" → "-", blanks → "_", ".." → "_", in that order.
std::string safe_worktree_name(const std::string& name);

// Conflict entries of a merge's output: the text after the last ":" of each line holding
// "CONFLICT" and ":", trimmed.
std::vector<std::string> parse_conflicts(const std::string& output);

// Entries of `git worktree list --porcelain`, the main working copy first.
std::vector<WorktreeEntry> parse_worktree_list(const std::string& output);

Json merge_result_json(const MergeResult& r);
Json worktree_entry_json(const WorktreeEntry& e);

}  // namespace obrik::repos
