/*
 * Checks version-2 framing, the magic, hello JSON, algorithm order, selection rules and the
 * transcript hash, using in-memory readers and writers. Expected headers and texts are written out
 * by hand, so a mistake made alike on the reading and the writing side still shows. An Error
 * converts to true on failure, which is why success is asserted with ASSERT_FALSE. The table tests
 * name each row through SCOPED_TRACE and compare whole messages, so rewording an error breaks
 * them.
 */
#include "tunnel/proto/wire/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace tunnel::proto::wire {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Builds the eight header bytes by shifting, highest byte first, without help from WriteFrame.
// Header(16, 1, 2) gives 00 10 00 01 00 00 00 02.
std::string Header(uint16_t type, uint16_t flags, uint32_t length) {
  std::string h;
  for (int s : {8, 0}) h.push_back(static_cast<char>(type >> s));
  for (int s : {8, 0}) h.push_back(static_cast<char>(flags >> s));
  for (int s : {24, 16, 8, 0}) h.push_back(static_cast<char>(length >> s));
  return h;
}

TEST(WireFrameTest, ReadRefusesBeforeThePayload) {
  struct Case {
    std::string name, input, want_err;
    size_t want_payload;
  };
  // Exactly the payload limit. The "too long" row adds one real byte, so its refusal comes from
  // the length and not from input that ends early.
  const std::string big(65536, 'x');
  // The rows sit on both sides of each limit: 65536 bytes pass and 65537 do not, and a frame
  // without payload is valid. "short header" keeps 5 of 8 bytes and "short payload" promises 3
  // bytes but brings 2; both must end as an unexpected EOF, not as a shorter frame.
  const Case cases[] = {
      {"flags", Header(16, 1, 2) + "{}", "unsupported frame flags: 1", 0},
      {"too long", Header(16, 0, 65537) + big + "x",
       "frame payload length 65537 exceeds limit 65536", 0},
      {"limit", Header(16, 0, 65536) + big, "", 65536},
      {"empty", Header(2, 0, 0), "", 0},
      {"short header", Header(16, 0, 2).substr(0, 5), "unexpected EOF", 0},
      {"short payload", Header(16, 0, 3) + "{}", "unexpected EOF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::net::StringReader r(c.input);
    // Conn holds references to both directions, so a writer has to exist even though only reading
    // is tested.
    base::net::StringWriter unused;
    Conn conn(r, unused);
    auto f = conn.ReadFrame();
    if (!c.want_err.empty()) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message(), c.want_err);
      // A refused header leaves the payload unread.
      if (c.name == "flags" || c.name == "too long") EXPECT_EQ(r.Remaining(), c.input.size() - 8);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->Payload.size(), c.want_payload);
    // An accepted frame uses up its input exactly, so a following frame would start at the right
    // byte.
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(WireFrameTest, WriteIsHeaderThenPayloadAndRefusesWhatReadRefuses) {
  // Counts the calls that reach the stream, which pins the two-write behaviour as well as the
  // bytes. The using declaration keeps the base's other Write overloads visible, which the
  // override would otherwise hide.
  struct CountingWriter : base::net::StringWriter {
    using base::net::Writer::Write;
    base::Error Write(std::span<const uint8_t> data) override {
      ++writes;
      return StringWriter::Write(data);
    }
    int writes = 0;
  };
  base::net::StringReader unused("");
  CountingWriter w;
  Conn conn(unused, w);
  // The payload starts with a zero byte, so its length of 4 is given explicitly; a plain C string
  // would end there.
  ASSERT_FALSE(conn.WriteFrame(Frame{16, 0, Bytes(std::string_view("\x00\x0b{}", 4))}));
  EXPECT_EQ(w.text, Header(16, 0, 4) + std::string("\x00\x0b{}", 4));
  EXPECT_EQ(w.writes, 2);

  // Starting from empty text lets the check below prove that a refused frame wrote nothing, not
  // even its header.
  w.text.clear();
  EXPECT_EQ(conn.WriteFrame(Frame{16, 4, {}}).Message(), "unsupported frame flags: 4");
  EXPECT_EQ(conn.WriteFrame(Frame{16, 0, std::vector<uint8_t>(65537)}).Message(),
            "frame payload length 65537 exceeds limit 65536");
  EXPECT_EQ(w.text, "");

  // What is written reads back.
  ASSERT_FALSE(conn.WriteFrame(Frame{2, 0, std::vector<uint8_t>(65536, 7)}));
  // The refused frames left no bytes behind, so this reader starts right at the header of the
  // 65536-byte frame.
  base::net::StringReader r(w.text);
  Conn back(r, w);
  auto f = back.ReadFrame();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (Frame{2, 0, std::vector<uint8_t>(65536, 7)}));
}

TEST(WireTest, Magic) {
  base::net::StringWriter w;
  // Any other protocol word is a success that writes nothing, not an error.
  ASSERT_FALSE(WriteMagicIfV2(w, "v1"));
  ASSERT_FALSE(WriteMagicIfV2(w, ""));
  EXPECT_EQ(w.text, "");
  ASSERT_FALSE(WriteMagicIfV2(w, "v2"));
  EXPECT_EQ(w.text, std::string("KIV\x00\x02\r\n", 7));
}

