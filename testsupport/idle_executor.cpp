#include "testsupport/idle_executor.h"

#include <chrono>

namespace testsupport {
namespace {
constexpr base::Duration kSlice = base::kMillisecond * 10;
}

void IdleExecutor::Spawn(std::string_view name, base::Task<void> task) {
  base::Spawn(ex_, name, std::move(task));
}

bool IdleExecutor::RunUntilIdle(base::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit.Chrono();
  for (;;) {
    // Read before running: a Blocking call hands its task back before it stops counting, so a
    // count of none here means every handed-back task is run below.
    const size_t out = ex_.BlockingOut();
    if (ex_.RunReady() > 0) continue;
    if (out == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ex_.RunOneFor(kSlice);
  }
}

bool IdleExecutor::RunFor(base::Duration d) {
  const base::Duration until = clock_.Steady() + d;
  for (;;) {
    if (!RunUntilIdle()) return false;
    const base::Duration left = until - clock_.Steady();
    std::optional<base::Duration> next = clock_.NextTimer();
    if (!next || *next > left) {
      if (left > base::Duration()) clock_.Advance(left);
      return RunUntilIdle();
    }
    clock_.Advance(std::max(*next, base::Duration()));
  }
}

bool IdleExecutor::RunUntil(const std::function<bool()>& pred, base::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit.Chrono();
  for (;;) {
    ex_.RunReady();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ex_.RunOneFor(kSlice);
  }
}

}  // namespace testsupport
