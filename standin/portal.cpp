/*
 * Answers knocks with a fresh link or a timed grant, and serves resource content over HTTP to
 * callers who present a grant's token. Install() puts Answer() behind a cell, and Answer() picks
 * cridLink(), which issues a link, or openLink(), which checks a link's claims and stores a grant.
 * ServeContent() later looks that grant up by the token in a cookie, so options_.resources is what
 * joins the two sides. mu_ guards the content origin and the session counter. A shared_ptr must
 * own the Portal before Install() or AttachContent() is called.
 */
#include "standin/portal.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/links/link_internal.h"

namespace standin {
namespace {

std::string b64url(base::ByteSpan b) { return base::EncodeBase64(b, base::Base64::kRawURL); }

// openLink() gives this one body for each check that fails, so the sender cannot tell which one it
// was.
std::string denyBody() {
  base::json::Writer w;
  w.BeginObject().Member("errCode", kDenyCode).Member("opnTime", 0).EndObject();
  return w.Finish().value_or("{}");
}

std::string codeBody(std::string_view code) {
  base::json::Writer w;
  w.BeginObject().Member("errCode", code).EndObject();
  return w.Finish().value_or("{}");
}

// The token of a grant: a base64url id, ".", and the base64url of 32 random bytes.
std::string newToken() {
  // 12 bytes encode to 16 characters and 32 bytes to 43, so a token has 60 with its dot. The dot
  // cannot occur inside either part, which lets openLink() cut the id off at the first one.
  std::vector<uint8_t> id = base::RandomBytes(12).value();
  std::vector<uint8_t> mac = base::RandomBytes(32).value();
  return b64url(id) + "." + b64url(mac);
}

std::string cookieValue(const SeenRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    // Header names match in any case, cookie names only exactly. The first match wins, and cutting
    // at the first "=" keeps later ones in the value.
    if (!base::EqualFold(k, "Cookie")) continue;
    for (std::string_view part : base::Split(v, ";")) {
      auto kv = base::Cut(base::TrimSpace(part), "=");
      if (kv.found && kv.before == name) return std::string(kv.after);
    }
  }
  return "";
}

}  // namespace

// clock_ is chosen from options_, not from the moved-from parameter, so options_ has to be
// declared before clock_ in the class.
Portal::Portal(PortalOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &base::RealClock()) {}

// Takes effect for the next grant's redirectUrl and the next content request. An empty origin
// makes ServeContent() answer 404 to everything.
void Portal::SetContentOrigin(std::string origin) {
  std::lock_guard lock(mu_);
  options_.content_origin = std::move(origin);
}

size_t Portal::Grants() const { return options_.resources->GrantCount(); }

void Portal::Install(NHPService& cell) {
  std::shared_ptr<Portal> self = shared_from_this();
  cell.SetAnswerBody([self](const NHPRequest& req) {
    // When Answer() has nothing to say, the knock's own body is sent back as the answer.
    if (std::optional<std::string> body = self->Answer(req)) return *body;
    return std::string(reinterpret_cast<const char*>(req.Body.data()), req.Body.size());
  });
}

std::optional<std::string> Portal::Answer(const NHPRequest& req) {
  namespace nw = sdk::relayknock::nhpwire;
  // Counted before any filtering, so requests of other types and malformed bodies are included.
  knocks_.fetch_add(1);
  if (req.Type != nw::TypeKnock && req.Type != nw::TypeReknock) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(req.Body.data()), req.Body.size());
  base::Result<base::json::Value> body = base::json::Parse(text);
  if (!body || !body->IsObject()) return std::nullopt;
  const base::json::Value* asp = body->Find("aspId");
  const base::json::Value* res = body->Find("resId");
  const base::json::Value* usr = body->Find("usrData");
  if (asp == nullptr || asp->Text() != "zarn" || res == nullptr || usr == nullptr ||
      !usr->IsObject()) {
    return std::nullopt;
  }
  if (res->Text() == "zarn-crid") {
    const base::json::Value* c = usr->Find("zarn_crid");
    if (c == nullptr || !c->IsString()) return std::nullopt;
    return cridLink(req, c->Text());
  }
  // Without claims the knock falls back to the echoed body; claims that are present but bad get
  // the deny body from openLink().
  if (usr->Find("zarn_claims_b64") == nullptr) return std::nullopt;
  return openLink(req, *body);
}

