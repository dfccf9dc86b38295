// Registration with the assigned cell: the enrolment-credential rule, the OTP and REG bodies,
// the strict reading of the cell's RAK and the mapping of its refusal codes onto error kinds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace sdk::zarn {

struct AgentState;
struct nativeAgentRuntimeConfig;

// The enrolment credential rule: not empty, no surrounding white space, printable ASCII only, at
// least kMinEnrollmentCredentialBytes long; failures wrap ErrInvalidRegisterConfig and never
// contain the credential.
inline constexpr size_t kMinEnrollmentCredentialBytes = 32;
base::Error validateRecoverableEnrollmentCredential(std::string_view credential);

// The domain label of a pending activation's enrolment-credential fingerprint, NUL included.
inline constexpr std::string_view kPendingActivationFingerprintLabel{
    "zarnsdk/pending-activation-enrollment-credential/v1\0", 52};
std::string enrollmentCredentialFingerprint(std::string_view credential);

// A one-time code as the OTP callback must answer it: exactly 8 ASCII digits.
bool validOneTimeCode(std::string_view code);

// The registration credential of a saved activation being resumed: the saved key kind must still
// be allowed, the runtime metadata and the enrolment credential's fingerprint must match the
// saved ones, and an account key asks the OTP callback for the code already sent.
base::Result<std::string> pendingRegistrationCredential(const nativeAgentRuntimeConfig& cfg,
                                                        const base::Context& bounded, const AgentState& state,
                                                        std::string_view enrollmentCredential);

// The registration credential of a new activation, by the initial assignment's key kind: the
// enrolment credential itself, or for an account key the one-time code the OTP callback gives
// after one OTP packet went to the assigned cell (next holds the new assignment).
struct InitialAgentAssignment;
base::Result<std::string> registrationCredential(const nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
                                                 const AgentState& next, const InitialAgentAssignment& initial,
                                                 std::string_view enrollmentCredential, base::ByteSpan deviceKey);
// An account ticket must leave at least this long for the code to arrive.
inline constexpr base::Duration kMinAccountOTPTicketLifetime = base::kSecond * 630;

// The REG exchange for the state's pending activation, inside its recovery boundary.
base::Error registerPendingActivation(const nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
                                      const AgentState& state, std::string_view registrationCredential,
                                      base::ByteSpan deviceKey);

// The OTP packet's body: longer than kMaxOTPBodyBytes is refused (ErrInvalidRegisterConfig).
inline constexpr size_t kMaxOTPBodyBytes = 3840;
base::Result<base::SecretBytes> marshalNativeOTPBody(std::string_view keyID, std::string_view agentID,
                                                     std::string_view enrollmentCredential,
                                                     std::string_view ticket);
// The REG body; empty hostname and version are left out.
base::Result<base::SecretBytes> marshalRegisterRequestBody(std::string_view keyID, std::string_view agentID,
                                                           std::string_view registrationCredential,
                                                           std::string_view hostname, std::string_view version,
                                                           std::string_view ticket);

// The cell's answer to REG. The message is read but never shown.
struct registerAckBody {
  std::string ErrCode;
  std::string ErrMsg;
  std::string AspID;
};

// Reads a RAK strictly; failures wrap ErrRegistrationReplyMalformed.
base::Result<registerAckBody> parseNativeRegisterAck(std::string_view body);
// The error of a refusing RAK for the pending activation's key kind; null body and unknown codes
// are malformed replies.
base::Error classifyNativeRegisterError(const registerAckBody* ack, std::string_view keyKind);
// Whether a registration verdict allows the one replacement of the activation by a fresh
// assignment: an expired ticket or an expired one-time code.
bool registrationVerdictPermitsReplacement(const base::Error& err);

// The REG exchange ran out of attempts or time. Matches "zarn: assigned-cell registration
// recovery required" and Last.
class RegistrationRecoveryRequiredError : public base::ErrorValue {
 public:
  int Attempts = 0;
  base::Duration Elapsed;
  base::Error Last;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};
base::Error newRegistrationRecovery(int attempts, base::Duration elapsed, base::Error last);

}  // namespace sdk::zarn
