/*
 * Checks the encryption of both protocol versions against known answers, round trips and malformed
 * input built by hand. Fixed vectors pin the derived keys and the version-1 byte layout, so a
 * change that breaks peers fails even when both ends here still agree. The stream tests write into
 * memory, replay the joined bytes through the matching reader, and look at write boundaries,
 * because these are part of what is promised. Tests with two live ends run one of them in a thread
 * over a pipe, and the last one plays a scripted server against the client's hello exchange.
 */
#include "tunnel/util/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/net/conn.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/msg/v2_read_writer.h"
#include "tunnel/proto/wire/wire.h"

namespace tunnel::util::crypto {
namespace {

namespace wire = proto::wire;

// Dereferences the decoding result unchecked, so it takes only well-formed hex literals such as
// those in this file.
std::vector<uint8_t> Hex(std::string_view s) { return *base::DecodeHex(s); }
std::string Text(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

// A writer that records each call separately.
struct CallsWriter : base::net::Writer {
  using base::net::Writer::Write;
  // Every call becomes one element, even when its data is empty, so a test can tell one large
  // write from several small ones.
  base::Error Write(std::span<const uint8_t> data) override {
    calls.emplace_back(data.begin(), data.end());
    return {};
  }
  // Joins the calls in order, which gives the byte stream a peer would read.
  std::string All() const {
    std::string s;
    for (const auto& c : calls) s += c;
    return s;
  }
  std::vector<std::string> calls;
};

// Reads until the first error. An error other than EOF fails the test but still returns what was
// gathered, so the caller's comparison shows how far the stream got. The buffer is smaller than
// the large payloads used below, so those must come out correctly over many reads.
std::string ReadAllFrom(base::net::Reader& r) {
  std::string out;
  std::vector<uint8_t> buf(1000);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
      return out;
    }
    out.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// ---- Fixed vectors, made once with the openssl command line ----

// openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt pass: -kdfopt salt:kiv -kdfopt iter:64 PBKDF2
// openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt pass:secret-token -kdfopt salt:kiv \
//   -kdfopt iter:64 PBKDF2
TEST(CryptoVectorsTest, V1Key) {
  // An empty token is accepted and still gives a full 16-byte key, 32 hex digits.
  EXPECT_EQ(base::EncodeHex(DeriveV1Key({})->span()), "31003abda2680b6bf495b567d6bb4e98");
  EXPECT_EQ(base::EncodeHex(DeriveV1Key(base::BytesOf("secret-token"))->span()),
            "608c4575b88ccecc5c88f775c3deee3f");
}

// printf 'hello, tunnel' | openssl enc -aes-128-cfb -K 608c4575b88ccecc5c88f775c3deee3f \
//   -iv 000102030405060708090a0b0c0d0e0f | xxd -p
TEST(CryptoVectorsTest, V1StreamAndOneShot) {
  // Bytes 00 to 0f are the initialization vector. The 13 bytes after them are the ciphertext, as
  // long as "hello, tunnel", since CFB adds no padding.
  const auto stream = Hex("000102030405060708090a0b0c0d0e0fa376653d01e91eb3c950761bf8");
  base::net::StringReader in(Text(stream));
  auto key = DeriveV1Key(base::BytesOf("secret-token"));
  // Only the key is passed in; the reader has to take the vector from the head of the stream.
  Reader r(in, *key);
  EXPECT_EQ(ReadAllFrom(r), "hello, tunnel");
  // A one-shot datagram has the same layout.
  auto plain = Decode(stream, base::BytesOf("secret-token"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Text(*plain), "hello, tunnel");
}

// H=0a4f211b52d036889238ac889b3cfa97aeafaa1ad5e02e4321f8f522456274d3 (the transcript vector)
// openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt key:secret-token -kdfopt hexsalt:$H \
//   -kdfopt "info:kiv/wire-v2/control-keys $ALG $TAG" HKDF
TEST(CryptoVectorsTest, ControlKeys) {
  const auto hash = Hex("0a4f211b52d036889238ac889b3cfa97aeafaa1ad5e02e4321f8f522456274d3");
  struct Case {
    std::string alg, up, down;
  };
  // Token and hash are the same in both rows. The algorithm name and a direction tag enter the
  // derivation, so four different keys come out, and no key serves two algorithms or two
  // directions.
  const Case cases[] = {
      {"aes-256-gcm", "c73a3d248a8530d066056c76caa33600cbcb7a344704135e883a2656bed6e7a2",
       "e4fcb312c5510c9c0e98eb9279abd0a04bf02666331a64a677456ce222843cec"},
      {"xchacha20-poly1305", "06373ab2a3b9e5f9e71159b56e63c4a492a0c625d60291266b2c03a1d8c7f36f",
       "54e1808d9ac01a300cb2c76ff9271af6976241fcf0bc9fbfca014ef1145de07a"},
  };
  for (const Case& c : cases) {
    auto keys = deriveAEADControlKeys(base::BytesOf("secret-token"), hash, c.alg);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(base::EncodeHex(keys->Upstream.span()), c.up) << c.alg;
    EXPECT_EQ(base::EncodeHex(keys->Downstream.span()), c.down) << c.alg;
  }
}

// ---- Version 1 ----

TEST(V1CipherTest, VectorFirstInAWriteOfItsOwnAndDirectionsDiffer) {
  auto key = DeriveV1Key(base::BytesOf("k"));
  CallsWriter a, b;
  auto wa = Writer::New(a, *key);
  auto wb = Writer::New(b, *key);
  ASSERT_FALSE((*wa)->Write(std::string_view("abc")));
  // Large enough to show that the cipher state carries on within and across writes; the check on
  // the joined stream below would fail if it restarted.
  ASSERT_FALSE((*wa)->Write(std::string(100000, 'z')));
  ASSERT_FALSE((*wb)->Write(std::string_view("abc")));
  // A lower bound, because the number of pieces a large write is cut into is not fixed. The
  // vector, "abc" and at least one piece of the large write make three.
  ASSERT_GE(a.calls.size(), 3u);
  EXPECT_EQ(a.calls[0].size(), 16u);
  EXPECT_EQ(a.calls[1].size(), 3u);
  // Both writers hold the same key, as the two directions of a connection do. With equal vectors
  // they would produce the same keystream, and the two ciphertexts could be combined to cancel it.
  EXPECT_NE(a.calls[0], b.calls[0]);
  base::net::StringReader in(a.All());
  Reader r(in, *key);
  EXPECT_EQ(ReadAllFrom(r), "abc" + std::string(100000, 'z'));
}

TEST(V1CipherTest, OneShot) {
  auto sealed = Encode(base::BytesOf("datagram"), base::BytesOf("k"));
  ASSERT_TRUE(sealed.has_value());
  // The ciphertext of "datagram" keeps its 8 bytes and the vector adds 16; there is no padding and
  // no tag.
  EXPECT_EQ(sealed->size(), 8u + 16u);
  EXPECT_EQ(Text(*Decode(*sealed, base::BytesOf("k"))), "datagram");
  // Sealing the same text under the same key again must differ, because each call uses a new
  // vector.
  EXPECT_NE(*Encode(base::BytesOf("datagram"), base::BytesOf("k")), *sealed);
  // The boundary is the vector's size: 15 bytes cannot hold one and are refused, while exactly 16
  // are a vector with no ciphertext and decode to an empty datagram.
  EXPECT_EQ(Decode(std::vector<uint8_t>(15), base::BytesOf("k")).error().Message(),
            "ciphertext too short");
  auto empty = Decode(std::vector<uint8_t>(16), base::BytesOf("k"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// ---- Version 2 ----

const std::vector<uint8_t> kKey(32, 7);

// Seals one record by hand, for streams the writer would never produce.
std::string Record(std::string_view alg, base::ByteSpan initial_nonce, base::ByteSpan nonce,
                   std::string_view plaintext) {
  auto aead = base::AeadInPlace::New(alg == "aes-256-gcm" ? base::AeadAlgorithm::kAes256Gcm
                                                          : base::AeadAlgorithm::kXChaCha20Poly1305,
                                     kKey);
  std::string len(4, '\0');
  // The length counts the 16-byte tag but not its own four bytes. For "abc" it is 3 + 16 = 19,
  // sent big-endian as 00 00 00 13.
  const uint32_t l = static_cast<uint32_t>(plaintext.size() + 16);
  for (int i = 0; i < 4; ++i) len[i] = static_cast<char>(l >> (24 - 8 * i));
  // The associated data is the stream's initial nonce followed by the length field. That ties a
  // record to its stream and to its stated length, though neither is encrypted.
  std::vector<uint8_t> aad(initial_nonce.begin(), initial_nonce.end());
  aad.insert(aad.end(), len.begin(), len.end());
  std::vector<uint8_t> text(plaintext.begin(), plaintext.end()), tag(16);
  // Seal encrypts text in place and puts the tag in a separate buffer; on the wire the tag follows
  // the ciphertext.
  EXPECT_FALSE(aead->Seal(nonce, text, tag, aad));
  return len + Text(text) + Text(tag);
}

// The parameter is the algorithm name, so each TEST_P below runs once per algorithm.
class AEADStreamTest : public testing::TestWithParam<std::string> {
 protected:
  // Any name other than "aes-256-gcm" is taken to mean the 24-byte nonce, so a third algorithm
  // needs a case here.
  size_t NonceSize() const { return GetParam() == "aes-256-gcm" ? 12 : 24; }
};

TEST_P(AEADStreamTest, SplitsLargeWritesAndReadsThemBack) {
  CallsWriter out;
  auto w = AEADWriter::New(out, kKey, GetParam());
  ASSERT_TRUE(w.has_value());
  // More than one record can carry: the first takes 65536 bytes and leaves 70000 - 65536 = 4464.
  // With the tag, the lengths are 65552 and 4480.
  const std::string data(70000, 'q');
  ASSERT_FALSE((*w)->Write(data));
  // One call for the nonce and one for each record, so a record's length and body leave in a
  // single write.
  ASSERT_EQ(out.calls.size(), 3u);
  EXPECT_EQ(out.calls[0].size(), NonceSize());
  // Goes through uint8_t first, because a plain char of 0x80 or above may be negative and would
  // spread its sign bits over the higher bytes.
  auto length = [](const std::string& rec) {
    return uint32_t(uint8_t(rec[0])) << 24 | uint32_t(uint8_t(rec[1])) << 16 |
           uint32_t(uint8_t(rec[2])) << 8 | uint8_t(rec[3]);
  };
  EXPECT_EQ(length(out.calls[1]), 65552u);
  EXPECT_EQ(out.calls[1].size(), 4u + 65552u);
  EXPECT_EQ(length(out.calls[2]), 4480u);

  base::net::StringReader in(out.All());
  auto r = AEADReader::New(in, kKey, GetParam());
  EXPECT_EQ(ReadAllFrom(**r), data);

  // A writer that is never written to (or only with nothing) sends nothing at all.
  CallsWriter idle;
  auto w2 = AEADWriter::New(idle, kKey, GetParam());
  // Succeeds without output, which shows that the nonce goes out with the first real data and not
  // at creation.
  ASSERT_FALSE((*w2)->Write(std::string_view()));
  EXPECT_TRUE(idle.calls.empty());
}

TEST_P(AEADStreamTest, UntrustedRecords) {
  const std::vector<uint8_t> nonce(NonceSize(), 0x10);
  // The nonce counts up by one per record with its last byte as the lowest digit. Starting at
  // 0x10, the second record uses 0x11 and no carry is involved.
  auto next = nonce;
  next.back() += 1;
  auto third = next;
  third.back() += 1;
  const std::string n0 = Text(nonce);
  struct Case {
    std::string name, stream, want_data, want_err;
    size_t unread = 0;  // bytes the refusal must leave unread
  };
  // The length is 100 + 16 = 116, and flipping its lowest bit makes 117. The extra "x" supplies
  // the 117th byte; without it the reader would run out of input and never get to the
  // authentication check.
  std::string flipped = Record(GetParam(), nonce, nonce, std::string(100, 'a')) + "x";
  flipped[3] ^= 1;  // L = 117 still fits, but the length is authenticated
  // Longer than any permitted record, so a reader that went on to fetch a body after a bad length
  // would leave fewer bytes than expected.
  const std::string garbage(70000, 'g');
  // Each stream is an initial nonce followed by records, and most rows break a single rule. In the
  // last one the record is sealed under the right nonce but with a different initial nonce in its
  // associated data, so only that binding can reject it. The lengths 15 and 65553 lie one outside
  // the permitted range of 16 to 65552. They are built with an explicit size because the literals
  // contain zero bytes.
  const Case cases[] = {
      {"empty record skipped",
       n0 + Record(GetParam(), nonce, nonce, "") + Record(GetParam(), nonce, next, "data"), "data",
       ""},
      {"flipped length bit", n0 + flipped, "", "crypto: message authentication failed"},
      {"below overhead", n0 + std::string("\0\0\0\x0f", 4) + garbage, "",
       "aead stream ciphertext length 15 is smaller than overhead 16", garbage.size()},
      {"above limit", n0 + std::string("\0\x01\0\x11", 4) + garbage, "",
       "aead stream ciphertext length 65553 exceeds limit 65552", garbage.size()},
      {"records out of order",
       n0 + Record(GetParam(), nonce, next, "b") + Record(GetParam(), nonce, nonce, "a"), "",
       "crypto: message authentication failed"},
      {"truncated", n0 + Record(GetParam(), nonce, nonce, "abc").substr(0, 10), "",
       "unexpected EOF"},
      {"another initial nonce", Text(next) + Record(GetParam(), nonce, next, "x"), "",
       "crypto: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::net::StringReader in(c.stream);
    auto r = AEADReader::New(in, kKey, GetParam());
    ASSERT_TRUE(r.has_value());
    std::string got;
    std::vector<uint8_t> buf(100);
    base::Error err;
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(got, c.want_data);
    // A stream that stops on a record boundary ends in plain EOF; one cut inside a record gives
    // "unexpected EOF" instead.
    if (c.want_err.empty()) {
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want_err);
      // The length alone must cause the refusal, before any of the body is read from the source.
      if (c.unread) EXPECT_EQ(in.Remaining(), c.unread);
      // The error is final.
      EXPECT_EQ((*r)->Read(buf).error().Message(), c.want_err);
    }
  }
}

TEST_P(AEADStreamTest, CounterExhaustion) {
  // One step below all ones, so exactly one record can be sent before the counter is used up.
  // Ordinary writes could not reach this point in a test.
  std::vector<uint8_t> nearly(NonceSize(), 0xff);
  nearly.back() = 0xfe;
  CallsWriter out;
  auto w = AEADWriter::NewWithNonce(out, kKey, GetParam(), nearly);
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE((*w)->Write(std::string_view("last")));
  // The next nonce is all ones: using it would wrap the counter, so nothing is sent.
  EXPECT_EQ((*w)->Write(std::string_view("more")).Message(), "aead stream frame counter exhausted");
  // The refusal is permanent: a later, shorter write gets the same error.
  EXPECT_EQ((*w)->Write(std::string_view("x")).Message(), "aead stream frame counter exhausted");
  // Only the nonce and the record for "last" went out; the refused writes added nothing.
  ASSERT_EQ(out.calls.size(), 2u);
  base::net::StringReader in(out.All());
  auto r = AEADReader::New(in, kKey, GetParam());
  std::vector<uint8_t> buf(10);
  // The last permitted record must still be delivered, although the nonce after it is unusable.
  EXPECT_EQ(*(*r)->Read(buf), 4u);

  // A reader refuses the record whose successor nonce would wrap.
  const std::vector<uint8_t> ones(NonceSize(), 0xff);
  // Sealed by hand, since the writer refuses this nonce. The tag is genuine, so the counter rule
  // and not authentication has to reject it.
  base::net::StringReader wrapped(Text(ones) + Record(GetParam(), ones, ones, "z"));
  auto r2 = AEADReader::New(wrapped, kKey, GetParam());
  EXPECT_EQ((*r2)->Read(buf).error().Message(), "aead stream frame counter exhausted");
}

TEST_P(AEADStreamTest, BothRolesOverAPipe) {
  const std::vector<uint8_t> hash(32, 3);
  auto [a, b] = base::net::Pipe();
  // The two ends share token, algorithm and hash but take opposite roles, so that what one writes
  // with is what the other reads with.
  auto client =
      NewAEADCryptoReadWriter(a, base::BytesOf("token"), AEADRoleClient, GetParam(), hash);
  auto server =
      NewAEADCryptoReadWriter(b, base::BytesOf("token"), AEADRoleServer, GetParam(), hash);
  ASSERT_TRUE(client.has_value() && server.has_value());
  // Message framing of either version runs inside.
  auto crw = msg::NewReadWriter(**client, **client, "v2");
  auto srw = msg::NewReadWriter(**server, **server, "v2");
  std::thread t([&] {
    auto m = srw->ReadMsg();
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(std::get<msg::Ping>(*m).PrivilegeKey, "pk");
    EXPECT_FALSE(srw->WriteMsg(msg::Pong{"fine"}));
  });
  ASSERT_FALSE(crw->WriteMsg(msg::Ping{"pk", 5}));
  msg::Pong pong;
  ASSERT_FALSE(crw->ReadMsgInto(pong));
  EXPECT_EQ(pong.Error, "fine");
  t.join();

  // Another token gives other keys: the server cannot open what the client sends.
  auto [c, d] = base::net::Pipe();
  auto good = NewAEADCryptoReadWriter(c, base::BytesOf("token"), AEADRoleClient, GetParam(), hash);
  auto bad = NewAEADCryptoReadWriter(d, base::BytesOf("other"), AEADRoleServer, GetParam(), hash);
  // The write's result is dropped because the other end closes after its refusal, and the write
  // may then fail. Closing before the join lets a writer that is still blocked finish.
  std::thread t2([&] { (void)(*good)->Write(std::string_view("secret")); });
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(base::Is((*bad)->Read(buf).error(), base::ErrAuthFailed));
  (void)(*bad)->Close();
  t2.join();
}

INSTANTIATE_TEST_SUITE_P(Algorithms, AEADStreamTest,
                         testing::Values("aes-256-gcm", "xchacha20-poly1305"));

TEST(AEADStreamTest, CreationRefusals) {
  base::net::StringWriter w;
  base::net::StringReader r("");
  EXPECT_EQ(AEADWriter::New(w, std::vector<uint8_t>(31), "aes-256-gcm").error().Message(),
            "aead key must be 32 bytes");
  EXPECT_EQ(AEADReader::New(r, kKey, "rc4").error().Message(), "unsupported aead algorithm: rc4");
  EXPECT_EQ(AEADReader::New(r, kKey, "aes-256-gcm", -1).error().Message(),
            "aead max payload size must not be negative");
  // With the 16-byte tag this payload size makes 2^32, one more than the four-byte length field
  // can hold.
  EXPECT_EQ(AEADWriter::New(w, kKey, "aes-256-gcm", (int64_t{1} << 32) - 16).error().Message(),
            "aead max payload size 4294967280 is too large");
  auto [a, b] = base::net::Pipe();
  // The value 3 is neither of the two roles, so there is no way to assign the keys to directions.
  EXPECT_EQ(
      NewAEADCryptoReadWriter(a, {}, 3, "aes-256-gcm", std::vector<uint8_t>(32)).error().Message(),
      "invalid aead crypto role");
}

// The hello exchange of a version-2 control stream, client side, against a scripted server.
struct HelloResult {
  base::Error err;
  wire::CryptoContext ctx;
  msg::LoginResp resp;
};

// Sends the magic, the hello and the login without waiting, and only then reads the server's
// hello. A step that fails ends the exchange with its error in the result, so the caller looks at
// err before the other fields.
HelloResult ClientHelloExchange(base::net::Conn& conn) {
  HelloResult res;
  if ((res.err = wire::WriteMagic(conn))) return res;
  auto hello = wire::NewClientHello("tcp", false, true);
  auto frame = wire::NewJSONFrame(wire::FrameTypeClientHello, *hello);
  wire::Conn fc = wire::NewConn(conn);
  if ((res.err = fc.WriteFrame(*frame))) return res;
  auto rw = msg::NewV2ReadWriterWithConn(fc);
  if ((res.err = rw->WriteMsg(msg::Login{.User = "u"}))) return res;
  // Read as a raw frame from the connection that rw also uses, because the server hello is not a
  // message. It has to be taken off before rw reads again.
  auto reply = fc.ReadFrame();
  if (!reply) return {.err = reply.error()};
  if (reply->Type != wire::FrameTypeServerHello)
    return {.err = wire::UnexpectedFrameType(reply->Type, wire::FrameTypeServerHello)};
  wire::ServerHello server;
  if ((res.err = wire::UnmarshalFrame(*reply, server))) return res;
  if (!server.Error.empty()) return {.err = base::Errorf("%s", server.Error)};
  // Takes the payload bytes as sent and as received, not the parsed structs. Marshalling them
  // again could change the bytes, and the two ends would no longer agree on the transcript.
  auto ctx = wire::NewClientCryptoContext(frame->Payload, reply->Payload);
  if (!ctx) return {.err = ctx.error()};
  res.ctx = *ctx;
  res.err = rw->ReadMsgInto(res.resp);
  return res;
}

TEST(HelloExchangeTest, AgainstAScriptedServer) {
  struct Case {
    std::string name;
    std::function<std::string(const wire::ClientHello&)> server_reply;
    std::string want_err;
  };
  // Builds an acceptable answer by choosing the last algorithm the client offered, so it holds for
  // whatever list the client sends, as long as that is not empty.
  auto select = [](const wire::ClientHello& c) {
    wire::ServerHello s;
    s.Selected.Message.Codec = "json";
    s.Selected.Message.UDPPacketCodec = "binary-v1";
    s.Selected.Crypto.Algorithm = c.Capabilities.Crypto.Algorithms.back();
    s.Selected.Crypto.ServerRandom.assign(32, 5);
    return s;
  };
  // Gets a frame's wire bytes by writing it to memory; the empty reader only fills the
  // constructor's other argument.
  auto frame = [](uint16_t type, const std::string& payload) {
    base::net::StringWriter w;
    base::net::StringReader none("");
    wire::Frame f{type, 0, std::vector<uint8_t>(payload.begin(), payload.end())};
    EXPECT_FALSE(wire::Conn(none, w).WriteFrame(f));
    return w.text;
  };
  const Case cases[] = {
      {"accepted",
       [&](const wire::ClientHello& c) { return frame(2, *wire::MarshalJSON(select(c))); }, ""},
      {"refused",
       [&](const wire::ClientHello&) { return frame(2, R"({"error":"client is banned"})"); },
       "client is banned"},
      {"wrong frame", [&](const wire::ClientHello&) { return frame(16, "\x00\x02{}"); },
       "unexpected frame type 16, want 2"},
      {"short random",
       [&](const wire::ClientHello& c) {
         auto s = select(c);
         s.Selected.Crypto.ServerRandom.resize(31);
         return frame(2, *wire::MarshalJSON(s));
       },
       "invalid crypto server random length 31, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = base::net::Pipe();
    std::vector<uint8_t> server_hello_payload;
    std::thread peer([&, server = server] {
      // The magic comes before any framing, so its seven bytes are read raw before the frame
      // connection is set up.
      std::array<uint8_t, 7> magic{};
      ASSERT_FALSE(base::net::ReadFull(*server, magic));
      EXPECT_EQ(Text(magic), wire::kMagic);
      wire::Conn fc = wire::NewConn(*server);
      wire::ClientHello hello;
      ASSERT_FALSE(fc.ReadJSONFrame(wire::FrameTypeClientHello, hello));
      // Login follows at once, before any answer.
      auto login = msg::NewV2ReadWriterWithConn(fc)->ReadMsg();
      ASSERT_TRUE(login.has_value());
      EXPECT_EQ(std::get<msg::Login>(*login).User, "u");
      // The client may hang up as soon as it has read a refusal.
      (void)server->Write(c.server_reply(hello));
      (void)msg::NewV2ReadWriterWithConn(fc)->WriteMsg(msg::LoginResp{"1", "run-1", ""});
      (void)server->Close();
    });
    HelloResult res = ClientHelloExchange(*client);
    (void)client->Close();
    // The client end is closed before this join, so a peer still trying to send its login response
    // after a refusal does not wait for a reader.
    peer.join();
    EXPECT_EQ(res.err ? res.err.Message() : "", c.want_err);
    if (c.want_err.empty()) {
      EXPECT_EQ(res.resp.RunID, "run-1");
      EXPECT_TRUE(wire::IsSupportedAEADAlgorithm(res.ctx.Algorithm));
    }
  }
}

}  // namespace
}  // namespace tunnel::util::crypto
