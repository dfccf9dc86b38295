// ECDSA over P-256: keys, signatures and their forms.
#include "base/check.h"
#include "base/crypto_internal.h"

namespace base {

using namespace crypto_internal;

// ---- ECDSA P-256 ----

namespace {

// SubjectPublicKeyInfo of a P-256 key up to the point: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING (0 unused bits) }.
constexpr uint8_t kP256SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// The fixed prefix is 26 bytes and an uncompressed point is 65, so the whole encoding is 91. Der()
// fills exactly that many bytes with two copies, and FromDer takes everything after the prefix as
// the point.
static_assert(sizeof(kP256SpkiPrefix) + kP256PointSize == kP256SpkiSize);

// Builds a public-only EVP_PKEY by passing the curve name and the point bytes to OpenSSL as
// parameters, with no DER parsing on the way.
Result<PkeyPtr> p256PublicFromPoint(ByteSpan point) {
  // The size test comes first so that point[0] is not read from an empty span. 0x04 marks the
  // uncompressed form: one tag byte, then 32 bytes each of X and Y.
  if (point.size() != kP256PointSize || point[0] != 0x04) {
    return std::unexpected(Errorf("%w: P-256 point must be uncompressed (%d bytes)",
                                  ErrInvalidPublicKey, kP256PointSize));
  }
  // The builder keeps pointers to what is pushed, not copies, so the point's bytes must stay alive
  // until OSSL_PARAM_BLD_to_param has run.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return std::unexpected(libraryError("EC params"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    return std::unexpected(libraryError("EC fromdata"));
  }
  // OpenSSL decodes the point here and refuses one that does not satisfy the curve equation. A
  // failure is therefore reported as a bad key, while the setup steps above report a library
  // error.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: point is not on the P-256 curve", ErrInvalidPublicKey));
  }
  return PkeyPtr(raw);
}

// Reads the public point back out of a key in the 65-byte form that Impl::point stores.
Result<std::array<uint8_t, kP256PointSize>> p256Point(EVP_PKEY* key) {
  std::array<uint8_t, kP256PointSize> point{};
  size_t len = 0;
  // A compressed point would be 33 bytes, so the length test refuses it even when the read
  // succeeds. On success the array is completely filled.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &len) != 1 ||
      len != point.size() || point[0] != 0x04) {
    ERR_clear_error();
    return std::unexpected(
        Errorf("%w: P-256 point is not in uncompressed form", ErrInvalidPublicKey));
  }
  return point;
}

// Returns an empty string when the key has no readable group name. Callers compare the result with
// "prime256v1", so the empty string falls into their refusal branches.
std::string groupName(EVP_PKEY* key) {
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) !=
      1) {
    ERR_clear_error();
    return "";
  }
  return std::string(name, len);
}

// The Go type that its x509 parser gives for a non-ECDSA key.
std::string goKeyTypeName(int id) {
  // An empty result means there is no Go name for this algorithm. FromDer then returns a general
  // "unsupported" error in place of a KeyTypeError.
  switch (id) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "*rsa.PublicKey";
    case EVP_PKEY_DSA:
      return "*dsa.PublicKey";
    case EVP_PKEY_ED25519:
      return "ed25519.PublicKey";
    case EVP_PKEY_X25519:
      return "*ecdh.PublicKey";
    default:
      return "";
  }
}

// The digest an ECDSA call takes; OpenSSL uses its leftmost 256 bits.
Error checkDigest(ByteSpan digest) {
  // 64 bytes admits digests up to the size of SHA-512. An empty digest is refused before any
  // OpenSSL call by both signing and verifying.
  if (digest.empty() || digest.size() > 64) {
    return Errorf("%w: digest of %d bytes", ErrInvalidLength, digest.size());
  }
  return Error();
}

