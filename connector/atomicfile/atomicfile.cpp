/*
 * Forwards to the base library's atomic writer with its flush of the directory switched off.
 */
#include "connector/atomicfile/atomicfile.h"

#include "base/fs.h"

namespace connector::atomicfile {

base::Error Write(std::string_view path, std::string_view data, mode_t mode) {
  return base::fs::WriteFileAtomic(path, data, mode, {.sync_dir = false});
}

}  // namespace connector::atomicfile
