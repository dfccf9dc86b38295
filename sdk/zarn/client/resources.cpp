/*
 * Builds the requests that protect URLs, create portals and manage resources, sends them, and
 * checks the answers before the caller sees them. Inputs come first: options are applied in turn
 * to one struct, ids are validated, and a refusal there returns before anything is sent. Answers
 * are decoded into structs whose absent members keep their defaults, and separate checks then
 * reject missing or mismatched identities. After calls that change state, most bad answers are
 * reported through invalidAPIResponseOutcome; bad answers to reads are plain ErrInvalidAPIResponse
 * errors.
 */
#include "sdk/zarn/client/resources.h"

#include <algorithm>

#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/client/answer.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

// The largest page size pageValues accepts; 0 is accepted as well and means that no limit is sent.
inline constexpr int64_t kMaxPageLimit = 100;

// Fills a local policy and assigns it at the end, so *out stays empty when the key is absent and a
// missing policy remains distinct from a default one.
void readConsumerAccess(json::ObjectReader& r, std::string_view key,
                        std::optional<ConsumerAccessPolicy>* out) {
  r.Optional(key, [&](json::ObjectReader& c) {
    ConsumerAccessPolicy policy;
    ReadConsumerAccessPolicy(c, &policy);
    *out = std::move(policy);
  });
}

std::string rfc3339UTC(base::Time t) { return t.FormatRFC3339(); }

