// The consumer side of a link: the deployment in force (the file named by ZARN_DEPLOYMENT, read
// again on every call, else the SDK's own default), link verification against its issuers,
// CRID-link requests, portal entry, and the turning of every failure into one of the few
// user-facing kinds of errors.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "apps/cli/consume/errors.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http/http.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/relayknock/relay_post.h"
#include "sdk/zarn/links/crid_link.h"
#include "sdk/zarn/links/portal.h"

namespace cli::consume {

// What entering a portal gives: the content address (always https), how long access stays
// open, and the operation that adds the grant's credential to a content request.
struct AccessGrant {
  std::string ContentURL;
  uint32_t OpenSeconds = 0;
  std::function<base::Error(base::http::Request*)> AuthorizeContentRequest;
};

class AccessOpener {
 public:
  // The environment ZARN_DEPLOYMENT is read from; when null, only the SDK's default
  // configuration is used.
  const base::env::Env* LookupEnv = nullptr;
  // Sends CRID-link requests made under a deployment file; the program leaves it empty.
  std::shared_ptr<sdk::relayknock::HTTPDoer> CRIDLinkHTTPClient;
  // How catalog cells are knocked under a deployment file; the program leaves it empty.
  std::shared_ptr<const sdk::relayknock::nativeudp::Options> NativeUDP;

  // Whether CRID-link requests can be made under the deployment in force.
  base::Result<bool> CRIDLinkOffered() const;
  base::Result<sdk::zarn::CRIDLink> RequestCRIDLink(const base::Context& ctx, std::string_view crid) const;
  base::Result<sdk::zarn::CRIDLink> RequestCRIDLinkAsDevice(const base::Context& ctx,
                                                           sdk::zarn::DeviceKeySource source,
                                                           std::string_view crid) const;
  // The link must be a correctly signed link of the deployment's issuers for exactly this CRID.
  base::Error Verify(const base::Context& ctx, std::string_view link, std::string_view crid) const;
  // Enters the resource's portal with the link.
  base::Result<AccessGrant> Grant(const base::Context& ctx, std::string_view link) const;
  // The link site's origin ("https://host[:port]"), or empty.
  std::string LinkSite() const;
};

// Whether opening the link needs a portal grant (a credential link, or a "zv2." fragment).
bool NeedsAccessGrant(std::string_view link);
// The user-facing error for a failed CRID-link request; device tells whether the request was
// made as this device.
base::Error ClassifyCRIDLinkError(const base::Error& err, bool device);
// A short class for a CRID the SDK refused to send a request for.
std::string CRIDNotRequestableClass(const base::Error& err);
// The service's refusal code (1 to 16 ASCII digits) of a failed CRID-link request.
std::pair<std::string, bool> CRIDLinkRefusalCode(const base::Error& err);

// ErrNotSetUp with its reason.
const base::Error& errCRIDLinkEntryUnusable();
const base::Error& errCRIDAloneClientNeedsFile();

// ---- used inside the package and by its tests ----

// The grant a resource handle gives (null: no handle).
base::Result<AccessGrant> accessGrantFromHandle(const sdk::zarn::ResourceHandle* handle);
// The grant's content address is https with a host, no user information and a valid port.
bool grantedContentURL(std::string_view raw);
// The user-facing form of a verification or portal failure.
base::Error classifyAccessError(const base::Error& err);

}  // namespace cli::consume
