#pragma once
// The two marks that keep the daemon's own Claude Code runs out of the user's work sessions: an
// environment variable the hook command tests (live hook events), and a ledger of session ids
// that the start-up reconcile reads (transcripts, where no environment is visible).
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace obrik::agent {

// The ledger holds at most this many ids; an append past it keeps only the newest KEEP_LINES.
inline constexpr std::size_t LEDGER_MAX_LINES = 2000;
inline constexpr std::size_t LEDGER_KEEP_LINES = 1000;

// ~/.config/obrik/internal_claude_sessions (under the home directory, not the configuration
// directory, so that every configuration of the daemon shares it).
std::filesystem::path internal_session_ledger_path();

// A copy of `env` (the daemon's own environment when nullopt) without CLAUDECODE, so the CLI runs
// even when the daemon was started from inside a Claude Code session, and with OBRIK_INTERNAL=1.
std::map<std::string, std::string> mark_internal(std::optional<std::map<std::string, std::string>> env = std::nullopt);

// Appends `session_id` to the ledger unless it is empty or already there. Never fails: a
// file-system error is logged as a warning.
void record_internal_session(const std::string& session_id, std::optional<std::filesystem::path> file = std::nullopt);

// The ids in the ledger, trimmed, blank lines skipped; empty when the file is missing or cannot
// be read (the latter logged as a warning).
std::set<std::string> load_internal_session_ids(std::optional<std::filesystem::path> file = std::nullopt);

}  // namespace obrik::agent
