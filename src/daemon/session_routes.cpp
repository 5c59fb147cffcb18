/*
 * Exposes the job registry over HTTP: a listing of running jobs with their count, and cancellation
 * by id with a fallback canceller for ids the registry cannot cancel.
 */
#include "daemon/session_routes.h"

#include "core/log.h"
#include "daemon/session_registry.h"

namespace obrik::daemon {

void install_session_routes(Application& app) {
  auto g = app.group("sessions");
  g.get(
      "/sessions",
      [](core::HttpRequest&) -> Awaitable<Json> {
        Json sessions = session_registry().get_active();
        // The count is read before the array is moved into the answer.
        const auto count = sessions.size();
        co_return Json{{"sessions", std::move(sessions)}, {"count", count}};
      },
      "List running background jobs");
  g.post(
      "/sessions/{session_id}/cancel",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        const std::string session_id = req.param("session_id");
        auto& registry = session_registry();
        bool cancelled = registry.cancel(session_id);
        // The fallback is asked whenever the registry answers false, which covers an id whose task
        // had already finished as well as an unknown one.
        if (!cancelled && registry.fallback_canceller()) cancelled = registry.fallback_canceller()(session_id);
        if (!cancelled) co_return Json{{"status", "not_found"}};
        core::logger("routes.sessions")->info("[sessions] Cancelled session {}", session_id);
        co_return Json{{"status", "cancelled"}};
      },
      "Cancel a background job");
}

}  // namespace obrik::daemon
