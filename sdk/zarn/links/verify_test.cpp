#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link_internal.h"
#include "standin/issuer.h"

namespace sdk::zarn {
namespace {

// A link issued by an independent implementation of the issuer (its own base64url, JSON, CRC,
// SHA-256 and ECDSA), so that a mistake shared by the stand-in's issuer and this verifier
// cannot pass. Issuer key: the SubjectPublicKeyInfo below under kid "issuer-2024".
constexpr std::string_view kIssuerDERHex =
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004dcc01bedc317083c5ae487f6e4abfa1aa5b35bce"
    "29f8d0a776d8ad0722818e03205f22bf12ea53290e2eaabffab6aab316b40519a3f29ccc04654bfab3083966";
// Dots separate the pieces after the '#'. The signature comes last and equals kSig character for
// character, which lets the refusal tests swap it inside the whole link with Replace.
constexpr std::string_view kLink =
    "https://open.example/l#zv2t1.3.1.1."
    "eyJ2IjoyLCJpc3MiOiJ6YXJuLXNlcnZpY2UiLCJraWQiOiJpc3N1ZXItMjAyNCIsImlhdCI6MTcwMDAwMDAwMCwibmJm"
    "IjoxNzAwMDAwMDAwLCJleHAiOjE3MDAwMDM2MDAsImp0aSI6ImxpbmstMDAwMSIsImNlbGxfcHVibGljX2tleV9iNjQi"
    "OiJBUUlEQkFVR0J3Z0pDZ3NNRFE0UEVCRVNFeFFWRmhjWUdSb2JIQjBl."
    "SHlBIiwiY2VsbF9pZCI6ImNlbGwtYSIsInJlbGF5X3VybCI6Imh0dHBzOi8vcmVsYXkuZXhhbXBsZS5uZXQiLCJyZXNv"
    "dXJjZV9wdWJsaWNfa2V5X2I2NCI6Ik1Ga3dFd1lIS29aSXpqMENBUVlJS29aSXpqMERBUWNEUWdBRTA5NzhGUEYteDNx"
    "VUZNYnhEaEl3YkRpaU5ITlRNME9qeHRXSE9QVFRaa3d1NUZ3czZXRU8y."
    "WTRXeGk5ZWhCbk5WdGpRdlhOT1FxT0NMV29qRS1KbE1nIiwiemFybl91c2VyX3B1YmxpY19rZXlfYjY0IjoiWldabmFH"
    "bHFhMnh0Ym05d2NYSnpkSFYyZDNoNWVudDhmWDVfZ0lHQ2c0USJ9."
    "eyJ6YXJuX3VzZXJfcHJpdmF0ZV9rZXlfYjY0IjoieWNyTHpNM096OURSMHRQVTFkYlgyTm5hMjl6ZDN0X2c0ZUxqNU9Y"
    "bTUtZyJ9."
    "0NzXuPa9xIv-No2e0WSscc5n4IiI5b77QFDtjuQJ-UVVhk08t9ew-T0nXW88xTpb1ozzNMLenx1NQt9TMJOnDg";
// A 64-byte signature takes 86 unpadded base64url characters: 85 of them hold 6 bits each (510
// bits) and the last holds the remaining 2.
constexpr std::string_view kSig =
    "0NzXuPa9xIv-No2e0WSscc5n4IiI5b77QFDtjuQJ-UVVhk08t9ew-T0nXW88xTpb1ozzNMLenx1NQt9TMJOnDg";
// The same signature with s replaced by N - s.
constexpr std::string_view kHighSSig =
    "0NzXuPa9xIv-No2e0WSscc5n4IiI5b77QFDtjuQJ-UWqebLCSChPB8LYopDDOsWj5loHeOQ4_2emdutvy89-Qw";
constexpr std::string_view kResourceKeyB64 =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0978FPF-x3qUFMbxDhIwbDiiNHNTM0OjxtWHOPTTZkwu5Fws6WEO2Y4W"
    "xi9ehBnNVtjQvXNOQqOCLWojE-JlMg";
// CRIDs of the resource key (versions 0x01, 0x81, 0x7f) and of another key.
constexpr std::string_view kCRID = "ahux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqincljtuq";
constexpr std::string_view kTestCRID = "qhux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqjkdod72a";
// Names the same key as kCRID, so its version is the only reason to refuse it.
constexpr std::string_view kUnknownCRID = "p7ux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqildzwaua";
// Carries a supported version but names a different key, so the refusal has to come from comparing
// keys.
constexpr std::string_view kOtherCRID = "afucrovgr5mt6q3ex56c2r5d6lypuidho2ng4gdhkllcityzgm5gpe4f2kaq";

// For the literals in this file: value() takes for granted that the hex decodes.
std::vector<uint8_t> Hex(std::string_view s) { return base::DecodeHex(s).value(); }

// The key stays the same whatever kid is passed, so a store under another kid fails at the lookup
// and not at the signature.
TrustStore FixedStore(const std::string& kid = "issuer-2024") {
  return NewTrustStoreFromDER({{kid, Hex(kIssuerDERHex)}}).value();
}

// Replaces the first match only. The text in from has to occur in s: otherwise find returns npos
// and std::string::replace throws std::out_of_range, so a stale constant stops the test and does
// not pass the text on unchanged.
std::string Replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out(s);
  out.replace(out.find(from), from.size(), to);
  return out;
}

// The expiry read back below lies in the past and the link is still expected to verify, so this
// test covers the signature and the decoded claims, not the validity window.
TEST(VerifyLinkTest, FixedVector) {
  const TrustStore store = FixedStore();
  auto f = VerifyLink(kLink, &store);
  // ASSERT and not EXPECT, because the lines below dereference f. The message after << is built
  // only when the check fails, so error() is not touched on success.
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  const Claims& c = *f->Claims;
  EXPECT_EQ(c.V, 2);
  EXPECT_EQ(c.Iss, "zarn-service");
  EXPECT_EQ(c.Kid, "issuer-2024");
  EXPECT_EQ(c.Iat, 1700000000);
  EXPECT_EQ(c.Nbf, 1700000000);
  EXPECT_EQ(c.Exp, 1700003600);
  EXPECT_EQ(c.Jti, "link-0001");
  EXPECT_EQ(c.CellPublicKeyB64, "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA");
  EXPECT_EQ(c.CellID, "cell-a");
  EXPECT_EQ(c.RelayURL, "https://relay.example.net");
  EXPECT_EQ(c.ResourcePublicKeyB64, kResourceKeyB64);
  EXPECT_EQ(c.ZarnUserPublicKeyB64, "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5_gIGCg4Q");
  EXPECT_EQ(f->SigB64, kSig);
  // The per-link keys: bytes 1..32, 101..132 and 201..232.
  EXPECT_EQ(decodeClaimsCellPublicKey(*f).value()[0], 1);
  EXPECT_EQ(decodeClaimsZarnUserPublicKey(*f).value()[0], 101);
  // Index 31 of a run that starts at 201 is 201 + 31 = 232, so this checks the last byte where the
  // two lines above check the first.
  EXPECT_EQ(decodeSecretZarnUserPrivateKey(*f).value()[31], 232);

  // Both versions name the resource key in the claims, so the same link must pass for either.
  for (std::string_view crid : {kCRID, kTestCRID}) {
    auto g = VerifyLinkForCRID(kLink, crid, &store);
    EXPECT_TRUE(g.has_value()) << g.error().Message();
  }
}

// The fixed link with its jti changed, keeping its secret and signature.
std::string OtherClaims() {
  const Fragment f = fragmentFromLink(kLink).value();
  std::string json = base::DecodeBase64String(f.ClaimsB64, base::Base64::kRawURL).value();
  // The edit keeps the JSON valid, so the refusal comes from the signature and not from the
  // parser.
  json = Replace(json, "link-0001", "link-0002");
  return "https://open.example/l#" +
         standin::TransportFragment(base::EncodeBase64(json, base::Base64::kRawURL), f.SecretB64, f.SigB64);
}

TEST(VerifyLinkTest, FixedVectorRefusals) {
  struct Case {
    // crid is read only when for_crid is set; message is the whole expected text, not a part of
    // it.
    std::string name, link, crid, message;
    // The sentinel that base::Is must find in the error, whatever detail the text adds.
    const base::Kind* kind;
    // Selects VerifyLinkForCRID. An empty crid cannot serve as the switch, because the "no CRID"
    // row passes an empty one on purpose.
    bool for_crid = false;
  };
  const std::string link(kLink);
  // The lengths in the messages follow from the inputs. 84 signature characters decode to 63
  // bytes, one short of 64. Cutting one character off the link leaves 85, and since 85 is 4 * 21 +
  // 1, the character at index 84 stands alone and cannot form a byte. kCRID without its first
  // character has 59 of its 60.
  const Case cases[] = {
      {"high S", Replace(kLink, kSig, kHighSSig), "",
       "zarn: issuer signature verification failed: signature is not low-S normalized", &ErrIssuerSignature},
      {"truncated signature", Replace(kLink, kSig, kSig.substr(0, 84)), "",
       "zarn: issuer signature verification failed: wire signature must be exactly 64 bytes (raw r||s) (got 63)",
       &ErrIssuerSignature},
      {"truncated link", link.substr(0, link.size() - 1), "",
       "sig part: zarn: value is not valid unpadded base64url: illegal base64 data at input byte 84",
       &ErrInvalidBase64URL},
      {"signature of another link", OtherClaims(), "",
       "zarn: issuer signature verification failed", &ErrIssuerSignature},
      {"re-padded", link + "==", "",
       "zarn: invalid fragment: signature chunk contains a non-base64url character", &ErrInvalidFragment},
      {"other CRID", link, std::string(kOtherCRID), "zarn: resource CRID mismatch", &ErrResourceCRIDMismatch, true},
      {"unknown CRID version", link, std::string(kUnknownCRID), "zarn: unsupported CRID version",
       &ErrUnsupportedCRIDVersion, true},
      {"no CRID", link, "", "zarn: no crid to verify against", &ErrNoCRIDToVerify, true},
      {"bad CRID", link, std::string(kCRID.substr(1)),
       "zarn: resource CRID mismatch: crid: length is not a crid length: 59 characters, want 47 or 60",
       &ErrResourceCRIDMismatch, true},
  };
  const TrustStore store = FixedStore();
  // The good link verified first: its verdict must not carry over to any of these.
  ASSERT_TRUE(VerifyLink(kLink, &store).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.for_crid ? VerifyLinkForCRID(c.link, c.crid, &store) : VerifyLink(c.link, &store);
    // Ends the test if a link was accepted, since error() below needs a failure to read.
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.message);
    EXPECT_TRUE(base::Is(f.error(), *c.kind));
  }
  // A null store is an ordinary refusal, reported as a signature failure.
  auto f = VerifyLink(kLink, nullptr);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "zarn: issuer signature verification failed: nil trust store");
  const TrustStore other = FixedStore("issuer-2025");
  f = VerifyLink(kLink, &other);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "zarn: unknown issuer kid: \"issuer-2024\"");
  EXPECT_TRUE(base::Is(f.error(), ErrUnknownIssuerKID));
  // Here the kid is found but belongs to a freshly generated key, so the failure moves on from the
  // lookup to the signature.
  const TrustStore impostor = standin::Issuer::Generate("issuer-2024").value().TrustStore().value();
  f = VerifyLink(kLink, &impostor);
  ASSERT_FALSE(f.has_value()) << "another key under the same kid";
  EXPECT_EQ(f.error().Message(), "zarn: issuer signature verification failed");
  // A parse failure comes before the CRID's key is looked at.
  EXPECT_TRUE(base::Is(VerifyLinkForCRID(kLink, kCRID, &other).error(), ErrUnknownIssuerKID));
}

