/*
 * Runs the two exchanges that recover an agent's credential. The first sends a recovery credential
 * and a nonce to the hub and gets back a grant with an assignment; the second presents that grant
 * and a candidate device key at the endpoint taken from the assignment and gets back a key id.
 * Both check their inputs, build a JSON body, hand it to runNativeExchange with one shared retry
 * classifier, and parse the reply. The envelope parser yields the raw list or turns a refusal code
 * into an error through a table. Nothing is kept between calls, so the caller carries grant and
 * assignment from one to the next.
 */
#include "sdk/zarn/agent/credential_recovery_exchange.h"

#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/recovery.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {

namespace json = base::json;
namespace nativeudp = relayknock::nativeudp;

namespace {

// The request literals further down spell these same words by hand, so a change here must be made
// there too, or the replies are checked against a word that was not sent.
constexpr std::string_view kAssignmentQuery = "cell_assignment";
constexpr std::string_view kRecoverMode = "recover";
constexpr std::string_view kCompletionQuery = "agent_credential_recovery";

// The view shares the reply's bytes and is valid only as long as they are; the parsers copy out
// what they keep.
std::string_view textOf(base::ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One refusal code: its phase, its kind and the only retry-after it may carry (zero: none).
struct recoveryCodeRule {
  std::string_view code;
  credentialRecoveryPhase phase;
  // A pointer, because credentialRecoveryRetryInfo later recognises a kind by its address.
  const base::Kind* kind;
  int64_t retryAfterSeconds;
};

// A row matches only on code and phase together, so 52401 in a reply to a completion is an invalid
// response, not a rejected credential. A new row with a retry-after is not retried until its kind
// is also listed in credentialRecoveryRetryInfo.
const recoveryCodeRule kRecoveryCodes[] = {
    {"52400", kCredentialRecoveryPhaseIssue, &ErrCredentialRecoveryUnavailable, 5},
    {"52401", kCredentialRecoveryPhaseIssue, &ErrRecoveryCredentialRejected, 0},
    {"52402", kCredentialRecoveryPhaseIssue, &ErrCredentialRecoveryIdentityRejected, 0},
    {"52403", kCredentialRecoveryPhaseIssue, &ErrRevokeCurrentCredentialBeforeRecovery, 0},
    {"52404", kCredentialRecoveryPhaseIssue, &ErrCredentialRecoveryRateLimited, 60},
    {"52405", kCredentialRecoveryPhaseIssue, &ErrCredentialRecoveryRequestRejected, 0},
    {"52406", kCredentialRecoveryPhaseIssue, &ErrCredentialRecoveryOperatorRequired, 0},
    {"52410", kCredentialRecoveryPhaseComplete, &ErrCredentialReplacementUnavailable, 5},
    {"52411", kCredentialRecoveryPhaseComplete, &ErrCredentialRecoveryGrantRejected, 0},
    {"52412", kCredentialRecoveryPhaseComplete, &ErrCredentialRecoveryIdentityRejected, 0},
    {"52413", kCredentialRecoveryPhaseComplete, &ErrCredentialRecoveryCandidateConflict, 0},
    {"52414", kCredentialRecoveryPhaseComplete, &ErrCredentialRecoveryRequestRejected, 0},
};

}  // namespace

void credentialRecoveryIssue::wipe() { base::WipeString(RecoveryGrant); }

// For values refused before anything is sent. The text names the phase alone, so no credential,
// nonce or grant gets into an error message.
base::Error invalidCredentialRecoveryRequest(credentialRecoveryPhase phase) {
  return base::Errorf("%w: invalid %s LST", ErrInvalidRegisterConfig, phase);
}

// For a reply that breaks the expected format, as opposed to a well-formed refusal, which becomes
// a CredentialRecoveryError.
base::Error invalidCredentialRecoveryResponse(credentialRecoveryPhase phase) {
  return base::Errorf("%w: invalid %s LRT", ErrCredentialRecoveryResponseInvalid, phase);
}

base::Error newCredentialRecoveryRetryRequired(credentialRecoveryPhase phase, int attempts,
                                               base::Duration elapsed, base::Error last) {
  auto e = std::make_shared<CredentialRecoveryRetryRequiredError>();
  e->Phase = std::string(phase);
  e->Attempts = attempts;
  e->Elapsed = elapsed;
  e->Last = std::move(last);
  return base::Error(e);
}

// ---------------------------------------------------------------------------------------------
// Format checks and requests

base::Error validateCredentialRecoveryCredential(std::string_view credential) {
  // Equal prefix lengths let the substr below cut at one offset for both kinds of key.
  static_assert(kLiveKeyPrefix.size() == 8 && kTestKeyPrefix.size() == 8);
  // The length test must stay first: it keeps substr from being called on a string shorter than
  // the prefix, which would throw.
  const bool ok = credential.size() == kRecoveryCredentialLength &&
                  (base::HasPrefix(credential, kLiveKeyPrefix) ||
                   base::HasPrefix(credential, kTestKeyPrefix)) &&
                  isCanonicalRawURLBase64Of(credential.substr(kLiveKeyPrefix.size()),
                                            kRecoveryCredentialSecretBytes);
  if (ok) return {};
  return base::Errorf(
      "%w: recovery credential must match %s or %s plus canonical unpadded base64url of %d bytes",
      ErrInvalidRegisterConfig, kLiveKeyPrefix, kTestKeyPrefix, kRecoveryCredentialSecretBytes);
}

base::Result<base::SecretBytes> concatCredentialRecoveryBody(
    std::string_view target, std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view piece : pieces) {
    // The total never exceeds the limit, because a piece is added only after passing this test, so
    // the unsigned subtraction cannot wrap. With 10 bytes left, a 10-byte piece fits and an
    // 11-byte one is refused.
    if (piece.size() > kMaxCredentialRecoveryBodyBytes - total) {
      return std::unexpected(
          base::Errorf("%w: encoded %s recovery request exceeds NHP application limit",
                       ErrInvalidRegisterConfig, target));
    }
    total += piece.size();
  }
  // Sized once from the first pass, so the buffer holding the secret never has to grow and leave
  // an older copy behind.
  base::SecretBytes body(total);
  size_t at = 0;
  for (std::string_view piece : pieces) {
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!piece.empty()) std::memcpy(body.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  return body;
}

// Every value below was checked to hold only letters, digits, "-", "_" and ".": nothing needs
// escaping.
base::Result<base::SecretBytes> marshalCredentialRecoveryIssueRequest(
    std::string_view agentID, std::string_view nonce, std::string_view recoveryCredential) {
  // The validators return an error that is true on failure. Their own messages are dropped in
  // favour of the fixed one. These checks are also what makes it sound to paste the values between
  // quotes unescaped.
  if (validateAssignmentAgentID(agentID) || validateCredentialRecoveryRequestNonce(nonce) ||
      validateCredentialRecoveryCredential(recoveryCredential)) {
    return std::unexpected(invalidCredentialRecoveryRequest(kCredentialRecoveryPhaseIssue));
  }
  // For agent "a1" the body starts {"usrId":"","devId":"a1","aspId":"agent", and the closing }}
  // ends usrData and then the whole object. The target word "Hub" is used only in the size error.
  return concatCredentialRecoveryBody(
      "Hub",
      {R"({"usrId":"","devId":")", agentID,
       R"(","aspId":"agent","usrData":{"query":"cell_assignment","version":1,"mode":"recover","request_nonce":")",
       nonce, R"(","credential":")", recoveryCredential, R"("}})"});
}

