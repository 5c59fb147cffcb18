#pragma once
#include <functional>
#include <string>

#include "core/json.h"
#include "daemon/application.h"

namespace obrik::daemon {

// /health, /api/status, /logs, /shutdown, /openapi.json and the daemon's own start/stop steps.
void install_routes(Application& app);

// The number of files in a repository's cached index (0 without one); filled in by the
// repository subsystem.
void set_files_indexed_provider(std::function<long long(const std::string& path)> provider);

// The relay link's state for /health: {"connected": bool, "partykit_host": text,
// "user_id": text or null}; filled in by the cloud subsystem.
void set_cloud_status_provider(std::function<Json()> provider);

// The last `lines` lines of the log file as /logs answers them.
Json read_log_tail(const std::filesystem::path& log_file, long long lines);

}  // namespace obrik::daemon
