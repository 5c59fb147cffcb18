/*
 * Loads, merges, checks and saves the daemon's settings. A fields visitor per section and the
 * members visitor list every key in file order, and reading, writing and environment merging all
 * go through them, so they cannot disagree about keys. ConfigStore loads lazily on the first
 * get(). It reads config.json, moving an unparsable file aside, and merges it with OBRIK_
 * variables. It may turn on the capture flag through a probe, and writes back when the file was
 * missing or unparsable or the flag was set. Each setter changes the cached Settings and then
 * saves. A separate per-project key file is cached on first use and rewritten after each change.
 */
#include "daemon/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <type_traits>

#include "core/log.h"
#include "core/util.h"

#ifndef OBRIK_VERSION_STRING
// Fallback when the build does not define the version macro.
#define OBRIK_VERSION_STRING "0.2.0"
#endif

namespace obrik::daemon {
namespace {

namespace fs = std::filesystem;

// Matched case-insensitively. Its length is cut off to leave the member and field names.
constexpr const char* ENV_PREFIX = "OBRIK_";
constexpr const char* RECALLO_KEYS_FILE = "project_recallo_keys.json";

// Two-space indent and ASCII-only output. Invalid UTF-8 is replaced instead of throwing, so a save
// never fails on bad text.
std::string dump(const Json& j) { return j.dump(2, ' ', true, Json::error_handler_t::replace); }

// ---------------------------------------------------------------------------------------------
// Field lists. One visitor per section names every field in file order, so reading, writing and
// the environment merge cannot disagree about keys or their order.

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, DaemonConfig>
void fields(C& c, V&& v) {
  // C may be const or mutable, so the same list fills a section when reading and walks it when
  // writing.
  v("id", c.id);
  v("port", c.port);
  v("host", c.host);
  v("log_level", c.log_level);
  v("terminal_grace_period", c.terminal_grace_period);
  v("terminal_max_sessions", c.terminal_max_sessions);
}

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, CloudConfig>
void fields(C& c, V&& v) {
  v("api_url", c.api_url);
  v("partykit_host", c.partykit_host);
  v("token", c.token);
}

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, AIConfig>
void fields(C& c, V&& v) {
  v("default_provider", c.default_provider);
  v("context_token_limit", c.context_token_limit);
  v("model", c.model);
}

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, OllamaConfig>
void fields(C& c, V&& v) {
  v("base_url", c.base_url);
  v("is_cloud", c.is_cloud);
  v("default_model", c.default_model);
  v("timeout", c.timeout);
}

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, RecalloConfig>
void fields(C& c, V&& v) {
  v("api_url", c.api_url);
  v("api_key", c.api_key);
}

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, InvestigationsConfig>
void fields(C& c, V&& v) {
  v("auto_fix", c.auto_fix);
  v("auto_fix_branch_prefix", c.auto_fix_branch_prefix);
  v("sanitize_obrik_repo_paths", c.sanitize_obrik_repo_paths);
}

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, DiscoveryConfig>
void fields(C& c, V&& v) { v("max_concurrent_sdk_sessions", c.max_concurrent_sdk_sessions); }

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, WorkSessionsConfig>
void fields(C& c, V&& v) {
  v("idle_minutes", c.idle_minutes);
  v("capture_disabled_repos", c.capture_disabled_repos);
  v("transcript_upload_repos", c.transcript_upload_repos);
  v("claude_capture_enabled", c.claude_capture_enabled);
}

template <class C, class V>
requires std::is_same_v<std::remove_const_t<C>, RepoConfig>
void fields(C& c, V&& v) {
  v("path", c.path);
  v("cloud_project_id", c.cloud_project_id);
  v("watch_enabled", c.watch_enabled);
}

// The nine members in file order; `repos` is the one list.
template <class S, class V>
void members(S& s, V&& v) {
  // This order sets both the key order of the written file and the order in which merge visits
  // members.
  v("daemon", s.daemon);
  v("cloud", s.cloud);
  v("ai", s.ai);
  v("ollama", s.ollama);
  v("recallo", s.recallo);
  v("investigations", s.investigations);
  v("discovery", s.discovery);
  v("work_sessions", s.work_sessions);
  v("repos", s.repos);
}

// ---------------------------------------------------------------------------------------------
// Conversion of JSON values to field types. Lenient where the text allows it ("7433" for an
// integer, "true" for a boolean), because environment variables only carry text; anything else
// is a misfit that names the field.

struct Misfit {
  // Dotted location such as "daemon.port" or "repos.0.path".
  std::string path;
  std::string what;
};

// Integer text: optional sign and digits, white space around allowed. `saturated` reports a
// number too large for the type (the value is then the nearest limit).
std::optional<long long> parse_integer_text(std::string_view text, bool* saturated = nullptr) {
  // Trimmed first, so " 42 " is accepted. A sign with no digits returns nullopt.
  text = core::trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  bool overflow = false;
  // A negative number may reach one more than LLONG_MAX, because the magnitude of LLONG_MIN is
  // LLONG_MAX + 1.
  const unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying: magnitude*10+digit exceeds limit exactly when magnitude >
    // (limit-digit)/10. For "9223372036854775808", the last digit meets 922337203685477580 >
    // 922337203685477579, so the result saturates to LLONG_MAX. Scanning continues so a later
    // non-digit still rejects the text.
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (saturated) *saturated = overflow;
  if (overflow) return negative ? LLONG_MIN : LLONG_MAX;
  // Only "-9223372036854775808" reaches the limit. Its magnitude cannot be negated as a long long,
  // so LLONG_MIN is returned directly.
  if (negative) return magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

std::optional<double> parse_number_text(std::string_view text) {
  text = core::trim(text);
  if (text.empty()) return std::nullopt;
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Refuses trailing characters, range errors and non-finite results such as the text "inf" or
  // "nan".
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  auto s = core::to_lower(core::trim(text));
  // Case and surrounding spaces are ignored, so " YES " is true. Any other word gives nullopt.
  if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
  if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return false;
  return std::nullopt;
}

// A float counts as an integer only when it has no fractional part and fits.
std::optional<long long> integral(double d) {
  // The ±9.2e18 bound stays below 2^63 (about 9.22e18), so the cast cannot overflow. 3.0 gives 3,
  // and 3.5 is refused.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<long long>(d);
}

void convert(const Json& j, const std::string& path, std::string& out) {
  if (!j.is_string()) throw Misfit{path, "expected a string"};
  out = j.get<std::string>();
}

void convert(const Json& j, const std::string& path, long long& out) {
  std::optional<long long> v;
  bool saturated = false;
  // An unsigned value above LLONG_MAX leaves v empty and becomes a misfit.
  if (j.is_number_unsigned()) {
    if (j.get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX)) v = j.get<long long>();
  } else if (j.is_number_integer()) {
    v = j.get<long long>();
  } else if (j.is_number_float()) {
    v = integral(j.get<double>());
  } else if (j.is_string()) {
    v = parse_integer_text(j.get_ref<const std::string&>(), &saturated);
  }
  // Text beyond the range is refused rather than clamped.
  if (!v || saturated) throw Misfit{path, "expected an integer"};
  out = *v;
}

void convert(const Json& j, const std::string& path, double& out) {
  std::optional<double> v;
  if (j.is_number()) {
    v = j.get<double>();
  } else if (j.is_string()) {
    v = parse_number_text(j.get_ref<const std::string&>());
  }
  if (!v) throw Misfit{path, "expected a number"};
  out = *v;
}

void convert(const Json& j, const std::string& path, bool& out) {
  std::optional<bool> v;
  if (j.is_boolean()) {
    v = j.get<bool>();
  } else if (j.is_number_integer() && (j.get<long long>() == 0 || j.get<long long>() == 1)) {
    v = j.get<long long>() == 1;
  } else if (j.is_string()) {
    v = parse_bool_text(j.get_ref<const std::string&>());
  }
  if (!v) throw Misfit{path, "expected a boolean"};
  out = *v;
}

void convert(const Json& j, const std::string& path, std::optional<std::string>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  if (!j.is_string()) throw Misfit{path, "expected a string or null"};
  out = j.get<std::string>();
}

// Reuses the integer conversion but reports the nullable wording at the same path.
void convert(const Json& j, const std::string& path, std::optional<long long>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  long long v = 0;
  try {
    convert(j, path, v);
  } catch (const Misfit&) {
    throw Misfit{path, "expected an integer or null"};
  }
  out = v;
}

void convert(const Json& j, const std::string& path, std::vector<std::string>& out) {
  if (!j.is_array()) throw Misfit{path, "expected a list of strings"};
  std::vector<std::string> v;
  // The element's index goes into the error path. Results collect in a local list, so out is
  // unchanged on error.
  for (std::size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_string()) throw Misfit{path + "." + std::to_string(i), "expected a string"};
    v.push_back(j[i].get<std::string>());
  }
  out = std::move(v);
}

// A section from an object: known keys converted, unknown keys ignored, missing keys keep what
// `out` already holds.
template <class Section>
void convert_section(const Json& j, const std::string& path, Section& out) {
  if (!j.is_object()) throw Misfit{path, "expected an object"};
  // Keys absent from j leave the defaults already in out. Keys not in the visitor are ignored.
  fields(out, [&](const char* key, auto& field) {
    if (auto it = j.find(key); it != j.end()) convert(*it, path + "." + key, field);
  });
}

void convert(const Json& j, const std::string& path, std::vector<RepoConfig>& out) {
  if (!j.is_array()) throw Misfit{path, "expected a list of repositories"};
  std::vector<RepoConfig> v;
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto item_path = path + "." + std::to_string(i);
    // "path" is required only for object entries. Any other entry is refused by convert_section as
    // not an object.
    if (j[i].is_object() && !j[i].contains("path")) throw Misfit{item_path + ".path", "required"};
    RepoConfig repo;
    convert_section(j[i], item_path, repo);
    v.push_back(std::move(repo));
  }
  out = std::move(v);
}

