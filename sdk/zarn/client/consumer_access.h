// A private resource's consumers: its consumer access policy replaced under an expected version,
// the invitations sent to consumers and the grants that let them in. Every decision names the
// version it was made against, and an answer is believed only when it shows what was asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace sdk::zarn {

struct ConsumerInvitation {
  std::string ID;              // "id"
  std::string Email;           // "email"
  std::string Status;          // "status"
  std::string Delivery;        // "delivery"
  int64_t Version = 0;         // "version"
  base::Time ExpiresAt;        // "expires_at"
  std::string SessionCleanup;  // "session_cleanup"
};

struct ConsumerGrant {
  std::string ID;                             // "id"
  std::string Status;                         // "status"
  int64_t Version = 0;                        // "version"
  std::string CredentialKind;                 // "credential_kind"
  std::string CredentialID;                   // "credential_id"
  std::string CredentialPublicKey;            // "credential_public_key_b64"
  std::string Email;                          // "email"
  std::optional<base::Time> EmailVerifiedAt;  // "email_verified_at"
  std::optional<base::Time> ExpiresAt;        // "expires_at"
  std::string EntitlementID;                  // "entitlement_id"
  std::string SessionCleanup;                 // "session_cleanup"
};

// The body of an approval: the expected version always, the rest when set (a key opt-in approves
// the grant "new" at version 0 with a credential; a contract approval names an entitlement and
// its end).
struct ConsumerGrantApproval {
  int64_t ExpectedVersion = 0;          // "expected_version"
  std::string CredentialKind;           // "credential_kind"
  std::string CredentialID;             // "credential_id"
  std::string CredentialPublicKey;      // "credential_public_key_b64"
  std::string EntitlementID;            // "entitlement_id"
  std::optional<base::Time> ExpiresAt;  // "expires_at"
};

struct ConsumerPageMeta {
  std::string NextCursor;  // "next_cursor"; empty on the last page
};

// One page of a list of invitations or grants.
template <class T>
struct ConsumerPage {
  std::vector<T> Data;    // "data"
  ConsumerPageMeta Meta;  // "meta"
};

}  // namespace sdk::zarn
