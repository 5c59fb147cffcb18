/*
 * Test helpers that call the repository routes and cloud task rows in-process, as the server and
 * relay would. call_raw asks the application's router for the route, builds an HttpRequest, runs
 * the handler synchronously and turns the response or any exception into a Reply. call serialises
 * a JSON body first. The application and the task table are each built on first use and kept for
 * the life of the process, so every test shares their routes and handlers.
 */
#include "api_client.h"

#include <gtest/gtest.h>

#include "cloud/task_handlers.h"
#include "core/http.h"
#include "daemon/routes.h"
#include "repos/install.h"
#include "support/run.h"

namespace obrik::repos::testing {

daemon::Application& test_app() {
  // Built once and never freed, so it stays valid for every test in the process.
  static daemon::Application* app = [] {
    auto* a = new daemon::Application();
    daemon::install_routes(*a);
    repos::install(*a);
    return a;
  }();
  return *app;
}

Reply call_raw(const std::string& method, const std::string& path, const std::string& body,
               const std::string& content_type) {
  auto& router = test_app().router();
  auto match = router.match(method, path);
  Reply reply;
  if (!match.route) {
    // 405 when the path exists for another method, 404 when no route has this path.
    reply.status = match.path_known ? 405 : 404;
    return reply;
  }
  core::HttpRequest req;
  req.method = method;
  req.target = path;
  req.path = path;
  req.path_params = match.params;
  req.body = body;
  if (!content_type.empty()) req.headers["Content-Type"] = content_type;
  try {
    auto resp = test::run_sync(match.route->handler(req));
    reply.status = resp.status;
    // An empty response body becomes null JSON instead of a parse error.
    reply.body = resp.body.empty() ? Json() : Json::parse(resp.body);
  } catch (const core::HttpError& e) {
    reply.status = e.status;
    reply.body = Json{{"detail", e.detail}};
  } catch (const std::exception& e) {
    reply.status = 500;
    reply.unexpected = true;
    reply.body = Json{{"detail", e.what()}};
  }
  return reply;
}

Reply call(const std::string& method, const std::string& path, const Json& body) {
  return call_raw(method, path, body.dump());
}

Json run_task(const std::string& name, const Json& data) {
  // Makes sure the application exists before the task table is built.
  test_app();
  static cloud::TaskTable* table = [] {
    auto* t = new cloud::TaskTable();
    cloud::register_cloud_task_handlers(*t);
    return t;
  }();
  auto* handler = table->find(name);
  // An unknown row name fails the test and returns null JSON.
  if (!handler) {
    ADD_FAILURE() << "no task row " << name;
    return Json();
  }
  return test::run_sync((*handler)(data));
}

}  // namespace obrik::repos::testing
