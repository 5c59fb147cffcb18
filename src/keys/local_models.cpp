/*
 * Lists the local Ollama server's model names and turns every failure into an answer marked
 * unavailable instead of an exception.
 */
#include "keys/local_models.h"

#include "core/http_client.h"
#include "core/log.h"
#include "keys/service_urls.h"

namespace obrik::keys {
namespace {

Awaitable<Json> fetch_local_model_names(Clock::duration timeout) {
  core::HttpClientRequest req;
  req.url = local_ollama_url() + "/api/tags";
  req.headers["User-Agent"] = "obrik-daemon/1.0";
  req.timeout = timeout;
  auto resp = co_await core::http_fetch(std::move(req));
  if (resp.status < 200 || resp.status > 299) throw std::runtime_error("HTTP " + std::to_string(resp.status));
  Json body = resp.json();
  Json names = Json::array();
  // at() throws when "models" or a model's "name" is absent, and get<std::string> throws on a
  // non-string name; these, like a non-2xx status, land in the catch below.
  const Json& models = body.at("models");
  if (!models.is_array()) throw std::runtime_error("\"models\" is not a list");
  for (const Json& m : models) names.push_back(m.at("name").get<std::string>());
  co_return names;
}

}  // namespace

Awaitable<Json> list_local_models_direct(Clock::duration timeout) {
  try {
    Json names = co_await fetch_local_model_names(timeout);
    co_return Json{{"models", std::move(names)}, {"available", true}};
  } catch (const std::exception& e) {
    core::logger("ollama")->debug("Local Ollama not reachable: {}", e.what());
  }
  // Reached only after a failure, with an empty list.
  co_return Json{{"models", Json::array()}, {"available", false}};
}

}  // namespace obrik::keys
