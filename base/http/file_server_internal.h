// Opening a file below a served directory. Not part of base::http's public interface.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace base::http::internal {

// Opens rel (a clean relative slash path, "." for root itself) below the directory root one
// component at a time, refusing every symbolic link on the way (ELOOP): how a served tree is
// read where the kernel cannot resolve a path beneath a directory. Errors are PathErrors naming
// rel.
Result<fs::Fd> OpenNoLinks(int root, std::string_view rel, int flags);

}  // namespace base::http::internal
