// Feeds arbitrary bodies to both credential-recovery reply parsers (the hub's grant and the
// cell's replacement). What parses must keep the promised rules; every failure is either a
// refusal from the code table or the fixed invalid-reply text, so no reply text reaches an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/zarn/agent/credential_recovery_exchange.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/recovery.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/errors.h"

namespace {

using namespace sdk::zarn;

void checkFailure(const base::Error& err, std::string_view phase) {
  if (const auto* refusal = base::As<CredentialRecoveryError>(err)) {
    const bool known =
        refusal->Phase == phase && refusal->Code.size() == 5 &&
        refusal->Code.starts_with(phase == kCredentialRecoveryPhaseIssue ? "5240" : "5241");
    if (!known || err.Message() != "zarn: credential recovery " + std::string(phase) + " error " +
                                       refusal->Code) {
      std::abort();
    }
    return;
  }
  if (err.Message() != invalidCredentialRecoveryResponse(phase).Message()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const base::Time now = base::Time::FromUnix(1800000000, 0);

  auto list = parseCredentialRecoveryEnvelope(body, kCredentialRecoveryPhaseIssue);
  if (!list) {
    checkFailure(list.error(), kCredentialRecoveryPhaseIssue);
  } else if (auto issue = parseCredentialRecoveryIssueReply(*list, "agent-1", now)) {
    const base::Time expires = issue->RecoveryGrantExpiresAt.Instant;
    if (validateCredentialRecoveryGrant(issue->RecoveryGrant) ||
        validatePersistedAgentAssignment(&issue->Assignment) ||
        expires.Sub(issue->RecoveryGrantIssuedAt.Instant) != kRecoveryGrantLifetime ||
        !expires.Before(issue->Assignment.LeaseExpiresAt.Instant) ||
        issue->NeedsFreshGrant != !now.Before(expires)) {
      std::abort();
    }
    issue->wipe();
  } else {
    checkFailure(issue.error(), kCredentialRecoveryPhaseIssue);
  }

  if (auto id = parseCredentialRecoveryCompletionReply(body)) {
    if (validateAPIKeyID(*id, "device_api_key_id", ErrCredentialRecoveryResponseInvalid))
      std::abort();
  } else {
    checkFailure(id.error(), kCredentialRecoveryPhaseComplete);
  }
  return 0;
}
