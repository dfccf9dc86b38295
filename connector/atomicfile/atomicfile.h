// Whole-file replacement that readers never see half written.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace connector::atomicfile {

// Writes data to a new owner-only temporary file beside path (base::fs::WriteFileAtomic), gives it
// mode, flushes and closes it, and renames it over path. The temporary name is gone on every
// way out. The directory itself is not flushed.
base::Error Write(std::string_view path, std::string_view data, mode_t mode);

}  // namespace connector::atomicfile