base::Result<base::SecretBytes> marshalCredentialRecoveryCompletionRequest(
    std::string_view agentID, std::string_view grant, std::string_view candidate) {
  if (validateAssignmentAgentID(agentID) || validateCredentialRecoveryGrant(grant) ||
      validateNativeDeviceCredential(candidate, "recovery candidate", ErrInvalidRegisterConfig)) {
    return std::unexpected(invalidCredentialRecoveryRequest(kCredentialRecoveryPhaseComplete));
  }
  return concatCredentialRecoveryBody(
      "assigned-cell",
      {R"({"usrId":"","devId":")", agentID,
       R"(","aspId":"agent","usrData":{"query":"agent_credential_recovery","version":1,"recovery_grant":")",
       grant, R"(","device_api_key":")", candidate, R"("}})"});
}

// ---------------------------------------------------------------------------------------------
// Replies

base::Result<std::string> parseCredentialRecoveryEnvelope(std::string_view body,
                                                          credentialRecoveryPhase phase) {
  // A body that is not an exact object, or has no errCode, is refused here before the code is
  // decoded.
  auto fields = exactObjectFields(body);
  if (!fields || !fields->contains("errCode"))
    return std::unexpected(invalidCredentialRecoveryResponse(phase));
  auto decoded = decodeLRTEnvelopeCode(body);
  if (!decoded || !*decoded) return std::unexpected(invalidCredentialRecoveryResponse(phase));
  const std::string code = **decoded;
  const bool hasList = fields->contains("list");
  if (code == "0") {
    // Success means exactly errCode and a non-null list. {"errCode":"0","list":{"a":1}} returns
    // the raw text {"a":1}, while an added errMsg makes three members and is refused.
    if (fields->size() != 2 || !hasList ||
        base::TrimSpace(fields->find("list")->second) == "null") {
      return std::unexpected(invalidCredentialRecoveryResponse(phase));
    }
    return fields->find("list")->second;
  }
  // A refusal must come without a list; a non-zero code beside a list is contradictory and falls
  // through to the invalid response.
  if (!hasList) return std::unexpected(classifyCredentialRecoveryError(code, *fields, phase));
  return std::unexpected(invalidCredentialRecoveryResponse(phase));
}

