/*
 * Wraps git as a child process for the repository endpoints. run_git builds the argument list and
 * collects the exit code, output and time-out flag. The two lookups turn any failure into nullopt.
 */
#include "repos/git.h"

#include "core/http.h"
#include "core/util.h"

namespace obrik::repos {

std::string trimmed(const std::string& s) { return std::string(core::trim(s)); }

Awaitable<GitResult> run_git(std::filesystem::path cwd, std::vector<std::string> args, Clock::duration timeout) {
  core::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back("git");
  // The arguments are moved in after "git", so the call consumes `args`.
  for (auto& a : args) opts.argv.push_back(std::move(a));
  opts.cwd = cwd;
  auto r = co_await core::run_process(std::move(opts), timeout);
  co_return GitResult{r.exit_code, std::move(r.out), std::move(r.err), r.timed_out};
}

void refuse_option(const std::string& value, const std::string& what) {
  // An empty value passes, while "--upload-pack=x" is refused with 400.
  if (!value.empty() && value.front() == '-') {
    throw core::HttpError(400, "Invalid " + what + " '" + value + "': must not begin with '-'");
  }
}

Awaitable<std::optional<std::string>> get_git_remote_url(std::filesystem::path repo) {
  try {
    std::vector<std::string> args1{"config", "--get", "remote.origin.url"};
    auto r = co_await run_git(repo, std::move(args1));
    // A repository without an origin remote makes git exit non-zero, which gives nullopt.
    if (r.ok()) co_return trimmed(r.out);
  } catch (const std::exception&) {
    // git missing or the directory unusable: no remote to report.
  }
  co_return std::nullopt;
}

Awaitable<std::optional<std::string>> get_git_branch(std::filesystem::path repo) {
  try {
    std::vector<std::string> args2{"rev-parse", "--abbrev-ref", "HEAD"};
    auto r = co_await run_git(repo, std::move(args2));
    if (r.ok()) co_return trimmed(r.out);
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace obrik::repos