TEST(VerifyLinkTest, HighSIsTheSameSignature) {
  // The high-S form verifies mathematically; only the low-S rule refuses it.
  const std::vector<uint8_t> raw = base::DecodeBase64(kHighSSig, base::Base64::kRawURL).value();
  const P256PublicKey key = ParseP256PublicKeyDER(Hex(kIssuerDERHex)).value();
  // Supplies the claims in their encoded form, which is the text that the signature covers.
  auto compact = fragmentFromLink(kLink).value();
  // ECDSA compares only the x coordinate of the computed curve point. Using N - s negates that
  // point, which leaves x as it was, so both forms pass. VerifyDigest is called directly because
  // verifyRawSignature would refuse the high s first.
  EXPECT_TRUE(key.VerifyDigest(signingDigest(compact.ClaimsB64), raw));
}

// gtest builds a new fixture for each TEST_F, so every test gets its own issuer key, trust store
// and resource key.
class IssuerTest : public ::testing::Test {
 protected:
  // The issuer has to exist before the store, which is derived from it. Both members are optionals
  // so that they can be filled here and not in a constructor.
  void SetUp() override {
    issuer_.emplace(standin::Issuer::Generate("kid-1").value());
    store_.emplace(issuer_->TrustStore().value());
    // Only the public half is kept: the tests put this key into links and CRIDs and never sign
    // with it.
    resource_ = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
  }

