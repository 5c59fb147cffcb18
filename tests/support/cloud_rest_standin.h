#pragma once
// A local stand-in for the cloud's REST API: records every request and answers with what a test
// scripted for its method and path (200 and {} otherwise). Plain HTTP on 127.0.0.1; lives on
// core::event_loop().
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"

namespace obrik::test {

class CloudRestStandIn {
 public:
  struct Request {
    std::string method;
    std::string path;  // decoded, without the query
    std::string target;
    core::Headers headers;
    std::string body;
    Json json() const;  // the body parsed (null when it is not JSON)
  };

  CloudRestStandIn();
  ~CloudRestStandIn();
  CloudRestStandIn(const CloudRestStandIn&) = delete;
  CloudRestStandIn& operator=(const CloudRestStandIn&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the value for cloud.api_url.
  std::string base_url() const;

  // Answers `method` `path` with `status` and `body` from now on.
  void answer(const std::string& method, const std::string& path, int status, Json body = Json::object());
  const std::vector<Request>& requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace obrik::test
