#pragma once
// The loopback client through which cloud tasks reach the daemon's own HTTP endpoints, so a task
// and a desktop-shell request run the same code.
#include <string>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::daemon {

// Posts `body` as JSON to http://{daemon.host}:{port}{endpoint} (time-out 900 s) and returns the
// parsed answer. An answer with status >= 400 becomes {"error": body text or "HTTP {code}",
// "status_code": code}. Connection failures and time-outs propagate as exceptions.
// `method` is "POST" unless a caller needs another.
Awaitable<Json> call_local_api(const std::string& endpoint, const Json& body, const std::string& method = "POST");

}  // namespace obrik::daemon
