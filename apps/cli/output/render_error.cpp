#include "connector/service/systemd_user.h"
#include "apps/cli/output/render_error.h"

#include <functional>
#include <span>

#include "apps/cli/api/access_requests.h"
#include "apps/cli/api/redact.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/auth/auth.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/consume/errors.h"
#include "apps/cli/exitcode/user_message.h"
#include "base/format.h"
#include "base/strings.h"
#include "connector/agentstate/agentstate.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/errors.h"

namespace cli::output {
namespace {

namespace zarn = sdk::zarn;
namespace state = local::state;

using Lines = std::vector<std::string>;

// One row of a connector table: the kinds it recognises, what it says, and whether the error's
// own text follows the headline. A row whose kinds are declared by a module this build does not
// have yet keeps its place with no kinds (and their text in `pending`), so the order stays.
struct postureRow {
  std::vector<const base::Kind*> kinds;
  const char* headline;
  const char* hint;
  bool ownText;
  const char* pending = nullptr;
};

// Rows 1 and 2 are kinds of the connector state, rows 3 to 9 of the agent runtime.
const postureRow kConnectorResourceRows[] = {
  // 1
  {{&state::ErrConnectorResourceVerification}, "The Zarn platform's answer did not match this Connector's saved request or resource identity, so the CLI refused the answer and stopped.",
   "Hint: do not delete or edit the state file to accept a different identity. Contact Ombrix support before running this Connector again.", false},
  // 2
  {{&state::ErrConnectorResourceConflict}, "The Zarn platform's answer reused an identity already saved for a different Connector ID, so the CLI kept the earlier identity and stopped.",
   "Hint: confirm each Connector uses its intended --id and state directory. Do not edit the state file to bypass this check; contact your Zarn administrator or Ombrix support.", false},
  // 3
  {{&zarn::ErrInvalidNativeConnectorResourceRequest, &zarn::ErrConnectorResourceRequestRejected}, "This Connector's saved resource request is invalid, so it stopped instead of sending or changing it.",
   "Hint: update to the latest Zarn CLI and run the same command again. If it still fails, do not edit the state file; contact Ombrix support.", false},
  // 4
  {{&zarn::ErrConnectorResourceIdentityRejected}, "The Zarn platform refused the Connector identity this machine presented.",
   "Hint: the stored identity may have been removed from your account, or ZARN_CONNECTOR_AGENT_ID may name an identity this account doesn't own. Remove that override if you set it, sign in again with `zarn login`, and retry. Do not edit or delete the local state files.", false},
  // 5
  {{&zarn::ErrConnectorResourceEntitlementDenied}, "This Connector identity is not allowed to use the Connector ID you requested.",
   "Hint: confirm --id matches the Connector this machine was enrolled to run. To change that identity, deliberately enroll a fresh state directory with a token created for the correct Connector ID; otherwise ask your Zarn administrator to grant access.", false},
  // 6
  {{&zarn::ErrConnectorResourceIdentityConflict}, "The Zarn platform refused this Connector resource request because of an identity conflict.",
   "Hint: if this happened after zarn delete, repeat zarn delete <CRID> --yes with the deleted resource's CRID, then try publishing again. If you no longer have that CRID, publish with a different --id. For other conflicts, keep the local state unchanged and contact your Zarn administrator or Ombrix support.", false},
  // 7
  {{&zarn::ErrConnectorResourceQuotaExceeded}, "Your Zarn account has reached a plan limit.",
   "Hint: limits apply to the account across all API keys. Run zarn list --status active to check resources; use zarn delete <CRID> to delete one you no longer need. For monthly data usage or plan changes, contact your Zarn administrator or Ombrix support. Monthly data limits reset at the next calendar month (UTC).", false},
  // 8
  {{&zarn::ErrConnectorResourceRateLimited, &zarn::ErrConnectorResourceTemporarilyUnavailable}, "The Zarn platform couldn't set up this Connector's resource right now.",
   "Hint: run the same command again after a short wait. The CLI saved the exact request and will safely replay it; if the problem persists, check this machine's outbound network access and contact Ombrix support.", false},
  // 9
  {{&zarn::ErrInvalidNativeConnectorResourceResponse}, "The Zarn platform answered this Connector's resource request in a way this version can't accept, so it stopped instead of guessing.",
   "Hint: this is a problem on the Zarn platform side, not on this machine. Keep the state directory unchanged and contact Ombrix support.", false},
};

// Rows 1 to 3 belong to the share daemon's configuration, all others to the agent runtime;
// rows 22 and 28 are two different error values with one text.
const postureRow kConnectorRows[] = {
  // 1
  {{}, "Zarn can't start local sharing while this process is configured to use an HTTP proxy.",
   "Hint: unset the lowercase http_proxy environment variable for this command, then retry.", false, "Zarn local sharing requires direct egress"},
  // 2
  {{&local::hub::ErrHubConfiguration}, "This Zarn CLI is missing required built-in connection settings, so local sharing can't start.",
   "Hint: install or reinstall an official Zarn release. For a custom deployment, use the release supplied by your Zarn administrator.", false},
  // 3
  {{}, "This Connector's saved account binding is missing or invalid, so it can't start.",
   "Hint: update to the latest Zarn CLI and sign in again. Do not add cloud or database settings, and do not edit the Connector state files.", true, "Zarn Connector native session configuration"},
  // 4
  {{&zarn::ErrDeviceCredentialMissing, &zarn::ErrAgentCredentialRecoveryRequired}, "This machine's saved Zarn device credential cannot be used safely.",
   "Hint: keep the local Connector state unchanged and run `zarn login` with a current Zarn API key. If the problem continues, wait a short time, retry, and contact Ombrix support.", false},
  // 5
  {{&zarn::ErrEndpointNeverReplied}, "The Zarn platform did not answer this Connector before the network timeout.",
   "Hint: keep the local Connector state unchanged, check this machine's outbound network access, and retry after a short wait. Contact Ombrix support if the problem continues.", false},
  // 6
  {{&zarn::ErrRecoveryCredentialRejected}, "The Zarn platform refused the account credential used to recover this registered device.",
   "Hint: run `zarn login` with a current Zarn API key. If Zarn accepts that key but recovery is still refused, keep the local Connector state unchanged, wait a short time, retry, and then contact Ombrix support if it continues.", false},
  // 7
  {{&zarn::ErrCredentialRecoveryIdentityRejected}, "The Zarn platform could not verify this registered device for credential recovery.",
   "Hint: keep the local Connector state unchanged and run `zarn login` with the account that owns this device. If the problem continues, contact Ombrix support.", false},
  // 8
  {{&zarn::ErrRevokeCurrentCredentialBeforeRecovery}, "The Zarn platform reports that this device credential is still active, so it did not replace it.",
   "Hint: do not delete or edit the local Connector state. Retry once, then contact Ombrix support if the platform still reports conflicting device state.", false},
  // 9
  {{&zarn::ErrCredentialRecoveryHorizonExpired}, "The safe recovery period for this registered device has ended.",
   "Hint: keep the local Connector state unchanged and contact Ombrix support to recover or deliberately reprovision this device.", false},
  // 10
  {{&zarn::ErrCredentialRecoveryCandidateConflict}, "The saved replacement credential conflicts with the platform's current recovery state, so Zarn stopped safely.",
   "Hint: do not delete or edit the local Connector state. Contact Ombrix support before you retry or reprovision this device.", false},
  // 11
  {{&zarn::ErrCredentialRecoveryCandidatePersistence}, "Zarn could not safely save the replacement credential on this machine, so recovery stopped.",
   "Hint: check free disk space and access to the Zarn state directory, then retry without deleting or editing the saved Connector state.", false},
  // 12
  {{&zarn::ErrCredentialRecoveryRequestRejected, &zarn::ErrCredentialRecoveryResponseInvalid}, "The Zarn platform and this CLI did not agree on the registered-device recovery response, so Zarn stopped safely.",
   "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if it continues.", false},
  // 13
  {{&zarn::ErrCredentialRecoveryUnavailable, &zarn::ErrCredentialRecoveryRateLimited, &zarn::ErrCredentialReplacementUnavailable, &zarn::ErrCredentialRecoveryOperatorRequired, &zarn::ErrCredentialRecoveryGrantRejected, &zarn::ErrCredentialRecoveryRetryRequired, &zarn::ErrCredentialRecoveredRefreshAssignment}, "The Zarn platform could not finish registered-device recovery right now.",
   "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will resume the saved recovery safely; contact Ombrix support if it continues.", false},
  // 14
  {{&zarn::ErrInvalidRegisterConfig}, "Zarn could not start this Connector's device enrollment because the CLI's local enrollment settings are invalid.",
   "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the problem continues.", false},
  // 15
  {{&zarn::ErrAgentBindingPersistence, &zarn::ErrNativeCompletionCandidateDurability, &zarn::ErrAgentStateSetupLock}, "Zarn could not safely save this Connector's device enrollment state on this machine, so it stopped.",
   "Hint: keep the local Connector state unchanged, make sure no other Zarn command is changing it, and check free disk space and directory access before you retry.", false},
  // 16
  {{&zarn::ErrAssignedCellRegistrationRecoveryRequired, &zarn::ErrRegistrationRateLimited, &zarn::ErrAssignmentTicketExpired, &zarn::ErrRegistrationCompletionUnavailable, &zarn::ErrRegistrationCompletionRecoveryRequired}, "This Connector's device enrollment did not finish before its safe retry period ended.",
   "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will safely resume the saved enrollment.", false},
  // 17
  {{&zarn::ErrRegistrationKeyRejected}, "The Zarn platform didn't accept this machine's enrollment token.",
   "Hint: confirm this command uses the intended Zarn endpoint, sign in again with `zarn login`, and retry. If the platform still rejects the new credential, contact Ombrix support.", false},
  // 18
  {{&zarn::ErrBootstrapSetupKeyConsumed}, "The enrollment token this machine presented has already been used. Enrollment tokens work exactly once.",
   "Hint: run the command again so Zarn can mint a fresh enrollment credential. Do not delete the local state directory; if this repeats, sign in again with `zarn login` and contact Ombrix support.", false},
  // 19
  {{&zarn::ErrRegistrationCompletionIdentityRejected}, "The Zarn platform could not verify this Connector during device enrollment.",
   "Hint: keep the local Connector state unchanged, run `zarn login` with a current API key for the owning account, and retry. Contact Ombrix support if it continues.", false},
  // 20
  {{&zarn::ErrAgentIdentityConflict, &zarn::ErrRegistrationCompletionCredentialConflict}, "This Connector's local identity conflicts with the platform's current device enrollment state, so Zarn stopped safely.",
   "Hint: do not delete or edit the local Connector state. Contact Ombrix support before you retry or enroll this machine again.", false},
  // 21
  {{&zarn::ErrRegistrationInputInvalid, &zarn::ErrRegistrationCompletionRequestRejected}, "The Zarn platform refused this Connector's device enrollment request.",
   "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the platform still refuses the request.", false},
  // 22
  {{&zarn::ErrAgentRegistrationDisabled}, "The Zarn platform isn't accepting new Connector enrollments here right now.",
   "Hint: enrollment is turned off on the platform side, so no change on this machine — including a new token — will change the answer. Ask your Zarn administrator to enable Connector enrollment for this account, then run the command again.", false},
  // 23
  {{&zarn::ErrDeviceKeyQuotaExceeded}, "This Zarn account has reached its limit on active device credentials for Connector enrollment.",
   "Hint: ask your Zarn administrator to revoke an unused device credential or raise the limit, then run the command again.", false},
  // 24
  {{&zarn::ErrAssignmentTicketInvalid, &zarn::ErrRegistrationReplyMalformed, &zarn::ErrRegistrationKeyKindDisallowed}, "The Zarn platform and this CLI did not agree on this Connector's device enrollment, so Zarn stopped safely.",
   "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the problem continues.", false},
  // 25
  {{&zarn::ErrEnrollmentTokenConsumed}, "The enrollment token this machine presented has already been used. Enrollment tokens work exactly once.",
   "Hint: run the command again so Zarn can mint a fresh enrollment credential. Do not delete the local state directory; if this repeats, sign in again with `zarn login` and contact Ombrix support.", true},
  // 26
  {{&zarn::ErrAssignmentEnrollmentKeyRejected}, "The Zarn platform didn't accept this machine's enrollment token.",
   "Hint: confirm this command uses the intended Zarn endpoint, sign in again with `zarn login`, and retry. If the platform still rejects the new credential, contact Ombrix support.", true},
  // 27
  {{&zarn::ErrAssignmentRequestRejected}, "The Zarn platform refused this Connector's enrollment request.",
   "Hint: confirm --id names a Connector this account can use, or omit --id to use the stable ID Zarn generates for this machine and local app. Then run the command again.", false},
  // 28
  {{&zarn::ErrAssignmentRegistrationDisabled}, "The Zarn platform isn't accepting new Connector enrollments here right now.",
   "Hint: enrollment is turned off on the platform side, so no change on this machine — including a new token — will change the answer. Ask your Zarn administrator to enable Connector enrollment for this account, then run the command again.", true},
  // 29
  {{&zarn::ErrAssignmentIdentityRejected}, "The Zarn platform refused the Connector identity this machine presented.",
   "Hint: the stored identity may have been removed from your account, or ZARN_CONNECTOR_AGENT_ID may name an identity this account doesn't own. Remove that override if you set it, sign in again with `zarn login`, and retry. Do not edit or delete the local state files.", true},
  // 30
  {{&zarn::ErrAgentAssignmentQuotaExceeded}, "Your Zarn account has reached its limit on enrolled Connectors, so this machine can't be added.",
   "Hint: retire a Connector you no longer use in the Zarn dashboard, or ask your Zarn administrator to raise the limit, then run the command again.", true},
  // 31
  {{&zarn::ErrAssignmentRateLimited, &zarn::ErrCellAssignmentUnavailable, &zarn::ErrCellReassignmentInProgress, &zarn::ErrCellAssignmentRecoveryRequired}, "The Zarn platform couldn't give this Connector its platform assignment right now — it's busy, moving capacity, or briefly unreachable from this machine.",
   "Hint: this is usually temporary and nothing on this machine needs to change. Run the same command again in a few minutes; if it keeps happening, check this machine's outbound network access and contact Ombrix support.", true},
  // 32
  {{&zarn::ErrAssignmentLeaseExpired}, "This Connector's Zarn platform assignment has expired and wasn't renewed.",
   "Hint: run the same command again — a Connector renews its own assignment at startup. If it keeps expiring, check this machine's clock and its outbound network access.", true},
  // 33
  {{&zarn::ErrAssignmentResponseInvalid}, "The Zarn platform answered this Connector's enrollment request in a way this version can't accept, so it stopped instead of guessing.",
   "Hint: this is a problem on the Zarn platform side, not on this machine, and running the command again won't clear it. Contact Ombrix support with the detail above.", true},
};

const postureRow* findRow(std::span<const postureRow> rows, const base::Error& err) {
  for (const postureRow& row : rows) {
    for (const base::Kind* k : row.kinds) {
      if (base::Is(err, *k)) return &row;
    }
  }
  return nullptr;
}

std::string indent(std::string_view s) { return "  " + std::string(s); }

class hintedError final : public base::ErrorValue {
 public:
  hintedError(base::Error err, std::string hint) : err_(std::move(err)), hint_(std::move(hint)) {}
  std::string Message() const override { return err_.Message() + "\n\n" + indent(hint_); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  const base::Error& err() const { return err_; }
  const std::string& hint() const { return hint_; }

 private:
  base::Error err_;
  std::string hint_;
};

// An empty line and the dimmed hint.
void hintBlock(const Printer& p, Lines& lines, std::string_view hint) {
  lines.emplace_back();
  lines.push_back(indent(p.dim(hint)));
}

// The request-ID line, when a service error with a request identifier is in the chain.
void requestIDLine(const Printer& p, Lines& lines, const base::Error& err) {
  const api::Error* e = base::As<api::Error>(err);
  if (e == nullptr || e->RequestID.empty()) return;
  lines.push_back(indent(p.dim("Request ID: " + e->RequestID)));
}

Lines headlineWithHint(const Printer& p, std::string_view headline, std::string_view hint) {
  Lines lines{p.errorLabel() + " " + std::string(headline)};
  hintBlock(p, lines, hint);
  return lines;
}

// Family 1: a directory on the way to the state that others may write to, and a Linux session
// without a systemd user manager for the background daemon.
std::optional<Lines> hostErrorLines(const Printer& p, const base::Error& err) {
  if (base::Is(err, connector::service::ErrNoSystemdUserManager)) {
    Lines lines = headlineWithHint(
        p, "This Linux session can't reach a systemd user manager, so Zarn can't keep sharing in the background.",
        "Hint: run `zarn publish <url> --foreground` to share from this terminal, or have your own process "
        "supervisor run `zarn daemon run --supervision external`.");
    // What an external supervisor must give every command it runs, which no other message says.
    lines.push_back(indent(
        p.dim("An external supervisor hands each command the state's 32-byte key on a pipe or socket (not a file): "
              "`OMBRIX_KEY_PROVIDER=local-key ZARN_DAEMON_SUPERVISION=external OMBRIX_LOCAL_KEY_FD=9 zarn daemon run "
              "9< <(cat key)`; see `zarn daemon run --help`.")));
    return lines;
  }
  const state::UnsafeDirectoryError* unsafe = base::As<state::UnsafeDirectoryError>(err);
  if (unsafe == nullptr) return std::nullopt;
  std::string hint = base::Sprintf("Hint: run `chmod go-w %s`, then retry.", unsafe->Dir);
  if (unsafe->ContainsStateDir) {
    hint += " Or set ZARN_CONNECTOR_STATE_DIR (or XDG_STATE_HOME) to a directory you own that other users can't "
            "write to.";
  }
  return headlineWithHint(
      p,
      base::Sprintf("Other users can write to %s (mode %04o), so Zarn can't safely keep its files under it.",
                    unsafe->Dir, static_cast<unsigned>(unsafe->Mode & 0777)),
      hint);
}

// A sealed state directory that the local key handed over does not open. Without this the
// enrollment row below would blame the CLI's settings and send the user to an update.
std::optional<Lines> stateKeyLines(const Printer& p, const base::Error& err) {
  if (!base::Is(err, connector::agentstate::ErrLocalKeyDoesNotOpen)) return std::nullopt;
  return headlineWithHint(
      p, "The key given on OMBRIX_LOCAL_KEY_FD does not open this Zarn state directory.",
      "Hint: the state directory was left untouched. Run the command again with the 32-byte key this directory "
      "was sealed with; that key still opens it. If you meant another state directory, set "
      "ZARN_CONNECTOR_STATE_DIR to it.");
}

// Family 6, in this order: the first four wrap the last, directly or through one another.
std::optional<Lines> signInLines(const Printer& p, const base::Error& err) {
  struct Row {
    std::function<bool(const base::Error&)> match;
    const char* headline;
    const char* hint;
  };
  static const Row kRows[] = {
      {[](const base::Error& e) { return base::Is(e, auth::ErrRecoveryNeedsNewState()); },
       "Account recovery needs a new device state directory.",
       "Hint: keep existing state intact. Run `ZARN_CONNECTOR_STATE_DIR=~/.zarn-recovered zarn account recover` "
       "with an unused directory."},
      {[](const base::Error& e) { return base::Is(e, auth::ErrExternalStateNotEnrolled()); },
       "This state directory has no enrolled device.",
       "Hint: enroll this state directory first with `zarn login --anonymous` or `zarn login "
       "--enrollment-token-file <path>` under `--supervision external`."},
      {[](const base::Error& e) { return base::Is(e, auth::ErrExternallySupervisedRecovery()); },
       "This device cannot recover access with its current credential.",
       "Hint: keep this state directory intact. The supervising app can restore its saved copy of this state, or "
       "enroll a new state directory with `zarn login --anonymous` or `zarn login --enrollment-token-file <path>` "
       "under `--supervision external`."},
      {[](const base::Error& e) { return base::Is(e, auth::ErrAnonymousRecoveryNeedsAccount()); },
       "This device cannot recover access with its current credential.",
       "Hint: keep existing state intact. If you linked an account, run `zarn account recover` with a new "
       "ZARN_CONNECTOR_STATE_DIR. Otherwise restore a saved copy of this device state; a new identity cannot "
       "recover these resources."},
      {[](const base::Error& e) { return base::Is(e, auth::ErrNoAPIKey); }, "This machine is not enrolled with Zarn.",
       "Hint: run `zarn login`, or set ZARN_API_KEY for one-time device enrollment."},
  };
  for (const Row& row : kRows) {
    if (row.match(err)) return headlineWithHint(p, row.headline, row.hint);
  }
  return std::nullopt;
}

// Family 7: the refusal for a device without an identity (which wraps the plain one) first.
std::optional<Lines> fetchRefusalLines(const Printer& p, const base::Error& err) {
  if (base::Is(err, consume::ErrCRIDNotFoundNoIdentity())) {
    return headlineWithHint(
        p, consume::ErrCRIDNotFound.Text(),
        "Hint: the CRID may be mistyped, the resource may have been removed, or this device may not be allowed to "
        "open it. If the resource is private, the publisher must allow this device, and this device has no "
        "identity yet. Run `zarn whoami -o json` to create one, then send the publisher the device public key it "
        "shows. Some public resources open only on their owner's devices.");
  }
  if (!base::Is(err, consume::ErrCRIDNotFound)) return std::nullopt;
  return headlineWithHint(
      p, consume::ErrCRIDNotFound.Text(),
      "Hint: the CRID may be mistyped, the resource may have been removed, or this device may not be allowed to "
      "open it. If the resource is private, send the publisher this device's public key from `zarn whoami -o "
      "json` so they can allow it. Some public resources open only on their owner's devices.");
}

// The code of a refusal of the Connector resource lookup in the chain, when it is five digits.
std::optional<std::string> connectorResourceCode(const base::Error& err) {
  const zarn::ConnectorResourceDiscoveryError* refusal = base::As<zarn::ConnectorResourceDiscoveryError>(err);
  if (refusal == nullptr || refusal->Code.size() != 5) return std::nullopt;
  for (char c : refusal->Code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return refusal->Code;
}

// Family 8: the connector-resource table, then the connector and enrollment table.
std::optional<Lines> connectorErrorLines(const Printer& p, const base::Error& err) {
  if (const postureRow* row = findRow(kConnectorResourceRows, err)) {
    Lines lines{p.errorLabel() + " " + row->headline};
    if (std::optional<std::string> code = connectorResourceCode(err)) {
      lines.emplace_back();
      lines.push_back(indent(p.dim("Error code: " + *code)));
    }
    hintBlock(p, lines, row->hint);
    return lines;
  }
  if (const postureRow* row = findRow(kConnectorRows, err)) {
    Lines lines{p.errorLabel() + " " + row->headline};
    if (row->ownText) {
      lines.emplace_back();
      std::string text = err.Message();
      for (std::string_view piece : base::Split(text, "\n")) lines.push_back(indent(piece));
    }
    hintBlock(p, lines, row->hint);
    return lines;
  }
  return std::nullopt;
}

// Family 9: the first error in the chain that offers a sentence for the user.
std::optional<Lines> userMessageLines(const Printer& p, const base::Error& err) {
  const exitcode::UserMessenger* m = base::As<exitcode::UserMessenger>(err);
  if (m == nullptr) return std::nullopt;
  Lines lines{p.errorLabel() + " " + m->UserMessage()};
  requestIDLine(p, lines, err);
  return lines;
}

}  // namespace

std::string waitInWords(uint64_t seconds) {
  auto count = [](uint64_t n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
  };
  if (seconds < 60) return count(seconds, "second");
  uint64_t minutes = (seconds + 59) / 60;
  if (minutes < 60) return count(minutes, "minute");
  uint64_t hours = minutes / 60, rest = minutes % 60;
  if (rest == 0) return count(hours, "hour");
  return count(hours, "hour") + " " + count(rest, "minute");
}

std::optional<std::string> errorHint(const api::Error& e) {
  std::string code = base::ToLowerASCII(e.Code);
  if (e.StatusCode == 429 && e.Code == "rate_limited" &&
      e.Detail == "Too many consumer emails were requested; retry later") {
    return "Hourly email limits apply per recipient, resource, and account, plus a limit shared with other "
           "customers. The server does not identify which limit was reached. Retry after the next UTC hour begins. "
           "These email limits apply equally to all account tiers.";
  }
  if (e.AgentEnrollmentScopeRequired()) {
    return "Hint: log in with an API key that includes zarn:agent. The CLI uses it only to mint a one-time device "
           "enrollment credential.";
  }
  if (e.ConnectorEnrollmentScopeRequired()) {
    return "Hint: this registered device is not allowed to publish local apps. Contact your Zarn administrator.";
  }
  if (code == "revoked") {
    return "Hint: this resource was deleted. Deleted resources can no longer be shared; publish the target again "
           "to get a new CRID.";
  }
  if (code == "resource_tombstoned") {
    return "Hint: this resource was permanently retired and can never be shared again. Publish the target again to "
           "get a new CRID.";
  }
  if (code == "insufficient_scope") {
    return "Hint: your API key isn't allowed to request access links. Ask your Zarn administrator for a key with "
           "the zarn:resolve scope (it allows sharing resources by CRID).";
  }
  if (code == "account_frozen") {
    return "Hint: your Zarn account is frozen, so requests are paused even though your API key is valid. Contact "
           "your Zarn administrator or Ombrix support to restore the account.";
  }
  if (code == "api_key_expired") {
    return "Hint: this API key has expired. Create a new key in the Zarn dashboard and run `zarn login` again.";
  }
  if (code == "api_key_invalid") {
    return "Hint: the Zarn service doesn't recognize this API key. Re-copy it from the Zarn dashboard, then run "
           "`zarn login` again (or update ZARN_API_KEY if that's where it lives).";
  }
  if (code == "quota_exceeded") {
    return "Hint: if this device is not linked to an account, run `zarn account setup`. For account plan limits, "
           "see " +
           std::string(zarn::kPricingPageURL) + ".";
  }
  if (e.ShareNotFound()) {
    return "Hint: the CRID may be mistyped, the resource may have been removed, or this device may not be allowed "
           "to open it. If the resource is private, send the publisher this device's public key from `zarn whoami "
           "-o json` so they can allow it. A public resource opens on other devices only where the deployment "
           "offers it. The deployment this release ships does not offer it yet.";
  }
  if (e.StatusCode == 401) {
    return "Hint: the service rejected this device identity. Run `zarn login` with a current account API key.";
  }
  if (e.StatusCode == 404 || e.StatusCode == 410) {
    return "Hint: the CRID may be mistyped, expired, or no longer published. Ask whoever shared it for a current "
           "one.";
  }
  if (e.StatusCode == 429 && e.RetryAfter > 0) return base::Sprintf("Retry after %ds.", e.RetryAfter);
  return std::nullopt;
}

std::vector<std::string> apiProblemLines(const Printer& p, const api::Error& e) {
  std::string title = e.Title.empty() ? "the Zarn service reported a problem" : e.Title;
  Lines lines{base::Sprintf("%s %s (HTTP %d)", p.errorLabel(), title, e.StatusCode)};
  if (!e.Detail.empty() && e.Detail != title) {
    lines.emplace_back();
    lines.push_back(indent(e.Detail));
  }
  if (!e.InvalidFields.empty()) {
    lines.emplace_back();
    lines.push_back("  Invalid fields:");
    // A std::map is in ascending byte order of its keys.
    for (const auto& [name, message] : e.InvalidFields) lines.push_back(base::Sprintf("    %s: %s", name, message));
  }
  return lines;
}

std::vector<std::string> apiErrorLines(const Printer& p, const api::Error& e) {
  Lines lines = apiProblemLines(p, e);
  if (std::optional<std::string> hint = errorHint(e)) hintBlock(p, lines, *hint);
  if (!e.RequestID.empty()) lines.push_back(indent(p.dim("Request ID: " + e.RequestID)));
  return lines;
}

base::Error WithHint(const base::Error& err, std::string_view hint) {
  if (!err) return err;
  return base::MakeError<hintedError>(err, std::string(hint));
}

std::vector<std::string> renderErrorLines(const Printer& p, const base::Error& err) {
  // A hint reached only through wrappers that add no text of their own follows the lines of the
  // error it was added to. Deeper inside a longer text it stays part of that text.
  if (const hintedError* hinted = base::As<hintedError>(err); hinted != nullptr && hinted->Message() == err.Message()) {
    Lines lines = renderErrorLines(p, hinted->err());
    lines.emplace_back();
    lines.push_back(indent(hinted->hint()));
    return lines;
  }
  if (std::optional<Lines> l = hostErrorLines(p, err)) return *l;
  if (std::optional<Lines> l = stateKeyLines(p, err)) return *l;
  const api::Error* service = base::As<api::Error>(err);
  if (service != nullptr && base::ToLowerASCII(service->Code) == "connector_stopped") {
    return headlineWithHint(p, "This Zarn Connector is stopped.", "Hint: run `zarn start <CRID>`, then try again.");
  }
  if (base::Is(err, zarn::ErrTemporaryAccessLinksDisabled)) {
    return {p.errorLabel() +
            " Temporary access links aren't available from this Zarn endpoint right now. The resource may exist, "
            "but this environment isn't serving links for it yet. Try again later, or check that you're using the "
            "endpoint this CRID was published to."};
  }
  // Families 4 (publish access conflicts) and 5 (access-request errors) render the typed errors
  // of the service client's publishing and access-request calls once it declares them.
  if (std::optional<Lines> l = signInLines(p, err)) return *l;
  if (std::optional<Lines> l = fetchRefusalLines(p, err)) return *l;
  if (std::optional<Lines> l = connectorErrorLines(p, err)) return *l;
  if (std::optional<Lines> l = userMessageLines(p, err)) return *l;
  // A removal of approved people that stopped part-way: who lost access, what failed, what is next.
  if (const auto* removal = base::As<api::PasskeyRemovalError>(err)) return {p.errorLabel() + " " + removal->Message()};
  if (service != nullptr) return apiErrorLines(p, *service);
  return {p.errorLabel() + " " + err.Message()};
}

void RenderError(Writer* w, const base::Error& err, bool color) {
  if (w == nullptr || !err) return;
  Printer p;
  p.err = w;
  p.color = color;
  std::string text;
  for (const std::string& line : renderErrorLines(p, err)) {
    text += api::Redact(line);
    text += '\n';
  }
  (void)w->Write(text);
}

}  // namespace cli::output
