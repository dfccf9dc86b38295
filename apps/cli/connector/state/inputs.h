// Inputs beside the state directory's records: operator-given files read through a reader that
// refuses what another local user could have planted (the enrolment credential), and the marker
// of the last terms notice shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cli::connector::state {

inline constexpr size_t kEnrollmentCredentialMaxBytes = 16384;

// An absolute, clean path in a directory of root or the effective user that nobody else may
// write; the path may be a symbolic link (a projected secret) to a regular file of root or the
// effective user that nobody else may write. Credential files must further be readable only by
// their owner or the process's group. Never blocks on a planted FIFO or device.
base::Result<std::string> readPinnedFile(std::string_view path, size_t cap, bool credential);

// The enrolment credential: one trailing LF and then one CR removed; non-empty, no white space.
base::Result<std::string> ReadEnrollmentCredential(std::string_view path);

// Whether the terms notice of this version was shown for the state directory (made owner-only).
base::Result<bool> TermsNoticeShown(std::string_view dir, std::string_view version);
// Records the version as shown; writes nothing when it already is.
base::Error MarkTermsNoticeShown(std::string_view dir, std::string_view version);

}  // namespace cli::connector::state
