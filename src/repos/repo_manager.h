#pragma once
// RepoManager: the in-memory file indexes of the registered repositories, which registered
// repository holds a given path, and the worktree operations. One instance per process; it lives
// on the event loop and takes no locks. Indexes are built on a worker thread and swapped in whole
// on the loop, so a reader holding an index sees the old one or the new one, never half of one.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/loop.h"
#include "repos/file_index.h"
#include "repos/worktrees.h"

namespace obrik::repos {

using IndexPtr = std::shared_ptr<const RepoIndex>;

// "Repository not registered: ..." / "Repository not found: ...".
struct RepoNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RepoManager {
 public:
  // The process-wide manager; the first call fills a placeholder for every configured repository.
  static RepoManager& instance();
  // Forgets every index, as a restart would (tests).
  static void reset();

  // Every index held, in insertion order.
  std::vector<IndexPtr> list_repos() const;
  // The index held under exactly `path`, or null.
  IndexPtr get_index(const std::string& path) const;
  // The registered repository that holds `path` (the innermost one), or nullopt.
  std::optional<std::string> find_repo_for_path(const std::string& path) const;

  // Builds the index of `path` and stores it under that path, replacing any earlier one.
  Awaitable<IndexPtr> add_repo(std::string path);
  // Moves the entry of `old_path` to `new_path`, rebuilding it there. Throws RepoNotFound.
  Awaitable<IndexPtr> update_repo_path(std::string old_path, std::string new_path);
  // Drops the entry. Throws RepoNotFound ("Repository not found: {path}").
  void remove_repo(const std::string& path);
  // Rebuilds and stores the index of a held path. Throws RepoNotFound.
  Awaitable<IndexPtr> reindex(std::string path);

  // Worktree operations (defined in worktrees.cpp). Nothing about worktrees is kept in memory:
  // git's own worktree list is the record.
  Awaitable<std::string> create_worktree(std::string repo_path, std::string branch_name, std::string worktree_name,
                                         std::optional<std::string> base_branch = std::nullopt);
  Awaitable<void> cleanup_worktree(std::string worktree_path);
  Awaitable<MergeResult> merge_worktree(std::string repo_path, std::string branch_name,
                                        std::string target_branch = "main");
  Awaitable<std::vector<WorktreeEntry>> list_worktrees(std::string repo_path);

  // Stores `index` under its path (a placeholder when a build failed after registration).
  void put(IndexPtr index);

 private:
  RepoManager();
  Awaitable<IndexPtr> build(std::string path);
  std::vector<std::pair<std::string, IndexPtr>>::iterator find(const std::string& path);
  std::vector<std::pair<std::string, IndexPtr>>::const_iterator find(const std::string& path) const;
  // Stores a finished build unless a later build of the same path began meanwhile.
  void store_if_latest(const std::string& path, unsigned long long build_id, IndexPtr index);

  std::vector<std::pair<std::string, IndexPtr>> repos_;
  std::map<std::string, unsigned long long> latest_build_;
  unsigned long long next_build_ = 0;
};

// {"path", "name", "git_remote_url", "files", "total_files", "total_size", "indexed_at"}.
Json repo_index_json(const RepoIndex& index, const std::string& name, const std::optional<std::string>& remote_url);

}  // namespace obrik::repos