  // Sets neither a cell id nor a lifetime, which the round trip test relies on, and pins now so
  // that the request does not depend on the wall clock.
  standin::LinkRequest Request() const {
    standin::LinkRequest r;
    r.resource_public_key = resource_;
    r.relay_url = "https://relay.example";
    r.cell_public_key.fill(4);
    r.now = base::Time::FromUnix(1700000000, 0);
    return r;
  }

  std::optional<standin::Issuer> issuer_;
  std::optional<TrustStore> store_;
  std::vector<uint8_t> resource_;
};

TEST_F(IssuerTest, RoundTripBothForms) {
  const standin::IssuedLink link = issuer_->NewLink(Request()).value();
  auto f = VerifyLink(link.Link("https://open.example/x"), &*store_);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->Claims->Kid, "kid-1");
  // No lifetime was requested, so the hour is the issuer's own choice.
  EXPECT_EQ(f->Claims->Exp - f->Claims->Iat, 3600);
  // The request named no cell, and the claim must then be absent, not an empty string.
  EXPECT_FALSE(f->Claims->CellID.has_value());

  // The compact form has no URL in front, so it goes to parseFragment and is verified in a second
  // step; VerifyLink does both in one call.
  auto compact = parseFragment(link.Compact());
  ASSERT_TRUE(compact.has_value()) << compact.error().Message();
  EXPECT_TRUE(compact->verify(&*store_).ok());
  // Both forms carry the same signed text, which is why one signature serves for both.
  EXPECT_EQ(compact->ClaimsB64, f->ClaimsB64);

  // The secret holds the private half of the signed public key.
  const auto priv = decodeSecretZarnUserPrivateKey(*f).value();
  const auto pub = decodeClaimsZarnUserPublicKey(*f).value();
  EXPECT_EQ(base::X25519PublicKey(priv).value(), pub);

  // Made from the same DER bytes that the request put into the claims, so the two keys must match.
  const std::string crid = standin::MakeCRID(0x01, resource_);
  EXPECT_TRUE(VerifyLinkForCRID(link.Link("https://o/"), crid, &*store_).has_value());
  EXPECT_TRUE(VerifyLinkForCRID(link.Link("https://o/"), standin::MakeCRID(0x82, resource_, 24), &*store_)
                  .has_value());  // known but inactive versions pass here
}

