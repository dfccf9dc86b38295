// The share manager: keeps the desired local shares of the registry served through one session
// group.
#pragma once

#include "base/error.h"

namespace cli::connector::daemon {

// The platform declared a local share's resource gone for good.
inline constexpr base::Kind ErrResourcePermanentlyUnavailable{
    "local share resource is permanently unavailable"};

}  // namespace cli::connector::daemon