// Turns a DER signature into r followed by s, each 32 bytes big-endian. EcdsaDerToRaw passes
// strict for outside input; SignDigest does not, because OpenSSL has just produced those bytes
// itself.
Result<EcdsaRawSignature> derToRaw(ByteSpan der, bool strict) {
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // d2i_ECDSA_SIG moves p past what it consumed, so p short of the end means trailing bytes, and
  // these are refused as well.
  if (sig == nullptr || p != der.data() + der.size()) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: not a DER ECDSA signature", ErrInvalidSignature));
  }
  if (strict) {
    // Refuse BER forms that the parser tolerates: the bytes must re-encode exactly.
    unsigned char* again = nullptr;
    // With again set to null, OpenSSL allocates the output buffer. It is freed below before the
    // result is looked at, so both outcomes release it.
    const int n = i2d_ECDSA_SIG(sig.get(), &again);
    const bool same = n > 0 && static_cast<size_t>(n) == der.size() &&
                      std::memcmp(again, der.data(), der.size()) == 0;
    OPENSSL_free(again);
    if (!same) {
      return std::unexpected(Errorf("%w: not a DER ECDSA signature", ErrInvalidSignature));
    }
  }
  // ECDSA_SIG_get0 lends r and s: they still belong to sig and must not be freed here.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  EcdsaRawSignature raw{};
  // BN_bn2binpad pads on the left, so r = 1 becomes 31 zero bytes and then 0x01, and it fails for
  // a value wider than 32 bytes. It writes only the magnitude, so the sign has to be tested
  // separately. The range [1, N-1] is not tested here.
  if (BN_is_negative(r) || BN_is_negative(s) || BN_bn2binpad(r, raw.data(), 32) != 32 ||
      BN_bn2binpad(s, raw.data() + 32, 32) != 32) {
    ERR_clear_error();
    return std::unexpected(
        Errorf("%w: signature scalar does not fit in 32 bytes", ErrInvalidSignature));
  }
  return raw;
}

}  // namespace

// Both members describe the same point. Der() and Point() answer from the stored bytes without
// calling OpenSSL, and VerifyDigestDer uses the key, so any code that fills an Impl must set both.
struct EcdsaP256PublicKey::Impl {
  PkeyPtr key;
  std::array<uint8_t, kP256PointSize> point{};
};

// pub shares the EVP_PKEY held in key through OpenSSL's reference count, so a copy of the public
// key can outlive the private key object.
struct EcdsaP256PrivateKey::Impl {
  Impl(PkeyPtr k, EcdsaP256PublicKey p) : key(std::move(k)), pub(std::move(p)) {}
  PkeyPtr key;
  EcdsaP256PublicKey pub;
};

// For an RSA key this reads "crypto: public key is *rsa.PublicKey, want *ecdsa.PublicKey".
std::string KeyTypeError::Message() const {
  return "crypto: public key is " + typeName_ + ", want *ecdsa.PublicKey";
}

// p256PublicFromPoint has already fixed the length at 65 bytes, so the copy into impl->point fits
// exactly.
Result<EcdsaP256PublicKey> EcdsaP256PublicKey::FromPoint(ByteSpan point) {
  auto key = p256PublicFromPoint(point);
  if (!key) return std::unexpected(key.error());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(*key);
  std::copy(point.begin(), point.end(), impl->point.begin());
  return EcdsaP256PublicKey(std::move(impl));
}

// Takes a fast path for the canonical bytes, and otherwise decodes in full to find the most
// telling error. The checks run from the outside in: DER, trailing data, algorithm, curve, point
// form, then canonical form.
Result<EcdsaP256PublicKey> EcdsaP256PublicKey::FromDer(ByteSpan spki) {
  if (spki.empty()) {
    return std::unexpected(Errorf("%w: empty SubjectPublicKeyInfo", ErrInvalidPublicKey));
  }
  // The canonical form (the only one accepted) goes straight to its point: OpenSSL's generic
  // decoder costs far more than the key itself. Anything else, and a point off the curve, takes
  // the decoder's path below for its error.
  if (spki.size() == kP256SpkiSize &&
      std::equal(std::begin(kP256SpkiPrefix), std::end(kP256SpkiPrefix), spki.begin())) {
    // The size test above leaves exactly 65 bytes after the prefix. An error from FromPoint is
    // dropped on purpose, and control falls through to the decoder.
    if (auto key = FromPoint(spki.subspan(sizeof(kP256SpkiPrefix)))) return key;
  }
  const unsigned char* p = spki.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (key == nullptr) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: not a DER SubjectPublicKeyInfo", ErrInvalidPublicKey));
  }
  // d2i_PUBKEY stops at the end of the first structure, so leftover bytes show up only as p short
  // of the end.
  if (p != spki.data() + spki.size()) {
    return std::unexpected(
        Errorf("%w: trailing data after SubjectPublicKeyInfo", ErrInvalidPublicKey));
  }
  const int id = EVP_PKEY_get_base_id(key.get());
  if (id != EVP_PKEY_EC) {
    std::string name = goKeyTypeName(id);
    if (name.empty()) {
      return std::unexpected(Errorf("%w: unsupported public key algorithm", ErrInvalidPublicKey));
    }
    return std::unexpected(MakeError<KeyTypeError>(std::move(name)));
  }
  const std::string group = groupName(key.get());
  if (group != "prime256v1") {
    // These three NIST curves get the distinct ErrNotP256, so a caller can tell a sound key on
    // another curve from a bad one. Any other curve, and a key with no group name, gets
    // ErrInvalidPublicKey.
    if (group == "secp224r1" || group == "secp384r1" || group == "secp521r1") {
      return std::unexpected(Error(ErrNotP256));
    }
    return std::unexpected(Errorf("%w: unsupported elliptic curve", ErrInvalidPublicKey));
  }
  auto point = p256Point(key.get());
  if (!point) return std::unexpected(point.error());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  impl->point = *point;
  // The key object is built before the last check so that its own Der() can supply the canonical
  // bytes to compare with the input.
  EcdsaP256PublicKey out(std::move(impl));
  // Explicit curve parameters and other forms that decode to the same key are not canonical.
  const std::vector<uint8_t> canonical = out.Der();
  if (canonical.size() != spki.size() ||
      !std::equal(canonical.begin(), canonical.end(), spki.begin())) {
    return std::unexpected(
        Errorf("%w: SubjectPublicKeyInfo is not in canonical form", ErrInvalidPublicKey));
  }
  return out;
}