// Every signature here is genuine, but made with the wrong key or over the wrong text.
TEST_F(IssuerTest, SignaturesOverAnythingElseFail) {
  std::array<uint8_t, 32> scalar{};
  // A repeated 0x42 is not zero and lies below the P-256 order, so it is a valid private key.
  // issuer and same_key are both built from it, which lets the last case differ from a good
  // signature in the signed input alone.
  scalar.fill(0x42);
  const auto issuer = standin::Issuer::FromScalar("kid-1", scalar).value();
  const auto same_key = base::EcdsaP256PrivateKey::FromScalar(scalar).value();
  const TrustStore store = issuer.TrustStore().value();
  const standin::IssuedLink good = issuer.NewLink(Request()).value();
  // The unaltered link must verify first; otherwise the refusals below would prove nothing about
  // the replaced signature.
  ASSERT_TRUE(VerifyLink(good.Link("https://o/"), &store).has_value());
  const std::string claims_json =
      base::DecodeBase64String(good.claims_b64, base::Base64::kRawURL).value();

  // Right text and right kid, but another private key.
  const std::string other_issuer =
      base::EncodeBase64(standin::Issuer::Generate("kid-1").value().Sign(good.claims_b64).value(),
                         base::Base64::kRawURL);
  // Right key, but over the decoded JSON and not over its base64url text.
  const std::string over_json = base::EncodeBase64(issuer.Sign(claims_json).value(), base::Base64::kRawURL);
  // Signed with the bare key and not through Issuer::Sign, so the claims text is right but the
  // signed input is not.
  const std::string without_label =
      base::EncodeBase64(same_key.Sign(base::BytesOf(good.claims_b64)).value(), base::Base64::kRawURL);
  for (const std::string& sig : {other_issuer, over_json, without_label}) {
    standin::IssuedLink l = good;
    l.sig_b64 = sig;
    auto f = VerifyLink(l.Link("https://o/"), &store);
    ASSERT_FALSE(f.has_value());
    // No detail follows the sentence, so each signature got through the length, range and low-S
    // checks and failed at the curve check.
    EXPECT_EQ(f.error().Message(), "zarn: issuer signature verification failed");
  }
}

