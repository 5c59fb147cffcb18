#pragma once
// Logging: one line per record, "time - logger - LEVEL - message", to standard output and to the
// daemon's log file. Loggers are "obrik_daemon" and "obrik_daemon.<part>".
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace obrik::core {

// Installs the sinks; records of level info and above reach both. Without a call, loggers write to
// standard output only (tests).
void init_logging(const std::filesystem::path& log_file);

// The logger of one part of the daemon ("" gives the package logger "obrik_daemon").
std::shared_ptr<spdlog::logger> logger(std::string_view part = {});

// The format of every record; exposed so tests and the log reader agree with the writer.
inline constexpr const char* LOG_PATTERN = "%Y-%m-%d %H:%M:%S,%e - %n - %L - %v";

}  // namespace obrik::core
