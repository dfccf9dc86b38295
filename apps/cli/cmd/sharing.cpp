// The identity check of a sharing answer against the local share.

#include "apps/cli/cmd/sharing.h"

#include "base/format.h"

namespace cli::cmd {

base::Error validateLocalSharing(const cli::connector::state::LocalShare* share,
                                 const api::Sharing* answer) {
  if (share == nullptr || answer == nullptr)
    return base::NewError("Zarn sharing response is incomplete");
  if (answer->ResourceID != share->ResourceID || answer->CRID != share->CRID) {
    return base::Errorf("%w %s", ErrSharingIdentityMismatch, share->CRID);
  }
  return {};
}

}  // namespace cli::cmd
