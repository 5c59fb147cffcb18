/*
 * Keeps a plain-text ledger of session ids, one per line, and builds the environment that marks a
 * child process as internal. record_internal_session reads the whole ledger, skips duplicates,
 * appends, trims and rewrites it. load_internal_session_ids reads it back as a set. Both read
 * through read_ledger and split_lines, and they log failures instead of throwing.
 */
#include "agent/internal_sessions.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/util.h"

namespace obrik::agent {

namespace {

auto ledger_log() { return core::logger("work_sessions.internal_ledger"); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    // Strips a trailing carriage return so that CRLF line endings still match ids. getline adds no
    // extra empty entry for a final newline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The whole file; nullopt when it does not exist. Throws std::system_error when it cannot be read.
std::optional<std::string> read_ledger(const std::filesystem::path& path) {
  std::error_code ec;
  // exists reports errors through ec rather than throwing, so a false result is split into
  // "absent" (nullopt) and "could not check" (thrown).
  if (!std::filesystem::exists(path, ec)) {
    if (ec) throw std::system_error(ec, "checking " + path.string());
    return std::nullopt;
  }
  if (std::filesystem::is_directory(path, ec)) {
    throw std::system_error(EISDIR, std::generic_category(), "reading " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  // errno may be zero when the stream fails to open, so EIO is used in that case.
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category(), "opening " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "reading " + path.string());
  return out.str();
}

}  // namespace

std::filesystem::path internal_session_ledger_path() {
  return core::home_dir() / ".config" / "obrik" / "internal_claude_sessions";
}

std::map<std::string, std::string> mark_internal(std::optional<std::map<std::string, std::string>> env) {
  std::map<std::string, std::string> out = env ? std::move(*env) : core::current_environment();
  out.erase("CLAUDECODE");
  out["OBRIK_INTERNAL"] = "1";
  return out;
}

void record_internal_session(const std::string& session_id, std::optional<std::filesystem::path> file) {
  if (session_id.empty()) return;
  const auto path = file ? *file : internal_session_ledger_path();
  try {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::vector<std::string> lines;
    if (auto text = read_ledger(path)) lines = split_lines(*text);
    for (const auto& line : lines) {
      // Existing lines are compared after trimming, so "abc  " already counts as "abc". The file
      // is then left unwritten.
      if (core::trim(line) == session_id) return;
    }
    lines.push_back(session_id);
    // Worked case: 2000 stored ids plus the new one make 2001 lines, which is over the limit. The
    // oldest 1001 are erased, and the newest 1000, including the new id, remain.
    if (lines.size() > LEDGER_MAX_LINES) lines.erase(lines.begin(), lines.end() - LEDGER_KEEP_LINES);
    std::string out;
    for (const auto& line : lines) {
      out += line;
      out += '\n';
    }
    // The whole file is rewritten on every append, with 0600 passed for it.
    core::write_file_atomic(path, out, 0600);
  } catch (const std::exception& e) {
    ledger_log()->warn("could not record internal claude session: {}", e.what());
  }
}

std::set<std::string> load_internal_session_ids(std::optional<std::filesystem::path> file) {
  const auto path = file ? *file : internal_session_ledger_path();
  std::set<std::string> ids;
  try {
    auto text = read_ledger(path);
    if (!text) return ids;
    for (const auto& line : split_lines(*text)) {
      auto id = core::trim(line);
      if (!id.empty()) ids.emplace(id);
    }
  } catch (const std::exception& e) {
    ledger_log()->warn("could not load internal claude session ledger: {}", e.what());
    // Any read error yields an empty set, not the ids parsed so far.
    return {};
  }
  return ids;
}

}  // namespace obrik::agent
