/*
 * Builds the credential for registering an agent with its assigned cell, sends it, and turns the
 * cell's reply into an error kind. A new activation goes through registrationCredential, which for
 * an account key first sends an OTP packet and then asks the callback for the code. A resumed one
 * goes through pendingRegistrationCredential, which sends nothing and checks the caller's inputs
 * against the saved activation. The resulting credential goes into registerPendingActivation,
 * whose exchange parses each reply strictly and classifies refusals by code. Request bodies are
 * held in SecretBytes and wiped once the send or exchange returns.
 */
#include "sdk/zarn/agent/cell_registration.h"

#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/credential_recovery_state.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/recovery_boundary.h"
#include "sdk/zarn/agent/exchange.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/json_structure.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

base::Error malformedRAK(std::string_view reason) {
  return base::Errorf("%w: %s", ErrRegistrationReplyMalformed, reason);
}

// Takes the writer's text into a secret buffer and wipes the text.
base::Result<base::SecretBytes> finishBody(json::Writer& w, std::string_view what, size_t limit,
                                           const base::Kind& kind) {
  // Finish is where an encoding failure of the chained writer calls surfaces. The error wraps both
  // the caller's kind and the writer's own error, so a match on either works.
  base::Result<std::string> text = w.Finish();
  if (!text) return std::unexpected(base::Errorf("%w: encode %s: %w", kind, what, text.error()));
  base::SecretBytes body = base::SecretBytes::Take(*text);
  const size_t size = body.size();
  // The limit itself is allowed: with 3840, a body of 3840 bytes passes and one of 3841 is
  // refused. The message names what was encoded but not its content, since the body holds a
  // credential.
  if (size > limit) {
    body.Wipe();
    return std::unexpected(base::Errorf("%w: encoded %s exceeds NHP application limit", kind, what));
  }
  return body;
}

struct registerCodeRule {
  std::string_view code;
  const base::Kind* kind;
  const base::Kind* accountKind;  // the kind for an account key, when it differs
};

// Maps the cell's errCode strings to error kinds, with the default kind first and the account-only
// kind second; nullptr there means that account keys share the default. For example, 52101 gives
// ErrOneTimeCodeExpired for an account key but ErrRegistrationKeyRejected for an agent key.
// registrationVerdictPermitsReplacement depends on that split, so changing a kind here can change
// whether an activation may be replaced.
const registerCodeRule kRegisterCodes[] = {
    {"52100", &ErrRegistrationKeyRejected, &ErrOneTimeCodeIncorrect},
    {"52101", &ErrRegistrationKeyRejected, &ErrOneTimeCodeExpired},
    {"52102", &ErrRegistrationRateLimited, nullptr},
    {"52103", &ErrAgentIdentityConflict, nullptr},
    {"52104", &ErrRegistrationRateLimited, nullptr},
    {"52105", &ErrAccountHasNoEmail, nullptr},
    {"52106", &ErrRegistrationKeyRejected, nullptr},
    {"52107", &ErrAgentRegistrationDisabled, nullptr},
    {"52108", &ErrBootstrapSetupKeyConsumed, nullptr},
    {"52109", &ErrRegistrationInputInvalid, nullptr},
    {"52110", &ErrAssignmentTicketInvalid, nullptr},
    {"52111", &ErrAssignmentTicketExpired, nullptr},
    {"52112", &ErrAgentAssignmentQuotaExceeded, nullptr},
};

}  // namespace

