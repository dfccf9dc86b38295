/*
 * Builds, sends and checks one lookup in which an agent asks its assigned cell for a Connector's
 * resource. A request is created with a random nonce, validated, encoded as a size-limited JSON
 * body and sent over the relay under the binding's device key. The reply goes through an envelope
 * check and then to one of two parsers: code "0" leads to the success list, any other code to the
 * refusal table. Both parsers hold the reply to an exact set of members and report a malformed one
 * with fixed wording. Nothing is kept between calls, so a caller that wants to repeat a lookup has
 * to pass the same request again.
 */
#include "sdk/zarn/agent/native_connector.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/crid/crid.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/deployment.h"
#include "sdk/zarn/links/portal.h"

namespace sdk::zarn {

// Works on decoded key bytes, so the text form of the key has to be canonical before the CRID is
// looked at. A failed parse of the CRID and a digest mismatch both come out as false, and callers
// can't tell them apart.
bool nativeConnectorCRIDMatches(std::string_view crid, std::string_view resource_key) {
  std::optional<std::vector<uint8_t>> key =
      decodeCanonical(canonicalEncoding::kBase64URLRaw, resource_key);
  if (!key) return false;
  base::Result<bool> match = crid::KeyMatches(crid, *key);
  return match.has_value() && *match;
}

// Checks run in a fixed order (null, slug, expected CRID, nonce) and the first failure is
// reported. The specific cause is wrapped beside the general kind, so callers can match on the
// kind and still read the reason.
base::Error validateNativeConnectorResourceRequest(const NativeConnectorResourceRequest* request,
                                                   bool nonce_required) {
  if (request == nullptr) return base::Errorf("%w: request must not be nil", ErrInvalidNativeConnectorResourceRequest);
  if (base::Error err = validateConnectorSlug(request->ConnectorID)) {
    return base::Errorf("%w: %w", ErrInvalidNativeConnectorResourceRequest, err);
  }
  if (!request->ExpectedCRID.empty()) {
    if (base::Error err = crid::Validate(request->ExpectedCRID)) {
      return base::Errorf("%w: expected CRID: %w", ErrInvalidNativeConnectorResourceRequest, err);
    }
  }
  // A nonce that is given is checked even when it is optional; only an empty one may pass, and
  // only when nonce_required is false. 32 bytes encode to 43 characters without padding.
  if (nonce_required || !request->RequestNonce.empty()) {
    std::optional<std::vector<uint8_t>> nonce =
        decodeCanonical(canonicalEncoding::kBase64URLRaw, request->RequestNonce);
    if (!nonce || nonce->size() != kNativeConnectorRequestNonceSize) {
      return base::Errorf("%w: request nonce must be canonical unpadded base64url of %d bytes",
                          ErrInvalidNativeConnectorResourceRequest, kNativeConnectorRequestNonceSize);
    }
  }
  return {};
}

base::Result<NativeConnectorResourceRequest> NewNativeConnectorResourceRequest(
    std::string_view connector_id, std::string_view expected_crid) {
  NativeConnectorResourceRequest request{std::string(connector_id), std::string(expected_crid), ""};
  // Validated with the nonce still empty, hence the false. Bad input is refused before any random
  // bytes are drawn.
  if (base::Error err = validateNativeConnectorResourceRequest(&request, false)) return std::unexpected(err);
  base::SecretBytes nonce(kNativeConnectorRequestNonceSize);  // wiped when it goes
  if (base::Error err = base::RandomBytes(nonce.mutable_span())) {
    return std::unexpected(
        base::Errorf("%w: generate request nonce: %w", ErrInvalidNativeConnectorResourceRequest, err));
  }
  request.RequestNonce = base::EncodeBase64(nonce.span(), base::Base64::kRawURL);
  return request;
}

// ---------------------------------------------------------------------------------------------
// The exchange

namespace json = base::json;

namespace {

constexpr std::string_view kConnectorQuery = "connector_resource";

// One refusal the cell may send. The message must equal the reply's errMsg exactly, and the two
// flags say whether retryAfterSeconds may or must be present.
struct discoveryCodeRule {
  std::string_view code;
  std::string_view message;
  const base::Kind* kind;
  bool retryAllowed;
  bool retryRequired;
};

// Only 52500 and 52505 may carry a retry-after, and 52505 must. A new code needs a row here, or
// the parser treats it as an invalid reply.
const discoveryCodeRule kDiscoveryCodes[] = {
    {"52500", "connector resource temporarily unavailable", &ErrConnectorResourceTemporarilyUnavailable, true, false},
    {"52501", "connector resource identity rejected", &ErrConnectorResourceIdentityRejected, false, false},
    {"52502", "connector resource entitlement denied", &ErrConnectorResourceEntitlementDenied, false, false},
    {"52503", "connector resource identity conflict", &ErrConnectorResourceIdentityConflict, false, false},
    {"52504", "connector resource quota exceeded", &ErrConnectorResourceQuotaExceeded, false, false},
    {"52505", "connector resource rate limited", &ErrConnectorResourceRateLimited, true, true},
    {"52506", "invalid connector resource request", &ErrConnectorResourceRequestRejected, false, false},
};

// Callers pass fixed phrases as the detail, which is what keeps text sent by the cell out of the
// error message.
base::Error invalidLRT(std::string_view detail) {
  return base::Errorf("%w: native Connector resource LRT %s", ErrInvalidNativeConnectorResourceResponse, detail);
}

// Takes raw JSON text, not a decoded value: a string holding the word null still has its quotes
// and doesn't match.
bool isNull(const std::string& raw) { return base::TrimSpace(raw) == "null"; }

// Turns a refusal envelope into an error, so this function has no successful result. A well-formed
// refusal becomes a ConnectorResourceDiscoveryError; anything else becomes an invalid-reply error.
// The order of the checks decides which detail is reported.
base::Result<ConnectorResourceResolution> parseNativeConnectorResourceError(const jsonMembers& members,
                                                                            const std::string& code) {
  auto msg = members.find("errMsg");
  // The caller passes a null code as an empty string, so both end here. An absent errMsg gets past
  // this test and is refused further down, after the code has been looked up.
  if (code.empty() || (msg != members.end() && isNull(msg->second))) {
    return std::unexpected(invalidLRT("error envelope required fields"));
  }
  const discoveryCodeRule* rule = nullptr;
  for (const discoveryCodeRule& r : kDiscoveryCodes) {
    if (r.code == code) rule = &r;
  }
  // The whole code has to match a row, so "525000" is unknown although it begins with 52500.
  if (code.size() != 5 || rule == nullptr) return std::unexpected(invalidLRT("unknown error code"));
  for (const auto& [key, raw] : members) {
    if (key != "errCode" && key != "errMsg" && key != "retryAfterSeconds") {
      return std::unexpected(invalidLRT("error envelope fields"));
    }
  }
  if (msg == members.end()) return std::unexpected(invalidLRT("error envelope fields"));
  auto text = json::Parse(msg->second);
  // Comparing with the table's own text means a difference in letter case alone is enough to
  // refuse the reply.
  if (!text || !text->IsString() || text->Text() != rule->message) {
    return std::unexpected(invalidLRT("error envelope fields"));
  }
  // The rule's flags settle whether a retry-after may be there; the upper limit is applied here
  // and is inclusive, so 3600 passes and 3601 is refused.
  auto after = parseEnvelopeRetryAfter(members, rule->retryAllowed, rule->retryRequired);
  if (!after || *after > base::kSecond * kNativeConnectorMaxRetryAfterSeconds) {
    return std::unexpected(invalidLRT("retry-after policy"));
  }
  return std::unexpected(
      base::Error(std::make_shared<ConnectorResourceDiscoveryError>(code, *after, rule->kind)));
}

// Checks the list from the outside in: member names, JSON types, the echo of the request, the
// expected CRID, and last the resource's own identities. Each stage relies on the ones before it.
base::Result<ConnectorResourceResolution> parseNativeConnectorResourceSuccess(
    std::string_view list, std::string_view agentID, const NativeConnectorResourceRequest& request) {
  static constexpr std::string_view kKeys[] = {"query",
                                               "version",
                                               "agent_id",
                                               "connector_id",
                                               "resource_public_key",
                                               "connector_routing_id",
                                               "knock_resource_id",
                                               "found_existing",
                                               "crid"};
  auto fields = exactObjectFields(list);
  // Nine members and, below, each of the nine names present: together these leave no room for an
  // extra member.
  if (!fields || fields->size() != std::size(kKeys)) return std::unexpected(invalidLRT("success list fields"));
  for (std::string_view key : kKeys) {
    if (!fields->contains(key)) return std::unexpected(invalidLRT("success list fields"));
  }
  // Tested on the raw text before decoding, so that a null crid is reported with its own detail.
  if (isNull(fields->find("crid")->second)) return std::unexpected(invalidLRT("null crid"));
  std::string query, agent, connector, key, routing, knock, crid;
  int64_t version = 0;
  std::optional<bool> found;
  base::Error err = strictDecodeJSON(list, [&](json::ObjectReader& r) {
    r.Required("query", &query);
    r.Required("version", &version);
    r.Required("agent_id", &agent);
    r.Required("connector_id", &connector);
    r.Required("resource_public_key", &key);
    r.Required("connector_routing_id", &routing);
    r.Required("knock_resource_id", &knock);
    r.Optional("found_existing", &found);
    r.Required("crid", &crid);
  });
  // The key is known to be present by now, so a found_existing that is still unset after decoding
  // had no usable boolean and is refused rather than read as false.
  if (err || !found) return std::unexpected(invalidLRT("success list schema"));
  // The reply has to echo the agent and Connector that were asked about, otherwise an answer meant
  // for another lookup could be taken for this one.
  if (query != kConnectorQuery || version != 1 || agent != agentID || connector != request.ConnectorID) {
    return std::unexpected(invalidLRT("success request binding"));
  }
  // Applies only when the caller named a CRID. Without one, whatever CRID the cell returns goes on
  // to the resource checks below.
  if (!request.ExpectedCRID.empty() && crid != request.ExpectedCRID) {
    return std::unexpected(invalidLRT("success continuity binding"));
  }
  if (validateNativeConnectorKnockID(knock)) return std::unexpected(invalidLRT("knock resource identity"));
  // The reply has no type, status or slug members, so these are filled in here to fit the form
  // connectorResource takes. That call also refuses a CRID that belongs to another key, and a
  // knock id equal to the routing id.
  connectorResourceWire wire;
  wire.ResourcePublicKey = key;
  wire.CRID = crid;
  wire.ConnectorRoutingID = routing;
  wire.KnockResourceID = knock;
  wire.Type = "tunnel";
  wire.Status = "active";
  wire.Slug = connector;
  base::Result<ConnectorResource> resource = connectorResource(wire, nullptr, request.ConnectorID, "", false);
  if (!resource) return std::unexpected(invalidLRT("resource binding"));
  return ConnectorResourceResolution{std::move(*resource), *found};
}

}  // namespace

std::string ConnectorResourceDiscoveryError::Message() const {
  if (kind_ != nullptr) return base::Sprintf("%s (code %s)", kind_->Text(), Code);
  return "zarn: Connector resource discovery error " + Code;
}

// Exposes the kind to base::Is, so callers can test for a refusal such as rate limiting without
// comparing codes. With no kind there is nothing to match.
std::vector<base::Error> ConnectorResourceDiscoveryError::Unwrap() const {
  if (kind_ == nullptr) return {};
  return {base::Error(*kind_)};
}

base::Error validateNativeConnectorKnockID(std::string_view id) {
  const base::Kind& kind = ErrInvalidNativeConnectorResourceResponse;
  // The limit of 64 counts bytes, not characters. UTF-8 validity is settled here because the loop
  // below decodes rune by rune.
  if (id.empty() || id.size() > 64 || base::TrimSpace(id) != id || !base::unicode::ValidString(id)) {
    return base::Errorf("%w: invalid knock resource id", kind);
  }
  for (size_t i = 0; i < id.size();) {
    base::unicode::Decoded d = base::unicode::DecodeRune(id.substr(i));
    // Compared as code points because a byte test would be wrong: U+0085 is the bytes C2 85, but
    // the harmless U+00C5 is C3 85 and also contains 85. DEL (7F) is refused too.
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) {
      return base::Errorf("%w: invalid knock resource id", kind);
    }
    i += d.size;
  }
  return {};
}