base::Error classifyCredentialRecoveryError(std::string_view code, const jsonMembers& members,
                                            credentialRecoveryPhase phase) {
  // An absent errMsg is accepted, but one that is present and null is not.
  if (auto msg = members.find("errMsg");
      msg != members.end() && base::TrimSpace(msg->second) == "null") {
    return invalidCredentialRecoveryResponse(phase);
  }
  if (members.contains("list")) return invalidCredentialRecoveryResponse(phase);
  for (const recoveryCodeRule& rule : kRecoveryCodes) {
    if (rule.code != code || rule.phase != phase) continue;
    const bool timed = rule.retryAfterSeconds > 0;
    auto after = parseEnvelopeRetryAfter(members, timed, timed);
    // The delay must equal the table's exactly. Code 52404 with 60 seconds becomes a rate-limit
    // error carrying 60 seconds; with 30 it leaves the loop and ends as an invalid response.
    if (!after || *after != base::kSecond * rule.retryAfterSeconds) break;
    return base::Error(std::make_shared<CredentialRecoveryError>(
        std::string(code), std::string(phase), *after, *rule.kind));
  }
  return invalidCredentialRecoveryResponse(phase);
}

base::Result<credentialRecoveryIssue> parseCredentialRecoveryIssueReply(std::string_view list,
                                                                        std::string_view agentID,
                                                                        base::Time now) {
  credentialRecoveryIssue out;
  // The grant is decoded straight into out, so it may already be there when a later check fails.
  // Every refusal goes through here to erase it first.
  auto fail = [&]() -> base::Result<credentialRecoveryIssue> {
    out.wipe();
    return std::unexpected(invalidCredentialRecoveryResponse(kCredentialRecoveryPhaseIssue));
  };
  std::string query, mode, agent, assignment, issuedText, expiresText;
  int64_t version = 0;
  if (decodeExactObject(list,
                        [&](json::ObjectReader& r) {
                          r.Required("query", &query);
                          r.Required("version", &version);
                          r.Required("mode", &mode);
                          r.Required("agent_id", &agent);
                          // Kept as raw JSON because parsePersistedWireAssignment does its own
                          // parsing further down.
                          if (const json::Value* v = r.Find("assignment"); v != nullptr)
                            assignment = std::string(v->Raw());
                          r.Required("recovery_grant", &out.RecoveryGrant);
                          r.Required("recovery_grant_issued_at", &issuedText);
                          r.Required("recovery_grant_expires_at", &expiresText);
                        },
                        {"query", "version", "mode", "agent_id", "assignment", "recovery_grant",
                         "recovery_grant_issued_at", "recovery_grant_expires_at"})) {
    return fail();
  }
  // The agent id must be the one that was asked for, so a reply meant for another agent is
  // refused.
  if (query != kAssignmentQuery || version != 1 || mode != kRecoverMode || agent != agentID)
    return fail();
  if (validateCredentialRecoveryGrant(out.RecoveryGrant)) return fail();
  auto issued = parseCanonicalRFC3339(issuedText);
  auto expires = parseCanonicalRFC3339(expiresText);
  // The lifetime must match to the instant; a grant that runs a second longer or shorter is
  // refused.
  if (!issued || !expires || expires->Sub(*issued) != kRecoveryGrantLifetime) return fail();
  out.RecoveryGrantIssuedAt = Timestamp::FromTime(*issued);
  out.RecoveryGrantExpiresAt = Timestamp::FromTime(*expires);
  if (!credentialRecoveryDeadline(out.RecoveryGrantExpiresAt)) return fail();
  auto a = parsePersistedWireAssignment(assignment);
  // The grant must end strictly before the lease: if both end at 12:00:00, the reply is refused.
  if (!a || !expires->Before(a->LeaseExpiresAt.Instant)) return fail();
  out.Assignment = std::move(*a);
  // A grant that is already over is reported by this flag, not as an error. With a grant ending at
  // 12:00:00 and a lease at 12:30:00, arrival at 11:59:59 gives false and arrival at 12:00:00
  // gives true. The lease is read from out because a has been moved from.
  out.NeedsFreshGrant =
      !(now.Before(*expires) && now.Before(out.Assignment.LeaseExpiresAt.Instant));
  return out;
}