TEST(WireTest, AlgorithmOrderFollowsBothProcessorFeatures) {
  const std::vector<std::string> gcm_first{"aes-256-gcm", "xchacha20-poly1305"};
  const std::vector<std::string> chacha_first{"xchacha20-poly1305", "aes-256-gcm"};
  EXPECT_EQ(PreferredAEADAlgorithmsFor(true, true), gcm_first);
  // One processor feature alone is not enough to put AES-GCM first.
  EXPECT_EQ(PreferredAEADAlgorithmsFor(true, false), chacha_first);
  EXPECT_EQ(PreferredAEADAlgorithmsFor(false, true), chacha_first);
  EXPECT_EQ(PreferredAEADAlgorithmsFor(false, false), chacha_first);
  // The result depends on the machine running the test, so either order is accepted.
  auto here = PreferredAEADAlgorithms();
  EXPECT_TRUE(here == gcm_first || here == chacha_first);
  EXPECT_TRUE(IsSupportedAEADAlgorithm("aes-256-gcm"));
  // Names are matched exactly, including case.
  EXPECT_FALSE(IsSupportedAEADAlgorithm("AES-256-GCM"));
  EXPECT_FALSE(IsSupportedAEADAlgorithm(""));
}

TEST(WireTest, HelloJSON) {
  ClientHello hello = clientHelloWithCryptoRandom("tcp", true, false, std::vector<uint8_t>(32, 0));
  // Replaces the machine-dependent order so that the expected text is the same everywhere.
  hello.Capabilities.Crypto.Algorithms = PreferredAEADAlgorithmsFor(false, false);
  auto text = MarshalJSON(hello);
  ASSERT_TRUE(text.has_value());
  // TCPMux is false and leaves no key, while TLS is true and does. The 32 random bytes become 44
  // base64 characters, padding included.
  EXPECT_EQ(*text, R"({"bootstrap":{"transport":"tcp","tls":true},"capabilities":{"message":)"
                   R"({"codecs":["json"],"udpPacketCodecs":["binary-v1"]},"crypto":{"algorithms":)"
                   R"(["xchacha20-poly1305","aes-256-gcm"],"clientRandom":)"
                   R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}})");
  ClientHello back;
  ASSERT_FALSE(UnmarshalJSON(*text, back));
  EXPECT_EQ(back, hello);

  // Empty fields are left out, but sub-records are always written.
  EXPECT_EQ(*MarshalJSON(ServerHello{}), R"({"selected":{"message":{},"crypto":{}}})");
  ServerHello refused;
  // The unknown key is skipped, and the absent "selected" record is no error.
  ASSERT_FALSE(UnmarshalJSON(R"({"error":"no such user","extra":1})", refused));
  EXPECT_EQ(refused.Error, "no such user");

  auto fresh = NewClientHello("quic", true, true);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->Capabilities.Crypto.ClientRandom.size(), 32u);
  EXPECT_EQ(fresh->Capabilities.Crypto.Algorithms, PreferredAEADAlgorithms());
  // A second hello must carry a different random; two equal 32-byte values by chance are out of
  // the question in practice.
  EXPECT_NE(fresh->Capabilities.Crypto.ClientRandom,
            NewClientHello("quic", true, true)->Capabilities.Crypto.ClientRandom);
}