// Environment text for one field: scalars go through the lenient conversion as text; "null" clears
// a nullable field; lists are JSON.
template <class T>
Json env_value(const std::string& text) {
  // "null" in any case clears a nullable field. For a plain string field the same text is kept as
  // a literal string.
  if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<long long>>) {
    if (core::to_lower(core::trim(text)) == "null") return nullptr;
  }
  if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<RepoConfig>>) {
    // Parsing does not throw. Invalid JSON goes on as a string, which the list conversion refuses,
    // naming the field.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return Json(text);  // refused by the conversion, naming the field
    return j;
  }
  // Scalars go on as strings for the lenient conversion, so OBRIK_DAEMON__PORT=7433 becomes "7433"
  // and then 7433.
  return Json(text);
}

// ---------------------------------------------------------------------------------------------
// Environment: OBRIK_<MEMBER> carries a whole member as JSON, OBRIK_<MEMBER>__<FIELD> one field as
// text. Names are matched in lower case.

struct EnvVar {
  // The original spelling, not the lower-cased one.
  std::string name;  // as spelled in the environment, for error messages
  std::string value;
};

struct EnvMember {
  std::optional<EnvVar> whole;
  std::map<std::string, EnvVar> fields;  // lower-case field name
};

using EnvIndex = std::map<std::string, EnvMember>;  // lower-case member name