base::Result<std::string> parseCredentialRecoveryCompletionReply(std::string_view body) {
  auto list = parseCredentialRecoveryEnvelope(body, kCredentialRecoveryPhaseComplete);
  // Passed on unchanged, so that the retry classifier can still find a CredentialRecoveryError in
  // it.
  if (!list) return std::unexpected(list.error());
  std::string query, keyID;
  int64_t version = 0;
  // The tests run left to right, so the values are compared only once decoding has succeeded.
  if (decodeExactObject(*list,
                        [&](json::ObjectReader& r) {
                          r.Required("query", &query);
                          r.Required("version", &version);
                          r.Required("device_api_key_id", &keyID);
                        },
                        {"query", "version", "device_api_key_id"}) ||
      query != kCompletionQuery || version != 1 ||
      validateAPIKeyID(keyID, "device_api_key_id", ErrCredentialRecoveryResponseInvalid)) {
    return std::unexpected(invalidCredentialRecoveryResponse(kCredentialRecoveryPhaseComplete));
  }
  return keyID;
}

// Transport failures are retried with no set delay, and refusals only if they carry a delay and
// have one of the three listed kinds. Code 52410 gives 5 seconds and true; 52411 has no delay and
// gives the default.
retryInfo credentialRecoveryRetryInfo(const base::Error& err) {
  if (nativeTransportRetryable(err)) return {base::Duration(), true};
  const auto* refusal = base::As<CredentialRecoveryError>(err);
  if (refusal == nullptr || refusal->RetryAfter <= base::Duration()) return {};
  // Kinds are compared by address, so kind() has to return a reference to the same object the
  // table points to.
  const base::Kind* kind = &refusal->kind();
  if (kind == &ErrCredentialRecoveryUnavailable || kind == &ErrCredentialRecoveryRateLimited ||
      kind == &ErrCredentialReplacementUnavailable) {
    return {refusal->RetryAfter, true};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The exchanges

base::Result<credentialRecoveryIssue> issueCredentialRecovery(
    const base::Context& ctx, const nativeAgentRuntimeConfig& cfg, std::string_view agentID,
    std::string_view recoveryCredential, std::string_view nonce, base::ByteSpan deviceKey) {
  // Has to come first, since the next line dereferences cfg.hub.
  if (auto hub = cfg.requireHub(); !hub) return std::unexpected(hub.error());
  auto endpoint = validateAssignmentInputs(ctx, *cfg.hub, agentID, cfg.udpOptions(deviceKey));
  if (!endpoint) return std::unexpected(endpoint.error());
  auto exchangeCfg = cfg.newExchangeConfig();
  if (!exchangeCfg) return std::unexpected(exchangeCfg.error());
  // Built after the other checks, so the earlier returns have no credential bytes to erase.
  auto body = marshalCredentialRecoveryIssueRequest(agentID, nonce, recoveryCredential);
  if (!body) return std::unexpected(body.error());
  nativeExchange ex = cfg.exchangeWith(std::move(*endpoint), body->span(), deviceKey);
  ex.send = nativeudp::AssignmentList;
  ex.classify = credentialRecoveryRetryInfo;
  ex.phaseError = [](int attempts, base::Duration elapsed, base::Error last) {
    return newCredentialRecoveryRetryRequired(kCredentialRecoveryPhaseIssue, attempts, elapsed,
                                              std::move(last));
  };
  const std::string agent(agentID);
  auto out = runNativeExchange<credentialRecoveryIssue>(
      ctx, *exchangeCfg, ex, [&agent](base::ByteSpan reply, base::Time arrival) {
        auto list = parseCredentialRecoveryEnvelope(textOf(reply), kCredentialRecoveryPhaseIssue);
        if (!list) return base::Result<credentialRecoveryIssue>(std::unexpected(list.error()));
        // The list holds the grant.
        auto issue = parseCredentialRecoveryIssueReply(*list, agent, arrival);
        // Parsing reads the list through a view, so it is erased only now, whether the parse
        // succeeded or not.
        base::WipeString(*list);
        return issue;
      });
  // The exchange was given a span over these bytes, so they are wiped only after it has returned.
  body->Wipe();
  return out;
}

base::Result<std::string> completeCredentialRecoveryExchange(
    const base::Context& ctx, const nativeAgentRuntimeConfig& cfg, std::string_view agentID,
    const AgentAssignment& assignment, std::string_view grant, std::string_view candidate,
    base::ByteSpan deviceKey) {
  // No hub is required here, as the endpoint comes from the assignment.
  if (base::Error err = validateContext(ctx, ErrInvalidRegisterConfig)) return std::unexpected(err);
  if (deviceKey.size() != 32) {
    return std::unexpected(
        base::Errorf("%w: credential recovery initiator private key must be %d bytes",
                     ErrInvalidRegisterConfig, 32));
  }
  // From here on the body holds the grant and the candidate key, so each later return wipes it
  // first; a new early return must do the same.
  auto body = marshalCredentialRecoveryCompletionRequest(agentID, grant, candidate);
  if (!body) return std::unexpected(body.error());
  auto ep = assignmentNativeEndpoint(&assignment);
  if (!ep) {
    body->Wipe();
    return std::unexpected(ep.error());
  }
  auto exchangeCfg = cfg.newExchangeConfig();
  if (!exchangeCfg) {
    body->Wipe();
    return std::unexpected(exchangeCfg.error());
  }
  nativeExchange ex = cfg.exchangeWith(ep->udp(), body->span(), deviceKey);
  ex.send = nativeudp::List;
  ex.classify = credentialRecoveryRetryInfo;
  ex.phaseError = [](int attempts, base::Duration elapsed, base::Error last) {
    return newCredentialRecoveryRetryRequired(kCredentialRecoveryPhaseComplete, attempts, elapsed,
                                              std::move(last));
  };
  // The arrival time is ignored because a completion reply carries no times to compare it with.
  auto out =
      runNativeExchange<std::string>(ctx, *exchangeCfg, ex, [](base::ByteSpan reply, base::Time) {
        return parseCredentialRecoveryCompletionReply(textOf(reply));
      });
  body->Wipe();
  return out;
}

}  // namespace sdk::zarn
