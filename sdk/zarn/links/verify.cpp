// Issuer signatures over link claims, the issuer trust store, and the binding of a link to the
// CRID of the resource it opens.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link_internal.h"

namespace sdk::zarn {
namespace {

// Big-endian comparison of equal-length numbers.
int Compare(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  // memcmp compares bytes as unsigned values from the first one on, which for big-endian numbers
  // of equal length is numeric order. Only the sign of the result has meaning.
  return std::memcmp(a.data(), b.data(), a.size());
}

// Signatures this process has already found good. One get checks the same link's signature when
// the link arrives, before it is used and again when it enters the portal; the verdict for the
// same key, digest and signature cannot change, so it is taken once. Entries match byte for byte;
// only good verdicts are kept, and only the last few.
class verifiedSignatures {
 public:
  // All three fields must take part in the comparison. Leaving one out would let a good verdict
  // for one key, claims text or signature stand for another.
  struct Entry {
    std::array<uint8_t, base::kP256PointSize> point{};
    std::array<uint8_t, 32> digest{};
    std::array<uint8_t, 64> sig{};
    bool operator==(const Entry&) const = default;
  };

  bool Contains(const Entry& e) {
    std::lock_guard lock(mu_);
    // Only the first used_ slots are searched, so slots that were never filled cannot match
    // anything.
    return std::find(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(used_), e) !=
           entries_.begin() + static_cast<std::ptrdiff_t>(used_);
  }
  void Add(const Entry& e) {
    std::lock_guard lock(mu_);
    // The array is a ring of 8: the ninth entry overwrites slot 0, the oldest, while used_ stays
    // at 8. Duplicates are not looked for, so two threads that both missed the same entry store it
    // twice and use up two slots.
    entries_[next_] = e;
    next_ = (next_ + 1) % entries_.size();
    used_ = std::min(used_ + 1, entries_.size());
  }

 private:
  std::mutex mu_;
  std::array<Entry, 8> entries_{};
  size_t next_ = 0, used_ = 0;
};

verifiedSignatures& goodSignatures() {
  // Initialising a local static is thread-safe in C++. The object is never deleted, so it stays
  // usable while other statics are being destroyed at exit.
  static auto* v = new verifiedSignatures;
  return *v;
}

}  // namespace

// The signature covers the base64url text of the claims exactly as it arrived, not the decoded
// claims, so no re-encoding can change what is verified. The zero byte marks where the label ends
// and the claims begin.
std::string signingInput(std::string_view claims_b64) {
  std::string input(kIssuerSigningLabel);
  input.push_back('\0');
  input.append(claims_b64);
  return input;
}

std::array<uint8_t, 32> signingDigest(std::string_view claims_b64) {
  return base::Sha256(base::BytesOf(signingInput(claims_b64)));
}

bool scalarInRange(const std::array<uint8_t, 32>& v) {
  return base::EcdsaScalarInRange(v);
}

// The wire form is r followed by s, 32 big-endian bytes each, not DER. The length is checked first
// because both copies rely on it.
base::Result<scalars> rawToScalars(std::span<const uint8_t> sig) {
  if (sig.size() != 64) {
    return std::unexpected(base::Errorf("%w (got %d)", errWireSignatureLength(), sig.size()));
  }
  scalars out;
  std::copy_n(sig.begin(), 32, out.r.begin());
  std::copy_n(sig.begin() + 32, 32, out.s.begin());
  if (!scalarInRange(out.r) || !scalarInRange(out.s)) {
    return std::unexpected(errSignatureScalarRange());
  }
  // In ECDSA, if (r, s) verifies then (r, n - s) does too. Accepting only the lower half, with the
  // half order itself included, leaves one valid form of each signature.
  if (Compare(out.s, base::kP256HalfOrder) > 0) return std::unexpected(errSignatureNotLowS());
  return out;
}

// An empty error means the signature is good. The form checks in rawToScalars run on every call,
// before the remembered verdicts are consulted.
base::Error verifyRawSignature(const P256PublicKey* key, std::string_view claims_b64,
                               std::span<const uint8_t> sig) {
  if (key == nullptr) return base::Errorf("%w: nil public key", ErrIssuerSignature);
  base::Result<scalars> rs = rawToScalars(sig);
  if (!rs) return rs.error();
  verifiedSignatures::Entry e;
  e.point = key->Point();
  e.digest = signingDigest(claims_b64);
  // This copy reads 64 bytes and depends on rawToScalars having refused any other length.
  std::copy_n(sig.begin(), e.sig.size(), e.sig.begin());
  if (goodSignatures().Contains(e)) return {};
  if (!key->VerifyDigest(e.digest, sig)) return ErrIssuerSignature;
  // Reached only after VerifyDigest succeeded. Storing an entry earlier would make a failed
  // signature pass on its next check.
  goodSignatures().Add(e);
  return {};
}

base::Error validateP256PublicKey(const P256PublicKey* key) {
  if (key == nullptr) return base::NewError("zarn: nil public key");
  // A key of this type was checked when it was made; check its point again all the same.
  if (auto again = base::EcdsaP256PublicKey::FromPoint(key->Point()); !again) {
    return base::Errorf("zarn: issuer public key is not a valid P-256 point: %w", again.error());
  }
  return {};
}

base::Result<P256PublicKey> ParseP256PublicKeyDER(std::span<const uint8_t> der) {
  if (der.empty()) return std::unexpected(base::NewError("zarn: empty public-key DER"));
  base::Result<P256PublicKey> key = base::EcdsaP256PublicKey::FromDer(der);
  if (!key) {
    // The two causes an operator can act on, a key of another type and a different curve, get
    // messages of their own. Anything else is reported as a parse failure with its cause attached.
    if (const auto* other = base::As<base::KeyTypeError>(key.error())) {
      return std::unexpected(
          base::Errorf("zarn: issuer key is %s, want *ecdsa.PublicKey", other->TypeName()));
    }
    if (base::Is(key.error(), base::ErrNotP256)) {
      return std::unexpected(base::NewError("zarn: issuer key is not on the P-256 curve"));
    }
    return std::unexpected(base::Errorf("zarn: parse SPKI public key: %w", key.error()));
  }
  if (base::Error err = validateP256PublicKey(&*key)) return std::unexpected(err);
  return key;
}

base::Result<TrustStore> NewTrustStore(const std::unordered_map<std::string, P256PublicKey>& keys) {
  if (keys.empty()) {
    return std::unexpected(base::NewError("zarn: trust store must contain at least one issuer key"));
  }
  // Checked in kid order so that the same input always reports the same failure.
  std::vector<const std::pair<const std::string, P256PublicKey>*> entries;
  // The pointers refer to entries of the caller's map, so sorting copies no keys. An empty kid
  // sorts first and is therefore reported ahead of any bad key.
  for (const auto& entry : keys) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    if (entry->first.empty()) {
      return std::unexpected(base::NewError("zarn: trust store kid must not be empty"));
    }
    if (base::Error err = validateP256PublicKey(&entry->second)) {
      return std::unexpected(base::Errorf("zarn: trust store key %q: %w", entry->first, err));
    }
  }
  TrustStore store;
  store.keys_ = keys;
  return store;
}

