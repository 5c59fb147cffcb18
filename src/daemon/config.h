#pragma once
// The daemon's one configuration record, mirrored to config.json in the configuration directory,
// merged with OBRIK_* environment variables. Lives on the event loop; no locks.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace obrik::daemon {

// Defaults of the outside services; each is a setting a user or a test may change.
inline constexpr const char* DEFAULT_CLOUD_API_URL = "https://app.obrik.dev";
inline constexpr const char* DEFAULT_PARTYKIT_HOST = "obrik-relay.obrik.partykit.dev";
inline constexpr const char* DEFAULT_OLLAMA_BASE_URL = "https://ollama.com";
inline constexpr const char* DEFAULT_RECALLO_API_URL = "https://api.recallo.dev";

struct DaemonConfig {
  std::optional<std::string> id;
  long long port = 7432;
  std::string host = "127.0.0.1";
  std::string log_level = "info";
  double terminal_grace_period = 30.0;
  long long terminal_max_sessions = 10;
};

struct CloudConfig {
  std::string api_url = DEFAULT_CLOUD_API_URL;
  std::string partykit_host = DEFAULT_PARTYKIT_HOST;
  std::optional<std::string> token;
};

struct AIConfig {
  std::string default_provider = "claude";
  long long context_token_limit = 100000;
  std::string model = "claude-opus-4-5-20250514";
};

struct OllamaConfig {
  std::string base_url = DEFAULT_OLLAMA_BASE_URL;
  bool is_cloud = true;
  std::string default_model = "llama3.3";
  long long timeout = 600;
};

struct RecalloConfig {
  std::string api_url;
  std::string api_key;
};

struct InvestigationsConfig {
  bool auto_fix = false;
  std::string auto_fix_branch_prefix = "fix/obrik-";
  std::vector<std::string> sanitize_obrik_repo_paths;
};

struct DiscoveryConfig {
  std::optional<long long> max_concurrent_sdk_sessions;
};

struct WorkSessionsConfig {
  long long idle_minutes = 15;
  std::vector<std::string> capture_disabled_repos;
  std::vector<std::string> transcript_upload_repos;
  bool claude_capture_enabled = false;
};

struct RepoConfig {
  std::string path;
  std::optional<std::string> cloud_project_id;
  bool watch_enabled = true;
};

struct Settings {
  DaemonConfig daemon;
  CloudConfig cloud;
  AIConfig ai;
  OllamaConfig ollama;
  RecalloConfig recallo;
  InvestigationsConfig investigations;
  DiscoveryConfig discovery;
  WorkSessionsConfig work_sessions;
  std::vector<RepoConfig> repos;
};

// The whole record as config.json holds it (members and fields in file order).
Json settings_to_json(const Settings& s);
// Builds a record from a JSON object; throws ConfigError naming the first field that does not fit.
Settings settings_from_json(const Json& j);

// A configuration that does not fit the record, or an operation refused ("Repository already
// registered: ...").
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// CONFIG_DIR by the three rules: OBRIK_CONFIG_DIR (with "~" expanded), XDG_CONFIG_HOME/obrik,
// ~/.config/obrik. `getenv` is injectable for tests.
std::filesystem::path resolve_config_dir(const std::function<std::optional<std::string>(const char*)>& getenv);

// The build's version string ("0.2.0" when the build was not stamped).
const std::string& version();

// Connection settings of a Recallo client; inert when the URL or the key is empty.
struct RecalloClientSettings {
  std::string api_url;
  std::string api_key;
  bool inert() const { return api_url.empty() || api_key.empty(); }
};

// Environment variables by name, as the store sees them.
using Environment = std::map<std::string, std::string>;

// The store behind get_config and friends. One process-wide instance (ConfigStore::global());
// tests make their own over a temporary directory.
class ConfigStore {
 public:
  // `environment` replaces the process's environment (tests); without it the process's own is read
  // at each load. The OBRIK_* names match regardless of case, so the store needs the whole table
  // rather than a lookup by name.
  explicit ConfigStore(std::filesystem::path dir, std::optional<Environment> environment = std::nullopt);

  static ConfigStore& global();
  // Points the process-wide store at another directory (tests, and start-up). References into the
  // previous store's record dangle afterwards.
  static void reset_global(std::filesystem::path dir, std::optional<Environment> environment = std::nullopt);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_file() const { return dir_ / "config.json"; }
  std::filesystem::path work_session_watermark_path() const { return dir_ / "work_sessions_watermark"; }

  // The shared record, loaded on first use. Throws ConfigError when the file does not fit.
  Settings& get();
  // A fresh record from file and environment. Saves it when the file was missing, unreadable or not
  // JSON (such a file is first kept aside as config.json.invalid), or when the capture flag was
  // migrated.
  Settings load();
  // Makes `s` the shared record and writes config.json through a temporary file renamed into place
  // (mode 0600 from creation), so a crash never leaves a truncated file without the token.
  // Throws std::system_error when the file cannot be written; the previous file stays whole.
  void save(const Settings& s);
  void save() { save(get()); }

  std::string daemon_id();
  int daemon_port();  // OBRIK_DAEMON_PORT when it is an integer, else daemon.port

  void set_cloud_token(const std::string& token);
  void clear_cloud_token();
  bool is_claude_capture_enabled();
  void set_claude_capture_enabled(bool enabled);

  RepoConfig add_repo(const std::string& path, std::optional<std::string> cloud_project_id = std::nullopt);
  void update_repo_path(const std::string& old_path, const std::string& new_path);
  void remove_repo(const std::string& path);
  std::vector<std::string> repo_paths();

  Json work_session_settings();
  Json update_work_session_settings(const Json& data);

  void cache_project_recallo_key(const std::string& project_id, const std::string& key);
  std::optional<std::string> project_recallo_key(const std::string& project_id);
  std::vector<std::string> cached_project_recallo_keys();
  void clear_project_recallo_key(const std::string& project_id);
  RecalloClientSettings recallo_client_settings(const std::optional<std::string>& project_id);

  // The hooks installer answers whether the daemon's Claude Code hooks are installed; consulted
  // when config.json lacks work_sessions.claude_capture_enabled. Failures count as "no".
  static void set_capture_probe(std::function<bool()> probe);

 private:
  Environment environment() const;
  void load_recallo_keys();
  void write_recallo_keys();

  std::filesystem::path dir_;
  std::optional<Environment> environment_;
  std::optional<Settings> settings_;
  std::optional<std::vector<std::pair<std::string, std::string>>> recallo_keys_;
};

// Shorthands over the process-wide store.
inline Settings& get_config() { return ConfigStore::global().get(); }
inline void save_config(const Settings& s) { ConfigStore::global().save(s); }
inline void save_config() { ConfigStore::global().save(); }
inline std::string get_daemon_id() { return ConfigStore::global().daemon_id(); }
inline int get_daemon_port() { return ConfigStore::global().daemon_port(); }
inline std::vector<std::string> get_repo_paths() { return ConfigStore::global().repo_paths(); }
std::string get_hostname();

}  // namespace obrik::daemon
