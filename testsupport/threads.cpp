#include "testsupport/threads.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

size_t Threads(std::string_view prefix) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (prefix.empty()) {
      ++n;
      continue;
    }
    std::ifstream comm(e.path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no comm left to read.
    if (std::getline(comm, name) && name.starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace testsupport
