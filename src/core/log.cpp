/*
 * Hands out the daemon's spdlog loggers and keeps them in one mutex-guarded registry that also
 * holds a shared sink list, so that init_logging can move every logger created so far onto
 * standard output plus the log file. logger() returns the cached logger for a name or creates one.
 * Every logger is set to info level, flushes on each record of info or above, and formats with
 * LOG_PATTERN, whose %L is swapped for the LevelName flag.
 */
#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <vector>

namespace obrik::core {
namespace {

// Level names as operators read them in the log: INFO, WARNING, ERROR, ...
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level enum (trace, debug, info, warn, err, critical, off): trace prints
    // as DEBUG and off prints nothing.
    static constexpr std::string_view names[] = {"DEBUG", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", ""};
    auto n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('*');
  std::string pattern = LOG_PATTERN;
  // LOG_PATTERN must contain %L; without it find returns npos and replace throws
  // std::out_of_range.
  pattern.replace(pattern.find("%L"), 2, "%*");
  f->set_pattern(pattern);
  return f;
}

struct Registry {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

void configure(spdlog::logger& l, const std::vector<spdlog::sink_ptr>& sinks) {
  // Replaces the logger's sinks with the shared ones, so all loggers write through the same sink
  // objects and the log file is opened once.
  l.sinks() = sinks;
  l.set_level(spdlog::level::info);
  l.flush_on(spdlog::level::info);
  l.set_formatter(make_formatter());
}

std::vector<spdlog::sink_ptr> default_sinks() { return {std::make_shared<spdlog::sinks::stdout_sink_mt>()}; }

}  // namespace

void init_logging(const std::filesystem::path& log_file) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::filesystem::create_directories(log_file.parent_path());
  r.sinks = {std::make_shared<spdlog::sinks::stdout_sink_mt>(),
             std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false)};
  for (auto& l : r.loggers) configure(*l, r.sinks);
}

std::shared_ptr<spdlog::logger> logger(std::string_view part) {
  std::string name = part.empty() ? "obrik_daemon" : "obrik_daemon." + std::string(part);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& l : r.loggers)
    if (l->name() == name) return l;
  // A logger created before init_logging gets standard output only; a later init_logging
  // reconfigures it.
  if (r.sinks.empty()) r.sinks = default_sinks();
  auto l = std::make_shared<spdlog::logger>(name);
  configure(*l, r.sinks);
  r.loggers.push_back(l);
  return l;
}

}  // namespace obrik::core
