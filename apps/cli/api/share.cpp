// Share links and links with explicit limits, both minted through the SDK client.
#include "sdk/zarn/client/share.h"

#include <utility>
#include <vector>

#include "apps/cli/api/client_internal.h"
#include "apps/cli/api/service_error.h"
#include "base/format.h"
#include "sdk/zarn/client/resources.h"

namespace cli::api {

// Asks the SDK client for a share link and copies its answer into the CLI's own type. SDK failures
// go through mapShareError, as in MintLimitedLink.
base::Result<ShareLink> client::Share(const base::Context& ctx, std::string_view crid,
                                      const ShareOptions& options) {
  std::optional<sdk::zarn::ShareResourceOptions> sdkOptions;
  // With both values zero a null pointer is passed rather than a struct of zeros. If one is set,
  // both go along: a TTL of 3600 with no session length sends 3600 s and 0 s.
  if (options.TTLSeconds != 0 || options.SessionDurationSeconds != 0) {
    sdkOptions = sdk::zarn::ShareResourceOptions{base::kSecond * options.TTLSeconds,
                                                 base::kSecond * options.SessionDurationSeconds};
  }
  base::Result<sdk::zarn::ShareLink> shared =
      sdk_->ShareResource(ctx, crid, sdkOptions ? &*sdkOptions : nullptr);
  if (!shared) return std::unexpected(mapShareError(shared.error()));
  ShareLink link;
  link.ZARN = shared->Link;
  link.CRID = shared->CRID;
  link.Type = shared->Type;
  link.ExpiresAt = shared->ExpiresAt;
  link.ExpiresInSeconds = shared->ExpiresInSeconds;
  link.SingleUse = shared->SingleUse;
  // A zero time is treated like a missing one, so the optional field stays empty in both cases.
  if (shared->ResourceCreatedAt && !shared->ResourceCreatedAt->IsZero())
    link.ResourceCreatedAt = *shared->ResourceCreatedAt;
  link.Publisher.Name = shared->Publisher.Name;
  link.Publisher.Verified = shared->Publisher.Verified;
  return link;
}

// Turns the limits into a list of portal options, then mints the link with one CreatePortal call.
// Expiry and session length are checked while the list is built, so an out-of-range value returns
// before that call.
base::Result<ShareLink> client::MintLimitedLink(const base::Context& ctx, std::string_view crid,
                                                const accessrules::LinkLimits& limits) {
  std::vector<sdk::zarn::PortalOption> options;
  // A window takes precedence: when it is set, ExpiresIn is not even parsed.
  if (limits.Window) {
    options.push_back(sdk::zarn::WithAccessWindow(limits.Window->Start, limits.Window->End));
  } else {
    auto [span, ok] = accessrules::ExpiresInBounds.Parse(limits.ExpiresIn);
    if (!ok) return std::unexpected(base::NewError("access rule link expiry is out of range"));
    // The integer division drops any fraction of a second, so 90.5 s becomes 90 s.
    options.push_back(
        sdk::zarn::ValidFor(base::kSecond * (span.Nanoseconds() / base::kSecond.Nanoseconds())));
  }
  // An unset OneTimeUse means a reusable link.
  const bool oneTime = limits.OneTimeUse.value_or(false);
  options.push_back(oneTime ? sdk::zarn::OneTimeUse() : sdk::zarn::Reusable());
  options.push_back(sdk::zarn::MaxSessions(0));
  if (limits.SessionDuration) {
    auto [span, ok] = accessrules::SessionDurationBounds.Parse(*limits.SessionDuration);
    if (!ok) return std::unexpected(base::NewError("access rule session length is out of range"));
    options.push_back(sdk::zarn::WithSessionDuration(span));
  }
  const sdk::zarn::Resource resource = sdk_->ResourceByCRID(crid);
  base::Result<sdk::zarn::Portal> portal = sdk_->CreatePortal(ctx, &resource, options);
  if (!portal) return std::unexpected(mapShareError(portal.error()));
  ShareLink link;
  link.ZARN = portal->Link;
  link.CRID = portal->CRID;
  // Taken from the requested limits, not from the portal's answer.
  link.SingleUse = oneTime;
  // Both expiry fields are optional in the answer; a missing one leaves the link's default in
  // place.
  if (portal->ExpiresAt) link.ExpiresAt = *portal->ExpiresAt;
  if (portal->ExpiresInSeconds) link.ExpiresInSeconds = *portal->ExpiresInSeconds;
  return link;
}

}  // namespace cli::api
