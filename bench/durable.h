// What a download that ends durable costs beyond the transfer: our downloads fsync the file and
// its directory before they report success, so a peer that only writes its file is timed with the
// same syncs added when the two stand side by side.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <string>

#include "base/fs.h"

namespace bench {

// Syncs the file at path and the directory that holds it; returns the seconds it took, or a
// negative value when either cannot be opened or synced.
inline double SyncFileAndDir(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  base::Result<base::fs::Fd> f = base::fs::OpenAt(AT_FDCWD, path, O_RDONLY);
  base::Result<base::fs::Fd> d = base::fs::OpenDirAt(AT_FDCWD, dir);
  if (!f || !d || base::fs::Fsync(f->Get()) || base::fs::Fsync(d->Get())) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
