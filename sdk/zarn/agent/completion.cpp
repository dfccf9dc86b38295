/*
 * Turns a saved pending completion into a registered agent record through an exchange with the
 * assigned cell. completePending limits the work to the recovery horizon, builds the request, runs
 * the exchange and saves the record. parseCompletionReply reads the answer and hands a code other
 * than "0" to classifyCompletionError; completionRetryInfo then looks at the resulting error to
 * decide on another attempt. The caller's AgentState changes only after the cell has answered with
 * a credential identifier, and it is put back if the save fails.
 */
#include "sdk/zarn/agent/completion.h"

#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/recovery_boundary.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

constexpr std::string_view kCompletionQuery = "agent_registration_completion";

base::Error malformed(std::string_view reason) {
  return base::Errorf("%w: %s", ErrRegistrationReplyMalformed, reason);
}

// retryAllowed only decides whether the answer may carry retryAfterSeconds. Whether the exchange
// tries again is decided in completionRetryInfo by kind, so a new retryable code needs a change in
// both places.
struct completionCodeRule {
  std::string_view code;
  const base::Kind* kind;
  bool retryAllowed;
};

// A code that is not in this table, such as 52305, is treated as a malformed reply and not as a
// refusal. The kinds are held by address and completionRetryInfo compares those addresses.
const completionCodeRule kCompletionCodes[] = {
    {"52300", &ErrRegistrationCompletionUnavailable, true},
    {"52301", &ErrRegistrationCompletionIdentityRejected, false},
    {"52302", &ErrDeviceKeyQuotaExceeded, false},
    {"52303", &ErrRegistrationCompletionCredentialConflict, false},
    {"52304", &ErrRegistrationCompletionRequestRejected, false},
};

}  // namespace

// The callers in parseCompletionReply pass a fixed description here and drop the decoder's own
// error, so no text from the reply reaches the message.
base::Error invalidNativeProducerReply(const base::Kind& kind, std::string_view what) {
  return base::Errorf("%w: invalid %s", kind, what);
}

// The body holds the candidate credential as plain JSON text, hence the SecretBytes result, which
// completePending wipes after the exchange.
base::Result<base::SecretBytes> marshalCompletionRequest(std::string_view agentID, std::string_view deviceAPIKey) {
  json::Writer w;
  w.BeginObject()
      .Member("usrId", std::string_view())
      .Member("devId", agentID)
      .Member("aspId", std::string_view("agent"))
      .Key("usrData")
      .BeginObject()
      .Member("query", kCompletionQuery)
      .Member("version", int64_t{1})
      .Member("device_api_key", deviceAPIKey)
      .EndObject()
      .EndObject();
  base::Result<std::string> text = w.Finish();
  if (!text) {
    return std::unexpected(base::Errorf("%w: encode completion request: %w", ErrInvalidRegisterConfig, text.error()));
  }
  return base::SecretBytes::Take(*text);
}