// Checks run from emptiness through whitespace and bytes to length, and the first failure decides
// the message. A short credential with a trailing space is thus reported for its whitespace, not
// for its length. An empty error means that the credential is accepted.
base::Error validateRecoverableEnrollmentCredential(std::string_view credential) {
  constexpr std::string_view what = "enrollment credential";
  if (credential.empty()) return base::Errorf("%w: %s must not be empty", ErrInvalidRegisterConfig, what);
  if (base::TrimSpace(credential) != credential) {
    return base::Errorf("%w: %s must not contain surrounding whitespace", ErrInvalidRegisterConfig, what);
  }
  for (char c : credential) {
    // The cast gives the byte its value from 0 to 255 whether or not plain char is signed, so 0xC3
    // compares as 195 and fails the upper bound. An inner space, 0x20, passes; a tab, 0x09, does
    // not.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) {
      return base::Errorf("%w: %s contains invalid header characters", ErrInvalidRegisterConfig, what);
    }
  }
  if (credential.size() < kMinEnrollmentCredentialBytes) {
    return base::Errorf("%w: enrollment credential encoded token must be at least %d bytes in total length",
                        ErrInvalidRegisterConfig, kMinEnrollmentCredentialBytes);
  }
  return {};
}

bool validOneTimeCode(std::string_view code) {
  if (code.size() != 8) return false;
  // Compares against the ASCII range directly, so the locale plays no part and signs, spaces and
  // non-ASCII digits fail. The code stays a string throughout, which keeps leading zeros: 01234567
  // is valid and is sent as it stands.
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The label separates this fingerprint from others taken over the same credential. Its value is
// stored in the pending activation, so changing the label or the hash input would make saved
// activations fail the comparison on resume.
std::string enrollmentCredentialFingerprint(std::string_view credential) {
  return fingerprintWithDomain(kPendingActivationFingerprintLabel, credential);
}

// Local checks come first and the OTP callback last, so a user is not asked for a code when the
// key kind, metadata or enrollment credential already rules out the resume. For an account key the
// enrollment credential only proves the match; the returned value is the one-time code.
base::Result<std::string> pendingRegistrationCredential(const nativeAgentRuntimeConfig& cfg,
                                                        const base::Context& bounded, const AgentState& state,
                                                        std::string_view enrollmentCredential) {
  if (!state.PendingActivation) {
    return std::unexpected(base::Errorf("%w: pending activation is missing", ErrAgentStateCorrupt));
  }
  const PendingAgentActivation& p = *state.PendingActivation;
  if (base::Error err = cfg.requireAllowedRegistrationKeyKind(p.Registration.KeyKind)) return std::unexpected(err);
  // Both values must be equal to the saved ones, because registerPendingActivation sends the saved
  // hostname and version. An upgraded runtime, say 4.9.0 resuming an activation saved by 4.8.0,
  // stops here.
  if (cfg.hostname != p.Hostname || cfg.version != p.AgentVersion) {
    return std::unexpected(base::Errorf(
        "%w: runtime metadata does not match pending activation; resume with the original hostname and version "
        "because no replacement or fallback is permitted, or explicitly reprovision if those values cannot be "
        "restored",
        ErrInvalidRegisterConfig));
  }
  std::string mine = enrollmentCredentialFingerprint(enrollmentCredential);
  // Sizes are compared first so that the constant-time comparison runs on spans of equal length.
  // Its duration then does not reveal how many leading bytes matched.
  const bool same = mine.size() == p.EnrollmentCredentialFingerprintB64.size() &&
                    base::ConstantTimeEqual(base::BytesOf(mine), base::BytesOf(p.EnrollmentCredentialFingerprintB64));
  if (!same) {
    return std::unexpected(
        base::Errorf("%w: enrollment credential does not match pending activation", ErrInvalidRegisterConfig));
  }
  const std::string& kind = p.Registration.KeyKind;
  if (kind == "agent" || kind == "bootstrap" || kind == "connector_bootstrap") return std::string(enrollmentCredential);
  // An unknown kind here came from saved state, hence ErrAgentStateCorrupt. The same test in
  // registrationCredential reads a fresh assignment and reports ErrAssignmentResponseInvalid
  // instead.
  if (kind != "account") {
    return std::unexpected(base::Errorf("%w: unsupported pending registration key kind", ErrAgentStateCorrupt));
  }
  if (!cfg.otpProvider) {
    return std::unexpected(base::Errorf(
        "%w: pending account activation requires the original code through WithAgentRuntimeOTPProvider",
        ErrOTPProviderRequired));
  }
  // The final true marks the challenge as a recovery, which tells the callback to supply the code
  // already sent rather than wait for a new one. The ids, cell and ticket expiry all come from the
  // saved activation.
  AgentOTPChallenge challenge{p.AgentID, p.Registration.KeyID, p.Assignment.CellID, p.AssignmentTicketExpiresAt, true};
  base::Result<std::string> code = cfg.otpProvider(bounded, challenge);
  if (!code) {
    // A context that has ended takes precedence over the provider's error, so callers see the
    // cancellation or deadline itself and not whatever the callback made of it.
    if (base::Error done = bounded.Err()) return std::unexpected(done);
    return std::unexpected(base::Errorf("zarn: pending activation OTP provider: %w", code.error()));
  }
  if (!validOneTimeCode(*code)) {
    // Even a rejected answer may be most of a real code, so it is wiped before the error is
    // returned, and the error does not quote it.
    base::WipeString(*code);
    return std::unexpected(
        base::Errorf("%w: OTP provider must return exactly 8 decimal digits", ErrInvalidRegisterConfig));
  }
  return code;
}

// For agent and bootstrap kinds this returns at once with no network traffic. For an account key
// the steps are ordered: check the callback and the ticket's lifetime, build the body, resolve the
// endpoint, check state continuity, send the OTP packet, then ask for the code. Everything that
// can fail locally comes before the send, so such a failure does not cause a code to be sent.
base::Result<std::string> registrationCredential(const nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
                                                 const AgentState& next, const InitialAgentAssignment& initial,
                                                 std::string_view enrollmentCredential, base::ByteSpan deviceKey) {
  const std::string& kind = initial.Registration.KeyKind;
  if (kind == "agent" || kind == "bootstrap" || kind == "connector_bootstrap") return std::string(enrollmentCredential);
  if (kind != "account") {
    return std::unexpected(base::Errorf("%w: unsupported registration key kind", ErrAssignmentResponseInvalid));
  }
  if (!cfg.otpProvider) {
    return std::unexpected(
        base::Errorf("%w: install WithAgentRuntimeOTPProvider before OTP enrollment", ErrOTPProviderRequired));
  }
  const base::Time now = cfg.clock->Now();
  const base::Time ticketExpiry = initial.AssignmentTicketExpiresAt.Instant;
  // The lifetime is measured with the configured clock. A ticket with 629 seconds left is refused;
  // one with exactly 630 is accepted and gives a window of 629 seconds for both the dispatch and
  // the callback. An already expired ticket gives a negative difference and is refused too.
  if (ticketExpiry.Sub(now) < kMinAccountOTPTicketLifetime) {
    return std::unexpected(base::Errorf("%w: assignment ticket has less than the minimum account OTP lifetime remaining",
                                        ErrAssignmentTicketExpired));
  }
  // The safe window ends one second before the ticket does.
  auto [otpCtx, cancel] = base::WithClockTimeout(ctx, *cfg.clock, ticketExpiry.Sub(now) - base::kSecond);
  cancelOnExit release{cancel};

  base::Result<base::SecretBytes> body =
      marshalNativeOTPBody(initial.Registration.KeyID, next.AgentID, enrollmentCredential, initial.AssignmentTicket);
  if (!body) return std::unexpected(body.error());
  const AgentAssignment* assigned = next.Assignment ? &*next.Assignment : nullptr;
  auto ep = assignmentNativeEndpoint(assigned);
  if (!ep) return std::unexpected(ep.error());
  if (base::Error err = validateStateContinuity(&cfg)) return std::unexpected(err);
  relayknock::nativeudp::Endpoint endpoint = ep->udp();
  base::Error sent = relayknock::nativeudp::SendOTP(otpCtx, endpoint, body->span(), cfg.udpOptions(deviceKey));
  // The body contains the enrollment credential, so it is wiped right after the send, before
  // either outcome is handled and before the possibly long wait for the callback.
  body->Wipe();
  if (sent) {
    // The caller's context is tested before otpCtx because otpCtx derives from it and ends with
    // it. In the other order, a plain cancellation by the caller would be reported as an expired
    // ticket.
    if (base::Error done = ctx.Err()) return std::unexpected(done);
    if (otpCtx.Err()) {
      return std::unexpected(base::Errorf(
          "%w: OTP dispatch exceeded the assignment ticket's safe registration window: %w", ErrAssignmentTicketExpired,
          sent));
    }
    return std::unexpected(sent);
  }
  AgentOTPChallenge challenge{next.AgentID, initial.Registration.KeyID, assigned->CellID,
                              initial.AssignmentTicketExpiresAt, false};
  // The callback receives otpCtx, so its wait shares the window with the dispatch: if sending took
  // 4 of 629 seconds, 625 remain. Errors are sorted as for the send, with the caller's context
  // first, then the closed window, then the provider's own failure.
  base::Result<std::string> code = cfg.otpProvider(otpCtx, challenge);
  if (!code) {
    if (base::Error done = ctx.Err()) return std::unexpected(done);
    if (otpCtx.Err()) {
      return std::unexpected(base::Errorf(
          "%w: no one-time code arrived before the assignment ticket's safe registration window closed. Either the "
          "OTP provider did not return one in time, or Ombrix never delivered a code to the address on this "
          "credential; the OTP dispatch is one-way, so the SDK cannot tell those apart. Check that address before "
          "assuming the callback is at fault: %w",
          ErrAssignmentTicketExpired, code.error()));
    }
    return std::unexpected(base::Errorf("zarn: OTP provider: %w", code.error()));
  }
  if (!validOneTimeCode(*code)) {
    base::WipeString(*code);
    return std::unexpected(
        base::Errorf("%w: OTP provider must return exactly 8 decimal digits", ErrInvalidRegisterConfig));
  }
  return code;
}

// Everything sent comes from the saved pending activation except the credential and device key, so
// a resumed call repeats the same identity, metadata and ticket. An empty error means that the
// cell answered errCode 0 and the recovery boundary's final check passed.
base::Error registerPendingActivation(const nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
                                      const AgentState& state, std::string_view registrationCredential,
                                      base::ByteSpan deviceKey) {
  if (!state.PendingActivation) {
    return base::Errorf("%w: assigned-cell REG requires pending activation", ErrAgentStateCorrupt);
  }
  const PendingAgentActivation& p = *state.PendingActivation;
  auto step = boundedRecovery(ctx, &state, cfg.clock);
  if (!step) return step.error();
  cancelOnExit release{step->cancel};

  base::Result<base::SecretBytes> body = marshalRegisterRequestBody(
      p.Registration.KeyID, p.AgentID, registrationCredential, p.Hostname, p.AgentVersion, p.AssignmentTicket);
  if (!body) return body.error();
  auto ep = assignmentNativeEndpoint(&p.Assignment);
  if (!ep) return ep.error();
  auto exchangeCfg = cfg.newExchangeConfig();
  if (!exchangeCfg) return exchangeCfg.error();

  nativeExchange ex = cfg.exchangeWith(ep->udp(), body->span(), deviceKey);
  // These hooks make the generic exchange a registration: Register sends the packet,
  // registrationRetryInfo classifies outcomes, and newRegistrationRecovery builds the error that
  // reports attempts, elapsed time and the last failure.
  ex.send = relayknock::nativeudp::Register;
  ex.classify = registrationRetryInfo;
  ex.phaseError = newRegistrationRecovery;
  const std::string keyKind = p.Registration.KeyKind;
  // The callback decides what a reply means: an empty error accepts it, a parse failure is a
  // malformed reply, and any errCode other than 0 becomes a classified refusal.
  base::Error err = runNativeExchangeRaw(step->ctx, *exchangeCfg, ex, [&](base::ByteSpan reply, base::Time) {
    base::Result<registerAckBody> ack =
        parseNativeRegisterAck(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    if (!ack) return ack.error();
    if (ack->ErrCode == "0") return base::Error();
    return classifyNativeRegisterError(&*ack, keyKind);
  });
  // The wipe has to wait until the exchange returns, because ex was built from a span over this
  // body and may need it for more than one attempt.
  body->Wipe();
  // Failures are mapped with both the caller's context and the bounded step context, which lets
  // the boundary tell them apart. Success is also checked against the boundary, so an accepted
  // reply can still end in an error.
  if (err) return step->boundary->mapError(ctx, step->ctx, err);
  return step->boundary->check();
}

base::Result<base::SecretBytes> marshalNativeOTPBody(std::string_view keyID, std::string_view agentID,
                                                     std::string_view enrollmentCredential,
                                                     std::string_view ticket) {
  json::Writer w;
  // The chain fixes the key order of the JSON, which the tests compare byte for byte. The
  // enrollment credential travels under "pass" here, whereas the REG body carries its credential
  // under "otp", even when that is an enrollment credential and not a code.
  w.BeginObject()
      .Member("usrId", keyID)
      .Member("devId", agentID)
      .Member("aspId", std::string_view("agent"))
      .Member("pass", enrollmentCredential)
      .Key("usrData")
      .BeginObject()
      .Member("query", std::string_view("agent_registration_otp"))
      .Member("version", int64_t{1})
      .Member("assignment_ticket", ticket)
      .EndObject()
      .EndObject();
  return finishBody(w, "OTP request", kMaxOTPBodyBytes, ErrInvalidRegisterConfig);
}

base::Result<base::SecretBytes> marshalRegisterRequestBody(std::string_view keyID, std::string_view agentID,
                                                           std::string_view registrationCredential,
                                                           std::string_view hostname, std::string_view version,
                                                           std::string_view ticket) {
  json::Writer w;
  w.BeginObject()
      .Member("usrId", keyID)
      .Member("devId", agentID)
      .Member("aspId", std::string_view("agent"))
      .Member("otp", registrationCredential)
      .Key("usrData")
      .BeginObject();
  if (!hostname.empty()) w.Member("hostname", hostname);
  if (!version.empty()) w.Member("version", version);
  w.Member("assignment_ticket", ticket).EndObject().EndObject();
  base::Result<std::string> text = w.Finish();
  if (!text) return std::unexpected(base::Errorf("zarn: encode registration body: %w", text.error()));
  return base::SecretBytes::Take(*text);
}

// Parsing goes from structure to meaning: empty body, duplicate keys, strict decoding, then the
// values of errCode and aspId. An errCode that is well formed but unknown still passes here;
// classifyNativeRegisterError deals with it.
base::Result<registerAckBody> parseNativeRegisterAck(std::string_view body) {
  if (body.empty()) return std::unexpected(malformedRAK("native registration reply body must not be empty"));
  registerAckBody ack;
  std::optional<std::string> msg;
  // Both helpers return an error that is true on failure, hence the negations. The duplicate check
  // runs first and short-circuits, so a body with two errCode members is refused instead of one
  // value silently winning.
  bool decoded = !rejectDuplicateJSONKeys(body, {errDuplicateRegistrationReplyField, errPlatformReplyNesting}) && !strictDecodeJSON(body, [&](json::ObjectReader& r) {
    r.Required("errCode", &ack.ErrCode);
    r.Optional("errMsg", &msg);
    r.Required("aspId", &ack.AspID);
  });
  // A bare null decodes to nothing at all.
  const bool isNull = base::TrimSpace(body) == "null";
  if (!decoded && !isNull) return std::unexpected(malformedRAK("invalid assigned-cell registration reply"));
  if (isNull) return std::unexpected(malformedRAK("native registration reply must be a JSON object"));
  // Codes are later compared as exact strings, so padding is refused here: " 0" is malformed,
  // neither success nor an unknown refusal.
  if (ack.ErrCode.empty() || base::TrimSpace(ack.ErrCode) != ack.ErrCode) {
    return std::unexpected(malformedRAK("native registration reply must contain an exact non-empty errCode"));
  }
  if (ack.AspID != "agent") return std::unexpected(malformedRAK("native registration reply aspId is invalid"));
  if (msg) ack.ErrMsg = std::move(*msg);
  return ack;
}

// Takes the first rule whose code equals errCode as a whole string, then words the message by
// code. The messages quote errCode but leave out ErrMsg, which is text chosen by the peer. "0" has
// no rule and would come out as malformed, so callers must handle success before calling this.
base::Error classifyNativeRegisterError(const registerAckBody* ack, std::string_view keyKind) {
  if (ack == nullptr) return malformedRAK("assigned-cell registration error is nil");
  const bool account = keyKind == "account";
  for (const registerCodeRule& rule : kRegisterCodes) {
    if (rule.code != ack->ErrCode) continue;
    const base::Kind& kind = account && rule.accountKind != nullptr ? *rule.accountKind : *rule.kind;
    if (rule.code == "52101" && account) {
      return base::Errorf(
          "zarn: native account OTP expired after the bounded fresh-assignment recovery attempt (errCode=%q); start "
          "a new explicit ConnectAgentRuntime call only when another OTP attempt is intended: %w",
          ack->ErrCode, kind);
    }
    if (rule.code == "52103") {
      return base::Errorf(
          "zarn: native assigned-cell identity conflict (errCode=%q); stop and use explicit NHP-native "
          "reprovisioning because takeover is not supported by this runtime: %w",
          ack->ErrCode, kind);
    }
    if (rule.code == "52109") {
      return base::Errorf(
          "zarn: native assigned-cell registration input rejected (errCode=%q); correct WithAgentRuntimeIdentity, "
          "WithAgentRuntimeMetadata, or the producer contract before retrying: %w",
          ack->ErrCode, kind);
    }
    return base::Errorf("zarn: assigned-cell registration denied (errCode=%q): %w", ack->ErrCode, kind);
  }
  return malformedRAK("unknown assigned-cell registration errCode");
}

bool registrationVerdictPermitsReplacement(const base::Error& err) {
  // Tests error kinds rather than codes, so the answer follows the key kind: 52101 permits a
  // replacement for an account key but not for an agent key, while 52111 permits it for both.
  return base::Is(err, ErrAssignmentTicketExpired) || base::Is(err, ErrOneTimeCodeExpired);
}

std::string RegistrationRecoveryRequiredError::Message() const {
  return budgetExhaustedMessage(ErrAssignedCellRegistrationRecoveryRequired, "assigned-cell registration",
                                "resume the exact pending activation with the same enrollment credential", Attempts,
                                Elapsed, Last);
}

std::vector<base::Error> RegistrationRecoveryRequiredError::Unwrap() const {
  // Exposes the recovery kind together with Last, so base::Is finds either the exhausted budget or
  // the cause of the final failed attempt.
  return budgetExhaustedUnwrap(ErrAssignedCellRegistrationRecoveryRequired, Last);
}

base::Error newRegistrationRecovery(int attempts, base::Duration elapsed, base::Error last) {
  auto e = std::make_shared<RegistrationRecoveryRequiredError>();
  e->Attempts = attempts;
  e->Elapsed = elapsed;
  e->Last = std::move(last);
  return base::Error(e);
}

}  // namespace sdk::zarn
