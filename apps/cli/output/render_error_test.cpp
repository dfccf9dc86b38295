#include "connector/service/systemd_user.h"
#include "apps/cli/output/render_error.h"

#include <gtest/gtest.h>

#include <sstream>

#include "apps/cli/api/service_error.h"
#include "apps/cli/auth/auth.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/consume/errors.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/errors.h"

namespace cli::output {
namespace {

namespace zarn = sdk::zarn;

struct apiSpec {
  int64_t status = 0;
  std::string code = {}, title = {}, detail = {}, requestID = {};
  std::map<std::string, std::string> fields = {};
  uint64_t retryAfter = 0;
  bool shareNotFound = false;
};

base::Error serviceError(const apiSpec& s) {
  api::Error e;
  e.StatusCode = s.status;
  e.Code = s.code;
  e.Title = s.title;
  e.Detail = s.detail;
  e.RequestID = s.requestID;
  e.InvalidFields = s.fields;
  e.RetryAfter = s.retryAfter;
  e.SetShareNotFound(s.shareNotFound);
  return base::Error(std::make_shared<const api::Error>(std::move(e)));
}

std::string render(const base::Error& err, bool color = false) {
  std::ostringstream s;
  OStreamWriter w(&s);
  RenderError(&w, err, color);
  return s.str();
}

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (std::string_view l : ls) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

TEST(RenderErrorTest, Families) {
  base::Error userMessage = base::MakeError<exitcode::invalidInputError>(
      "that CRID is malformed", serviceError({.status = 400, .requestID = "req-9"}));
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"unsafe directory holding the state directory, before everything",
       base::Errorf("open: %w", base::MakeError<local::state::UnsafeDirectoryError>(
                                    "/home/ann", 0757, true, serviceError({.status = 409, .code = "connector_stopped"}))),
       lines({"Error: Other users can write to /home/ann (mode 0757), so Zarn can't safely keep its files under it.",
              "",
              "  Hint: run `chmod go-w /home/ann`, then retry. Or set ZARN_CONNECTOR_STATE_DIR (or XDG_STATE_HOME) to "
              "a directory you own that other users can't write to."})},
      {"unsafe directory elsewhere",
       base::MakeError<local::state::UnsafeDirectoryError>(
           "/srv/x", 0775, false, base::NewError("directory component /srv/x has unsafe mode 0775")),
       lines({"Error: Other users can write to /srv/x (mode 0775), so Zarn can't safely keep its files under it.", "",
              "  Hint: run `chmod go-w /srv/x`, then retry."})},
      {"no systemd user manager for the background daemon",
       base::Errorf("ensure share daemon: %w",
                    base::Errorf("%w: %w", connector::service::ErrNoSystemdUserManager, base::NewError("bus"))),
       lines({"Error: This Linux session can't reach a systemd user manager, so Zarn can't keep sharing in the "
              "background.",
              "",
              "  Hint: run `zarn publish <url> --foreground` to share from this terminal, or have your own process "
              "supervisor run `zarn daemon run --supervision external`.",
              "  An external supervisor hands each command the state's 32-byte key on a pipe or socket (not a "
              "file): `OMBRIX_KEY_PROVIDER=local-key ZARN_DAEMON_SUPERVISION=external OMBRIX_LOCAL_KEY_FD=9 zarn "
              "daemon run 9< <(cat key)`; see `zarn daemon run --help`."})},
      {"connector stopped, any case, before the problem lines",
       base::Errorf("start: %w", serviceError({.status = 409, .code = "Connector_Stopped", .title = "Conflict"})),
       lines({"Error: This Zarn Connector is stopped.", "", "  Hint: run `zarn start <CRID>`, then try again."})},
      {"temporary links disabled", base::Errorf("share: %w", zarn::ErrTemporaryAccessLinksDisabled),
       lines({"Error: Temporary access links aren't available from this Zarn endpoint right now. The resource may "
              "exist, but this environment isn't serving links for it yet. Try again later, or check that you're "
              "using the endpoint this CRID was published to."})},
      {"recovery needs new state", auth::ErrRecoveryNeedsNewState(),
       lines({"Error: Account recovery needs a new device state directory.", "",
              "  Hint: keep existing state intact. Run `ZARN_CONNECTOR_STATE_DIR=~/.zarn-recovered zarn account "
              "recover` with an unused directory."})},
      {"external state not enrolled", auth::ErrExternalStateNotEnrolled(),
       lines({"Error: This state directory has no enrolled device.", "",
              "  Hint: enroll this state directory first with `zarn login --anonymous` or `zarn login "
              "--enrollment-token-file <path>` under `--supervision external`."})},
      {"externally supervised recovery before the anonymous one", auth::ErrExternallySupervisedRecovery(),
       lines({"Error: This device cannot recover access with its current credential.", "",
              "  Hint: keep this state directory intact. The supervising app can restore its saved copy of this "
              "state, or enroll a new state directory with `zarn login --anonymous` or `zarn login "
              "--enrollment-token-file <path>` under `--supervision external`."})},
      {"anonymous recovery", auth::ErrAnonymousRecoveryNeedsAccount(),
       lines({"Error: This device cannot recover access with its current credential.", "",
              "  Hint: keep existing state intact. If you linked an account, run `zarn account recover` with a new "
              "ZARN_CONNECTOR_STATE_DIR. Otherwise restore a saved copy of this device state; a new identity cannot "
              "recover these resources."})},
      {"no API key", base::Errorf("whoami: %w", auth::ErrNoAPIKey),
       lines({"Error: This machine is not enrolled with Zarn.", "",
              "  Hint: run `zarn login`, or set ZARN_API_KEY for one-time device enrollment."})},
      {"fetch refusal", base::Errorf("get: %w", consume::ErrCRIDNotFound),
       lines({"Error: this CRID was not found, or this device is not allowed to open it", "",
              "  Hint: the CRID may be mistyped, the resource may have been removed, or this device may not be "
              "allowed to open it. If the resource is private, send the publisher this device's public key from "
              "`zarn whoami -o json` so they can allow it. Some public resources open only on their owner's "
              "devices."})},
      {"fetch refusal of a device without an identity", base::Errorf("get: %w", consume::ErrCRIDNotFoundNoIdentity()),
       lines({"Error: this CRID was not found, or this device is not allowed to open it", "",
              "  Hint: the CRID may be mistyped, the resource may have been removed, or this device may not be "
              "allowed to open it. If the resource is private, the publisher must allow this device, and this "
              "device has no identity yet. Run `zarn whoami -o json` to create one, then send the publisher the "
              "device public key it shows. Some public resources open only on their owner's devices."})},
      {"user message with the request ID", userMessage,
       lines({"Error: that CRID is malformed", "  Request ID: req-9"})},
      {"service error example", serviceError({.status = 401, .code = "api_key_expired", .title = "Unauthorized",
                                              .requestID = "R"}),
       lines({"Error: Unauthorized (HTTP 401)", "",
              "  Hint: this API key has expired. Create a new key in the Zarn dashboard and run `zarn login` again.",
              "  Request ID: R"})},
      {"detail equal to the title", serviceError({.status = 500, .title = "Boom", .detail = "Boom"}),
       lines({"Error: Boom (HTTP 500)"})},
      {"no title, no detail", serviceError({.status = 502}),
       lines({"Error: the Zarn service reported a problem (HTTP 502)"})},
      {"detail and sorted invalid fields",
       serviceError({.status = 422, .title = "Invalid", .detail = "two fields", .fields = {{"z", "late"}, {"a", "early"}}}),
       lines({"Error: Invalid (HTTP 422)", "", "  two fields", "", "  Invalid fields:", "    a: early",
              "    z: late"})},
      {"quota names the pricing page", serviceError({.status = 403, .code = "QUOTA_EXCEEDED", .title = "Forbidden"}),
       lines({"Error: Forbidden (HTTP 403)", "",
              "  Hint: if this device is not linked to an account, run `zarn account setup`. For account plan "
              "limits, see https://zarn.dev/pricing."})},
      {"consumer e-mail limit", serviceError({.status = 429, .code = "rate_limited", .title = "Too Many Requests",
                                              .detail = "Too many consumer emails were requested; retry later",
                                              .retryAfter = 30}),
       lines({"Error: Too Many Requests (HTTP 429)", "", "  Too many consumer emails were requested; retry later", "",
              "  Hourly email limits apply per recipient, resource, and account, plus a limit shared with other "
              "customers. The server does not identify which limit was reached. Retry after the next UTC hour "
              "begins. These email limits apply equally to all account tiers."})},
      {"retry-after", serviceError({.status = 429, .title = "Slow down", .retryAfter = 61}),
       lines({"Error: Slow down (HTTP 429)", "", "  Retry after 61s."})},
      {"share not found before the 404 hint", serviceError({.status = 404, .title = "Not Found", .shareNotFound = true}),
       lines({"Error: Not Found (HTTP 404)", "",
              "  Hint: the CRID may be mistyped, the resource may have been removed, or this device may not be "
              "allowed to open it. If the resource is private, send the publisher this device's public key from "
              "`zarn whoami -o json` so they can allow it. A public resource opens on other devices only where the "
              "deployment offers it. The deployment this release ships does not offer it yet."})},
      {"gone", serviceError({.status = 410, .title = "Gone"}),
       lines({"Error: Gone (HTTP 410)", "",
              "  Hint: the CRID may be mistyped, expired, or no longer published. Ask whoever shared it for a current "
              "one."})},
      {"anything else", base::NewError("read hidden input: bad terminal"),
       lines({"Error: read hidden input: bad terminal"})},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.err), c.want) << c.name;
}

