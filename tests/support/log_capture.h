#pragma once
// Records what some loggers write while it lives, at every level (debug included), so a test can
// assert on the exact messages and on what never appears in them (a key, a token).
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace obrik::test {

class LogCapture {
 public:
  // `parts` as core::logger takes them ("keys" → "obrik_daemon.keys", "" → "obrik_daemon").
  explicit LogCapture(std::vector<std::string> parts);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
  };
  std::vector<Line> lines() const;
  // Whether some message (at `level`, when given) contains `text`.
  bool contains(const std::string& text) const;
  bool contains(spdlog::level::level_enum level, const std::string& text) const;
  int count(const std::string& text) const;
  // Every message, one per line, for failure output.
  std::string dump() const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> old_levels_;
};

}  // namespace obrik::test