bool wholeSecond(base::Time t) { return t.Nanosecond() == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options

PortalOption ValidFor(base::Duration span) {
  // The span is formatted when the option is applied, not here, so a span that cannot be formatted
  // comes back as an error of the call that receives the option.
  return std::make_shared<portalOptionFunc>([span](portalOptions& o) -> base::Error {
    auto text = formatAPIDuration(span, base::kMinute);
    if (!text) return text.error();
    o.expiresIn = std::move(*text);
    return {};
  });
}

PortalOption WithAccessWindow(base::Time start, base::Time end) {
  return std::make_shared<portalOptionFunc>([start, end](portalOptions& o) -> base::Error {
    // Equal times fail as well, because start < end is strict. A start of 10:00:00.5 is refused
    // rather than rounded, so the window sent is exactly the one asked for.
    if (start.IsZero() || !(start < end) || !wholeSecond(start) || !wholeSecond(end)) {
      return base::Errorf("%w: access window needs a start and a later end, both at whole seconds",
                          ErrInvalidPortalRequest);
    }
    // Both ends are set together. The request builders rely on this: one detects a window by
    // expiresAt, the other by notBefore.
    o.notBefore = rfc3339UTC(start);
    o.expiresAt = rfc3339UTC(end);
    return {};
  });
}

PortalOption OneTimeUse() {
  // Shares one optional with Reusable, so the later of the two in the list wins. With neither
  // given, "one_time_use" is left out of the request.
  return std::make_shared<portalOptionFunc>([](portalOptions& o) -> base::Error {
    o.oneTimeUse = true;
    return {};
  });
}

PortalOption Reusable() {
  // Stores an explicit false, which is sent, unlike leaving the option out.
  return std::make_shared<portalOptionFunc>([](portalOptions& o) -> base::Error {
    o.oneTimeUse = false;
    return {};
  });
}

PortalOption MaxSessions(int64_t n) {
  return std::make_shared<portalOptionFunc>([n](portalOptions& o) -> base::Error {
    // Zero passes and is sent, because writePortalMembers tests whether a value is present, not
    // whether it is non-zero.
    if (n < 0)
      return base::Errorf("%w: max sessions must not be negative", ErrInvalidPortalRequest);
    o.maxSessions = n;
    return {};
  });
}

PortalOption WithSessionDuration(base::Duration span) {
  // Works like ValidFor, but hands base::kSecond instead of base::kMinute to formatAPIDuration.
  return std::make_shared<portalOptionFunc>([span](portalOptions& o) -> base::Error {
    auto text = formatAPIDuration(span, base::kSecond);
    if (!text) return text.error();
    o.sessionDuration = std::move(*text);
    return {};
  });
}

namespace {

// Applies the options in list order to one struct, so a later option overwrites what an earlier
// one set. The first error stops the run and the partly filled struct is dropped.
base::Result<portalOptions> applyPortalOptions(const std::vector<PortalOption>& options) {
  portalOptions o;
  for (const PortalOption& opt : options) {
    // An option is a shared pointer, so an empty one must be caught before it is called through.
    if (!opt) return std::unexpected(base::Errorf("%w: nil PortalOption", ErrInvalidPortalRequest));
    if (base::Error err = opt->applyPortalOption(o)) return std::unexpected(err);
  }
  return o;
}

// Writes the members both creation requests share; the caller opens and closes the object. Empty
// texts are omitted, while the two optionals are written whenever present, so false and 0 reach
// the service.
void writePortalMembers(json::Writer& w, const portalOptions& o) {
  w.MemberOmitEmpty("not_before", o.notBefore)
      .MemberOmitEmpty("expires_at", o.expiresAt)
      .MemberOmitEmpty("expires_in", o.expiresIn)
      .MemberOmitEmpty("label", o.label);
  if (o.oneTimeUse) w.Member("one_time_use", *o.oneTimeUse);
  if (o.maxSessions) w.Member("max_sessions", *o.maxSessions);
  w.MemberOmitEmpty("session_duration", o.sessionDuration)
      .MemberOmitEmpty("target_path", o.targetPath);
}

base::Result<portalOptions> buildCreatePortalRequest(const std::vector<PortalOption>& options) {
  auto o = applyPortalOptions(options);
  if (!o) return o;
  // Tests presence, not value: asking for private = false on an existing resource is refused too.
  if (o->private_) {
    return std::unexpected(base::Errorf(
        "%w: privacy is chosen when a resource is created, and this resource already exists",
        ErrInvalidPortalRequest));
  }
  if (!o->name.empty()) {
    return std::unexpected(
        base::Errorf("%w: name is set when a resource is created, and this resource already "
                     "exists; rename it with UpdatePreview",
                     ErrInvalidPortalRequest));
  }
  // The two options would send "expires_in" and "expires_at" together, two answers to when the
  // portal ends.
  if (!o->expiresIn.empty() && !o->expiresAt.empty()) {
    return std::unexpected(base::Errorf("%w: WithAccessWindow cannot be combined with ValidFor",
                                        ErrInvalidPortalRequest));
  }
  return o;
}

base::Result<portalOptions> buildCreatePortalForURLRequest(
    const std::vector<PortalOption>& options) {
  auto o = applyPortalOptions(options);
  if (!o) return o;
  // WithAccessWindow sets notBefore, so this refuses a window whether or not ValidFor is also
  // given, and no separate check of that pair is needed. Privacy and name are allowed here,
  // because this call creates the resource.
  if (!o->notBefore.empty()) {
    return std::unexpected(base::Errorf("%w: an access window requires an existing resource",
                                        ErrInvalidPortalRequest));
  }
  if (!o->targetPath.empty()) {
    return std::unexpected(
        base::Errorf("%w: target path requires an existing resource", ErrInvalidPortalRequest));
  }
  return o;
}

// The "data" of a portal creation answer; "target_path" kept as its raw text (or absent).
struct createPortalResponse {
  // The members hold what the service sent, unchecked; portal() is the step that turns them into a
  // result.
  std::string ResourceID;
  std::string CRID;
  std::string ZARNLink;
  std::string ZARNSite;
  std::optional<base::Time> ExpiresAt;
  std::optional<int64_t> ExpiresInSeconds;
  std::string ZARNID;
  std::string Label;
  std::optional<std::string> TargetPath;

  // Checks the decoded answer against the target path that was requested ("" for none) and builds
  // the Portal from it.
  base::Result<zarn::Portal> portal(const std::string& expectedTargetPath) const;
};

// The decoder keeps the bare pointer, so the response must outlive the request; both callers use a
// local that does. Absent members stay empty and are then judged by portal().
resultDecoder createPortalDecoder(createPortalResponse* out) {
  return dataDecoder([out](json::ObjectReader& d) {
    d.Optional("resource_id", &out->ResourceID);
    d.Optional("crid", &out->CRID);
    d.Optional("zarn_link", &out->ZARNLink);
    d.Optional("zarn_site", &out->ZARNSite);
    d.Optional("expires_at", &out->ExpiresAt);
    d.Optional("expires_in_seconds", &out->ExpiresInSeconds);
    d.Optional("zarn_id", &out->ZARNID);
    d.Optional("label", &out->Label);
    // Keeping the raw text lets a value of the wrong type, such as 5, reach portal() and be
    // reported there as a path mismatch. It also keeps an absent member apart from an empty one.
    if (const json::Value* v = d.Find("target_path"); v != nullptr)
      out->TargetPath = std::string(v->Raw());
  });
}

base::Result<zarn::Portal> createPortalResponse::portal(const std::string& expected) const {
  std::optional<std::string> path;
  // A path in the answer must be a string, valid, and equal to the request: "/docs" asked for and
  // "/docs" returned passes. When none was requested, any path in the answer fails, since the
  // empty text is not a valid target path.
  if (TargetPath) {
    base::Result<json::Value> v = json::Parse(*TargetPath);
    if (v && v->IsString() && validPortalTargetPath(v->Text()) && v->Text() == expected)
      path = std::string(v->Text());
    if (!path)
      return std::unexpected(
          invalidAPIResponseOutcome("mint response target path differs from request"));
  } else if (!expected.empty()) {
    // A path that was asked for must be confirmed; otherwise the caller would hold a link that may
    // open somewhere else.
    return std::unexpected(
        invalidAPIResponseOutcome("mint response omitted the requested target path"));
  }
  if (!isValidConnectorResourceID(ResourceID)) {
    return std::unexpected(invalidAPIResponseOutcome("missing or invalid resource public key"));
  }
  // The CRID must belong to the key in the same answer, so two identifiers that are each well
  // formed but unrelated are refused.
  if (!nativeConnectorCRIDMatches(CRID, ResourceID)) {
    return std::unexpected(invalidAPIResponseOutcome("missing or invalid key-bound CRID"));
  }
  // A link of white space alone counts as missing.
  if (base::TrimSpace(ZARNLink).empty())
    return std::unexpected(invalidAPIResponseOutcome("missing zarn_link"));
  zarn::Portal p;
  p.CRID = CRID;
  p.ResourcePublicKey = ResourceID;
  p.Link = ZARNLink;
  p.Site = ZARNSite;
  p.ExpiresAt = ExpiresAt;
  p.ExpiresInSeconds = ExpiresInSeconds;
  p.ZARNID = ZARNID;
  p.Label = Label;
  p.TargetPath = std::move(path);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Resources

void readCreateResourceResponse(json::ObjectReader& d, createResourceResponse* out) {
  // Absent members keep their defaults and nothing is checked here; resource() refuses an answer
  // without a proper identity.
  readConsumerAccess(d, "consumer_access", &out->ConsumerAccess);
  d.Optional("resource_id", &out->ResourceID);
  d.Optional("crid", &out->CRID);
  d.Optional("target_url", &out->TargetURL);
  d.Optional("status", &out->Status);
  d.Optional("description", &out->Description);
  d.Optional("tags", &out->Tags);
  d.Optional("custom_domain", &out->CustomDomain);
  d.Optional("alias", &out->Alias);
  d.Optional("private", &out->Private);
  d.Optional("access_requests", &out->AccessRequests);
  d.Optional("zarn_count", &out->ZARNCount);
  d.Optional("created_at", &out->CreatedAt);
  d.Optional("expires_at", &out->ExpiresAt);
}

// Checks the key before the CRID, because the CRID is judged against that key. The result has no
// client yet, so the caller must bind it before Resource::CreatePortal can work.
base::Result<Resource> createResourceResponse::resource() const {
  if (!isValidConnectorResourceID(ResourceID)) {
    return std::unexpected(invalidAPIResponseOutcome("missing or invalid resource public key"));
  }
  if (!nativeConnectorCRIDMatches(CRID, ResourceID)) {
    return std::unexpected(invalidAPIResponseOutcome("missing or invalid key-bound CRID"));
  }
  Resource r;
  r.ConsumerAccess = ConsumerAccess;
  r.CRID = CRID;
  r.ResourcePublicKey = ResourceID;
  r.TargetURL = TargetURL;
  r.Status = Status;
  r.Description = Description;
  r.Tags = Tags;
  r.CustomDomain = CustomDomain;
  r.Alias = Alias;
  r.Private = Private;
  r.AccessRequests = AccessRequests;
  r.ZARNCount = ZARNCount;
  r.CreatedAt = CreatedAt;
  r.ExpiresAt = ExpiresAt;
  return r;
}

base::Result<std::string> Resource::MarshalJSON() const {
  // The key decoded from "resource_id" is written as "resource_public_key", so this output is not
  // the service's wire form. The bound client is not written.
  json::Writer w;
  w.BeginObject();
  if (ConsumerAccess) {
    w.Key("consumer_access");
    WriteConsumerAccessPolicy(w, *ConsumerAccess);
  }
  // These three are written even when empty, so a Resource from ResourceByCRID shows an empty key
  // and target.
  w.Member("crid", CRID)
      .Member("resource_public_key", ResourcePublicKey)
      .Member("target_url", TargetURL);
  w.MemberOmitEmpty("status", Status)
      .MemberOmitEmpty("description", Description)
      .MemberOmitEmpty("tags", Tags);
  // The optionals are written whenever present, which keeps an empty text, false or 0 distinct
  // from a member the service did not send.
  if (CustomDomain) w.Member("custom_domain", *CustomDomain);
  if (Alias) w.Member("alias", *Alias);
  if (Private) w.Member("private", *Private);
  if (AccessRequests) w.Member("access_requests", *AccessRequests);
  if (ZARNCount) w.Member("zarn_count", *ZARNCount);
  if (CreatedAt) w.Member("created_at", *CreatedAt);
  if (ExpiresAt) w.Member("expires_at", *ExpiresAt);
  w.EndObject();
  return w.Finish();
}

base::Result<Portal> Resource::CreatePortal(const base::Context& ctx,
                                            const std::vector<PortalOption>& options) const {
  // A Resource filled in by hand has no client. It can still be passed to Client::CreatePortal,
  // which accepts an unbound resource.
  if (!client) {
    return std::unexpected(
        base::Errorf("%w: resource is not bound to a client", ErrInvalidPortalRequest));
  }
  return client->CreatePortal(ctx, this, options);
}

// Makes a handle without asking the service and without checking the CRID; a malformed one is
// refused later, when CreatePortal parses it.
Resource Client::ResourceByCRID(std::string_view crid) const {
  Resource r;
  r.client = *this;
  r.CRID = std::string(crid);
  return r;
}

// Creates a resource for the URL and returns it bound to this client. The answer passes two
// checks: resource() for its identity, then the comparison of the returned consumer policy with
// the requested one.
base::Result<Resource> Client::ProtectURL(const base::Context& ctx, std::string_view targetURL,
                                          const std::vector<ResourceOption>& options) const {
  if (auto u = parseHTTPURL(targetURL, "target URL", ErrInvalidResourceRequest); !u)
    return std::unexpected(u.error());
  resourceOptions o;
  for (const ResourceOption& opt : options) {
    if (!opt)
      return std::unexpected(base::Errorf("%w: nil ResourceOption", ErrInvalidResourceRequest));
    // Options run in order and the first error ends the call before anything is sent.
    if (base::Error err = opt->applyResourceOption(o)) return std::unexpected(err);
  }
  // The body is passed as a function that refers to the options and URL by reference; both live
  // until doAuthorizedJSON returns.
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject();
    if (o.consumerAccess) {
      w.Key("consumer_access");
      WriteConsumerAccessPolicy(w, *o.consumerAccess);
    }
    w.Member("target_url", targetURL)
        .MemberOmitEmpty("name", o.name)
        .MemberOmitEmpty("description", o.description)
        .MemberOmitEmpty("tags", o.tags)
        .MemberOmitEmpty("custom_domain", o.customDomain)
        .MemberOmitEmpty("alias", o.alias);
    if (o.private_) w.Member("private", *o.private_);
    w.EndObject();
    return w.Finish();
  };
  createResourceResponse resp;
  // Stays unset when "meta" or the key is absent, and the check below then takes it as false.
  std::optional<bool> foundExisting;
  auto decode = envelopeDecoder([&](json::ObjectReader& r) {
    r.Optional("data", [&](json::ObjectReader& d) { readCreateResourceResponse(d, &resp); });
    r.Optional("meta",
               [&](json::ObjectReader& m) { m.Optional("found_existing", &foundExisting); });
  });
  if (base::Error err = doAuthorizedJSON(*this, ctx, "POST", "/v1/resources", body, decode)) {
    return std::unexpected(err);
  }
  // A success status is not enough: without a valid key and matching CRID there is no resource to
  // return.
  auto resource = resp.resource();
  if (!resource) return resource;
  // The pointers are null when the answer or the request has no policy. When this fails, the
  // service has already answered the creation with success, so the error does not mean that no
  // resource exists.
  if (!consumerCreationPolicyConfirmed(
          resource->Private, resource->ConsumerAccess ? &*resource->ConsumerAccess : nullptr,
          o.consumerAccess ? &*o.consumerAccess : nullptr, foundExisting.value_or(false))) {
    return std::unexpected(
        base::Errorf("%w: private consumer policy was not confirmed", ErrInvalidAPIResponse));
  }
  // Binding comes last, after the checks, and is what makes resource->CreatePortal usable.
  resource->client = *this;
  return resource;
}

base::Result<Resource> Client::CreateResource(const base::Context& ctx, std::string_view targetURL,
                                              const std::vector<ResourceOption>& options) const {
  // Another name for ProtectURL, with the same checks and errors.
  return ProtectURL(ctx, targetURL, options);
}

// ---------------------------------------------------------------------------------------------
// Portals

base::Result<Portal> Client::CreatePortal(const base::Context& ctx, const Resource* resource,
                                          const std::vector<PortalOption>& options) const {
  if (resource == nullptr) {
    return std::unexpected(base::Errorf("%w: resource must not be nil", ErrInvalidPortalRequest));
  }
  // An unbound resource may be used with any client, while one bound to another client is refused,
  // so a portal is not requested through a client the resource does not belong to.
  if (resource->client && !resource->client->sameClient(*this)) {
    return std::unexpected(
        base::Errorf("%w: resource is bound to a different client", ErrInvalidPortalRequest));
  }
  // Parsing comes before the CRID goes into the path below, and the parse error is wrapped so that
  // its kind can still be tested.
  if (auto parsed = crid::Parse(resource->CRID); !parsed) {
    return std::unexpected(base::Errorf("%w: resource CRID must be valid: %w",
                                        ErrInvalidPortalRequest, parsed.error()));
  }
  auto o = buildCreatePortalRequest(options);
  if (!o) return std::unexpected(o.error());
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject();
    writePortalMembers(w, *o);
    w.EndObject();
    return w.Finish();
  };
  createPortalResponse resp;
  const std::string path = "/v1/resources/" + base::http::PathEscape(resource->CRID) + "/zarns";
  if (base::Error err =
          doAuthorizedJSON(*this, ctx, "POST", path, body, createPortalDecoder(&resp))) {
    return std::unexpected(err);
  }
  // An absent CRID and a different one are told apart here, each with its own error kind. portal()
  // would refuse an empty CRID too, but with a general message, so these checks must come first.
  if (resp.CRID.empty()) {
    return std::unexpected(
        invalidAPIResponseOutcome("portal response is missing CRID", ErrNoCRIDToVerify));
  }
  // The texts must be identical; another spelling of the CRID is not accepted as the same
  // resource.
  if (resp.CRID != resource->CRID) {
    return std::unexpected(invalidAPIResponseOutcome("portal response CRID differs from request",
                                                     ErrResourceCRIDMismatch));
  }
  // Checks the rest: target path, key, the binding of CRID and key, and the link.
  return resp.portal(o->targetPath);
}

// Creates a portal straight from a URL. There is no CRID to compare the answer with, so what
// portal() verifies is that the returned key and CRID belong together.
base::Result<PortalForURL> Client::CreatePortalForURL(
    const base::Context& ctx, std::string_view targetURL,
    const std::vector<PortalOption>& options) const {
  if (auto u = parseHTTPURL(targetURL, "target URL", ErrInvalidPortalRequest); !u)
    return std::unexpected(u.error());
  auto o = buildCreatePortalForURLRequest(options);
  if (!o) return std::unexpected(o.error());
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject().Member("target_url", targetURL);
    writePortalMembers(w, *o);
    // Privacy and name are written here and not in writePortalMembers, because they apply only
    // when the resource is created by the same call.
    if (o->private_) w.Member("private", *o->private_);
    w.MemberOmitEmpty("name", o->name);
    w.EndObject();
    return w.Finish();
  };
  createPortalResponse resp;
  if (base::Error err =
          doAuthorizedJSON(*this, ctx, "POST", "/v1/zarns", body, createPortalDecoder(&resp))) {
    return std::unexpected(err);
  }
  // A target path cannot be requested in this call, so an answer that contains one is refused.
  auto portal = resp.portal("");
  if (!portal) return std::unexpected(portal.error());
  // The resource gets just the members known at this point: client, CRID, key and the URL as the
  // caller gave it. Status, tags and the rest stay at their defaults.
  PortalForURL out;
  out.Resource.client = *this;
  out.Resource.CRID = portal->CRID;
  out.Resource.ResourcePublicKey = portal->ResourcePublicKey;
  out.Resource.TargetURL = std::string(targetURL);
  // The move comes after the CRID and key were copied out; moving earlier would leave them
  // unspecified.
  out.Portal = std::move(*portal);
  return out;
}