base::Result<TrustStore> NewTrustStoreFromDER(
    const std::unordered_map<std::string, std::vector<uint8_t>>& der) {
  std::vector<const std::pair<const std::string, std::vector<uint8_t>>*> entries;
  for (const auto& entry : der) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::unordered_map<std::string, P256PublicKey> keys;
  for (const auto* entry : entries) {
    // Parsing runs before the checks in NewTrustStore, so a bad key is reported before an empty
    // kid elsewhere in the map. An empty map skips this loop and is refused by NewTrustStore.
    base::Result<P256PublicKey> key = ParseP256PublicKeyDER(entry->second);
    if (!key) {
      return std::unexpected(base::Errorf("zarn: trust store key %q: %w", entry->first, key.error()));
    }
    keys.emplace(entry->first, std::move(*key));
  }
  return NewTrustStore(keys);
}

base::Result<P256PublicKey> TrustStore::publicKeyForKID(std::string_view kid) const {
  auto it = keys_.find(std::string(kid));
  if (it == keys_.end()) return std::unexpected(base::Errorf("%w: %q", ErrUnknownIssuerKID, kid));
  return it->second;
}

// The kid is read from claims that are not yet verified, but it can only select among keys already
// in the store. The signature check that follows covers the same claims text, including that kid.
base::Error Fragment::verify(const TrustStore* store) const {
  if (store == nullptr || store->empty()) {
    return base::Errorf("%w: nil trust store", ErrIssuerSignature);
  }
  if (!Claims) return base::Errorf("%w: fragment not parsed", ErrIssuerSignature);
  base::Result<P256PublicKey> key = store->publicKeyForKID(Claims->Kid);
  if (!key) return key.error();
  base::Result<std::vector<uint8_t>> sig = decodeB64(SigB64);
  if (!sig) return base::Errorf("sig part: %w", sig.error());
  return verifyRawSignature(&*key, ClaimsB64, *sig);
}

base::Result<Fragment> VerifyLink(std::string_view link, const TrustStore* store) {
  base::Result<Fragment> f = fragmentFromLink(link);
  if (!f) return f;
  if (base::Error err = f->verify(store)) return std::unexpected(err);
  return f;
}

// Separates three failures: no CRID given, a CRID that does not parse, and one that parses but has
// an unknown version. The parse failure carries both the mismatch kind and its own cause.
base::Error validateExpectedCRID(std::string_view id) {
  if (id.empty()) return ErrNoCRIDToVerify;
  base::Result<crid::CRID> parsed = crid::Parse(id);
  if (!parsed) return base::Errorf("%w: %w", ErrResourceCRIDMismatch, parsed.error());
  if (!parsed->Known()) return ErrUnsupportedCRIDVersion;
  return {};
}

base::Result<Fragment> VerifyLinkForCRID(std::string_view link, std::string_view id,
                                         const TrustStore* store) {
  // The expected CRID is checked before the link is touched, so a wrong argument is reported as
  // such even if the link is bad too.
  if (base::Error err = validateExpectedCRID(id)) return std::unexpected(err);
  base::Result<Fragment> f = VerifyLink(link, store);
  if (!f) return f;
  // The resource key comes from the claims and may be used only because VerifyLink has already
  // checked the signature over them. Comparing first would match the CRID against a key nobody
  // vouched for.
  base::Result<std::vector<uint8_t>> key = decodeResourcePublicKey(f->Claims->ResourcePublicKeyB64);
  if (!key) return std::unexpected(key.error());
  base::Result<bool> match = crid::KeyMatches(id, *key);
  // A comparison that could not be made keeps its cause, while a plain mismatch returns the bare
  // kind. Both satisfy a test for ErrResourceCRIDMismatch.
  if (!match) return std::unexpected(base::Errorf("%w: %w", ErrResourceCRIDMismatch, match.error()));
  if (!*match) return std::unexpected(base::Error(ErrResourceCRIDMismatch));
  return f;
}

}  // namespace sdk::zarn
