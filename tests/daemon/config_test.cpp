/*
 * Tests the daemon's configuration store with GoogleTest. The tests cover how the config directory
 * is chosen from environment variables and how config.json is written: every default in order,
 * ASCII only, mode 0600, and never half-written. They also cover how file values, OBRIK_ variables
 * and defaults merge key by key, which errors name the bad field, and the helpers for the capture
 * flag, port, repositories, work-session settings, the per-project key cache and the process-wide
 * store. The fixture gives each test a fresh temporary root and clears the static capture probe
 * around it. Table-driven tests wipe the directory between cases, so each store sees only the file
 * that case writes.
 */
#include "daemon/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/util.h"

namespace obrik::daemon {
namespace {

namespace fs = std::filesystem;

// A fresh configuration directory per test, and no capture probe left over from another test.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place and creates the directory, so tmpl
  // holds the real path afterwards. dir_ is a child that does not exist yet, so stores here
  // exercise first-start creation.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "obrik-config-XXXXXX").string();
    // An ASSERT in SetUp stops the test before any store is built on a path that was never
    // created.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "conf";
    // The capture probe is static on ConfigStore, so a probe registered by an earlier test would
    // otherwise decide the migration in this one.
    ConfigStore::set_capture_probe(nullptr);
  }
  void TearDown() override {
    // Cleared again because test probes capture locals by reference, and a probe must not outlive
    // its test.
    ConfigStore::set_capture_probe(nullptr);
    std::error_code ec;
    // Owner permissions are added first so a directory left unwritable can still be removed. The
    // error_code overloads keep teardown from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Each call builds a new ConfigStore on the same directory, so calling it again reads back
  // whatever an earlier store saved.
  ConfigStore store(Environment env = {}) { return ConfigStore(dir_, std::move(env)); }
  fs::path file() const { return dir_ / "config.json"; }
  void write_file(const std::string& text) {
    fs::create_directories(dir_);
    // Binary mode writes the text byte for byte, so files compared later hold exactly what the
    // test wrote.
    std::ofstream(file(), std::ios::binary) << text;
  }
  // The placeholder makes an absent file fail comparisons readably instead of throwing.
  std::string file_text() const { return core::read_file(file()).value_or("<missing>"); }
  Json file_json() const { return Json::parse(file_text()); }
  // Only the permission bits are kept. EXPECT rather than ASSERT is used because ASSERT cannot
  // appear in a function that returns a value.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  fs::path root_;
  fs::path dir_;
};

// Every default, in file order: the layout other programs (and people) read.
constexpr const char* DEFAULT_FILE = R"({
  "daemon": {
    "id": null,
    "port": 7432,
    "host": "127.0.0.1",
    "log_level": "info",
    "terminal_grace_period": 30.0,
    "terminal_max_sessions": 10
  },
  "cloud": {
    "api_url": "https://app.obrik.dev",
    "partykit_host": "obrik-relay.obrik.partykit.dev",
    "token": null
  },
  "ai": {
    "default_provider": "claude",
    "context_token_limit": 100000,
    "model": "claude-opus-4-5-20250514"
  },
  "ollama": {
    "base_url": "https://ollama.com",
    "is_cloud": true,
    "default_model": "llama3.3",
    "timeout": 600
  },
  "recallo": {
    "api_url": "",
    "api_key": ""
  },
  "investigations": {
    "auto_fix": false,
    "auto_fix_branch_prefix": "fix/obrik-",
    "sanitize_obrik_repo_paths": []
  },
  "discovery": {
    "max_concurrent_sdk_sessions": null
  },
  "work_sessions": {
    "idle_minutes": 15,
    "capture_disabled_repos": [],
    "transcript_upload_repos": [],
    "claude_capture_enabled": false
  },
  "repos": []
})";

// ---------------------------------------------------------------------------------------------
// Configuration directory

