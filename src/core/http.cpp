/*
 * Implements the request and response helpers handlers use. json_value checks the content type,
 * parses the body once and caches it in parsed_; json adds the object check on top of it. Failures
 * are thrown as HttpError with a status and a detail value, which for body and query errors is a
 * list of records with type, loc and msg, as in body_error and query_int.
 */
#include "core/http.h"

#include <strings.h>

#include "core/util.h"

namespace obrik::core {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // Makes "content-type" and "Content-Type" the same map key.
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HttpRequest::query_param(const std::string& name) const {
  auto it = query.find(name);
  // query is a multimap, so when a key repeats this returns one of its values, not all of them.
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// at() throws std::out_of_range for an unknown name, which dispatch turns into a 500 answer.
const std::string& HttpRequest::param(const std::string& name) const { return path_params.at(name); }

namespace {

Json body_error(const std::string& msg, const std::string& type) {
  return Json::array({Json{{"type", type}, {"loc", Json::array({"body"})}, {"msg", msg}}});
}

}  // namespace

const Json& HttpRequest::json_value() const {
  // A failed parse leaves parsed_ empty, so a later call checks and parses again and throws again.
  if (parsed_) return *parsed_;
  // A JSON body needs a JSON content type: a foreign page cannot send one without a preflight.
  auto ct = header("Content-Type").value_or("");
  // The media type is the text before ";", trimmed and lower-cased: "Application/JSON;
  // charset=utf-8" gives "application/json", and "application/vnd.api+json" is accepted as well.
  auto media = to_lower(trim(std::string_view(ct).substr(0, ct.find(';'))));
  bool is_json = media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
  if (!is_json) throw HttpError(415, "Content-Type must be application/json");
  try {
    parsed_ = Json::parse(body);
  } catch (const Json::parse_error& e) {
    throw HttpError(422, body_error(std::string("JSON decode error: ") + e.what(), "json_invalid"));
  }
  return *parsed_;
}

const Json& HttpRequest::json() const {
  const Json& v = json_value();
  if (!v.is_object()) throw HttpError(422, body_error("Input should be a valid dictionary", "dict_type"));
  return v;
}

HttpResponse HttpResponse::json(const Json& value, int status) {
  HttpResponse r;
  r.status = status;
  // The replace handler substitutes U+FFFD for invalid UTF-8 in strings, so dump does not throw on
  // it.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

HttpResponse HttpResponse::text(std::string body, int status, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// what() is the message itself for a string detail, otherwise the detail dumped as JSON.
HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
      status(status),
      detail(std::move(detail)) {}

long long query_int(const HttpRequest& req, const std::string& name, long long fallback) {
  auto v = req.query_param(name);
  if (!v) return fallback;
  try {
    std::size_t used = 0;
    // stoll skips leading whitespace and accepts a sign; the used check rejects trailing text, so
    // "12abc" (2 of 5 chars used) gives 422, while an out-of-range value throws and also ends in
    // 422.
    long long n = std::stoll(*v, &used);
    if (used == v->size()) return n;
  } catch (const std::exception&) {
  }
  throw HttpError(422, Json::array({Json{{"type", "int_parsing"},
                                         {"loc", Json::array({"query", name})},
                                         {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                                         {"input", *v}}}));
}

}  // namespace obrik::core
