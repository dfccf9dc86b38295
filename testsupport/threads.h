// The threads of this process, for tests that show what holds none: a relay on the pool, a wait
// handed to a timer; and whether they all wait.
//
//   EXPECT_EQ(testsupport::Threads("proxy-upgrade"), 0u);
//   ASSERT_TRUE(testsupport::Eventually(testsupport::OtherThreadsBlocked));
#pragma once

#include <cstddef>
#include <set>
#include <string_view>

namespace testsupport {

// The threads whose name (as base::Go gave it: its first 15 bytes) starts with prefix; every
// thread for an empty prefix.
size_t Threads(std::string_view prefix = {});
// The thread IDs (as gettid gives them) of those threads.
std::set<int> ThreadIDs(std::string_view prefix = {});
// The state /proc shows for the process or thread id: R (running or ready to run), S (asleep),
// D (held up in the kernel), Z (ended, not yet reaped) and so on; '\0' once it is gone.
char TaskState(int id);
// Whether every thread of this process but the caller is asleep in the kernel (on a lock, a
// condition, a socket or a sleep) as it looks now. A thread that runs or is ready to run is not,
// however long it has been kept off its core: this is how a test sees that the tasks it drives
// have all gone to wait on a busy machine.
bool OtherThreadsBlocked();

}  // namespace testsupport
