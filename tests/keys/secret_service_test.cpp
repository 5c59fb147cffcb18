// The vault against a real Secret Service: gnome-keyring-daemon on a private session bus.
//
// The outer test starts `dbus-run-session` with a bus configuration that activates nothing (so a
// service that was stopped stays gone) and runs this same binary inside it, with a temporary HOME,
// to execute the DISABLED_InSecretServiceSession tests; those start gnome-keyring-daemon with an
// unlocked login keyring and stop it again. Nothing outlives the outer test: the session ends
// with its bus, and the keyring daemon is stopped by the inner tests (or leaves with the bus).
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/process.h"
#include "keys/keys_fixture.h"
#include "support/env_guard.h"

namespace obrik::test {
namespace {

constexpr const char* kSessionMarker = "OBRIK_TEST_SECRET_SERVICE_SESSION";

// A session bus that only routes: no service directories, so no activation.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

TEST(SecretService, VaultWorksAgainstARealSecretService) {
  auto dbus_run_session = core::find_program("dbus-run-session");
  auto keyring = core::find_program("gnome-keyring-daemon");
  if (!dbus_run_session || !keyring) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (packages dbus and gnome-keyring)";
  }
  TempDir home("obrik-secret-home");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  auto config = home.write("bus.conf", kBusConfig);

  auto env = core::current_environment();
  env["HOME"] = home.path().string();
  env["XDG_RUNTIME_DIR"] = (home / "run").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["OBRIK_CONFIG_DIR"] = (home / "obrik").string();
  env[kSessionMarker] = "1";
  env.erase("DBUS_SESSION_BUS_ADDRESS");

  core::ProcessOptions opts;
  opts.argv = {dbus_run_session->string(),
               "--config-file=" + config.string(),
               "--",
               std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=DISABLED_InSecretServiceSession.*",
               "--gtest_also_run_disabled_tests"};
  opts.env = env;
  opts.merge_stderr = true;
  auto result = run_sync(core::run_process(opts, 120s));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find("[  PASSED  ]"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("[  FAILED  ]"), std::string::npos) << result.out;
}

// --- Inside the private session ---

class DISABLED_InSecretServiceSession : public VaultTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv(kSessionMarker), nullptr) << "runs only inside the session the outer test starts";
    core::ProcessOptions opts;
    // --unlock reads the login keyring's password from standard input and creates that keyring
    // unlocked, as the default collection.
    opts.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    opts.pipe_stdin = true;
    keyring_ = core::Process::start(opts);
    run_sync(keyring_->write_stdin("test-password"));
    keyring_->close_stdin();
    // Wait until the service answers (a guard against a broken set-up, not a timing check).
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto probe = keys::probe_system_credential_store();
      if (probe.store) {
        keys::configure_key_vault(keys_file(), std::move(probe.store));
        return;
      }
      last_reason_ = probe.reason;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "the Secret Service never became usable: " << last_reason_;
  }

  void TearDown() override { stop_keyring(); }

  void stop_keyring() {
    if (!keyring_ || keyring_->exited()) return;
    keyring_->signal_group(SIGTERM);
    run_sync(keyring_->wait());
  }

  std::unique_ptr<core::Process> keyring_;
  std::string last_reason_;
};

TEST_F(DISABLED_InSecretServiceSession, KeysLiveInTheServiceAndTheFileHoldsMarkers) {
  set("claude", "sk-ant-real-1");
  EXPECT_EQ(file(), Json({{"claude", ""}}));
  EXPECT_EQ(file_mode(keys_file()), 0600u);
  EXPECT_EQ(get("claude"), "sk-ant-real-1");

  // Another client of the same service sees the entry (service and account attributes).
  auto other = keys::probe_system_credential_store();
  ASSERT_TRUE(other.store) << other.reason;
  EXPECT_EQ(other.store->read(keys::SERVICE_NAME, "claude"), "sk-ant-real-1");

  set("claude", "sk-ant-real-2");  // replaces, does not add a second item
  EXPECT_EQ(other.store->read(keys::SERVICE_NAME, "claude"), "sk-ant-real-2");

  // Entries the file does not index still count.
  other.store->write(keys::SERVICE_NAME, "openai", "sk-openai-real");
  EXPECT_THAT(list(), ::testing::ElementsAre("claude", "openai"));

  del("claude");
  EXPECT_EQ(other.store->read(keys::SERVICE_NAME, "claude"), std::nullopt);
  EXPECT_EQ(get("claude"), std::nullopt);
  EXPECT_NO_THROW(del("claude"));  // gone everywhere: still no error
  EXPECT_NO_THROW(del("never-stored"));
  expect_never_logged("sk-ant-real");
}

TEST_F(DISABLED_InSecretServiceSession, AServiceThatDisappearsLeavesTheFileWorking) {
  set("claude", "sk-in-keyring");
  write_file(R"({"claude": "", "obrik_device": "d1", "openai": "sk-openai-file"})");
  stop_keyring();

  EXPECT_EQ(get("openai"), "sk-openai-file");
  EXPECT_EQ(get("claude"), std::nullopt);  // only its marker is left here
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Keychain read failed: "));

  set("ollama", "k-ollama-after");
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "falling back to file storage"));
  EXPECT_EQ(get("ollama"), "k-ollama-after");
  EXPECT_EQ(file(), Json({{"claude", ""}, {"obrik_device", "d1"}, {"openai", "sk-openai-file"},
                          {"ollama", "k-ollama-after"}}));
  // A delete the service cannot confirm is a failure; the file's member is gone all the same.
  EXPECT_THROW(del("openai"), keys::KeyVaultError);
  EXPECT_EQ(file(), Json({{"claude", ""}, {"obrik_device", "d1"}, {"ollama", "k-ollama-after"}}));
  expect_never_logged("sk-in-keyring");
  expect_never_logged("k-ollama-after");
}

TEST(SecretServiceProbe, NoSessionBusMeansNoStore) {
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/obrik-test-bus");
  auto probe = keys::probe_system_credential_store();
  EXPECT_EQ(probe.store, nullptr);
  EXPECT_FALSE(probe.reason.empty());
}

}  // namespace
}  // namespace obrik::test
