#include "keys/key_vault.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "daemon/config.h"
#include "keys/service_urls.h"
#include "keys/vault_worker.h"

namespace obrik::keys {
namespace detail {

asio::thread_pool& vault_thread() {
  // Never destroyed: joining at exit could wait on a D-Bus call that hangs.
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

}  // namespace detail

namespace {

auto keys_log() { return core::logger("keys"); }

bool contains_not_found(const std::string& message) {
  return core::to_lower(message).find("not found") != std::string::npos;
}

// The keys file as loaded: a JSON object, or the reason it could not serve as one.
struct KeysFile {
  Json data = Json::object();
  // The file exists but could not be read or parsed; it counts as empty, and before anything is
  // written over it the old bytes are moved aside, so a hand-edited file with a typo keeps its keys.
  bool unreadable = false;
  // It parsed, but to something other than an object: operations that use it fail instead.
  bool not_an_object = false;
};

KeysFile load_keys_file(const std::filesystem::path& path) {
  KeysFile f;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return f;
  // A directory or device in its place is no keys file, and nothing may be moved aside for it.
  if (!std::filesystem::is_regular_file(status)) throw std::runtime_error(path.string() + " is not a regular file");
  auto text = core::read_file(path);
  if (!text) {
    f.unreadable = true;
    return f;
  }
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    f.unreadable = true;
  } else if (!parsed.is_object()) {
    f.not_an_object = true;
  } else {
    f.data = std::move(parsed);
  }
  return f;
}

// The object, or an exception naming why the file cannot be used as one.
Json& object_of(KeysFile& f) {
  if (f.not_an_object) throw std::runtime_error("the keys file does not hold a JSON object");
  return f.data;
}

void write_keys_file(const std::filesystem::path& path, const KeysFile& f) {
  std::filesystem::create_directories(path.parent_path());
  if (f.unreadable) {
    auto aside = path;
    aside += ".corrupt";
    std::filesystem::rename(path, aside);
    std::filesystem::permissions(aside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    keys_log()->warn("Keys file {} could not be read; moved it to {} before writing a new one", path.string(),
                   aside.string());
  }
  core::write_file_atomic(path, f.data.dump(2), 0600);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Where keys live. Touched only on the vault thread once created (the loop only swaps the pointer).
struct Backend {
  std::filesystem::path keys_file;
  std::unique_ptr<CredentialStore> store;  // null: the file alone
  bool probe_pending = false;

  // Runs first on the vault thread, before any operation queued after it.
  void probe() {
    if (!probe_pending) return;
    probe_pending = false;
    StoreProbe p = probe_system_credential_store();
    store = std::move(p.store);
    if (store) {
      keys_log()->info("Using the system keychain (Secret Service) for API keys");
    } else {
      keys_log()->warn("System keychain unavailable ({}); using file-based key storage in {}, which is less secure",
                  p.reason, keys_file.string());
    }
  }

  std::optional<std::string> get(const std::string& provider) {
    if (store) {
      try {
        auto secret = store->read(SERVICE_NAME, provider);
        if (secret && !secret->empty()) return secret;
      } catch (const std::exception& e) {
        keys_log()->debug("Keychain read failed: {}", e.what());
      }
    }
    try {
      KeysFile f = load_keys_file(keys_file);
      const Json& data = object_of(f);
      auto it = data.find(provider);
      if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
      }
      return std::nullopt;  // missing, or the marker of a key that lives in the store
    } catch (const std::exception& e) {
      keys_log()->error("Failed to get key: {}", e.what());
      return std::nullopt;
    }
  }

  void set(const std::string& provider, const std::string& key) {
    bool in_store = false;
    if (store) {
      try {
        store->write(SERVICE_NAME, provider, key);
        keys_log()->info("Stored {} key in system keychain", provider);
        in_store = true;
      } catch (const std::exception& e) {
        keys_log()->warn("Keychain failed ({}), falling back to file storage", e.what());
      }
    }
    try {
      KeysFile f = load_keys_file(keys_file);
      object_of(f)[provider] = in_store ? std::string() : key;
      write_keys_file(keys_file, f);
      if (!in_store) keys_log()->info("Stored {} key in {}", provider, keys_file.string());
    } catch (const std::exception& e) {
      if (in_store) {
        // The key is safe in the store; only the index misses it until the next good write.
        keys_log()->debug("Keys file not updated for {}: {}", provider, e.what());
        return;
      }
      keys_log()->error("Failed to set key: {}", e.what());
      throw KeyVaultError("Failed to store API key");
    }
  }

  void del(const std::string& provider) {
    std::vector<std::string> errors;
    if (store) {
      try {
        store->remove(SERVICE_NAME, provider);  // a missing entry answers false, no error
      } catch (const std::exception& e) {
        keys_log()->debug("Keychain delete for {}: {}", provider, e.what());
        if (!contains_not_found(e.what())) errors.emplace_back(e.what());
      }
    }
    try {
      KeysFile f = load_keys_file(keys_file);
      Json& data = object_of(f);
      if (data.contains(provider)) {
        data.erase(provider);
        write_keys_file(keys_file, f);
      }
    } catch (const std::exception& e) {
      keys_log()->error("File delete for {} failed: {}", provider, e.what());
      errors.emplace_back(e.what());
    }
    if (!errors.empty() && std::none_of(errors.begin(), errors.end(), contains_not_found)) {
      throw KeyVaultError("Failed to delete API key");
    }
  }

  std::vector<std::string> list_providers() {
    std::set<std::string> names;
    try {
      KeysFile f = load_keys_file(keys_file);
      for (const auto& [name, value] : object_of(f).items()) {
        if (name.starts_with(RESERVED_PREFIX)) continue;
        names.insert(name);
        // A profile key alone makes Ollama count as configured.
        if (name.starts_with(OLLAMA_PROFILE_PREFIX)) names.insert("ollama");
      }
    } catch (const std::exception& e) {
      keys_log()->debug("File list failed: {}", e.what());
    }
    if (store) {
      try {
        for (const char* provider : {"claude", "openai", "ollama"}) {
          auto secret = store->read(SERVICE_NAME, provider);
          if (secret && !secret->empty()) names.insert(provider);
        }
      } catch (const std::exception& e) {
        keys_log()->debug("Keychain list failed: {}", e.what());
      }
    }
    return {names.begin(), names.end()};
  }
};

// The current setup; read and replaced on the event loop only.
std::shared_ptr<Backend>& current_backend() {
  static std::shared_ptr<Backend> backend;
  return backend;
}

std::shared_ptr<Backend> backend() {
  auto& b = current_backend();
  if (!b) start_key_vault();
  return b;
}

// Runs `op(backend)` on the vault thread, after the start-up probe if it is still pending.
template <class Op>
auto on_backend(Op op) {
  auto b = backend();
  return detail::on_vault_thread([b, op = std::move(op)]() mutable {
    b->probe();
    return op(*b);
  });
}

}  // namespace

bool is_supported_provider(std::string_view provider) {
  return std::find(SUPPORTED_PROVIDERS.begin(), SUPPORTED_PROVIDERS.end(), provider) != SUPPORTED_PROVIDERS.end();
}

bool is_valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void start_key_vault() {
  auto& b = current_backend();
  if (b) return;
  b = std::make_shared<Backend>();
  b->keys_file = daemon::ConfigStore::global().dir() / "keys.json";
  b->probe_pending = true;
  // Queued first on the vault thread, so every operation waits for the probe's verdict.
  auto probing = b;
  asio::post(detail::vault_thread(), [probing] { probing->probe(); });
}

void configure_key_vault(std::filesystem::path keys_file, std::unique_ptr<CredentialStore> store) {
  auto b = std::make_shared<Backend>();
  b->keys_file = std::move(keys_file);
  b->store = std::move(store);
  current_backend() = std::move(b);
}

std::filesystem::path keys_file_path() { return backend()->keys_file; }

Awaitable<bool> credential_store_in_use() {
  auto op = [](Backend& b) { return b.store != nullptr; };
  co_return co_await on_backend(std::move(op));
}

Awaitable<std::optional<std::string>> KeyVault::get(std::string provider) const {
  auto op = [provider = std::move(provider)](Backend& b) { return b.get(provider); };
  co_return co_await on_backend(std::move(op));
}

Awaitable<void> KeyVault::set(std::string provider, std::string key) const {
  auto op = [provider = std::move(provider), key = std::move(key)](Backend& b) { b.set(provider, key); };
  co_await on_backend(std::move(op));
}

Awaitable<void> KeyVault::del(std::string provider) const {
  auto op = [provider = std::move(provider)](Backend& b) { b.del(provider); };
  co_await on_backend(std::move(op));
}

Awaitable<std::vector<std::string>> KeyVault::list_providers() const {
  auto op = [](Backend& b) { return b.list_providers(); };
  co_return co_await on_backend(std::move(op));
}

Awaitable<bool> KeyVault::verify(std::string provider, std::string key) const {
  co_return co_await verify_provider_key(std::move(provider), std::move(key));
}

namespace {

// One model-listing request; a non-2xx answer or an unusable body is an error whose text names
// the status, never the key.
Awaitable<void> expect_listing(core::HttpClientRequest req, bool need_json) {
  auto resp = co_await core::http_fetch(std::move(req));
  if (resp.status < 200 || resp.status > 299) throw std::runtime_error("HTTP " + std::to_string(resp.status));
  if (need_json) {
    Json body = Json::parse(resp.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw std::runtime_error("the model listing is not a JSON object");
  }
}

}  // namespace

Awaitable<bool> verify_provider_key(std::string provider, std::string key, Clock::duration timeout) {
  core::HttpClientRequest req;
  req.timeout = timeout;
  req.headers["User-Agent"] = "obrik-daemon/1.0";
  bool need_json = true;
  if (provider == "claude") {
    req.url = anthropic_base_url() + "/v1/models";
    req.headers["x-api-key"] = key;
    req.headers["anthropic-version"] = "2023-06-01";
  } else if (provider == "openai") {
    req.url = openai_base_url() + "/models";
    req.headers["Authorization"] = "Bearer " + key;
  } else if (provider == "ollama" || provider.starts_with(OLLAMA_PROFILE_PREFIX)) {
    // Profile keys too are checked against the configured server, not a per-profile one.
    req.url = strip_trailing_slashes(daemon::get_config().ollama.base_url) + "/api/tags";
    req.headers["Authorization"] = "Bearer " + key;
    need_json = false;  // Ollama's check is the status alone
  } else {
    co_return false;
  }
  try {
    co_await expect_listing(std::move(req), need_json);
    co_return true;
  } catch (const std::exception& e) {
    keys_log()->debug("Key verification failed: {}", e.what());
    co_return false;
  }
}

}  // namespace obrik::keys