TEST(RenderErrorTest, ConnectorTables) {
  struct Row {
    const base::Kind* kind;
    const char* headline;
    const char* hint;
    bool ownText;
  } rows[] = {
      {&local::state::ErrConnectorResourceVerification, "The Zarn platform's answer did not match this Connector's saved request or resource identity, so the CLI refused the answer and stopped.",
       "Hint: do not delete or edit the state file to accept a different identity. Contact Ombrix support before running this Connector again.", false},
      {&local::state::ErrConnectorResourceConflict, "The Zarn platform's answer reused an identity already saved for a different Connector ID, so the CLI kept the earlier identity and stopped.",
       "Hint: confirm each Connector uses its intended --id and state directory. Do not edit the state file to bypass this check; contact your Zarn administrator or Ombrix support.", false},
      {&local::hub::ErrHubConfiguration, "This Zarn CLI is missing required built-in connection settings, so local sharing can't start.",
       "Hint: install or reinstall an official Zarn release. For a custom deployment, use the release supplied by your Zarn administrator.", false},
      {&zarn::ErrInvalidNativeConnectorResourceRequest, "This Connector's saved resource request is invalid, so it stopped instead of sending or changing it.",
       "Hint: update to the latest Zarn CLI and run the same command again. If it still fails, do not edit the state file; contact Ombrix support.", false},
      {&zarn::ErrConnectorResourceRequestRejected, "This Connector's saved resource request is invalid, so it stopped instead of sending or changing it.",
       "Hint: update to the latest Zarn CLI and run the same command again. If it still fails, do not edit the state file; contact Ombrix support.", false},
      {&zarn::ErrConnectorResourceIdentityRejected, "The Zarn platform refused the Connector identity this machine presented.",
       "Hint: the stored identity may have been removed from your account, or ZARN_CONNECTOR_AGENT_ID may name an identity this account doesn't own. Remove that override if you set it, sign in again with `zarn login`, and retry. Do not edit or delete the local state files.", false},
      {&zarn::ErrConnectorResourceEntitlementDenied, "This Connector identity is not allowed to use the Connector ID you requested.",
       "Hint: confirm --id matches the Connector this machine was enrolled to run. To change that identity, deliberately enroll a fresh state directory with a token created for the correct Connector ID; otherwise ask your Zarn administrator to grant access.", false},
      {&zarn::ErrConnectorResourceIdentityConflict, "The Zarn platform refused this Connector resource request because of an identity conflict.",
       "Hint: if this happened after zarn delete, repeat zarn delete <CRID> --yes with the deleted resource's CRID, then try publishing again. If you no longer have that CRID, publish with a different --id. For other conflicts, keep the local state unchanged and contact your Zarn administrator or Ombrix support.", false},
      {&zarn::ErrConnectorResourceQuotaExceeded, "Your Zarn account has reached a plan limit.",
       "Hint: limits apply to the account across all API keys. Run zarn list --status active to check resources; use zarn delete <CRID> to delete one you no longer need. For monthly data usage or plan changes, contact your Zarn administrator or Ombrix support. Monthly data limits reset at the next calendar month (UTC).", false},
      {&zarn::ErrConnectorResourceRateLimited, "The Zarn platform couldn't set up this Connector's resource right now.",
       "Hint: run the same command again after a short wait. The CLI saved the exact request and will safely replay it; if the problem persists, check this machine's outbound network access and contact Ombrix support.", false},
      {&zarn::ErrConnectorResourceTemporarilyUnavailable, "The Zarn platform couldn't set up this Connector's resource right now.",
       "Hint: run the same command again after a short wait. The CLI saved the exact request and will safely replay it; if the problem persists, check this machine's outbound network access and contact Ombrix support.", false},
      {&zarn::ErrInvalidNativeConnectorResourceResponse, "The Zarn platform answered this Connector's resource request in a way this version can't accept, so it stopped instead of guessing.",
       "Hint: this is a problem on the Zarn platform side, not on this machine. Keep the state directory unchanged and contact Ombrix support.", false},
      {&zarn::ErrDeviceCredentialMissing, "This machine's saved Zarn device credential cannot be used safely.",
       "Hint: keep the local Connector state unchanged and run `zarn login` with a current Zarn API key. If the problem continues, wait a short time, retry, and contact Ombrix support.", false},
      {&zarn::ErrAgentCredentialRecoveryRequired, "This machine's saved Zarn device credential cannot be used safely.",
       "Hint: keep the local Connector state unchanged and run `zarn login` with a current Zarn API key. If the problem continues, wait a short time, retry, and contact Ombrix support.", false},
      {&zarn::ErrEndpointNeverReplied, "The Zarn platform did not answer this Connector before the network timeout.",
       "Hint: keep the local Connector state unchanged, check this machine's outbound network access, and retry after a short wait. Contact Ombrix support if the problem continues.", false},
      {&zarn::ErrRecoveryCredentialRejected, "The Zarn platform refused the account credential used to recover this registered device.",
       "Hint: run `zarn login` with a current Zarn API key. If Zarn accepts that key but recovery is still refused, keep the local Connector state unchanged, wait a short time, retry, and then contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialRecoveryIdentityRejected, "The Zarn platform could not verify this registered device for credential recovery.",
       "Hint: keep the local Connector state unchanged and run `zarn login` with the account that owns this device. If the problem continues, contact Ombrix support.", false},
      {&zarn::ErrRevokeCurrentCredentialBeforeRecovery, "The Zarn platform reports that this device credential is still active, so it did not replace it.",
       "Hint: do not delete or edit the local Connector state. Retry once, then contact Ombrix support if the platform still reports conflicting device state.", false},
      {&zarn::ErrCredentialRecoveryHorizonExpired, "The safe recovery period for this registered device has ended.",
       "Hint: keep the local Connector state unchanged and contact Ombrix support to recover or deliberately reprovision this device.", false},
      {&zarn::ErrCredentialRecoveryCandidateConflict, "The saved replacement credential conflicts with the platform's current recovery state, so Zarn stopped safely.",
       "Hint: do not delete or edit the local Connector state. Contact Ombrix support before you retry or reprovision this device.", false},
      {&zarn::ErrCredentialRecoveryCandidatePersistence, "Zarn could not safely save the replacement credential on this machine, so recovery stopped.",
       "Hint: check free disk space and access to the Zarn state directory, then retry without deleting or editing the saved Connector state.", false},
      {&zarn::ErrCredentialRecoveryRequestRejected, "The Zarn platform and this CLI did not agree on the registered-device recovery response, so Zarn stopped safely.",
       "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialRecoveryResponseInvalid, "The Zarn platform and this CLI did not agree on the registered-device recovery response, so Zarn stopped safely.",
       "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialRecoveryUnavailable, "The Zarn platform could not finish registered-device recovery right now.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will resume the saved recovery safely; contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialRecoveryRateLimited, "The Zarn platform could not finish registered-device recovery right now.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will resume the saved recovery safely; contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialReplacementUnavailable, "The Zarn platform could not finish registered-device recovery right now.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will resume the saved recovery safely; contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialRecoveryOperatorRequired, "The Zarn platform could not finish registered-device recovery right now.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will resume the saved recovery safely; contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialRecoveryGrantRejected, "The Zarn platform could not finish registered-device recovery right now.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will resume the saved recovery safely; contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialRecoveryRetryRequired, "The Zarn platform could not finish registered-device recovery right now.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will resume the saved recovery safely; contact Ombrix support if it continues.", false},
      {&zarn::ErrCredentialRecoveredRefreshAssignment, "The Zarn platform could not finish registered-device recovery right now.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will resume the saved recovery safely; contact Ombrix support if it continues.", false},
      {&zarn::ErrInvalidRegisterConfig, "Zarn could not start this Connector's device enrollment because the CLI's local enrollment settings are invalid.",
       "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the problem continues.", false},
      {&zarn::ErrAgentBindingPersistence, "Zarn could not safely save this Connector's device enrollment state on this machine, so it stopped.",
       "Hint: keep the local Connector state unchanged, make sure no other Zarn command is changing it, and check free disk space and directory access before you retry.", false},
      {&zarn::ErrNativeCompletionCandidateDurability, "Zarn could not safely save this Connector's device enrollment state on this machine, so it stopped.",
       "Hint: keep the local Connector state unchanged, make sure no other Zarn command is changing it, and check free disk space and directory access before you retry.", false},
      {&zarn::ErrAgentStateSetupLock, "Zarn could not safely save this Connector's device enrollment state on this machine, so it stopped.",
       "Hint: keep the local Connector state unchanged, make sure no other Zarn command is changing it, and check free disk space and directory access before you retry.", false},
      {&zarn::ErrAssignedCellRegistrationRecoveryRequired, "This Connector's device enrollment did not finish before its safe retry period ended.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will safely resume the saved enrollment.", false},
      {&zarn::ErrRegistrationRateLimited, "This Connector's device enrollment did not finish before its safe retry period ended.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will safely resume the saved enrollment.", false},
      {&zarn::ErrAssignmentTicketExpired, "This Connector's device enrollment did not finish before its safe retry period ended.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will safely resume the saved enrollment.", false},
      {&zarn::ErrRegistrationCompletionUnavailable, "This Connector's device enrollment did not finish before its safe retry period ended.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will safely resume the saved enrollment.", false},
      {&zarn::ErrRegistrationCompletionRecoveryRequired, "This Connector's device enrollment did not finish before its safe retry period ended.",
       "Hint: keep the local Connector state unchanged and run the same command again after a short wait. The CLI will safely resume the saved enrollment.", false},
      {&zarn::ErrRegistrationKeyRejected, "The Zarn platform didn't accept this machine's enrollment token.",
       "Hint: confirm this command uses the intended Zarn endpoint, sign in again with `zarn login`, and retry. If the platform still rejects the new credential, contact Ombrix support.", false},
      {&zarn::ErrBootstrapSetupKeyConsumed, "The enrollment token this machine presented has already been used. Enrollment tokens work exactly once.",
       "Hint: run the command again so Zarn can mint a fresh enrollment credential. Do not delete the local state directory; if this repeats, sign in again with `zarn login` and contact Ombrix support.", false},
      {&zarn::ErrRegistrationCompletionIdentityRejected, "The Zarn platform could not verify this Connector during device enrollment.",
       "Hint: keep the local Connector state unchanged, run `zarn login` with a current API key for the owning account, and retry. Contact Ombrix support if it continues.", false},
      {&zarn::ErrAgentIdentityConflict, "This Connector's local identity conflicts with the platform's current device enrollment state, so Zarn stopped safely.",
       "Hint: do not delete or edit the local Connector state. Contact Ombrix support before you retry or enroll this machine again.", false},
      {&zarn::ErrRegistrationCompletionCredentialConflict, "This Connector's local identity conflicts with the platform's current device enrollment state, so Zarn stopped safely.",
       "Hint: do not delete or edit the local Connector state. Contact Ombrix support before you retry or enroll this machine again.", false},
      {&zarn::ErrRegistrationInputInvalid, "The Zarn platform refused this Connector's device enrollment request.",
       "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the platform still refuses the request.", false},
      {&zarn::ErrRegistrationCompletionRequestRejected, "The Zarn platform refused this Connector's device enrollment request.",
       "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the platform still refuses the request.", false},
      {&zarn::ErrAgentRegistrationDisabled, "The Zarn platform isn't accepting new Connector enrollments here right now.",
       "Hint: enrollment is turned off on the platform side, so no change on this machine — including a new token — will change the answer. Ask your Zarn administrator to enable Connector enrollment for this account, then run the command again.", false},
      {&zarn::ErrDeviceKeyQuotaExceeded, "This Zarn account has reached its limit on active device credentials for Connector enrollment.",
       "Hint: ask your Zarn administrator to revoke an unused device credential or raise the limit, then run the command again.", false},
      {&zarn::ErrAssignmentTicketInvalid, "The Zarn platform and this CLI did not agree on this Connector's device enrollment, so Zarn stopped safely.",
       "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the problem continues.", false},
      {&zarn::ErrRegistrationReplyMalformed, "The Zarn platform and this CLI did not agree on this Connector's device enrollment, so Zarn stopped safely.",
       "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the problem continues.", false},
      {&zarn::ErrRegistrationKeyKindDisallowed, "The Zarn platform and this CLI did not agree on this Connector's device enrollment, so Zarn stopped safely.",
       "Hint: update to the latest Zarn CLI, keep the local Connector state unchanged, and retry. Contact Ombrix support if the problem continues.", false},
      {&zarn::ErrEnrollmentTokenConsumed, "The enrollment token this machine presented has already been used. Enrollment tokens work exactly once.",
       "Hint: run the command again so Zarn can mint a fresh enrollment credential. Do not delete the local state directory; if this repeats, sign in again with `zarn login` and contact Ombrix support.", true},
      {&zarn::ErrAssignmentEnrollmentKeyRejected, "The Zarn platform didn't accept this machine's enrollment token.",
       "Hint: confirm this command uses the intended Zarn endpoint, sign in again with `zarn login`, and retry. If the platform still rejects the new credential, contact Ombrix support.", true},
      {&zarn::ErrAssignmentRequestRejected, "The Zarn platform refused this Connector's enrollment request.",
       "Hint: confirm --id names a Connector this account can use, or omit --id to use the stable ID Zarn generates for this machine and local app. Then run the command again.", false},
      {&zarn::ErrAssignmentRegistrationDisabled, "The Zarn platform isn't accepting new Connector enrollments here right now.",
       "Hint: enrollment is turned off on the platform side, so no change on this machine — including a new token — will change the answer. Ask your Zarn administrator to enable Connector enrollment for this account, then run the command again.", true},
      {&zarn::ErrAssignmentIdentityRejected, "The Zarn platform refused the Connector identity this machine presented.",
       "Hint: the stored identity may have been removed from your account, or ZARN_CONNECTOR_AGENT_ID may name an identity this account doesn't own. Remove that override if you set it, sign in again with `zarn login`, and retry. Do not edit or delete the local state files.", true},
      {&zarn::ErrAgentAssignmentQuotaExceeded, "Your Zarn account has reached its limit on enrolled Connectors, so this machine can't be added.",
       "Hint: retire a Connector you no longer use in the Zarn dashboard, or ask your Zarn administrator to raise the limit, then run the command again.", true},
      {&zarn::ErrAssignmentRateLimited, "The Zarn platform couldn't give this Connector its platform assignment right now — it's busy, moving capacity, or briefly unreachable from this machine.",
       "Hint: this is usually temporary and nothing on this machine needs to change. Run the same command again in a few minutes; if it keeps happening, check this machine's outbound network access and contact Ombrix support.", true},
      {&zarn::ErrCellAssignmentUnavailable, "The Zarn platform couldn't give this Connector its platform assignment right now — it's busy, moving capacity, or briefly unreachable from this machine.",
       "Hint: this is usually temporary and nothing on this machine needs to change. Run the same command again in a few minutes; if it keeps happening, check this machine's outbound network access and contact Ombrix support.", true},
      {&zarn::ErrCellReassignmentInProgress, "The Zarn platform couldn't give this Connector its platform assignment right now — it's busy, moving capacity, or briefly unreachable from this machine.",
       "Hint: this is usually temporary and nothing on this machine needs to change. Run the same command again in a few minutes; if it keeps happening, check this machine's outbound network access and contact Ombrix support.", true},
      {&zarn::ErrCellAssignmentRecoveryRequired, "The Zarn platform couldn't give this Connector its platform assignment right now — it's busy, moving capacity, or briefly unreachable from this machine.",
       "Hint: this is usually temporary and nothing on this machine needs to change. Run the same command again in a few minutes; if it keeps happening, check this machine's outbound network access and contact Ombrix support.", true},
      {&zarn::ErrAssignmentLeaseExpired, "This Connector's Zarn platform assignment has expired and wasn't renewed.",
       "Hint: run the same command again — a Connector renews its own assignment at startup. If it keeps expiring, check this machine's clock and its outbound network access.", true},
      {&zarn::ErrAssignmentResponseInvalid, "The Zarn platform answered this Connector's enrollment request in a way this version can't accept, so it stopped instead of guessing.",
       "Hint: this is a problem on the Zarn platform side, not on this machine, and running the command again won't clear it. Contact Ombrix support with the detail above.", true},
  };
  for (const Row& r : rows) {
    base::Error err = base::Errorf("enroll: %w\nsecond line", *r.kind);
    std::string want = "Error: " + std::string(r.headline) + "\n";
    if (r.ownText) want += "\n  enroll: " + std::string(r.kind->Text()) + "\n  second line\n";
    want += "\n  " + std::string(r.hint) + "\n";
    EXPECT_EQ(render(err), want) << r.kind->Text();
  }
}

