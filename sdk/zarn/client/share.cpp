/*
 * Asks the service to mint an access link for a resource and checks the answer before handing it
 * out. ShareResource validates the CRID and options locally, posts them, decodes the answer into a
 * shareResourceResponse, compares its CRID with the requested one and only then lets shareLink()
 * build the ShareLink. VerifyCRID is a separate local step that ShareResource does not run: a
 * caller who holds the resource's public key calls it on the result.
 */
#include "sdk/zarn/client/share.h"

#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/client/answer.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace json = base::json;

base::Result<ShareLink> shareResourceResponse::shareLink() const {
  if (base::TrimSpace(ZARN).empty()) {
    return std::unexpected(base::Errorf("%w: missing zarn", ErrInvalidAPIResponse));
  }
  ShareLink link;
  link.Link = ZARN;
  link.ZARNID = ZARNID;
  link.CRID = CRID;
  link.Type = Type;
  link.ExpiresAt = ExpiresAt.value_or(base::Time());
  link.ExpiresInSeconds = ExpiresInSeconds;
  link.SingleUse = SingleUse;
  // A zero time in the answer counts as none, so a ResourceCreatedAt that is present is never
  // zero.
  if (ResourceCreatedAt && !ResourceCreatedAt->IsZero())
    link.ResourceCreatedAt = *ResourceCreatedAt;
  link.Publisher = Publisher;
  return link;
}

// An empty CRID, a check that could not be carried out and a key that does not match give three
// different errors; only the last is ErrResourceCRIDMismatch. The default error returned at the
// end means success.
base::Error ShareLink::VerifyCRID(std::span<const uint8_t> publicKey) const {
  if (CRID.empty()) return base::Errorf("%w: share link has no crid", ErrNoCRIDToVerify);
  base::Result<bool> match = crid::KeyMatches(CRID, publicKey);
  if (!match) return base::Errorf("zarn: verify crid: %w", match.error());
  if (!*match) return base::Errorf("%w: crid %s", ErrResourceCRIDMismatch, CRID);
  return {};
}

base::Result<ShareLink> Client::ShareResource(const base::Context& ctx, std::string_view crid,
                                              const ShareResourceOptions* options) const {
  if (auto parsed = crid::Parse(crid); !parsed) {
    return std::unexpected(base::Errorf("%w: share requires a valid CRID: %w",
                                        ErrInvalidResourceRequest, parsed.error()));
  }
  int64_t ttlSeconds = 0;
  std::string sessionDuration;
  if (options != nullptr) {
    if (options->TTL < base::Duration()) {
      return std::unexpected(
          base::Errorf("%w: ttl must not be negative", ErrInvalidResourceRequest));
    }
    // The division below would silently cut 1500 ms to 1 s, so a fraction of a second is refused
    // first.
    if (options->TTL.Nanoseconds() % base::kSecond.Nanoseconds() != 0) {
      return std::unexpected(
          base::Errorf("%w: ttl duration must be whole seconds", ErrInvalidResourceRequest));
    }
    ttlSeconds = options->TTL / base::kSecond;
    // Zero leaves sessionDuration empty and so out of the body; 500 ms does reach
    // formatAPIDuration and fails its one-second minimum.
    if (options->SessionDuration != base::Duration()) {
      auto formatted = formatAPIDuration(options->SessionDuration, base::kSecond);
      if (!formatted) {
        return std::unexpected(
            base::Errorf("%w: session duration: %w", ErrInvalidResourceRequest, formatted.error()));
      }
      sessionDuration = std::move(*formatted);
    }
  }
  // Null options and default options both produce "{}", because zero and empty members are
  // omitted.
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject()
        .MemberOmitEmpty("ttl_seconds", ttlSeconds)
        .MemberOmitEmpty("session_duration", sessionDuration);
    w.EndObject();
    return w.Finish();
  };
  shareResourceResponse resp;
  // Members are read as optional so that a missing CRID or zarn gets its own error after decoding.
  auto decode = dataDecoder([&](json::ObjectReader& d) {
    d.Optional("zarn", &resp.ZARN);
    d.Optional("zarn_id", &resp.ZARNID);
    d.Optional("crid", &resp.CRID);
    d.Optional("type", &resp.Type);
    d.Optional("expires_at", &resp.ExpiresAt);
    d.Optional("expires_in_seconds", &resp.ExpiresInSeconds);
    d.Optional("single_use", &resp.SingleUse);
    d.Optional("resource_created_at", &resp.ResourceCreatedAt);
    d.Optional("publisher", [&](json::ObjectReader& p) { readPublisherWire(p, &resp.Publisher); });
  });
  const std::string path = "/v1/resources/" + base::http::PathEscape(crid) + "/share";
  if (base::Error err = doAuthorizedJSON(*this, ctx, "POST", path, body, decode)) {
    // Both special cases wrap err, so callers can still reach the APIError and its status; other
    // failures are returned unchanged.
    if (const APIError* api = base::As<APIError>(err)) {
      if (api->StatusCode == 404) {
        return std::unexpected(
            base::Errorf("zarn: resource not found, or you do not have access: %w", err));
      }
      if (api->StatusCode == 503) {
        return std::unexpected(base::Errorf("%w: %w", ErrTemporaryAccessLinksDisabled, err));
      }
    }
    return std::unexpected(err);
  }
  // Tested before the comparison, which would otherwise report a missing CRID as a mismatch.
  if (resp.CRID.empty())
    return std::unexpected(base::Errorf("%w: %w", ErrInvalidAPIResponse, ErrNoCRIDToVerify));
  // The comparison is exact: the same CRID in upper case is refused.
  if (resp.CRID != crid) {
    return std::unexpected(
        base::Errorf("%w: %w: share response CRID does not match the requested CRID",
                     ErrInvalidAPIResponse, ErrResourceCRIDMismatch));
  }
  return resp.shareLink();
}

}  // namespace sdk::zarn
