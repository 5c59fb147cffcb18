/*
 * Reads fields from a JSON request record one at a time. Each accessor looks up its key and checks
 * the value's type. On a mismatch it appends an error object to errors_ and returns the fallback
 * or nullopt, so the caller can keep reading and collect every problem in one pass. The caller
 * must call finish() after the last accessor, before trusting any returned value. record_ is held
 * by reference, so the Json must outlive the reader.
 */
#include "core/record.h"

#include <cmath>

#include "core/http.h"

namespace obrik::core {

RecordReader::RecordReader(const Json& record, std::string where) : record_(record), where_(std::move(where)) {}

const Json* RecordReader::lookup(const std::string& key) const {
  // A record that is not an object makes every key look absent: required_string reports "missing",
  // and the *_or accessors quietly return their fallbacks.
  if (!record_.is_object()) return nullptr;
  auto it = record_.find(key);
  return it == record_.end() ? nullptr : &*it;
}

void RecordReader::fail(const std::string& key, const std::string& msg, const std::string& type) {
  // Example: where_ "body" and key "name" give loc ["body", "name"].
  Json e{{"type", type}, {"loc", Json::array({where_, key})}, {"msg", msg}};
  // "input" is attached only when the key exists, so "missing" errors carry none.
  if (auto* v = lookup(key)) e["input"] = *v;
  errors_.push_back(std::move(e));
}

void RecordReader::finish() const {
  if (!errors_.empty()) throw HttpError(422, errors_);
}

std::string RecordReader::required_string(const std::string& key) {
  auto* v = lookup(key);
  if (!v) {
    fail(key, "Field required", "missing");
    // The empty string is only a placeholder; finish() will throw before it should be used.
    return {};
  }
  if (!v->is_string()) {
    fail(key, "Input should be a valid string", "string_type");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::optional_string(const std::string& key) {
  auto* v = lookup(key);
  // Here null counts as absent. In string_or, null is a present non-string and fails.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail(key, "Input should be a valid string", "string_type");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::string RecordReader::string_or(const std::string& key, std::string fallback) {
  auto* v = lookup(key);
  if (!v) return fallback;
  if (!v->is_string()) {
    fail(key, "Input should be a valid string", "string_type");
    return fallback;
  }
  return v->get<std::string>();
}

std::optional<long long> RecordReader::optional_integer(const std::string& key) {
  auto* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  // A float is accepted only when it is finite and has no fraction (3.0 gives 3, 3.5 fails).
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && std::floor(d) == d) return static_cast<long long>(d);
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      long long n = std::stoll(s, &used);
      // The whole string must be consumed: "42" gives 42, "42x" stops at 2 of 3 characters and
      // fails. Out-of-range or non-numeric strings throw and are caught, then fall through to the
      // error below.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  fail(key, "Input should be a valid integer", "int_type");
  return std::nullopt;
}

long long RecordReader::integer_or(const std::string& key, long long fallback) {
  // Absent returns the fallback with no error. Null reaches optional_integer, which returns
  // nullopt, also with no error. An invalid value records an error and still yields the fallback.
  if (!lookup(key)) return fallback;
  return optional_integer(key).value_or(fallback);
}

double RecordReader::number_or(const std::string& key, double fallback) {
  auto* v = lookup(key);
  if (!v) return fallback;
  // Integer JSON values are converted to double. Null is not a number here and fails.
  if (v->is_number()) return v->get<double>();
  fail(key, "Input should be a valid number", "float_type");
  return fallback;
}

std::optional<bool> RecordReader::optional_boolean(const std::string& key) {
  auto* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  fail(key, "Input should be a valid boolean", "bool_type");
  return std::nullopt;
}

bool RecordReader::boolean_or(const std::string& key, bool fallback) {
  // Absent or null gives the fallback without an error; any non-boolean records bool_type.
  if (!lookup(key)) return fallback;
  return optional_boolean(key).value_or(fallback);
}

std::vector<std::string> RecordReader::string_list_or(const std::string& key, std::vector<std::string> fallback) {
  auto* v = lookup(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_array()) {
    fail(key, "Input should be a valid list", "list_type");
    return fallback;
  }
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) {
      fail(key, "Input should be a list of strings", "string_type");
      // One non-string item rejects the whole list; no partial list is returned.
      return fallback;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<Json> RecordReader::optional_object(const std::string& key) {
  auto* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    fail(key, "Input should be a valid dictionary", "dict_type");
    return std::nullopt;
  }
  return *v;
}

std::optional<Json> RecordReader::any(const std::string& key) {
  auto* v = lookup(key);
  // A present null comes back as a Json null, not nullopt.
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace obrik::core
