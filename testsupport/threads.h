// The threads of this process, for tests that show what holds none: a relay on the pool, a wait
// handed to a timer.
//
//   EXPECT_EQ(testsupport::Threads("proxy-upgrade"), 0u);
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

}  // namespace testsupport
