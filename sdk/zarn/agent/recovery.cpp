/*
 * Derives the end of a recovery window from a stored anchor and checks the pending recovery
 * records against it, then maps those records to and from JSON. Two families share the 90-day
 * arithmetic: pending activation and completion go through one schema-dependent check, credential
 * recovery through stricter UTC whole-second rules. Validators recompute the deadline and compare
 * it with the stored one instead of relying on the stored value. The readers only fill fields, so
 * a loaded record has to pass its validator before its values are used. None of these checks
 * consults a clock, so a record can be valid here and already expired.
 */
#include "sdk/zarn/agent/recovery.h"

#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/registration.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

// The first instant of the year 10000.
constexpr int64_t kYear10000Unix = 253402300800;

// anchor + 90 days, when that lies after the anchor and before the year 10000.
std::optional<Timestamp> horizonOf(const Timestamp& anchor) {
  // An anchor of 2025-01-01T00:00:00Z gives 2025-04-01T00:00:00Z, since 31 + 28 + 31 days make 90.
  base::Time horizon = anchor.Instant.Add(kRecoveryHorizon);
  // The first test catches an addition that did not move forward, as on overflow. The second keeps
  // the year at four digits, so Unix second 253402300799 is the last one accepted.
  if (horizon <= anchor.Instant || horizon.Unix() >= kYear10000Unix) return std::nullopt;
  return Timestamp::FromTime(horizon);
}

// Failed issue checks share this one error, so a caller can match ErrAgentStateCorrupt but cannot
// tell which field was at fault.
base::Error issueInvalid() {
  return base::Errorf("%w: pending credential recovery Hub issue is invalid", ErrAgentStateCorrupt);
}

base::Error recoveryInvalid() {
  return base::Errorf("%w: pending credential recovery is invalid", ErrAgentStateCorrupt);
}

}  // namespace

base::Result<Timestamp> agentRecoveryDeadline(const Timestamp& anchor) {
  // Only a missing anchor is refused here. Whole-second precision is left to
  // validateRecoveryDeadlineFields.
  if (anchor.IsZero()) {
    return std::unexpected(base::Errorf("%w: recovery anchor is missing", ErrAgentStateCorrupt));
  }
  auto horizon = horizonOf(anchor);
  if (!horizon) {
    return std::unexpected(
        base::Errorf("%w: recovery deadline is out of range", ErrAgentStateCorrupt));
  }
  return *horizon;
}

base::Error validateRecoveryDeadlineFields(const Timestamp& anchor, const Timestamp& horizon,
                                           int64_t schemaVersion, AgentRecoveryPhase phase) {
  // From schema 6 on, both fields are mandatory and must agree: an anchor of 2025-01-01T00:00:00Z
  // accepts only 2025-04-01T00:00:00Z, and a horizon one second later fails.
  if (schemaVersion >= 6) {
    auto derived = agentRecoveryDeadline(anchor);
    // The test of derived has to stay ahead of the comparison that dereferences it. Its own error
    // is dropped in favour of one that names the phase.
    if (!derived || !anchor.WholeSecond() || horizon.IsZero() || !horizon.WholeSecond() ||
        !sameInstant(horizon, *derived)) {
      return base::Errorf("%w: pending %s recovery deadline is invalid", ErrAgentStateCorrupt,
                          phase);
    }
    return {};
  }
  // Up to schema 5 neither field may be set, so a record cannot claim an old version and still
  // carry a deadline.
  if (!anchor.IsZero() || !horizon.IsZero()) {
    return base::Errorf("%w: legacy pending %s contains forward recovery fields",
                        ErrAgentStateCorrupt, phase);
  }
  return {};
}

base::Error validatePendingActivationRecoveryDeadline(const PendingAgentActivation* activation,
                                                      const AgentState* state) {
  // The state is needed for its schema version, which selects the rule. Unlike a completion, an
  // activation needs no assignment here.
  if (activation == nullptr || state == nullptr) {
    return base::Errorf("%w: pending activation is nil", ErrAgentStateCorrupt);
  }
  return validateRecoveryDeadlineFields(activation->RecoveryAnchorTicketExpiresAt,
                                        activation->RecoveryExpiresAt, state->SchemaVersion,
                                        kAgentRecoveryPhaseActivation);
}

