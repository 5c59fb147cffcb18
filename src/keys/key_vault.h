#pragma once
// API keys of the model providers, kept in the operating system's credential store with the keys
// file (keys.json in the configuration directory) as the index of what is stored and as the store
// of last resort.
//
// Threading: every KeyVault call is made from the event loop. The credential store and the file
// are touched only on one worker thread that runs vault operations one at a time in call order,
// so a slow or hanging Secret Service never stalls the loop, and two operations' read-change-write
// of the keys file never interleave.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/loop.h"
#include "keys/credential_store.h"

namespace obrik::keys {

// Credential-store entries are (SERVICE_NAME, provider name) → key.
inline constexpr const char* SERVICE_NAME = "obrik-companion";
// The providers the generic key endpoint accepts, in this order.
inline const std::vector<std::string> SUPPORTED_PROVIDERS = {"claude", "ollama", "openai"};
// Keys-file members with this prefix are not providers: kept untouched, never listed.
inline constexpr const char* RESERVED_PREFIX = "obrik_";
// The provider name of one Ollama profile's key is this prefix and the profile id.
inline constexpr const char* OLLAMA_PROFILE_PREFIX = "ollama:";

bool is_supported_provider(std::string_view provider);
// `PROFILE_ID_RE`: one to 64 ASCII letters, digits, "_" or "-", and nothing else.
bool is_valid_profile_id(std::string_view profile_id);

// `set` or `del` failed; the message is "Failed to store API key" or "Failed to delete API key".
struct KeyVaultError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// No state of its own: any number of vaults may exist, all of them see the same keys.
class KeyVault {
 public:
  // The key, or nullopt.
  Awaitable<std::optional<std::string>> get(std::string provider) const;
  // Throws KeyVaultError("Failed to store API key").
  Awaitable<void> set(std::string provider, std::string key) const;
  // (`delete`) A provider stored nowhere is no error. Throws KeyVaultError("Failed to delete API key").
  Awaitable<void> del(std::string provider) const;
  // Providers that have a key, sorted (the order carries no meaning).
  Awaitable<std::vector<std::string>> list_providers() const;
  // Whether the provider accepts `key`; never throws (see verify_provider_key).
  Awaitable<bool> verify(std::string provider, std::string key) const;
};

// Asks the provider's API whether it accepts `key`: Anthropic's and OpenAI's model listings,
// Ollama's /api/tags at the configured ollama.base_url (for "ollama" and "ollama:{profile_id}").
// Any failure, a time-out included, is false; an unknown provider is false without a request.
Awaitable<bool> verify_provider_key(std::string provider, std::string key, Clock::duration timeout = 10s);

// --- Where the vault keeps keys (process-wide) ---

// Resolves the keys file and starts the one-time probe of the system credential store on the
// worker thread; returns at once. The first vault call does the same when nobody called this.
// When the probe finds no usable store, a warning is logged and the file alone is used.
void start_key_vault();

// Replaces the process-wide setup: keys in `keys_file`, secrets in `store` (null: the file alone).
// No probe runs. For tests and for platforms that bring their own store.
void configure_key_vault(std::filesystem::path keys_file, std::unique_ptr<CredentialStore> store);

// The keys file (`KEYS_FILE`): "keys.json" in the configuration directory, unless configured.
std::filesystem::path keys_file_path();

// Whether the credential store is in use (waits for the start-up probe).
Awaitable<bool> credential_store_in_use();

}  // namespace obrik::keys
