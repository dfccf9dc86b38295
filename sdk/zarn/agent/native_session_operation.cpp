/*
 * Turns a session-operation record into canonical JSON and back, and ties its fields together with
 * two SHA-256 values. The first is an identifier derived from the public key, run and attempt; the
 * second covers the canonical binding, which contains that identifier, so the identifier has to be
 * set first. Decoding checks the exact key set, reads into a temporary, validates every field and
 * both digests, and finally compares a fresh encoding with the input bytes. One member writer
 * serves both the hash input and the stored record, so the two cannot drift apart. Each refusal
 * gives the same error, without saying which rule failed.
 */
#include "sdk/zarn/agent/native_session_operation.h"

#include <array>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/unicode.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

// Counts UTF-8 bytes, not characters: 128 two-byte letters already fill it.
constexpr size_t kMaxIdentityBytes = 256;
// The 16 binding members plus "binding_sha256" and "schema". A new member has to be added to the
// writer, the reader and the key list as well as to this count.
constexpr size_t kRecordMembers = 18;

base::Error invalid() { return base::Error(ErrInvalidNativeSessionOperation); }

// Upper-case digits are refused because the digests are later compared as text with lower-case
// output.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The 16 members of the binding, in their canonical order; the record adds "binding_sha256"
// after "binding_schema" and "schema" at the end.
void writeMembers(json::Writer& w, const NativeSessionOperation& op, bool record) {
  // The order is part of the format: the binding hash runs over these bytes, so moving or renaming
  // a member changes the hash and makes existing records fail validation.
  w.Member("agent_id", op.AgentID)
      .Member("agent_key_schema_version", op.AgentKeySchema)
      .Member("agent_public_key_b64", op.AgentPublicKeyB64)
      .Member("auth_service_id", op.AuthServiceID)
      .Member("binding_schema", op.BindingSchema);
  // The hash is left out of the binding because it cannot be part of its own input.
  if (record) w.Member("binding_sha256", op.BindingSHA256);
  w.Member("cell_id", op.CellID)
      .Member("connector_id_claim", op.ConnectorIDClaim)
      .Member("enrollment_credential_kind", op.CredentialKind)
      .Member("expires_at_ms", op.ExpiresAtMillis)
      .Member("operation_id", op.OperationID)
      .Member("owner_id", op.OwnerID)
      .Member("prepared_at_ms", op.PreparedAtMillis)
      .Member("protected_resource_id", op.ProtectedResourceID)
      .Member("resource_id", op.ResourceID)
      .Member("run_attempt", op.RunAttempt)
      .Member("run_id", op.RunID);
  if (record) w.Member("schema", op.Schema);
}

std::string canonical(const NativeSessionOperation& op, bool record) {
  json::Writer w;  // compact, with the "<", ">", "&", U+2028 and U+2029 escapes
  w.BeginObject();
  writeMembers(w, op, record);
  w.EndObject();
  base::Result<std::string> out = w.Finish();
  // Every member is a string or an integer: the writer cannot fail.
  return out ? std::move(*out) : std::string();
}

// Used for lookup by the decoder. The order in the input is not checked here but by the final byte
// comparison.
constexpr std::array<std::string_view, kRecordMembers> kRecordKeys = {
    "agent_id",       "agent_key_schema_version", "agent_public_key_b64",       "auth_service_id",
    "binding_schema", "binding_sha256",           "cell_id",                    "connector_id_claim",
    "enrollment_credential_kind", "expires_at_ms", "operation_id",             "owner_id",
    "prepared_at_ms", "protected_resource_id",    "resource_id",                "run_attempt",
    "run_id",         "schema"};

// The initialiser is positional and has to follow the declaration order of the input struct.
// Swapping two strings would still compile and would apply the rules to the wrong fields.
NativeSessionOperationInput inputOf(const NativeSessionOperation& op) {
  return {op.CellID,      op.ExpiresAtMillis,     op.OwnerID,    op.PreparedAtMillis,
          op.ProtectedResourceID, op.ResourceID, op.RunAttempt, op.RunID};
}

}  // namespace

