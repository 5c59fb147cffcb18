#pragma once
// Calls the repository routes in-process, the way the HTTP server would dispatch them, and the
// subsystem's cloud task rows. Answers carry the status and the JSON body; an exception that is
// not an HttpError is reported as `unexpected` (the server would turn it into a bare 500).
#include <string>

#include "core/json.h"
#include "daemon/application.h"

namespace obrik::repos::testing {

struct Reply {
  int status = 0;
  Json body;
  bool unexpected = false;
  std::string detail() const { return body.is_object() && body.contains("detail") ? body["detail"].dump() : ""; }
};

// The application with the daemon's own routes and this subsystem's, built once per process.
daemon::Application& test_app();

Reply call(const std::string& method, const std::string& path, const Json& body = Json::object());
// The same with a raw body and content type (bad-input tests).
Reply call_raw(const std::string& method, const std::string& path, const std::string& body,
               const std::string& content_type = "application/json");

// Runs one cloud task row of the table as the relay would.
Json run_task(const std::string& name, const Json& data);

}  // namespace obrik::repos::testing
