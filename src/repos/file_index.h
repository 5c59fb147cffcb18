#pragma once
// The in-memory index of one repository: relative paths, sizes and languages of its files.
// Building walks the tree once and reads no file contents; it is a plain function with no shared
// state, so it may run on a worker thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace obrik::repos {

struct FileNode {
  std::string path;           // relative to the repository root
  long long size = 0;         // bytes at indexing time
  std::string_view language;  // from LANGUAGE_MAP; empty when unknown (null on the wire)
};

struct RepoIndex {
  std::string path;  // the root exactly as given to the build
  std::vector<FileNode> files;
  long long total_files = 0;
  long long total_size = 0;
  std::optional<std::string> indexed_at;  // nullopt for a placeholder
};

// The 16 patterns every repository ignores.
const std::vector<std::string>& default_ignore();

// Language of a file name by its lower-cased extension; empty when the map has none.
std::string_view language_for(std::string_view file_name);

// DEFAULT_IGNORE plus the root's .gitignore lines (trimmed, "/" stripped at both ends; blank lines,
// comments, and a file that cannot be read or is not UTF-8 add nothing).
std::vector<std::string> ignore_patterns(const std::string& root);

// The ignore rule: a pattern equal to any component of `rel_path`, or a "*suffix" pattern whose
// suffix ends the file name. No other gitignore syntax is interpreted.
bool is_ignored(std::string_view rel_path, const std::vector<std::string>& patterns);

// Walks `root` (symbolic links to directories are not followed; links to files count as files)
// and indexes every regular file the ignore rule keeps. A root that does not exist gives an empty
// index; a directory that cannot be read throws std::system_error.
RepoIndex build_index(const std::string& root);

// A placeholder: no files, totals 0, indexed_at null.
RepoIndex placeholder_index(const std::string& root);

Json file_node_json(const FileNode& f);
Json files_json(const RepoIndex& index);

// `s` itself when it is valid UTF-8, else a copy with each invalid byte replaced by U+FFFD, so a
// file name that is not UTF-8 can still be answered in JSON.
std::string utf8_safe(std::string_view s);

// Whether `s` is valid UTF-8 (files the daemon parses as text must be).
bool is_valid_utf8(std::string_view s);

}  // namespace obrik::repos