base::Result<std::string> parseCompletionReply(std::string_view body) {
  auto fields = exactObjectFields(body);
  if (!fields) return std::unexpected(invalidNativeProducerReply(ErrRegistrationReplyMalformed, "completion LRT envelope"));
  // Tested before the code is decoded, so that an answer without errCode gets its own message and
  // not the general envelope one.
  if (!fields->contains("errCode")) return std::unexpected(malformed("completion LRT missing errCode"));
  auto decoded = decodeLRTEnvelopeCode(body);
  // Both a failed decode and an empty result are refused, which makes the double dereference below
  // valid.
  if (!decoded || !*decoded) return std::unexpected(invalidNativeProducerReply(ErrRegistrationReplyMalformed, "completion LRT envelope"));
  const std::string code = **decoded;
  auto list = fields->find("list");
  if (code != "0") {
    // A refusal that also carries a list contradicts itself. It becomes a malformed reply, so
    // 52300 with a list does not count as "completion unavailable".
    if (list != fields->end()) return std::unexpected(malformed("completion error must not contain list"));
    return std::unexpected(classifyCompletionError(code, *fields));
  }
  // errCode is known to be present, so two members including list means exactly these two; even an
  // empty errMsg makes a success malformed. The member values are raw JSON text, hence the trim
  // before the comparison with null.
  if (fields->size() != 2 || list == fields->end() || base::TrimSpace(list->second) == "null") {
    return std::unexpected(malformed("completion success must contain exactly errCode and object list"));
  }
  std::string query, keyID;
  int64_t version = 0;
  // decodeExactObject returns an error when it fails, so the branch is the failure path. The names
  // in the last argument must stay in step with the Required calls.
  if (decodeExactObject(
          list->second,
          [&](json::ObjectReader& r) {
            r.Required("query", &query);
            r.Required("version", &version);
            r.Required("device_api_key_id", &keyID);
          },
          {"query", "version", "device_api_key_id"})) {
    return std::unexpected(invalidNativeProducerReply(ErrRegistrationReplyMalformed, "completion list"));
  }
  // The answer must repeat the query and version that marshalCompletionRequest sends. Raising the
  // version means changing both places.
  if (query != kCompletionQuery || version != 1) return std::unexpected(malformed("completion query/version mismatch"));
  if (base::Error bad = validateAPIKeyID(keyID, "completion device_api_key_id", ErrRegistrationReplyMalformed)) {
    return std::unexpected(bad);
  }
  return keyID;
}

base::Error classifyCompletionError(std::string_view code, const jsonMembers& members) {
  // The members hold raw JSON, so a JSON null is the bare word, while a string with that content
  // would still have its quotes.
  if (auto msg = members.find("errMsg"); msg != members.end() && base::TrimSpace(msg->second) == "null") {
    return malformed("completion errMsg must be a string");
  }
  for (const completionCodeRule& rule : kCompletionCodes) {
    if (rule.code != code) continue;
    // With 52300, a retryAfterSeconds of 5 gives five seconds and a missing one gives zero. With
    // 52301 the same member makes the whole reply malformed.
    auto after = parseEnvelopeRetryAfter(members, rule.retryAllowed, false);
    // Only the text of the inner error is kept, so the result matches
    // ErrRegistrationReplyMalformed and no kind of the inner error.
    if (!after) return base::Errorf("%w: completion %s", ErrRegistrationReplyMalformed, after.error().Message());
    return base::Error(std::make_shared<CompletionError>(std::string(code), *after, *rule.kind));
  }
  return malformed("unknown completion errCode");
}

// A zero duration with true means "retry, no delay requested". The empty result at the end means
// the error is final, which covers the other four refusal codes.
retryInfo completionRetryInfo(const base::Error& err) {
  if (nativeTransportRetryable(err)) return {base::Duration(), true};
  if (const auto* c = base::As<CompletionError>(err); c != nullptr && &c->kind() == &ErrRegistrationCompletionUnavailable) {
    return {c->RetryAfter, true};
  }
  return {};
}

std::string CompletionError::Message() const {
  if (kind_ == &ErrRegistrationCompletionCredentialConflict) {
    return "zarn: completion error " + Code +
           "; the authority already committed a different credential: stop and use explicit NHP-native credential "
           "recovery or reprovisioning; do not delete the persisted candidate or mint a replacement locally";
  }
  return "zarn: completion error " + Code;
}

// Exposing the kind lets base::Is match a refusal by its meaning without looking at the code.
std::vector<base::Error> CompletionError::Unwrap() const { return {base::Error(*kind_)}; }

std::string CompletionRecoveryRequiredError::Message() const {
  return budgetExhaustedMessage(ErrRegistrationCompletionRecoveryRequired, "completion",
                                "reopen the persisted pending candidate", Attempts, Elapsed, Last);
}