TEST_F(IssuerTest, UndeclaredFieldsAndTrailingData) {
  sdk::zarn::Claims c;
  {
    const standin::IssuedLink link = issuer_->NewLink(Request()).value();
    // Claims is copied out before the temporary fragment is destroyed at the end of the statement,
    // so c stays valid after the block.
    c = *parseFragment(link.Compact()).value().Claims;
  }
  const std::string json = standin::ClaimsJSON(c);
  const std::string secret = R"({"zarn_user_private_key_b64":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM"})";
  struct Case {
    std::string name, claims, secret, message;
  };
  // The rows drop the closing brace with substr and append a member, or add text after the
  // complete object. A lone "]" has its own message, while "{}" and " x" both count as trailing
  // data.
  const Case cases[] = {
      {"extra claim", json.substr(0, json.size() - 1) + ",\"admin\":true}", secret,
       "zarn: strict parse failed: unknown field \"admin\""},
      {"trailing object", json + "{}", secret, "zarn: strict parse failed: trailing data after JSON object"},
      {"trailing text", json + " x", secret, "zarn: strict parse failed: trailing data after JSON object"},
      {"trailing bracket", json + "]", secret, "zarn: strict parse failed: unexpected trailing content"},
      {"extra secret field", json, secret.substr(0, secret.size() - 1) + ",\"k\":1}",
       "zarn: strict parse failed: unknown field \"k\""},
      {"duplicate secret field", json,
       secret.substr(0, secret.size() - 1) + ",\"zarn_user_private_key_b64\":\"x\"}",
       "zarn: strict parse failed: duplicate key \"zarn_user_private_key_b64\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // IssueRaw takes both documents as written and signs the claims, so the signature holds and
    // the strict parse is the only stage left to refuse the link.
    const standin::IssuedLink link = issuer_->IssueRaw(k.claims, k.secret).value();
    auto f = VerifyLink(link.Link("https://o/"), &*store_);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), k.message);
  }
  // The raw documents as written verify.
  EXPECT_TRUE(VerifyLink(issuer_->IssueRaw(json, secret).value().Link("https://o/"), &*store_).has_value());
}