TEST(WireTest, ValidateServerHello) {
  ClientHello client = clientHelloWithCryptoRandom("tcp", false, true, std::vector<uint8_t>(32, 1));
  client.Capabilities.Crypto.Algorithms = {"xchacha20-poly1305", "aes-256-gcm"};
  // Returns a new acceptable hello on each call, so a row can spoil its own copy freely.
  auto good = [] {
    ServerHello s;
    s.Selected.Message.Codec = "json";
    s.Selected.Message.UDPPacketCodec = "binary-v1";
    s.Selected.Crypto.Algorithm = "aes-256-gcm";  // the client's second choice is fine
    s.Selected.Crypto.ServerRandom.assign(32, 2);
    return s;
  };
  // The change gets both sides because some rows alter what the server selected and others what
  // the client had offered. An empty want means the selection is accepted.
  struct Case {
    std::string name;
    std::function<void(ServerHello&, ClientHello&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"accepted", [](ServerHello&, ClientHello&) {}, ""},
      {"no udp codec", [](ServerHello& s, ClientHello&) { s.Selected.Message.UDPPacketCodec = ""; },
       ""},
      {"codec", [](ServerHello& s, ClientHello&) { s.Selected.Message.Codec = "msgpack"; },
       "unsupported selected message codec: msgpack"},
      {"udp codec", [](ServerHello& s, ClientHello&) { s.Selected.Message.UDPPacketCodec = "x"; },
       "unsupported selected UDP packet codec: x"},
      {"udp codec not offered",
       [](ServerHello&, ClientHello& c) { c.Capabilities.Message.UDPPacketCodecs.clear(); },
       "selected UDP packet codec was not advertised by client: binary-v1"},
      {"no algorithm", [](ServerHello& s, ClientHello&) { s.Selected.Crypto.Algorithm = ""; },
       "unknown selected crypto algorithm: "},
      {"algorithm not offered",
       [](ServerHello&, ClientHello& c) {
         // The server still selects aes-256-gcm, a supported name, so only the check against the
         // client's offer can fail.
         c.Capabilities.Crypto.Algorithms = {"xchacha20-poly1305"};
       },
       "selected crypto algorithm was not advertised by client: aes-256-gcm"},
      {"short random",
       [](ServerHello& s, ClientHello&) { s.Selected.Crypto.ServerRandom.resize(31); },
       "invalid crypto server random length 31, want 32"},
      {"codec wins over random",
       [](ServerHello& s, ClientHello&) {
         // Codec and random are both wrong here; getting the codec message pins the order of the
         // checks.
         s.Selected.Message.Codec = "";
         s.Selected.Crypto.ServerRandom.clear();
       },
       "unsupported selected message codec: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHello s = good();
    ClientHello cl = client;
    c.change(s, cl);
    base::Error err = ValidateServerHelloForClient(cl, s);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

// Pinned with the openssl command line:
//   { printf 'kiv/wire-v2/crypto-transcript'; printf '\0client-hello\0';
//     printf '\0\0\0\0\0\0\0\x07'; printf '{"a":1}'; printf '\0server-hello\0';
//     printf '\0\0\0\0\0\0\0\x07'; printf '{"b":2}'; } | openssl dgst -sha256
TEST(WireTest, TranscriptHashVector) {
  // Each part is hashed as a zero byte, its tag, another zero byte, an 8-byte big-endian length (7
  // here) and the payload. The lengths fix where each payload ends, so bytes cannot move between
  // the two without changing the input.
  auto h = HashCryptoTranscript(base::BytesOf(R"({"a":1})"), base::BytesOf(R"({"b":2})"));
  EXPECT_EQ(base::EncodeHex(h), "0a4f211b52d036889238ac889b3cfa97aeafaa1ad5e02e4321f8f522456274d3");
}

TEST(WireTest, ClientCryptoContext) {
  ClientHello client = clientHelloWithCryptoRandom("tcp", false, true, std::vector<uint8_t>(32, 1));
  ServerHello server;
  server.Selected.Message.Codec = "json";
  server.Selected.Crypto.Algorithm = "xchacha20-poly1305";
  server.Selected.Crypto.ServerRandom.assign(32, 9);
  const std::string cp = *MarshalJSON(client);
  // The server's bytes are hashed as received, spacing included.
  const std::string sp = " " + *MarshalJSON(server) + "\n";
  auto ctx = NewClientCryptoContext(base::BytesOf(cp), base::BytesOf(sp));
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_EQ(ctx->Algorithm, "xchacha20-poly1305");
  EXPECT_EQ(ctx->TranscriptHash, HashCryptoTranscript(base::BytesOf(cp), base::BytesOf(sp)));

  // Only the prefix is compared, since the rest of the text comes from the JSON reader.
  auto bad_client = NewClientCryptoContext(base::BytesOf("{"), base::BytesOf(sp));
  ASSERT_FALSE(bad_client.has_value());
  EXPECT_TRUE(bad_client.error().Message().starts_with("decode ClientHello transcript: "));
  // An array is valid JSON, but a hello must be an object.
  auto bad_server = NewClientCryptoContext(base::BytesOf(cp), base::BytesOf("[]"));
  ASSERT_FALSE(bad_server.has_value());
  EXPECT_TRUE(bad_server.error().Message().starts_with("decode ServerHello transcript: "));
  // The payload decodes well this time, so the validation error comes through without a decode
  // prefix.
  server.Selected.Crypto.ServerRandom.resize(3);
  auto short_random =
      NewClientCryptoContext(base::BytesOf(cp), base::BytesOf(*MarshalJSON(server)));
  ASSERT_FALSE(short_random.has_value());
  EXPECT_EQ(short_random.error().Message(), "invalid crypto server random length 3, want 32");
}

TEST(WireTest, JSONFrames) {
  base::net::StringWriter w;
  base::net::StringReader none("");
  Conn conn(none, w);
  ServerHello s;
  s.Error = "refused";
  ASSERT_FALSE(conn.WriteJSONFrame(FrameTypeServerHello, s));
  // The same frame twice: one copy for the matching read, one for the mismatch.
  base::net::StringReader r(w.text + w.text);
  Conn back(r, w);
  ServerHello got;
  ASSERT_FALSE(back.ReadJSONFrame(FrameTypeServerHello, got));
  EXPECT_EQ(got, s);
  // The type is compared before the payload is decoded, so a mismatch leaves got as it was.
  EXPECT_EQ(back.ReadJSONFrame(FrameTypeClientHello, got).Message(),
            "unexpected frame type 2, want 1");
}

}  // namespace
}  // namespace tunnel::proto::wire
