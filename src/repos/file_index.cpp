/*
 * Builds a repository's file index by walking the tree from an open directory descriptor. Names
 * are filtered through an IgnoreSet made from the default patterns plus the root's .gitignore. The
 * Walker appends each kept file's relative path, size and extension-derived language to the
 * RepoIndex it was given. build_index fills the totals and timestamp once the walk returns, and
 * is_ignored applies the same ignore rule to a single path. The UTF-8 helpers check and repair
 * names so that paths can go into JSON.
 */
#include "repos/file_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/util.h"

namespace obrik::repos {
namespace {

// Keys are lower-case extensions with their dot, matched after language_for lowers the name's
// extension. The values live in static storage, so a FileNode's language view stays valid.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> LANGUAGE_MAP{{
    {".py", "python"}, {".ts", "typescript"}, {".tsx", "typescript"}, {".js", "javascript"}, {".jsx", "javascript"},
    {".rs", "rust"},   {".go", "go"},         {".java", "java"},      {".rb", "ruby"},       {".sh", "shell"},
    {".php", "php"},   {".css", "css"},       {".scss", "scss"},      {".html", "html"},     {".json", "json"},
    {".yaml", "yaml"}, {".yml", "yaml"},      {".md", "markdown"},    {".sql", "sql"},       {".bash", "shell"},
}};

// The patterns split for the walk: every pattern names a component exactly; those that begin
// with "*" also match file names by their ending.
struct IgnoreSet {
  // These are views into the pattern strings, so the vector given to the constructor must outlive
  // the set, as build_index's local patterns and is_ignored's argument do.
  std::unordered_set<std::string_view> exact;
  std::vector<std::string_view> suffixes;

  explicit IgnoreSet(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      exact.insert(p);
      // The suffix drops only the "*", so "*.pyc" matches "a.pyc" by its ending. A lone "*" leaves
      // an empty suffix, which ends every name, so every file is ignored, while directories are
      // still matched only by exact name.
      if (!p.empty() && p.front() == '*') suffixes.push_back(std::string_view(p).substr(1));
    }
  }
  bool file_ignored(std::string_view name) const {
    if (exact.count(name)) return true;
    for (auto s : suffixes) {
      if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
  }
  // Suffix patterns never apply to directories: a directory named "x.lock" is walked even when
  // "*.lock" is present.
  bool dir_ignored(std::string_view name) const { return exact.count(name) > 0; }
};

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Depth-first walk with openat/fstatat: one stat per file and none per directory, which is what
// keeps a 200,000-file tree close to the cost of `find`.
class Walker {
 public:
  Walker(const IgnoreSet& ignore, RepoIndex& out, const std::string& root) : ignore_(ignore), out_(out), root_(root) {}

  // `dfd` is owned from here on: fdopendir takes it over and the Closer's closedir releases it,
  // and only the failure path closes it directly. `rel` is the current directory's path from the
  // root, ending in "/" except at the root itself.
  void walk(int dfd, std::string& rel) {
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      int err = errno;
      ::close(dfd);
      throw_errno(err, "cannot read directory " + root_ + "/" + rel);
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    const int fd = ::dirfd(d);
    while (true) {
      // readdir returns null both at the end and on error, so errno is cleared first to tell the
      // two apart.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) throw_errno(errno, "cannot read directory " + root_ + "/" + rel);
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      std::string_view nm(name);
      unsigned char type = e->d_type;
      struct stat st;
      bool have_stat = false;
      // Some file systems leave d_type unknown. One fstatat that does not follow links then
      // supplies the type and, for a regular file, the size reused below. Any other kind maps to
      // DT_UNKNOWN and is dropped by the branches.
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (ignore_.dir_ignored(nm)) continue;
        int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          if (errno == ENOENT) continue;  // removed while we walked
          throw_errno(errno, "cannot open directory " + root_ + "/" + rel + std::string(nm));
        }
        const auto len = rel.size();
        // For example, at rel "src/" entering "core" gives "src/core/" for the recursion, and
        // resize then brings it back to "src/".
        rel.append(nm).push_back('/');
        walk(sub, rel);
        rel.resize(len);
      } else if (type == DT_REG || type == DT_LNK) {
        if (ignore_.file_ignored(nm)) continue;
        if (type == DT_LNK) {
          // A link to a file is indexed with its target's size; a link to anything else is not a file.
          if (::fstatat(fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        } else if (!have_stat && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;  // size unreadable: skipped
        }
        FileNode node;
        node.path.reserve(rel.size() + nm.size());
        node.path.append(rel).append(nm);
        // For a regular file `st` comes from the DT_UNKNOWN stat or the one just made; for a link
        // it is the target's stat, so the size is the target's.
        node.size = static_cast<long long>(st.st_size);
        node.language = language_for(nm);
        out_.total_size += node.size;
        out_.files.push_back(std::move(node));
      }
    }
  }

