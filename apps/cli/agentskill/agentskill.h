// The agent skill file that coding assistants keep below the home directory: which version of
// it is saved, and whether a saved copy is too old for this release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli::agentskill {

// Only this much of a skill file is read; the front matter must lie within it.
inline constexpr size_t kMaxRead = 8192;

// The maker-hosted address of the current skill file.
std::string_view SkillFileAddress();

// The version a skill file declares: the whole number under "version:" in the "metadata:"
// block of its front matter, read from at most the first kMaxRead bytes. 0 when there is no
// usable version.
int64_t Version(std::string_view data);

// Reads at most kMaxRead bytes from fd and returns their version; a read error is returned.
base::Result<int64_t> ReadVersion(int fd);

struct Outdated {
  bool found = false;
  std::string displayPath;  // "~/..." or, on Windows, the full path
  std::string command;      // the command that replaces the file
};

// The first saved skill file without a usable version, in folder order, below home. osName is
// the build's operating system ("windows" quotes the path for its shell). Problems with a
// file only skip it.
Outdated FindOutdated(const std::string& home, std::string_view osName);

}  // namespace cli::agentskill
