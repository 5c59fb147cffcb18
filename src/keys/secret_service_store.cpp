// The Linux credential store: the freedesktop Secret Service (gnome-keyring, KWallet, KeePassXC)
// through libsecret's synchronous calls. The vault calls these only on its worker thread.
#include <libsecret/secret.h>

#include "keys/credential_store.h"

namespace obrik::keys {
namespace {

// The attribute names of the common generic-secret convention ("service", "username"), so that
// other Secret Service clients (secret-tool, Python's keyring) see and manage the same entries.
// Lookups match on the attributes alone, whatever schema name an entry was stored under.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.freedesktop.Secret.Generic";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// The error's text (GLib's message, which names the failing D-Bus call, never the secret).
std::string take_message(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string message = error->message ? error->message : fallback;
  g_error_free(error);
  return message;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "username",
                                                account.c_str(), nullptr);
    if (error) throw CredentialStoreError(take_message(error, "lookup failed"));
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
    return value;
  }

  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = "Password for '" + account + "' on '" + service + "'";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service.c_str(), "username",
                                             account.c_str(), nullptr);
    if (!ok || error) throw CredentialStoreError(take_message(error, "the Secret Service did not store the item"));
  }

  bool remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "username",
                                                  account.c_str(), nullptr);
    if (error) throw CredentialStoreError(take_message(error, "delete failed"));
    return removed;
  }
};

}  // namespace

StoreProbe probe_system_credential_store() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return {nullptr, "no session bus: " + take_message(error, "unknown error")};
  g_object_unref(bus);

  // Opening a session is the first call the service itself must answer.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    secret_service_disconnect();  // a later probe starts from scratch
    return {nullptr, "the Secret Service does not answer: " + take_message(error, "unknown error")};
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  if (!collection) {
    std::string why = error ? take_message(error, "unknown error") : "it has no default collection";
    secret_service_disconnect();
    return {nullptr, "the Secret Service cannot be used: " + why};
  }
  // A locked collection would make every store call raise an unlock prompt, which nobody may
  // be there to answer.
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return {nullptr, "the default Secret Service collection is locked"};
  return {std::make_unique<SecretServiceStore>(), {}};
}

}  // namespace obrik::keys
