// Share links: POST /v1/resources/{crid}/share mints a fresh link to a resource of the store (or
// a tunnel resource).
// Also gives every backend its resource store and issuer (InitResourceBackend).
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "standin/families.h"
#include "standin/issuer.h"
#include "standin/resources.h"
#include "standin/tunnel_resources.h"

namespace standin {

namespace {

// Mints share links and sets up what minting needs. InitResourceBackend fills b.resources,
// b.issuer and b.mint_link. The share handler then resolves the CRID through IssuableResource and
// hands the result to b.mint_link, so the backend must be initialised before the route serves a
// request. RegisterShareRoutes puts the handler on the router.
constexpr base::Duration kDefaultShareTTL = base::kHour;

Answer shareResource(const RestRequest& req, Backend& b) {
  std::optional<Resource> r = IssuableResource(b, req.Param("crid"));
  if (!r) return ProblemAnswer(404, "not_found", "Not Found", "no resource with that CRID", req);
  int64_t ttl_seconds = 0;
  std::string session_duration;
  base::Error err =
      base::json::ReadObject(req.body, base::json::Mode::kStrict, [&](base::json::ObjectReader& o) {
        o.Optional("ttl_seconds", &ttl_seconds);
        o.Optional("session_duration", &session_duration);
      });
  if (err || ttl_seconds < 0)
    return ProblemAnswer(400, "invalid_request", "Bad Request", "invalid share request", req);
  // A missing ttl_seconds stays 0, so leaving it out and sending 0 both give one hour. A value of
  // 90 gives 90 seconds, and expires_in_seconds reports 90 again.
  const base::Duration ttl = ttl_seconds == 0 ? kDefaultShareTTL : base::kSecond * ttl_seconds;
  base::Result<std::string> link = b.mint_link(*r, ttl);
  if (!link)
    return ProblemAnswer(500, "internal", "Internal Server Error", link.error().Message(), req);
  const base::Time now = b.clock->Now();
  const std::string id =
      "zrn_" + base::EncodeHex(base::RandomBytes(8).value_or(std::vector<uint8_t>(8)));
  return DataAnswer(201, [&](base::json::Writer& w) {
    w.BeginObject()
        .Member("zarn", *link)
        .Member("zarn_id", id)
        .Member("crid", r->crid)
        .Member("type", "share")
        .Member("expires_at", now.Add(ttl))
        .Member("expires_in_seconds", ttl / base::kSecond)
        .Member("single_use", false);
    // IssuableResource leaves created_at unset for a tunnel resource, so links to those carry no
    // resource_created_at.
    if (!r->created_at.IsZero()) w.Member("resource_created_at", r->created_at);
    w.Key("publisher")
        .BeginObject()
        .Member("name", r->publisher_name)
        .Member("verified", r->publisher_verified)
        .EndObject();
    w.EndObject();
  });
}

}  // namespace

base::Error InitResourceBackend(Backend& b) {
  b.resources = std::make_shared<ResourceStore>();
  base::Result<Issuer> issuer = Issuer::Generate("standin-issuer");
  if (!issuer) return issuer.error();
  b.issuer = std::make_shared<const Issuer>(std::move(*issuer));
  // The closure keeps its own copies of base_url and clock and shares the issuer, so both fields
  // must be set before this runs. Assigning b.base_url later does not change the links it mints.
  b.mint_link = [issuer = b.issuer, origin = b.base_url, clock = b.clock](
                    const Resource& r, base::Duration ttl) -> base::Result<std::string> {
    LinkRequest lr;
    lr.resource_public_key = r.public_key_der;
    lr.relay_url = origin;
    lr.now = clock->Now();
    lr.ttl = ttl;
    base::Result<IssuedLink> link = issuer->NewLink(lr);
    if (!link) return std::unexpected(link.error());
    return link->Link(origin);
  };
  return {};
}

void RegisterShareRoutes(Router& r) {
  (void)r.Handle("POST /v1/resources/{crid}/share",
                 "mints a share link {\"ttl_seconds\", \"session_duration\"}", shareResource);
}

}  // namespace standin
