#pragma once
// Running git for the repository endpoints. Every run is a child process on the event loop with an
// argument list; nothing here goes through a shell.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/loop.h"
#include "core/process.h"

namespace obrik::repos {

// Local commands (status, add, commit, worktree, merge) and commands that wait on the network.
inline constexpr auto GIT_TIMEOUT = std::chrono::seconds(120);
inline constexpr auto GIT_NETWORK_TIMEOUT = std::chrono::seconds(600);

struct GitResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs `git {args...}` in `cwd`. Throws core::ProgramNotFound / core::ProcessStartError when git
// cannot start; a time-out kills the child and is reported through `timed_out`.
Awaitable<GitResult> run_git(std::filesystem::path cwd, std::vector<std::string> args,
                             Clock::duration timeout = GIT_TIMEOUT);

// Refuses (HttpError 400, naming the value) a request value that git would read as an option.
void refuse_option(const std::string& value, const std::string& what);

// `git config --get remote.origin.url`, trimmed; nullopt when git fails or cannot run.
Awaitable<std::optional<std::string>> get_git_remote_url(std::filesystem::path repo);
// `git rev-parse --abbrev-ref HEAD`, trimmed ("HEAD" on a detached head); nullopt when git fails.
Awaitable<std::optional<std::string>> get_git_branch(std::filesystem::path repo);

// Trimmed copy of git's output.
std::string trimmed(const std::string& s);

}  // namespace obrik::repos