TEST(RenderErrorTest, ConnectorResourceRefusalCode) {
  const std::string headline = "Error: This Connector identity is not allowed to use the Connector ID you requested.\n";
  const std::string hint =
      "\n  Hint: confirm --id matches the Connector this machine was enrolled to run. To change that identity, "
      "deliberately enroll a fresh state directory with a token created for the correct Connector ID; otherwise ask "
      "your Zarn administrator to grant access.\n";
  struct Case {
    std::string code, block;
  } cases[] = {
      {"40312", "\n  Error code: 40312\n"},
      {"4031", ""},
      {"4031x", ""},
      {"403120", ""},
  };
  for (const Case& c : cases) {
    base::Error refusal = base::MakeError<zarn::ConnectorResourceDiscoveryError>(
        c.code, base::Duration(), &zarn::ErrConnectorResourceEntitlementDenied);
    EXPECT_EQ(render(base::Errorf("publish: %w", refusal)), headline + c.block + hint) << c.code;
  }
  base::Error refusal = base::MakeError<zarn::ConnectorResourceDiscoveryError>(
      "40312", base::Duration(), &zarn::ErrConnectorResourceEntitlementDenied);
  EXPECT_NE(render(refusal, true).find("\n\n  \x1b[2mError code: 40312\x1b[0m\n\n"), std::string::npos);
}

