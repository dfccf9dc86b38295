/*
 * Takes the platform names from predefined compiler macros, so they are fixed at build time, and
 * asks the system for the host name on each call.
 */
#include "base/platform.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace base {

std::string_view GOOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string_view GOARCH() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
#error "unsupported architecture"
#endif
}

Result<std::string> Hostname() {
  // One byte is held back from gethostname and stays zero, so the text always ends.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return std::unexpected(MakeSyscallError("gethostname", errno));
  }
  return std::string(buf);
}

}  // namespace base