base::Error Client::RevokePortal(const base::Context& ctx, std::string_view crid,
                                 std::string_view portalID) const {
  if (auto parsed = crid::Parse(crid); !parsed) {
    return base::Errorf("%w: resource CRID must be valid: %w", ErrInvalidPortalRequest,
                        parsed.error());
  }
  // The portal id becomes the last path segment, so an empty id or a dot segment must not get that
  // far: it would address something other than one portal.
  if (base::Error err = validateResourceItemID(portalID, ErrInvalidPortalRequest)) return err;
  const std::string path = "/v1/resources/" + base::http::PathEscape(crid) + "/zarns/" +
                           base::http::PathEscape(portalID);
  base::Error err = deleteNoContent(*this, ctx, path);
  // Both the status 409 and the code "revoked" must match; another conflict is returned unchanged.
  // The original error is wrapped too, so the APIError can still be reached.
  if (const APIError* api = base::As<APIError>(err);
      api != nullptr && api->StatusCode == 409 && api->Code == "revoked") {
    return base::Errorf("%w: %w", ErrPortalAlreadyRevoked, err);
  }
  return err;
}

// ---------------------------------------------------------------------------------------------
// Management

base::Error validateManagedResource(const ManagedResource* record) {
  // One identifier is enough. Each one present must be valid, and when both are present they must
  // belong together. A null record fails like one without identity, so callers can pass a null
  // pointer for absent data.
  auto invalid = [] {
    return base::Errorf("%w: missing or invalid resource identity", ErrInvalidAPIResponse);
  };
  if (record == nullptr || (record->ResourceID.empty() && record->CRID.empty())) return invalid();
  if (!record->CRID.empty() && !crid::Parse(record->CRID)) return invalid();
  if (!record->ResourceID.empty() && !isValidConnectorResourceID(record->ResourceID))
    return invalid();
  if (!record->CRID.empty() && !record->ResourceID.empty() &&
      !nativeConnectorCRIDMatches(record->CRID, record->ResourceID)) {
    return invalid();
  }
  return {};
}

