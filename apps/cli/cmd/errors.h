// Error kinds raised by the commands themselves, declared apart so that the exit-code table
// can name them without linking the command layer.
#pragma once

#include "base/error.h"

namespace cli::cmd {

// The registered device was not enrolled with an owner-scoped credential.
inline constexpr base::Kind ErrRegisteredEnrollmentNotOwnerScoped{"cli: registered device enrollment is not owner-scoped"};
// The one-time enrolment token file given to login cannot be used.
inline constexpr base::Kind ErrExternalEnrollmentTokenUnusable{"cli: external enrollment token file is unusable"};
// The device state of this directory is owned by another account.
inline constexpr base::Kind ErrDeviceAccountConflict{"cli: registered device state belongs to a different Zarn account"};

}  // namespace cli::cmd
