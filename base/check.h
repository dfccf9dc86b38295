// ZARN_CHECK: stop the program when something that cannot happen on a working system did.
//
//   ZARN_CHECK(pipe2(fds, O_CLOEXEC) == 0, "signal pipe");
//   ZARN_CHECK(false, "relay pool: epoll_wait");   // an unconditional stop
//
// On failure it writes "fatal: <file>:<line>: <why>" to stderr and aborts. Errors a caller can
// act on are returned as base::Error; this is for broken invariants and for a system that
// refused what it does not refuse while it works. The reason is evaluated only on failure and may
// be a const char*, std::string_view or std::string; the write itself neither allocates nor
// takes a lock, so a check may sit in a signal handler or after fork.
#pragma once

#include <string_view>

namespace base::detail {

[[noreturn]] void CheckFailed(const char* file, int line, std::string_view why) noexcept;

}  // namespace base::detail

#define ZARN_CHECK(cond, why)                                 \
  do {                                                        \
    if (!(cond)) [[unlikely]] {                               \
      ::base::detail::CheckFailed(__FILE__, __LINE__, (why)); \
    }                                                         \
  } while (0)
