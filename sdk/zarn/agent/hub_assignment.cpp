/*
 * Asks the hub which cell an agent belongs to, either enrolling with a credential or refreshing
 * without one, and turns the reply into a checked assignment. Both modes pass through
 * runAssignment, which validates the inputs, draws one nonce, encodes one body and gives it to the
 * shared retry loop with a parser for the mode. A reply is peeled in layers: the envelope yields a
 * list or a refusal, the list yields raw JSON text for its nested objects, and each of those is
 * decoded strictly in turn. Lease and ticket times are judged against the reply's arrival. No
 * state is kept between calls.
 */
#include "sdk/zarn/agent/hub_assignment.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/registration.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace json = base::json;
namespace nativeudp = relayknock::nativeudp;

namespace {

// Sent in the request and demanded back in the reply's list header, so both sides change together.
constexpr std::string_view kAssignmentQuery = "cell_assignment";

std::string_view textOf(base::ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One row of the code table.
struct codeRule {
  std::string_view code;
  const base::Kind* kind;
  // Such a code counts as unknown when the request was a refresh.
  bool enrollOnly;
  // Whether retryAfterSeconds may appear with the code; when it may not, its presence makes the
  // whole envelope invalid.
  bool retryAllowed;
  // Whether the envelope is invalid without retryAfterSeconds. This makes sense only together with
  // retryAllowed.
  bool retryRequired;
};

// Maps each accepted refusal code to the error kind callers test for. Two codes share
// ErrAssignmentRequestRejected, so the kind alone does not tell them apart; the AssignmentError
// keeps the code as well.
const codeRule kCodeRules[] = {
    {"52200", &ErrCellAssignmentUnavailable, false, true, false},
    {"52201", &ErrAssignmentIdentityRejected, false, false, false},
    {"52202", &ErrCellReassignmentInProgress, false, false, false},
    {"52203", &ErrAgentAssignmentQuotaExceeded, false, false, false},
    {"52204", &ErrAssignmentRateLimited, false, true, true},
    {"52205", &ErrAssignmentRequestRejected, false, false, false},
    {"52106", &ErrAssignmentEnrollmentKeyRejected, true, false, false},
    {"52107", &ErrAssignmentRegistrationDisabled, true, false, false},
    {"52108", &ErrEnrollmentTokenConsumed, true, false, false},
    {"52109", &ErrAssignmentRequestRejected, true, false, false},
};

// Turns a refusal into an AssignmentError, or into an invalid-response error when the code is not
// in the table, does not fit the mode, or has a bad retry-after. For example, 52106 is a rejected
// enrollment key in an enroll reply but an invalid response in a refresh reply, and 52204 without
// retryAfterSeconds is invalid in both.
base::Error classifyAssignmentApplicationError(const std::string& code, const jsonMembers& members, bool enroll) {
  for (const codeRule& rule : kCodeRules) {
    if (rule.code != code) continue;
    if (rule.enrollOnly && !enroll) break;
    auto after = parseEnvelopeRetryAfter(members, rule.retryAllowed, rule.retryRequired);
    if (!after) break;
    return base::Error(std::make_shared<AssignmentError>(code, *after, *rule.kind));
  }
  return invalidAssignmentResponse("error LRT envelope");
}

// The list header shared by both modes.
struct listHeader {
  std::string query;
  int64_t version = 0;
  std::string mode;
  std::string agentID;
  // Reads from the caller's reader, so the mode's own members can be taken from the same object in
  // the same pass.
  void read(json::ObjectReader& r) {
    r.Required("query", &query);
    r.Required("version", &version);
    r.Required("mode", &mode);
    r.Required("agent_id", &agentID);
  }
  // Ties the reply to the request: an otherwise well-formed list for the other mode or for another
  // agent is refused.
  bool valid(std::string_view wantMode, std::string_view wantAgent) const {
    return query == kAssignmentQuery && version == 1 && mode == wantMode && agentID == wantAgent;
  }
};

// Returns a nested member as its JSON text for a second strict decode. A missing member gives an
// empty string and no error, so the caller must name the key in the required list of
// decodeExactObject.
std::string rawMember(json::ObjectReader& r, std::string_view key) {
  const json::Value* v = r.Find(key);
  return v != nullptr ? std::string(v->Raw()) : std::string();
}

// The common path of both modes. Everything that can fail locally is done before the loop starts,
// so bad input costs no network attempt. T is the parsed result, and parse is called with a reply
// body and its arrival time.
template <class T>
base::Result<T> runAssignment(const base::Context& ctx, const HubBootstrap& hub, std::string_view agentID,
                              std::string_view mode, std::string_view credential, const continuityCheck& continuity,
                              const std::vector<AssignmentOption>& options, const nativeudp::Options& udp,
                              base::Clock* clock,
                              std::function<base::Result<T>(base::ByteSpan, base::Time)> parse) {
  auto endpoint = validateAssignmentInputs(ctx, hub, agentID, udp);
  if (!endpoint) return std::unexpected(endpoint.error());
  // A refresh passes an empty credential, which marshalAssignmentRequest leaves out, so there is
  // nothing to check in that mode.
  if (mode == "enroll") {
    if (base::Error err = validateExactBearerToken(credential, "assignment enrollment credential",
                                                   ErrInvalidAssignmentConfig)) {
      return std::unexpected(err);
    }
  }
  auto cfg = newAssignmentConfig(options, clock);
  if (!cfg) return std::unexpected(cfg.error());
  // Drawn once, outside the loop: every retry carries the same nonce because the same encoded body
  // is sent again.
  auto nonce = drawAssignmentRequestNonce(*cfg);
  if (!nonce) return std::unexpected(nonce.error());
  auto body = marshalAssignmentRequest(agentID, mode, *nonce, credential);
  if (!body) return std::unexpected(body.error());
  nativeExchange ex;
  ex.endpoint = std::move(*endpoint);
  // Only a view; body has to stay in this scope until the loop returns.
  ex.body = body->span();
  ex.continuity = continuity;
  ex.send = nativeudp::AssignmentList;
  ex.classify = assignmentRetryInfo;
  ex.udp = udp;
  // Without a clock of its own the UDP layer uses the one the budget runs on, so a test or caller
  // that supplies a clock controls both.
  if (ex.udp.Clock == nullptr) ex.udp.Clock = cfg->clock;
  ex.phaseError = newAssignmentRecovery;
  // The body is wiped when it goes, whatever the outcome.
  return runNativeExchange<T>(ctx, *cfg, ex, parse);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Inputs and requests

base::Result<nativeudp::Endpoint> nativeEndpoint(const HubBootstrap& hub) {
  // The endpoint is validated as a whole before the key is decoded and copied, so the returned
  // endpoint is either complete or absent.
  if (base::Error err = validateHubEndpoint(hub.Host, hub.Port, hub.ServerPublicKeyB64, ErrInvalidAssignmentConfig)) {
    return std::unexpected(err);
  }
  auto key = decodeAssignmentServerPublicKey(hub.ServerPublicKeyB64);
  if (!key) return std::unexpected(key.error());
  nativeudp::Endpoint ep;
  ep.Host = hub.Host;
  ep.Port = static_cast<int>(hub.Port);
  ep.ServerStaticPub.assign(key->begin(), key->end());
  return ep;
}

// Checks the context first, then the agent ID, the device key and the hub, and returns the first
// failure. On success the result is the endpoint ready for sending.
base::Result<nativeudp::Endpoint> validateAssignmentInputs(const base::Context& ctx, const HubBootstrap& hub,
                                                           std::string_view agentID, const nativeudp::Options& udp) {
  if (base::Error err = validateContext(ctx, ErrInvalidAssignmentConfig)) return std::unexpected(err);
  if (base::Error err = validateAssignmentAgentID(agentID)) return std::unexpected(err);
  // A key that was not set has size 0 and is refused here too, before a request is built.
  if (udp.DeviceStaticPriv.size() != 32) {
    return std::unexpected(
        base::Errorf("%w: assignment initiator private key must be %d bytes", ErrInvalidAssignmentConfig, 32));
  }
  return nativeEndpoint(hub);
}

// Returns the nonce as text for the JSON body: 32 random bytes become 43 characters of unpadded
// URL-safe base64. The raw bytes are wiped once they are encoded.
base::Result<std::string> drawAssignmentRequestNonce(const assignmentConfig& cfg) {
  auto raw = cfg.nonceSource();
  if (!raw) return std::unexpected(base::Errorf("zarn: generate assignment request nonce: %w", raw.error()));
  // The source can be replaced by an option, so its length is checked rather than assumed; a short
  // nonce would otherwise go out unnoticed.
  if (raw->size() != kAssignmentRequestNonceBytes) {
    return std::unexpected(base::Errorf("%w: assignment request nonce source returned %d bytes (want %d)",
                                        ErrInvalidAssignmentConfig, raw->size(), kAssignmentRequestNonceBytes));
  }
  std::string nonce = base::EncodeBase64(raw->span(), base::Base64::kRawURL);
  raw->Wipe();
  return nonce;
}

// Builds the JSON body as secret bytes, since in enroll mode it contains the credential. The
// caller owns the result.
base::Result<base::SecretBytes> marshalAssignmentRequest(std::string_view agentID, std::string_view mode,
                                                         std::string_view nonce, std::string_view credential) {
  json::Writer w;
  w.BeginObject()
      .Member("usrId", std::string_view())
      .Member("devId", agentID)
      .Member("aspId", std::string_view("agent"))
      .Key("usrData")
      .BeginObject()
      .Member("query", kAssignmentQuery)
      .Member("version", int64_t{1})
      .Member("mode", mode)
      .Member("request_nonce", nonce);
  // A refresh must have no credential member at all, not an empty one.
  if (!credential.empty()) w.Member("credential", credential);
  w.EndObject().EndObject();
  base::Result<std::string> text = w.Finish();
  if (!text) return std::unexpected(base::Errorf("%w: encode assignment request: %w", ErrInvalidAssignmentConfig, text.error()));
  base::SecretBytes body = base::SecretBytes::Take(*text);
  // Taken before the wipe because the error message still needs the length afterwards.
  const size_t size = body.size();
  if (size > nativeudp::kMaxBody) {
    body.Wipe();
    return std::unexpected(base::Errorf("%w: encoded assignment request of %d bytes exceeds the %d-byte NHP maximum",
                                        ErrInvalidAssignmentConfig, size, nativeudp::kMaxBody));
  }
  return body;
}

// Enroll mode: the credential is sent along, and the reply must also bring registration metadata
// and an assignment ticket.
base::Result<InitialAgentAssignment> fetchInitialAgentAssignment(
    const base::Context& ctx, const HubBootstrap& hub, std::string_view agentID, std::string_view credential,
    const continuityCheck& continuity, const std::vector<AssignmentOption>& options, const nativeudp::Options& udp,
    base::Clock* clock) {
  // The parser keeps its own copy of the agent ID and so does not depend on the lifetime of the
  // caller's view.
  std::string agent(agentID);
  return runAssignment<InitialAgentAssignment>(
      ctx, hub, agentID, "enroll", credential, continuity, options, udp, clock,
      [agent](base::ByteSpan body, base::Time arrival) {
        return parseInitialAssignmentReply(agent, textOf(body), arrival);
      });
}

// Refresh mode: no credential is sent, and the reply carries just the assignment, without a ticket
// or registration metadata.
base::Result<AgentAssignment> refreshAgentAssignment(const base::Context& ctx, const HubBootstrap& hub,
                                                     std::string_view agentID, const continuityCheck& continuity,
                                                     const std::vector<AssignmentOption>& options,
                                                     const nativeudp::Options& udp, base::Clock* clock) {
  std::string agent(agentID);
  return runAssignment<AgentAssignment>(ctx, hub, agentID, "refresh", {}, continuity, options, udp, clock,
                                        [agent](base::ByteSpan body, base::Time arrival) {
                                          return parseRefreshAssignmentReply(agent, textOf(body), arrival);
                                        });
}

// ---------------------------------------------------------------------------------------------
// Replies

base::Error decodeExactObject(std::string_view data, const std::function<void(json::ObjectReader&)>& read,
                              std::initializer_list<std::string_view> required) {
  // Two passes over the same text: the first looks at which members are present, the second
  // decodes them. The presence check is what catches members that read fetches through rawMember,
  // as those report no error when missing. An empty error means success, so callers treat a true
  // result as failure.
  auto fields = exactObjectFields(data);
  if (!fields) return fields.error();
  for (std::string_view name : required) {
    if (!fields->contains(name)) return base::Errorf("missing required field %q", name);
  }
  return strictDecodeJSON(data, read);
}

// Gives zero when the member is absent and not required. Otherwise the value must be a whole
// number from 1 to kMaxRetryAfterSeconds: with code 52204 a value of 60 gives 60 s, while 0, or
// the string "60", is refused.
base::Result<base::Duration> parseEnvelopeRetryAfter(const jsonMembers& members, bool allowed, bool required) {
  auto it = members.find("retryAfterSeconds");
  if (it == members.end()) {
    if (required) return std::unexpected(base::NewError("retryAfterSeconds is required"));
    return base::Duration();
  }
  if (!allowed) return std::unexpected(base::NewError("retryAfterSeconds is forbidden for this code"));
  auto value = json::Parse(it->second);
  // The empty error is just a filler for a value that is not a number; the check below replaces it
  // with one message for every bad value.
  base::Result<int64_t> n = value && value->IsNumber() ? value->Int64() : base::Result<int64_t>(std::unexpected(base::Error()));
  if (!n || *n < 1 || *n > kMaxRetryAfterSeconds) {
    return std::unexpected(base::NewError("retryAfterSeconds must be a positive bounded integer"));
  }
  // The upper bound was checked above, before this multiplication.
  return base::kSecond * *n;
}

// Extracts errCode and checks the types of the other envelope members on the way. The result is
// empty when the envelope decodes but has no code, so the caller has to test both the result and
// the optional inside it.
base::Result<std::optional<std::string>> decodeLRTEnvelopeCode(std::string_view body) {
  std::optional<std::string> code;
  base::Error err = strictDecodeJSON(body, [&](json::ObjectReader& r) {
    r.Optional("errCode", &code);
    std::optional<std::string> msg;
    // The message and the retry-after are decoded and dropped, so that a value of the wrong type
    // fails the envelope. The retry-after is read again later, once the code is known.
    r.Optional("errMsg", &msg);
    std::optional<int64_t> after;
    r.Optional("retryAfterSeconds", &after);
    r.Ignore("list");
  });
  if (err) return std::unexpected(err);
  return code;
}

// Returns the raw text of list on success and an error in every other case, a refusal by the hub
// included. The code is compared as text, so only the exact string "0" means success.
base::Result<std::string> parseAssignmentEnvelope(std::string_view body, bool enroll) {
  auto fields = exactObjectFields(body);
  if (!fields || !fields->contains("errCode")) return std::unexpected(invalidAssignmentResponse("LRT envelope"));
  auto decoded = decodeLRTEnvelopeCode(body);
  if (!decoded || !*decoded) return std::unexpected(invalidAssignmentResponse("LRT envelope"));
  const std::string code = **decoded;
  if (code == "0") {
    auto list = fields->find("list");
    // errCode is known to be present, so a size of 2 with list found means exactly these two
    // members. A success that also carries errMsg or retryAfterSeconds is refused as
    // contradictory.
    if (fields->size() != 2 || list == fields->end() || base::TrimSpace(list->second) == "null") {
      return std::unexpected(invalidAssignmentResponse("success LRT envelope"));
    }
    return list->second;
  }
  // The opposite rule for refusals: a non-zero code together with a list is neither a clear
  // success nor a clear refusal.
  if (fields->contains("list")) return std::unexpected(invalidAssignmentResponse("error LRT envelope"));
  // errMsg may be missing but not null. Its text is not carried into the resulting error, which is
  // built from the code, the retry-after and the kind.
  if (auto msg = fields->find("errMsg"); msg != fields->end() && base::TrimSpace(msg->second) == "null") {
    return std::unexpected(invalidAssignmentResponse("error LRT envelope"));
  }
  return std::unexpected(classifyAssignmentApplicationError(code, *fields, enroll));
}

// Decodes an assignment and its nested endpoint without comparing the lease with any time, so an
// assignment whose lease has run out still parses here. parseWireAssignment adds that comparison
// for fresh replies.
base::Result<AgentAssignment> parsePersistedWireAssignment(std::string_view raw) {
  AgentAssignment a;
  std::string lease, endpoint;
  if (decodeExactObject(
          raw,
          [&](json::ObjectReader& r) {
            r.Required("cell_id", &a.CellID);
            r.Required("assignment_generation", &a.AssignmentGeneration);
            r.Required("endpoint_revision", &a.EndpointRevision);
            r.Required("lease_expires_at", &lease);
            endpoint = rawMember(r, "nhp_udp_endpoint");
          },
          {"cell_id", "assignment_generation", "endpoint_revision", "lease_expires_at", "nhp_udp_endpoint"})) {
    return std::unexpected(invalidAssignmentResponse("assignment"));
  }
  // The endpoint is an object of its own with its own exact member list, hence the second decode
  // on the text saved above.
  if (decodeExactObject(
          endpoint,
          [&](json::ObjectReader& r) {
            r.Required("host", &a.Endpoint.Host);
            r.Required("port", &a.Endpoint.Port);
            r.Required("server_public_key_b64", &a.Endpoint.ServerPublicKeyB64);
          },
          {"host", "port", "server_public_key_b64"})) {
    return std::unexpected(invalidAssignmentResponse("assignment endpoint"));
  }
  // The lease is first read as a string so that its format can be held to the canonical form
  // before it becomes a timestamp.
  auto leaseAt = parseCanonicalRFC3339(lease);
  if (!leaseAt) return std::unexpected(invalidAssignmentResponse("lease_expires_at"));
  a.LeaseExpiresAt = Timestamp::FromTime(*leaseAt);
  if (base::Error err = validatePersistedAgentAssignment(&a)) return std::unexpected(err);
  return a;
}

base::Error validateAgentAssignmentAt(const AgentAssignment* a, base::Time now) {
  if (base::Error err = validatePersistedAgentAssignment(a)) return err;
  if (!a->LeaseExpiresAt.Instant.After(now)) {
    // Wraps two kinds, so a caller can match the reply as invalid in general or the expired lease
    // in particular.
    return base::Errorf("%w: assignment lease must be in the future: %w", ErrAssignmentResponseInvalid,
                        ErrAssignmentLeaseExpired);
  }
  return {};
}

// A missing assignment counts as expired. So does a lease that ends exactly at now: with both at
// 12:00:00 the result is true, the same boundary as in validateAgentAssignmentAt.
bool assignmentLeaseExpired(const AgentAssignment* a, base::Time now) {
  return a == nullptr || !a->LeaseExpiresAt.Instant.After(now);
}

// Decodes the key from its base64 text on each call; a null assignment gives an error instead of a
// crash.
base::Result<std::array<uint8_t, 32>> assignmentDecodedServerKey(const AgentAssignment* a) {
  if (a == nullptr) return std::unexpected(base::Errorf("%w: assignment is nil", ErrAssignmentResponseInvalid));
  return decodeAssignmentServerPublicKey(a->Endpoint.ServerPublicKeyB64);
}

// For an assignment fresh from the hub. The lease must outlast the arrival of the reply, not the
// moment of parsing.
base::Result<AgentAssignment> parseWireAssignment(std::string_view raw, base::Time arrival) {
  auto a = parsePersistedWireAssignment(raw);
  if (!a) return a;
  if (base::Error err = validateAgentAssignmentAt(&*a, arrival)) return std::unexpected(err);
  return a;
}

// Parses an enroll reply and accepts it only when arrival, ticket expiry and lease expiry follow
// each other strictly. The ticket is a secret from the moment it is decoded, so each failure after
// that point wipes it before returning; a new check added here must do the same.
base::Result<InitialAgentAssignment> parseInitialAssignmentReply(std::string_view agentID, std::string_view body,
                                                                 base::Time arrival) {
  auto list = parseAssignmentEnvelope(body, true);
  if (!list) return std::unexpected(list.error());
  listHeader header;
  std::string registration, assignment, ticketExpiry;
  InitialAgentAssignment out;
  if (decodeExactObject(
          *list,
          [&](json::ObjectReader& r) {
            header.read(r);
            registration = rawMember(r, "registration");
            assignment = rawMember(r, "assignment");
            r.Required("assignment_ticket", &out.AssignmentTicket);
            r.Required("assignment_ticket_expires_at", &ticketExpiry);
          },
          {"query", "version", "mode", "agent_id", "registration", "assignment", "assignment_ticket",
           "assignment_ticket_expires_at"}) ||
      !header.valid("enroll", agentID)) {
    // Needed even though decoding failed, because the ticket may have been filled in before a
    // later member or the header check was refused.
    base::WipeString(out.AssignmentTicket);
    return std::unexpected(invalidAssignmentResponse("initial assignment list"));
  }
  // Wipes the ticket and names the part at fault, which keeps the two steps together for the
  // checks below.
  auto fail = [&](std::string_view part) {
    base::WipeString(out.AssignmentTicket);
    return std::unexpected(invalidAssignmentResponse(part));
  };
  AssignmentRegistration& reg = out.Registration;
  if (decodeExactObject(
          registration,
          [&](json::ObjectReader& r) {
            r.Required("key_id", &reg.KeyID);
            r.Required("key_kind", &reg.KeyKind);
          },
          {"key_id", "key_kind"}) ||
      validateAPIKeyID(reg.KeyID, "key_id", ErrAssignmentResponseInvalid) || !knownRegistrationKeyKind(reg.KeyKind)) {
    return fail("initial registration metadata");
  }
  auto a = parseWireAssignment(assignment, arrival);
  if (!a) {
    // Not done through fail, because the error of parseWireAssignment is passed on as it is and
    // may say that the lease has expired.
    base::WipeString(out.AssignmentTicket);
    return std::unexpected(a.error());
  }
  out.Assignment = std::move(*a);
  if (!validAssignmentTicket(out.AssignmentTicket)) {
    return fail("initial assignment ticket");
  }
  auto expiry = parseCanonicalRFC3339(ticketExpiry);
  // A ticket that expires at the very moment of arrival is already too late.
  if (!expiry || !expiry->After(arrival)) return fail("assignment_ticket_expires_at");
  // The lease has to outlive the ticket. With arrival at 12:00 and a ticket until 12:10, a lease
  // until 12:10 is refused and one until 12:11 is accepted.
  if (!out.Assignment.LeaseExpiresAt.Instant.After(*expiry)) return fail("initial assignment deadlines");
  out.AssignmentTicketExpiresAt = Timestamp::FromTime(*expiry);
  return out;
}

// Parses a refresh reply. Passing false to parseAssignmentEnvelope makes the enrollment-only codes
// invalid here, and the header must name the refresh mode, so an enroll reply cannot pass as a
// refresh.
base::Result<AgentAssignment> parseRefreshAssignmentReply(std::string_view agentID, std::string_view body,
                                                          base::Time arrival) {
  auto list = parseAssignmentEnvelope(body, false);
  if (!list) return std::unexpected(list.error());
  listHeader header;
  std::string assignment;
  if (decodeExactObject(
          *list,
          [&](json::ObjectReader& r) {
            header.read(r);
            assignment = rawMember(r, "assignment");
          },
          {"query", "version", "mode", "agent_id", "assignment"}) ||
      !header.valid("refresh", agentID)) {
    return std::unexpected(invalidAssignmentResponse("refresh assignment list"));
  }
  return parseWireAssignment(assignment, arrival);
}

}  // namespace sdk::zarn
