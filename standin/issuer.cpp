/*
 * Makes signed links from claims and a secret, using a P-256 key held by the Issuer. NewLink fills
 * the claims from a request and fresh random values, Issue turns claims and secret into JSON, and
 * IssueRaw encodes both, signs and packs the result. The signature covers the encoded claims text,
 * so exactly that text must travel in the link. An IssuedLink can then be written in compact form
 * or as a URL fragment cut into chunks.
 */
#include "standin/issuer.h"

#include "base/encoding.h"
#include "base/json.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/links/link_internal.h"

namespace standin {
namespace {

std::string B64(base::ByteSpan bytes) { return base::EncodeBase64(bytes, base::Base64::kRawURL); }

// Every chunk brings its own leading dot. An empty field adds nothing, which agrees with a
// ChunkCount of 0.
void AppendChunks(std::string& out, std::string_view field) {
  for (size_t i = 0; i < field.size(); i += sdk::zarn::kTransportChunkLength) {
    out.push_back('.');
    out.append(field.substr(i, sdk::zarn::kTransportChunkLength));
  }
}

// Rounds up: were the chunk length 10, 25 characters would count as 3 chunks and 20 as 2.
size_t ChunkCount(std::string_view field) {
  return (field.size() + sdk::zarn::kTransportChunkLength - 1) / sdk::zarn::kTransportChunkLength;
}

}  // namespace

std::string TransportFragment(std::string_view claims_b64, std::string_view secret_b64,
                              std::string_view sig_b64) {
  std::string out(sdk::zarn::kTransportPrefix);
  // The counts let a reader tell the fields apart, since chunks and fields are both separated by
  // dots: ".3.1.2" means three chunks of claims, one of secret, two of signature. This order must
  // match the AppendChunks calls below.
  for (std::string_view f : {claims_b64, secret_b64, sig_b64}) {
    out += "." + std::to_string(ChunkCount(f));
  }
  AppendChunks(out, claims_b64);
  AppendChunks(out, secret_b64);
  AppendChunks(out, sig_b64);
  return out;
}

std::string IssuedLink::Compact() const {
  return "zv2." + claims_b64 + "." + secret_b64 + "." + sig_b64;
}

std::string IssuedLink::TransportFragment() const {
  // The namespace is needed: the bare name would find this member function, which takes no
  // arguments.
  return standin::TransportFragment(claims_b64, secret_b64, sig_b64);
}

std::string IssuedLink::Link(std::string_view base) const {
  // The base is used as given, so it should not already hold a "#".
  return std::string(base) + "#" + TransportFragment();
}

// The member order becomes part of the signed text, so changing it changes the bytes that are
// signed. A writer failure gives an empty string.
std::string ClaimsJSON(const sdk::zarn::Claims& c) {
  base::json::Writer w;
  w.BeginObject()
      .Member("v", c.V)
      .Member("iss", c.Iss)
      .Member("kid", c.Kid)
      .Member("iat", c.Iat)
      .Member("nbf", c.Nbf)
      .Member("exp", c.Exp)
      .Member("jti", c.Jti)
      .Member("cell_public_key_b64", c.CellPublicKeyB64);
  // An unset cell id is left out altogether, not written as null.
  if (c.CellID) w.Member("cell_id", *c.CellID);
  w.Member("relay_url", c.RelayURL)
      .Member("resource_public_key_b64", c.ResourcePublicKeyB64)
      .Member("zarn_user_public_key_b64", c.ZarnUserPublicKeyB64)
      .EndObject();
  return w.Finish().value_or(std::string());
}

std::string SecretJSON(const sdk::zarn::Secret& s) {
  base::json::Writer w;
  w.BeginObject().Member("zarn_user_private_key_b64", s.ZarnUserPrivateKeyB64).EndObject();
  return w.Finish().value_or(std::string());
}

// Joins the version byte, the first digest_length bytes of the key digest and a 4-byte checksum,
// then encodes them in base32. A length of 20 gives 1 + 20 + 4 = 25 bytes, or 40 characters.
// digest_length must not exceed 32, the size of the digest.
std::string MakeCRID(uint8_t version, base::ByteSpan key, size_t digest_length) {
  const std::array<uint8_t, 32> digest = sdk::crid::KeyDigest(key);
  std::vector<uint8_t> bytes{version};
  bytes.insert(bytes.end(), digest.begin(), digest.begin() + static_cast<long>(digest_length));
  // Taken before the checksum is appended, so it covers the version and digest only.
  const uint32_t sum = base::Crc32c(bytes);
  // Highest byte first: 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(sum >> shift));
  return base::EncodeBase32(bytes);
}

base::Result<Issuer> Issuer::Generate(std::string kid) {
  base::Result<base::EcdsaP256PrivateKey> key = base::EcdsaP256PrivateKey::Generate();
  if (!key) return std::unexpected(key.error());
  return Issuer(std::move(kid), std::move(*key));
}

// The same scalar gives the same key, unlike Generate, which makes a new one each time.
base::Result<Issuer> Issuer::FromScalar(std::string kid, base::ByteSpan scalar) {
  base::Result<base::EcdsaP256PrivateKey> key = base::EcdsaP256PrivateKey::FromScalar(scalar);
  if (!key) return std::unexpected(key.error());
  return Issuer(std::move(kid), std::move(*key));
}

base::Result<sdk::zarn::TrustStore> Issuer::TrustStore() const {
  // Holds this issuer's key alone, under the same id that NewLink writes into the claims.
  return sdk::zarn::NewTrustStore({{kid_, PublicKey()}});
}

base::Result<base::EcdsaRawSignature> Issuer::Sign(std::string_view claims_b64) const {
  return key_.SignDigest(sdk::zarn::signingDigest(claims_b64));
}

// Neither text is checked, so claims that are not valid JSON can be signed as well. The signature
// does not cover the secret.
base::Result<IssuedLink> Issuer::IssueRaw(std::string_view claims_json,
                                          std::string_view secret_json) const {
  IssuedLink link;
  link.claims_b64 = B64(base::BytesOf(claims_json));
  link.secret_b64 = B64(base::BytesOf(secret_json));
  base::Result<base::EcdsaRawSignature> sig = Sign(link.claims_b64);
  if (!sig) return std::unexpected(sig.error());
  link.sig_b64 = B64(*sig);
  return link;
}

base::Result<IssuedLink> Issuer::Issue(const sdk::zarn::Claims& claims,
                                       const sdk::zarn::Secret& secret) const {
  return IssueRaw(ClaimsJSON(claims), SecretJSON(secret));
}

base::Result<IssuedLink> Issuer::NewLink(const LinkRequest& r) const {
  // Each link gets its own X25519 pair: the public half goes into the signed claims, the private
  // half into the secret.
  base::Result<base::SecretBytes> user_private = base::X25519NewPrivateKey();
  if (!user_private) return std::unexpected(user_private.error());
  auto user_public = base::X25519PublicKey(*user_private);
  if (!user_public) return std::unexpected(user_public.error());
  base::Result<std::vector<uint8_t>> jti = base::RandomBytes(16);
  if (!jti) return std::unexpected(jti.error());

  sdk::zarn::Claims c;
  c.V = sdk::zarn::kClaimsVersion;
  c.Iss = std::string(sdk::zarn::kClaimsIssuer);
  c.Kid = kid_;
  c.Iat = r.now.Unix();
  // The link is valid from the moment of issue. With now at 1000 and a ttl of 300 seconds, iat and
  // nbf are 1000 and exp is 1300.
  c.Nbf = r.now.Unix();
  c.Exp = r.now.Add(r.ttl).Unix();
  // 16 random bytes become 32 hex digits.
  c.Jti = base::EncodeHex(*jti);
  c.CellPublicKeyB64 = B64(r.cell_public_key);
  // An empty id in the request means none, and ClaimsJSON then omits the member.
  if (!r.cell_id.empty()) c.CellID = r.cell_id;
  c.RelayURL = r.relay_url;
  c.ResourcePublicKeyB64 = B64(r.resource_public_key);
  c.ZarnUserPublicKeyB64 = B64(*user_public);
  sdk::zarn::Secret s{B64(*user_private)};
  base::Result<IssuedLink> link = Issue(c, s);
  return link;
}

}  // namespace standin