EnvIndex index_environment(const Environment& env) {
  EnvIndex index;
  for (const auto& [name, value] : env) {
    if (!core::starts_with_ci(name, ENV_PREFIX)) continue;
    // OBRIK_Daemon__Port gives member "daemon" and field "port", and OBRIK_AI gives a whole-member
    // value for "ai". When names differ only in case, the one visited last wins. Names of members
    // or fields that do not exist are kept but never looked up.
    auto rest = core::to_lower(std::string_view(name).substr(std::char_traits<char>::length(ENV_PREFIX)));
    auto sep = rest.find("__");
    if (sep == std::string::npos) {
      index[rest].whole = EnvVar{name, value};
    } else {
      auto field = rest.substr(sep + 2);
      // For example, OBRIK_A__B__C is skipped.
      if (field.find("__") != std::string::npos) continue;  // nothing nests deeper than a field
      index[rest.substr(0, sep)].fields[field] = EnvVar{name, value};
    }
  }
  return index;
}

[[noreturn]] void misfit_error(const std::string& source, const Misfit& m) {
  // source is the file label or the variable's name, and is left out when empty.
  throw ConfigError(source.empty() ? m.path + ": " + m.what : source + ": " + m.path + ": " + m.what);
}

// Builds the record key by key: a key of `file` wins over an environment variable naming that
// field, which wins over one carrying the whole member, which wins over the default. `file_label`
// prefixes errors in values of the file ("config.json"), empty for none.
Settings merge(const Json& file, const EnvIndex& env, const std::string& file_label) {
  if (!file.is_object())
    throw ConfigError(file_label.empty() ? "expected an object" : file_label + ": expected an object");
  Settings defaults;
  // Unknown top-level keys are errors, unlike unknown keys inside a section. The defaults object
  // is walked only to list the valid names.
  for (auto it = file.begin(); it != file.end(); ++it) {
    bool known = false;
    members(defaults, [&](const char* name, auto&) { known = known || it.key() == name; });
    if (!known) misfit_error(file_label, Misfit{it.key(), "unknown setting"});
  }

  Settings s;
  members(s, [&](const char* name, auto& member) {
    using Member = std::remove_reference_t<decltype(member)>;
    const Json* in_file = nullptr;
    if (auto it = file.find(name); it != file.end()) in_file = &*it;
    const EnvMember* in_env = nullptr;
    if (auto it = env.find(name); it != env.end()) in_env = &it->second;

    // The repository list has no per-field variables. A list in the file replaces it entirely, and
    // only then is the whole-member variable consulted.
    if constexpr (std::is_same_v<Member, std::vector<RepoConfig>>) {
      // A list is taken whole from one source.
      if (in_file) {
        try {
          convert(*in_file, name, member);
        } catch (const Misfit& m) {
          misfit_error(file_label, m);
        }
      } else if (in_env && in_env->whole) {
        try {
          convert(env_value<Member>(in_env->whole->value), name, member);
        } catch (const Misfit& m) {
          misfit_error(in_env->whole->name, m);
        }
      }
    } else {
      // A section present with any non-object value, null included, is refused.
      if (in_file && !in_file->is_object()) misfit_error(file_label, Misfit{name, "expected an object"});
      const Json* whole = nullptr;
      Json whole_json;
      if (in_env && in_env->whole) {
        // Parsed whenever present, so an invalid whole-member variable fails even if every field
        // comes from elsewhere.
        whole_json = Json::parse(in_env->whole->value, nullptr, false);
        if (!whole_json.is_object()) misfit_error(in_env->whole->name, Misfit{name, "expected a JSON object"});
        whole = &whole_json;
      }
      // Each field takes its first source found. For example, daemon.port of 8000 in the file
      // beats OBRIK_DAEMON__PORT=9000, which in turn beats "port" inside OBRIK_DAEMON.
      fields(member, [&](const char* key, auto& field) {
        using Field = std::remove_reference_t<decltype(field)>;
        auto path = std::string(name) + "." + key;
        if (in_file) {
          if (auto it = in_file->find(key); it != in_file->end()) {
            try {
              convert(*it, path, field);
            } catch (const Misfit& m) {
              misfit_error(file_label, m);
            }
            // Returning here keeps the lower-precedence sources from overwriting the file's value.
            return;
          }
        }
        if (in_env) {
          if (auto it = in_env->fields.find(key); it != in_env->fields.end()) {
            try {
              convert(env_value<Field>(it->second.value), path, field);
            } catch (const Misfit& m) {
              misfit_error(it->second.name, m);
            }
            return;
          }
        }
        if (whole) {
          if (auto it = whole->find(key); it != whole->end()) {
            try {
              convert(*it, path, field);
            } catch (const Misfit& m) {
              // Errors in the whole-member JSON are reported under that variable's name.
              misfit_error(in_env->whole->name, m);
            }
          }
        }
      });
    }
  });
  return s;
}

