// The few AI settings the user may read and change from the interface.
#include "cloud/install.h"
#include "core/http.h"
#include "core/record.h"
#include "daemon/config.h"

namespace obrik::cloud {

void install_config_routes(daemon::Application& app) {
  auto g = app.group("config");
  g.get(
      "",
      [](core::HttpRequest&) -> Awaitable<Json> {
        const auto& s = daemon::get_config();
        co_return Json{{"ai",
                        {{"default_provider", s.ai.default_provider},
                         {"model", s.ai.model},
                         {"context_token_limit", s.ai.context_token_limit}}},
                       {"ollama",
                        {{"base_url", s.ollama.base_url},
                         {"is_cloud", s.ollama.is_cloud},
                         {"default_model", s.ollama.default_model}}}};
      },
      "AI settings");
  g.patch(
      "",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        core::RecordReader body(req.json());
        const auto ai_model = body.optional_string("ai_model");
        const auto ollama_base_url = body.optional_string("ollama_base_url");
        body.finish();
        auto& s = daemon::get_config();
        if (ai_model) s.ai.model = *ai_model;
        if (ollama_base_url) s.ollama.base_url = *ollama_base_url;
        // Saved even when nothing changed: the answer promises the file holds these values.
        daemon::save_config();
        co_return Json{{"status", "ok"}};
      },
      "Change AI settings");
}

}  // namespace obrik::cloud
