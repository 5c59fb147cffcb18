#pragma once
// The operating system's credential store as the key vault sees it: entries named by a service and
// an account, each holding one secret. Every call blocks (it talks to a system service that may
// take seconds to answer), so the vault makes them only on its own worker thread, never on the
// event loop. One platform's store lives in one file (secret_service_store.cpp on Linux); a macOS
// keychain store would sit beside it behind the same interface.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace obrik::keys {

// The store refused or failed an operation. The message never holds a secret.
struct CredentialStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry's secret, or nullopt when there is no entry. Throws CredentialStoreError.
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the entry. Throws CredentialStoreError.
  virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removes the entry. A missing entry is no error: the answer is then false. Throws
  // CredentialStoreError.
  virtual bool remove(const std::string& service, const std::string& account) = 0;
};

// Whether this platform's credential store can be used now, and the store when it can.
struct StoreProbe {
  std::unique_ptr<CredentialStore> store;  // null: use the keys file alone
  std::string reason;                      // why not, when `store` is null
};

// Linux: a session bus, a Secret Service that answers, and an unlocked default collection. Blocks
// for as long as the bus's own time-outs allow; call it off the event loop.
StoreProbe probe_system_credential_store();

}  // namespace obrik::keys
