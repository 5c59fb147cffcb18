/*
 * Registers the repository registry endpoints on one route group. Each handler reads its body
 * fields with a RecordReader and calls the matching registry function. Registration uses a raw
 * route so its answer can carry status 201. Browse accepts an empty body.
 */
#include "core/http.h"
#include "core/record.h"
#include "core/util.h"
#include "repos/folder_picker.h"
#include "repos/registry.h"
#include "repos/routes.h"

namespace obrik::repos {

void add_registry_routes(core::RouteGroup& g) {
  g.get(
      "", [](core::HttpRequest&) -> Awaitable<Json> { co_return list_repositories(); }, "List registered repositories");

  g.post(
      "/info",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto path = r.required_string("path");
        r.finish();
        // The path is passed as sent, and get_repo_info resolves it itself.
        co_return co_await get_repo_info(path);
      },
      "Validate a repository path");

  g.raw(
      "POST", "",
      [](core::HttpRequest& req) -> Awaitable<core::HttpResponse> {
        core::RecordReader r(req.json());
        auto path = r.required_string("path");
        auto project = r.optional_string("cloud_project_id");
        r.finish();
        // The 201 status applies to both a new registration and the answer for an already
        // configured path.
        co_return core::HttpResponse::json(co_await add_repository(path, project), 201);
      },
      "Register a repository");

  g.post(
      "/update-path",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto old_path = r.required_string("old_path");
        auto new_path = r.required_string("new_path");
        r.finish();
        co_return co_await update_repository_path(old_path, new_path);
      },
      "Move a registered repository");

  g.del(
      "",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto path = r.required_string("path");
        r.finish();
        // remove_repository matches the string exactly, so "/a/b/" does not find a repository
        // registered as "/a/b".
        co_return remove_repository(path);
      },
      "Unregister a repository");

  g.post(
      "/sync",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto path = r.required_string("path");
        r.finish();
        // Like removal, sync matches the path exactly as sent, with no resolving.
        co_return co_await sync_repository(path);
      },
      "Re-index a repository");

  g.post(
      "/browse",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        std::optional<std::string> start;
        // The body is optional here: no body opens the dialog at its default place.
        if (!core::trim(req.body).empty()) {
          core::RecordReader r(req.json());
          start = r.optional_string("startPath");
          r.finish();
        }
        // With no body, start stays nullopt and browse_folder receives no starting folder.
        co_return folder_choice_json(co_await browse_folder(start));
      },
      "Open the folder dialog");
}

}  // namespace obrik::repos
