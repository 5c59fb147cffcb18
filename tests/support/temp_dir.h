#pragma once
// A directory that exists for one test and is removed with everything in it afterwards.
#include <filesystem>
#include <string>

namespace obrik::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "obrik-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes `content` to `rel` (creating parent directories) and returns the full path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

}  // namespace obrik::test
