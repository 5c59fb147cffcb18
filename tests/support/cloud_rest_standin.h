#pragma once
// A local stand-in for the cloud's REST API: records every request and answers with what a test
// scripted for its method and path, 200 and {} otherwise. Plain HTTP on 127.0.0.1; lives on
// core::event_loop().
#include "support/api_standin.h"

namespace obrik::test {

class CloudRestStandIn : public ApiStandIn {
 public:
  CloudRestStandIn() {
    otherwise([](const Request&) { return core::HttpResponse::json(Json::object()); });
  }

  // Answers `method` `path` with `status` and `body` from now on.
  void answer(const std::string& method, const std::string& path, int status, Json body = Json::object()) {
    ApiStandIn::answer(method, path, status, std::move(body));
  }
};

}  // namespace obrik::test