bool validNativeSessionOperationIdentity(std::string_view s) {
  // UTF-8 validity is settled first, so the rune decoding below works on whole sequences.
  if (s.empty() || s.size() > kMaxIdentityBytes || !base::unicode::ValidString(s)) return false;
  for (unsigned char c : s) {
    // This looks at single bytes, so it catches ASCII controls only. U+0080, encoded as C2 80,
    // passes.
    if (c < 0x20 || c == 0x7F) return false;
  }
  base::unicode::Decoded first = base::unicode::DecodeRune(s);
  if (base::unicode::IsSpace(first.rune)) return false;
  // The last rune starts at the last byte that is not a continuation byte.
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  // For "a" followed by C2 A0 the scan starts at index 2, steps back over A0 to index 1 and
  // decodes U+00A0, which is a space, so the identity is refused.
  return !base::unicode::IsSpace(base::unicode::DecodeRune(s.substr(last)).rune);
}

base::Error validateNativeSessionOperationInput(const NativeSessionOperationInput& in, bool cellRequired) {
  // Without cellRequired the cell is not optional but forbidden: a value supplied there is an
  // error too.
  if (cellRequired ? !validNativeSessionOperationIdentity(in.CellID) : !in.CellID.empty()) return invalid();
  if (!validNativeSessionOperationIdentity(in.OwnerID) || !validNativeSessionOperationIdentity(in.ResourceID)) {
    return invalid();
  }
  // The helper returns an error, which tests true on failure. The protected resource also has to
  // differ from the resource itself.
  if (validateConnectorResourceID(in.ProtectedResourceID) || in.ProtectedResourceID == in.ResourceID) {
    return invalid();
  }
  // The first two tests establish 0 < prepared < expires, so the subtraction cannot overflow. A
  // window of 1,800,000 ms passes and 1,800,001 ms fails.
  if (in.PreparedAtMillis <= 0 || in.PreparedAtMillis >= in.ExpiresAtMillis ||
      in.ExpiresAtMillis - in.PreparedAtMillis > kNativeSessionOperationMaxWindowMillis) {
    return invalid();
  }
  if (ValidateCycleRunID(in.RunID) || in.RunAttempt == 0) return invalid();
  return {};
}

base::Result<std::string> nativeSessionOperationID(std::string_view publicKeyB64, std::string_view runID,
                                                   uint64_t runAttempt) {
  base::Result<std::vector<uint8_t>> key = base::DecodeBase64(publicKeyB64);
  // Encoding the key again and comparing forces one text per key. Missing padding or stray low
  // bits in the last character could otherwise give several texts for the same 32 bytes, and so
  // for one identifier.
  if (!key || key->size() != 32 || base::EncodeBase64(*key) != publicKeyB64) return std::unexpected(invalid());
  if (ValidateCycleRunID(runID) || runAttempt == 0) return std::unexpected(invalid());
  std::array<uint8_t, 8> attempt{};
  // Most significant byte first: the shift runs from 56 down to 0, so attempt 1 becomes seven zero
  // bytes followed by 01.
  for (size_t i = 0; i < attempt.size(); ++i) attempt[i] = static_cast<uint8_t>(runAttempt >> (56 - 8 * i));
  base::Sha256Hasher h;
  // The label, key and attempt have fixed lengths and the run identifier is the sole variable
  // part, so the fields need no separators to stay unambiguous.
  h.Write(base::BytesOf(kNativeSessionOperationIDLabel));
  h.Write(*key);
  h.Write(base::BytesOf(runID));
  h.Write(attempt);
  return base::EncodeHex(h.Sum());
}

std::string nativeSessionOperationCanonicalBinding(const NativeSessionOperation& op) {
  return canonical(op, false);
}

