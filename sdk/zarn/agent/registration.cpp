/*
 * Decides whether a saved activation may be trusted against the agent state around it, and moves
 * both in-flight records to and from JSON. The readers only fill in fields. Judging an activation
 * is left to validatePendingAgentActivation, so a caller has to run it after reading and before
 * acting on the record. That check leans on the shared assignment, key and recovery helpers and
 * replaces nearly all their errors with a short reason of its own. Nothing here keeps state
 * between calls.
 */
#include "sdk/zarn/agent/registration.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/recovery.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

// The reasons passed in are fixed phrases, so no ticket, key or id from the record ends up in the
// message.
base::Error pendingActivationError(std::string_view reason) {
  return base::Errorf("%w: pending activation %s", ErrAgentStateCorrupt, reason);
}

// Covers U+0000 to U+001F, DEL (U+007F) and U+0080 to U+009F; a space (U+0020) is not a control
// character here.
bool controlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

bool validAssignmentTicket(std::string_view ticket) {
  // An empty ticket needs its own test because the loop below would let it through.
  if (ticket.empty() || ticket.size() > kMaxAssignmentTicketBytes) return false;
  for (char c : ticket) {
    auto b = static_cast<unsigned char>(c);
    // The bounds leave out space (0x20) and DEL (0x7F), so a ticket cannot hold white space, line
    // breaks or non-ASCII bytes.
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

base::Error validateRuntimeMetadata(std::string_view what, std::string_view value) {
  // The limit counts bytes: 128 two-byte letters make 256 and are refused.
  if (value.empty() || base::TrimSpace(value) != value || value.size() > 255) {
    return base::Errorf("%w: runtime %s must be 1-255 characters without surrounding whitespace",
                        ErrInvalidRegisterConfig, what);
  }
  // Such a value could not travel through the agent state's JSON and read back the same.
  if (!base::unicode::ValidString(value)) {
    return base::Errorf("%w: runtime %s must be valid UTF-8", ErrInvalidRegisterConfig, what);
  }
  // Whole runes are tested, not bytes: U+0085 is the bytes C2 85, but 85 also ends the ordinary
  // letter U+00C5 (C3 85), which must pass.
  std::string_view rest = value;
  while (!rest.empty()) {
    auto d = base::unicode::DecodeRune(rest);
    if (controlRune(d.rune)) {
      return base::Errorf("%w: runtime %s must not contain control characters",
                          ErrInvalidRegisterConfig, what);
    }
    // Moving on by at least one byte guarantees that the loop ends.
    rest.remove_prefix(d.size == 0 ? 1 : d.size);
  }
  return {};
}

base::Error validatePendingAgentActivation(const PendingAgentActivation* p,
                                           const AgentState* state) {
  // Must come first, since the later checks dereference both pointers and the state's assignment.
  if (p == nullptr || state == nullptr || !state->Assignment) {
    return pendingActivationError("requires complete state and assignment");
  }
  if (!validAssignmentTicket(p->AssignmentTicket)) return pendingActivationError("ticket is invalid");
  if (p->AssignmentTicketExpiresAt.IsZero()) {
    return pendingActivationError("ticket expiry is missing");
  }
  // The one failure handed on as it comes, without a reason from this function.
  if (base::Error err = validatePendingActivationRecoveryDeadline(p, state)) return err;
  // The helpers return an error, so a true value means failure. Equality alone would accept a
  // malformed id that both records share.
  if (validateAssignmentAgentID(p->AgentID) || p->AgentID != state->AgentID) {
    return pendingActivationError("agent identity does not match state");
  }
  if (!isCanonicalX25519PublicKey(p->AgentPublicKeyB64) ||
      p->AgentPublicKeyB64 != state->PublicKeyB64) {
    return pendingActivationError("agent public key does not match state");
  }
  // The pending copy has to be valid in itself before it is compared with the state's assignment.
  if (validatePersistedAgentAssignment(&p->Assignment) ||
      !sameAgentAssignment(&p->Assignment, &*state->Assignment)) {
    return pendingActivationError("assignment binding does not match state");
  }
  // The ticket must expire strictly first: with both at 12:00:00 the record is refused, with the
  // lease at 12:00:01 it passes.
  if (p->Assignment.LeaseExpiresAt.Instant <= p->AssignmentTicketExpiresAt.Instant) {
    return pendingActivationError("ticket expiry must precede the assignment lease");
  }
  if (validateAPIKeyID(p->Registration.KeyID, "registration key id", ErrAgentStateCorrupt) ||
      !knownRegistrationKeyKind(p->Registration.KeyKind)) {
    return pendingActivationError("registration identity or kind is invalid");
  }
  // True when just one of the two is empty: hostname "web1" with no version gives false != true.
  if (p->Hostname.empty() != p->AgentVersion.empty()) {
    return pendingActivationError(
        "registration metadata must contain both hostname and version or neither");
  }
  // Testing the hostname is enough, because the pair rule above has made sure the version is
  // present or absent with it. The helper's ErrInvalidRegisterConfig is dropped in favour of the
  // corrupt-state error.
  if (!p->Hostname.empty() && (validateRuntimeMetadata("hostname", p->Hostname) ||
                               validateRuntimeMetadata("version", p->AgentVersion))) {
    return pendingActivationError("registration metadata is invalid");
  }
  // The fingerprint must stand for exactly 32 bytes, which is 43 characters of unpadded base64url.
  if (!isCanonicalRawURLBase64Of(p->EnrollmentCredentialFingerprintB64, 32)) {
    return pendingActivationError("enrollment credential identity is invalid");
  }
  return {};
}

// Member names here must match writePendingAgentActivation, or a saved activation does not survive
// a restart. Members are read as optional, so a gap in the record is for the validator to find.
void readPendingAgentActivation(base::json::ObjectReader& r, PendingAgentActivation& p) {
  r.Optional("assignment_ticket", &p.AssignmentTicket);
  readTimestamp(r, "assignment_ticket_expires_at", &p.AssignmentTicketExpiresAt, false);
  readTimestamp(r, "recovery_anchor_ticket_expires_at", &p.RecoveryAnchorTicketExpiresAt, false);
  readTimestamp(r, "recovery_expires_at", &p.RecoveryExpiresAt, false);
  r.Optional("agent_id", &p.AgentID);
  r.Optional("agent_public_key_b64", &p.AgentPublicKeyB64);
  // The nested readers write straight into the members of p, so p has to outlive the call.
  r.Optional("assignment", [&](base::json::ObjectReader& a) { readAgentAssignment(a, p.Assignment); });
  r.Optional("registration",
             [&](base::json::ObjectReader& a) { readAssignmentRegistration(a, p.Registration); });
  r.Optional("hostname", &p.Hostname);
  r.Optional("agent_version", &p.AgentVersion);
  r.Optional("enrollment_credential_fingerprint_b64", &p.EnrollmentCredentialFingerprintB64);
}

void writePendingAgentActivation(base::json::Writer& w, const PendingAgentActivation& p) {
  w.BeginObject();
  w.Member("assignment_ticket", p.AssignmentTicket);
  writeTimestamp(w, "assignment_ticket_expires_at", p.AssignmentTicketExpiresAt);
  writeTimestamp(w, "recovery_anchor_ticket_expires_at", p.RecoveryAnchorTicketExpiresAt);
  writeTimestamp(w, "recovery_expires_at", p.RecoveryExpiresAt);
  w.Member("agent_id", p.AgentID);
  w.Member("agent_public_key_b64", p.AgentPublicKeyB64);
  w.Key("assignment");
  writeAgentAssignment(w, p.Assignment);
  w.Key("registration");
  writeAssignmentRegistration(w, p.Registration);
  // Leaving out both empty values reads back as the "neither" case that the validator accepts.
  w.MemberOmitEmpty("hostname", p.Hostname);
  w.MemberOmitEmpty("agent_version", p.AgentVersion);
  w.Member("enrollment_credential_fingerprint_b64", p.EnrollmentCredentialFingerprintB64);
  w.EndObject();
}

// Checks nothing about the values, not even that the generation is above zero; that is up to the
// caller.
void readPendingAgentCompletion(base::json::ObjectReader& r, PendingAgentCompletion& p) {
  r.Optional("device_api_key", &p.DeviceAPIKey);
  r.Optional("cell_id", &p.CellID);
  r.Optional("assignment_generation", &p.AssignmentGeneration);
  readTimestamp(r, "recovery_anchor_ticket_expires_at", &p.RecoveryAnchorTicketExpiresAt, false);
  readTimestamp(r, "recovery_expires_at", &p.RecoveryExpiresAt, false);
}

// The output contains the device API key, so whatever holds the written bytes has to treat them as
// a secret.
void writePendingAgentCompletion(base::json::Writer& w, const PendingAgentCompletion& p) {
  w.BeginObject();
  w.Member("device_api_key", p.DeviceAPIKey);
  w.Member("cell_id", p.CellID);
  w.Member("assignment_generation", p.AssignmentGeneration);
  writeTimestamp(w, "recovery_anchor_ticket_expires_at", p.RecoveryAnchorTicketExpiresAt);
  writeTimestamp(w, "recovery_expires_at", p.RecoveryExpiresAt);
  w.EndObject();
}

}  // namespace sdk::zarn