std::string Portal::openLink(const NHPRequest& req, const base::json::Value& body) {
  // Relies on Answer() having found usrData and zarn_claims_b64: neither pointer is tested for
  // null here.
  const base::json::Value& usr = *body.Find("usrData");
  const base::json::Value* claimsB64 = usr.Find("zarn_claims_b64");
  const base::json::Value* sigB64 = usr.Find("zarn_issuer_sig_b64");
  if (!claimsB64->IsString() || sigB64 == nullptr || !sigB64->IsString()) return denyBody();

  sdk::zarn::Fragment f;
  f.ClaimsB64 = std::string(claimsB64->Text());
  f.SigB64 = std::string(sigB64->Text());
  base::Result<std::vector<uint8_t>> doc = sdk::zarn::decodeB64(f.ClaimsB64);
  if (!doc) return denyBody();
  base::Result<sdk::zarn::Claims> claims = sdk::zarn::parseClaims(
      std::string_view(reinterpret_cast<const char*>(doc->data()), doc->size()));
  if (!claims) return denyBody();
  f.Claims = *claims;
  base::Result<sdk::zarn::TrustStore> trust = options_.issuer->TrustStore();
  // verify() tests true on failure. It runs before the claims are used for the user key, the
  // expiry or the resource.
  if (!trust || f.verify(&*trust)) return denyBody();
  base::Result<std::array<uint8_t, 32>> user = sdk::zarn::decodeClaimsZarnUserPublicKey(f);
  // The key named in the signed claims must be the key that sent the knock, so a link passed on to
  // a holder of another key does not open.
  if (!user || !base::ConstantTimeEqual(*user, req.SenderStaticPub)) return denyBody();
  base::Time t = now();
  // The expiry second itself is already too late: with Exp 1000, a knock at 1000 is denied and one
  // at 999 goes on.
  if (claims->Exp <= t.Unix()) return denyBody();
  base::Result<std::vector<uint8_t>> der =
      sdk::zarn::decodeResourcePublicKey(claims->ResourcePublicKeyB64);
  if (!der) return denyBody();
  std::optional<Resource> r = byPublicKey(*der);
  if (!r) return denyBody();

  std::string token = newToken();
  uint64_t session;
  std::string origin;
  {
    std::lock_guard lock(mu_);
    session = next_session_++;
    origin = options_.content_origin;
  }
  // One clock reading, t, sets the grant's start, its end and sessIssuedAtMillis, so the opnTime
  // sent below matches the grant's lifetime. The grant is stored before the token goes out.
  options_.resources->AddGrant(Grant{token, std::string(base::Cut(token, ".").before), r->id, t,
                                     t.Add(base::kSecond * kPortalOpenSeconds)});
  base::json::Writer w;
  w.BeginObject()
      .Member("errCode", std::string_view("0"))
      .Member("sessId", session)
      .Member("opnTime", kPortalOpenSeconds)
      .Member("redirectUrl", origin + "/r/" + r->id)
      .Member("aspToken", token)
      .Member("cellId", options_.cell_id)
      .Member("sessIssuedAtMillis", t.UnixMilli());
  const base::json::Value* run = body.Find("runId");
  if (run != nullptr && run->IsString()) w.Member("runId", run->Text()).Member("runAttempt", 1);
  w.EndObject();
  return w.Finish().value_or("{}");
}