// Writes the agent id twice, as user and as device, so a long id counts double towards the size
// limit.
base::Result<std::string> marshalNativeConnectorResourceRequest(std::string_view agentID,
                                                                const NativeConnectorResourceRequest& request) {
  json::Writer w;
  w.BeginObject()
      .Member("usrId", agentID)
      .Member("devId", agentID)
      .Member("aspId", std::string_view("agent"))
      .Key("usrData")
      .BeginObject()
      .Member("query", kConnectorQuery)
      .Member("version", int64_t{1})
      .Member("request_nonce", std::string_view(request.RequestNonce))
      .Member("connector_id", std::string_view(request.ConnectorID));
  // Left out when empty instead of being sent as an empty string.
  if (!request.ExpectedCRID.empty()) w.Member("expected_crid", std::string_view(request.ExpectedCRID));
  w.EndObject().EndObject();
  base::Result<std::string> body = w.Finish();
  if (!body) {
    return std::unexpected(base::Errorf("%w: encode request: %w", ErrInvalidNativeConnectorResourceRequest, body.error()));
  }
  // Measured after encoding, since JSON escaping can lengthen the values. The length is noted
  // first because the body is then handed over and wiped before the message is formatted.
  if (body->size() > kNativeConnectorMaxBody) {
    const size_t n = body->size();
    base::SecretBytes::Take(*body).Wipe();
    return std::unexpected(base::Errorf("%w: encoded request is %d bytes, maximum is %d",
                                        ErrInvalidNativeConnectorResourceRequest, n, kNativeConnectorMaxBody));
  }
  return body;
}

