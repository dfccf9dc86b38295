/*
 * Checks the hashes, MACs, key derivation, ciphers, key agreement, signatures and secret holders
 * of the base library, mostly against published vectors and otherwise by comparing two routes to
 * one result. Vectors are written as lowercase hex: Hex turns them into bytes for the calls, and
 * ToHex turns results back for comparison. Calls that can fail return a result whose value is read
 * after a check, while refusals are matched by error kind through Is. The tests share constants
 * and small helpers but no mutable state, so they can run in any order.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

// Decodes two digits at a time, high nibble first, so "a5" becomes 10 << 4 | 5 = 0xa5. Uppercase
// digits are not accepted. A bad digit marks the test as failed but decodes as 0, so the loop
// carries on.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    ADD_FAILURE() << "bad hex " << c;
    return 0;
  };
  // Testing i + 1 keeps the second index inside the string and makes an empty string give an empty
  // vector.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  return out;
}

// Writes lowercase digits, high nibble first, so 0xa5 gives "a5". Expected strings must be
// lowercase too, because the comparison is exact.
std::string ToHex(ByteSpan b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::vector<uint8_t> Repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

TEST(CryptoTest, Hashes) {
  EXPECT_EQ(ToHex(Sha256(BytesOf("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 7693 appendix B.
  EXPECT_EQ(ToHex(Blake2s256(BytesOf("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(ToHex(Md5(BytesOf("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(ToHex(Md5({})), "d41d8cd98f00b204e9800998ecf8427e");
  // RFC 1320 appendix A.5; the last two cross the one- and two-block padding boundaries.
  const std::pair<std::string, std::string> md4[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  // MD4 padding adds at least 9 bytes to a message. The 62 letters and digits therefore need 71
  // bytes and spill into a second 64-byte block, while the 80-digit message fills one block and
  // leaves 16 bytes for the next.
  for (const auto& [in, want] : md4) EXPECT_EQ(ToHex(Md4(BytesOf(in))), want) << in;
  // RFC 2202 HMAC-MD5 test case 2.
  EXPECT_EQ(ToHex(HmacMd5(BytesOf("Jefe"), BytesOf("what do ya want for nothing?"))),
            "750c783e6ab0b503eaa86e310a5db738");
}

TEST(CryptoTest, StreamingHashesMatchOneShot) {
  // The text is 64 bytes long, exactly one block for both hashes. Pieces of 7 give nine full
  // writes and a last one of a single byte, so the block fills up across several calls.
  const std::string msg = "The quick brown fox jumps over the lazy dog, several times over.";
  Sha256Hasher sha;
  Blake2s256Hasher b2s;
  for (size_t i = 0; i < msg.size(); i += 7) {
    sha.Write(BytesOf(std::string_view(msg).substr(i, 7)));
    b2s.Write(BytesOf(std::string_view(msg).substr(i, 7)));
  }
  // Sum leaves the state alone, so a second Sum and further writes still work.
  EXPECT_EQ(sha.Sum(), Sha256(BytesOf(msg)));
  EXPECT_EQ(sha.Sum(), Sha256(BytesOf(msg)));
  EXPECT_EQ(b2s.Sum(), Blake2s256(BytesOf(msg)));
  sha.Write(BytesOf("!"));
  EXPECT_EQ(sha.Sum(), Sha256(BytesOf(msg + "!")));
  // Reset must drop all 65 bytes absorbed by `sha`, otherwise the sums of "abc" below would not
  // match those of a fresh hash.
  sha.Reset();
  b2s.Reset();
  sha.Write(BytesOf("abc"));
  b2s.Write(BytesOf("abc"));
  EXPECT_EQ(sha.Sum(), Sha256(BytesOf("abc")));
  EXPECT_EQ(b2s.Sum(), Blake2s256(BytesOf("abc")));
  // The move carries the absorbed input along: the new hasher gives the sum of "abc" without
  // another write.
  Sha256Hasher moved = std::move(sha);
  EXPECT_EQ(moved.Sum(), Sha256(BytesOf("abc")));
}

TEST(CryptoTest, Crc32c) {
  EXPECT_EQ(Crc32c(BytesOf("123456789")), 0xe3069283u);
  EXPECT_EQ(Crc32c({}), 0u);
  // RFC 3720 B.4: 32 bytes of zeros, and of 0xff.
  EXPECT_EQ(Crc32c(Repeat(0, 32)), 0x8a9136aau);
  EXPECT_EQ(Crc32c(Repeat(0xff, 32)), 0x62a8ab43u);
  // Continuing a checksum gives the checksum of the concatenation, at any split.
  const std::string long_text(1000, 'x');
  const uint32_t whole = Crc32c(BytesOf(long_text + "123456789"));
  // The inner call checksums the front part and its result seeds the call over the rest. Split 0
  // continues from the checksum of nothing, which is 0, and split 1009 adds nothing to a finished
  // checksum. Both must still give the value of the whole.
  for (size_t split : {0, 1, 8, 13, 1009}) {
    const std::string all = long_text + "123456789";
    // The view points into `all`, which has to be a named string. A view of the temporary
    // concatenation would dangle after this statement.
    const std::string_view v(all);
    EXPECT_EQ(Crc32c(BytesOf(v.substr(split)), Crc32c(BytesOf(v.substr(0, split)))), whole);
  }
}

TEST(CryptoTest, Hmac) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(ToHex(HmacSha256(Repeat(0x0b, 20), BytesOf("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(ToHex(HmacSha256(BytesOf("Jefe"), BytesOf("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC over BLAKE2s-256 (64-byte block), including a key longer than the block.
  EXPECT_EQ(
      ToHex(HmacBlake2s256(BytesOf("key"), BytesOf("The quick brown fox jumps over the lazy dog"))),
      "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
  // HMAC replaces a key longer than the 64-byte block by its hash. These 100 bytes take that path,
  // while the 3-byte key above is only padded with zeros.
  std::vector<uint8_t> longKey;
  for (int i = 0; i < 100; ++i) longKey.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(ToHex(HmacBlake2s256(longKey, BytesOf("abc"))),
            "c1b751501db12b753069a918627b623179be55c8cc7ca5c4e14bdf32274ac656");
}

TEST(CryptoTest, Hkdf) {
  // `prk` is what the extract step must yield and `okm` what the expand step must yield from it,
  // so a failure shows which half is wrong.
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    std::string prk, okm;
  };
  const Case cases[] = {
      // RFC 5869 A.1.
      {Repeat(0x0b, 22), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // RFC 5869 A.3: no salt, no info.
      {Repeat(0x0b, 22),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    // Extract takes the salt first, while the combined HkdfSha256 below takes the input key first.
    // Both arguments are byte strings, so swapping them would compile and only show up as a wrong
    // result.
    const auto prk = HkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(ToHex(prk), c.prk);
    auto expanded = HkdfSha256Expand(prk, c.info, c.length);
    // The ASSERT leaves the test before the dereference below if there is no value. The streamed
    // error() is evaluated only when the check fails, which is the only time an error exists.
    ASSERT_TRUE(expanded.has_value()) << expanded.error().Message();
    EXPECT_EQ(ToHex(*expanded), c.okm);
    auto full = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(full.has_value()) << full.error().Message();
    EXPECT_EQ(ToHex(*full), c.okm);
  }
  // An empty secret is allowed and agrees with extract-then-expand.
  EXPECT_EQ(HkdfSha256({}, {}, BytesOf("x"), 32).value(),
            HkdfSha256Expand(HkdfSha256Extract({}, {}), BytesOf("x"), 32).value());
  // HKDF numbers its 32-byte output blocks with a single byte starting at 1, so 255 * 32 = 8160
  // bytes is the most it can produce. The next line asks for 8161 and must be refused.
  EXPECT_TRUE(HkdfSha256(Repeat(1, 32), {}, {}, 255 * 32).has_value());
  EXPECT_TRUE(Is(HkdfSha256(Repeat(1, 32), {}, {}, 255 * 32 + 1).error(), ErrInvalidLength));
  // A request for no output counts as an error, not as an empty success.
  EXPECT_TRUE(Is(HkdfSha256Expand(Repeat(1, 32), {}, 0).error(), ErrInvalidLength));
}

TEST(CryptoTest, Pbkdf2Sha1) {
  // RFC 6070.
  struct Case {
    std::string password, salt;
    int iterations;
    size_t length;
    std::string want;
  };
  // The 25-byte case needs two 20-byte SHA-1 blocks, with the second cut to 5 bytes. The last case
  // passes explicit lengths of 9 and 5, because a plain literal would end at the embedded zero
  // byte and shorten both password and salt.
  const Case cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const Case& c : cases) {
    auto got = Pbkdf2Sha1(BytesOf(c.password), BytesOf(c.salt), c.iterations, c.length);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(ToHex(*got), c.want);
  }
  // An iteration count of zero is reported under the same kind as a bad length, although the
  // length of 16 is fine.
  EXPECT_TRUE(Is(Pbkdf2Sha1(BytesOf("p"), BytesOf("s"), 0, 16).error(), ErrInvalidLength));
  EXPECT_TRUE(Pbkdf2Sha1({}, {}, 1, 16).has_value());
}

TEST(CryptoTest, Aes256Gcm) {
  struct Case {
    // All fields are hex, so 64 zero characters stand for a 32-byte key. `sealed` is the
    // ciphertext followed by the 16-byte tag, which is why the empty plaintext still expects 32
    // hex digits.
    std::string key, nonce, plaintext, aad, sealed;
  };
  // AES-256 test cases 13, 14 and 16 of the published GCM test vectors.
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    const auto key = Hex(c.key), nonce = Hex(c.nonce), pt = Hex(c.plaintext), aad = Hex(c.aad);
    auto sealed = Aes256GcmSeal(key, nonce, pt, aad);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    EXPECT_EQ(ToHex(*sealed), c.sealed);
    auto opened = Aes256GcmOpen(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, pt);
  }

  // The third case is the only one with associated data, so it can also show that leaving that
  // data out is detected.
  const auto key = Hex(cases[2].key), nonce = Hex(cases[2].nonce), aad = Hex(cases[2].aad);
  auto sealed = Hex(cases[2].sealed);
  sealed[5] ^= 1;
  EXPECT_TRUE(Is(Aes256GcmOpen(key, nonce, sealed, aad).error(), ErrAuthFailed));
  // Flipping the same bit again restores the valid message, so the failure that follows comes from
  // the missing associated data alone.
  sealed[5] ^= 1;
  EXPECT_EQ(Aes256GcmOpen(key, nonce, sealed, {}).error().Message(),
            "crypto: message authentication failed");
  // Fifteen bytes cannot even hold a tag. Such input is reported as a failed authentication, just
  // like a forged message.
  EXPECT_TRUE(Is(Aes256GcmOpen(key, nonce, std::vector<uint8_t>(15), aad).error(), ErrAuthFailed));
  // Sixteen bytes would suit AES-128, but this function takes only 32. The message text is
  // compared as well, including the size it reports.
  EXPECT_EQ(Aes256GcmSeal(Repeat(0, 16), nonce, {}).error().Message(),
            "crypto: invalid key size 16");
  EXPECT_TRUE(Is(Aes256GcmSeal(key, Repeat(0, 16), {}).error(), ErrInvalidNonceSize));
}

// The in-place forms agree with the one-call forms, reuse one context over many nonces, and
// refuse any change to text, tag, nonce or aad.
TEST(CryptoTest, AeadInPlace) {
  const auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  for (AeadAlgorithm alg : {AeadAlgorithm::kAes256Gcm, AeadAlgorithm::kXChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(alg));
    auto aead = AeadInPlace::New(alg, key);
    ASSERT_TRUE(aead.has_value()) << aead.error().Message();
    // Both functions share one signature, so a single pointer can hold either. Default arguments
    // are lost through a function pointer, hence the calls below always pass `aad`.
    auto seal = alg == AeadAlgorithm::kAes256Gcm ? Aes256GcmSeal : XChaCha20Poly1305Seal;
    for (size_t n : {0, 1, 16, 1000}) {
      // Filling the nonce with the size gives each round its own nonce under the shared key: 0, 1,
      // 16 and, because 1000 is cut to a byte, 232.
      std::vector<uint8_t> nonce(aead->NonceSize(), static_cast<uint8_t>(n));
      std::vector<uint8_t> pt(n, 0x5a), text = pt, tag(16);
      // The return value is an error that tests true when set, so ASSERT_FALSE means success here.
      // Seal overwrites `text` with the ciphertext and puts the tag in its own buffer.
      ASSERT_FALSE(aead->Seal(nonce, text, tag, aad));
      // The one-call form returns ciphertext and tag in one vector, so the two parts are joined in
      // that order before comparing.
      std::vector<uint8_t> joined = text;
      joined.insert(joined.end(), tag.begin(), tag.end());
      EXPECT_EQ(joined, *seal(key, nonce, pt, aad));
      ASSERT_FALSE(aead->Open(nonce, text, tag, aad));
      EXPECT_EQ(text, pt);
    }
    std::vector<uint8_t> nonce(aead->NonceSize(), 7), text(40, 1), tag(16);
    ASSERT_FALSE(aead->Seal(nonce, text, tag, aad));
    // Each call changes fresh copies of the four sealed parts. One alteration can't leak into the
    // next, and the originals survive even though Open writes into its text buffer. The call with
    // an empty change at the end is the control that must still open.
    auto tampered = [&](auto change) {
      auto n = nonce, t = text, g = tag, a = aad;
      change(n, t, g, a);
      return aead->Open(n, t, g, a);
    };
    using V = std::vector<uint8_t>;
    EXPECT_TRUE(Is(tampered([](V&, V& t, V&, V&) { t[3] ^= 1; }), ErrAuthFailed));
    EXPECT_TRUE(Is(tampered([](V&, V&, V& g, V&) { g[15] ^= 1; }), ErrAuthFailed));
    EXPECT_TRUE(Is(tampered([](V& n, V&, V&, V&) { n[0] ^= 1; }), ErrAuthFailed));
    EXPECT_TRUE(Is(tampered([](V&, V&, V&, V& a) { a.push_back(0); }), ErrAuthFailed));
    // A failed open does not spoil the context.
    EXPECT_FALSE(tampered([](V&, V&, V&, V&) {}));
    // The same context that has just worked still checks the nonce length on each call.
    EXPECT_TRUE(Is(aead->Seal(Repeat(0, 5), text, tag, aad), ErrInvalidNonceSize));
  }
  // The key length is checked once, when the context is created, so a bad key never yields a
  // usable object.
  EXPECT_TRUE(Is(AeadInPlace::New(AeadAlgorithm::kAes256Gcm, Repeat(0, 16)).error(),
                 ErrInvalidKeySize));
}

TEST(CryptoTest, XChaCha20Poly1305) {
  // draft-irtf-cfrg-xchacha, appendix A.3.1.
  const auto key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The last piece of the literal is the 16-byte tag; the pieces before it are the ciphertext.
  const std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto sealed = XChaCha20Poly1305Seal(key, nonce, BytesOf(pt), aad);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  EXPECT_EQ(ToHex(*sealed), want);
  auto opened = XChaCha20Poly1305Open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), pt);

  (*sealed)[0] ^= 0x80;
  EXPECT_TRUE(Is(XChaCha20Poly1305Open(key, nonce, *sealed, aad).error(), ErrAuthFailed));
  EXPECT_TRUE(Is(XChaCha20Poly1305Open(key, nonce, Repeat(0, 3), aad).error(), ErrAuthFailed));
  // Twelve bytes is the nonce size of plain ChaCha20-Poly1305. The extended variant needs 24 and
  // must not accept the shorter one.
  EXPECT_TRUE(Is(XChaCha20Poly1305Seal(key, Repeat(0, 12), {}).error(), ErrInvalidNonceSize));
  EXPECT_TRUE(Is(XChaCha20Poly1305Seal(Repeat(0, 16), nonce, {}).error(), ErrInvalidKeySize));
  // An empty message still carries a tag and opens to nothing.
  auto empty = XChaCha20Poly1305Seal(key, nonce, {});
  ASSERT_TRUE(empty.has_value());
  // With no plaintext the sealed form is the tag and nothing else.
  EXPECT_EQ(empty->size(), kXChaCha20Poly1305TagSize);
  EXPECT_TRUE(XChaCha20Poly1305Open(key, nonce, *empty)->empty());
}

TEST(CryptoTest, Aes128CfbStream) {
  // NIST SP 800-38A F.3.13 / F.3.14 (CFB128-AES128).
  const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  const auto pt = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a"
      "52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string ct =
      "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf187a4"
      "f"
      "4dfc04b05357c5d1c0eeac4c66f9ff7f2e6";
  // The same stream whether processed at once or in uneven pieces.
  for (size_t piece : {size_t{64}, size_t{1}, size_t{5}, size_t{17}}) {
    auto enc = Aes128Cfb::NewEncrypter(key, iv);
    ASSERT_TRUE(enc.has_value());
    std::vector<uint8_t> out;
    for (size_t i = 0; i < pt.size(); i += piece) {
      // The minimum trims the last piece. With pieces of 17, the 64 bytes go through as 17, 17, 17
      // and 13, so calls start and stop inside 16-byte cipher blocks and the stream has to
      // remember its position.
      auto part = enc->Process(ByteSpan(pt).subspan(i, std::min(piece, pt.size() - i)));
      out.insert(out.end(), part.begin(), part.end());
    }
    // This has to come before decryption, which overwrites `out` with the plaintext.
    EXPECT_EQ(ToHex(out), ct) << piece;

    auto dec = Aes128Cfb::NewDecrypter(key, iv);
    ASSERT_TRUE(dec.has_value());
    for (size_t i = 0; i < out.size(); i += piece) {
      std::span<uint8_t> chunk =
          std::span<uint8_t>(out).subspan(i, std::min(piece, out.size() - i));
      // CFB feeds ciphertext back into the cipher. When input and output are the same buffer, each
      // ciphertext byte must be kept for that feedback before the plaintext replaces it.
      dec->XORKeyStream(chunk, chunk);  // in place
    }
    EXPECT_EQ(out, pt) << piece;
  }
  EXPECT_TRUE(Is(Aes128Cfb::NewEncrypter(Repeat(0, 32), iv).error(), ErrInvalidKeySize));
  // A wrong IV size has a different error kind from the wrong key size checked just above.
  EXPECT_TRUE(Is(Aes128Cfb::NewDecrypter(key, Repeat(0, 12)).error(), ErrInvalidLength));
}

TEST(CryptoTest, X25519) {
  // RFC 7748 section 5.2: scalar multiplication of arbitrary points (the high bit of the
  // second u-coordinate is set and must be ignored).
  struct Case {
    std::string scalar, u, want;
  };
  // Coordinates are little-endian, so the top bit sits in the last byte. The second one ends in
  // 0x93, which has to be read as 0x13.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    auto got = X25519SharedSecret(Hex(c.scalar), Hex(c.u));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(ToHex(*got), c.want);
  }

  // RFC 7748 section 6.1.
  const auto alicePriv = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bobPriv = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = X25519PublicKey(alicePriv);
  auto bobPub = X25519PublicKey(bobPriv);
  ASSERT_TRUE(alicePub.has_value() && bobPub.has_value());
  EXPECT_EQ(ToHex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(ToHex(X25519SharedSecret(alicePriv, *bobPub).value()), shared);
  EXPECT_EQ(ToHex(X25519SharedSecret(bobPriv, *alicePub).value()), shared);

  // Low-order peer keys give an all-zero result, which is refused.
  for (std::string_view low :
       {"0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // X25519 clamps a private key to a multiple of 8, which sends points of such small order to
    // zero. The result would be the same for every private key, so it could not serve as a secret.
    auto got = X25519SharedSecret(alicePriv, Hex(low));
    ASSERT_FALSE(got.has_value()) << low;
    EXPECT_TRUE(Is(got.error(), ErrLowOrderPoint));
  }
  EXPECT_TRUE(Is(X25519SharedSecret(alicePriv, Repeat(9, 31)).error(), ErrInvalidKeySize));
  EXPECT_TRUE(Is(X25519PublicKey(Repeat(9, 33)).error(), ErrInvalidKeySize));

  // A random key has no published answer, so the check is that both directions of the exchange
  // agree.
  auto fresh = X25519NewPrivateKey();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), kX25519KeySize);
  auto freshPub = X25519PublicKey(*fresh);
  ASSERT_TRUE(freshPub.has_value());
  EXPECT_EQ(X25519SharedSecret(*fresh, *alicePub).value(),
            X25519SharedSecret(alicePriv, *freshPub).value());
}

// The P-256 generator, the public key of the scalar 1.
constexpr std::string_view kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0"
    "f9e162bce33576b315ececbb6406837bf51f5";
// Fixed DER header in hex. Followed by the 65-byte uncompressed point, it makes up the whole
// public key encoding, so the tests build encodings by joining strings.
constexpr std::string_view kSpkiPrefix = "3059301306072a8648ce3d020106082a8648ce3d030107034200";

// Scalars are big-endian, so the value 1 goes in the last of the 32 bytes.
std::vector<uint8_t> ScalarOne() {
  std::vector<uint8_t> one(32);
  one[31] = 1;
  return one;
}

TEST(EcdsaTest, KeyEncodings) {
  auto key = EcdsaP256PrivateKey::FromScalar(ScalarOne());
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(ToHex(key->PublicKey().Point()), kGenerator);
  const std::string spki = std::string(kSpkiPrefix) + std::string(kGenerator);
  EXPECT_EQ(ToHex(key->PublicKey().Der()), spki);
  EXPECT_EQ(key->PublicKey().Der().size(), kP256SpkiSize);
  EXPECT_EQ(ToHex(key->Scalar().span()), ToHex(ScalarOne()));

  // PKCS #8 and SEC 1 as other encoders write them, in both directions.
  const std::string pkcs8 =
      "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420" +
      ToHex(ScalarOne()) + "a144034200" + std::string(kGenerator);
  const std::string sec1 = "30770201010420" + ToHex(ScalarOne()) +
                           "a00a06082a8648ce3d030107a144034200" + std::string(kGenerator);
  // Comparing whole encodings fixes the exact bytes written, which a mere round trip through our
  // own parser would not.
  EXPECT_EQ(ToHex(key->Pkcs8Der().value().span()), pkcs8);
  EXPECT_EQ(ToHex(key->Sec1Der().value().span()), sec1);
  auto fromPkcs8 = EcdsaP256PrivateKey::FromPkcs8Der(Hex(pkcs8));
  ASSERT_TRUE(fromPkcs8.has_value()) << fromPkcs8.error().Message();
  EXPECT_EQ(fromPkcs8->PublicKey(), key->PublicKey());
  auto fromSec1 = EcdsaP256PrivateKey::FromSec1Der(Hex(sec1));
  ASSERT_TRUE(fromSec1.has_value()) << fromSec1.error().Message();
  EXPECT_EQ(fromSec1->PublicKey(), key->PublicKey());

  auto pub = EcdsaP256PublicKey::FromDer(Hex(spki));
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  EXPECT_EQ(*pub, key->PublicKey());
  auto fromPoint = EcdsaP256PublicKey::FromPoint(Hex(kGenerator));
  ASSERT_TRUE(fromPoint.has_value());
  EXPECT_EQ(*fromPoint, key->PublicKey());

  // Scalars outside [1, N-1] and foreign encodings are refused.
  EXPECT_TRUE(Is(EcdsaP256PrivateKey::FromScalar(Repeat(0, 32)).error(), ErrInvalidPrivateKey));
  // The group order N is the smallest value that is too large; zero, on the line above, is the one
  // just too small.
  EXPECT_TRUE(Is(EcdsaP256PrivateKey::FromScalar(kP256Order).error(), ErrInvalidPrivateKey));
  // The value would be in range, but 31 bytes is refused: short scalars are not padded.
  EXPECT_TRUE(Is(EcdsaP256PrivateKey::FromScalar(Repeat(1, 31)).error(), ErrInvalidPrivateKey));
  // A valid SEC 1 key is refused by the PKCS #8 parser, so callers must know which format they
  // hold.
  EXPECT_TRUE(Is(EcdsaP256PrivateKey::FromPkcs8Der(Hex(sec1)).error(), ErrInvalidPrivateKey));
  EXPECT_TRUE(Is(EcdsaP256PrivateKey::FromPkcs8Der({}).error(), ErrInvalidPrivateKey));
  auto trailing = Hex(pkcs8);
  // The key before the extra byte is intact, so this passes only if the parser insists on using up
  // all its input.
  trailing.push_back(0);
  EXPECT_TRUE(Is(EcdsaP256PrivateKey::FromPkcs8Der(trailing).error(), ErrInvalidPrivateKey));
}

TEST(EcdsaTest, PublicKeyDerRefusals) {
  const std::string gen(kGenerator);
  // Skips the two hex digits of the leading 04 and takes the next 64, the 32-byte x coordinate.
  const std::string x = gen.substr(2, 64);
  // Changing the last byte from f5 to f4 leaves a well-formed encoding whose y no longer fits x on
  // the curve.
  const std::string offCurve = gen.substr(0, gen.size() - 2) + "f4";
  struct Case {
    std::string name, der;
    const Kind* kind;
  };
  // The compressed entry names the generator itself, since its y is odd and takes the prefix 03;
  // it is the form that is refused. The P-384 key has an error kind of its own, which lets callers
  // tell an unsupported curve from malformed input.
  const Case cases[] = {
      {"empty", "", &ErrInvalidPublicKey},
      {"not DER", "00010203", &ErrInvalidPublicKey},
      {"trailing data", std::string(kSpkiPrefix) + gen + "00", &ErrInvalidPublicKey},
      {"compressed point",
       "3039301306072a8648ce3d020106082a8648ce3d030107032200" + std::string("03") + x,
       &ErrInvalidPublicKey},
      {"point off the curve", std::string(kSpkiPrefix) + offCurve, &ErrInvalidPublicKey},
      {"P-384",
       "3076301006072a8648ce3d020106052b8104002203620004aa87ca22be8b05378eb1c71ef320ad746e1d3b628b"
       "a79b9859f741e082542a385502f25dbf55296c3a545e3872760ab73617de4a96262c6f5d9e98bf9292dc29f8f4"
       "1dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
       &ErrNotP256},
  };
  for (const Case& c : cases) {
    auto got = EcdsaP256PublicKey::FromDer(Hex(c.der));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(Is(got.error(), *c.kind)) << c.name << ": " << got.error().Message();
  }

  auto ed = EcdsaP256PublicKey::FromDer(Hex(
      "302a300506032b65700321003b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"));
  ASSERT_FALSE(ed.has_value());
  // As gives null when the error is not of that type, so the pointer is checked before use. The
  // same error must also match the general kind tested below.
  const KeyTypeError* typeErr = As<KeyTypeError>(ed.error());
  ASSERT_NE(typeErr, nullptr) << ed.error().Message();
  EXPECT_EQ(typeErr->TypeName(), "ed25519.PublicKey");
  EXPECT_TRUE(Is(ed.error(), ErrInvalidPublicKey));

  // Raw points go in without the DER wrapper and must meet the same refusals.
  EXPECT_TRUE(Is(EcdsaP256PublicKey::FromPoint(Hex(offCurve)).error(), ErrInvalidPublicKey));
  EXPECT_TRUE(Is(EcdsaP256PublicKey::FromPoint(Hex("03" + x)).error(), ErrInvalidPublicKey));
}

TEST(EcdsaTest, SignVerify) {
  auto key = EcdsaP256PrivateKey::Generate();
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  const EcdsaP256PublicKey& pub = key->PublicKey();
  const auto msg = BytesOf("issuer claims");
  // ECDSA by itself gives a low S only about half the time. If signatures differ from call to
  // call, a signer that skipped normalising would get through eight rounds with a chance of just 1
  // in 256.
  for (int i = 0; i < 8; ++i) {
    auto sig = key->Sign(msg);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_TRUE(EcdsaIsLowS(*sig));
    EXPECT_TRUE(pub.Verify(msg, *sig));
    EXPECT_TRUE(pub.VerifyDigest(Sha256(msg), *sig));
    EXPECT_FALSE(pub.Verify(BytesOf("issuer claimz"), *sig));
    auto tampered = *sig;
    // Byte 10 lies in r, which takes up the first 32 bytes of the signature; s takes up the last
    // 32.
    tampered[10] ^= 1;
    EXPECT_FALSE(pub.Verify(msg, tampered));

    // The DER form verifies and converts back to the same raw bytes.
    auto der = EcdsaRawToDer(*sig);
    ASSERT_TRUE(der.has_value());
    EXPECT_TRUE(pub.VerifyDigestDer(Sha256(msg), *der));
    EXPECT_EQ(EcdsaDerToRaw(*der).value(), *sig);

    // The high-S twin (N - s) is mathematically valid, is not low-S, and normalises back.
    auto high = *sig;
    std::array<uint8_t, 32> s{};
    std::copy(sig->begin() + 32, sig->end(), s.begin());
    int borrow = 0;
    // Subtracts byte by byte from the least significant end, as on paper. For example, 0x10 - 0x20
    // gives -16, which is stored as 240 with a borrow of 1 for the next byte. No borrow is left at
    // the end because s is less than N. The r half keeps its copied value.
    for (int j = 31; j >= 0; --j) {
      int v = kP256Order[j] - s[j] - borrow;
      borrow = v < 0;
      high[32 + j] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
    }
    EXPECT_FALSE(EcdsaIsLowS(high));
    // Verify accepts both twins. Code that needs one signature form per message has to check
    // EcdsaIsLowS as well.
    EXPECT_TRUE(pub.Verify(msg, high));
    EXPECT_EQ(EcdsaNormalizeLowS(high).value(), *sig);
    // A signature that is already low-S comes back unchanged, so normalising twice does no harm.
    EXPECT_EQ(EcdsaNormalizeLowS(*sig).value(), *sig);
  }
  auto other = EcdsaP256PrivateKey::Generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->PublicKey() == pub);
  EXPECT_FALSE(other->PublicKey().Verify(msg, key->Sign(msg).value()));
  // Zero is outside the valid range for r and s. A wrong length, on the next line, likewise gives
  // false and not an error.
  EXPECT_FALSE(pub.Verify(msg, Repeat(0, 64)));
  EXPECT_FALSE(pub.Verify(msg, Repeat(1, 63)));
}

TEST(EcdsaTest, SignatureForms) {
  // Raw r||s to DER: minimal integers, a zero byte before a set high bit.
  std::vector<uint8_t> raw(64);
  raw[31] = 1;
  // DER integers are signed, so 0x80 alone would read as negative and becomes 00 80. With r as the
  // single byte 01, the two integers take 3 + 4 = 7 bytes, the length in the expected header.
  raw[63] = 0x80;
  EXPECT_EQ(ToHex(EcdsaRawToDer(raw).value()),
            "3007020101020200"
            "80");
  auto back =
      EcdsaDerToRaw(Hex("3007020101020200"
                        "80"));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The way back pads each integer to 32 bytes again, restoring the zeros that DER dropped.
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), raw);
  EXPECT_TRUE(Is(EcdsaRawToDer(Repeat(1, 63)).error(), ErrInvalidSignature));

  // Strictness matters because a lenient parser would accept several byte strings for one
  // signature.
  for (std::string_view bad : {
           "",
           "3006020101020101"
           "00",                  // trailing data
           "300702020001020101",  // non-minimal integer
           "3081060201010201"
           "01",                // non-minimal length
           "30060201ff020101",  // negative r
           "3026022101"
           "0000000000000000000000000000000000000000000000000000000000000000"
           "020101",  // r of 2^256
       }) {
    EXPECT_TRUE(Is(EcdsaDerToRaw(Hex(bad)).error(), ErrInvalidSignature)) << bad;
  }

  // Scalar ranges and the low-S bound itself.
  EXPECT_FALSE(EcdsaScalarInRange(Repeat(0, 32)));
  // Together with the lines around it this pins both ends of the range: 1 is in, while 0 and N are
  // out.
  EXPECT_TRUE(EcdsaScalarInRange(ScalarOne()));
  EXPECT_FALSE(EcdsaScalarInRange(kP256Order));
  std::vector<uint8_t> sig(32, 1);
  // Here s equals half the order, the highest value still counted as low. Adding one to its last
  // byte below takes it just past the bound.
  sig.insert(sig.end(), kP256HalfOrder.begin(), kP256HalfOrder.end());
  EXPECT_TRUE(EcdsaIsLowS(sig));
  sig[63] += 1;
  EXPECT_FALSE(EcdsaIsLowS(sig));
  // Zero values are refused instead of being normalised, since no valid signature contains them.
  EXPECT_TRUE(Is(EcdsaNormalizeLowS(Repeat(0, 64)).error(), ErrInvalidSignature));
}

// Nothing prints a secret: Sprintf refuses the type at compile time.
static_assert(!detail::HasString<SecretBytes> && !detail::StringLike<SecretBytes> &&
              !std::ranges::range<SecretBytes>);

TEST(SecretBytesTest, OwnsAndWipes) {
  SecretBytes a(BytesOf("secret"));
  EXPECT_EQ(a.size(), 6u);
  EXPECT_TRUE(ConstantTimeEqual(a, BytesOf("secret")));
  // The buffer changes owner, leaving the source with a null pointer and size 0.
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is defined to be empty
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_TRUE(ConstantTimeEqual(b, BytesOf("secret")));
  // Copying is spelled out through Clone, and the copy gets a buffer of its own.
  SecretBytes c = b.Clone();
  EXPECT_NE(c.data(), b.data());
  // Assignment replaces the cloned secret, and the size constructor must deliver zeroed bytes.
  c = SecretBytes(4);
  EXPECT_TRUE(ConstantTimeEqual(c, Repeat(0, 4)));
  b.Wipe();
  EXPECT_TRUE(b.empty());
}

TEST(SecretBytesTest, WipeStringCoversTheWholeBuffer) {
  std::string s;
  s.reserve(64);
  s = std::string(40, 's');
  s.resize(3);  // the bytes past the size are still in the buffer
  // Pointer and capacity are read after the assignment above, because a move may swap the reserved
  // buffer for another one.
  const char* buf = s.data();
  const size_t cap = s.capacity();
  WipeString(s);
  EXPECT_TRUE(s.empty());
  // This must be an ASSERT: the next check reads `cap` bytes through `buf`, which would be freed
  // memory if the string had changed buffers.
  ASSERT_EQ(s.data(), buf);  // same buffer, kept by clear()
  EXPECT_EQ(std::string_view(buf, cap), std::string(cap, '\0'));

  std::vector<uint8_t> v = {1, 2, 3};
  { WipeOnExit w(v); }
  // The guard wipes when its scope closes. The elements become zero but the vector keeps its size
  // of 3, whereas WipeString also empties its string.
  EXPECT_EQ(v, std::vector<uint8_t>({0, 0, 0}));
}

TEST(CryptoTest, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_TRUE(ConstantTimeEqual(BytesOf("abc"), BytesOf("abc")));
  EXPECT_FALSE(ConstantTimeEqual(BytesOf("abc"), BytesOf("abd")));
  // Different lengths compare as unequal even when one input is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual(BytesOf("abc"), BytesOf("abcd")));

  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two honest 32-byte draws match with a chance of 2^-256, so a match means the generator is
  // broken.
  EXPECT_NE(*a, *b);
  std::array<uint8_t, 16> buf{};
  // This overload fills the caller's buffer and returns only a status. The buffer starts as zeros,
  // so the next check shows that it was written to.
  EXPECT_TRUE(RandomBytes(std::span<uint8_t>(buf)).ok());
  EXPECT_NE(buf, (std::array<uint8_t, 16>{}));
  // Asking for zero bytes succeeds with an empty vector.
  EXPECT_TRUE(RandomBytes(0)->empty());
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(RsaSha256, SignsAndVerifiesOnlyWithTheMatchingKey) {
  auto key = RsaGenerateKeyPEM(2048);
  ASSERT_TRUE(key);
  auto other = RsaGenerateKeyPEM(2048);
  ASSERT_TRUE(other);
  auto sig = RsaSha256Sign(key->PrivatePEM, BytesOf("header.payload"));
  ASSERT_TRUE(sig);
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(RsaSha256Verify(key->PublicPEM, BytesOf("header.payload"), *sig));
  // Only the case of the last letter differs, which must be enough to fail. The next line keeps
  // the message and changes the key instead.
  EXPECT_FALSE(RsaSha256Verify(key->PublicPEM, BytesOf("header.payloaD"), *sig));
  EXPECT_FALSE(RsaSha256Verify(other->PublicPEM, BytesOf("header.payload"), *sig));
  // PKCS#1 v1.5 is deterministic: the same message signs the same way.
  EXPECT_EQ(*RsaSha256Sign(key->PrivatePEM, BytesOf("header.payload")), *sig);
  // Text that can't be parsed as PEM comes back as an error result, which tests false.
  EXPECT_FALSE(RsaSha256Sign("not a key", BytesOf("x")));
}

}  // namespace
}  // namespace base
