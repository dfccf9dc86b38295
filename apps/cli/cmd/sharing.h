// Checks every local-sharing change relies on.
#pragma once

#include <string_view>

#include "apps/cli/api/sharing.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/error.h"

namespace cli::cmd {

inline constexpr base::Kind ErrSharingIdentityMismatch{
    "Zarn sharing response identity does not match local share"};

// A sharing answer of the service must name the local share (resource ID and CRID, byte for
// byte); a mismatch wraps ErrSharingIdentityMismatch and names the share's CRID.
base::Error validateLocalSharing(const cli::connector::state::LocalShare* share,
                                 const api::Sharing* answer);

// Local app sharing runs on "darwin", "linux" and "windows"; goos is the build's platform
// (globalOpts::backgroundShareGOOS).
base::Error requireLocalShareSupport(std::string_view goos);

}  // namespace cli::cmd
