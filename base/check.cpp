/*
 * Formats a fatal message in a stack buffer, writes it to stderr with plain write calls and
 * aborts, using neither the heap nor stdio.
 */
#include "base/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base::detail {

namespace {

void writeAll(std::string_view s) noexcept {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    // A signal interrupted the write before any byte went out, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void CheckFailed(const char* file, int line, std::string_view why) noexcept {
  // One write where it fits, so that the line is not torn by another thread's output.
  char buf[1024];
  size_t len = 0;
  auto put = [&](std::string_view s) {
    // Text beyond the remaining space is cut off, so len never passes the buffer's size.
    size_t n = s.size() < sizeof buf - len ? s.size() : sizeof buf - len;
    std::memcpy(buf + len, s.data(), n);
    len += n;
  };
  char digits[16];
  size_t nd = 0;
  unsigned v = line > 0 ? static_cast<unsigned>(line) : 0;
  do {
    // Digits fill the array from its end: 42 stores '2' last and '4' before it.
    digits[sizeof digits - 1 - nd++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && nd < sizeof digits);
  put("fatal: ");
  put(file != nullptr ? std::string_view(file) : std::string_view("?"));
  put(":");
  put(std::string_view(digits + sizeof digits - nd, nd));
  put(": ");
  if (why.size() + 1 <= sizeof buf - len) {
    put(why);
    put("\n");
    writeAll(std::string_view(buf, len));
  } else {
    writeAll(std::string_view(buf, len));
    writeAll(why);
    writeAll("\n");
  }
  std::abort();
}

}  // namespace base::detail