base::Error validatePendingCompletionRecoveryDeadline(const PendingAgentCompletion* completion,
                                                      const AgentState* state) {
  if (completion == nullptr || state == nullptr || !state->Assignment) {
    return base::Errorf("%w: pending completion recovery deadline requires an assignment",
                        ErrAgentStateCorrupt);
  }
  return validateRecoveryDeadlineFields(completion->RecoveryAnchorTicketExpiresAt,
                                        completion->RecoveryExpiresAt, state->SchemaVersion,
                                        kAgentRecoveryPhaseCompletion);
}

base::Result<Timestamp> credentialRecoveryDeadline(const Timestamp& anchor) {
  // Stricter than agentRecoveryDeadline: the anchor must also be in UTC without fractional
  // seconds, and the derived horizon is compared with a field held to the same form.
  if (anchor.IsZero() || !anchor.UTCWholeSecond()) {
    return std::unexpected(
        base::Errorf("%w: credential recovery anchor is invalid", ErrAgentStateCorrupt));
  }
  auto horizon = horizonOf(anchor);
  if (!horizon) {
    return std::unexpected(
        base::Errorf("%w: credential recovery deadline is out of range", ErrAgentStateCorrupt));
  }
  return *horizon;
}

base::Error validateCredentialRecoveryRequestNonce(std::string_view nonce) {
  // The failure does not wrap ErrAgentStateCorrupt, so a caller checking stored state adds that
  // itself, as validatePendingCredentialRecoveryIssue does through issueInvalid.
  if (isCanonicalRawURLBase64Of(nonce, 32)) return {};
  return base::NewError("invalid credential recovery request nonce");
}

base::Error validateCredentialRecoveryGrant(std::string_view grant) {
  // The prefix has five characters, so the minimum of 6 demands at least one after it: "omrg.a"
  // passes and "omrg." fails.
  bool ok = grant.size() >= 6 && grant.size() <= 2304 && base::HasPrefix(grant, kRecoveryGrantPrefix);
  // Scanning starts behind the prefix because its dot is outside the permitted alphabet. Having ok
  // in the condition skips the loop after a failed length or prefix test and stops it at the first
  // bad character, such as the "=" in "omrg.a=".
  for (size_t i = kRecoveryGrantPrefix.size(); ok && i < grant.size(); ++i) {
    char c = grant[i];
    ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
  }
  if (ok) return {};
  return base::NewError("invalid recovery grant");
}

base::Error validatePendingCredentialRecoveryIssue(
    const PendingAgentCredentialRecoveryIssue* issue) {
  // The null test must come first, as the later operands dereference issue. The validate functions
  // yield an error that counts as true on failure, while the isCanonical ones return true on
  // success, hence the mixed negation.
  if (issue == nullptr || validateCredentialRecoveryRequestNonce(issue->RequestNonce) ||
      issue->ReplayNotAfter.IsZero() || !issue->ReplayNotAfter.UTCWholeSecond() ||
      validateAssignmentAgentID(issue->AgentID) ||
      !isCanonicalX25519PublicKey(issue->AgentPublicKeyB64) ||
      !isCanonicalRawURLBase64Of(issue->RecoveryCredentialFingerprintB64, 32) ||
      validateHubEndpoint(issue->HubHost, issue->HubPort, issue->HubServerPublicKeyB64,
                          ErrAgentStateCorrupt)) {
    return issueInvalid();
  }
  return {};
}

base::Error validatePendingAgentCredentialRecovery(const PendingAgentCredentialRecovery* p,
                                                   const AgentState* state) {
  // The candidate carries its own copy of the assignment, which must match the one in the state,
  // so a candidate made for another assignment is refused.
  if (p == nullptr || state == nullptr || !state->Assignment ||
      !sameAgentAssignment(&p->Assignment, &*state->Assignment)) {
    return recoveryInvalid();
  }
  if (validateCredentialRecoveryGrant(p->RecoveryGrant) ||
      validateNativeDeviceCredential(p->DeviceAPIKey, "pending recovery candidate",
                                     ErrAgentStateCorrupt)) {
    return recoveryInvalid();
  }
  const Timestamp& issued = p->RecoveryGrantIssuedAt;
  const Timestamp& expires = p->RecoveryGrantExpiresAt;
  // The lifetime must be exactly 900 seconds and end strictly before the lease. A grant issued at
  // 12:00:00 must expire at 12:15:00; a lease ending at 12:15:00 is refused, one ending at
  // 12:15:01 passes.
  if (!issued.UTCWholeSecond() || !expires.UTCWholeSecond() ||
      expires.Instant != issued.Instant.Add(kRecoveryGrantLifetime) ||
      expires.Instant >= p->Assignment.LeaseExpiresAt.Instant) {
    return recoveryInvalid();
  }
  // The horizon hangs on the stored anchor, not on RecoveryGrantExpiresAt, so a grant with another
  // expiry does not move it.
  auto horizon = credentialRecoveryDeadline(p->RecoveryAnchorGrantExpiresAt);
  if (!horizon || !p->RecoveryExpiresAt.UTCWholeSecond() ||
      !sameInstant(p->RecoveryExpiresAt, *horizon)) {
    return recoveryInvalid();
  }
  return {};
}

