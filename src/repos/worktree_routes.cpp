#include <filesystem>

#include "core/http.h"
#include "core/log.h"
#include "core/record.h"
#include "repos/git.h"
#include "repos/paths.h"
#include "repos/repo_manager.h"
#include "repos/routes.h"

namespace obrik::repos {
namespace {

auto log() { return core::logger("repos"); }

}  // namespace

void add_worktree_routes(core::RouteGroup& repos, core::RouteGroup& worktrees) {
  repos.post(
      "/worktree",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo_path = r.required_string("repo_path");
        auto branch = r.required_string("branch_name");
        auto execution_id = r.required_string("execution_id");
        auto base = r.optional_string("base_branch");
        r.finish();
        refuse_option(branch, "branch name");
        if (base) refuse_option(*base, "base branch");
        std::string path;
        try {
          path = co_await RepoManager::instance().create_worktree(repo_path, branch, safe_worktree_name(execution_id),
                                                                  base);
        } catch (const RepoNotFound& e) {
          throw core::HttpError(400, e.what());
        } catch (const std::invalid_argument& e) {
          throw core::HttpError(400, e.what());
        } catch (const std::exception& e) {
          log()->error("Failed to create worktree: {}", e.what());
          throw core::HttpError(500, e.what());
        }
        co_return Json{{"path", path}, {"branch", branch}, {"execution_id", execution_id}};
      },
      "Create a worktree for an execution");

  repos.del(
      "/worktree",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto path = r.required_string("worktree_path");
        r.finish();
        try {
          co_await RepoManager::instance().cleanup_worktree(path);
        } catch (const NotAWorktree& e) {
          throw core::HttpError(400, e.what());
        } catch (const std::exception& e) {
          log()->error("Failed to cleanup worktree: {}", e.what());
          throw core::HttpError(500, e.what());
        }
        co_return Json{{"success", true}};
      },
      "Remove a worktree");

  repos.post(
      "/worktree/merge",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo_path = r.required_string("repo_path");
        auto branch = r.required_string("branch_name");
        auto target = r.string_or("target_branch", "main");
        r.finish();
        refuse_option(branch, "branch name");
        refuse_option(target, "target branch");
        try {
          co_return merge_result_json(co_await RepoManager::instance().merge_worktree(repo_path, branch, target));
        } catch (const std::exception& e) {
          log()->error("Failed to merge worktree: {}", e.what());
          throw core::HttpError(500, e.what());
        }
      },
      "Merge a worktree's branch");

  repos.post(
      "/worktrees",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo_path = r.required_string("repo_path");
        r.finish();
        try {
          Json out = Json::array();
          for (const auto& e : co_await RepoManager::instance().list_worktrees(repo_path)) {
            out.push_back(worktree_entry_json(e));
          }
          co_return out;
        } catch (const std::exception& e) {
          log()->error("Failed to list worktrees: {}", e.what());
          throw core::HttpError(500, e.what());
        }
      },
      "List a repository's worktrees");

  worktrees.post(
      "",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo_path = r.required_string("repoPath");
        auto branch = r.required_string("branchName");
        auto plan_id = r.optional_string("planId");
        auto base = r.optional_string("baseBranch");
        r.finish();
        if (!path_exists(repo_path)) throw core::HttpError(400, "Repository path does not exist: " + repo_path);
        refuse_option(branch, "branch name");
        if (base) refuse_option(*base, "base branch");
        auto name = safe_worktree_name(branch);
        if (name.empty()) name = safe_worktree_name(plan_id.value_or(""));
        std::string path;
        try {
          path = co_await RepoManager::instance().create_worktree(repo_path, branch, name, base);
        } catch (const RepoNotFound& e) {
          throw core::HttpError(400, e.what());
        } catch (const std::invalid_argument& e) {
          throw core::HttpError(400, e.what());
        } catch (const std::exception& e) {
          log()->error("Failed to create worktree: {}", e.what());
          throw core::HttpError(500, std::string("Failed to create worktree: ") + e.what());
        }
        log()->info("Created worktree at {} on branch {}", path, branch);
        co_return Json{{"path", path}, {"branchName", branch}};
      },
      "Create a worktree for a plan");

  worktrees.del(
      "/{worktree_path:path}",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        const std::string path = req.param("worktree_path");
        if (!path_exists(path)) co_return Json{{"status", "not_found"}, {"path", path}};
        try {
          co_await RepoManager::instance().cleanup_worktree(path);
        } catch (const NotAWorktree& e) {
          throw core::HttpError(400, e.what());
        } catch (const std::exception& e) {
          log()->warn("Failed to remove worktree {}: {}", path, e.what());
          throw core::HttpError(500, std::string("Failed to remove worktree: ") + e.what());
        }
        log()->info("Removed worktree at {}", path);
        co_return Json{{"status", "removed"}, {"path", path}};
      },
      "Remove a worktree by path");
}

}  // namespace obrik::repos