// ---------------------------------------------------------------------------------------------

Json to_json(const std::string& v) { return v; }
Json to_json(long long v) { return v; }
Json to_json(double v) { return v; }
Json to_json(bool v) { return v; }
template <class T>
Json to_json(const std::optional<T>& v) {
  // An empty optional is written as JSON null, which reading turns back into an empty optional.
  return v ? Json(*v) : Json(nullptr);
}
Json to_json(const std::vector<std::string>& v) { return Json(v); }

template <class Section>
Json section_to_json(const Section& section) {
  Json j = Json::object();
  // Writes every field, so a saved file always spells out each key, defaults included.
  fields(section, [&](const char* key, const auto& field) { j[key] = to_json(field); });
  return j;
}

Json to_json(const std::vector<RepoConfig>& repos) {
  Json j = Json::array();
  for (const auto& r : repos) j.push_back(section_to_json(r));
  return j;
}

template <class T>
requires std::is_class_v<T> Json member_to_json(const T& member) {
  if constexpr (std::is_same_v<T, std::vector<RepoConfig>>) {
    return to_json(member);
  } else {
    return section_to_json(member);
  }
}

std::optional<std::string> process_getenv(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// "~" and "~/x" from HOME, "~user/x" from the password database; anything else unchanged.
fs::path expand_user(const std::string& p, const std::function<std::optional<std::string>(const char*)>& getenv) {
  // Only a leading "~" is expanded. "~bob" names user "bob" with no rest, and "a/~b" is returned
  // unchanged.
  if (p.empty() || p[0] != '~') return p;
  auto slash = p.find('/');
  auto user = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    auto h = getenv("HOME");
    home = h && !h->empty() ? *h : core::home_dir().string();
  } else {
    // An unknown user or a lookup error leaves the path as given.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return p;
    home = found->pw_dir;
  }
  if (slash == std::string::npos) return home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + p.substr(slash);
}