std::vector<uint8_t> EcdsaP256PublicKey::Der() const {
  // The static_assert beside the prefix guarantees that the two copies below fill this buffer with
  // no gap and no overrun.
  std::vector<uint8_t> out(kP256SpkiSize);
  std::memcpy(out.data(), kP256SpkiPrefix, sizeof(kP256SpkiPrefix));
  std::memcpy(out.data() + sizeof(kP256SpkiPrefix), impl_->point.data(), impl_->point.size());
  return out;
}

const std::array<uint8_t, kP256PointSize>& EcdsaP256PublicKey::Point() const {
  return impl_->point;
}

// Returns false for every kind of failure, so a caller cannot tell a malformed signature or a
// library error from a mismatch.
bool EcdsaP256PublicKey::VerifyDigestDer(ByteSpan digest, ByteSpan derSignature) const {
  if (checkDigest(digest) || derSignature.empty()) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error. Only
  // 1 may count as true; a plain truth test would accept the negative codes.
  const int rc = EVP_PKEY_verify(ctx.get(), derSignature.data(), derSignature.size(), digest.data(),
                                 digest.size());
  // Cleared whatever the outcome, because a refused signature can leave entries in the thread's
  // error queue that a later, unrelated call would seem to have caused.
  ERR_clear_error();
  return rc == 1;
}

// OpenSSL verifies DER only, so the raw r||s form is converted first and then takes the same path
// as VerifyDigestDer.
bool EcdsaP256PublicKey::VerifyDigest(ByteSpan digest, ByteSpan rawSignature) const {
  if (rawSignature.size() != kP256SignatureSize) return false;
  auto der = EcdsaRawToDer(rawSignature);
  return der && VerifyDigestDer(digest, *der);
}

bool EcdsaP256PublicKey::Verify(ByteSpan message, ByteSpan rawSignature) const {
  return VerifyDigest(Sha256(message), rawSignature);
}

namespace {

// Builds a key pair from a private scalar, computing the public point.
Result<PkeyPtr> p256KeyFromScalar(ByteSpan scalar) {
  // The range check must come before the multiplication: zero would give the point at infinity,
  // and a value of N or more would alias a smaller scalar.
  if (scalar.size() != kP256ScalarSize || !EcdsaScalarInRange(scalar)) {
    return std::unexpected(
        Errorf("%w: P-256 scalar must be 32 bytes in [1, N-1]", ErrInvalidPrivateKey));
  }
  const EC_GROUP* group = p256Group();
  // Taken from OpenSSL's secure heap when the process has one set up. BnPtr wipes the number when
  // it is released.
  BnPtr d(BN_secure_new());
  EcPointPtr pub(group != nullptr ? EC_POINT_new(group) : nullptr);
  // With the last three arguments null, EC_POINT_mul computes d times the curve's generator, which
  // is the public point.
  if (d == nullptr || pub == nullptr ||
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr ||
      EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, nullptr) != 1) {
    return std::unexpected(libraryError("P-256 point multiplication"));
  }
  uint8_t point[kP256PointSize];
  if (EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof(point),
                         nullptr) != sizeof(point)) {
    return std::unexpected(libraryError("P-256 point encoding"));
  }
  // As with the public key, the builder refers to point and d without copying them, so both must
  // live until OSSL_PARAM_BLD_to_param returns.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
    return std::unexpected(libraryError("EC params"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return std::unexpected(libraryError("EC key from scalar"));
  }
  return PkeyPtr(raw);
}