std::string Portal::cridLink(const NHPRequest& req, std::string_view crid) {
  std::optional<Resource> r = byCRID(crid);
  // "52600" is the success code, so forcing it simply lets the normal path run. Other forced codes
  // are returned before the private check, whoever the sender is.
  if (r && r->forced_code && *r->forced_code != "52600") return codeBody(*r->forced_code);
  if (r && r->answer_as_crid) {
    // The link and the details below then describe the other resource. If that CRID is unknown,
    // the original resource stays.
    if (std::optional<Resource> other = options_.resources->ByCRID(*r->answer_as_crid))
      r = std::move(other);
  }
  // Tested after the swap, so it is the resource actually answered whose device list counts. An
  // unknown CRID and a private resource closed to this sender give the same code.
  if (!r || (r->is_private && !r->DeviceAllowed(req.SenderStaticPub))) return codeBody("52602");
  base::Time t = now();
  LinkRequest lr;
  lr.resource_public_key = r->public_key_der;
  lr.relay_url = options_.relay_url;
  lr.cell_public_key = options_.cell_public_key;
  lr.cell_id = options_.cell_id;
  lr.now = t;
  lr.ttl = options_.link_ttl;
  base::Result<IssuedLink> link = options_.issuer->NewLink(lr);
  if (!link) return codeBody("52601");
  base::json::Writer w;
  w.BeginObject()
      .Member("errCode", std::string_view("52600"))
      .Member("redirectUrl", link->Link(options_.link_origin + "/"))
      .Key("redirectInfo")
      .BeginObject()
      .Member("crid", r->crid)
      .Member("zarn_id", "z_" + base::EncodeHex(base::RandomBytes(6).value()))
      .Member("expires_at", t.Add(options_.link_ttl).FormatRFC3339())
      .Member("resource_created_at", r->created_at.FormatRFC3339())
      .Key("publisher")
      .BeginObject()
      .Member("name", r->publisher_name)
      .Member("verified", r->publisher_verified)
      .EndObject()
      .EndObject()
      .EndObject();
  return w.Finish().value_or("{}");
}

void Portal::AttachContent(Server& server) {
  std::shared_ptr<Portal> self = shared_from_this();
  server.Route("/r/", [self](const SeenRequest& req, std::string_view path) {
    return self->ServeContent(req, path);
  });
}

Server::RouteAnswer Portal::ServeContent(const SeenRequest& req, std::string_view path) {
  std::string origin;
  {
    // Copied under the lock because SetContentOrigin() may replace the string while requests are
    // being served.
    std::lock_guard lock(mu_);
    origin = options_.content_origin;
  }
  // Only the content origin serves content (the API origin shares the routes).
  if (origin.empty() || "https://" + req.Header("Host") != origin) return {404, "", "", {}};
  if (req.method != "GET") return {405, "", "", {}};
  // Drops the three characters of "/r/". For "/r/abc/x/y" the id becomes "abc" and rest "/x/y";
  // for "/r/abc" rest stays empty.
  std::string_view id = path.substr(3);
  std::string_view rest;
  if (size_t slash = id.find('/'); slash != std::string_view::npos) {
    rest = id.substr(slash);
    id = id.substr(0, slash);
  }
  std::optional<Resource> r = byID(id);
  if (!r) return {404, "", "", {}};
  std::string token = cookieValue(req, "zarn_vsession");
  // The lookup takes the resource id along with the token, and a request without the cookie passes
  // an empty token. An unknown resource has already got 404.
  if (!options_.resources->GrantLive(token, r->id, now())) return {401, "", "", {}};
  // A resource with an edge route is fetched through edge_get, with an empty rest sent as "/".
  // Stored content has no sub-paths, so even "/r/abc/" gets 404 below.
  if (!r->edge_route.empty()) {
    if (!options_.edge_get) return {502, "text/plain", "no tunnel edge\n", {}};
    return options_.edge_get(r->edge_route, rest.empty() ? std::string("/") : std::string(rest));
  }
  if (!rest.empty()) return {404, "", "", {}};
  return {200, r->content_type, "", {}, r->content};
}

std::optional<Resource> Portal::byCRID(std::string_view crid) const {
  if (std::optional<Resource> r = options_.resources->ByCRID(crid)) return r;
  return options_.more_resources ? options_.more_resources(crid) : std::nullopt;
}

std::optional<Resource> Portal::byID(std::string_view id) const {
  if (std::optional<Resource> r = options_.resources->ByID(id)) return r;
  // A tunnel resource's id, never a CRID: a CRID is not a path's resource id.
  if (!options_.more_resources) return std::nullopt;
  std::optional<Resource> r = options_.more_resources(id);
  // byPublicKey() queries the same callback with an encoded key, so a hit counts here only if its
  // id is the one asked for.
  if (!r || r->id != id) return std::nullopt;
  return r;
}

std::optional<Resource> Portal::byPublicKey(base::ByteSpan der) const {
  if (std::optional<Resource> r = options_.resources->ByPublicKey(der)) return r;
  if (!options_.more_resources) return std::nullopt;
  // The callback takes text, so the DER key is passed in unpadded base64url.
  return options_.more_resources(b64url(der));
}

}  // namespace standin
