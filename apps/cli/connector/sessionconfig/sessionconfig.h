// The owner of the native session-operation journal, as the daemon configures it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "connector/share/journal.h"

namespace cli::local::sessionconfig {

inline constexpr base::Kind ErrNativeSessionConfiguration{"Zarn Connector native session configuration"};

// The trimmed owner identifier as the journal's authority; an invalid one wraps
// ErrNativeSessionConfiguration and the reason.
base::Result<connector::share::NativeSessionOperationAuthority> Resolve(std::string_view ownerID);

}  // namespace cli::local::sessionconfig
