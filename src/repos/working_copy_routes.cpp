#include "core/http.h"
#include "core/record.h"
#include "repos/routes.h"
#include "repos/working_copy.h"

namespace obrik::repos {

void add_working_copy_routes(core::RouteGroup& g) {
  g.post(
      "/git-status",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo = r.required_string("repo_path");
        r.finish();
        co_return co_await git_status(require_git_repo(repo));
      },
      "Working-copy status");

  g.post(
      "/git-stage",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo = r.required_string("repo_path");
        auto paths = r.string_list_or("paths");
        r.finish();
        co_return co_await git_stage(require_git_repo(repo), std::move(paths));
      },
      "Stage files");

  g.post(
      "/git-unstage",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo = r.required_string("repo_path");
        auto paths = r.string_list_or("paths");
        r.finish();
        co_return co_await git_unstage(require_git_repo(repo), std::move(paths));
      },
      "Unstage files");

  g.post(
      "/git-commit",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo = r.required_string("repo_path");
        auto message = r.required_string("message");
        auto stage_all = r.boolean_or("stage_all", false);
        r.finish();
        co_return co_await git_commit(require_git_repo(repo), std::move(message), stage_all);
      },
      "Commit");

  g.post(
      "/git-push",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo = r.required_string("repo_path");
        auto branch = r.optional_string("branch");
        auto remote = r.string_or("remote", "origin");
        r.finish();
        auto resolved = require_git_repo(repo);
        co_return co_await git_push(std::move(resolved), std::move(branch), std::move(remote));
      },
      "Push");

  g.post(
      "/git-pull",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo = r.required_string("repo_path");
        r.finish();
        co_return co_await git_pull(require_git_repo(repo));
      },
      "Pull (fast-forward only)");

  g.post(
      "/git-list-branches",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo = r.required_string("repo_path");
        r.finish();
        co_return co_await git_list_branches(require_git_repo(repo));
      },
      "List branches");
}

}  // namespace obrik::repos