// The private scalar of a decoded P-256 key; the key is rebuilt from it so that its public
// point is always computed, never taken on trust from the encoding.
Result<SecretBytes> p256Scalar(PkeyPtr key) {
  // Callers pass the decoder's result straight in, so a null key is how a parse failure arrives
  // here. The key is owned by this function and freed on return.
  if (key == nullptr) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: not a DER private key", ErrInvalidPrivateKey));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || groupName(key.get()) != "prime256v1") {
    return std::unexpected(Errorf("%w: not a P-256 key", ErrInvalidPrivateKey));
  }
  // A null d asks OpenSSL to allocate the number. It then belongs to the caller, and BnPtr wipes
  // and frees it on both paths below.
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: no private scalar", ErrInvalidPrivateKey));
  }
  BnPtr owned(d);
  SecretBytes scalar(kP256ScalarSize);
  // Pads on the left to 32 bytes and fails for a wider number. The range [1, N-1] is checked
  // afterwards, when FromScalar receives the result.
  if (BN_bn2binpad(d, scalar.data(), static_cast<int>(scalar.size())) != 32) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: scalar out of range", ErrInvalidPrivateKey));
  }
  return scalar;
}

}  // namespace

// The single route by which Generate and both DER readers build a private key, so the range check
// and the computed public point apply to all of them.
Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::FromScalar(ByteSpan scalar) {
  auto key = p256KeyFromScalar(scalar);
  if (!key) return std::unexpected(key.error());
  auto point = p256Point(key->get());
  if (!point) return std::unexpected(point.error());
  auto pubImpl = std::make_shared<EcdsaP256PublicKey::Impl>();
  // The public half holds its own reference to the same key object.
  if (EVP_PKEY_up_ref(key->get()) != 1) return std::unexpected(libraryError("EVP_PKEY_up_ref"));
  pubImpl->key.reset(key->get());
  pubImpl->point = *point;
  return EcdsaP256PrivateKey(
      std::make_shared<Impl>(std::move(*key), EcdsaP256PublicKey(std::move(pubImpl))));
}

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::Generate() {
  // Rejection sampling of a scalar in [1, N-1]; almost always one draw.
  SecretBytes scalar(kP256ScalarSize);
  // N is so close to 2^256 that a draw misses the range about once in 2^32 tries. Sixty-four
  // misses in a row therefore point to a broken random source, which is what the error below
  // reports.
  for (int i = 0; i < 64; ++i) {
    if (Error err = RandomBytes(scalar.mutable_span()); err) return std::unexpected(err);
    if (EcdsaScalarInRange(scalar)) return FromScalar(scalar);
  }
  return std::unexpected(Error(ErrRandom));
}

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::FromPkcs8Der(ByteSpan der) {
  const unsigned char* p = der.data();
  // An empty span may carry a null pointer, so it skips the decoder and joins the parse failures
  // below.
  P8InfoPtr info(der.empty() ? nullptr
                             : d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (info == nullptr || p != der.data() + der.size()) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: not a DER PKCS #8 private key", ErrInvalidPrivateKey));
  }
  // EVP_PKCS82PKEY gives null for contents it cannot read, and p256Scalar turns that into an
  // error.
  auto scalar = p256Scalar(PkeyPtr(EVP_PKCS82PKEY(info.get())));
  if (!scalar) return std::unexpected(scalar.error());
  return FromScalar(*scalar);
}

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::FromSec1Der(ByteSpan der) {
  const unsigned char* p = der.data();
  PkeyPtr key(der.empty()
                  ? nullptr
                  : d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes drop the key, so that p256Scalar reports them with the same error as a failed
  // parse.
  if (key != nullptr && p != der.data() + der.size()) key.reset();
  auto scalar = p256Scalar(std::move(key));
  if (!scalar) return std::unexpected(scalar.error());
  return FromScalar(*scalar);
}

// Exports the scalar as 32 big-endian bytes, a form that FromScalar accepts again. FromScalar put
// the scalar into the key, so a failure here is a broken invariant and not an input error.
SecretBytes EcdsaP256PrivateKey::Scalar() const {
  SecretBytes out(kP256ScalarSize);
  BIGNUM* d = nullptr;
  ZARN_CHECK(EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1,
             "crypto: a P-256 private key has no scalar");
  BnPtr owned(d);
  ZARN_CHECK(BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) == 32,
             "crypto: a P-256 scalar is wider than 32 bytes");
  return out;
}