bool managedResourceMatches(const ManagedResource& record, std::string_view requested) {
  // The emptiness tests keep an empty request from matching an identifier the record lacks.
  if (!record.CRID.empty() && requested == record.CRID) return true;
  if (!record.ResourceID.empty() && requested == record.ResourceID) return true;
  // Covers a request by public key when the record carries just a CRID: the CRID is then checked
  // against the requested key.
  return isValidConnectorResourceID(requested) &&
         nativeConnectorCRIDMatches(record.CRID, requested);
}

base::Error validateManagementMeta(const ManagementMeta& meta) {
  // An absent page size or a size of 0 passes; only a negative one is refused.
  if (meta.PageSize && *meta.PageSize < 0) {
    return base::Errorf("%w: negative management page size", ErrInvalidAPIResponse);
  }
  // "has_more" without a cursor would leave the caller no way to fetch the rest, and a truncated
  // list could pass for a complete one. A cursor without "has_more" is accepted.
  if (meta.HasMore.value_or(false) && meta.NextCursor.empty()) {
    return base::Errorf("%w: incomplete management pagination", ErrInvalidAPIResponse);
  }
  return {};
}

base::Result<std::string> managementPath(std::string_view id) {
  // Either form of identifier will do, and managedResourceMatches accepts both forms on the way
  // back. Anything else is refused before it becomes part of a path.
  if (!crid::Parse(id) && !isValidConnectorResourceID(id)) {
    return std::unexpected(base::Errorf("%w: use a valid CRID or legacy resource public key",
                                        ErrInvalidResourceRequest));
  }
  return "/v1/resources/" + base::http::PathEscape(id);
}