// Reads the envelope twice: once into raw members, so the parsers can check exact names and nulls,
// and once for the type and value of errCode.
base::Result<ConnectorResourceResolution> parseNativeConnectorResourceResponse(
    std::string_view body, std::string_view agentID, const NativeConnectorResourceRequest& request) {
  if (body.empty() || body.size() > kNativeConnectorMaxBody || !base::unicode::ValidString(body)) {
    return std::unexpected(invalidLRT("body size or UTF-8"));
  }
  auto fields = exactObjectFields(body);
  if (!fields) return std::unexpected(invalidLRT("envelope framing"));
  auto decoded = decodeLRTEnvelopeCode(body);
  if (!decoded) return std::unexpected(invalidLRT("envelope schema"));
  const std::optional<std::string>& code = *decoded;
  // An unset code also differs from "0", so a null errCode goes to the refusal parser as an empty
  // string.
  if (code != "0") return parseNativeConnectorResourceError(*fields, code.value_or(""));
  auto list = fields->find("list");
  // Exactly errCode and list: a success that also carries errMsg is refused.
  if (fields->size() != 2 || list == fields->end() || isNull(list->second)) {
    return std::unexpected(invalidLRT("success envelope fields"));
  }
  return parseNativeConnectorResourceSuccess(list->second, agentID, request);
}

