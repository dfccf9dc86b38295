// Waits for what another thread does when the test has nothing to wait on but its effect.
//
//   ASSERT_TRUE(testsupport::Eventually([&] { return server.Accepted() == 2; }));
//
// Work on tasks belongs on an IdleExecutor instead, and "nothing happened" is never shown by
// waiting: run until idle and look.
#pragma once

#include <functional>

#include "base/time.h"

namespace testsupport {

// Whether pred comes to hold within limit of real time; asked at once, then every `every` or so
// (a millisecond unless asking costs more, as starting a program does), and once more at the end.
bool Eventually(const std::function<bool()>& pred, base::Duration limit = base::kSecond * 10,
                base::Duration every = base::kMillisecond);

}  // namespace testsupport