 private:
  const IgnoreSet& ignore_;
  RepoIndex& out_;
  const std::string& root_;
};

}  // namespace

const std::vector<std::string>& default_ignore() {
  static const std::vector<std::string> patterns{
      ".env",        ".git",          "*.pyc", ".next", ".venv", "*.lock",   ".DS_Store",   ".mypy_cache",
      ".ruff_cache", ".pytest_cache", "dist",  "venv",  "build", "coverage", "__pycache__", "node_modules"};
  return patterns;
}

std::string_view language_for(std::string_view name) {
  // The extension as a path suffix: from the last "." when that dot neither starts nor ends the name.
  auto dot = name.rfind('.');
  // ".bashrc" (dot at 0), "file." (dot last) and "Makefile" have no extension; "Main.JAVA" gives
  // ".JAVA".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
  auto ext = name.substr(dot);
  if (ext.size() > 8) return {};
  char lower[8];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    // Only ASCII letters are lowered: ".JAVA" becomes ".java" and maps to "java", while other
    // bytes are compared unchanged.
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(lower, ext.size());
  for (const auto& [e, lang] : LANGUAGE_MAP) {
    if (e == key) return lang;
  }
  return {};
}

namespace {

// Length of the valid UTF-8 sequence that starts at `i`, or 0 when none does.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end is invalid, for example a lone 0xE2 as the
  // last byte.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_safe(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    auto len = utf8_sequence(s, i);
    // Only the byte at `i` is replaced, and the scan resumes at the next byte. So "a\xE2\x82"
    // becomes "a" followed by two U+FFFD: 0xE2 lacks its third byte, and 0x82 cannot start a
    // sequence.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::vector<std::string> ignore_patterns(const std::string& root) {
  std::vector<std::string> patterns = default_ignore();
  auto text = core::read_file(std::filesystem::path(root) / ".gitignore");
  if (!text || !is_valid_utf8(*text)) return patterns;
  std::size_t start = 0;
  // `<=` lets a last line without a newline be read. A text ending in "\n" yields one more empty
  // line, which is dropped.
  while (start <= text->size()) {
    auto nl = text->find('\n', start);
    auto line =
        core::trim(std::string_view(*text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty() && line.front() != '#') {
      while (!line.empty() && line.front() == '/') line.remove_prefix(1);
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
      if (!line.empty()) patterns.emplace_back(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return patterns;
}

bool is_ignored(std::string_view rel_path, const std::vector<std::string>& patterns) {
  // The set is rebuilt on every call. Each component before the last is tested as a directory and
  // the last as a file: "src/node_modules/a.js" is ignored at "node_modules", and "lib/x.pyc" by
  // "*.pyc". Empty components are skipped.
  IgnoreSet set(patterns);
  std::size_t start = 0;
  while (true) {
    auto slash = rel_path.find('/', start);
    auto comp = rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) return set.file_ignored(comp);
    if (!comp.empty() && set.dir_ignored(comp)) return true;
    start = slash + 1;
  }
}

RepoIndex placeholder_index(const std::string& root) {
  RepoIndex idx;
  idx.path = root;
  return idx;
}

RepoIndex build_index(const std::string& root) {
  RepoIndex idx;
  idx.path = root;
  const auto patterns = ignore_patterns(root);
  const IgnoreSet ignore(patterns);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A root that is missing or not a directory gives an empty index, which still gets indexed_at
    // below.
    if (errno != ENOENT && errno != ENOTDIR) throw_errno(errno, "cannot open directory " + root);
  } else {
    std::string rel;
    Walker(ignore, idx, root).walk(fd, rel);
  }
  idx.total_files = static_cast<long long>(idx.files.size());
  idx.indexed_at = core::utc_now_iso();
  return idx;
}

Json file_node_json(const FileNode& f) {
  return Json{{"path", utf8_safe(f.path)},
              {"size", f.size},
              {"language", f.language.empty() ? Json(nullptr) : Json(std::string(f.language))}};
}

Json files_json(const RepoIndex& index) {
  Json out = Json::array();
  for (const auto& f : index.files) out.push_back(file_node_json(f));
  return out;
}

}  // namespace obrik::repos