std::vector<base::Error> CompletionRecoveryRequiredError::Unwrap() const {
  return budgetExhaustedUnwrap(ErrRegistrationCompletionRecoveryRequired, Last);
}

base::Error newCompletionRecovery(int attempts, base::Duration elapsed, base::Error last) {
  auto e = std::make_shared<CompletionRecoveryRequiredError>();
  e->Attempts = attempts;
  e->Elapsed = elapsed;
  e->Last = std::move(last);
  return base::Error(e);
}

// ---------------------------------------------------------------------------------------------
// The exchange and the final save

base::Result<std::string> runCompletionExchange(const nativeAgentRuntimeConfig& cfg, const base::Context& bounded,
                                                const relayknock::nativeudp::Endpoint& endpoint,
                                                base::ByteSpan body, base::ByteSpan deviceKey) {
  auto exchangeCfg = cfg.newExchangeConfig();
  if (!exchangeCfg) return std::unexpected(exchangeCfg.error());
  nativeExchange ex = cfg.exchangeWith(endpoint, body, deviceKey);
  // These three hooks make the general exchange a completion: how it is sent, which errors allow
  // another attempt, and which error reports a spent budget.
  ex.send = relayknock::nativeudp::List;
  ex.classify = completionRetryInfo;
  ex.phaseError = newCompletionRecovery;
  // The view refers to the reply bytes only during parsing; the identifier is returned as a string
  // of its own.
  return runNativeExchange<std::string>(bounded, *exchangeCfg, ex, [](base::ByteSpan reply, base::Time) {
    return parseCompletionReply(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  });
}

base::Error completePending(const nativeAgentRuntimeConfig& cfg, const base::Context& ctx, AgentStateStore& store,
                            AgentState& state, base::ByteSpan deviceKey) {
  if (!state.PendingCompletion || !state.Assignment) {
    return base::Errorf("%w: completion requires pending candidate and assignment", ErrAgentStateCorrupt);
  }
  auto step = boundedRecovery(ctx, &state, cfg.clock);
  if (!step) return step.error();
  cancelOnExit release{step->cancel};

  base::Result<base::SecretBytes> body = marshalCompletionRequest(state.AgentID, state.PendingCompletion->DeviceAPIKey);
  if (!body) return base::Errorf("%w: encode completion request: %w", ErrInvalidRegisterConfig, body.error());
  auto ep = assignmentNativeEndpoint(&*state.Assignment);
  if (!ep) return ep.error();
  relayknock::nativeudp::Endpoint endpoint = ep->udp();
  base::Result<std::string> keyID = runCompletionExchange(cfg, step->ctx, endpoint, body->span(), deviceKey);
  // Wiped before the result is examined, so the credential is erased from the body on success and
  // on failure alike.
  body->Wipe();
  if (!keyID) return step->boundary->mapError(ctx, step->ctx, keyID.error());

  // The cell has committed the credential: record it whatever happens to the caller meanwhile.
  AgentState before = state.clone();
  // These fields change together because validateIncompleteNativeState refuses a record that has a
  // credential but no RegisteredAt. The key must be copied out before PendingCompletion is reset.
  state.DeviceAPIKey = state.PendingCompletion->DeviceAPIKey;
  state.DeviceAPIKeyID = *keyID;
  state.PendingCompletion.reset();
  state.RegisteredAt = Timestamp::FromTime(cfg.clock->Now());
  state.SchemaVersion = kAgentStateSchemaVersion;
  boundedContext persist = credentialRecoveryPersistenceContext(step->ctx, *cfg.clock);
  base::Error saved = store.SaveAgentState(persist.ctx, state);
  persist.cancel();
  if (saved) {
    // The record in memory gets its pending candidate back, so a later call can send the same
    // credential again instead of a new one.
    state = std::move(before);
    return base::Errorf("%w: persist completed native credential: %w", ErrAgentBindingPersistence, saved);
  }
  return {};
}

}  // namespace sdk::zarn
