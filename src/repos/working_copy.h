#pragma once
// The ordinary git workflow on a working copy: status, stage, unstage, commit, push, pull and the
// branch list. Each operation answers git's own words when git refuses.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::repos {

struct FileState {
  std::string path;
  char index_status = ' ';
  char worktree_status = ' ';
};

struct StatusLists {
  std::vector<FileState> staged;
  std::vector<FileState> unstaged;
  std::vector<FileState> untracked;
};

// Splits `git status --porcelain=v1 -u` output; a file changed in both index and working tree
// lands in both lists. The output must not be trimmed first: the leading blank is a column.
StatusLists parse_porcelain_status(const std::string& output);

struct BranchList {
  std::vector<std::string> locals;
  std::vector<std::string> remotes;  // origin's branches that have no local namesake
};

// Splits `git branch -a --format %(refname:short)` output.
BranchList parse_branch_list(const std::string& output);

// The repository a working-copy request names: resolved, or HttpError 400
// "Not a git repository: {repo_path}" (the path as sent).
std::string require_git_repo(const std::string& repo_path);

// Each takes the resolved repository path and answers the endpoint's JSON, or throws HttpError.
Awaitable<Json> git_status(std::string repo);
Awaitable<Json> git_stage(std::string repo, std::vector<std::string> paths);
Awaitable<Json> git_unstage(std::string repo, std::vector<std::string> paths);
Awaitable<Json> git_commit(std::string repo, std::string message, bool stage_all);
Awaitable<Json> git_push(std::string repo, std::optional<std::string> branch, std::string remote);
Awaitable<Json> git_pull(std::string repo);
Awaitable<Json> git_list_branches(std::string repo);

}  // namespace obrik::repos
