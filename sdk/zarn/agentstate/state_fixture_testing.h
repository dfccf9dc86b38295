// Valid agent-state records at each lifecycle stage, for the tests of the records, their
// validators and the stores. Each test breaks one field of one of them.
#pragma once

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "sdk/zarn/agentstate/agent_state.h"

namespace sdk::zarn::fixture {

// Fills all 32 private-key bytes with seed, so equal seeds give the same key pair on each run.
// Seed 7 is the counterpart of PrivateKey's default.
inline std::string PublicKeyOf(uint8_t seed) {
  std::array<uint8_t, 32> priv{};
  priv.fill(seed);
  return base::EncodeBase64(*base::X25519PublicKey(priv));
}
inline std::string PrivateKey(uint8_t seed = 7) {
  std::array<uint8_t, 32> priv{};
  priv.fill(seed);
  return base::EncodeBase64(priv);
}
// The sorted names of a directory's entries.
inline std::vector<std::string> Names(const std::string& dir) {
  auto fd = base::fs::OpenDirAt(base::fs::kCwd, dir);
  // A failure comes back as a single bracketed entry, so a test comparing name lists shows the
  // error message instead of an empty directory.
  if (!fd) return {"<" + fd.error().Message() + ">"};
  auto entries = base::fs::ReadDir(fd->Get());
  if (!entries) return {"<" + entries.error().Message() + ">"};
  std::vector<std::string> out;
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

inline Timestamp At(int64_t unix) { return Timestamp::FromTime(base::Time::FromUnix(unix, 0)); }

inline constexpr int64_t kTicketExpiry = 1'800'000'000;
// The lease ends 3600 seconds after the ticket, so at the instant of ticket expiry the assignment
// is still leased.
inline constexpr int64_t kLease = kTicketExpiry + 3600;
inline const std::string kAgentID = "agent-0123abcd";
// A device credential: the live prefix and 43 canonical base64url characters of 32 bytes.
inline const std::string kDeviceKey = "om_live_" + std::string(42, 'A') + "A";
inline const std::string kKeyID = "key_AbC123dEf456";
inline const std::string kFingerprint = std::string(42, 'A') + "A";

inline AgentAssignment Assignment() {
  AgentAssignment a;
  a.CellID = "cell-1";
  a.AssignmentGeneration = 3;
  a.EndpointRevision = 2;
  a.LeaseExpiresAt = At(kLease);
  a.Endpoint = {"cell0.zarn.example", 443, PublicKeyOf(9)};
  return a;
}

// The two keys have to come from the same seed: PrivateKey() defaults to 7 and PublicKeyOf gets 7.
// Changing one alone breaks the pair.
inline AgentState Identity() {
  AgentState s;
  s.AgentID = kAgentID;
  s.PrivateKeyB64 = PrivateKey();
  s.PublicKeyB64 = PublicKeyOf(7);
  s.SchemaVersion = 8;
  return s;
}

inline AgentState PendingActivation() {
  AgentState s = Identity();
  s.Assignment = Assignment();
  PendingAgentActivation p;
  p.AssignmentTicket = "ticket-1";
  p.AssignmentTicketExpiresAt = At(kTicketExpiry);
  p.RecoveryAnchorTicketExpiresAt = At(kTicketExpiry);
  p.RecoveryExpiresAt = At(kTicketExpiry + 90 * 86400);
  // Identity and assignment are copied from the enclosing state, so the two agree until a test
  // changes one side.
  p.AgentID = s.AgentID;
  p.AgentPublicKeyB64 = s.PublicKeyB64;
  p.Assignment = *s.Assignment;
  p.Registration = {kKeyID, "bootstrap"};
  p.Hostname = "host-1";
  p.AgentVersion = "4.8.0";
  p.EnrollmentCredentialFingerprintB64 = kFingerprint;
  s.PendingActivation = p;
  return s;
}

inline AgentState PendingCompletion() {
  AgentState s = Identity();
  s.Assignment = Assignment();
  s.EnrollmentCredentialKind = "bootstrap";
  // The literals "cell-1" and 3 repeat CellID and AssignmentGeneration from Assignment() and must
  // change with them.
  s.PendingCompletion = PendingAgentCompletion{kDeviceKey, "cell-1", 3, At(kTicketExpiry),
                                               At(kTicketExpiry + 90 * 86400)};
  return s;
}

inline AgentState Completed() {
  AgentState s = Identity();
  s.Assignment = Assignment();
  s.RegisteredAt = At(kTicketExpiry - 60);
  s.DeviceAPIKey = kDeviceKey;
  s.DeviceAPIKeyID = kKeyID;
  s.EnrollmentCredentialKind = "bootstrap";
  return s;
}

inline AgentState CredentialRecovery() {
  AgentState s = Completed();
  // The device key leaves the completed state here and reappears inside the pending record below,
  // so only one of the two places holds it.
  s.DeviceAPIKey.clear();
  s.DeviceAPIKeyID.clear();
  PendingAgentCredentialRecovery p;
  p.RecoveryGrant = "omrg.grant-Value_1";
  p.RecoveryGrantIssuedAt = At(kTicketExpiry);
  p.RecoveryGrantExpiresAt = At(kTicketExpiry + 900);
  p.RecoveryAnchorGrantExpiresAt = At(kTicketExpiry + 900);
  // The 90 days count from the grant's expiry, not its issue: 900 + 7,776,000 = 7,776,900 seconds
  // after kTicketExpiry.
  p.RecoveryExpiresAt = At(kTicketExpiry + 900 + 90 * 86400);
  p.DeviceAPIKey = kDeviceKey;
  p.Assignment = *s.Assignment;
  s.PendingCredentialRecovery = p;
  return s;
}

inline PendingAgentCredentialRecoveryIssue Issue(const AgentState& s) {
  PendingAgentCredentialRecoveryIssue i;
  // 43 base64url characters carry 258 bits, two more than 32 bytes need. Ending in 'A' (value 0)
  // keeps those two spare bits zero; a final 'B' (value 1) would set one.
  i.RequestNonce = std::string(42, 'B') + "A";
  i.ReplayNotAfter = At(kTicketExpiry + 600);
  i.RecoveryCredentialFingerprintB64 = kFingerprint;
  i.AgentID = s.AgentID;
  i.AgentPublicKeyB64 = s.PublicKeyB64;
  i.HubHost = "hub.zarn.example";
  i.HubPort = 443;
  i.HubServerPublicKeyB64 = PublicKeyOf(11);
  return i;
}

// Unlike CredentialRecovery, the state keeps its device key and key ID while the issue request is
// pending.
inline AgentState RecoveryIssue() {
  AgentState s = Completed();
  s.PendingCredentialRecoveryIssue = Issue(s);
  return s;
}

inline AgentState RefreshRequired() {
  AgentState s = Completed();
  s.CredentialRecoveryRefreshRequired = true;
  return s;
}

}  // namespace sdk::zarn::fixture
