/*
 * Polls pred against the steady clock, and asks once more after the deadline so that a success
 * during the last sleep counts.
 */
#include "testsupport/eventually.h"

#include <chrono>
#include <thread>

namespace testsupport {

bool Eventually(const std::function<bool()>& pred, base::Duration limit, base::Duration every) {
  const auto end = std::chrono::steady_clock::now() + limit.Chrono();
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every.Chrono());
  }
  return pred();
}

}  // namespace testsupport
