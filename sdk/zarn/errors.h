// The SDK's sentinel errors. Every SDK failure wraps one of these, and callers classify
// failures only by testing for them (base::Is) through any wrapping, never by text.
#pragma once

#include <span>

#include "base/error.h"

namespace sdk::zarn {

// Client, requests and resources.
inline constexpr base::Kind ErrInvalidClientConfig{"zarn: invalid client config"};
inline constexpr base::Kind ErrInvalidResourceRequest{"zarn: invalid resource request"};
inline constexpr base::Kind ErrInvalidAPIResponse{"zarn: invalid API response"};

// Agent state storage: the structural check of the sealed envelope.
inline constexpr base::Kind errSealedEnvelopeNesting{"sealed envelope JSON nesting exceeds limit"};
inline constexpr base::Kind errDuplicateSealedEnvelopeField{"duplicate sealed envelope JSON field"};

// CRID links.
inline constexpr base::Kind ErrUnsupportedCRIDVersion{"zarn: unsupported CRID version"};

// Links.
inline constexpr base::Kind ErrInvalidBase64URL{"zarn: value is not valid unpadded base64url"};
inline constexpr base::Kind ErrStrictParse{"zarn: strict parse failed"};
inline constexpr base::Kind ErrKeyFieldLength{"zarn: key field has unexpected length"};
inline constexpr base::Kind ErrInvalidFragment{"zarn: invalid fragment"};
inline constexpr base::Kind ErrIssuerSignature{"zarn: issuer signature verification failed"};
inline constexpr base::Kind ErrRelayURLRejected{"zarn: relay_url rejected"};
inline constexpr base::Kind ErrUnknownIssuerKID{"zarn: unknown issuer kid"};
inline constexpr base::Kind ErrNoCRIDToVerify{"zarn: no crid to verify against"};
inline constexpr base::Kind ErrResourceCRIDMismatch{"zarn: resource CRID mismatch"};

// The rest of the package's sentinel errors, grouped by the part of the SDK that raises them.

// Requests, resources and portals.
inline constexpr base::Kind ErrAPIRequestOutcomeUnknown{"zarn: API request outcome unknown"};
inline constexpr base::Kind ErrInvalidPortalRequest{"zarn: invalid portal request"};
inline constexpr base::Kind ErrPortalAlreadyRevoked{"zarn: portal already revoked"};
inline constexpr base::Kind ErrResourceNameRequired{"zarn: resource name required"};

// Account access rules.
inline constexpr base::Kind ErrInvalidAccessRules{"zarn: invalid access rules"};
inline constexpr base::Kind ErrAccessRulesChanged{"zarn: access rules changed since last read"};

// Agent assignment.
inline constexpr base::Kind ErrInvalidAssignmentConfig{"zarn: invalid assignment config"};
inline constexpr base::Kind ErrAssignmentResponseInvalid{"zarn: assignment response invalid"};
inline constexpr base::Kind ErrAssignmentLeaseExpired{"zarn: assignment lease expired"};
inline constexpr base::Kind ErrCellAssignmentUnavailable{"zarn: cell assignment unavailable"};
inline constexpr base::Kind ErrCellAssignmentRecoveryRequired{"zarn: cell assignment recovery required"};
inline constexpr base::Kind ErrAssignmentIdentityRejected{"zarn: assignment identity rejected"};
inline constexpr base::Kind ErrCellReassignmentInProgress{"zarn: cell reassignment in progress"};
inline constexpr base::Kind ErrAgentAssignmentQuotaExceeded{"zarn: agent assignment quota exceeded"};
inline constexpr base::Kind ErrAssignmentRateLimited{"zarn: assignment rate limited"};
inline constexpr base::Kind ErrAssignmentRequestRejected{"zarn: assignment request rejected"};
inline constexpr base::Kind ErrAssignmentEnrollmentKeyRejected{"zarn: assignment enrollment key rejected"};
// Reported by the assignment service; not the same error as ErrAgentRegistrationDisabled.
inline constexpr base::Kind ErrAssignmentRegistrationDisabled{"zarn: agent registration disabled"};
inline constexpr base::Kind ErrEnrollmentTokenConsumed{
    "zarn: enrollment token already consumed; one-shot enrollment tokens are single-use, so mint a "
    "new enrollment token and retry"};
inline constexpr base::Kind ErrEndpointNeverReplied{"zarn: endpoint never replied"};
inline constexpr base::Kind ErrAgentRuntimeAssignmentRenewalUnavailable{
    "zarn: agent runtime assignment renewal unavailable"};
inline constexpr base::Kind ErrAssignmentTicketInvalid{"zarn: assignment ticket invalid"};
inline constexpr base::Kind ErrAssignmentTicketExpired{"zarn: assignment ticket expired"};
inline constexpr base::Kind ErrAssignmentEndpointContinuity{"zarn: assignment endpoint continuity violation"};

// Credential recovery.
inline constexpr base::Kind ErrCredentialRecoveryResponseInvalid{"zarn: credential recovery response invalid"};
inline constexpr base::Kind ErrCredentialRecoveryUnavailable{"zarn: credential recovery unavailable"};
inline constexpr base::Kind ErrRecoveryCredentialRejected{"zarn: recovery credential rejected"};
inline constexpr base::Kind ErrCredentialRecoveryIdentityRejected{"zarn: credential recovery identity rejected"};
inline constexpr base::Kind ErrRevokeCurrentCredentialBeforeRecovery{
    "zarn: revoke current device credential before recovery"};
inline constexpr base::Kind ErrCredentialRecoveryRateLimited{"zarn: credential recovery rate limited"};
inline constexpr base::Kind ErrCredentialRecoveryRequestRejected{"zarn: credential recovery request rejected"};
inline constexpr base::Kind ErrCredentialRecoveryOperatorRequired{
    "zarn: credential recovery assignment requires operator recovery"};
inline constexpr base::Kind ErrCredentialReplacementUnavailable{"zarn: credential replacement unavailable"};
inline constexpr base::Kind ErrCredentialRecoveryGrantRejected{"zarn: credential recovery grant rejected"};
inline constexpr base::Kind ErrCredentialRecoveryCandidateConflict{"zarn: credential recovery candidate conflict"};
inline constexpr base::Kind ErrCredentialRecoveryRetryRequired{"zarn: credential recovery retry required"};
inline constexpr base::Kind ErrCredentialRecoveryCandidatePersistence{
    "zarn: credential recovery candidate persistence failed"};
inline constexpr base::Kind ErrCredentialRecoveryHorizonExpired{"zarn: credential recovery horizon expired"};
inline constexpr base::Kind ErrCredentialRecoveredRefreshAssignment{
    "zarn: credential recovered; assignment refresh required"};
inline constexpr base::Kind ErrDeviceCredentialMissing{"zarn: device credential missing from agent state"};
inline constexpr base::Kind ErrAgentCredentialRecoveryRequired{"zarn: agent credential recovery required"};

// Agent state storage.
inline constexpr base::Kind ErrInvalidBootstrapConfig{"zarn: invalid bootstrap config"};
inline constexpr base::Kind ErrAgentStateNotFound{"zarn: agent state not found"};
inline constexpr base::Kind ErrAgentStateCorrupt{"zarn: agent state is present but unreadable or corrupt"};
inline constexpr base::Kind ErrInsecureAgentState{"zarn: insecure agent state permissions"};
inline constexpr base::Kind ErrAgentStateSetupLock{"zarn: agent state setup lock failed"};
inline constexpr base::Kind ErrAgentStateNamespaceLost{"zarn: agent state namespace continuity lost"};
inline constexpr base::Kind ErrCredentialStateNotFound{"zarn: credential state not found"};
inline constexpr base::Kind ErrInsecureCredentialStatePermissions{"zarn: insecure credential state permissions"};
inline constexpr base::Kind ErrAgentStateKeyWrapper{"zarn: agent state key wrapper failed"};
inline constexpr base::Kind ErrInvalidWrappedAgentStateKey{"zarn: invalid wrapped agent state key"};
inline constexpr base::Kind errNoReachableNamespace{"no reachable namespace below the denied ancestor"};

// Device registration and completion.
inline constexpr base::Kind ErrBootstrapSetupKeyConsumed{"zarn: bootstrap setup key already consumed"};
inline constexpr base::Kind ErrOTPProviderRequired{"zarn: OTP enrollment requires an OTP provider"};
inline constexpr base::Kind ErrRegistrationCompletionUnavailable{"zarn: registration completion unavailable"};
inline constexpr base::Kind ErrRegistrationCompletionIdentityRejected{
    "zarn: registration completion identity rejected"};
inline constexpr base::Kind ErrRegistrationCompletionCredentialConflict{
    "zarn: registration completion credential conflict"};
inline constexpr base::Kind ErrRegistrationCompletionRequestRejected{
    "zarn: registration completion request rejected"};
inline constexpr base::Kind ErrRegistrationCompletionRecoveryRequired{
    "zarn: registration completion recovery required"};
inline constexpr base::Kind ErrAssignedCellRegistrationRecoveryRequired{
    "zarn: assigned-cell registration recovery required"};
inline constexpr base::Kind ErrAgentRegistrationRecoveryHorizonExpired{
    "zarn: agent registration recovery horizon expired"};
inline constexpr base::Kind ErrAgentRegistrationRecoveryMigrationRequired{
    "zarn: agent registration recovery migration required"};
inline constexpr base::Kind ErrInvalidRegisterConfig{"zarn: invalid register config"};
inline constexpr base::Kind ErrAgentBindingPersistence{"zarn: agent binding persistence failed"};
inline constexpr base::Kind ErrNativeCompletionCandidateDurability{
    "zarn: native completion candidate durability is unknown"};
inline constexpr base::Kind ErrOneTimeCodeIncorrect{"zarn: one-time code incorrect"};
inline constexpr base::Kind ErrOneTimeCodeExpired{"zarn: one-time code expired"};
inline constexpr base::Kind ErrRegistrationRateLimited{"zarn: registration rate limited"};
inline constexpr base::Kind ErrDeviceKeyQuotaExceeded{"zarn: device key quota exceeded"};
inline constexpr base::Kind ErrRegistrationKeyRejected{"zarn: registration key rejected"};
inline constexpr base::Kind ErrAgentIdentityConflict{"zarn: agent identity conflict"};
inline constexpr base::Kind ErrAccountHasNoEmail{"zarn: account has no email for one-time code"};
inline constexpr base::Kind ErrRegistrationKeyKindDisallowed{"zarn: registration key kind disallowed"};
inline constexpr base::Kind ErrRegistrationInputInvalid{"zarn: registration input invalid"};
// Reported by the registration exchange; not the same error as ErrAssignmentRegistrationDisabled.
inline constexpr base::Kind ErrAgentRegistrationDisabled{"zarn: agent registration disabled"};
inline constexpr base::Kind ErrRegistrationReplyMalformed{"zarn: registration reply malformed"};
inline constexpr base::Kind ErrRegisteredAgentResourceRequestDenied{
    "zarn: registered-agent resource request denied"};

// Native knocks and sessions.
inline constexpr base::Kind ErrInvalidNativeKnockInput{"zarn: invalid native knock input"};
inline constexpr base::Kind ErrInvalidNativeSessionOperation{"zarn: invalid native session operation"};
inline constexpr base::Kind ErrNativeSessionLeaseMarginUnavailable{
    "zarn: native session operation lease margin unavailable"};
inline constexpr base::Kind ErrPlatformBusy{"zarn: platform busy; retry later"};
inline constexpr base::Kind ErrMalformedPlatformReply{"zarn: malformed platform reply"};

// Cell catalog and deployment.
inline constexpr base::Kind ErrCellCatalogNoEndpoints{"zarn: cell catalog has no endpoints"};
inline constexpr base::Kind ErrCellCatalogFingerprintMismatch{
    "zarn: cell catalog fingerprint matched a different full key"};
inline constexpr base::Kind ErrDiscoveryManifestSchemaInvalid{"zarn: discovery manifest schema invalid"};
inline constexpr base::Kind ErrInvalidCycleRunID{"zarn: invalid cycle run id"};
inline constexpr base::Kind ErrNotConfigured{"zarn: not configured"};

// Connector resources.
inline constexpr base::Kind ErrConnectorResourceNotFound{"zarn: Zarn Connector resource not found"};
inline constexpr base::Kind ErrConnectorResourceRevoked{"zarn: Zarn Connector resource revoked"};
inline constexpr base::Kind ErrConnectorResourceTombstoned{"zarn: Zarn Connector resource tombstoned"};
inline constexpr base::Kind ErrConnectorResourceSlugConflict{"zarn: Zarn Connector resource slug conflict"};
inline constexpr base::Kind ErrConnectorResourceAmbiguous{"zarn: Zarn Connector resource ambiguous"};
inline constexpr base::Kind ErrConnectorResourceMutationOutcomeUnknown{
    "zarn: Zarn Connector resource mutation outcome unknown"};
inline constexpr base::Kind ErrInvalidNativeConnectorResourceRequest{
    "zarn: invalid native Connector resource request"};
inline constexpr base::Kind ErrConnectorResourceTemporarilyUnavailable{
    "zarn: Connector resource temporarily unavailable"};
inline constexpr base::Kind ErrConnectorResourceIdentityRejected{"zarn: Connector resource identity rejected"};
inline constexpr base::Kind ErrConnectorResourceEntitlementDenied{"zarn: Connector resource entitlement denied"};
inline constexpr base::Kind ErrConnectorResourceIdentityConflict{"zarn: Connector resource identity conflict"};
inline constexpr base::Kind ErrConnectorResourceQuotaExceeded{"zarn: Connector resource quota exceeded"};
inline constexpr base::Kind ErrConnectorResourceRateLimited{"zarn: Connector resource rate limited"};
inline constexpr base::Kind ErrConnectorResourceRequestRejected{"zarn: Connector resource request rejected"};
inline constexpr base::Kind ErrInvalidNativeConnectorResourceResponse{
    "zarn: invalid native Connector resource response"};

// CRID links and device keys.
inline constexpr base::Kind ErrCRIDLinkUnavailable{
    "zarn: a link for this CRID cannot be issued right now; try again later"};
inline constexpr base::Kind ErrCRIDNotFound{"zarn: CRID not found, or this client may not open it"};
inline constexpr base::Kind ErrCRIDLinkRateLimited{"zarn: too many CRID link requests; try again later"};
inline constexpr base::Kind ErrCRIDPublisherOffline{"zarn: the publisher of this CRID is offline"};
inline constexpr base::Kind ErrCRIDResourceClosed{"zarn: the resource behind this CRID is closed"};
inline constexpr base::Kind ErrCRIDLinkRequestInvalid{"zarn: the server refused the CRID link request as invalid"};
inline constexpr base::Kind ErrIssuedCRIDLinkRejected{"zarn: issued CRID link rejected"};
inline constexpr base::Kind ErrInvalidDeviceStaticPrivateKey{"zarn: invalid device static private key"};
inline constexpr base::Kind ErrDeviceKeySourceEnded{"zarn: the device key source ended without returning"};

// Links, portal entry and sharing.
inline constexpr base::Kind ErrInvalidContentRequest{"zarn: invalid content request"};
inline constexpr base::Kind ErrPrivateKeyMismatch{"zarn: private Zarn key does not match the signed public key"};
inline constexpr base::Kind ErrLinkCellNoNativeEndpoint{
    "zarn: link names a cell with no native UDP endpoint in the catalog"};
inline constexpr base::Kind ErrPortalSessionOtherLink{"zarn: portal session belongs to another link"};
inline constexpr base::Kind ErrTemporaryAccessLinksDisabled{"zarn: temporary access links are disabled"};

// Publisher profile.
inline constexpr base::Kind ErrInvalidPublisherName{"zarn: invalid publisher name"};

// Every sentinel above, in the order of the groups (for checks over the whole table).
std::span<const base::Kind* const> sentinelErrors();

// More errors built once, each wrapping a sentinel above.
// "zarn: invalid Zarn Connector resource response: zarn: invalid API response"
const base::Error& errInvalidConnectorResourceResponse();
// "zarn: not configured: no usable CRID link endpoint"
const base::Error& errNoUsableCRIDLinkEndpoint();
// "zarn: not configured: no usable CRID link endpoint: the configuration names one that cannot be used"
const base::Error& errUnusableCRIDLinkEndpoint();
// "zarn: not configured: no Hub trust root is configured (set ZARN_DEPLOYMENT ...)"
const base::Error& errNoHubTrustRoot();
// "zarn: not configured: selected deployment has no issuer keys (...)"
const base::Error& errNoIssuerKeys();
// "zarn: malformed platform reply: not a usable answer to a CRID link request"
const base::Error& errNotCRIDLinkAnswer();

// Errors built once from the sentinels above.
// "zarn: issuer signature verification failed: wire signature must be exactly 64 bytes (raw r||s)"
const base::Error& errWireSignatureLength();
// "zarn: issuer signature verification failed: signature is not low-S normalized"
const base::Error& errSignatureNotLowS();
// "zarn: issuer signature verification failed: signature scalar out of range [1, N-1]"
const base::Error& errSignatureScalarRange();

}  // namespace sdk::zarn
