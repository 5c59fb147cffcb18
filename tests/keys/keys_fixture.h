#pragma once
// Shared pieces of the key tests: an in-memory credential store that can be told to fail, and a
// fixture that points the vault at a fresh keys file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/util.h"
#include "keys/credential_store.h"
#include "keys/key_vault.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace obrik::test {

// What the fake store holds and how it misbehaves; shared with the test, which inspects it between
// vault calls (each call has finished on the vault thread before run_sync returns).
struct FakeStoreState {
  std::mutex mu;
  std::map<std::string, std::string> entries;  // "service/account" → secret
  std::string fail_reads;    // when not empty: read throws with this message
  std::string fail_writes;   // likewise for write
  std::string fail_removes;  // likewise for remove
  std::chrono::milliseconds read_delay{0};  // a slow service
  int reads = 0;

  std::optional<std::string> entry(const std::string& account) {
    std::lock_guard lock(mu);
    auto it = entries.find(std::string(keys::SERVICE_NAME) + "/" + account);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

class FakeStore : public keys::CredentialStore {
 public:
  explicit FakeStore(std::shared_ptr<FakeStoreState> st) : st_(std::move(st)) {}
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(st_->mu);
      ++st_->reads;
      if (!st_->fail_reads.empty()) throw keys::CredentialStoreError(st_->fail_reads);
      delay = st_->read_delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(st_->mu);
    auto it = st_->entries.find(service + "/" + account);
    if (it == st_->entries.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lock(st_->mu);
    if (!st_->fail_writes.empty()) throw keys::CredentialStoreError(st_->fail_writes);
    st_->entries[service + "/" + account] = secret;
  }
  bool remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(st_->mu);
    if (!st_->fail_removes.empty()) throw keys::CredentialStoreError(st_->fail_removes);
    return st_->entries.erase(service + "/" + account) > 0;
  }

 private:
  std::shared_ptr<FakeStoreState> st_;
};

inline Json read_json_file(const std::filesystem::path& p) {
  auto text = core::read_file(p);
  if (!text) return nullptr;
  return Json::parse(*text, nullptr, false);
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A vault over `dir/config/keys.json` (the directory not yet created) and, when asked, a fake store.
class VaultTest : public ::testing::Test {
 protected:
  void use_file_only() { keys::configure_key_vault(keys_file(), nullptr); }
  void use_store() { keys::configure_key_vault(keys_file(), std::make_unique<FakeStore>(store_)); }
  void SetUp() override { use_file_only(); }

  std::filesystem::path keys_file() const { return dir_ / "config/keys.json"; }
  Json file() const { return read_json_file(keys_file()); }
  void write_file(const std::string& content) const { dir_.write("config/keys.json", content); }

  std::optional<std::string> get(const std::string& p) { return run_sync(vault_.get(p)); }
  void set(const std::string& p, const std::string& k) { run_sync(vault_.set(p, k)); }
  void del(const std::string& p) { run_sync(vault_.del(p)); }
  std::vector<std::string> list() { return run_sync(vault_.list_providers()); }

  // No captured line holds `secret`.
  void expect_never_logged(const std::string& secret) const {
    for (const auto& l : logs_.lines()) EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
  }

  TempDir dir_{"obrik-keys"};
  std::shared_ptr<FakeStoreState> store_ = std::make_shared<FakeStoreState>();
  keys::KeyVault vault_;
  LogCapture logs_{{"keys", "ollama", ""}};
};

}  // namespace obrik::test