TEST(RenderErrorTest, ColourOnlyWhereItBelongs) {
  base::Error example =
      serviceError({.status = 401, .code = "api_key_expired", .title = "Unauthorized", .requestID = "R"});
  EXPECT_EQ(render(example, true),
            "\x1b[31m\x1b[1mError:\x1b[0m Unauthorized (HTTP 401)\n\n"
            "  \x1b[2mHint: this API key has expired. Create a new key in the Zarn dashboard and run `zarn login` "
            "again.\x1b[0m\n"
            "  \x1b[2mRequest ID: R\x1b[0m\n");
  EXPECT_EQ(render(base::Errorf("enroll: %w", zarn::ErrAssignmentLeaseExpired), true),
            "\x1b[31m\x1b[1mError:\x1b[0m This Connector's Zarn platform assignment has expired and wasn't renewed.\n"
            "\n  enroll: zarn: assignment lease expired\n\n"
            "  \x1b[2mHint: run the same command again — a Connector renews its own assignment at startup. If it "
            "keeps expiring, check this machine's clock and its outbound network access.\x1b[0m\n");
  EXPECT_EQ(render(base::NewError("plain"), false).find('\x1b'), std::string::npos);
}

TEST(RenderErrorTest, SecretsAreRedacted) {
  base::Error err = base::NewError(
      "POST /v1/resources/abc/access-requests/123456 failed with om_live_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCd "
      "and Bearer tok.en");
  EXPECT_EQ(render(err), "Error: POST /v1/resources/abc/access-requests/****** failed with om_*** and Bearer ***\n");
  base::Error detail = serviceError({.status = 400, .title = "Bad", .detail = "key om_live_secretsecretsecret"});
  EXPECT_EQ(render(detail), "Error: Bad (HTTP 400)\n\n  key om_***\n");
}

TEST(RenderErrorTest, WaitInWords) {
  struct Case {
    uint64_t seconds;
    std::string want;
  } cases[] = {
      {1, "1 second"},   {45, "45 seconds"}, {60, "1 minute"},          {61, "2 minutes"},
      {3600, "1 hour"},  {3700, "1 hour 2 minutes"}, {7260, "2 hours 1 minute"}, {3601, "1 hour 1 minute"},
  };
  for (const Case& c : cases) EXPECT_EQ(waitInWords(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace cli::output
