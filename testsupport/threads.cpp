#include "testsupport/threads.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

char TaskState(int id) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  // "id (name) state ...": the name may hold anything, so the state follows its last ')'.
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}

namespace {

// The other threads of this process, when every one of them is blocked as it looks now; nothing
// when one runs or is ready to run.
std::optional<std::set<int>> blockedOthers() {
  std::set<int> ids = ThreadIDs();
  ids.erase(gettid());
  for (const int id : ids) {
    // A thread that ended meanwhile (gone, Z or X) waits for nothing. One in an uninterruptible
    // wait (D) is held up in the middle of its work (a page fault waiting for the memory map's
    // lock, say), not waiting for more.
    const char state = TaskState(id);
    if (state != '\0' && state != 'S' && state != 'Z' && state != 'X') return std::nullopt;
  }
  return ids;
}

}  // namespace

bool OtherThreadsBlocked() {
  // The threads are listed once and then looked at one by one: one that started another, or woke
  // it, and then went to wait during that look would pass for blocked beside a thread the list
  // missed or one already read as asleep. A second look that finds the same threads, all
  // blocked, sees them.
  const auto first = blockedOthers();
  if (!first) return false;
  const auto second = blockedOthers();
  return second && *second == *first;
}

}  // namespace testsupport
