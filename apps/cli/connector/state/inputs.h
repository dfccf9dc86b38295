// Inputs beside the state directory's records: operator-given files read through a reader that
// refuses what another local user could have planted (the enrolment credential), and the marker
// of the last terms notice shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vector>

#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/state.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/error.h"

namespace sdk::zarn {
struct AgentState;
}

namespace cli::local::state {

inline constexpr size_t kEnrollmentCredentialMaxBytes = 16384;
inline constexpr size_t kHeadlessConfigMaxBytes = 1048576;

// The share daemon's headless configuration: one share to serve for one account owner.
struct HeadlessConfig {
  int64_t Version = 0;              // "version": 2
  std::string OwnerID;              // "owner_id"
  std::vector<LocalShare> Shares;   // "shares": exactly one, desired state "on"
};

// Reads the YAML file through the pinned reader: one document, no undeclared or repeated key.
base::Result<HeadlessConfig> LoadHeadlessConfig(std::string_view path);
// The checks after decoding, for a configuration read from data.
base::Result<HeadlessConfig> decodeHeadlessConfig(std::string_view data);

// An absolute, clean path in a directory of root or the effective user that nobody else may
// write; the path may be a symbolic link (a projected secret) to a regular file of root or the
// effective user that nobody else may write. Credential files must further be readable only by
// their owner or the process's group. Never blocks on a planted FIFO or device.
base::Result<std::string> readPinnedFile(std::string_view path, size_t cap, bool credential);

// The enrolment credential: one trailing LF and then one CR removed; non-empty, no white space.
base::Result<std::string> ReadEnrollmentCredential(std::string_view path);

// The device agent's X25519 static private key, or why there is none.
struct DeviceStaticKey {
  base::SecretBytes Key;  // 32 bytes when Reason is empty; the caller owns it
  NoDeviceKey Reason;     // empty on success
};

// Reads the key out of the agent-state record of a state directory for the link commands, without
// the setup lock and without creating or re-moding anything. Never fails with an error: every
// failure is one of the NoDeviceKey reasons. Key material not returned, and the loaded record,
// are wiped.
DeviceStaticKey ReadDeviceStaticPrivateKey(const base::Context& ctx, std::string_view dir,
                                           std::string_view supervision,
                                           const base::env::Env& env = base::env::Process());
// The key of a loaded record, checked against its registration, the configured agent id (empty:
// any) and its public key.
DeviceStaticKey deviceKeyFromState(const sdk::zarn::AgentState& state, std::string_view agent_id);

// Whether the terms notice of this version was shown for the state directory (made owner-only).
base::Result<bool> TermsNoticeShown(std::string_view dir, std::string_view version);
// Records the version as shown; writes nothing when it already is.
base::Error MarkTermsNoticeShown(std::string_view dir, std::string_view version);

}  // namespace cli::local::state
