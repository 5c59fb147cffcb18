#pragma once
#include "daemon/application.h"

namespace obrik::keys {

// The "keys" and "ollama" route groups, the cloud tasks "list_local_models" and "check_keys", and
// the start of the key vault (its one-time credential-store probe runs on the vault thread).
void install(daemon::Application& app);

}  // namespace obrik::keys