void readPendingAgentCredentialRecovery(base::json::ObjectReader& r,
                                        PendingAgentCredentialRecovery& p) {
  r.Optional("recovery_grant", &p.RecoveryGrant);
  readTimestamp(r, "recovery_grant_issued_at", &p.RecoveryGrantIssuedAt, false);
  readTimestamp(r, "recovery_grant_expires_at", &p.RecoveryGrantExpiresAt, false);
  readTimestamp(r, "recovery_anchor_grant_expires_at", &p.RecoveryAnchorGrantExpiresAt, false);
  readTimestamp(r, "recovery_expires_at", &p.RecoveryExpiresAt, false);
  r.Optional("device_api_key", &p.DeviceAPIKey);
  // The nested object is read straight into p.Assignment through the captured reference.
  r.Optional("assignment", [&](base::json::ObjectReader& a) { readAgentAssignment(a, p.Assignment); });
  r.Optional("needs_fresh_grant", &p.NeedsFreshGrant);
}

// The keys must stay the same as in readPendingAgentCredentialRecovery, or a saved candidate would
// not load back. The output includes the grant and the device key in plain form.
void writePendingAgentCredentialRecovery(base::json::Writer& w,
                                         const PendingAgentCredentialRecovery& p) {
  w.BeginObject();
  w.Member("recovery_grant", p.RecoveryGrant);
  writeTimestamp(w, "recovery_grant_issued_at", p.RecoveryGrantIssuedAt);
  writeTimestamp(w, "recovery_grant_expires_at", p.RecoveryGrantExpiresAt);
  writeTimestamp(w, "recovery_anchor_grant_expires_at", p.RecoveryAnchorGrantExpiresAt);
  writeTimestamp(w, "recovery_expires_at", p.RecoveryExpiresAt);
  w.Member("device_api_key", p.DeviceAPIKey);
  // The key takes the object written by the next call as its value, so nothing may be written
  // between the two.
  w.Key("assignment");
  writeAgentAssignment(w, p.Assignment);
  // Left out when false, which loads back as false through the field's default.
  w.MemberOmitEmpty("needs_fresh_grant", p.NeedsFreshGrant);
  w.EndObject();
}

void readPendingAgentCredentialRecoveryIssue(base::json::ObjectReader& r,
                                             PendingAgentCredentialRecoveryIssue& p) {
  r.Optional("request_nonce", &p.RequestNonce);
  readTimestamp(r, "replay_not_after", &p.ReplayNotAfter, false);
  r.Optional("recovery_credential_fingerprint_b64", &p.RecoveryCredentialFingerprintB64);
  r.Optional("agent_id", &p.AgentID);
  r.Optional("agent_public_key_b64", &p.AgentPublicKeyB64);
  r.Optional("hub_host", &p.HubHost);
  r.Optional("hub_port", &p.HubPort);
  r.Optional("hub_server_public_key_b64", &p.HubServerPublicKeyB64);
}

// Emits the same eight keys that readPendingAgentCredentialRecoveryIssue looks up; a key renamed
// on one side only would lose that field on reload.
void writePendingAgentCredentialRecoveryIssue(base::json::Writer& w,
                                              const PendingAgentCredentialRecoveryIssue& p) {
  w.BeginObject();
  w.Member("request_nonce", p.RequestNonce);
  writeTimestamp(w, "replay_not_after", p.ReplayNotAfter);
  w.Member("recovery_credential_fingerprint_b64", p.RecoveryCredentialFingerprintB64);
  w.Member("agent_id", p.AgentID);
  w.Member("agent_public_key_b64", p.AgentPublicKeyB64);
  w.Member("hub_host", p.HubHost);
  w.Member("hub_port", p.HubPort);
  w.Member("hub_server_public_key_b64", p.HubServerPublicKeyB64);
  w.EndObject();
}

}  // namespace sdk::zarn
