// The durable record of a native session admission the agent is about to request: it binds the
// agent, its key, the cell, the resource, the journal owner, the cycle run and a time window,
// names itself by a deterministic identifier and is sealed by a hash over its canonical binding.
// It is journalled before the knock and read back byte for byte, so only its canonical JSON is
// ever accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::json {
class ObjectReader;
class Writer;
}  // namespace base::json

namespace sdk::zarn {

// Domain label of the operation identifier: 35 bytes, the last a NUL.
inline constexpr std::string_view kNativeSessionOperationIDLabel{"ombrix/native-session-operation/v1\0", 35};

inline constexpr int64_t kNativeSessionOperationSchema = 2;
// The longest window between preparation and expiry.
inline constexpr int64_t kNativeSessionOperationMaxWindowMillis = 1'800'000;

struct NativeSessionOperation {
  std::string AgentID;
  int64_t AgentKeySchema = kNativeSessionOperationSchema;
  std::string AgentPublicKeyB64;
  std::string AuthServiceID = "agent";
  int64_t BindingSchema = kNativeSessionOperationSchema;
  std::string BindingSHA256;
  std::string CellID;
  std::string ConnectorIDClaim;
  std::string CredentialKind;
  int64_t ExpiresAtMillis = 0;
  std::string OperationID;
  std::string OwnerID;
  int64_t PreparedAtMillis = 0;
  std::string ProtectedResourceID;
  std::string ResourceID;
  uint64_t RunAttempt = 0;
  std::string RunID;
  int64_t Schema = kNativeSessionOperationSchema;

  // The canonical JSON (18 members, compact, declared order).
  std::string MarshalJSON() const;
  // Accepts only a valid record in exactly its canonical form; anything else gives the bare
  // ErrInvalidNativeSessionOperation and leaves the record unchanged.
  base::Error UnmarshalJSON(std::string_view data);
};

// The record's 18 members as they are written and read, without any check of their values (for
// stores that embed the record in their own canonical JSON).
void writeNativeSessionOperationMembers(base::json::Writer& w, const NativeSessionOperation& op);
void readNativeSessionOperationMembers(base::json::ObjectReader& r, NativeSessionOperation& op);

// What the caller supplies to preparation.
struct NativeSessionOperationInput {
  std::string CellID;
  int64_t ExpiresAtMillis = 0;
  std::string OwnerID;
  int64_t PreparedAtMillis = 0;
  std::string ProtectedResourceID;
  std::string ResourceID;
  uint64_t RunAttempt = 0;
  std::string RunID;
};

// 1 to 256 bytes of valid UTF-8, no white space at either end, nothing below U+0020, no U+007F.
bool validNativeSessionOperationIdentity(std::string_view s);

// The checks below all fail with the bare ErrInvalidNativeSessionOperation.
base::Error validateNativeSessionOperationInput(const NativeSessionOperationInput& in, bool cellRequired);
base::Error validateNativeSessionOperation(const NativeSessionOperation& op);

// SHA-256 over the label, the 32 key bytes, the run identifier and the big-endian attempt, in
// lower-case hex.
base::Result<std::string> nativeSessionOperationID(std::string_view publicKeyB64, std::string_view runID,
                                                   uint64_t runAttempt);
// The record without "binding_sha256" and "schema", as canonical JSON.
std::string nativeSessionOperationCanonicalBinding(const NativeSessionOperation& op);
// SHA-256 of the canonical binding in lower-case hex, after checking the operation identifier.
base::Result<std::string> nativeSessionOperationBindingSHA256(const NativeSessionOperation& op);

}  // namespace sdk::zarn
