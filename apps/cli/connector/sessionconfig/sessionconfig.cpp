/*
 * Turns a configured owner identifier into the journal's authority: the text is trimmed before
 * validation, so the checked value is the one returned, and a refusal is tagged as a configuration
 * error.
 */
#include "apps/cli/connector/sessionconfig/sessionconfig.h"

#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace cli::local::sessionconfig {

base::Result<connector::share::NativeSessionOperationAuthority> Resolve(std::string_view ownerID) {
  const std::string owner(base::TrimSpace(ownerID));
  if (base::Error err = connector::share::ValidateNativeSessionOperationAuthority(owner)) {
    return std::unexpected(base::Errorf("%w: %w", ErrNativeSessionConfiguration, err));
  }
  return connector::share::NativeSessionOperationAuthority{owner};
}

}  // namespace cli::local::sessionconfig
