#include "repos/worktrees.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/util.h"
#include "repos/git.h"
#include "repos/paths.h"
#include "repos/repo_manager.h"

namespace obrik::repos {
namespace fs = std::filesystem;

namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string git_error_text(const GitResult& r, const std::string& command) {
  if (r.timed_out) return command + " timed out";
  auto err = trimmed(r.err);
  if (!err.empty()) return err;
  auto out = trimmed(r.out);
  if (!out.empty()) return out;
  return command + " failed with exit status " + std::to_string(r.exit_code);
}

}  // namespace

std::string safe_worktree_name(const std::string& name) {
  std::string s = name;
  replace_all(s, "/", "-");
  replace_all(s, " ", "_");
  replace_all(s, "..", "_");
  return s;
}

std::vector<std::string> parse_conflicts(const std::string& output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < output.size()) {
    auto nl = output.find('\n', start);
    std::string_view line(output.data() + start, (nl == std::string::npos ? output.size() : nl) - start);
    if (line.find("CONFLICT") != std::string_view::npos) {
      auto colon = line.rfind(':');
      if (colon != std::string_view::npos) out.emplace_back(core::trim(line.substr(colon + 1)));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<WorktreeEntry> parse_worktree_list(const std::string& output) {
  std::vector<WorktreeEntry> out;
  std::size_t start = 0;
  while (start < output.size()) {
    auto nl = output.find('\n', start);
    std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.rfind("worktree ", 0) == 0) {
      out.push_back(WorktreeEntry{line.substr(9), std::nullopt, std::nullopt});
    } else if (!out.empty() && line.rfind("HEAD ", 0) == 0) {
      out.back().head = line.substr(5);
    } else if (!out.empty() && line.rfind("branch ", 0) == 0) {
      auto ref = line.substr(7);
      if (ref.rfind("refs/heads/", 0) == 0) ref = ref.substr(11);
      out.back().branch = ref;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

Json merge_result_json(const MergeResult& r) {
  return Json{{"success", r.success}, {"message", r.message}, {"conflicts", r.conflicts}};
}

Json worktree_entry_json(const WorktreeEntry& e) {
  Json j{{"path", e.path}};
  if (e.head) j["head"] = *e.head;
  if (e.branch) j["branch"] = *e.branch;
  return j;
}

Awaitable<std::string> RepoManager::create_worktree(std::string repo_path, std::string branch_name,
                                                    std::string worktree_name, std::optional<std::string> base_branch) {
  if (!path_exists(repo_path)) throw RepoNotFound("Repository not found: " + repo_path);
  if (worktree_name.empty() || worktree_name == ".") {
    throw std::invalid_argument("Invalid worktree name: '" + worktree_name + "'");
  }
  // Absolute, so no path reaches git looking like an option.
  const fs::path repo = fs::absolute(fs::path(repo_path));
  const fs::path dir = repo / WORKTREES_DIR;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directory(dir, ec);
    if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  }
  const std::string worktree_path = (dir / worktree_name).string();
  const std::string base = base_branch.value_or("HEAD");

  // An existing branch is reused as it stands; the failure of `git branch` says just that.
  std::vector<std::string> args1{"branch", branch_name, base};
  co_await run_git(repo, std::move(args1));
  std::vector<std::string> args2{"worktree", "add", worktree_path, branch_name};
  auto added = co_await run_git(repo, std::move(args2));
  if (!added.ok()) throw std::runtime_error(git_error_text(added, "git worktree add"));
  core::logger("repos")->info("Created worktree at {} on branch {} (base={})", worktree_path, branch_name, base);
  co_return worktree_path;
}

Awaitable<void> RepoManager::cleanup_worktree(std::string worktree_path) {
  std::error_code ec;
  if (!fs::exists(expand_user(worktree_path), ec)) co_return;
  // Resolved first, so a link inside .obrik-worktrees that points elsewhere is judged by its target.
  const fs::path path(resolve_path(worktree_path));
  if (path.parent_path().filename() != WORKTREES_DIR) {
    throw NotAWorktree("Refusing to remove " + worktree_path + ": not inside a " + WORKTREES_DIR + " directory");
  }
  const fs::path main_repo = path.parent_path().parent_path();
  auto log = core::logger("repos");
  std::string failure;
  try {
    std::vector<std::string> args3{"worktree", "remove", path.string(), "--force"};
    auto r = co_await run_git(main_repo, std::move(args3));
    if (r.ok()) {
      log->info("Removed worktree at {}", path.string());
      co_return;
    }
    failure = git_error_text(r, "git worktree remove");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log->warn("Git worktree remove failed: {}, cleaning up manually", failure);
  fs::remove_all(path, ec);
  try {
    std::vector<std::string> args4{"worktree", "prune"};
    co_await run_git(main_repo, std::move(args4));
  } catch (const std::exception&) {
  }
}

Awaitable<MergeResult> RepoManager::merge_worktree(std::string repo_path, std::string branch_name,
                                                   std::string target_branch) {
  const fs::path repo(repo_path);
  MergeResult result;
  std::vector<std::string> args5{"checkout", target_branch};
  auto checkout = co_await run_git(repo, std::move(args5));
  if (!checkout.ok()) {
    result.message = "Command 'git checkout " + target_branch + "' failed with exit status " +
                     std::to_string(checkout.exit_code) +
                     (trimmed(checkout.err).empty() ? "" : ": " + trimmed(checkout.err));
    co_return result;
  }
  std::vector<std::string> args6{"merge", branch_name, "--no-ff", "-m", "Merge " + branch_name};
  auto merge = co_await run_git(repo, std::move(args6));
  if (!merge.ok()) {
    if (merge.out.find("CONFLICT") != std::string::npos || merge.err.find("CONFLICT") != std::string::npos) {
      // Left in progress on purpose: the user resolves the conflict in the main working copy.
      result.message = "Merge conflicts detected";
      result.conflicts = parse_conflicts(merge.out);
      for (auto& c : parse_conflicts(merge.err)) result.conflicts.push_back(std::move(c));
    } else {
      auto err = merge.timed_out ? std::string("git merge timed out") : trimmed(merge.err);
      result.message = err.empty() ? "Merge failed" : err;
    }
    co_return result;
  }
  core::logger("repos")->info("Merged {} into {}", branch_name, target_branch);
  result.success = true;
  result.message = "Successfully merged " + branch_name;
  co_return result;
}

Awaitable<std::vector<WorktreeEntry>> RepoManager::list_worktrees(std::string repo_path) {
  std::vector<std::string> args7{"worktree", "list", "--porcelain"};
  auto r = co_await run_git(fs::path(repo_path), std::move(args7));
  if (!r.ok()) co_return std::vector<WorktreeEntry>{};
  co_return parse_worktree_list(r.out);
}

}  // namespace obrik::repos