std::function<bool()>& capture_probe() {
  // Process-wide. Left empty until set_capture_probe, and an empty probe means the flag is never
  // turned on.
  static std::function<bool()> probe;
  return probe;
}

std::unique_ptr<ConfigStore>& global_store() {
  // reset_global replaces the object, so references taken earlier from global() stop being valid.
  static std::unique_ptr<ConfigStore> store;
  return store;
}

// idle_minutes as the settings operations take it: numbers truncated toward zero, integer text
// parsed, anything else not a value.
std::optional<long long> idle_minutes_value(const Json& j) {
  // Unsigned values past LLONG_MAX saturate, and the caller clamps to 5..120 anyway.
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() && j.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
      return LLONG_MAX;
    }
    return j.get<long long>();
  }
  if (j.is_number_float()) {
    double d = std::trunc(j.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    // Clamped before the cast so a huge float cannot overflow. 7.9 becomes 7 and -7.9 becomes -7.
    return static_cast<long long>(std::clamp(d, -1e15, 1e15));
  }
  // Text that is not an integer gives nullopt, and the caller then keeps the current value.
  if (j.is_string()) return parse_integer_text(j.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

Json settings_to_json(const Settings& s) {
  Json j = Json::object();
  members(s, [&](const char* name, const auto& member) { j[name] = member_to_json(member); });
  return j;
}

// No environment and no label, so error messages start with the setting's path.
Settings settings_from_json(const Json& j) { return merge(j, {}, ""); }

std::filesystem::path resolve_config_dir(const std::function<std::optional<std::string>(const char*)>& getenv) {
  // Precedence: OBRIK_CONFIG_DIR with "~" expanded, then XDG_CONFIG_HOME/obrik, then
  // HOME/.config/obrik. Empty values count as unset.
  if (auto dir = getenv("OBRIK_CONFIG_DIR"); dir && !dir->empty()) return expand_user(*dir, getenv);
  if (auto xdg = getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "obrik";
  auto home = getenv("HOME");
  return fs::path(home && !home->empty() ? *home : core::home_dir().string()) / ".config" / "obrik";
}

const std::string& version() {
  static const std::string v = [] {
    std::string stamped = OBRIK_VERSION_STRING;
    return stamped.empty() ? std::string("0.2.0") : stamped;
  }();
  return v;
}

std::string get_hostname() {
  char buf[256] = {};
  // The zeroed buffer and the size minus one keep a terminator even when the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// ---------------------------------------------------------------------------------------------

ConfigStore::ConfigStore(std::filesystem::path dir, std::optional<Environment> environment)
    : dir_(std::move(dir)), environment_(std::move(environment)) {}

ConfigStore& ConfigStore::global() {
  auto& store = global_store();
  // Created on the first call from the process environment and the resolved directory.
  if (!store) store = std::make_unique<ConfigStore>(resolve_config_dir(process_getenv));
  return *store;
}

void ConfigStore::reset_global(std::filesystem::path dir, std::optional<Environment> environment) {
  global_store() = std::make_unique<ConfigStore>(std::move(dir), std::move(environment));
}

void ConfigStore::set_capture_probe(std::function<bool()> probe) { capture_probe() = std::move(probe); }

// Without an override, each call copies the live process environment.
Environment ConfigStore::environment() const { return environment_ ? *environment_ : core::current_environment(); }

Settings& ConfigStore::get() {
  // Loaded once. Changes made through the returned reference last until the next save writes them
  // out.
  if (!settings_) {
    auto s = load();
    settings_ = std::move(s);
  }
  return *settings_;
}

Settings ConfigStore::load() {
  // Creates the directory first so the file can be written later.
  fs::create_directories(dir_);
  auto file = config_file();
  std::error_code ec;
  // Tests the link itself, so a symbolic link counts as present even when its target is missing.
  bool exists = fs::exists(fs::symlink_status(file, ec));
  bool write = !exists;
  Json parsed = Json::object();
  if (exists) {
    auto text = core::read_file(file);
    // An unreadable file is handled the same way as invalid JSON.
    Json j = text ? Json::parse(*text, nullptr, false) : Json(Json::value_t::discarded);
    if (j.is_discarded()) {
      // Defaults are about to be written over it; keep the user's file (it may hold the token and
      // the repositories) for a hand repair.
      auto aside = dir_ / "config.json.invalid";
      // The rename error is ignored. Defaults are written over the path either way.
      fs::rename(file, aside, ec);
      core::logger("config")->warn("{} is not readable JSON; kept aside as {} and replaced by defaults", file.string(),
                                   aside.string());
      write = true;
    } else {
      parsed = std::move(j);
    }
  }

  // A ConfigError from bad values leaves the file untouched and reaches the caller.
  Settings s = merge(parsed, index_environment(environment()), "config.json");

  bool migrated = false;
  auto ws = parsed.find("work_sessions");
  // The probe runs only when the file lacks the flag, so an explicit false is never overwritten. A
  // throwing probe counts as not installed.
  bool has_flag = ws != parsed.end() && ws->is_object() && ws->contains("claude_capture_enabled");
  if (!has_flag) {
    bool installed = false;
    if (auto& probe = capture_probe()) {
      try {
        installed = probe();
      } catch (...) {
        installed = false;
      }
    }
    if (installed) {
      s.work_sessions.claude_capture_enabled = true;
      migrated = true;
    }
  }

  // The saved Settings include values merged from the environment, so those values land in the
  // file too.
  if (write || migrated) save(s);
  return s;
}

void ConfigStore::save(const Settings& s) {
  // Copies s into the cache unless s already is the cached object, as it is after get().
  if (!settings_ || &*settings_ != &s) settings_ = s;
  fs::create_directories(dir_);
  core::write_file_atomic(config_file(), dump(settings_to_json(*settings_)), 0600);
}

std::string ConfigStore::daemon_id() {
  auto& s = get();
  // A missing or empty id is generated once and saved, so later calls return the same id.
  if (!s.daemon.id || s.daemon.id->empty()) {
    s.daemon.id = core::new_uuid();
    save();
  }
  return *s.daemon.id;
}

int ConfigStore::daemon_port() {
  // Set by the desktop shell's launcher under exactly this name; not a settings variable.
  std::optional<std::string> env;
  // An environment given to the constructor replaces the process environment. Text that is not an
  // integer within int range falls back to the configured port.
  if (!environment_) {
    env = process_getenv("OBRIK_DAEMON_PORT");
  } else if (auto it = environment_->find("OBRIK_DAEMON_PORT"); it != environment_->end()) {
    env = it->second;
  }
  if (env) {
    if (auto v = parse_integer_text(*env); v && *v >= INT_MIN && *v <= INT_MAX) return static_cast<int>(*v);
  }
  return static_cast<int>(get().daemon.port);
}

void ConfigStore::set_cloud_token(const std::string& token) {
  get().cloud.token = token;
  save();
}

void ConfigStore::clear_cloud_token() {
  get().cloud.token.reset();
  save();
}

bool ConfigStore::is_claude_capture_enabled() { return get().work_sessions.claude_capture_enabled; }

void ConfigStore::set_claude_capture_enabled(bool enabled) {
  get().work_sessions.claude_capture_enabled = enabled;
  save();
}

RepoConfig ConfigStore::add_repo(const std::string& path, std::optional<std::string> cloud_project_id) {
  auto& repos = get().repos;
  // Paths are compared as exact strings. A new entry starts with watching enabled.
  if (std::any_of(repos.begin(), repos.end(), [&](const RepoConfig& r) { return r.path == path; })) {
    throw ConfigError("Repository already registered: " + path);
  }
  RepoConfig repo{path, std::move(cloud_project_id), true};
  repos.push_back(repo);
  save();
  return repo;
}

void ConfigStore::update_repo_path(const std::string& old_path, const std::string& new_path) {
  auto& repos = get().repos;
  auto it = std::find_if(repos.begin(), repos.end(), [&](const RepoConfig& r) { return r.path == old_path; });
  if (it == repos.end()) throw ConfigError("Repository not registered: " + old_path);
  it->path = new_path;
  save();
}

void ConfigStore::remove_repo(const std::string& path) {
  // Removing an unregistered path is not an error, and the file is saved either way.
  std::erase_if(get().repos, [&](const RepoConfig& r) { return r.path == path; });
  save();
}

std::vector<std::string> ConfigStore::repo_paths() {
  std::vector<std::string> paths;
  for (const auto& r : get().repos) paths.push_back(r.path);
  return paths;
}

Json ConfigStore::work_session_settings() {
  const auto& s = get();
  const auto& disabled = s.work_sessions.capture_disabled_repos;
  Json repos = Json::array();
  for (const auto& r : s.repos) {
    // A repository is reported as enabled unless its path is in the disabled list.
    bool off = std::find(disabled.begin(), disabled.end(), r.path) != disabled.end();
    repos.push_back({{"path", r.path}, {"capture_enabled", !off}});
  }
  return {{"idle_minutes", s.work_sessions.idle_minutes}, {"repos", std::move(repos)}};
}

Json ConfigStore::update_work_session_settings(const Json& data) {
  auto& s = get();
  std::optional<std::vector<std::string>> disabled;
  if (data.is_object()) {
    // A list that is not one is refused before anything changes; null counts as not given.
    if (auto it = data.find("capture_disabled_repos"); it != data.end() && !it->is_null()) {
      if (!it->is_array()) throw ConfigError("capture_disabled_repos: expected a list of strings");
      auto paths = repo_paths();
      disabled.emplace();
      for (const auto& entry : *it) {
        if (entry.is_string() && std::find(paths.begin(), paths.end(), entry.get<std::string>()) != paths.end()) {
          disabled->push_back(entry.get<std::string>());
        }
      }
    }
    if (auto it = data.find("idle_minutes"); it != data.end()) {
      // A value that is not a number keeps the current minutes, and the result is clamped. For
      // example, 200 becomes 120, "3" becomes 5 and 7.9 becomes 7.
      auto v = idle_minutes_value(*it).value_or(s.work_sessions.idle_minutes);
      s.work_sessions.idle_minutes = std::clamp(v, 5LL, 120LL);
    }
  }
  if (disabled) s.work_sessions.capture_disabled_repos = std::move(*disabled);
  // Saves even when data is not an object.
  save();
  return work_session_settings();
}

void ConfigStore::load_recallo_keys() {
  // Read once. A missing or invalid file leaves an empty list, and non-string values are skipped.
  if (recallo_keys_) return;
  recallo_keys_.emplace();
  auto text = core::read_file(dir_ / RECALLO_KEYS_FILE);
  if (!text) return;
  auto j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) recallo_keys_->emplace_back(it.key(), it.value().get<std::string>());
  }
}

void ConfigStore::write_recallo_keys() {
  Json j = Json::object();
  for (const auto& [project, key] : *recallo_keys_) j[project] = key;
  // A write failure is logged, not thrown, so callers still see the change in memory.
  try {
    core::write_file_atomic(dir_ / RECALLO_KEYS_FILE, dump(j), 0600);
  } catch (const std::exception& e) {
    // The in-memory map keeps the change; the cloud provisions the key again after a restart.
    core::logger("config")->warn("Could not write {}: {}", RECALLO_KEYS_FILE, e.what());
  }
}

void ConfigStore::cache_project_recallo_key(const std::string& project_id, const std::string& key) {
  load_recallo_keys();
  auto it = std::find_if(recallo_keys_->begin(), recallo_keys_->end(),
                         [&](const auto& entry) { return entry.first == project_id; });
  // Replaces an existing entry, so each project id appears once in the list.
  if (it != recallo_keys_->end()) {
    it->second = key;
  } else {
    recallo_keys_->emplace_back(project_id, key);
  }
  write_recallo_keys();
}

std::optional<std::string> ConfigStore::project_recallo_key(const std::string& project_id) {
  load_recallo_keys();
  for (const auto& [project, key] : *recallo_keys_) {
    if (project == project_id) return key;
  }
  return std::nullopt;
}

std::vector<std::string> ConfigStore::cached_project_recallo_keys() {
  load_recallo_keys();
  std::vector<std::string> ids;
  for (const auto& entry : *recallo_keys_) ids.push_back(entry.first);
  return ids;
}

void ConfigStore::clear_project_recallo_key(const std::string& project_id) {
  load_recallo_keys();
  auto removed = std::erase_if(*recallo_keys_, [&](const auto& entry) { return entry.first == project_id; });
  // Rewrites the file only when something was removed.
  if (removed) write_recallo_keys();
}

RecalloClientSettings ConfigStore::recallo_client_settings(const std::optional<std::string>& project_id) {
  const auto& recallo = get().recallo;
  RecalloClientSettings out{recallo.api_url, recallo.api_key};
  // The cached project key applies only when the configured URL or key is empty. It then replaces
  // the configured key even if only the URL was empty, and the default URL fills an empty one.
  if (project_id && (out.api_url.empty() || out.api_key.empty())) {
    if (auto key = project_recallo_key(*project_id)) {
      out.api_key = *key;
      if (out.api_url.empty()) out.api_url = DEFAULT_RECALLO_API_URL;
    }
  }
  return out;
}

}  // namespace obrik::daemon
