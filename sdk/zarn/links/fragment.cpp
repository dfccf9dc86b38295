// The compact form of a link credential and its strictly parsed claims and secret documents.

#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/json_structure.h"
#include "sdk/zarn/links/link_internal.h"

namespace sdk::zarn {
namespace {

// Claims that must be present. ClaimsAllowed() is built from this list, so a name added here
// becomes both allowed and required, but parseClaims must also read it or the strict reader
// refuses the document.
constexpr std::string_view kClaimsRequired[] = {
    "v",   "iss",       "kid",           "iat", "nbf", "exp", "jti", "cell_public_key_b64",
    "relay_url", "resource_public_key_b64", "zarn_user_public_key_b64"};
constexpr std::string_view kSecretKey = "zarn_user_private_key_b64";
constexpr std::string_view kSecretRequired[] = {kSecretKey};

constexpr size_t kX25519KeyLength = 32;
// Inclusive bounds in decoded bytes, not characters. Unpadded, they correspond to 107 and 214
// characters of base64url.
constexpr size_t kMinResourceKey = 80, kMaxResourceKey = 160;
// The largest ten-digit number. It catches times given in milliseconds: 1700000000000 has 13
// digits and is refused.
constexpr int64_t kMaxUnixSecond = 9999999999;

// The required names plus cell_id, the one claim that may be absent. The set is built on first use
// and deliberately not freed, so it stays valid for code that runs during program exit.
const std::unordered_set<std::string>& ClaimsAllowed() {
  static const auto* keys = [] {
    auto* s = new std::unordered_set<std::string>{"cell_id"};
    for (std::string_view k : kClaimsRequired) s->emplace(k);
    return s;
  }();
  return *keys;
}

const std::unordered_set<std::string>& SecretAllowed() {
  static const auto* keys = new std::unordered_set<std::string>{std::string(kSecretKey)};
  return *keys;
}


// Serves public and private keys alike, so it treats the bytes as secret: the decoded buffer is
// wiped both when the length is wrong and after copying. The returned array is the caller's to
// wipe.
base::Result<std::array<uint8_t, 32>> decodeX25519Key(std::string_view field, std::string_view text) {
  base::Result<std::vector<uint8_t>> bytes = decodeB64(text);
  if (!bytes) return std::unexpected(base::Errorf("%s: %w", field, bytes.error()));
  if (bytes->size() != kX25519KeyLength) {
    // The size is taken before the wipe, so the message does not depend on what Wipe leaves in the
    // vector.
    const size_t n = bytes->size();
    base::Wipe(*bytes);
    return std::unexpected(base::Errorf("%w: %s decoded to %d bytes, want %d", ErrKeyFieldLength,
                                        field, n, kX25519KeyLength));
  }
  std::array<uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  base::Wipe(*bytes);
  return key;
}

// Decodes the document into a parsed tree and hands it to read, refusing trailing data.
template <class F>
base::Error strictUnmarshal(std::string_view document, F&& read) {
  base::Result<base::json::Value> value = base::json::Parse(document);
  if (!value) {
    // Trailing data gets a fixed text of its own; other parse errors are wrapped with their cause,
    // so both ErrStrictParse and the cause can be matched.
    if (base::Is(value.error(), base::json::ErrTrailingData)) {
      return base::Errorf("%w: trailing data after JSON object", ErrStrictParse);
    }
    return base::Errorf("%w: %w", ErrStrictParse, value.error());
  }
  base::json::ObjectReader r(*value, base::json::Mode::kStrict);
  read(r);
  // read returns nothing, so wrong types, missing members and undeclared members come to light
  // here. Without this call they would pass unnoticed.
  if (base::Error err = r.Finish()) return base::Errorf("%w: %w", ErrStrictParse, err);
  return {};
}

// Accepts 1 to 9999999999. Zero is told apart from negative numbers because it is what an unset
// time looks like.
base::Error checkUnixSecond(std::string_view name, int64_t v) {
  if (v < 0) {
    return base::Errorf("%w: %s must be a non-negative Unix second, got %d", ErrStrictParse, name, v);
  }
  if (v == 0) return base::Errorf("%w: %s is required and must be non-zero", ErrStrictParse, name);
  if (v > kMaxUnixSecond) {
    return base::Errorf("%w: %s=%d exceeds max allowed Unix second %d", ErrStrictParse, name, v,
                        kMaxUnixSecond);
  }
  return {};
}

}  // namespace

// Clears the key text on each path that drops a Secret, including the early error returns of
// parseSecret.
Secret::~Secret() {
  base::WipeString(ZarnUserPrivateKeyB64);
}

std::string encodeB64(std::span<const uint8_t> bytes) {
  return base::EncodeBase64(bytes, base::Base64::kRawURL);
}

// Accepts exactly one spelling per byte string, by encoding the result again and comparing. "AA"
// and "AB" both stand for a single zero byte, but that byte encodes to "AA", so "AB" is refused.
// Without this, one link could be written in several ways. The bytes are wiped on refusal because
// they may be a secret.
base::Result<std::vector<uint8_t>> decodeB64(std::string_view text) {
  base::Result<std::vector<uint8_t>> bytes = base::DecodeBase64(text, base::Base64::kRawURL);
  if (!bytes) return std::unexpected(base::Errorf("%w: %w", ErrInvalidBase64URL, bytes.error()));
  if (encodeB64(*bytes) != text) {
    base::Wipe(*bytes);
    return std::unexpected(base::Errorf("%w: non-canonical base64url encoding", ErrInvalidBase64URL));
  }
  return bytes;
}

base::Result<std::array<uint8_t, 32>> decodeX25519PublicKey(std::string_view field,
                                                            std::string_view text) {
  return decodeX25519Key(field, text);
}

// The result is private key material in a plain array, which does not clear itself; the caller
// must wipe it after use.
base::Result<std::array<uint8_t, 32>> decodeX25519PrivateKey(std::string_view field,
                                                             std::string_view text) {
  return decodeX25519Key(field, text);
}

// Checks encoding and length only; whether the bytes form a usable key is left open. The field
// name is added here because decodeB64 does not know which field it was given.
base::Result<std::vector<uint8_t>> decodeResourcePublicKey(std::string_view text) {
  base::Result<std::vector<uint8_t>> bytes = decodeB64(text);
  if (!bytes) return std::unexpected(base::Errorf("resource_public_key_b64: %w", bytes.error()));
  if (bytes->size() < kMinResourceKey || bytes->size() > kMaxResourceKey) {
    return std::unexpected(base::Errorf("%w: resource_public_key_b64 decoded to %d bytes, want %d..%d",
                                        ErrKeyFieldLength, bytes->size(), kMinResourceKey,
                                        kMaxResourceKey));
  }
  return bytes;
}

// A Fragment filled by hand may carry the text parts without parsed claims, and that gives an
// error here instead of a bad access. The key is decoded from its text on each call, not cached.
base::Result<std::array<uint8_t, 32>> decodeClaimsCellPublicKey(const Fragment& f) {
  if (!f.Claims) return std::unexpected(base::Errorf("%w: nil claims", ErrStrictParse));
  return decodeX25519PublicKey("cell_public_key_b64", f.Claims->CellPublicKeyB64);
}

base::Result<std::array<uint8_t, 32>> decodeClaimsZarnUserPublicKey(const Fragment& f) {
  if (!f.Claims) return std::unexpected(base::Errorf("%w: nil claims", ErrStrictParse));
  return decodeX25519PublicKey("zarn_user_public_key_b64", f.Claims->ZarnUserPublicKeyB64);
}

// Hands out a fresh copy of the private key each time, so each caller has its own array to wipe.
base::Result<std::array<uint8_t, 32>> decodeSecretZarnUserPrivateKey(const Fragment& f) {
  if (!f.Secret) return std::unexpected(base::Errorf("%w: nil secret", ErrStrictParse));
  return decodeX25519PrivateKey(kSecretKey, f.Secret->ZarnUserPrivateKeyB64);
}

// First of two passes over a document: it checks the structure and returns the top-level names
// found, which requireKeys then needs. Repeated names must be caught here, because the typed
// reader that follows would let the last one count.
base::Result<std::unordered_set<std::string>> strictObjectWalk(
    std::string_view document, const std::unordered_set<std::string>& allowed) {
  jsonStructureOptions options;
  options.requireObject = true;
  options.useNumber = true;
  options.rejectTopLevelNull = true;
  options.allowedTopLevel = &allowed;
  auto walked = walkJSONStructure(document, options);
  if (walked) return std::move(walked->value());
  // The walker's own error type is translated into this file's wording, kind by kind. An error of
  // another type is wrapped as it is.
  const auto* s = base::As<jsonStructureError>(walked.error());
  if (s == nullptr) return std::unexpected(base::Errorf("%w: %w", ErrStrictParse, walked.error()));
  switch (s->kind()) {
    case jsonStructureKind::kNotObject:
      return std::unexpected(base::Errorf("%w: top-level value must be a JSON object", ErrStrictParse));
    case jsonStructureKind::kKeyNotString:
      return std::unexpected(base::Errorf("%w: non-string object key", ErrStrictParse));
    case jsonStructureKind::kUnknownKey:
      return std::unexpected(base::Errorf("%w: unknown field %q", ErrStrictParse, s->key()));
    case jsonStructureKind::kDuplicateKey:
      return std::unexpected(base::Errorf("%w: duplicate key %q", ErrStrictParse, s->key()));
    case jsonStructureKind::kTopLevelNull:
      return std::unexpected(base::Errorf("%w: field %q is null", ErrStrictParse, s->key()));
    case jsonStructureKind::kTrailingData:
      if (s->more()) {
        return std::unexpected(base::Errorf("%w: trailing data after JSON object", ErrStrictParse));
      }
      return std::unexpected(base::Errorf("%w: unexpected trailing content", ErrStrictParse));
    // Kinds without a case of their own land here, and the underlying cause is kept when there is
    // one.
    default:
      if (s->cause()) return std::unexpected(base::Errorf("%w: %w", ErrStrictParse, s->cause()));
      return std::unexpected(base::Errorf("%w: invalid JSON delimiter", ErrStrictParse));
  }
}

// Reports the first gap in the order of required, not of the document: with "v" and "exp" both
// absent, the message names "v".
base::Error requireKeys(const std::unordered_set<std::string>& present,
                        std::span<const std::string_view> required) {
  for (std::string_view key : required) {
    if (!present.contains(std::string(key))) {
      return base::Errorf("%w: missing required field %q", ErrStrictParse, key);
    }
  }
  return {};
}

// Checks the values against fixed rules and each other, stopping at the first fault. It reads no
// clock and knows no issuer keys, so a claim set that passes may still be expired or signed by an
// unknown kid.
base::Error validateClaimValues(const Claims& c) {
  if (c.V != kClaimsVersion) {
    return base::Errorf("%w: v must be %d, got %d", ErrStrictParse, kClaimsVersion, c.V);
  }
  if (c.Iss != kClaimsIssuer) {
    return base::Errorf("%w: iss must be %q, got %q", ErrStrictParse, kClaimsIssuer, c.Iss);
  }
  if (c.Kid.empty()) return base::Errorf("%w: kid is empty", ErrStrictParse);
  if (c.Jti.empty()) return base::Errorf("%w: jti is empty", ErrStrictParse);
  if (base::Error err = checkUnixSecond("iat", c.Iat)) return err;
  if (base::Error err = checkUnixSecond("nbf", c.Nbf)) return err;
  if (base::Error err = checkUnixSecond("exp", c.Exp)) return err;
  // Equality is allowed here and for nbf, and iat and nbf are not compared with each other.
  if (c.Iat > c.Exp) {
    return base::Errorf("%w: iat (%d) must be <= exp (%d)", ErrStrictParse, c.Iat, c.Exp);
  }
  if (c.Nbf > c.Exp) {
    return base::Errorf("%w: nbf (%d) must be <= exp (%d)", ErrStrictParse, c.Nbf, c.Exp);
  }
  // The keys are decoded only to prove that they can be; the bytes are dropped and the claims keep
  // the text.
  if (auto k = decodeX25519PublicKey("cell_public_key_b64", c.CellPublicKeyB64); !k) {
    return base::Errorf("%w: %w", ErrStrictParse, k.error());
  }
  if (auto k = decodeX25519PublicKey("zarn_user_public_key_b64", c.ZarnUserPublicKeyB64); !k) {
    return base::Errorf("%w: %w", ErrStrictParse, k.error());
  }
  if (auto k = decodeResourcePublicKey(c.ResourcePublicKeyB64); !k) {
    return base::Errorf("%w: %w", ErrStrictParse, k.error());
  }
  if (c.RelayURL.empty()) return base::Errorf("%w: relay_url is empty", ErrStrictParse);
  return {};
}

// The order matters: names first, then types, then values. The value checks can therefore assume
// that each required claim was really in the document and not merely left at its default.
base::Result<Claims> parseClaims(std::string_view document) {
  auto keys = strictObjectWalk(document, ClaimsAllowed());
  if (!keys) return std::unexpected(keys.error());
  if (base::Error err = requireKeys(*keys, kClaimsRequired)) return std::unexpected(err);
  Claims c;
  base::Error err = strictUnmarshal(document, [&](base::json::ObjectReader& r) {
    r.Required("v", &c.V);
    r.Required("iss", &c.Iss);
    r.Required("kid", &c.Kid);
    r.Required("iat", &c.Iat);
    r.Required("nbf", &c.Nbf);
    r.Required("exp", &c.Exp);
    r.Required("jti", &c.Jti);
    r.Required("cell_public_key_b64", &c.CellPublicKeyB64);
    // The one optional claim; when it is absent, c.CellID keeps its initial value.
    r.Optional("cell_id", &c.CellID);
    r.Required("relay_url", &c.RelayURL);
    r.Required("resource_public_key_b64", &c.ResourcePublicKeyB64);
    r.Required("zarn_user_public_key_b64", &c.ZarnUserPublicKeyB64);
  });
  if (err) return std::unexpected(err);
  if (base::Error bad = validateClaimValues(c)) return std::unexpected(bad);
  return c;
}

base::Result<Secret> parseSecret(std::string_view document) {
  auto keys = strictObjectWalk(document, SecretAllowed());
  if (!keys) return std::unexpected(keys.error());
  if (base::Error err = requireKeys(*keys, kSecretRequired)) return std::unexpected(err);
  Secret s;
  base::Error err = strictUnmarshal(
      document, [&](base::json::ObjectReader& r) { r.Required(kSecretKey, &s.ZarnUserPrivateKeyB64); });
  if (err) return std::unexpected(err);
  // An empty text would decode to zero bytes and be reported as a wrong length; this gives the
  // clearer message.
  if (s.ZarnUserPrivateKeyB64.empty()) {
    return std::unexpected(base::Errorf("%w: %s is empty", ErrStrictParse, kSecretKey));
  }
  base::Result<std::array<uint8_t, 32>> key = decodeX25519PrivateKey(kSecretKey, s.ZarnUserPrivateKeyB64);
  if (!key) return std::unexpected(base::Errorf("%w: %w", ErrStrictParse, key.error()));
  // The decode was a check only. The key lives on as text in s, so the raw copy is cleared at
  // once.
  base::Wipe(*key);
  return s;
}

// Splits and parses a link credential without verifying its signature, so the claims of a returned
// Fragment are still unproven. The encoded parts are kept beside the parsed ones.
base::Result<Fragment> parseFragment(std::string_view compact) {
  // Drops a single leading "#", as found when the text is taken from a URL. With "##zv2" the
  // second one stays and the prefix check refuses it.
  if (compact.starts_with('#')) compact.remove_prefix(1);
  const std::vector<std::string_view> parts = base::Split(compact, ".");
  if (parts.size() != 4) {
    return std::unexpected(base::Errorf(
        "%w: expected %d dot-separated parts (zv2.<claims>.<secret>.<sig>), got %d",
        ErrInvalidFragment, 4, parts.size()));
  }
  if (parts[0] != "zv2") {
    return std::unexpected(
        base::Errorf("%w: prefix must be %q, got %q", ErrInvalidFragment, "zv2", parts[0]));
  }
  // The count of four does not rule out empty parts, so they are refused here, before any
  // decoding.
  if (parts[1].empty() || parts[2].empty() || parts[3].empty()) {
    return std::unexpected(
        base::Errorf("%w: claims/secret/sig parts must all be non-empty", ErrInvalidFragment));
  }
  Fragment f;
  f.ClaimsB64 = std::string(parts[1]);
  f.SecretB64 = std::string(parts[2]);
  f.SigB64 = std::string(parts[3]);

  base::Result<std::vector<uint8_t>> claims = decodeB64(f.ClaimsB64);
  if (!claims) return std::unexpected(base::Errorf("claims part: %w", claims.error()));
  base::Result<Claims> parsed_claims = parseClaims(
      std::string_view(reinterpret_cast<const char*>(claims->data()), claims->size()));
  if (!parsed_claims) return std::unexpected(parsed_claims.error());

  base::Result<std::vector<uint8_t>> secret = decodeB64(f.SecretB64);
  if (!secret) return std::unexpected(base::Errorf("secret part: %w", secret.error()));
  base::Result<Secret> parsed_secret = parseSecret(
      std::string_view(reinterpret_cast<const char*>(secret->data()), secret->size()));
  // Wiped before the result is looked at, so a secret that fails to parse is cleared as well.
  base::Wipe(*secret);
  if (!parsed_secret) return std::unexpected(parsed_secret.error());

  // Decoded just to check its encoding; the bytes are dropped and SigB64 keeps the text.
  base::Result<std::vector<uint8_t>> sig = decodeB64(f.SigB64);
  if (!sig) return std::unexpected(base::Errorf("sig part: %w", sig.error()));

  // Filled in last, once all three parts have passed, so a returned Fragment has both its claims
  // and its secret.
  f.Claims = std::move(*parsed_claims);
  f.Secret = std::move(*parsed_secret);
  return f;
}

}  // namespace sdk::zarn