TEST(RawSignatureTest, ScalarChecks) {
  const P256PublicKey key = ParseP256PublicKeyDER(Hex(kIssuerDERHex)).value();
  // Joins two 32-byte big-endian scalars into the 64-byte r||s wire form.
  auto raw = [](std::span<const uint8_t, 32> r, std::span<const uint8_t, 32> s) {
    std::vector<uint8_t> out(r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  std::array<uint8_t, 32> one{};
  // Big-endian, so the number 1 sits in the last byte.
  one[31] = 1;
  const std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> half_plus_one = base::kP256HalfOrder;
  half_plus_one[31] += 1;  // ...a8 + 1: no carry
  // The order is an odd prime, so its last byte is not zero and subtracting 1 needs no borrow.
  std::array<uint8_t, 32> n_minus_one = base::kP256Order;
  n_minus_one[31] -= 1;

  struct Case {
    std::string name;
    std::vector<uint8_t> sig;
    std::string message;
  };
  const std::string range = "zarn: issuer signature verification failed: signature scalar out of range [1, N-1]";
  // The rows stand on each side of the limits. r may run from 1 to N - 1, while s must also not
  // exceed half the order, so N - 1 passes as r but is refused as s. Rows that expect the bare
  // message got through these checks and fail only because no such signature was made for the
  // text.
  const Case cases[] = {
      {"r zero", raw(zero, one), range},
      {"s zero", raw(one, zero), range},
      {"r = N", raw(base::kP256Order, one), range},
      {"s = N", raw(one, base::kP256Order), range},
      {"s = N - 1", raw(one, n_minus_one),
       "zarn: issuer signature verification failed: signature is not low-S normalized"},
      {"s = N/2 + 1", raw(one, half_plus_one),
       "zarn: issuer signature verification failed: signature is not low-S normalized"},
      {"s = N/2", raw(one, base::kP256HalfOrder), "zarn: issuer signature verification failed"},
      {"r = N - 1", raw(n_minus_one, one), "zarn: issuer signature verification failed"},
      {"65 bytes", std::vector<uint8_t>(65, 1),
       "zarn: issuer signature verification failed: wire signature must be exactly 64 bytes (raw r||s) (got 65)"},
      {"empty", {}, "zarn: issuer signature verification failed: wire signature must be exactly 64 bytes (raw r||s) (got 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = verifyRawSignature(&key, "claims", c.sig);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(base::Is(err, ErrIssuerSignature));
  }
  // The largest s still allowed gets no detail about range or low S after "failed".
  EXPECT_TRUE(verifyRawSignature(&key, "x", raw(one, base::kP256HalfOrder)).Message().ends_with("failed"));
  // Called without the wrapper, rawToScalars returns the inner sentinels, which tell the two
  // causes apart by kind and not just by text.
  EXPECT_TRUE(base::Is(rawToScalars(raw(one, base::kP256Order)).error(), errSignatureScalarRange()));
  EXPECT_TRUE(base::Is(rawToScalars(raw(one, half_plus_one)).error(), errSignatureNotLowS()));
  // Both scalars are in range here, so the missing key is the only thing to report.
  EXPECT_EQ(verifyRawSignature(nullptr, "x", raw(one, one)).Message(),
            "zarn: issuer signature verification failed: nil public key");
}

TEST(VerifyFragmentTest, NotParsed) {
  const TrustStore store = FixedStore();
  Fragment f;
  // A default-built Fragment has no claims to check, and verify says so even with a good store.
  EXPECT_EQ(f.verify(&store).Message(), "zarn: issuer signature verification failed: fragment not parsed");
  // NewTrustStore refuses an empty map, so a default-built store is used to get one without keys.
  // It is reported like a null pointer.
  TrustStore empty;
  auto parsed = fragmentFromLink(kLink).value();
  EXPECT_EQ(parsed.verify(&empty).Message(), "zarn: issuer signature verification failed: nil trust store");
}

TEST(TrustStoreTest, Constructors) {
  const std::vector<uint8_t> p256 = Hex(kIssuerDERHex);
  // This key and the next two are public keys of other kinds, each of which must be refused by a
  // message naming its own reason.
  const std::vector<uint8_t> rsa = Hex(
      "30819f300d06092a864886f70d010101050003818d0030818902818100dace553e69949e3bbd4cda8bb57b84cdfced"
      "a2813c80cac70728aeedb433dbb9cb0192c8fff42344cb38813aecf0b38834594cd0db29c2da154180b70f5e81a73d"
      "2ccd2e7d2293a3f161738f5abecf37a95764c7d7554cc2246cfe018cab706b9cf3f83ad9dbb791428c4f4b06c9ff63"
      "ad5c042a23b3701e4ee384df5298d3c30203010001");
  const std::vector<uint8_t> p384 = Hex(
      "3076301006072a8648ce3d020106052b8104002203620004a47efd17b0d8b4c6506962998c7dcc38e79127e4492e0f"
      "0ad97b1812ec27715437cf652f641593c68c19ef67b51e83ef370dec94693778ca229468aa133bdbf691d033f8cb6b"
      "185a07769e7bbf21967a8437cca999f628bfbfe7d106f0f6dab8");
  const std::vector<uint8_t> ed25519 =
      Hex("302a300506032b65700321003cfcee313513176d001bd79cd6d998a7fc14c0866950192b844da9714b75c702");
  // A valid key followed by one extra byte: the parser must consume the whole input.
  std::vector<uint8_t> trailing = p256;
  trailing.push_back(0);

  struct Case {
    std::string name;
    std::unordered_map<std::string, std::vector<uint8_t>> der;
    std::string message;  // empty: accepted
  };
  // A refused key is reported in two layers: the store's prefix with the kid, then the parser's
  // own message. One key may appear under two kids, as in "two keys".
  const Case cases[] = {
      {"one key", {{"k", p256}}, ""},
      {"two keys", {{"a", p256}, {"b", p256}}, ""},
      {"empty map", {}, "zarn: trust store must contain at least one issuer key"},
      {"empty kid", {{"", p256}}, "zarn: trust store kid must not be empty"},
      {"rsa", {{"k", rsa}}, "zarn: trust store key \"k\": zarn: issuer key is *rsa.PublicKey, want *ecdsa.PublicKey"},
      {"ed25519", {{"k", ed25519}},
       "zarn: trust store key \"k\": zarn: issuer key is ed25519.PublicKey, want *ecdsa.PublicKey"},
      {"p384", {{"k", p384}}, "zarn: trust store key \"k\": zarn: issuer key is not on the P-256 curve"},
      {"empty der", {{"k", {}}}, "zarn: trust store key \"k\": zarn: empty public-key DER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewTrustStoreFromDER(c.der);
    if (c.message.empty()) {
      EXPECT_TRUE(store.has_value()) << store.error().Message();
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().Message(), c.message);
    }
  }
  // The first input is an empty DER SEQUENCE, complete as an encoding but holding no algorithm and
  // no key. Only the prefix is compared, so the parser's detail may change freely.
  for (const auto& bad : {std::vector<uint8_t>{0x30, 0x00}, trailing}) {
    auto key = ParseP256PublicKeyDER(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().Message().starts_with("zarn: parse SPKI public key: ")) << key.error().Message();
  }

  auto store = NewTrustStore({});
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Message(), "zarn: trust store must contain at least one issuer key");
  const P256PublicKey key = ParseP256PublicKeyDER(p256).value();
  std::unordered_map<std::string, P256PublicKey> keys{{"k", key}};
  store = NewTrustStore(keys);
  ASSERT_TRUE(store.has_value());
  keys.clear();  // the store keeps its own copy
  EXPECT_TRUE(store->publicKeyForKID("k").has_value());
  // Lookup is case-sensitive: "K" does not find "k".
  EXPECT_FALSE(store->publicKeyForKID("K").has_value());
}

}  // namespace
}  // namespace sdk::zarn
