#pragma once
// Throw-away git repositories for tests. A GitSandbox owns a temporary directory, points HOME at
// it (so no user or system git configuration leaks in, and ~ expands inside it), and fixes the
// author and committer, so every git the test or the daemon runs behaves the same everywhere.
// Restores the environment on destruction.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace obrik::test {

struct GitRun {
  int exit_code = -1;
  std::string out;  // standard output and error together
};

// Runs `git {args}` in `cwd` synchronously (no event loop needed).
GitRun git_run(const std::filesystem::path& cwd, const std::vector<std::string>& args);

class GitSandbox {
 public:
  GitSandbox();
  ~GitSandbox();
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& rel) const { return dir_.path() / rel; }

  // A new repository at root()/rel on branch `branch`, with one commit of README.md unless
  // `empty`. Returns its path.
  std::filesystem::path init_repo(const std::string& rel, const std::string& branch = "main", bool empty = false);
  // A bare repository (a remote for push and pull).
  std::filesystem::path init_bare(const std::string& rel, const std::string& branch = "main");
  // A clone of `source` at root()/rel.
  std::filesystem::path clone(const std::filesystem::path& source, const std::string& rel);

  // Writes a file (creating directories) inside `repo`.
  std::filesystem::path write(const std::filesystem::path& repo, const std::string& rel,
                              const std::string& content) const;
  // Writes, stages and commits one file.
  void commit_file(const std::filesystem::path& repo, const std::string& rel, const std::string& content,
                   const std::string& message = "change");
  // Runs git and fails the test (ADD_FAILURE) when it exits with non-zero; returns the output.
  std::string git(const std::filesystem::path& repo, const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  void set_env(const std::string& name, const std::string& value);
};

}  // namespace obrik::test