namespace {

base::Result<base::http::Values> pageValues(std::string_view cursor, int64_t limit) {
  // 0 and 100 pass, -1 and 101 are refused. The number is not cut down to the limit, so the caller
  // notices.
  if (limit < 0 || limit > kMaxPageLimit) {
    return std::unexpected(
        base::Errorf("%w: page limit must be 1-100 or omitted", ErrInvalidResourceRequest));
  }
  base::http::Values q;
  // An empty cursor and a limit of 0 are left out of the query instead of being sent as empty or
  // zero.
  if (!cursor.empty()) q.Set("cursor", std::string(cursor));
  if (limit != 0) q.Set("limit", std::to_string(limit));
  return q;
}

// An absent "meta" leaves the defaults, which validateManagementMeta accepts as a last page.
void readMeta(json::ObjectReader& r, ManagementMeta* meta) {
  r.Optional("meta", [&](json::ObjectReader& m) {
    m.Optional("request_id", &meta->RequestID);
    m.Optional("page_size", &meta->PageSize);
    m.Optional("has_more", &meta->HasMore);
    m.Optional("next_cursor", &meta->NextCursor);
  });
}

// Sets members of an existing struct; the caller decides whether the struct exists at all.
void readLinkDefaults(json::ObjectReader& r, zarn::LinkDefaults* d) {
  r.Optional("expires_in", &d->ExpiresIn);
  r.Optional("one_time_use", &d->OneTimeUse);
  r.Optional("session_duration", &d->SessionDuration);
  r.Optional("rule_name", &d->RuleName);
}

// Takes the record by reference because getPage passes this function as the reader of each array
// element. It checks nothing; validateManagedResource does that afterwards. A new member needs a
// line here and one in writeManagedResource.
void readManagedResource(json::ObjectReader& r, ManagedResource& m) {
  r.Optional("resource_id", &m.ResourceID);
  r.Optional("crid", &m.CRID);
  r.Optional("type", &m.Type);
  r.Optional("status", &m.Status);
  r.Optional("target_url", &m.TargetURL);
  r.Optional("description", &m.Description);
  r.Optional("tags", &m.Tags);
  r.Optional("custom_domain", &m.CustomDomain);
  r.Optional("alias", &m.Alias);
  r.Optional("slug", &m.Slug);
  r.Optional("preserve_host", &m.PreserveHost);
  r.Optional("private", &m.Private);
  r.Optional("access_requests", &m.AccessRequests);
  readConsumerAccess(r, "consumer_access", &m.ConsumerAccess);
  r.Optional("consumer_access_version", &m.ConsumerAccessVersion);
  // The defaults are assigned from a local, so LinkDefaults stays empty when the object is absent.
  r.Optional("link_defaults", [&](json::ObjectReader& l) {
    zarn::LinkDefaults d;
    readLinkDefaults(l, &d);
    m.LinkDefaults = std::move(d);
  });
  r.Optional("allowed_device_keys", &m.AllowedDeviceKeys);
  r.Optional("session_duration_cap", &m.SessionDurationCap);
  r.Optional("zarn_count", &m.ZARNCount);
  r.Optional("desired_state", &m.DesiredState);
  r.Optional("serving_epoch", &m.ServingEpoch);
  r.Optional("knock_resource_id", &m.KnockResourceID);
  r.Optional("connector_routing_id", &m.ConnectorRoutingID);
  r.Optional("created_at", &m.CreatedAt);
  r.Optional("expires_at", &m.ExpiresAt);
  r.Optional("tombstoned_at", &m.TombstonedAt);
}

// Also used as an element reader, for portal pages and for the "zarns" of a resource detail.
// Callers validate the id afterwards.
void readPortalSummary(json::ObjectReader& r, PortalSummary& p) {
  r.Optional("zarn_id", &p.ZARNID);
  r.Optional("label", &p.Label);
  r.Optional("status", &p.Status);
  r.Optional("one_time_use", &p.OneTimeUse);
  r.Optional("max_sessions", &p.MaxSessions);
  r.Optional("session_duration", &p.SessionDuration);
  r.Optional("use_count", &p.UseCount);
  r.Optional("zarn_site", &p.ZARNSite);
  r.Optional("target_path", &p.TargetPath);
  r.Optional("created_at", &p.CreatedAt);
  r.Optional("expires_at", &p.ExpiresAt);
}

// The element reader for session pages; ListSessions checks the session ids.
void readSession(json::ObjectReader& r, ResourceSession& s) {
  r.Optional("session_id", &s.SessionID);
  r.Optional("zarn_id", &s.ZARNID);
  r.Optional("src_ip", &s.SourceIP);
  r.Optional("user_agent", &s.UserAgent);
  r.Optional("created_at", &s.CreatedAt);
  r.Optional("last_seen_at", &s.LastSeenAt);
}

// GETs a page of items; "data" must be an array. noArray names what it is for the error.
template <class T, class Read>
base::Result<ManagementPage<T>> getPage(const Client& client, const base::Context& ctx,
                                        const std::string& path, Read read,
                                        std::string_view noArray) {
  ManagementPage<T> page;
  // Tells a missing "data" from an empty array: the first is an error, the second a page without
  // items. The size of the vector could not show the difference.
  bool present = false;
  auto decode = envelopeDecoder([&](json::ObjectReader& r) {
    present = r.Optional("data", &page.Data, read);
    readMeta(r, &page.Meta);
  });
  // A page needs status 200 exactly and sends no body. Items and "meta" are filled in by then, but
  // their contents are left to the caller to check.
  if (base::Error err = doJSONStatus(client, ctx, "GET", path, nullptr, decode, 200))
    return std::unexpected(err);
  if (!present) return std::unexpected(base::Errorf("%w: %s", ErrInvalidAPIResponse, noArray));
  return page;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JSON forms of the management records

namespace {

// Writes the member when a value is present, even if it is empty, 0 or false, unlike
// MemberOmitEmpty, which drops an empty one.
template <class T>
void writeOptional(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.Member(key, *v);
}

void writeLinkDefaults(json::Writer& w, const LinkDefaults& d) {
  // The first two members are written even at their defaults, so the object states them in records
  // and in update requests alike.
  w.BeginObject().Member("expires_in", d.ExpiresIn).Member("one_time_use", d.OneTimeUse);
  w.MemberOmitEmpty("session_duration", d.SessionDuration).MemberOmitEmpty("rule_name", d.RuleName);
  w.EndObject();
}

// Writes the keys readManagedResource reads, in the same order. For members written with
// MemberOmitEmpty an empty value and an absent one look the same in the output.
void writeManagedResource(json::Writer& w, const ManagedResource& m) {
  w.BeginObject();
  w.MemberOmitEmpty("resource_id", m.ResourceID).MemberOmitEmpty("crid", m.CRID);
  w.MemberOmitEmpty("type", m.Type).MemberOmitEmpty("status", m.Status);
  writeOptional(w, "target_url", m.TargetURL);
  writeOptional(w, "description", m.Description);
  w.MemberOmitEmpty("tags", m.Tags).MemberOmitEmpty("custom_domain", m.CustomDomain);
  w.MemberOmitEmpty("alias", m.Alias).MemberOmitEmpty("slug", m.Slug);
  writeOptional(w, "preserve_host", m.PreserveHost);
  writeOptional(w, "private", m.Private);
  writeOptional(w, "access_requests", m.AccessRequests);
  if (m.ConsumerAccess) {
    w.Key("consumer_access");
    WriteConsumerAccessPolicy(w, *m.ConsumerAccess);
  }
  writeOptional(w, "consumer_access_version", m.ConsumerAccessVersion);
  if (m.LinkDefaults) {
    w.Key("link_defaults");
    writeLinkDefaults(w, *m.LinkDefaults);
  }
  w.MemberOmitEmpty("allowed_device_keys", m.AllowedDeviceKeys);
  writeOptional(w, "session_duration_cap", m.SessionDurationCap);
  writeOptional(w, "zarn_count", m.ZARNCount);
  w.MemberOmitEmpty("desired_state", m.DesiredState);
  writeOptional(w, "serving_epoch", m.ServingEpoch);
  w.MemberOmitEmpty("knock_resource_id", m.KnockResourceID)
      .MemberOmitEmpty("connector_routing_id", m.ConnectorRoutingID);
  writeOptional(w, "created_at", m.CreatedAt);
  writeOptional(w, "expires_at", m.ExpiresAt);
  writeOptional(w, "tombstoned_at", m.TombstonedAt);
  w.EndObject();
}

void writePortalSummary(json::Writer& w, const PortalSummary& p) {
  // The id is written even when empty; the other members appear when they hold something.
  w.BeginObject().Member("zarn_id", p.ZARNID);
  writeOptional(w, "label", p.Label);
  w.MemberOmitEmpty("status", p.Status);
  writeOptional(w, "one_time_use", p.OneTimeUse);
  writeOptional(w, "max_sessions", p.MaxSessions);
  writeOptional(w, "session_duration", p.SessionDuration);
  writeOptional(w, "use_count", p.UseCount);
  w.MemberOmitEmpty("zarn_site", p.ZARNSite);
  writeOptional(w, "target_path", p.TargetPath);
  writeOptional(w, "created_at", p.CreatedAt);
  writeOptional(w, "expires_at", p.ExpiresAt);
  w.EndObject();
}

// Runs one of the write functions on a new writer and returns its text, so that the same functions
// can also write a record nested in another.
template <class T, class Write>
base::Result<std::string> marshal(const T& record, Write write) {
  json::Writer w;
  write(w, record);
  return w.Finish();
}

}  // namespace

base::Result<std::string> LinkDefaults::MarshalJSON() const {
  return marshal(*this, writeLinkDefaults);
}
base::Result<std::string> ManagedResource::MarshalJSON() const {
  return marshal(*this, writeManagedResource);
}
base::Result<std::string> PortalSummary::MarshalJSON() const {
  return marshal(*this, writePortalSummary);
}

base::Result<std::string> ManagementMeta::MarshalJSON() const {
  return marshal(*this, [](json::Writer& w, const ManagementMeta& m) {
    w.BeginObject().MemberOmitEmpty("request_id", m.RequestID);
    writeOptional(w, "page_size", m.PageSize);
    writeOptional(w, "has_more", m.HasMore);
    w.MemberOmitEmpty("next_cursor", m.NextCursor).EndObject();
  });
}

base::Result<std::string> ResourceDetail::MarshalJSON() const {
  return marshal(*this, [](json::Writer& w, const ResourceDetail& d) {
    w.BeginObject();
    if (d.Resource) {
      w.Key("resource");
      writeManagedResource(w, *d.Resource);
    }
    // A detail without portals has no "zarns" key at all, rather than an empty array.
    if (!d.ZARNs.empty()) {
      w.Key("zarns").BeginArray();
      for (const PortalSummary& p : d.ZARNs) writePortalSummary(w, p);
      w.EndArray();
    }
    w.EndObject();
  });
}

base::Result<std::string> ResourceSession::MarshalJSON() const {
  return marshal(*this, [](json::Writer& w, const ResourceSession& s) {
    w.BeginObject().Member("session_id", s.SessionID);
    w.MemberOmitEmpty("zarn_id", s.ZARNID)
        .MemberOmitEmpty("src_ip", s.SourceIP)
        .MemberOmitEmpty("user_agent", s.UserAgent);
    writeOptional(w, "created_at", s.CreatedAt);
    writeOptional(w, "last_seen_at", s.LastSeenAt);
    w.EndObject();
  });
}

base::Result<std::string> SessionTermination::MarshalJSON() const {
  return marshal(*this, [](json::Writer& w, const SessionTermination& t) {
    w.BeginObject().Member("terminated", t.Terminated).EndObject();  // null when absent
  });
}

// The page query as encoded text, for callers with no parameters of their own. ListResources uses
// pageValues directly because it still has filters to add.
base::Result<std::string> managementQuery(std::string_view cursor, int64_t limit) {
  auto q = pageValues(cursor, limit);
  if (!q) return std::unexpected(q.error());
  return q->Encode();
}

base::Result<ManagementPage<ManagedResource>> Client::ListResources(
    const base::Context& ctx, const ResourceListOptions& options) const {
  auto q = pageValues(options.Cursor, options.Limit);
  if (!q) return std::unexpected(q.error());
  if (!options.Alias.empty()) q->Set("alias", options.Alias);
  if (!options.Slug.empty()) q->Set("slug", options.Slug);
  if (!options.Type.empty()) q->Set("type", options.Type);
  // Several statuses go into one parameter: {"a", "b"} becomes the value "a,b" before encoding.
  if (!options.Status.empty()) q->Set("status", base::Join(options.Status, ","));
  auto page = getPage<ManagedResource>(*this, ctx, "/v1/resources?" + q->Encode(),
                                       readManagedResource, "resource page has no array");
  if (!page) return page;
  // One record with a bad identity fails the whole page, so the caller does not receive a
  // shortened list without being told.
  for (const ManagedResource& r : page->Data) {
    if (base::Error err = validateManagedResource(&r)) return std::unexpected(err);
  }
  if (base::Error err = validateManagementMeta(page->Meta)) return std::unexpected(err);
  return page;
}

base::Result<ManagementResponse<ResourceDetail>> Client::GetResource(const base::Context& ctx,
                                                                     std::string_view id) const {
  // Accepts a CRID or a public key; the answer is later compared with the same text.
  auto path = managementPath(id);
  if (!path) return std::unexpected(path.error());
  ManagementResponse<ResourceDetail> out;
  auto decode = envelopeDecoder([&](json::ObjectReader& r) {
    r.Optional("data", [&](json::ObjectReader& d) {
      ResourceDetail detail;
      d.Optional("resource", [&](json::ObjectReader& m) {
        ManagedResource record;
        readManagedResource(m, record);
        detail.Resource = std::move(record);
      });
      d.Optional("zarns", &detail.ZARNs, readPortalSummary);
      out.Data = std::move(detail);
    });
    readMeta(r, &out.Meta);
  });
  if (base::Error err = doJSONStatus(*this, ctx, "GET", *path, nullptr, decode, 200))
    return std::unexpected(err);
  // Missing "data" and a missing "resource" inside it are separate errors: the second becomes the
  // null pointer that validateManagedResource refuses.
  if (!out.Data)
    return std::unexpected(base::Errorf("%w: missing resource detail", ErrInvalidAPIResponse));
  const ManagedResource* record = out.Data->Resource ? &*out.Data->Resource : nullptr;
  if (base::Error err = validateManagedResource(record)) return std::unexpected(err);
  // record may be dereferenced here because the check above has returned for null. The comparison
  // stops a valid record of another resource from being taken for the requested one.
  if (!managedResourceMatches(*record, id)) {
    return std::unexpected(
        base::Errorf("%w: resource identity differs from request", ErrInvalidAPIResponse));
  }
  // A portal id from the answer can be handed to RevokePortal, so it must meet the same rule as
  // one given by a caller.
  for (const PortalSummary& p : out.Data->ZARNs) {
    if (base::Error err = validateResourceItemID(p.ZARNID, ErrInvalidAPIResponse))
      return std::unexpected(err);
  }
  return out;
}

bool ResourceUpdate::empty() const {
  // Lists every condition that makes an update count as a change. A new member must be added here
  // too, or an update that sets nothing else would be refused as empty.
  return !Description && !Tags && !CustomDomain && !PreserveHost && !Alias && !ClearAlias &&
         !ConsumerAccess && !ExpectedConsumerAccessVersion && !AccessRequests &&
         !AllowedDeviceKeys && !AllowedDeviceKeysAdd && !AllowedDeviceKeysRemove && !LinkDefaults &&
         !ClearLinkDefaults;
}

base::Result<std::string> ResourceUpdate::MarshalJSON() const {
  // A member cannot be set and cleared in one update. Refusing the pair also keeps a key from
  // appearing twice in the object built below.
  if (ClearAlias && Alias)
    return std::unexpected(
        base::Errorf("%w: Alias and ClearAlias conflict", ErrInvalidResourceRequest));
  if (ClearLinkDefaults && LinkDefaults) {
    return std::unexpected(
        base::Errorf("%w: LinkDefaults and ClearLinkDefaults conflict", ErrInvalidResourceRequest));
  }
  // Each present member as its compact text, in the order of the record.
  std::vector<std::pair<std::string, std::string>> members;
  // Writes one value on a writer of its own and stores the text under its key, which allows the
  // members to be sorted before the object is put together.
  auto add = [&](std::string key, const auto& write) {
    json::Writer w;
    write(w);
    members.emplace_back(std::move(key), w.Finish().value_or("null"));
  };
  // An absent optional adds nothing, so the service gets no key for it; a present empty value is
  // sent.
  auto addValue = [&](std::string key, const auto& v) {
    if (v) add(std::move(key), [&](json::Writer& w) { w.Write(*v); });
  };
  addValue("description", Description);
  addValue("tags", Tags);
  addValue("custom_domain", CustomDomain);
  addValue("preserve_host", PreserveHost);
  addValue("alias", Alias);
  if (ConsumerAccess)
    add("consumer_access", [&](json::Writer& w) { WriteConsumerAccessPolicy(w, *ConsumerAccess); });
  addValue("expected_consumer_access_version", ExpectedConsumerAccessVersion);
  addValue("access_requests", AccessRequests);
  addValue("allowed_device_keys", AllowedDeviceKeys);
  addValue("allowed_device_keys_add", AllowedDeviceKeysAdd);
  addValue("allowed_device_keys_remove", AllowedDeviceKeysRemove);
  if (LinkDefaults)
    add("link_defaults", [&](json::Writer& w) { writeLinkDefaults(w, *LinkDefaults); });
  // With a description "x" and ClearAlias, the list is description, alias; sorting turns it into
  // {"alias":null,"description":"x"}. Without a cleared member the order of the calls above stays.
  if (ClearAlias || ClearLinkDefaults) {
    // Cleared members become null, and the object is written again with its keys in order.
    if (ClearAlias) members.emplace_back("alias", "null");
    if (ClearLinkDefaults) members.emplace_back("link_defaults", "null");
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  json::Writer w;
  w.BeginObject();
  // The texts are complete JSON values already, so they go in raw; writing them as strings would
  // quote them a second time.
  for (const auto& [key, text] : members) w.Key(key).Raw(text);
  w.EndObject();
  return w.Finish();
}

base::Result<ManagementResponse<ManagedResource>> Client::UpdateResource(
    const base::Context& ctx, std::string_view id, const ResourceUpdate& update) const {
  auto path = managementPath(id);
  if (!path) return std::unexpected(path.error());
  // An update without changes is refused here instead of being sent as an empty object.
  if (update.empty())
    return std::unexpected(base::Errorf("%w: resource update is empty", ErrInvalidResourceRequest));
  ManagementResponse<ManagedResource> out;
  auto decode = envelopeDecoder([&](json::ObjectReader& r) {
    r.Optional("data", [&](json::ObjectReader& d) {
      ManagedResource record;
      readManagedResource(d, record);
      out.Data = std::move(record);
    });
    readMeta(r, &out.Meta);
  });
  // The conflicts between setting and clearing are found by MarshalJSON, so they surface through
  // the body function and not through a check in this method.
  auto body = [&update] { return update.MarshalJSON(); };
  if (base::Error err = doJSONStatus(*this, ctx, "PATCH", *path, body, decode, 200))
    return std::unexpected(err);
  const ManagedResource* record = out.Data ? &*out.Data : nullptr;
  // Unlike in GetResource, the identity error is wrapped in invalidAPIResponseOutcome: the service
  // has already answered the PATCH with 200, so the change may be in place.
  if (base::Error err = validateManagedResource(record)) {
    return std::unexpected(invalidAPIResponseOutcome("invalid resource update response", err));
  }
  if (!managedResourceMatches(*record, id)) {
    return std::unexpected(
        invalidAPIResponseOutcome("resource update identity differs from request"));
  }
  return out;
}

base::Error Client::RevokeResource(const base::Context& ctx, std::string_view id) const {
  auto path = managementPath(id);
  if (!path) return path.error();
  // No body is expected back, so there is no identity to compare, and the status decides the
  // result.
  return deleteNoContent(*this, ctx, *path);
}

base::Result<ManagementPage<PortalSummary>> Client::ListPortals(const base::Context& ctx,
                                                                std::string_view id,
                                                                const PageOptions& options) const {
  auto path = managementPath(id);
  if (!path) return std::unexpected(path.error());
  // Id and page parameters are both checked before the request is made.
  auto query = managementQuery(options.Cursor, options.Limit);
  if (!query) return std::unexpected(query.error());
  auto page = getPage<PortalSummary>(*this, ctx, *path + "/zarns?" + *query, readPortalSummary,
                                     "link page has no array");
  if (!page) return page;
  // As in GetResource, these ids must be usable in a later RevokePortal call.
  for (const PortalSummary& p : page->Data) {
    if (base::Error err = validateResourceItemID(p.ZARNID, ErrInvalidAPIResponse))
      return std::unexpected(err);
  }
  if (base::Error err = validateManagementMeta(page->Meta)) return std::unexpected(err);
  return page;
}

namespace {

std::string sessionsQuery(std::string_view cursor) {
  base::http::Values q;
  // "paged" is sent on the first call too, when there is no cursor. Listing and bulk termination
  // share this query, and neither takes a limit.
  q.Set("paged", "true");
  if (!cursor.empty()) q.Set("cursor", std::string(cursor));
  return q.Encode();
}

}  // namespace

base::Result<ManagementPage<ResourceSession>> Client::ListSessions(const base::Context& ctx,
                                                                   std::string_view id,
                                                                   std::string_view cursor) const {
  auto path = managementPath(id);
  if (!path) return std::unexpected(path.error());
  auto page = getPage<ResourceSession>(*this, ctx, *path + "/sessions?" + sessionsQuery(cursor),
                                       readSession, "session page has no array");
  if (!page) return page;
  // The session ids of a page are what TerminateSession takes, so they are held to the rule it
  // applies.
  for (const ResourceSession& s : page->Data) {
    if (base::Error err = validateResourceItemID(s.SessionID, ErrInvalidAPIResponse))
      return std::unexpected(err);
  }
  if (base::Error err = validateManagementMeta(page->Meta)) return std::unexpected(err);
  return page;
}

base::Error Client::TerminateSession(const base::Context& ctx, std::string_view id,
                                     std::string_view sessionID) const {
  auto path = managementPath(id);
  if (!path) return path.error();
  // DELETE on ".../sessions" without an id is the bulk call of TerminateSessions, so an empty id
  // must be stopped before the path is built.
  if (base::Error err = validateResourceItemID(sessionID, ErrInvalidResourceRequest)) return err;
  return deleteNoContent(*this, ctx, *path + "/sessions/" + base::http::PathEscape(sessionID));
}

// Ends sessions in bulk and returns the count with the page data. When Meta says there is more,
// its NextCursor is what the cursor argument of a further call takes.
base::Result<SessionTerminationPage> Client::TerminateSessions(const base::Context& ctx,
                                                               std::string_view id,
                                                               std::string_view cursor) const {
  auto path = managementPath(id);
  if (!path) return std::unexpected(path.error());
  SessionTerminationPage out;
  auto decode = envelopeDecoder([&](json::ObjectReader& r) {
    r.Optional("data", [&](json::ObjectReader& d) {
      SessionTermination t;
      d.Optional("terminated", &t.Terminated);
      out.Data = t;
    });
    readMeta(r, &out.Meta);
  });
  // This DELETE answers with 200 and a body, so it does not use deleteNoContent as the single
  // termination does.
  if (base::Error err =
          doJSONStatus(*this, ctx, "DELETE", *path + "/sessions?" + sessionsQuery(cursor), nullptr,
                       decode, 200)) {
    return std::unexpected(err);
  }
  // The count must be present and not negative; 0 is a valid result. The tests run in this order
  // so that an empty optional is not read.
  if (!out.Data || !out.Data->Terminated || *out.Data->Terminated < 0) {
    return std::unexpected(
        invalidAPIResponseOutcome("missing or invalid session termination count"));
  }
  // Bad pagination is also reported through invalidAPIResponseOutcome, because the service has by
  // then accepted the termination.
  if (base::Error err = validateManagementMeta(out.Meta)) {
    return std::unexpected(
        invalidAPIResponseOutcome("invalid session termination pagination", err));
  }
  return out;
}

}  // namespace sdk::zarn