base::Result<ConnectorResourceResolution> ResolveRegisteredAgentConnectorResource(
    const base::Context& ctx, AgentRuntimeBinding* binding, const NativeConnectorResourceRequest& request,
    const std::vector<AgentRuntimeUDPOptionPtr>& options) {
  const base::Kind& kind = ErrInvalidNativeConnectorResourceRequest;
  if (base::Error err = validateContext(ctx, kind)) return std::unexpected(err);
  // Here the nonce is mandatory, although validation on its own can allow it to be empty. These
  // input checks all come before anything is sent.
  if (base::Error err = validateNativeConnectorResourceRequest(&request, true)) return std::unexpected(err);
  if (binding == nullptr || !binding->ownsDeviceKey()) {
    return std::unexpected(base::Errorf("%w: runtime binding must own a device key", kind));
  }
  base::Result<std::string> text = marshalNativeConnectorResourceRequest(binding->AgentID, request);
  if (!text) return std::unexpected(text.error());
  base::SecretBytes body = base::SecretBytes::Take(*text);  // wiped on every way out

  // The key is copied under its lock and used after it is released, so that a renewal of the
  // assignment or a slow cell never holds up Destroy or TakeDeviceStaticPrivateKey.
  base::SecretBytes key;
  if (base::Error err = binding->deviceStaticPrivateKey().withBorrow(&kind, [&](base::ByteSpan held) {
        key = base::SecretBytes(held);
        return base::Error();
      })) {
    return std::unexpected(err);
  }
  // Yields the cell's address, its public key and the transport settings used for the exchange
  // below.
  base::Result<registeredAgentSession> session =
      registeredAgentSessionEndpointWithAssignment(ctx, binding, key.span(), options);
  if (!session) return std::unexpected(session.error());
  relayknock::nativeudp::Endpoint endpoint{
      session->host, session->port,
      std::vector<uint8_t>(session->serverPublicKey.begin(), session->serverPublicKey.end())};
  base::Result<relayknock::Reply> reply =
      relayknock::nativeudp::List(ctx, endpoint, body.span(), session->cfg->udpOptions(key.span()));
  // The key has done its work once the exchange returns, so it is wiped before the reply is
  // examined, whether or not the exchange succeeded.
  key.Wipe();
  if (!reply) return std::unexpected(normalizeRelayError(reply.error(), ErrInvalidNativeConnectorResourceResponse));
  if (!reply->IsListResult()) return std::unexpected(invalidLRT("missing or unexpected reply type"));
  // Refers into reply, which therefore has to stay alive until the parse below has finished.
  const base::SecretBytes& answer = reply->Body;
  return parseNativeConnectorResourceResponse(
      std::string_view(reinterpret_cast<const char*>(answer.span().data()), answer.size()), binding->AgentID,
      request);
}

}  // namespace sdk::zarn