namespace {

// Copies an OpenSSL-allocated DER buffer into a SecretBytes and wipes and frees it.
SecretBytes takeSecretDer(unsigned char* der, int len) {
  // Callers must have ruled out a length of zero or less, because a negative value would turn into
  // a huge size_t here.
  SecretBytes out(ByteSpan(der, static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

}  // namespace

Result<SecretBytes> EcdsaP256PrivateKey::Pkcs8Der() const {
  P8InfoPtr info(EVP_PKEY2PKCS8(impl_->key.get()));
  unsigned char* der = nullptr;
  // A failed conversion becomes -1, so one test below covers both steps. With der null, OpenSSL
  // allocates the buffer that takeSecretDer later releases.
  const int len = info == nullptr ? -1 : i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return std::unexpected(libraryError("PKCS #8 encoding"));
  return takeSecretDer(der, len);
}

Result<SecretBytes> EcdsaP256PrivateKey::Sec1Der() const {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(impl_->key.get(), &der);
  if (len <= 0) return std::unexpected(libraryError("SEC 1 encoding"));
  return takeSecretDer(der, len);
}

const EcdsaP256PublicKey& EcdsaP256PrivateKey::PublicKey() const { return impl_->pub; }

// Signs through OpenSSL in DER, unpacks the result to raw r||s and brings s into the lower half,
// so signatures from here satisfy EcdsaIsLowS.
Result<EcdsaRawSignature> EcdsaP256PrivateKey::SignDigest(ByteSpan digest) const {
  if (Error err = checkDigest(digest); err) return std::unexpected(err);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1) {
    return std::unexpected(libraryError("ECDSA sign init"));
  }
  // A P-256 signature takes at most 72 bytes: a 2-byte header and two integers of up to 2 + 33
  // bytes. len goes in as the capacity and comes back as the size written.
  uint8_t der[80];
  size_t len = sizeof(der);
  if (EVP_PKEY_sign(ctx.get(), der, &len, digest.data(), digest.size()) != 1) {
    return std::unexpected(libraryError("ECDSA sign"));
  }
  auto raw = derToRaw(ByteSpan(der, len), false);
  if (!raw) return std::unexpected(raw.error());
  return EcdsaNormalizeLowS(*raw);
}

Result<EcdsaRawSignature> EcdsaP256PrivateKey::Sign(ByteSpan message) const {
  return SignDigest(Sha256(message));
}

// ---- Signature forms ----

Result<std::vector<uint8_t>> EcdsaRawToDer(ByteSpan raw) {
  if (raw.size() != kP256SignatureSize) {
    return std::unexpected(Errorf("%w: raw signature must be %d bytes (r||s), got %d",
                                  ErrInvalidSignature, kP256SignatureSize, raw.size()));
  }
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On any failure they are still
  // ours and are freed below, where BN_free ignores a null.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(libraryError("ECDSA_SIG"));
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::unexpected(libraryError("ECDSA_SIG encoding"));
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Strict mode, so each raw signature has exactly one accepted DER encoding.
Result<EcdsaRawSignature> EcdsaDerToRaw(ByteSpan der) { return derToRaw(der, true); }

// True for a 32-byte big-endian value in [1, N-1]. The size test must stay first, since the two
// helpers read 32 bytes unconditionally.
bool EcdsaScalarInRange(ByteSpan scalar) {
  return scalar.size() == 32 && !isZero32(scalar.data()) &&
         compare32(scalar.data(), kP256Order.data()) < 0;
}

// Looks only at s, the second half. A value equal to kP256HalfOrder counts as low, and a wrong
// size gives false.
bool EcdsaIsLowS(ByteSpan raw) {
  return raw.size() == kP256SignatureSize && compare32(raw.data() + 32, kP256HalfOrder.data()) <= 0;
}

// If (r, s) verifies, so does (r, N - s). Choosing the smaller of the two s values gives each
// signature one form.
Result<EcdsaRawSignature> EcdsaNormalizeLowS(ByteSpan raw) {
  if (raw.size() != kP256SignatureSize) {
    return std::unexpected(Errorf("%w: raw signature must be %d bytes (r||s), got %d",
                                  ErrInvalidSignature, kP256SignatureSize, raw.size()));
  }
  // Needed before the subtraction: s = N would turn into 0, and a larger s would wrap around. Only
  // s is checked; r is copied as it stands.
  if (!EcdsaScalarInRange(raw.subspan(32))) {
    return std::unexpected(Errorf("%w: signature scalar out of range", ErrInvalidSignature));
  }
  EcdsaRawSignature out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  // For example, s = N - 1 is high and becomes 1. A low s keeps the copy made above, so
  // normalizing twice changes nothing.
  if (!EcdsaIsLowS(raw)) subtractFromOrder(raw.data() + 32, out.data() + 32);
  return out;
}

}  // namespace base
