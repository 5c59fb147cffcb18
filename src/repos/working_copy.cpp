#include "repos/working_copy.h"

#include <algorithm>
#include <set>

#include "core/http.h"
#include "core/log.h"
#include "core/util.h"
#include "repos/git.h"
#include "repos/paths.h"

namespace obrik::repos {
namespace {

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// git refused: 500 with its error output (or, where git reports on standard output, that).
[[noreturn]] void git_failed(const GitResult& r, const std::string& command, bool stdout_fallback) {
  if (r.timed_out) throw core::HttpError(500, command + " timed out");
  auto text = trimmed(r.err);
  if (text.empty() && stdout_fallback) text = trimmed(r.out);
  if (text.empty()) text = command + " failed with exit status " + std::to_string(r.exit_code);
  throw core::HttpError(500, text);
}

// Runs git; a failure to start becomes 500 with its text, a refusal 500 with git's words.
Awaitable<GitResult> must_run(std::string repo, std::vector<std::string> args, bool stdout_fallback,
                              Clock::duration timeout = GIT_TIMEOUT) {
  std::string command = "git " + (args.empty() ? std::string() : args.front());
  GitResult r;
  try {
    r = co_await run_git(repo, std::move(args), timeout);
  } catch (const core::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::HttpError(500, e.what());
  }
  if (!r.ok()) git_failed(r, command, stdout_fallback);
  co_return r;
}

Json file_state_json(const FileState& f) {
  return Json{{"path", f.path},
              {"index_status", std::string(1, f.index_status)},
              {"worktree_status", std::string(1, f.worktree_status)}};
}

Json file_states_json(const std::vector<FileState>& v) {
  Json out = Json::array();
  for (const auto& f : v) out.push_back(file_state_json(f));
  return out;
}

bool parse_count(const std::string& s, long long& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

StatusLists parse_porcelain_status(const std::string& output) {
  StatusLists lists;
  for (const auto& line : split_lines(output)) {
    if (line.size() < 3) continue;
    FileState f{line.substr(3), line[0], line[1]};
    if (f.index_status == '?' && f.worktree_status == '?') {
      lists.untracked.push_back(f);
      continue;
    }
    if (f.index_status != ' ' && f.index_status != '?') lists.staged.push_back(f);
    if (f.worktree_status != ' ' && f.worktree_status != '?') lists.unstaged.push_back(f);
  }
  return lists;
}

BranchList parse_branch_list(const std::string& output) {
  std::set<std::string> locals;
  std::set<std::string> origin;
  for (const auto& raw : split_lines(output)) {
    std::string line(core::trim(raw));
    if (line.empty() || line == "HEAD" || line.rfind("HEAD->", 0) == 0 || line == "origin") continue;
    // Not branches: older git spells origin's HEAD pointer "origin/HEAD", and lists a detached
    // head or a rebase in progress as "(HEAD detached at ...)" / "(no branch, ...)".
    if (line == "origin/HEAD" || line.rfind("(HEAD detached", 0) == 0 || line.rfind("(no branch", 0) == 0) continue;
    if (line.rfind("origin/", 0) == 0) {
      origin.insert(line.substr(7));
    } else {
      locals.insert(line);
    }
  }
  BranchList list;
  list.locals.assign(locals.begin(), locals.end());
  for (const auto& name : origin) {
    if (!locals.count(name)) list.remotes.push_back(name);
  }
  return list;
}

std::string require_git_repo(const std::string& repo_path) {
  auto resolved = resolve_path(repo_path);
  if (repo_path.empty() || !path_exists(resolved) || !has_git_entry(resolved)) {
    throw core::HttpError(400, "Not a git repository: " + repo_path);
  }
  return resolved;
}

Awaitable<Json> git_status(std::string repo) {
  try {
    std::string branch = "HEAD";
    std::vector<std::string> args1{"rev-parse", "--abbrev-ref", "HEAD"};
    auto head = co_await run_git(repo, std::move(args1));
    if (head.ok()) branch = trimmed(head.out);

    long long ahead = 0, behind = 0;
    std::vector<std::string> args2{"rev-list", "--left-right", "--count", "@{u}...HEAD"};
    auto counts = co_await run_git(repo, std::move(args2));
    if (counts.ok()) {
      auto text = trimmed(counts.out);
      auto tab = text.find_first_of(" \t");
      long long b = 0, a = 0;
      if (tab != std::string::npos && parse_count(text.substr(0, tab), b) &&
          parse_count(std::string(core::trim(std::string_view(text).substr(tab + 1))), a)) {
        behind = b;
        ahead = a;
      }
    }

    std::vector<std::string> args3{"status", "--porcelain=v1", "-u"};
    auto status = co_await must_run(repo, std::move(args3), false);
    auto lists = parse_porcelain_status(status.out);
    co_return Json{{"branch", branch},
                   {"ahead", ahead},
                   {"behind", behind},
                   {"staged", file_states_json(lists.staged)},
                   {"unstaged", file_states_json(lists.unstaged)},
                   {"untracked", file_states_json(lists.untracked)}};
  } catch (const core::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    core::logger("repos")->error("Failed to get git status: {}", e.what());
    throw core::HttpError(500, e.what());
  }
}

Awaitable<Json> git_stage(std::string repo, std::vector<std::string> paths) {
  std::vector<std::string> args{"add"};
  if (paths.empty()) {
    args.push_back("-A");
  } else {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  co_await must_run(repo, std::move(args), false);
  co_return Json{{"success", true}};
}

Awaitable<Json> git_unstage(std::string repo, std::vector<std::string> paths) {
  std::vector<std::string> args{"reset", "HEAD"};
  if (!paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
  }
  co_await must_run(repo, std::move(args), false);
  co_return Json{{"success", true}};
}

Awaitable<Json> git_commit(std::string repo, std::string message, bool stage_all) {
  if (stage_all) {
    std::vector<std::string> args4{"add", "-A"};
    co_await must_run(repo, std::move(args4), true);
  }
  std::vector<std::string> args5{"commit", "-m", message};
  auto r = co_await must_run(repo, std::move(args5), true);
  co_return Json{{"success", true}, {"output", trimmed(r.out)}};
}

Awaitable<Json> git_push(std::string repo, std::optional<std::string> branch, std::string remote) {
  refuse_option(remote, "remote");
  if (branch) refuse_option(*branch, "branch");
  std::vector<std::string> args{"push"};
  if (branch) {
    args.push_back("-u");
    args.push_back(remote);
    args.push_back(*branch);
  }
  auto r = co_await must_run(repo, std::move(args), true, GIT_NETWORK_TIMEOUT);
  // git reports a push on its error output.
  auto output = trimmed(r.err);
  if (output.empty()) output = trimmed(r.out);
  co_return Json{{"success", true}, {"output", output}};
}

Awaitable<Json> git_pull(std::string repo) {
  std::vector<std::string> args6{"pull", "--ff-only"};
  auto r = co_await must_run(repo, std::move(args6), true, GIT_NETWORK_TIMEOUT);
  co_return Json{{"success", true}, {"output", trimmed(r.out)}};
}

Awaitable<Json> git_list_branches(std::string repo) {
  GitResult r;
  try {
    std::vector<std::string> args7{"branch", "-a", "--format", "%(refname:short)"};
    r = co_await run_git(repo, std::move(args7));
  } catch (const std::exception& e) {
    throw core::HttpError(500, e.what());
  }
  if (!r.ok()) {
    auto err = trimmed(r.err);
    throw core::HttpError(500, err.empty() ? std::string("Failed to list branches") : err);
  }
  auto list = parse_branch_list(r.out);
  Json branches = Json::array();
  for (const auto& b : list.locals) branches.push_back(b);
  for (const auto& b : list.remotes) branches.push_back(b);

  Json current = nullptr;
  try {
    std::vector<std::string> args8{"branch", "--show-current"};
    auto cur = co_await run_git(repo, std::move(args8));
    if (cur.ok()) current = trimmed(cur.out);
  } catch (const std::exception&) {
  }
  co_return Json{{"branches", branches}, {"locals", list.locals}, {"remotes", list.remotes}, {"current", current}};
}

}  // namespace obrik::repos
