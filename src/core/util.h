#pragma once
// Small helpers shared by every subsystem: ids, times, files, environment.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace obrik::core {

// A random version-4 UUID in canonical lower-case text.
std::string new_uuid();
// Whether `s` is a UUID in canonical text (any version, either case).
bool is_uuid(std::string_view s);

// Now, as ISO 8601 text in UTC with microseconds and "+00:00" ("2026-12-15T08:22:04.123456+00:00").
std::string utc_now_iso();

// Writes `content` to a temporary file beside `path` and renames it into place, so a crash never
// leaves half a file. The file is created with `mode` (owner-only by default).
// Throws std::system_error on failure.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The user's home directory ($HOME, else the password database).
std::filesystem::path home_dir();

// A copy of this process's environment.
std::map<std::string, std::string> current_environment();

// Lower-case ASCII copy.
std::string to_lower(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);

// Trims ASCII white space on both ends. The answer views `s`: a temporary string is refused at
// compile time, since its view would dangle (copy it into a string first).
std::string_view trim(std::string_view s);
std::string_view trim(std::string&& s) = delete;
inline std::string_view trim(const char* s) { return trim(std::string_view(s)); }

}  // namespace obrik::core
