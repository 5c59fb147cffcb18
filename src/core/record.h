#pragma once
// Reading a JSON request record field by field. Problems are collected and reported together as
// one 422 answer whose detail lists each field ("loc", "msg", "type"), as API clients expect.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace obrik::core {

class RecordReader {
 public:
  // `where` is the first element of each error's location ("body" or "query").
  explicit RecordReader(const Json& record, std::string where = "body");

  std::string required_string(const std::string& key);
  std::optional<std::string> optional_string(const std::string& key);  // null and absent give nullopt
  std::string string_or(const std::string& key, std::string fallback);
  long long integer_or(const std::string& key, long long fallback);
  std::optional<long long> optional_integer(const std::string& key);
  double number_or(const std::string& key, double fallback);
  bool boolean_or(const std::string& key, bool fallback);
  std::optional<bool> optional_boolean(const std::string& key);
  std::vector<std::string> string_list_or(const std::string& key, std::vector<std::string> fallback = {});
  std::optional<Json> optional_object(const std::string& key);
  // Any value, unchecked.
  std::optional<Json> any(const std::string& key);

  // Adds a custom problem for `key`.
  void fail(const std::string& key, const std::string& msg, const std::string& type = "value_error");
  // Throws HttpError(422) listing every problem found so far.
  void finish() const;
  bool ok() const { return errors_.empty(); }

 private:
  const Json* lookup(const std::string& key) const;
  const Json& record_;
  std::string where_;
  Json errors_ = Json::array();
};

}  // namespace obrik::core
