/*
 * Creates, looks up and deletes tunnel resources over REST and turns each reply into a checked
 * record. An operation first validates its slug or CRID locally, then sends the request and
 * decodes the reply into a connectorResourceWire. connectorResource is the gate between that raw
 * form and a ConnectorResource, which also receives a copy of the client so that it can mint
 * portals later. Failures go through classifyConnectorResourceError, whose result depends on the
 * operation: a doubtful reply to a mutation means the change may have happened, while the same
 * reply to a read is just invalid.
 */
#include "sdk/zarn/client/connector_resources.h"

#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/client/answer.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

// Used both as the type an ensure request asks for and as the type a reply must carry, so the two
// cannot drift apart.
constexpr std::string_view kTunnelType = "tunnel";
constexpr std::string_view kResourcesPath = "/v1/resources";

// The CRID is escaped to stay a single path segment. Callers run validateConnectorCRID first.
std::string resourcePath(std::string_view crid) {
  return std::string(kResourcesPath) + "/" + base::http::PathEscape(crid);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

void ConnectorResource::WriteJSON(json::Writer& w) const {
  // The key goes out as "resource_public_key", while ReadConnectorResourceWire looks for
  // "resource_id", so this output cannot be read back as a service reply. Type and status are not
  // written because a checked record can only be an active tunnel.
  w.BeginObject();
  if (ConsumerAccess) {
    w.Key("consumer_access");
    WriteConsumerAccessPolicy(w, *ConsumerAccess);
  }
  w.Member("resource_public_key", ResourcePublicKey)
      .Member("crid", CRID)
      .Member("connector_routing_id", ConnectorRoutingID)
      .Member("knock_resource_id", KnockResourceID)
      .Member("slug", Slug)
      .MemberOmitEmpty("alias", Alias)
      .MemberOmitEmpty("private", Private)
      .MemberOmitEmpty("access_requests", AccessRequests)
      .EndObject();
}

base::Result<std::string> ConnectorResource::MarshalJSON() const {
  json::Writer w;
  WriteJSON(w);
  return w.Finish();
}

// Nothing is required at this stage. A member absent from the reply leaves the field of a fresh
// wire empty, and connectorResource then refuses the ones that must be present.
void ReadConnectorResourceWire(json::ObjectReader& r, connectorResourceWire* out) {
  // The policy is built in a local and stored only when the member is read, so an absent policy
  // stays distinguishable from a default one.
  r.Optional("consumer_access", [&](json::ObjectReader& p) {
    ConsumerAccessPolicy policy;
    ReadConsumerAccessPolicy(p, &policy);
    out->ConsumerAccess = std::move(policy);
  });
  r.Optional("resource_id", &out->ResourcePublicKey);
  r.Optional("crid", &out->CRID);
  r.Optional("connector_routing_id", &out->ConnectorRoutingID);
  r.Optional("knock_resource_id", &out->KnockResourceID);
  r.Optional("type", &out->Type);
  r.Optional("status", &out->Status);
  r.Optional("slug", &out->Slug);
  r.Optional("alias", &out->Alias);
  r.Optional("private", &out->Private);
  r.Optional("access_requests", &out->AccessRequests);
}

// ---------------------------------------------------------------------------------------------
// The reply check

base::Error invalidConnectorResourceResponse(std::string_view message) {
  return base::Errorf("%w: %s", errInvalidConnectorResourceResponse(), message);
}

// The checks run in a fixed order and the first failure decides the message. The resource id comes
// first because most later messages quote it.
base::Result<ConnectorResource> connectorResource(const connectorResourceWire& wire, const Client* client,
                                                  std::string_view requestedSlug, std::string_view expectedCRID,
                                                  bool revokedIsError) {
  auto invalid = [](base::Error err) -> base::Result<ConnectorResource> { return std::unexpected(std::move(err)); };
  const std::string& id = wire.ResourcePublicKey;
  if (!isValidConnectorResourceID(id)) return invalid(invalidConnectorResourceResponse("missing or invalid resource_id"));
  // Comes before the key binding check: a reply about another resource can be perfectly consistent
  // in itself, and only the comparison with the request shows that it is the wrong one.
  if (!expectedCRID.empty() && wire.CRID != expectedCRID) {
    return invalid(invalidConnectorResourceResponse("response crid does not match the request"));
  }
  // When no CRID was expected, as for ensure and lookup by slug, this is the check that ties the
  // CRID to the public key.
  if (!nativeConnectorCRIDMatches(wire.CRID, id)) {
    return invalid(invalidConnectorResourceResponse("missing, invalid, or public-key-mismatched crid"));
  }
  if (!isValidConnectorRoutingID(wire.ConnectorRoutingID)) {
    return invalid(invalidConnectorResourceResponsef("resource %q has missing or invalid connector_routing_id", id));
  }
  // The trimmed view serves only for comparison; the value is refused, not repaired. For example "
  // \t" trims to nothing and counts as missing, while " knk" trims to "knk", differs from the
  // original and is reported as whitespace.
  const std::string_view knock = base::TrimSpace(wire.KnockResourceID);
  if (knock.empty()) return invalid(invalidConnectorResourceResponse("missing knock_resource_id"));
  if (knock != wire.KnockResourceID) {
    return invalid(
        invalidConnectorResourceResponsef("resource %q has knock_resource_id with leading or trailing whitespace", id));
  }
  if (base::unicode::ContainsControl(knock)) {
    return invalid(invalidConnectorResourceResponsef("resource %q has knock_resource_id with a control character", id));
  }
  // The knock id must be a value of its own. If it equals the public key or the routing id, the
  // service has put one identifier in another's place.
  if (knock == id || knock == wire.ConnectorRoutingID) {
    return invalid(invalidConnectorResourceResponsef(
        "resource %q has identity, routing, or admission values cross-wired", id));
  }
  if (wire.Type != kTunnelType) {
    return invalid(invalidConnectorResourceResponsef("resource %q has type %q, want %q", id, wire.Type, kTunnelType));
  }
  // The validator returns an error that tests true when set, so this branch is the failure case.
  if (validateConnectorSlug(wire.Slug)) {
    return invalid(invalidConnectorResourceResponsef("resource %q has missing or invalid slug", id));
  }
  if (!requestedSlug.empty() && wire.Slug != requestedSlug) {
    return invalid(invalidConnectorResourceResponsef("requested slug %q returned %q", requestedSlug, wire.Slug));
  }
  // An alias may be absent, but one that is sent must follow the slug rules.
  if (wire.Alias && validateConnectorSlug(*wire.Alias)) {
    return invalid(invalidConnectorResourceResponsef("resource %q has an invalid alias", id));
  }
  // Status is judged last, so the revoked outcome is reported only for a record whose identifiers,
  // type and slug have already passed.
  if (wire.Status == "revoked") {
    if (revokedIsError) return invalid(base::Errorf("%w: resource %q", ErrConnectorResourceRevoked, id));
    return invalid(
        invalidConnectorResourceResponsef("active-only Zarn Connector operation returned revoked resource %q", id));
  }
  if (wire.Status != "active") {
    return invalid(invalidConnectorResourceResponsef("resource %q has status %q, want active", id, wire.Status));
  }
  // Type and Status are not carried over, since both have exactly one possible value by now.
  ConnectorResource out;
  out.ConsumerAccess = wire.ConsumerAccess;
  out.ResourcePublicKey = wire.ResourcePublicKey;
  out.CRID = wire.CRID;
  out.ConnectorRoutingID = wire.ConnectorRoutingID;
  out.KnockResourceID = wire.KnockResourceID;
  out.Slug = wire.Slug;
  out.Alias = wire.Alias;
  out.Private = wire.Private;
  out.AccessRequests = wire.AccessRequests;
  // The record keeps its own Client copy, not the caller's pointer. Without a client it stays
  // unbound, and CreatePortal refuses it.
  if (client != nullptr) out.client_.emplace(*client);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Classification

base::Result<Portal> ConnectorResource::CreatePortal(const base::Context& ctx,
                                                    const std::vector<PortalOption>& options) const {
  if (!client_) {
    return std::unexpected(
        base::Errorf("%w: Zarn Connector resource is not bound to a client", ErrInvalidPortalRequest));
  }
  // CRID is a public member that may have changed since the reply check, so it is validated again
  // before use.
  if (base::Error err = validateConnectorCRID(CRID)) {
    return std::unexpected(base::Errorf("%w: %w", ErrInvalidPortalRequest, err));
  }
  const Resource bare = client_->ResourceByCRID(CRID);
  return client_->CreatePortal(ctx, &bare, options);
}

// A null error passes straight through, which lets DeleteConnectorResource hand over its result
// without testing it first. The order matters: mutation marks are added first, then invalid
// replies are tagged, and only then are service refusals looked at.
base::Error classifyConnectorResourceError(connectorResourceOperation op, base::Error err) {
  if (!err) return err;
  const bool mutation = op == connectorResourceOperation::kEnsure || op == connectorResourceOperation::kDelete;
  if (mutation) {
    // An unknown transport outcome gets the connector's own mark. An invalid reply gets that mark
    // and the general outcome-unknown one, because the service may have acted before answering
    // badly. For example, an ensure answered with 200 instead of 201 ends up matching both marks
    // as well as ErrInvalidAPIResponse.
    if (base::Is(err, ErrAPIRequestOutcomeUnknown)) {
      err = base::Errorf("%w: %w", ErrConnectorResourceMutationOutcomeUnknown, err);
    } else if (base::Is(err, ErrInvalidAPIResponse)) {
      err = base::Errorf("%w: %w", ErrConnectorResourceMutationOutcomeUnknown,
                         base::MakeError<apiRequestOutcomeUnknownError>(err));
    }
  }
  if (base::Is(err, ErrInvalidAPIResponse)) {
    // Errors from the reply check already carry the connector kind; wrapping them again would
    // repeat the prefix in the message.
    if (base::Is(err, errInvalidConnectorResourceResponse())) return err;
    return base::Errorf("%w: %w", errInvalidConnectorResourceResponse(), err);
  }
  const APIError* api = base::As<APIError>(err);
  if (api == nullptr) return err;
  const int64_t status = api->StatusCode;
  // Both parts are needed: a 410 with another code, such as "gone", stays a plain API error.
  const bool tombstoned = status == 410 && api->Code == "resource_tombstoned";
  switch (op) {
    case connectorResourceOperation::kEnsure:
    case connectorResourceOperation::kDelete:
      // A non-4xx answer is already marked by the outcome-unknown step above.
      if ((status < 400 || status > 499) && !base::Is(err, ErrConnectorResourceMutationOutcomeUnknown)) {
        return base::Errorf("%w: %w", ErrConnectorResourceMutationOutcomeUnknown, err);
      }
      if (op == connectorResourceOperation::kDelete) {
        if (status == 404) return base::Errorf("%w: %w", ErrConnectorResourceNotFound, err);
        return err;
      }
      if (status == 409 && api->Code == "slug_in_use") {
        return base::Errorf("%w: %w", ErrConnectorResourceSlugConflict, err);
      }
      if (tombstoned) return base::Errorf("%w: %w", ErrConnectorResourceTombstoned, err);
      return err;
    case connectorResourceOperation::kGetByCRID:
      if (status == 404) return base::Errorf("%w: %w", ErrConnectorResourceNotFound, err);
      if (tombstoned) return base::Errorf("%w: %w", ErrConnectorResourceTombstoned, err);
      return err;
    // A 404 is not translated here, because an unknown slug shows up as an empty list, which
    // GetConnectorResourceBySlug handles itself.
    case connectorResourceOperation::kGetBySlug:
      return err;
  }
  return err;
}

// ---------------------------------------------------------------------------------------------
// Operations

base::Result<EnsureConnectorResourceResult> Client::EnsureConnectorResource(const base::Context& ctx,
                                                                            std::string_view slug) const {
  return EnsureConnectorResourceWithOptions(ctx, slug, {});
}

// Options are applied in order to one shared struct, so a later one can override an earlier one. A
// null or failing option ends the call before anything is sent.
base::Result<EnsureConnectorResourceResult> Client::EnsureConnectorResourceWithOptions(
    const base::Context& ctx, std::string_view slug,
    const std::vector<std::shared_ptr<const ConnectorResourceOption>>& options) const {
  if (base::Error err = validateConnectorSlug(slug)) return std::unexpected(err);
  connectorResourceOptions opts;
  for (const auto& option : options) {
    if (!option) return std::unexpected(base::Errorf("%w: nil ConnectorResourceOption", ErrInvalidResourceRequest));
    if (base::Error err = option->applyConnectorResourceOption(opts)) return std::unexpected(err);
  }
  // Holds references to slug and opts, so it must not outlive this call.
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject();
    if (opts.consumerAccess) {
      w.Key("consumer_access");
      WriteConsumerAccessPolicy(w, *opts.consumerAccess);
    }
    w.Member("type", kTunnelType)
        .Member("slug", slug)
        .Member("find_or_create", true)
        .MemberOmitEmpty("name", opts.name)
        .MemberOmitEmpty("private", opts.private_)
        .EndObject();
    return w.Finish();
  };
  connectorResourceWire wire;
  // Optional, so that a reply without the flag can be told from one that says false.
  std::optional<bool> foundExisting;
  base::Error err = doJSONStatus(
      *this, ctx, "POST", kResourcesPath, body,
      envelopeDecoder([&](json::ObjectReader& r) {
        r.Optional("data", [&](json::ObjectReader& d) { ReadConnectorResourceWire(d, &wire); });
        r.Optional("meta", [&](json::ObjectReader& m) { m.Optional("found_existing", &foundExisting); });
      }),
      201);
  if (err) return std::unexpected(classifyConnectorResourceError(connectorResourceOperation::kEnsure, err));
  // The requested slug must come back. A revoked resource counts as an invalid reply here, which
  // the classification then turns into an unknown outcome.
  auto resource = connectorResource(wire, this, slug, "", false);
  if (!resource) {
    return std::unexpected(classifyConnectorResourceError(connectorResourceOperation::kEnsure, resource.error()));
  }
  // From here on the record itself has passed, so these two failures are returned as invalid
  // replies without the outcome-unknown mark.
  if (!foundExisting) return std::unexpected(invalidConnectorResourceResponse("missing meta.found_existing"));
  // Compares what the service reports with the policy that was asked for, taking into account
  // whether the resource already existed. Null pointers stand for an absent policy on either side.
  if (!consumerCreationPolicyConfirmed(resource->Private, resource->ConsumerAccess ? &*resource->ConsumerAccess : nullptr,
                                       opts.consumerAccess ? &*opts.consumerAccess : nullptr, *foundExisting)) {
    return std::unexpected(invalidConnectorResourceResponse("private consumer policy was not confirmed"));
  }
  return EnsureConnectorResourceResult{std::move(*resource), *foundExisting};
}

base::Result<ConnectorResource> Client::GetConnectorResource(const base::Context& ctx, std::string_view crid) const {
  constexpr auto op = connectorResourceOperation::kGetByCRID;
  if (base::Error err = validateConnectorCRID(crid)) return std::unexpected(err);
  connectorResourceWire wire;
  // Stays false when either "data" or the nested "resource" is absent or null. Without it the
  // empty wire would be reported as a bad resource_id.
  bool present = false;
  base::Error err = doJSONStatus(
      *this, ctx, "GET", resourcePath(crid), nullptr,
      envelopeDecoder([&](json::ObjectReader& r) {
        r.Optional("data", [&](json::ObjectReader& d) {
          present = d.Optional("resource", [&](json::ObjectReader& res) { ReadConnectorResourceWire(res, &wire); });
        });
      }),
      200);
  if (err) return std::unexpected(classifyConnectorResourceError(op, err));
  if (!present) {
    return std::unexpected(
        classifyConnectorResourceError(op, invalidConnectorResourceResponse("resource detail has missing or null resource")));
  }
  // The only operation that asks for revoked as a distinct error, because a deleted resource can
  // still be read by its CRID.
  auto resource = connectorResource(wire, this, "", crid, true);
  if (!resource) return std::unexpected(classifyConnectorResourceError(op, resource.error()));
  return resource;
}

base::Result<ConnectorResource> Client::GetConnectorResourceBySlug(const base::Context& ctx,
                                                                   std::string_view slug) const {
  constexpr auto op = connectorResourceOperation::kGetBySlug;
  if (base::Error err = validateConnectorSlug(slug)) return std::unexpected(err);
  std::vector<connectorResourceWire> wires;
  bool present = false;
  base::Error err = doJSONStatus(
      *this, ctx, "GET", std::string(kResourcesPath) + "?slug=" + base::http::QueryEscape(slug), nullptr,
      envelopeDecoder([&](json::ObjectReader& r) {
        // Separates a null or absent list, which is an invalid reply, from an empty one, which
        // means that no resource has the slug.
        present = r.Optional("data", &wires,
                             [](json::ObjectReader& e, connectorResourceWire& w) { ReadConnectorResourceWire(e, &w); });
      }),
      200);
  if (err) return std::unexpected(classifyConnectorResourceError(op, err));
  if (!present) {
    return std::unexpected(
        classifyConnectorResourceError(op, invalidConnectorResourceResponse("resource list has missing or null data")));
  }
  if (wires.empty()) return std::unexpected(base::Errorf("%w: slug %q", ErrConnectorResourceNotFound, slug));
  // Refused before any entry is examined, even if the entries are identical. The error matches
  // both the ambiguous kind and the invalid-reply kind.
  if (wires.size() > 1) {
    return std::unexpected(base::Errorf(
        "%w: %w", ErrConnectorResourceAmbiguous,
        invalidConnectorResourceResponsef("slug %q returned %d resources", slug, wires.size())));
  }
  auto resource = connectorResource(wires.front(), this, slug, "", false);
  if (!resource) return std::unexpected(classifyConnectorResourceError(op, resource.error()));
  return resource;
}

// The deletion is addressed by CRID only, and a malformed one is refused without a request.
base::Error Client::DeleteConnectorResource(const base::Context& ctx, std::string_view crid) const {
  if (base::Error err = validateConnectorCRID(crid)) return err;
  return classifyConnectorResourceError(connectorResourceOperation::kDelete,
                                        deleteNoContent(*this, ctx, resourcePath(crid)));
}

}  // namespace sdk::zarn
