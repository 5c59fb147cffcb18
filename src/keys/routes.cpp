// /api/keys and /api/ollama, and the two cloud tasks that read the same data.
#include "cloud/task_handlers.h"
#include "core/http.h"
#include "core/log.h"
#include "core/record.h"
#include "keys/install.h"
#include "keys/key_vault.h"
#include "keys/local_models.h"

namespace obrik::keys {
namespace {

// The "key" member of SetKeyRequest / SetProfileKeyRequest (422 when it is not a string).
std::string key_from_body(const core::HttpRequest& req) {
  core::RecordReader r(req.json());
  std::string key = r.required_string("key");
  r.finish();
  return key;
}

std::string supported_list() {
  std::string out;
  // Joins the providers in their declared order, giving "claude, ollama, openai".
  for (const auto& p : SUPPORTED_PROVIDERS) out += (out.empty() ? "" : ", ") + p;
  return out;
}

Awaitable<Json> providers_answer() {
  auto providers = co_await KeyVault().list_providers();
  co_return Json{{"providers", providers}};
}

void install_key_routes(daemon::Application& app) {
  auto g = app.group("keys");
  // One handler serves GET and POST; neither reads the body.
  auto list = [](core::HttpRequest&) -> Awaitable<Json> { co_return co_await providers_answer(); };
  g.get("", list, "List providers that have a key");
  // For callers that send every request as a POST; the body is ignored.
  g.post("", list, "List providers that have a key");

  g.post(
      "/{provider}",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        // The body is read before the provider is checked, so a body without a string "key" is
        // refused even for an unsupported provider.
        std::string key = key_from_body(req);
        const std::string provider = req.param("provider");
        // Only the supported names may be stored here; profile keys go through the Ollama routes.
        if (!is_supported_provider(provider)) {
          throw core::HttpError(400, "Unsupported provider. Supported: " + supported_list());
        }
        co_await KeyVault().set(provider, key);  // a failure is the server's generic 500
        core::logger("keys")->info("API key set for {}", provider);
        co_return Json{{"success", true}, {"provider", provider}};
      },
      "Store a provider's API key");

  // Any provider name, a profile's "ollama:{profile_id}" included.
  g.del(
      "/{provider}",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        const std::string provider = req.param("provider");
        // No name check here: any provider, an "ollama:" profile name included, can be deleted,
        // and a name stored nowhere still answers success.
        co_await KeyVault().del(provider);
        core::logger("keys")->info("API key removed for {}", provider);
        co_return Json{{"success", true}};
      },
      "Remove a provider's API key");

  g.post(
      "/{provider}/verify",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        const std::string provider = req.param("provider");
        KeyVault vault;
        // A missing key answers 404 before any request to the provider is made; a rejected key
        // answers 200 with valid false.
        auto key = co_await vault.get(provider);
        if (!key) throw core::HttpError(404, "No key configured for " + provider);
        bool valid = co_await vault.verify(provider, *key);
        co_return Json{{"valid", valid}, {"provider", provider}};
      },
      "Check a stored key against the provider's API");
}

const std::string& checked_profile_id(const core::HttpRequest& req) {
  const std::string& id = req.param("profile_id");
  // This check limits the stored name to "ollama:" followed by letters, digits, "_" or "-".
  if (!is_valid_profile_id(id)) throw core::HttpError(400, "Invalid profile_id");
  return id;
}

// The id takes the rest of the path, so an id with a "/" in it is refused like any other bad id
// instead of missing the route.
void install_ollama_routes(daemon::Application& app) {
  auto g = app.group("ollama");
  g.post(
      "/keys/profile/{profile_id:path}",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        std::string key = key_from_body(req);
        // Copied into a local string that is used after the suspension below and in the answer.
        const std::string id = checked_profile_id(req);
        auto log = core::logger("ollama");
        try {
          // With id "work" the key is stored under "ollama:work"; that keys-file member also makes
          // the provider listing count "ollama" as configured.
          co_await KeyVault().set(OLLAMA_PROFILE_PREFIX + id, key);
        } catch (const std::exception& e) {
          log->error("Failed to store Ollama key for profile {}: {}", id, e.what());
          // Any failure, a KeyVaultError or another exception, is logged with its message and
          // answered with a fixed 500 text.
          throw core::HttpError(500, "Failed to store API key");
        }
        log->info("Stored Ollama key for profile {}", id);
        co_return Json{{"success", true}, {"profile_id", id}};
      },
      "Store an Ollama profile's API key");

  g.del(
      "/keys/profile/{profile_id:path}",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        const std::string id = checked_profile_id(req);
        auto log = core::logger("ollama");
        try {
          co_await KeyVault().del(OLLAMA_PROFILE_PREFIX + id);
        } catch (const std::exception& e) {
          log->error("Failed to delete Ollama key for profile {}: {}", id, e.what());
          throw core::HttpError(500, "Failed to delete API key");
        }
        log->info("Deleted Ollama key for profile {}", id);
        co_return Json{{"success", true}};
      },
      "Remove an Ollama profile's API key");

  // Answers 200 even when no local server runs; the body then says available false.
  g.get(
      "/local-models",
      [](core::HttpRequest&) -> Awaitable<Json> { co_return co_await list_local_models_direct(); },
      "Models of the local Ollama server");
}

}  // namespace

void install(daemon::Application& app) {
  // Started before the routes are installed, so the credential-store probe is queued on the vault
  // thread ahead of any key operation.
  start_key_vault();
  install_key_routes(app);
  install_ollama_routes(app);
  // The cloud tasks reuse the route logic: list_local_models answers like the local-models route
  // and check_keys like the provider listing; both ignore their JSON argument.
  cloud::contribute_task_rows(cloud::TaskGroup::Cloud, cloud::task_row_order("list_local_models"), [](cloud::TaskTable& t) {
    t.add("list_local_models", [](Json) -> Awaitable<Json> { co_return co_await list_local_models_direct(); });
  });
  cloud::contribute_task_rows(cloud::TaskGroup::Cloud, cloud::task_row_order("check_keys"), [](cloud::TaskTable& t) {
    t.add("check_keys", [](Json) -> Awaitable<Json> { co_return co_await providers_answer(); });
  });
}

}  // namespace obrik::keys
