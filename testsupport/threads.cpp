#include "testsupport/threads.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

std::set<int> ThreadIDs(std::string_view prefix) {
  std::set<int> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no comm left to read.
    if (!prefix.empty() && !(std::getline(comm, name) && name.starts_with(prefix))) continue;
    ids.insert(std::stoi(e.path().filename().string()));
  }
  return ids;
}

size_t Threads(std::string_view prefix) { return ThreadIDs(prefix).size(); }

}  // namespace testsupport
