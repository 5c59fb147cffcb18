/*
 * Small helpers shared across the program: random version-4 UUIDs and a layout check for UUID
 * text, UTC timestamps with microseconds, file replacement through a synced temporary file and a
 * rename, whole-file reads, home-directory and environment lookup, and ASCII case and white-space
 * helpers. The functions keep no shared state apart from new_uuid's per-thread generator.
 * starts_with_ci builds on to_lower, and the others stand alone.
 */
#include "core/util.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

extern char** environ;

namespace obrik::core {

std::string new_uuid() {
  // Each thread seeds its own 64-bit generator once from random_device, so concurrent callers need
  // no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  // Two 64-bit draws fill the 16 bytes, least significant byte first: i=0 fills b[0..7] and i=8
  // fills b[8..15].
  for (int i = 0; i < 16; i += 8) {
    auto v = rng();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // Forces the version nibble to 4 and, on the next line, the two variant bits to binary 10. For
  // example, a byte 6 of 0xd3 becomes 0x43.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 hex digits, 4 dashes and the terminator make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes sit at 8, 13, 18 and 23 (8-4-4-4-12 grouping). Only the layout is checked, not the
    // version or variant bits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

std::string utc_now_iso() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The remainder modulo one million is the sub-second part, printed after the whole seconds.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // gmtime_r fills the caller's tm instead of a shared static buffer.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%06lld+00:00", buf, static_cast<long long>(micros));
  return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  auto dir = path.parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir);
  // The temporary file sits in the target's directory so the rename stays on one file system.
  // mkstemp rewrites the XXXXXX in place, which is why the buffer must be writable.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create temporary file for " + path.string());
  // Saves errno before close and unlink can change it, and removes the temporary file so a failure
  // leaves nothing behind.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
  };
  // fchmod sets the exact mode regardless of the umask.
  if (::fchmod(fd, mode) != 0) fail("chmod");
  std::size_t off = 0;
  // write may store fewer bytes than asked, so the loop advances by what was written. Interrupted
  // calls are retried.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // Syncs before the rename so the new name never points at unwritten data.
  if (::fsync(fd) != 0) fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw std::system_error(err, std::generic_category(), "close " + path.string());
  }
  // The rename replaces any existing file in one step. On failure the old file is kept and the
  // temporary file removed.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw std::system_error(err, std::generic_category(), "rename into " + path.string());
  }
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file gives an empty string, not nullopt.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::filesystem::path home_dir() {
  // An empty HOME counts as unset. The password database comes next, then "/".
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  // Entries without '=' are skipped. For a repeated name, emplace keeps the first.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter keeps bytes above 127 out of tolower's undefined negative range.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  // Only the first prefix.size() characters are compared, so an empty prefix always matches.
  return s.size() >= prefix.size() && to_lower(s.substr(0, prefix.size())) == to_lower(prefix);
}

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace obrik::core
