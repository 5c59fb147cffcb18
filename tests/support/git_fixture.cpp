/*
 * Runs git synchronously through posix_spawnp, capturing its output from a pipe, and builds
 * repositories inside a temporary directory. GitSandbox sets HOME and the git author, committer
 * and config variables through set_env. set_env remembers each variable's first prior value, so
 * the destructor can restore it or unset it. Every repository helper goes through git(), which
 * reports a non-zero exit as a test failure but lets the test continue.
 */
#include "support/git_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace obrik::test {
namespace fs = std::filesystem;

GitRun git_run(const fs::path& cwd, const std::vector<std::string>& args) {
  int pipefd[2];
  // On pipe failure this returns the default GitRun, with exit_code -1 and empty output.
  if (::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so git can never wait for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and standard error share the pipe, so they arrive interleaved in one string.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // The child closes both original pipe ends after dup2; if it kept the write end, the parent
  // would not see end of file when git exits.
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addclose(&actions, pipefd[1]);

  // -C makes git work in cwd without changing this process's directory.
  std::vector<std::string> argv_s{"git", "-C", cwd.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  GitRun run;
  if (rc != 0) {
    ::close(pipefd[0]);
    run.out = "cannot start git";
    return run;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

GitSandbox::GitSandbox() : dir_("obrik-git") {
  set_env("HOME", dir_.path().string());
  set_env("GIT_CONFIG_NOSYSTEM", "1");
  set_env("GIT_AUTHOR_NAME", "Obrik Test");
  set_env("GIT_AUTHOR_EMAIL", "test@obrik.invalid");
  set_env("GIT_COMMITTER_NAME", "Obrik Test");
  set_env("GIT_COMMITTER_EMAIL", "test@obrik.invalid");
  set_env("GIT_TERMINAL_PROMPT", "0");
  // A user-level default branch, so a clone of an empty remote and `git init` agree.
  std::ofstream(dir_.path() / ".gitconfig") << "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n";
}

GitSandbox::~GitSandbox() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void GitSandbox::set_env(const std::string& name, const std::string& value) {
  // Only the first call for a name saves its value, so setting a variable twice still restores the
  // value it had before the sandbox.
  if (!saved_env_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string GitSandbox::git(const fs::path& repo, const std::vector<std::string>& args) const {
  auto r = git_run(repo, args);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    ADD_FAILURE() << "git" << cmd << " in " << repo << " failed (" << r.exit_code << "): " << r.out;
  }
  return r.out;
}

fs::path GitSandbox::init_repo(const std::string& rel, const std::string& branch, bool empty) {
  auto path = dir_.path() / rel;
  fs::create_directories(path);
  git(path, {"init", "-q", "-b", branch});
  if (!empty) commit_file(path, "README.md", "# readme\n", "initial");
  return path;
}

fs::path GitSandbox::init_bare(const std::string& rel, const std::string& branch) {
  auto path = dir_.path() / rel;
  fs::create_directories(path);
  git(path, {"init", "-q", "--bare", "-b", branch});
  return path;
}

fs::path GitSandbox::clone(const fs::path& source, const std::string& rel) {
  auto path = dir_.path() / rel;
  // Runs from the sandbox root, and the destination path is absolute under it.
  git(dir_.path(), {"clone", "-q", source.string(), path.string()});
  return path;
}

fs::path GitSandbox::write(const fs::path& repo, const std::string& rel, const std::string& content) const {
  auto path = repo / rel;
  fs::create_directories(path.parent_path());
  // trunc replaces any existing file, and binary mode writes content byte for byte.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

void GitSandbox::commit_file(const fs::path& repo, const std::string& rel, const std::string& content,
                             const std::string& message) {
  write(repo, rel, content);
  git(repo, {"add", "--", rel});
  git(repo, {"commit", "-q", "-m", message});
}

}  // namespace obrik::test