TEST(ResolveConfigDir, FollowsTheThreeRulesInOrder) {
  // One row per rule: the fake environment and the directory it should resolve to.
  struct Case {
    const char* name;
    Environment env;
    std::string expected;
  };
  // Precedence traced by the rows: OBRIK_CONFIG_DIR first, then XDG_CONFIG_HOME plus "/obrik",
  // then HOME plus "/.config/obrik". An empty value counts as unset. A leading tilde is expanded
  // only in OBRIK_CONFIG_DIR, and "~root" resolves through that user's home.
  const std::vector<Case> cases = {
      {"home default", {{"HOME", "/home/u"}}, "/home/u/.config/obrik"},
      {"xdg", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/obrik"},
      {"xdg is not expanded", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "~/xdg"}}, "~/xdg/obrik"},
      {"empty xdg is unset", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, "/home/u/.config/obrik"},
      {"explicit dir wins over xdg", {{"OBRIK_CONFIG_DIR", "/etc/ob"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/etc/ob"},
      {"tilde expanded", {{"HOME", "/home/u"}, {"OBRIK_CONFIG_DIR", "~/ob/conf"}}, "/home/u/ob/conf"},
      {"bare tilde", {{"HOME", "/home/u"}, {"OBRIK_CONFIG_DIR", "~"}}, "/home/u"},
      {"tilde of a named user", {{"HOME", "/home/u"}, {"OBRIK_CONFIG_DIR", "~root/ob"}}, "/root/ob"},
      {"tilde only at the start", {{"HOME", "/home/u"}, {"OBRIK_CONFIG_DIR", "/a/~/b"}}, "/a/~/b"},
      {"empty explicit dir is unset", {{"HOME", "/home/u"}, {"OBRIK_CONFIG_DIR", ""}}, "/home/u/.config/obrik"},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so rows never touch real variables. An absent name
    // gives nullopt, which is distinct from an empty string.
    auto getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    // The row name is streamed so a failure points at the rule that broke.
    EXPECT_EQ(resolve_config_dir(getenv).string(), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// File layout

TEST_F(ConfigStoreTest, FirstStartWritesEveryDefaultInOrderOwnerOnly) {
  // get() on a store with no file creates the directory and writes the defaults.
  auto s = store();
  const auto& settings = s.get();
  // The id stays null until daemon_id() is asked for, and the file must equal DEFAULT_FILE byte
  // for byte: two-space indent and no trailing newline.
  EXPECT_FALSE(settings.daemon.id);
  EXPECT_EQ(file_text(), DEFAULT_FILE);
  // Owner read/write only, since the file can later hold the cloud token.
  EXPECT_EQ(mode_of(file()), 0600u);
}

// The id is generated lazily, persisted at once and reused by later stores.
TEST_F(ConfigStoreTest, DaemonIdIsCreatedOnceAndStored) {
  std::string id;
  {
    auto s = store();
    id = s.daemon_id();
    EXPECT_TRUE(core::is_uuid(id)) << id;
    // In the 8-4-4-4-12 text form, index 14 is the version digit, so '4' marks a random version-4
    // UUID.
    EXPECT_EQ(id[14], '4');
    // A second call on the same store returns the stored id rather than generating another.
    EXPECT_EQ(s.daemon_id(), id);
    EXPECT_EQ(file_json()["daemon"]["id"], id);
  }
  // A fresh store reads the same id from the file.
  EXPECT_EQ(store().daemon_id(), id);
}

TEST_F(ConfigStoreTest, NonAsciiIsEscapedAndReadBack) {
  auto s = store();
  s.add_repo("/src/caf\xc3\xa9");
  auto text = file_text();
  EXPECT_NE(text.find(R"("/src/caf\u00e9")"), std::string::npos) << text;
  // Every byte of the written file is below 0x80.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }));
  EXPECT_EQ(store().repo_paths(), std::vector<std::string>{"/src/caf\xc3\xa9"});
}

// A file created with looser permissions is brought to 0600 by the next save, with its values
// kept.
TEST_F(ConfigStoreTest, SaveTightensAnOlderLooseFile) {
  write_file(R"({"daemon": {"port": 7440}})");
  fs::permissions(file(), fs::perms(0644));
  auto s = store();
  // The explicit save rewrites the file, and that rewrite sets the mode.
  s.save();
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(file_json()["daemon"]["port"], 7440);
}

// Loading alone does not touch the file. Saving writes the full layout, fills defaults and drops
// keys the settings do not know.
TEST_F(ConfigStoreTest, PartialFileIsCompletedAtTheNextSaveAndUnknownInnerKeysDropped) {
  write_file(R"({"daemon": {"port": 7440, "legacy": 1}, "repos": [{"path": "/r", "extra": true}]})");
  auto s = store();
  EXPECT_EQ(s.get().daemon.port, 7440);
  // The daemon section still holds only port and legacy, so load did not rewrite it.
  EXPECT_EQ(file_json()["daemon"].size(), 2u) << "a complete file is not rewritten at load";
  s.save();
  auto j = file_json();
  EXPECT_FALSE(j["daemon"].contains("legacy"));
  // The repo entry loses "extra" and gains the defaults for the two missing fields.
  EXPECT_EQ(j["repos"][0], Json::parse(R"({"path": "/r", "cloud_project_id": null, "watch_enabled": true})"));
  EXPECT_EQ(j["daemon"]["port"], 7440);
  EXPECT_EQ(j["ai"]["model"], "claude-opus-4-5-20250514");
}

// A crash or a full disk while saving must not cost the user the file holding the token.
TEST_F(ConfigStoreTest, FailedSaveLeavesThePreviousFileWhole) {
  // The token is saved first, so the file that must survive holds it.
  auto s = store();
  s.set_cloud_token("token-1");
  const auto before = file_text();

  auto changed = s.get();
  // Fifty extra repositories make the new text far longer than the current file, so it cannot fit
  // under the limit set below.
  for (int i = 0; i < 50; ++i) changed.repos.push_back({"/repo/" + std::to_string(i), std::nullopt, true});

  // A file-size limit makes the write fail even for root, whom permissions do not stop.
  rlimit old{};
  // The current limit is kept so it can be restored after the save.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, exceeding the limit makes the write fail with an error instead of
  // killing the test process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // The limit sits just above the current file size: the old file fits, the new text does not.
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    // save must report the failed write as a std::system_error.
    s.save(changed);
  } catch (const std::system_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  // The limit and handler were restored before these checks, so reading the file and building a
  // new store below are not constrained by it.
  EXPECT_TRUE(threw);
  // The old file is unchanged byte for byte, so the new text was not written over it in place.
  EXPECT_EQ(file_text(), before);
  // No temporary file may remain beside config.json after the failure.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
  }
  // A fresh store still finds the token.
  EXPECT_EQ(store().get().cloud.token, "token-1");
}

// ---------------------------------------------------------------------------------------------
// Sources: file over environment over defaults, key by key

TEST_F(ConfigStoreTest, MergesFileEnvironmentAndDefaultsKeyByKey) {
  // A row holds an optional file body, an environment, and checks run on the loaded settings.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no config.json
    Environment env;
    std::function<void(const Settings&)> check;
  };
  // The rows establish these rules. Variables are named OBRIK_<SECTION>__<FIELD> and match in any
  // case. OBRIK_<SECTION> may carry a JSON object for the whole section, and field variables win
  // over it. File keys win over both, key by key. Lists in the file are taken whole. Other
  // variables are ignored. An env value that the file overrides is never parsed.
  const std::vector<Case> cases = {
      {"env fills a missing file",
       std::nullopt,
       {{"OBRIK_DAEMON__PORT", "7433"}},
       [](const Settings& s) { EXPECT_EQ(s.daemon.port, 7433); }},
      {"file wins over env",
       R"({"daemon": {"port": 7432}})",
       {{"OBRIK_DAEMON__PORT", "7433"}},
       [](const Settings& s) { EXPECT_EQ(s.daemon.port, 7432); }},
      {"env fills a key the file lacks",
       R"({"daemon": {"host": "0.0.0.0"}})",
       {{"OBRIK_DAEMON__PORT", "7433"}},
       [](const Settings& s) {
         // Port comes from env, host from the file, and log_level from the defaults.
         EXPECT_EQ(s.daemon.port, 7433);
         EXPECT_EQ(s.daemon.host, "0.0.0.0");
         EXPECT_EQ(s.daemon.log_level, "info");
       }},
      {"names match regardless of case",
       std::nullopt,
       {{"obrik_daemon__port", "7500"}, {"Obrik_Cloud__Token", "t"}},
       [](const Settings& s) {
         // The lower-case and mixed-case names map onto the same fields as the upper-case ones.
         EXPECT_EQ(s.daemon.port, 7500);
         EXPECT_EQ(s.cloud.token, "t");
       }},
      {"text to each field type",
       std::nullopt,
       {{"OBRIK_INVESTIGATIONS__AUTO_FIX", "true"},
        {"OBRIK_OLLAMA__IS_CLOUD", "False"},
        {"OBRIK_DAEMON__TERMINAL_GRACE_PERIOD", "12.5"},
        {"OBRIK_DISCOVERY__MAX_CONCURRENT_SDK_SESSIONS", "3"},
        {"OBRIK_INVESTIGATIONS__SANITIZE_OBRIK_REPO_PATHS", R"(["/x", "/y"])"},
        {"OBRIK_AI__MODEL", "123"}},
       [](const Settings& s) {
         // Each field converts the variable's text to its own type. A JSON list is parsed for list
         // fields, and "123" stays a string for a string field.
         EXPECT_TRUE(s.investigations.auto_fix);
         EXPECT_FALSE(s.ollama.is_cloud);
         EXPECT_DOUBLE_EQ(s.daemon.terminal_grace_period, 12.5);
         EXPECT_EQ(s.discovery.max_concurrent_sdk_sessions, 3);
         EXPECT_EQ(s.investigations.sanitize_obrik_repo_paths, (std::vector<std::string>{"/x", "/y"}));
         EXPECT_EQ(s.ai.model, "123");
       }},
      {"null to a nullable field",
       R"({"cloud": {"api_url": "http://c"}})",
       {{"OBRIK_CLOUD", R"({"token": "from-json"})"}, {"OBRIK_CLOUD__TOKEN", "null"}},
       [](const Settings& s) {
         // The text "null" empties the nullable token even though OBRIK_CLOUD's JSON set it. The
         // file's api_url is untouched by either variable.
         EXPECT_FALSE(s.cloud.token);
         EXPECT_EQ(s.cloud.api_url, "http://c");
       }},
      {"whole member as JSON, a field variable over it",
       std::nullopt,
       {{"OBRIK_DAEMON", R"({"port": 7600, "host": "0.0.0.0", "unknown": 1})"}, {"OBRIK_DAEMON__HOST", "::1"}},
       [](const Settings& s) {
         // The unknown key inside the section JSON raises no error, and the field variable beats
         // the section JSON for host.
         EXPECT_EQ(s.daemon.port, 7600);
         EXPECT_EQ(s.daemon.host, "::1");
       }},
      {"whole member under a file that has some keys",
       R"({"daemon": {"port": 1}})",
       {{"OBRIK_DAEMON", R"({"port": 7600, "host": "0.0.0.0"})"}},
       [](const Settings& s) {
         // The file's port 1 beats the section JSON's 7600, while host, absent from the file,
         // comes from the JSON.
         EXPECT_EQ(s.daemon.port, 1);
         EXPECT_EQ(s.daemon.host, "0.0.0.0");
       }},
      {"repositories from env",
       std::nullopt,
       {{"OBRIK_REPOS", R"([{"path": "/a"}, {"path": "/b", "cloud_project_id": "p"}])"}},
       [](const Settings& s) {
         // Entries given without watch_enabled or cloud_project_id get true and null.
         ASSERT_EQ(s.repos.size(), 2u);
         EXPECT_EQ(s.repos[0].path, "/a");
         EXPECT_TRUE(s.repos[0].watch_enabled);
         EXPECT_FALSE(s.repos[0].cloud_project_id);
         EXPECT_EQ(s.repos[1].cloud_project_id, "p");
       }},
      {"a list in the file is taken whole",
       R"({"repos": []})",
       {{"OBRIK_REPOS", R"([{"path": "/a"}])"}},
       [](const Settings& s) { EXPECT_TRUE(s.repos.empty()); }},
      {"other OBRIK_ variables are not settings",
       std::nullopt,
       {{"OBRIK_DAEMON_PORT", "9999"},
        {"OBRIK_CONFIG_DIR", "/elsewhere"},
        {"OBRIK_NOPE__X", "1"},
        {"OBRIK_DAEMON__NOPE", "1"},
        {"OBRIK_SPEC", "x"},
        {"DAEMON__PORT", "1"}},
       [](const Settings& s) { EXPECT_EQ(s.daemon.port, 7432); }},
      {"a bad variable under a file value is harmless",
       R"({"daemon": {"port": 7432}})",
       {{"OBRIK_DAEMON__PORT", "abc"}},
       [](const Settings& s) { EXPECT_EQ(s.daemon.port, 7432); }},
      {"file values convert like text",
       R"({"daemon": {"port": "7433", "terminal_grace_period": 5}, "ollama": {"is_cloud": "false"}})",
       {},
       [](const Settings& s) {
         // File values go through the same conversion as env text: "7433" becomes an integer, 5 a
         // double and "false" a boolean.
         EXPECT_EQ(s.daemon.port, 7433);
         EXPECT_DOUBLE_EQ(s.daemon.terminal_grace_period, 5.0);
         EXPECT_FALSE(s.ollama.is_cloud);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the directory lets a row with no file start truly empty.
    fs::remove_all(dir_);
    if (c.file) write_file(*c.file);
    auto s = store(c.env);
    // The checks run on the store's settings here and again on the written file below when the row
    // had no file.
    c.check(s.get());
    // A new file records what the environment gave.
    if (!c.file) c.check(settings_from_json(file_json()));
  }
}

TEST_F(ConfigStoreTest, MisfitsNameTheFieldAndLeaveTheFileAlone) {
  struct Case {
    std::optional<std::string> file;
    Environment env;
    std::string message;
  };
  // Messages take the form "<source>: <dotted path>: <expectation>". The source is config.json or
  // the variable name exactly as given. List indices appear in the path. Integers reject
  // fractions, booleans and values too large to hold, such as "99999999999999999999".
  const std::vector<Case> cases = {
      {R"({"daemon": {"port": "abc"}})", {}, "config.json: daemon.port: expected an integer"},
      {R"({"daemon": {"port": 7.5}})", {}, "config.json: daemon.port: expected an integer"},
      {R"({"daemon": {"port": true}})", {}, "config.json: daemon.port: expected an integer"},
      {R"({"daemon": {"port": "99999999999999999999"}})", {}, "config.json: daemon.port: expected an integer"},
      {R"({"daemon": {"host": 5}})", {}, "config.json: daemon.host: expected a string"},
      {R"({"daemon": {"terminal_grace_period": "soon"}})",
       {},
       "config.json: daemon.terminal_grace_period: expected a number"},
      {R"({"ollama": {"is_cloud": "maybe"}})", {}, "config.json: ollama.is_cloud: expected a boolean"},
      {R"({"cloud": {"token": 5}})", {}, "config.json: cloud.token: expected a string or null"},
      {R"({"discovery": {"max_concurrent_sdk_sessions": "many"}})",
       {},
       "config.json: discovery.max_concurrent_sdk_sessions: expected an integer or null"},
      {R"({"investigations": {"sanitize_obrik_repo_paths": ["/a", 3]}})",
       {},
       "config.json: investigations.sanitize_obrik_repo_paths.1: expected a string"},
      {R"({"work_sessions": {"capture_disabled_repos": "/a"}})",
       {},
       "config.json: work_sessions.capture_disabled_repos: expected a list of strings"},
      {R"({"repos": [{"path": "/a"}, {"cloud_project_id": null}]})", {}, "config.json: repos.1.path: required"},
      {R"({"repos": [{"path": "/a", "watch_enabled": "sometimes"}]})",
       {},
       "config.json: repos.0.watch_enabled: expected a boolean"},
      {R"({"repos": {"path": "/a"}})", {}, "config.json: repos: expected a list of repositories"},
      {R"({"daemon": []})", {}, "config.json: daemon: expected an object"},
      {R"({"bogus": {}})", {}, "config.json: bogus: unknown setting"},
      {R"([1, 2])", {}, "config.json: expected an object"},
      {std::nullopt, {{"OBRIK_DAEMON__PORT", "abc"}}, "OBRIK_DAEMON__PORT: daemon.port: expected an integer"},
      {std::nullopt,
       {{"obrik_ai__context_token_limit", "1.5"}},
       "obrik_ai__context_token_limit: ai.context_token_limit: expected an integer"},
      {std::nullopt, {{"OBRIK_REPOS", "not json"}}, "OBRIK_REPOS: repos: expected a list of repositories"},
      {std::nullopt, {{"OBRIK_DAEMON", "[1]"}}, "OBRIK_DAEMON: daemon: expected a JSON object"},
      {std::nullopt, {{"OBRIK_DAEMON", R"({"port": "x"})"}}, "OBRIK_DAEMON: daemon.port: expected an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(dir_);
    if (c.file) write_file(*c.file);
    auto s = store(c.env);
    // Construction did not throw, so errors surface at get(), which is where loading happens.
    try {
      s.get();
      ADD_FAILURE() << "loaded without error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A misfit leaves the existing file byte for byte, and an environment error creates no file at
    // all.
    if (c.file) {
      EXPECT_EQ(file_text(), *c.file) << "a misfit file is the user's to repair";
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
  }
}

// Errors from settings_from_json carry the field path with no source prefix.
TEST(SettingsFromJson, NamesTheFieldWithoutAFileLabel) {
  try {
    settings_from_json(Json::parse(R"({"ai": {"context_token_limit": "lots"}})"));
    ADD_FAILURE() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "ai.context_token_limit: expected an integer");
  }
  // Non-default values in several sections, including a repo with a project and watching disabled.
  auto s = Settings{};
  s.daemon.id = "abc";
  s.repos.push_back({"/r", "p", false});
  s.work_sessions.transcript_upload_repos = {"/t"};
  // Serialising, parsing and serialising again yields the same JSON, so the round trip loses none
  // of these values.
  EXPECT_EQ(settings_to_json(settings_from_json(settings_to_json(s))), settings_to_json(s));
}

TEST_F(ConfigStoreTest, UnreadableFileIsKeptAsideAndReplaced) {
  // A truncated object and an empty file, neither of which parses as JSON.
  for (std::string bad : {"{\"daemon\": {\"port\": 7440", ""}) {
    SCOPED_TRACE(bad);
    fs::remove_all(dir_);
    write_file(bad);
    // Text that cannot be parsed is treated like an absent file, so the env port applies.
    auto s = store({{"OBRIK_DAEMON__PORT", "7433"}});
    EXPECT_EQ(s.get().daemon.port, 7433);
    // A new file is written at once with the merged values.
    EXPECT_EQ(file_json()["daemon"]["port"], 7433);
    // The unparsable bytes are kept in config.json.invalid, unlike a well-formed misfit, which
    // raises an error and is left in place.
    EXPECT_EQ(core::read_file(dir_ / "config.json.invalid"), bad);
  }
}

// ---------------------------------------------------------------------------------------------
// Capture migration

TEST_F(ConfigStoreTest, CaptureFlagMigratesFromInstalledHooks) {
  // Whether a probe is registered and, if so, whether it reports hooks installed, absent, or
  // throws.
  enum class Probe { None, Installed, NotInstalled, Fails };
  // expected is the resulting flag, rewritten says whether the file should be written, and probed
  // says whether the probe must have run.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Probe probe;
    bool expected;
    bool rewritten;
    bool probed;
  };
  const std::string old_file = R"({"work_sessions": {"idle_minutes": 20}})";
  // Migration runs only when no claude_capture_enabled key exists and a probe is registered. A
  // true result sets the flag and writes the file. A false result or an exception leaves the flag
  // false and the file untouched. An explicit key skips the probe.
  const std::vector<Case> cases = {
      {"fresh install with hooks", std::nullopt, Probe::Installed, true, true, true},
      {"old file with hooks", old_file, Probe::Installed, true, true, true},
      {"old file without work_sessions", R"({"daemon": {"port": 7432}})", Probe::Installed, true, true, true},
      {"old file, hooks absent", old_file, Probe::NotInstalled, false, false, true},
      {"old file, probe fails", old_file, Probe::Fails, false, false, true},
      {"old file, no installer yet", old_file, Probe::None, false, false, false},
      {"flag already decided", R"({"work_sessions": {"claude_capture_enabled": false}})", Probe::Installed, false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    if (c.file) write_file(*c.file);
    bool probed = false;
    switch (c.probe) {
      case Probe::None:
        ConfigStore::set_capture_probe(nullptr);
        break;
      case Probe::Installed:
      case Probe::NotInstalled:
        // installed is fixed when the probe is registered. probed is captured by reference, so the
        // probe is cleared before the loop variable goes away.
        ConfigStore::set_capture_probe([&probed, installed = c.probe == Probe::Installed] {
          probed = true;
          return installed;
        });
        break;
      case Probe::Fails:
        // A throwing probe must be absorbed, because is_claude_capture_enabled() is expected to
        // return false rather than propagate the error.
        ConfigStore::set_capture_probe([&probed]() -> bool {
          probed = true;
          throw std::runtime_error("settings file unreadable");
        });
        break;
    }
    auto s = store();
    EXPECT_EQ(s.is_claude_capture_enabled(), c.expected);
    EXPECT_EQ(probed, c.probed);
    // On rewrite, the flag is stored and the other work-session keys from the old file, such as
    // idle_minutes 20, are kept.
    if (c.rewritten) {
      EXPECT_EQ(file_json()["work_sessions"]["claude_capture_enabled"], c.expected);
      if (c.file) {
        EXPECT_EQ(s.get().work_sessions.idle_minutes, file_json()["work_sessions"]["idle_minutes"]);
      }
    } else {
      // Without migration the file is byte-identical to what the row wrote.
      EXPECT_EQ(file_text(), *c.file);
    }
    // Cleared each iteration because the next row's probed is a new local.
    ConfigStore::set_capture_probe(nullptr);
  }
}

// Each setter saves at once, so the values survive into a new store.
TEST_F(ConfigStoreTest, CaptureFlagAndTokenPersist) {
  {
    auto s = store();
    s.set_claude_capture_enabled(true);
    s.set_cloud_token("jwt");
  }
  {
    auto s = store();
    EXPECT_TRUE(s.is_claude_capture_enabled());
    EXPECT_EQ(s.get().cloud.token, "jwt");
    // Clearing stores null rather than removing the key, as the check below the block shows.
    s.clear_cloud_token();
  }
  EXPECT_TRUE(file_json()["cloud"]["token"].is_null());
}

// ---------------------------------------------------------------------------------------------
// Port

TEST_F(ConfigStoreTest, DaemonPortPrefersTheLauncherVariable) {
  struct Case {
    std::optional<std::string> variable;
    int expected;
  };
  // OBRIK_DAEMON_PORT, with a single underscore, is not a settings variable. daemon_port() uses it
  // when it holds a whole integer after spaces are trimmed. Otherwise, as for "75.5", "" or a
  // number past int range, it falls back to the file's 7441.
  const std::vector<Case> cases = {
      {std::nullopt, 7441}, {"7500", 7500}, {" 7501 ", 7501},      {"abc", 7441},
      {"75.5", 7441},       {"", 7441},     {"99999999999", 7441},
  };
  write_file(R"({"daemon": {"port": 7441}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("<unset>"));
    Environment env;
    if (c.variable) env["OBRIK_DAEMON_PORT"] = *c.variable;
    // A fresh store per row, so each row reads only its own variable.
    EXPECT_EQ(store(env).daemon_port(), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Repositories

TEST_F(ConfigStoreTest, RepositoryOperations) {
  auto s = store();
  // add_repo returns the stored entry, with watching enabled by default.
  auto added = s.add_repo("/src/a", "proj-1");
  EXPECT_EQ(added.path, "/src/a");
  EXPECT_EQ(added.cloud_project_id, "proj-1");
  EXPECT_TRUE(added.watch_enabled);
  s.add_repo("/src/a/");  // another string, another repository
  s.add_repo("/src/b");

  struct Refused {
    std::function<void()> op;
    std::string message;
  };
  // Duplicates are refused by exact path string whatever the project id. Updates need an existing
  // path, and "/src/b/" is not "/src/b".
  const std::vector<Refused> refused = {
      {[&] { s.add_repo("/src/a"); }, "Repository already registered: /src/a"},
      {[&] { s.add_repo("/src/b", "other"); }, "Repository already registered: /src/b"},
      {[&] { s.update_repo_path("/src/c", "/src/d"); }, "Repository not registered: /src/c"},
      {[&] { s.update_repo_path("/src/b/", "/src/d"); }, "Repository not registered: /src/b/"},
  };
  const auto before = file_text();
  for (const auto& r : refused) {
    try {
      r.op();
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  // Refused operations write nothing.
  EXPECT_EQ(file_text(), before);
  // Paths keep insertion order.
  EXPECT_EQ(s.repo_paths(), (std::vector<std::string>{"/src/a", "/src/a/", "/src/b"}));

  // Renaming keeps the entry's position and its project id, as the fresh stores below confirm.
  s.update_repo_path("/src/a", "/src/z");
  EXPECT_EQ(store().repo_paths(), (std::vector<std::string>{"/src/z", "/src/a/", "/src/b"}));
  EXPECT_EQ(store().get().repos[0].cloud_project_id, "proj-1");

  s.remove_repo("/src/a/");
  EXPECT_EQ(store().repo_paths(), (std::vector<std::string>{"/src/z", "/src/b"}));
}

// remove_repo drops every entry with the path and saves even when nothing matched.
TEST_F(ConfigStoreTest, RemoveDropsEveryEntryAndAlwaysWrites) {
  write_file(R"({"daemon": {"legacy": 1}, "repos": [{"path": "/a"}, {"path": "/b"}, {"path": "/a"}]})");
  auto s = store();
  // Nothing matches, yet the file is rewritten, which drops the unknown key.
  s.remove_repo("/nowhere");
  EXPECT_FALSE(file_json()["daemon"].contains("legacy")) << "the file was written";
  // Duplicate entries in a file load as they are.
  EXPECT_EQ(s.repo_paths(), (std::vector<std::string>{"/a", "/b", "/a"}));
  s.remove_repo("/a");
  // Both "/a" entries are gone.
  EXPECT_EQ(store().repo_paths(), std::vector<std::string>{"/b"});
}

// ---------------------------------------------------------------------------------------------
// Work-session settings

TEST_F(ConfigStoreTest, IdleMinutesAreConvertedAndClamped) {
  struct Case {
    long long current;
    Json value;
    long long expected;
  };
  // Numbers lose their fraction and are clamped to 5..120, so 7.9 gives 7 and 1e300 gives 120.
  // Strings must be whole integers after trimming, and an oversized one clamps to 120. Anything
  // else keeps the current value, but that value is clamped too: 200 gives 120 and 2 gives 5.
  const std::vector<Case> cases = {
      {15, 2, 5},
      {15, 500, 120},
      {15, 30, 30},
      {15, 7.9, 7},
      {15, -3.5, 5},
      {15, 1e300, 120},
      {15, "45", 45},
      {15, " 60 ", 60},
      {15, "99999999999999999999", 120},
      {15, "abc", 15},
      {15, "7.9", 15},
      {15, nullptr, 15},
      {15, Json::array({10}), 15},
      {15, true, 15},
      {200, "abc", 120},  // a failed conversion still brings the current value into range
      {2, nullptr, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump() + " over " + std::to_string(c.current));
    // The explicit capture flag stops the migration probe from being consulted, so only the update
    // changes the file.
    write_file(Json{{"work_sessions", {{"idle_minutes", c.current}, {"claude_capture_enabled", false}}}}.dump());
    auto s = store();
    // The returned view and the saved file must agree on the stored value.
    auto result = s.update_work_session_settings({{"idle_minutes", c.value}});
    EXPECT_EQ(result["idle_minutes"], c.expected);
    EXPECT_EQ(file_json()["work_sessions"]["idle_minutes"], c.expected);
  }
}

TEST_F(ConfigStoreTest, CaptureDisabledReposAreLimitedToRegisteredPaths) {
  auto s = store();
  for (auto p : {"/a", "/b", "/c"}) s.add_repo(p);
  // get() returns a mutable reference, so this changes the in-memory settings without saving them.
  s.get().work_sessions.transcript_upload_repos = {"/a"};

  // Non-strings and paths that are not registered (including "/c/") are dropped, while the
  // duplicate "/b" is kept, as the stored list below shows.
  auto result = s.update_work_session_settings({{"capture_disabled_repos", {"/x", "/b", 3, "/b", "/c/"}}});
  // The view lists every registered repo, with capture_enabled false only for those in the
  // disabled list.
  EXPECT_EQ(result, Json::parse(R"({"idle_minutes": 15, "repos": [
      {"path": "/a", "capture_enabled": true},
      {"path": "/b", "capture_enabled": false},
      {"path": "/c", "capture_enabled": true}]})"));
  EXPECT_EQ(store().get().work_sessions.capture_disabled_repos, (std::vector<std::string>{"/b", "/b"}));
  // A fresh store builds the same view from the saved file.
  EXPECT_EQ(store().work_session_settings(), result);

  // Keys not given stay as they are; a null list counts as not given.
  result = s.update_work_session_settings({{"idle_minutes", 30}, {"capture_disabled_repos", nullptr}});
  // The null list left "/b" disabled.
  EXPECT_EQ(result["repos"][1]["capture_enabled"], false);
  EXPECT_EQ(result["idle_minutes"], 30);

  const auto before = file_text();
  // A non-list value throws and abandons the whole update, so idle_minutes 40 reaches neither
  // memory nor the file.
  EXPECT_THROW(s.update_work_session_settings({{"idle_minutes", 40}, {"capture_disabled_repos", "/b"}}), ConfigError);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(s.get().work_sessions.idle_minutes, 30);

  // An empty list enables capture again for every repository.
  result = s.update_work_session_settings({{"capture_disabled_repos", Json::array()}});
  EXPECT_EQ(result["repos"][1]["capture_enabled"], true);
}

// ---------------------------------------------------------------------------------------------
// Recallo

TEST_F(ConfigStoreTest, RecalloKeyCacheKeepsOrderAndIsOwnerOnly) {
  const auto keys_file = dir_ / "project_recallo_keys.json";
  {
    auto s = store();
    s.cache_project_recallo_key("p2", "k2");
    s.cache_project_recallo_key("p1", "k1");
    // Caching p2 again replaces its key but keeps p2 first in order.
    s.cache_project_recallo_key("p2", "k2b");
    EXPECT_EQ(s.cached_project_recallo_keys(), (std::vector<std::string>{"p2", "p1"}));
  }
  // The exact text: insertion order, two-space indent, no trailing newline.
  EXPECT_EQ(core::read_file(keys_file), "{\n  \"p2\": \"k2b\",\n  \"p1\": \"k1\"\n}");
  // Owner-only, like config.json.
  EXPECT_EQ(mode_of(keys_file), 0600u);

  auto s = store();
  // A fresh store loads the keys file on first use.
  EXPECT_EQ(s.project_recallo_key("p2"), "k2b");
  EXPECT_EQ(s.project_recallo_key("p3"), std::nullopt);

  // The map read at first use is the only source from then on.
  std::ofstream(keys_file) << R"({"p9": "outside"})";
  // Once loaded, the in-memory map is not refreshed from disk.
  EXPECT_EQ(s.project_recallo_key("p9"), std::nullopt);
  // Clearing an absent project removes nothing and leaves the outside edit in place.
  s.clear_project_recallo_key("p-missing");
  EXPECT_EQ(core::read_file(keys_file), R"({"p9": "outside"})") << "nothing removed, nothing written";
  // Clearing a present project rewrites the file from memory, replacing the outside edit.
  s.clear_project_recallo_key("p2");
  EXPECT_EQ(Json::parse(*core::read_file(keys_file)), Json::parse(R"({"p1": "k1"})"));
}

// Valid JSON that is not an object, and text that is not JSON, both load as an empty map without
// throwing.
TEST_F(ConfigStoreTest, RecalloKeyFileThatIsNotAMapIsEmpty) {
  for (std::string content : {"[1, 2]", "not json", "\"p1\""}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "project_recallo_keys.json") << content;
    EXPECT_TRUE(store().cached_project_recallo_keys().empty()) << content;
  }
}

// The directory cannot be created under a regular file, so every keys-file write fails. Caching
// and clearing still must not throw, and they still update memory.
TEST_F(ConfigStoreTest, RecalloKeyWriteFailureKeepsTheKeyInMemory) {
  std::ofstream(root_ / "plain-file") << "x";
  ConfigStore s(root_ / "plain-file" / "conf");
  EXPECT_NO_THROW(s.cache_project_recallo_key("p1", "k1"));
  EXPECT_EQ(s.project_recallo_key("p1"), "k1");
  EXPECT_NO_THROW(s.clear_project_recallo_key("p1"));
  EXPECT_TRUE(s.cached_project_recallo_keys().empty());
}

TEST_F(ConfigStoreTest, RecalloClientSettingsFallBackToTheProjectKey) {
  struct Case {
    const char* name;
    std::string url;
    std::string key;
    bool cached;
    std::optional<std::string> project;
    std::string expected_url;
    std::string expected_key;
    bool inert;
  };
  // With both URL and key configured, both are used as given. Otherwise a key cached for the
  // requested project is required: it replaces the key even when one is configured, and an empty
  // URL falls back to DEFAULT_RECALLO_API_URL. No project, another project or no cached key gives
  // an inert result.
  const std::vector<Case> cases = {
      {"configured", "http://r", "cfg", true, "p", "http://r", "cfg", false},
      {"cached key, default url", "", "", true, "p", DEFAULT_RECALLO_API_URL, "cached", false},
      {"cached key, configured url", "http://r", "", true, "p", "http://r", "cached", false},
      {"configured key without url", "", "cfg", true, "p", DEFAULT_RECALLO_API_URL, "cached", false},
      {"no cached key", "", "", false, "p", "", "", true},
      {"no project", "", "", true, std::nullopt, "", "", true},
      {"other project", "", "", true, "q", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = store();
    // Set through the mutable reference, so nothing is saved before the lookup.
    s.get().recallo = {c.url, c.key};
    if (c.cached) s.cache_project_recallo_key("p", "cached");
    auto r = s.recallo_client_settings(c.project);
    // url and key are compared only for non-inert results.
    EXPECT_EQ(r.inert(), c.inert);
    if (!c.inert) {
      EXPECT_EQ(r.api_url, c.expected_url);
      EXPECT_EQ(r.api_key, c.expected_key);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Process-wide store

TEST_F(ConfigStoreTest, GlobalStoreFollowsReset) {
  // reset_global replaces the process-wide store, and the free functions below all go through it.
  ConfigStore::reset_global(dir_, Environment{{"OBRIK_DAEMON__PORT", "7460"}});
  EXPECT_EQ(get_config().daemon.port, 7460);
  auto id = get_daemon_id();
  EXPECT_EQ(file_json()["daemon"]["id"], id);
  // get_config() hands out a mutable reference, and save_config() writes whatever was changed
  // through it.
  get_config().repos.push_back({"/g", std::nullopt, true});
  save_config();
  EXPECT_EQ(get_repo_paths(), std::vector<std::string>{"/g"});
  EXPECT_EQ(file_json()["repos"][0]["path"], "/g");
  // Resetting to another directory discards the previous state: defaults again and no
  // repositories.
  ConfigStore::reset_global(root_ / "other", Environment{});
  EXPECT_EQ(get_config().daemon.port, 7432);
  EXPECT_TRUE(get_repo_paths().empty());
}

}  // namespace
}  // namespace obrik::daemon
