// How the share daemon groups its local shares into tunnel sessions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cli::local::daemon {

// Exactly "single" (one session group for every share) or "per-share".
using GroupMode = std::string;
inline constexpr std::string_view kGroupModeSingle = "single";
inline constexpr std::string_view kGroupModePerShare = "per-share";

// The text itself when it is "single" or "per-share" (case-sensitive, nothing trimmed);
// otherwise `invalid share group mode "x": must be single or per-share`.
base::Result<GroupMode> ParseGroupMode(std::string_view text);

// Keeps the memory the daemon frees for its next use instead of handing it back to the kernel
// after every request. A status answer builds a few megabytes that die with the request; with the
// C library's adaptive thresholds each one was returned and faulted back in, which cost more than
// building the answer. Trimming still happens past 64 MiB of free heap. Process-wide: called once
// when the daemon starts.
void KeepFreedMemoryForReuse();

}  // namespace cli::local::daemon
