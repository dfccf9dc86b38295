// The platform this build runs on, named as Go names it, and the machine's host name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The operating system of the build: "linux", "darwin" or "windows".
std::string_view GOOS();
// The processor architecture of the build: "amd64", "arm64", "386" or "arm".
std::string_view GOARCH();
// The machine's host name (gethostname); a SyscallError when it cannot be read.
Result<std::string> Hostname();

}  // namespace base
