/*
 * Builds the knock body from a parsed link fragment and reads the acknowledgement that answers it.
 * parseAck checks the raw text for repeated keys and depth, parses it, and lets readAck fill the
 * record, with the two numeric members going through decodeNHPUnsignedMember. The remaining
 * functions judge the form of refusal codes, tokens and cycle run identifiers, and create the
 * latter.
 */
#include "sdk/zarn/knock.h"

#include <algorithm>
#include <limits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/json_structure.h"

namespace sdk::zarn {

namespace {

namespace json = base::json;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Error readAck(const json::Value& root, serverKnockAckMsg& ack) {
  json::ObjectReader r(root, json::Mode::kLenient);
  r.Optional("cellId", &ack.CellID);
  r.Optional("runId", &ack.RunID);
  r.Optional("errCode", &ack.ErrCode);
  r.Optional("redirectUrl", &ack.RedirectURL);
  r.Optional("aspToken", &ack.AuthProviderToken);
  // Kept as written and not judged here, so a caller can still tell 1 from 1.0.
  if (const json::Value* v = r.Find("sessIssuedAtMillis")) ack.IssuedAt = std::string(v->Raw());
  if (const json::Value* v = r.Find("runAttempt")) ack.RunAttempt = std::string(v->Raw());
  if (const json::Value* v = r.Find("sessId")) {
    auto n = decodeNHPUnsignedMember(*v, "NHP session id", std::numeric_limits<uint64_t>::max());
    if (!n) return n.error();
    // The flag keeps an explicit 0 apart from a missing member.
    ack.SessionID = {*n, true};
  }
  if (const json::Value* v = r.Find("opnTime")) {
    auto n = decodeNHPUnsignedMember(*v, "NHP open time", std::numeric_limits<uint32_t>::max());
    if (!n) return n.error();
    // The cast loses nothing, as the value was held to the 32-bit maximum above.
    ack.OpenTime = {static_cast<uint32_t>(*n), true};
  }
  return r.Finish();
}

bool strictRawURL(std::string_view part, size_t* decodedSize) {
  auto raw = base::DecodeBase64(part, base::Base64::kRawURL);
  if (!raw) return false;
  *decodedSize = raw->size();
  // These bytes are part of the token, so they are cleared before the buffer is released; the size
  // is taken first.
  base::Wipe(*raw);
  return true;
}

}  // namespace

base::Result<uint64_t> decodeNHPUnsignedMember(const json::Value& v, std::string_view label,
                                            uint64_t max) {
  // -1, 1.0 and 1e3 are valid JSON numbers but fail the digit test.
  if (!v.IsNumber() || !allDigits(v.Raw())) {
    return std::unexpected(base::Errorf("%s must be an unsigned decimal JSON integer", label));
  }
  auto n = json::ParseUint64(v.Raw());
  if (!n) return std::unexpected(base::Errorf("%s: %w", label, n.error()));
  // 4294967296 parses as 64 bits, yet exceeds the 32-bit maximum given for the open time.
  if (*n > max) {
    return std::unexpected(
        base::Errorf("%s: %w", label, base::Errorf("value %s out of range", v.Raw())));
  }
  return *n;
}

std::string ServerDenyError::Message() const {
  return base::Sprintf("zarn: platform denied access (errCode=%q)", ErrCode);
}

base::Error NewServerDenyError(std::string errCode) {
  return base::MakeError<ServerDenyError>(std::move(errCode));
}

// "00" is neither a success here nor a canonical refusal code, so callers must also handle codes
// that are neither.
bool isSuccessErrCode(std::string_view code) { return code.empty() || code == "0"; }

bool isCanonicalKnockDenyCode(std::string_view code) {
  // allDigits refuses empty text first, so front() has a character to read. "17" passes; "0" and
  // "017" do not.
  return allDigits(code) && code.front() != '0';
}

// Declaring the moves removes the implicit copies, so the token cannot be duplicated by copying
// the record.
serverKnockAckMsg::~serverKnockAckMsg() { base::WipeString(AuthProviderToken); }

base::Result<base::SecretBytes> buildKnockBodyWithRun(const Fragment* fragment,
                                                      std::string_view sessionSecret,
                                                      std::string_view runID, int headerType) {
  if (fragment == nullptr || !fragment->Claims.has_value()) {
    return std::unexpected(base::NewError("zarn: build knock body: fragment not parsed"));
  }
  const Claims& claims = *fragment->Claims;
  if (claims.ResourcePublicKeyB64.empty()) {
    return std::unexpected(
        base::NewError("zarn: build knock body: missing resource_public_key_b64"));
  }
  json::Writer w;
  w.BeginObject().Member("headerType", headerType);
  // Both members appear together or not at all, and the attempt is always 1.
  if (!runID.empty()) w.Member("runId", runID).Member("runAttempt", 1);
  w.Member("aspId", std::string_view("zarn"))
      .Member("resId", std::string_view(claims.ResourcePublicKeyB64))
      .Key("usrData")
      .BeginObject()
      .Member("zarn_claims_b64", std::string_view(fragment->ClaimsB64))
      .Member("zarn_issuer_sig_b64", std::string_view(fragment->SigB64))
      .Member("zarn_session_secret", sessionSecret)
      .EndObject()
      .EndObject();
  auto text = w.Finish();
  if (!text) return std::unexpected(base::Errorf("zarn: build knock body: %w", text.error()));
  // The text contains the session secret, so it leaves as SecretBytes and not as a plain string.
  return base::SecretBytes::Take(*text);
}

base::Result<serverKnockAckMsg> parseAck(std::string_view body) {
  serverKnockAckMsg ack;
  // An empty body, like null below, gives a record with nothing present. Its empty ErrCode makes
  // isSuccess() true, so callers must also check the members they need.
  if (body.empty()) return ack;
  const auto malformed = [] {
    return std::unexpected(base::Errorf("%w: invalid server ACK body", ErrMalformedPlatformReply));
  };
  // Runs on the raw text before parsing, so nesting is already limited to depth 32 when the tree
  // is built.
  if (rejectDuplicateJSONKeys(body, {errDuplicateServerKnockACKField, errPlatformReplyNesting})) return malformed();
  auto root = json::Parse(body);
  if (!root) return malformed();
  if (root->IsNull()) return ack;
  // readAck returns an error, so true means failure; the partly filled record is then dropped.
  if (!root->IsObject() || readAck(*root, ack)) return malformed();
  return ack;
}

bool validAuthProviderToken(std::string_view token) {
  if (token.empty() || token.size() > 4096) return false;
  if (base::TrimSpace(token) != token) return false;
  if (token.find_first_of(" \t\n\v\f\r") != std::string_view::npos) return false;
  // Exactly one dot means find() below succeeds and the second part contains no other.
  if (std::count(token.begin(), token.end(), '.') != 1) return false;
  const size_t dot = token.find('.');
  const std::string_view first = token.substr(0, dot), second = token.substr(dot + 1);
  if (first.empty() || second.empty()) return false;
  size_t n = 0;
  if (!strictRawURL(first, &n)) return false;
  // The size of the first part is ignored; the second must decode to 32 bytes, which is 43
  // characters without padding.
  return strictRawURL(second, &n) && n == 32;
}

base::Result<std::string> newCycleRunID(const RandomReader& random) {
  std::array<uint8_t, 8> b{};
  // On failure nothing is returned, so the zeros in b cannot pass for an identifier.
  if (base::Error err = random(b); err) {
    return std::unexpected(base::Errorf("zarn: generate cycle run id: %w", err));
  }
  return base::EncodeHex(b);
}

base::Result<std::string> NewCycleRunID() {
  return newCycleRunID([](std::span<uint8_t> out) { return base::RandomBytes(out); });
}

base::Error ValidateCycleRunID(std::string_view id) {
  constexpr size_t kLength = 16;
  if (id.empty()) return base::Errorf("%w: must not be empty", ErrInvalidCycleRunID);
  if (id.size() != kLength) {
    return base::Errorf("%w: must be exactly %d lowercase hexadecimal ASCII bytes",
                        ErrInvalidCycleRunID, kLength);
  }
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Upper-case digits are refused: 0123456789abcdeF fails at byte 15, counted from 0.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return base::Errorf("%w: byte %d must be lowercase hexadecimal", ErrInvalidCycleRunID, i);
    }
  }
  return base::Error();
}

}  // namespace sdk::zarn
