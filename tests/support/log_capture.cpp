/*
 * Attaches one shared in-memory spdlog sink to the named loggers and raises each logger to debug
 * for as long as the capture lives. The destructor removes the sink and restores each logger's
 * level. Records are copied out under read_mu, so each query works on a snapshot while loggers
 * keep writing.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "core/log.h"

namespace obrik::test {

// Loggers may write from worker threads; the sink's own mutex orders the records.
struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;
  // Readers do not take base_sink's own mutex, so this second mutex guards lines between sink_it_
  // and lines().
  std::mutex read_mu;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mu);
    lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                     std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

LogCapture::LogCapture(std::vector<std::string> parts) : sink_(std::make_shared<Sink>()) {
  // The sink accepts every level; the logger's debug level decides what reaches it, so trace
  // records are dropped.
  sink_->set_level(spdlog::level::trace);
  for (const auto& part : parts) {
    auto l = core::logger(part);
    // Old levels are stored in the same order as loggers_, so the destructor restores them by
    // index.
    old_levels_.push_back(l->level());
    l->set_level(spdlog::level::debug);
    l->sinks().push_back(sink_);
    loggers_.push_back(l);
  }
}

LogCapture::~LogCapture() {
  for (std::size_t i = 0; i < loggers_.size(); ++i) {
    std::erase(loggers_[i]->sinks(), sink_);
    loggers_[i]->set_level(old_levels_[i]);
  }
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(sink_->read_mu);
  return sink_->lines;
}

// Matches a substring at any level.
bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
  auto all = lines();
  return std::any_of(all.begin(), all.end(),
                     [&](const Line& l) { return l.level == level && l.message.find(text) != std::string::npos; });
}

int LogCapture::count(const std::string& text) const {
  auto all = lines();
  return static_cast<int>(std::count_if(
      all.begin(), all.end(), [&](const Line& l) { return l.message.find(text) != std::string::npos; }));
}

std::string LogCapture::dump() const {
  std::string out;
  // Each record becomes one line of the form "name - info - message".
  for (const auto& l : lines()) out += l.logger + " - " + spdlog::level::to_string_view(l.level).data() + " - " + l.message + "\n";
  return out;
}

}  // namespace obrik::test
