/*
 * Reads a cookie challenge token by token rather than into a tree, which lets it refuse duplicate,
 * unknown and null members that a lenient reader might let through. Parse walks the object and
 * hands the cookie's raw text to decodeCookie, then checks the end of the body, the presence of
 * both members and finally the transaction number. Each refusal is made by reject, so the caller
 * gets an Error with a class and a detail. Decoded cookie bytes are held in buffers that are wiped
 * on leaving scope.
 */
#include "sdk/relayknock/sessioncookie/sessioncookie.h"

#include <optional>

#include "base/encoding.h"
#include "base/json.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"

namespace sdk::relayknock::sessioncookie {

namespace json = base::json;

std::string Error::Message() const {
  return "malformed cookie challenge (" + Class + "): " + Detail;
}

// Lets base::Is match the codec's ErrMalformedReply, while base::As<Error> still reaches the class
// and detail.
std::vector<base::Error> Error::Unwrap() const { return {nhpwire::ErrMalformedReply}; }

namespace {

base::Error reject(std::string_view cls, std::string_view detail) {
  return base::MakeError<Error>(std::string(cls), std::string(detail));
}

constexpr std::string_view kBodyParse = "body_parse";

// Wipes a decoded buffer on every way out.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() { base::Wipe(bytes); }
};

// The cookie from the raw JSON text of its value (quotes included).
base::Result<base::SecretBytes> decodeCookie(std::string_view raw) {
  // Catches values that are not strings, such as 7 or {"a":1}, and also the empty string, whose
  // raw text is just the two quotes.
  if (raw.size() <= 2 || raw.front() != '"' || raw.back() != '"') {
    return std::unexpected(reject(kBodyParse, "cookie has an invalid type"));
  }
  std::string_view text = raw.substr(1, raw.size() - 2);
  if (text.find_first_of("\\ \t\r\n") != std::string_view::npos) {
    return std::unexpected(reject("cookie_encoding", "cookie is not strict base64"));
  }
  if (auto padded = base::DecodeBase64(text, base::Base64::kStd)) {
    WipedBytes decoded{std::move(*padded)};
    if (decoded.bytes.size() != kCookieSize) {
      return std::unexpected(reject("cookie_length", "cookie has the wrong decoded length"));
    }
    // The result is built before decoded is destroyed and wiped.
    return base::SecretBytes(base::ByteSpan(decoded.bytes));
  }
  // This second attempt only picks the error and cannot succeed. The 43 unpadded characters of a
  // 32-byte cookie give "cookie_canonical"; an unpadded 31-byte one falls through to
  // "cookie_encoding".
  if (auto raw_std = base::DecodeBase64(text, base::Base64::kRawStd)) {
    WipedBytes decoded{std::move(*raw_std)};
    if (decoded.bytes.size() == kCookieSize) {
      return std::unexpected(reject("cookie_canonical", "cookie is not canonical padded base64"));
    }
  }
  return std::unexpected(reject("cookie_encoding", "cookie is not strict base64"));
}

}  // namespace

base::Result<base::SecretBytes> Parse(std::string_view body, uint64_t expectedTrxID) {
  json::Options opts;
  opts.allow_trailing_data = true;  // trailing bytes get this parser's own error below
  json::Tokenizer tok(body, opts);

  auto first = tok.Next();
  if (!first || first->kind != json::TokenKind::kBeginObject) {
    return std::unexpected(reject(kBodyParse, "body must be one JSON object"));
  }

  // Optional, so that a transaction number of 0 is distinct from a missing one.
  std::optional<uint64_t> trxID;
  base::SecretBytes cookie;
  bool haveCookie = false;
  while (true) {
    std::optional<char> next = tok.PeekByte();
    // Also leaves the loop when the input runs out; the check for the end of the object below then
    // reports it.
    if (!next || *next == '}') break;

    auto key = tok.Next();
    if (!key) return std::unexpected(reject(kBodyParse, "invalid object key"));
    if (key->kind != json::TokenKind::kString || !key->key) {
      return std::unexpected(reject(kBodyParse, "object key is not a string"));
    }
    std::string name(key->text);
    if ((name == "trxId" && trxID) || (name == "cookie" && haveCookie)) {
      return std::unexpected(reject(kBodyParse, "duplicate field"));
    }

    auto value = tok.Next();
    if (!value) return std::unexpected(reject(kBodyParse, "field has an invalid value"));
    json::Token v = *value;
    // The raw text still has its quotes and escapes, which decodeCookie needs to see.
    std::string_view raw = v.raw;
    if (v.kind == json::TokenKind::kBeginObject || v.kind == json::TokenKind::kBeginArray) {
      // Consumes the whole nested value, so that a broken one is reported as such and a complete
      // one gets the error for its member's type.
      auto whole = tok.Skip(v);
      if (!whole) return std::unexpected(reject(kBodyParse, "field has an invalid value"));
      raw = *whole;
    }
    // Tested before the name, so {"extra":null} is reported as an invalid value and not as an
    // unknown field.
    if (v.kind == json::TokenKind::kNull) {
      return std::unexpected(reject(kBodyParse, "field has an invalid value"));
    }

    if (name == "trxId") {
      if (v.kind != json::TokenKind::kNumber) {
        return std::unexpected(reject(kBodyParse, "trxId has an invalid type"));
      }
      // Parsed from the digits as a 64-bit integer: -1, 1.0 and 18446744073709551616 all fail.
      auto n = json::ParseUint64(v.text);
      if (!n) return std::unexpected(reject(kBodyParse, "trxId has an invalid type"));
      trxID = *n;
    } else if (name == "cookie") {
      auto c = decodeCookie(raw);
      if (!c) return std::unexpected(c.error());
      cookie = std::move(*c);
      haveCookie = true;
    } else {
      return std::unexpected(reject(kBodyParse, "unknown field"));
    }
  }

  auto end = tok.Next();
  if (!end || end->kind != json::TokenKind::kEndObject) {
    return std::unexpected(reject(kBodyParse, "object is incomplete"));
  }
  // White space after the object is accepted; anything else, even a second object, is not.
  if (tok.PeekByte()) return std::unexpected(reject(kBodyParse, "trailing JSON"));
  if (!trxID || !haveCookie) return std::unexpected(reject(kBodyParse, "missing required field"));
  // Compared last, so a body with other defects is reported under those and not as "counter".
  if (*trxID != expectedTrxID) {
    return std::unexpected(reject("counter", "transaction does not match the request"));
  }
  return cookie;
}

}  // namespace sdk::relayknock::sessioncookie
