/*
 * Turns an error into an exit status by asking a fixed series of questions and taking the first
 * answer. FromError looks for the wrapper types, then for a few kinds tested by hand, then in the
 * tables of kinds, with the HTTP status of a service error consulted between the connector tables
 * and the SDK table. The helpers answer with a status and a flag; a false flag sends the error on
 * to the next step. One error can match several steps, so their order, and that of the rows, is
 * part of the result. The tables are constant and no state is kept between calls.
 */
#include "apps/cli/exitcode/exitcode.h"

#include <span>

#include "apps/cli/accessrules/definition.h"
#include "apps/cli/api/resource_settings.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/api/signin.h"
#include "apps/cli/auth/auth.h"
#include "apps/cli/config/config.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/consume/errors.h"
#include "apps/cli/cridux/errors.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "connector/agentstate/agentstate.h"
#include "connector/service/systemd_user.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"

namespace cli::exitcode {
namespace {

namespace zarn = sdk::zarn;
namespace state = local::state;
namespace daemon = local::daemon;

// A row whose kind is declared by a module that this build does not have yet.
[[maybe_unused]] constexpr Row pending(const char* text, int status) { return Row::Pending(text, status); }

// Kept apart from the other CLI kinds so that hostConditionCode can answer for these alone;
// cliSentinelCode asks here first.
const Row kHostConditions[] = {
    {state::ErrDirWritableByOthers, kConfig},
    {connector::service::ErrNoSystemdUserManager, kConfig},
};

// The first matching row wins, so order matters for an error that carries two of these kinds: one
// with both ErrAccessLinkExpired and ErrAccessLinkFailed gives kNotFound, because the expired row
// stands higher. Put a more specific kind above a broader one that may wrap it.
const Row kCLISentinels[] = {
    {accessrules::ErrRulesLocalOnly, kRefused},
    {accessrules::ErrRulesChanged, kConflict},
    {accessrules::ErrRulesOtherAccount, kConfig},
    {state::ErrAccessRulesFile, kConfig},
    {accessrules::ErrRuleNotFound, kNotFound},
    {accessrules::ErrRuleNameAmbiguous, kUsage},
    {accessrules::ErrRuleNameTaken, kInvalidInput},
    {accessrules::ErrRulesLimit, kInvalidInput},
    {accessrules::ErrRuleNewerSettings, kInvalidInput},
    {api::ErrSignInPortBusy, kConfig},
    {api::ErrSignInUntrustedEndpoint, kConfig},
    {api::ErrSignInCanceled, kCredentials},
    {cridux::ErrTestCRIDOnProduction, kUsage},
    {cridux::ErrNotResourceIdentifier, kInvalidInput},
    {consume::ErrOutputPiped, kUsage},
    {consume::ErrDestinationExists, kConflict},
    {api::ErrPublishedWithOtherAccess, kConflict},
    {api::ErrSignedIdentityUnsupported, kBadAnswer},
    {api::ErrOriginHeaderMismatch, kConflict},
    {api::ErrNoApprovedPerson, kNotFound},
    {api::ErrAccessRequestsUnsupported, kUnavailable},
    {consume::ErrAccessLinkExpired, kNotFound},
    {consume::ErrDownloadHostUnreachable, kUnavailable},
    {api::ErrSignInSettingsUnreachable, kUnavailable},
    {api::ErrSignInUnavailable, kUnavailable},
    {api::ErrSignInIncomplete, kUnavailable},
    {consume::ErrDownloadFailed, kBadAnswer},
    {consume::ErrUnusableLink, kBadAnswer},
    {consume::ErrNotSetUp, kConfig},
    {consume::ErrDeploymentRefuses, kConfig},
    {consume::ErrNeedsNewerClient, kConfig},
    {consume::ErrAccessLinkFailed, kVerification},
    {consume::ErrAccessDeclined, kRefused},
    {consume::ErrServiceBusy, kUnavailable},
    {consume::ErrCRIDNotFound, kNotFound},
    {consume::ErrResourceClosed, kNotFound},
    {consume::ErrLinkUnavailable, kUnavailable},
    {consume::ErrNoAnswer, kUnavailable},
    {consume::ErrPublisherOffline, kUnavailable},
    {consume::ErrTooManyRequests, kRateLimited},
    {consume::ErrRequestNotAccepted, kInvalidInput},
    {consume::ErrLinkRefused, kVerification},
    {auth::ErrNoAPIKey, kCredentials},
    {auth::ErrNotAPIKey, kCredentials},
    {auth::ErrRegisteredEnrollmentNotOwnerScoped, kCredentials},
    {auth::ErrExternalEnrollmentTokenUnusable, kCredentials},
    {auth::ErrAPIKeySourceConflict, kConflict},
    {auth::ErrRegisteredStateAccountMismatch, kConflict},
    {config::ErrInvalidProfileName, kConfig},
    {config::ErrInvalidConfigFile, kConfig},
    {config::ErrConfigHoldsAPIKey, kConfig},
};

// Searched before kConnectorSentinels. The last row is not redundant although kGeneral is also the
// final fallback: a match ends the search, so neither an HTTP status nor a later table can give
// such an error another code.
const Row kConnectorResourceSentinels[] = {
    {state::ErrConnectorResourceVerification, kVerification},
    {state::ErrConnectorResourceConflict, kConflict},
    {state::ErrConnectorResourceRetired, kConflict},
    {zarn::ErrInvalidNativeConnectorResourceRequest, kInvalidInput},
    {zarn::ErrConnectorResourceRequestRejected, kInvalidInput},
    {zarn::ErrConnectorResourceIdentityRejected, kCredentials},
    {zarn::ErrConnectorResourceEntitlementDenied, kRefused},
    {zarn::ErrConnectorResourceQuotaExceeded, kRefused},
    {zarn::ErrConnectorResourceIdentityConflict, kConflict},
    {zarn::ErrConnectorResourceRateLimited, kRateLimited},
    {zarn::ErrConnectorResourceTemporarilyUnavailable, kUnavailable},
    {zarn::ErrInvalidNativeConnectorResourceResponse, kBadAnswer},
    {state::ErrConnectorResourceStateUnusable, kGeneral},
};

// Reached after the connector resource rows have failed to match. As there, the rows with kGeneral
// hold the status against later steps; without them an error that also carries a service error
// would take its code from the HTTP status.
const Row kConnectorSentinels[] = {
    {daemon::ErrDaemonAlreadyRunning, kConflict},
    {daemon::ErrOtherNamespace, kConflict},
    {daemon::ErrDirectEgressRequired, kConfig},
    {daemon::ErrLocalShareResourceUnavailable, kNotFound},
    {daemon::ErrJobRefused, kUnavailable},
    {daemon::ErrExternalNotRunning, kUnavailable},
    {daemon::ErrNamespaceUnconfirmed, kUnavailable},
    {daemon::ErrOtherSocket, kUnavailable},
    {local::state::ErrRuntimeSupervision, kConfig},
    {state::ErrLocalShareOwnerConflict, kConflict},
    {state::ErrLocalSharesVersion, kConfig},
    {local::state::ErrNoDefaultStateDir, kConfig},
    {local::hub::ErrHubConfiguration, kConfig},
    {daemon::ErrNativeSessionConfiguration, kConfig},
    {zarn::ErrCredentialRecoveredRefreshAssignment, kUnavailable},
    {zarn::ErrDeviceCredentialMissing, kCredentials},
    {zarn::ErrAgentCredentialRecoveryRequired, kCredentials},
    {zarn::ErrEndpointNeverReplied, kUnavailable},
    {zarn::ErrInvalidRegisterConfig, kConfig},
    {zarn::ErrAgentBindingPersistence, kGeneral},
    {zarn::ErrNativeCompletionCandidateDurability, kGeneral},
    {zarn::ErrAgentStateSetupLock, kGeneral},
    {zarn::ErrRegistrationKeyRejected, kCredentials},
    {zarn::ErrBootstrapSetupKeyConsumed, kCredentials},
    {zarn::ErrRegistrationCompletionIdentityRejected, kCredentials},
    {zarn::ErrAgentIdentityConflict, kConflict},
    {zarn::ErrRegistrationCompletionCredentialConflict, kConflict},
    {zarn::ErrAgentRegistrationDisabled, kRefused},
    {zarn::ErrDeviceKeyQuotaExceeded, kRefused},
    {zarn::ErrRegistrationRateLimited, kRateLimited},
    {zarn::ErrAssignedCellRegistrationRecoveryRequired, kUnavailable},
    {zarn::ErrAssignmentTicketExpired, kUnavailable},
    {zarn::ErrRegistrationCompletionUnavailable, kUnavailable},
    {zarn::ErrRegistrationCompletionRecoveryRequired, kUnavailable},
    {zarn::ErrRegistrationInputInvalid, kInvalidInput},
    {zarn::ErrRegistrationCompletionRequestRejected, kInvalidInput},
    {zarn::ErrAssignmentTicketInvalid, kBadAnswer},
    {zarn::ErrRegistrationReplyMalformed, kBadAnswer},
    {zarn::ErrRegistrationKeyKindDisallowed, kBadAnswer},
    {zarn::ErrAssignmentEnrollmentKeyRejected, kCredentials},
    {zarn::ErrEnrollmentTokenConsumed, kCredentials},
    {zarn::ErrAssignmentIdentityRejected, kCredentials},
    {zarn::ErrRecoveryCredentialRejected, kCredentials},
    {zarn::ErrCredentialRecoveryIdentityRejected, kCredentials},
    {zarn::ErrCredentialRecoveryHorizonExpired, kCredentials},
    {zarn::ErrRevokeCurrentCredentialBeforeRecovery, kConflict},
    {zarn::ErrCredentialRecoveryCandidateConflict, kConflict},
    {zarn::ErrCredentialRecoveryRequestRejected, kInvalidInput},
    {zarn::ErrCredentialRecoveryRateLimited, kRateLimited},
    {zarn::ErrCredentialRecoveryUnavailable, kUnavailable},
    {zarn::ErrCredentialReplacementUnavailable, kUnavailable},
    {zarn::ErrCredentialRecoveryOperatorRequired, kUnavailable},
    {zarn::ErrCredentialRecoveryGrantRejected, kUnavailable},
    {zarn::ErrCredentialRecoveryRetryRequired, kUnavailable},
    {zarn::ErrCredentialRecoveryResponseInvalid, kBadAnswer},
    {zarn::ErrAssignmentRequestRejected, kInvalidInput},
    {zarn::ErrAssignmentRegistrationDisabled, kRefused},
    {zarn::ErrAgentAssignmentQuotaExceeded, kRefused},
    {zarn::ErrAssignmentRateLimited, kRateLimited},
    {zarn::ErrCellAssignmentUnavailable, kUnavailable},
    {zarn::ErrCellReassignmentInProgress, kUnavailable},
    {zarn::ErrCellAssignmentRecoveryRequired, kUnavailable},
    {zarn::ErrAssignmentLeaseExpired, kUnavailable},
    {zarn::ErrAssignmentResponseInvalid, kBadAnswer},
};

// Kinds of the service SDK tested after the service error.
const Row kSDKSentinels[] = {
    {zarn::ErrInvalidClientConfig, kConfig},
    {zarn::ErrCredentialStateNotFound, kCredentials},
    {zarn::ErrInsecureCredentialStatePermissions, kCredentials},
    {zarn::ErrInvalidResourceRequest, kInvalidInput},
    {zarn::ErrInvalidPortalRequest, kInvalidInput},
    {zarn::ErrInvalidPublisherName, kInvalidInput},
    {zarn::ErrInvalidAPIResponse, kBadAnswer},
};

// There is no status column because all of these lead to kInvalidInput in FromError. A kind left
// out here would fall through to the steps after it and, failing those, to kGeneral.
const base::Kind* const kCRIDParserErrors[] = {
    &sdk::crid::ErrInvalidByte, &sdk::crid::ErrInvalidLength, &sdk::crid::ErrChecksumMismatch,
    &sdk::crid::ErrNonCanonical, &sdk::crid::ErrForbiddenVersion,
};

// Scans from the top and stops at the first match. On a miss the 0 means nothing; callers must
// look at the flag before they use the status.
std::pair<int, bool> lookup(std::span<const Row> rows, const base::Error& err) {
  for (const Row& row : rows) {
    if (row.Matches(err)) return {row.status, true};
  }
  return {0, false};
}

}  // namespace

// A row names its error in one of three ways: by kind, by error value, or by bare text when it is
// pending. The checks go in that order, and a row with none of them gives an empty string.
std::string Row::Text() const {
  if (kind != nullptr) return std::string(kind->Text());
  if (value != nullptr) return value->Message();
  return pending != nullptr ? pending : "";
}

base::Error UsageError(base::Error err) {
  // No error stays no error, so a caller can wrap a result without testing it first and success
  // still ends in kOK.
  if (!err) return {};
  // The cause moves into the wrapper, and FromError tests for this type before it looks at any
  // kind. An error wrapping ErrNotResourceIdentifier thus gives kUsage once wrapped here, where on
  // its own it gives kInvalidInput.
  return base::MakeError<usageError>(std::move(err));
}

std::pair<int, bool> hostConditionCode(const base::Error& err) { return lookup(kHostConditions, err); }

std::pair<int, bool> cliSentinelCode(const base::Error& err) {
  // The flag decides, not the number, so a host condition wins over any CLI kind found in the same
  // error.
  if (auto r = hostConditionCode(err); r.second) return r;
  return lookup(kCLISentinels, err);
}

std::pair<int, bool> connectorResourceSentinelCode(const base::Error& err) {
  return lookup(kConnectorResourceSentinels, err);
}

std::pair<int, bool> connectorSentinelCode(const base::Error& err) {
  // An error carrying both a connector resource kind and a general connector kind takes the status
  // of the resource kind.
  if (auto r = connectorResourceSentinelCode(err); r.second) return r;
  return lookup(kConnectorSentinels, err);
}

// Judges by the HTTP status of a service error. The flag is false just when err holds no
// api::Error; once there is one, some status is always returned and FromError goes no further.
std::pair<int, bool> apiErrorCode(const base::Error& err) {
  const api::Error* e = base::As<api::Error>(err);
  if (e == nullptr) return {0, false};
  int64_t s = e->StatusCode;
  // Has to come before the general rule for 4xx, which would make this 400 kInvalidInput. The code
  // is compared in lower case, so "Revoked" matches as well.
  if (s == 400 && base::ToLowerASCII(e->Code) == "revoked") return {kNotFound, true};
  switch (s) {
    case 401: return {kCredentials, true};
    case 403: return {kRefused, true};
    case 404:
    case 410: return {kNotFound, true};
    case 409: return {kConflict, true};
    case 429: return {kRateLimited, true};
    case 503: return {kUnavailable, true};
    default: break;
  }
  // The statuses without a case of their own split at 500: 422 gives kInvalidInput, while 500 and
  // 502 give kBadAnswer. 503 has already left through the switch as kUnavailable.
  return {s < 500 ? kInvalidInput : kBadAnswer, true};
}

// True for an error straight from the CRID parser. Assess does not pass those on: it turns them
// into a kind of assessment or into ErrNotResourceIdentifier, which has its own row.
bool isLocalCRIDReject(const base::Error& err) {
  for (const base::Kind* k : kCRIDParserErrors) {
    if (base::Is(err, *k)) return true;
  }
  return false;
}

// Each test returns at once, so moving a line changes the code of errors that match more than one.
// Keep explicit verdicts and narrow kinds above the broad ones.
int FromError(const base::Error& err) {
  if (!err) return kOK;
  // The four wrapper types state the verdict outright and therefore come before anything the
  // wrapped cause might say.
  if (base::As<usageError>(err) != nullptr) return kUsage;
  if (base::As<invalidInputError>(err) != nullptr) return kInvalidInput;
  // The same number as the fallback, but returned here so that no later step can choose another.
  if (base::As<notImplementedError>(err) != nullptr) return kGeneral;
  if (base::As<verificationError>(err) != nullptr) return kVerification;
  // Cancellation and a passed deadline often come wrapped in the failure they caused. Tested here,
  // a canceled call gives kCanceled even if the error also carries ErrNoAnswer, which alone would
  // give kUnavailable.
  if (base::Is(err, base::ErrCanceled)) return kCanceled;
  if (base::Is(err, base::ErrDeadlineExceeded)) return kUnavailable;
  // These kinds are in none of the tables. Testing them here keeps an HTTP status in the same
  // error from deciding: with a 403 alongside, this one still gives kUnavailable and not kRefused.
  if (base::Is(err, zarn::ErrTemporaryAccessLinksDisabled)) return kUnavailable;
  if (base::Is(err, connector::agentstate::ErrTPMNotResponding)) return kUnavailable;
  // A CRID that is absent or does not match counts as failed verification, whatever table kind or
  // HTTP status comes with it.
  if (base::Is(err, zarn::ErrNoCRIDToVerify)) return kVerification;
  if (base::Is(err, zarn::ErrResourceCRIDMismatch)) return kVerification;
  if (auto r = cliSentinelCode(err); r.second) return r.first;
  if (auto r = connectorSentinelCode(err); r.second) return r.first;
  // Follows the CLI and connector tables, so a kind that names the cause outranks the bare HTTP
  // status.
  if (auto r = apiErrorCode(err); r.second) return r.first;
  // Comes after the service error: with a 401 and ErrInvalidAPIResponse in one error the result is
  // kCredentials, not kBadAnswer.
  if (auto r = lookup(kSDKSentinels, err); r.second) return r.first;
  if (isLocalCRIDReject(err)) return kInvalidInput;
  // A failed URL request says little about its cause, so it counts once the kinds and the HTTP
  // status above have given no answer.
  if (base::As<base::http::URLError>(err) != nullptr) return kUnavailable;
  // Near the end on purpose of order: an error that also matches an earlier step keeps that step's
  // code, and this applies to what is left.
  if (base::Is(err, state::ErrAgentStateEnvelope)) return kConfig;
  return kGeneral;
}

// Lists the table rows in the order in which FromError reaches them. The kinds it tests by hand,
// the HTTP statuses and the CRID parser errors are not rows and do not appear here.
std::vector<Row> allRows() {
  std::vector<Row> rows;
  // The arrays differ in length and so in type; as spans they share one type and fit in a single
  // list. A new table must be added here as well as to the lookups.
  for (std::span<const Row> t : {std::span<const Row>(kHostConditions), std::span<const Row>(kCLISentinels),
                                 std::span<const Row>(kConnectorResourceSentinels),
                                 std::span<const Row>(kConnectorSentinels), std::span<const Row>(kSDKSentinels)}) {
    rows.insert(rows.end(), t.begin(), t.end());
  }
  return rows;
}

}  // namespace cli::exitcode
