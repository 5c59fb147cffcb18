/*
 * Mounts two POST routes. Each reads named fields from the JSON body with a RecordReader, passes
 * them to the file search or the slash-command listing coroutine, and returns that coroutine's
 * JSON unchanged.
 */
#include "core/http.h"
#include "core/record.h"
#include "repos/file_search.h"
#include "repos/routes.h"
#include "repos/slash_commands.h"

namespace obrik::repos {

void add_lookup_routes(core::RouteGroup& repos, core::RouteGroup& files) {
  files.post(
      "/search",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        auto repo = r.required_string("repoPath");
        auto query = r.string_or("query", "");
        // A missing query searches with the empty string, and a missing limit becomes 500.
        auto limit = r.integer_or("limit", 500);
        r.finish();
        co_return co_await search_files(std::move(repo), std::move(query), limit);
      },
      "Search a repository's source files by name");

  repos.post(
      "/slash-commands",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader r(req.json());
        // Unlike the search route, the repository is optional here, so the user's own commands can
        // be listed without naming a repository.
        auto repo = r.optional_string("repoPath");
        r.finish();
        co_return co_await list_slash_commands(std::move(repo));
      },
      "List slash commands");
}

}  // namespace obrik::repos
