// What the SDK puts into and reads out of NHP bodies when a link is opened: the open-link knock
// body, the server's acknowledgement (ACK) with its strict number fields, the platform's
// refusal carried in an ACK, the form of the auth provider token, and cycle run identifiers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link.h"

namespace base::json {
class Value;
}  // namespace base::json

namespace sdk::zarn {

// The platform's refusal: an ACK whose error code is a canonical refusal code. Callers test for
// it by type (base::As) and read ErrCode.
class ServerDenyError : public base::ErrorValue {
 public:
  explicit ServerDenyError(std::string errCode) : ErrCode(std::move(errCode)) {}
  std::string Message() const override;

  const std::string ErrCode;
};

base::Error NewServerDenyError(std::string errCode);

// An error code means success when it is empty or exactly "0".
bool isSuccessErrCode(std::string_view code);
// One or more decimal digits without a leading zero (success codes are excluded before this).
bool isCanonicalKnockDenyCode(std::string_view code);

// "sessId": an unsigned 64-bit decimal integer; Present once the member appeared.
struct nhpSessionIDJSON {
  uint64_t Value = 0;
  bool Present = false;
};
// "opnTime": seconds the session stays open, an unsigned 32-bit decimal integer.
struct nhpOpenTimeJSON {
  uint32_t Value = 0;
  bool Present = false;
};

// A JSON number written as decimal digits only (no sign, fraction, exponent or quotes), at most
// max: else "LABEL must be an unsigned decimal JSON integer" or "LABEL: <range error>".
base::Result<uint64_t> decodeNHPUnsignedMember(const base::json::Value& v, std::string_view label, uint64_t max);

// An ACK body. Every member is optional; raw members keep their JSON text (empty when absent).
// The token is wiped when the record is dropped.
struct serverKnockAckMsg {
  std::string CellID;             // "cellId"
  std::string IssuedAt;           // "sessIssuedAtMillis", raw JSON text
  std::string RunID;              // "runId"
  std::string RunAttempt;         // "runAttempt", raw JSON text; callers require exactly "1"
  std::string ErrCode;            // "errCode"
  nhpSessionIDJSON SessionID;     // "sessId"
  nhpOpenTimeJSON OpenTime;       // "opnTime"
  std::string RedirectURL;        // "redirectUrl"
  std::string AuthProviderToken;  // "aspToken"

  serverKnockAckMsg() = default;
  serverKnockAckMsg(serverKnockAckMsg&&) = default;
  serverKnockAckMsg& operator=(serverKnockAckMsg&&) = default;
  ~serverKnockAckMsg();

  bool isSuccess() const { return isSuccessErrCode(ErrCode); }
};

// The open-link knock body for a packet of the given NHP type (1 for the knock, 8 for the knock
// repeated after a cookie challenge), with the cycle run identifier when runID is not empty.
// The body carries the session secret.
base::Result<base::SecretBytes> buildKnockBodyWithRun(const Fragment* fragment,
                                                      std::string_view sessionSecret,
                                                      std::string_view runID, int headerType);

// Reads an ACK body strictly: one JSON object (or null, or nothing at all) with no repeated key
// at any depth and nothing after it. Every failure is "zarn: malformed platform reply: invalid
// server ACK body", without detail.
base::Result<serverKnockAckMsg> parseAck(std::string_view body);

// The form of the auth provider token of a successful ACK: 1 to 4,096 bytes, no white space,
// one "." between a base64url part and the base64url of 32 bytes.
bool validAuthProviderToken(std::string_view token);

// Fills every byte of out, or returns why it could not.
using RandomReader = std::function<base::Error(std::span<uint8_t> out)>;

// A cycle run identifier: 8 random bytes as 16 lower-case hexadecimal digits.
base::Result<std::string> newCycleRunID(const RandomReader& random);
base::Result<std::string> NewCycleRunID();
base::Error ValidateCycleRunID(std::string_view id);

}  // namespace sdk::zarn
