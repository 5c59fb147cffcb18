#pragma once
// The daemon's client of Recallo, the hosted semantic-memory service. Memory is an enhancement,
// never a dependency: a client without URL or key does nothing, and a failing service is logged
// and otherwise ignored, so neither operation ever throws.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::memory {

class RecalloClient {
 public:
  RecalloClient() = default;
  // `base_url` loses any trailing "/".
  RecalloClient(std::string base_url, std::string api_key);

  // Both URL and key are set; a disabled client makes no request.
  bool enabled() const { return !base_url_.empty() && !api_key_.empty(); }
  const std::string& base_url() const { return base_url_; }

  // POST {base}/mcp/tools/remember {"text", "memory_type", "durability", "namespace"}.
  // The coroutine keeps its own copies, so it may outlive the client (detached remember tasks).
  Awaitable<void> remember(std::string text, std::vector<std::string> ns, std::string memory_type = "fact",
                           std::string durability = "episodic") const;
  // POST {base}/mcp/tools/recall {"query", "limit", "namespace"} → the answer's "memories" (the
  // objects among them); empty when disabled or on any failure.
  Awaitable<std::vector<Json>> recall(std::string query, std::vector<std::string> ns, int limit = 5) const;

 private:
  std::string base_url_;
  std::string api_key_;
};

// A client configured from the daemon's settings: recallo.api_url and recallo.api_key, or for a
// project without both, the key the cloud provisioned for that project with the configured URL or
// the service's default. Inert when it ends up without URL or key.
RecalloClient get_recallo_client(const std::optional<std::string>& project_id = std::nullopt);

}  // namespace obrik::memory
