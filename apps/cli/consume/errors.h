// Error kinds of the consumer side (access opener, downloader, and the refusal to open a
// browser from piped output), each with a fixed text that is shown to the user as it stands.
// Declared apart so that the exit-code table can name them without linking the opener.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cli::consume {

inline constexpr base::Kind ErrOutputPiped{
    "this output is piped, and a browser is only opened on a terminal. Add --file <path> to download the file "
    "(--file - streams the raw bytes), or use `zarn share` to print an access link"};

// Downloader.
inline constexpr base::Kind ErrDestinationExists{"the destination already exists"};
inline constexpr base::Kind ErrAccessLinkExpired{
    "the access link expired before the download finished, even after requesting a fresh one — try again"};
inline constexpr base::Kind ErrDownloadHostUnreachable{"the download host could not be reached"};
inline constexpr base::Kind ErrDownloadFailed{"the download failed"};
// ErrDownloadFailed for a link that answered with a status other than 2xx, which it keeps.
class LinkStatusError final : public base::ErrorValue {
 public:
  explicit LinkStatusError(int status) : StatusCode(status) {}
  int StatusCode;
  std::string Message() const override {
    return std::string(ErrDownloadFailed.Text()) + ": the link answered HTTP " + std::to_string(StatusCode);
  }
  std::vector<base::Error> Unwrap() const override { return {base::Error(ErrDownloadFailed)}; }
};

// Access opener.
inline constexpr base::Kind ErrUnusableLink{"the service answered with a link this command won't open"};
inline constexpr base::Kind ErrNotSetUp{
    "this machine is not set up to verify Zarn links — set ZARN_DEPLOYMENT to your deployment settings file"};
inline constexpr base::Kind ErrDeploymentRefuses{
    "your deployment settings do not allow this link — confirm the deployment with its operator before trying "
    "again"};
inline constexpr base::Kind ErrNeedsNewerClient{"this CRID needs a newer version of the CLI — update zarn, then try again"};
inline constexpr base::Kind ErrAccessLinkFailed{
    "the access link failed its safety check, so it was discarded and nothing was downloaded. Try again; if it "
    "keeps happening, stop and contact whoever shared the CRID with you"};
inline constexpr base::Kind ErrAccessDeclined{
    "the service declined to grant access to this content — share the CRID again for a fresh link; if it keeps "
    "happening, contact whoever shared the CRID with you"};
inline constexpr base::Kind ErrServiceBusy{"the service is busy right now — try again in a moment"};
inline constexpr base::Kind ErrCRIDNotFound{"this CRID was not found, or this device is not allowed to open it"};
// ErrCRIDNotFound with the same text, for a machine that has no device identity yet (the error
// renderer adds its hint); a distinct value that still matches ErrCRIDNotFound.
inline const base::Error& ErrCRIDNotFoundNoIdentity() {
  static const base::Error err = base::MakeError<base::WrapError>(std::string(ErrCRIDNotFound.Text()),
                                                                  std::vector<base::Error>{ErrCRIDNotFound});
  return err;
}
inline constexpr base::Kind ErrResourceClosed{"this resource was closed and can no longer be opened"};
inline constexpr base::Kind ErrLinkUnavailable{"the service can't give a link for this CRID right now — try again later"};
inline constexpr base::Kind ErrNoAnswer{
    "the service did not answer — check your network connection, then try again later"};
inline constexpr base::Kind ErrPublisherOffline{"the publisher of this resource is offline — try again later"};
inline constexpr base::Kind ErrTooManyRequests{"there are too many requests for links right now — try again later"};
inline constexpr base::Kind ErrRequestNotAccepted{"the service did not accept this request — update zarn, then try again"};
inline constexpr base::Kind ErrLinkRefused{
    "the link for this CRID was refused because the service's answer failed its safety check. Nothing was opened "
    "or downloaded. Try again; if it keeps happening, stop and contact whoever shared the CRID with you"};

}  // namespace cli::consume