base::Result<std::string> nativeSessionOperationBindingSHA256(const NativeSessionOperation& op) {
  base::Result<std::string> id = nativeSessionOperationID(op.AgentPublicKeyB64, op.RunID, op.RunAttempt);
  // Checked before hashing, so a record whose key, run or attempt no longer matches its identifier
  // gets no hash at all.
  if (!id || *id != op.OperationID) return std::unexpected(invalid());
  return base::EncodeHex(base::Sha256(base::BytesOf(nativeSessionOperationCanonicalBinding(op))));
}

base::Error validateNativeSessionOperation(const NativeSessionOperation& op) {
  if (op.Schema != kNativeSessionOperationSchema || op.BindingSchema != kNativeSessionOperationSchema ||
      op.AgentKeySchema != kNativeSessionOperationSchema) {
    return invalid();
  }
  if (op.CredentialKind != "account" && op.CredentialKind != "bootstrap") return invalid();
  if (!op.ConnectorIDClaim.empty() || op.AuthServiceID != "agent") return invalid();
  if (!validNativeSessionOperationIdentity(op.AgentID)) return invalid();
  // A complete record must name its cell, hence the true.
  if (validateNativeSessionOperationInput(inputOf(op), true)) return invalid();
  if (!isLowerHex64(op.OperationID) || !isLowerHex64(op.BindingSHA256)) return invalid();
  // Recomputes the identifier as well, so this one call covers both digests.
  base::Result<std::string> hash = nativeSessionOperationBindingSHA256(op);
  if (!hash || *hash != op.BindingSHA256) return invalid();
  return {};
}

void writeNativeSessionOperationMembers(json::Writer& w, const NativeSessionOperation& op) {
  writeMembers(w, op, true);
}

void readNativeSessionOperationMembers(json::ObjectReader& r, NativeSessionOperation& op) {
  r.Required("agent_id", &op.AgentID);
  r.Required("agent_key_schema_version", &op.AgentKeySchema);
  r.Required("agent_public_key_b64", &op.AgentPublicKeyB64);
  r.Required("auth_service_id", &op.AuthServiceID);
  r.Required("binding_schema", &op.BindingSchema);
  r.Required("binding_sha256", &op.BindingSHA256);
  r.Required("cell_id", &op.CellID);
  r.Required("connector_id_claim", &op.ConnectorIDClaim);
  r.Required("enrollment_credential_kind", &op.CredentialKind);
  r.Required("expires_at_ms", &op.ExpiresAtMillis);
  r.Required("operation_id", &op.OperationID);
  r.Required("owner_id", &op.OwnerID);
  r.Required("prepared_at_ms", &op.PreparedAtMillis);
  r.Required("protected_resource_id", &op.ProtectedResourceID);
  r.Required("resource_id", &op.ResourceID);
  r.Required("run_attempt", &op.RunAttempt);
  r.Required("run_id", &op.RunID);
  r.Required("schema", &op.Schema);
}

std::string NativeSessionOperation::MarshalJSON() const { return canonical(*this, true); }

base::Error NativeSessionOperation::UnmarshalJSON(std::string_view data) {
  // Works on the raw text, where repeated keys are still visible. With no duplicates, 18 fields
  // that include all 18 known keys leave no room for an unknown one.
  auto fields = exactObjectFields(data);
  if (!fields || fields->size() != kRecordMembers) return invalid();
  for (std::string_view key : kRecordKeys) {
    if (!fields->contains(key)) return invalid();
  }
  base::Result<json::Value> tree = json::Parse(data);
  if (!tree || !tree->IsObject()) return invalid();
  // Everything is read into a local record, which is moved into this object after the last check,
  // so a failure leaves the old contents in place.
  NativeSessionOperation op;
  json::ObjectReader r(*tree, json::Mode::kStrict);
  readNativeSessionOperationMembers(r, op);
  // The reads above return nothing to test; their failures are collected here.
  if (r.Finish()) return invalid();
  if (validateNativeSessionOperation(op)) return invalid();
  if (op.MarshalJSON() != data) return invalid();
  *this = std::move(op);
  return {};
}

}  // namespace sdk::zarn
