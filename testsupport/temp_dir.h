// A private temporary directory for a test, removed with everything in it when destroyed.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp) as "<prefix>-XXXXXX", mode 0700. Aborts when it cannot be made:
  // a test without its directory cannot say anything useful.
  explicit TempDir(std::string_view prefix = "zarn-test");
  // The same under parent (a disk-backed or a memory-backed folder, say, for a benchmark that
  // compares them).
  TempDir(std::string_view prefix, std::string_view parent);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // A descriptor of the directory (O_DIRECTORY), open as long as this object; for *at calls.
  int fd() const { return fd_; }
  // path() + "/" + name.
  std::string Join(std::string_view name) const;
  // Writes a file below the directory (replacing it), with the given mode; aborts on failure.
  std::string WriteFile(std::string_view name, std::string_view content, unsigned mode = 0600) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace testsupport
