/*
 * Exercises the WebSocket stream over loopback TCP, with the far end played either by the same
 * library or by bytes written by hand. TCPPair supplies the two ends, Frame builds raw frames to
 * send, and ReadFrame takes apart what the stream sends back. Handshake tests run the server side
 * through base::Go, since each side waits for the other; frame tests skip the handshake and wrap a
 * socket with NewConn. The last test uses no connection and checks the header writer against the
 * parser. An error converts to true, so ASSERT_FALSE around a Write or ReadFull expects success.
 */
#include "tunnel/transport/websocket/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/transport/websocket/frame.h"

namespace tunnel::transport::websocket {
namespace {

using ConnPtr = std::shared_ptr<base::net::Conn>;

std::pair<ConnPtr, ConnPtr> TCPPair() {
  // Port 0 lets the system pick a free port, which Addr() then reports to the dialer.
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  auto dialed = base::net::Dial("tcp", (*ln)->Addr().String());
  // Accepting after the dial on the same thread works because the listening socket's backlog
  // completes the TCP connection before Accept is called.
  auto accepted = (*ln)->Accept();
  EXPECT_TRUE(dialed.has_value() && accepted.has_value());
  (void)(*ln)->Close();
  return {*dialed, *accepted};
}

// Builds the wire bytes by hand, so the tests can send frames that break the rules. first is the
// whole first byte: the FIN bit 0x80, the reserved bits and the opcode, so 0x82 is a final binary
// frame and 0x02 a binary frame with more to follow. Only the 7-bit and 16-bit length forms are
// written, so payload must stay below 65536 bytes.
std::string Frame(uint8_t first, std::string payload, bool masked, uint8_t key = 0x5a) {
  std::string out(1, static_cast<char>(first));
  uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out += static_cast<char>(mask_bit | payload.size());
  } else {
    // 126 in the length field announces a 16-bit big-endian length: a payload of 126 bytes gives
    // 126, 0, 126.
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  if (masked) {
    const uint8_t mask[4] = {key, 1, 2, 3};
    out.append(reinterpret_cast<const char*>(mask), 4);
    // payload is a by-value copy, so masking it in place leaves the caller's string alone.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  return out + payload;
}

// Reads one frame written by our side and returns its opcode and unmasked payload.
std::pair<uint8_t, std::string> ReadFrame(base::net::Conn& c) {
  std::string buf;
  uint8_t b;
  // The header is read one byte at a time until it parses, because its size depends on its own
  // second byte. Reading more at once could swallow payload or the start of the next frame, which
  // a later call on the same connection needs. An empty optional from the parser means more bytes
  // are needed; an error means the header is invalid.
  for (;;) {
    auto parsed = ParseFrameHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    EXPECT_TRUE(parsed.has_value());
    // 0xff cannot be mistaken for a real opcode, which has four bits.
    if (!parsed) return {0xff, ""};
    if (*parsed) {
      std::string payload((*parsed)->Length, '\0');
      EXPECT_FALSE(base::net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size())));
      if ((*parsed)->Masked) {
        ApplyMask(std::span<uint8_t>(reinterpret_cast<uint8_t*>(payload.data()), payload.size()), (*parsed)->Mask, 0);
      }
      return {(*parsed)->Opcode, payload};
    }
    if (base::net::ReadFull(c, std::span<uint8_t>(&b, 1))) return {0xff, ""};
    buf += static_cast<char>(b);
  }
}

TEST(WebSocketTest, HandshakeAndEchoBothWays) {
  auto [a, b] = TCPPair();
  // Room for one result lets the server task finish its Send even if the client handshake fails
  // and the test returns without receiving.
  base::Chan<base::Result<ConnPtr>> served(1);
  base::Go("ws-server", [b, served] { served.Send(ServerHandshake(base::Background(), b, {})); });
  auto client = Client(base::Background(), a, "example.test:80");
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto server = served.Recv();
  ASSERT_TRUE(server.has_value() && server->has_value());
  ConnPtr srv = **server;

  // Longer than one frame of ours, so the reader joins several.
  std::string data(100000, '\0');
  // 7 is odd, so the low byte runs through all 256 values before repeating, and lost or reordered
  // bytes show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The write runs beside the read because 100000 bytes may not fit in the socket buffers; on one
  // thread Write could block with nobody draining the other end.
  base::Go("ws-write", [c = *client, data] { EXPECT_FALSE(c->Write(data)); });
  std::string got(data.size(), '\0');
  ASSERT_FALSE(base::net::ReadFull(*srv, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, data);
  ASSERT_FALSE(srv->Write(std::string_view("pong back")));
  std::string back(9, '\0');
  ASSERT_FALSE(base::net::ReadFull(**client, std::span<uint8_t>(reinterpret_cast<uint8_t*>(back.data()), 9)));
  EXPECT_EQ(back, "pong back");

  // Close sends a close frame: the server answers and reads the end of the stream.
  ASSERT_FALSE((*client)->Close());
  uint8_t one;
  auto n = srv->Read(std::span<uint8_t>(&one, 1));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
}

TEST(WebSocketTest, ServerRefusesOtherPathsAndClientChecksTheAnswer) {
  struct Case {
    std::string name;
    std::string answer;  // what a fake server sends to our client; empty: our server, path "/x"
  };
  const Case cases[] = {
      {"our server refuses another path", ""},
      {"not switching", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"},
      {"no upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TCPPair();
    base::Chan<bool> done(1);
    base::Go("fake-server", [b, answer = c.answer, done] {
      if (answer.empty()) {
        // The client below asks for the default kPath, so serving only "/x" makes this handshake
        // fail on both sides.
        auto s = ServerHandshake(base::Background(), b, {.Path = "/x"});
        EXPECT_FALSE(s.has_value());
      } else {
        char buf[4096];
        (void)b->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
        (void)b->Write(answer);
      }
      done.Send(true);
    });
    auto client = Client(base::Background(), a, "h:1");
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(base::Is(client.error(), ErrBadHandshake)) << client.error().Message();
    if (c.answer.empty()) EXPECT_NE(client.error().Message().find("404"), std::string::npos);
    // Waits for the server task, so its expectations are finished before the next case starts.
    done.Recv();
  }
}

TEST(WebSocketTest, BytesAfterTheAnswerBelongToTheStream) {
  auto [a, b] = TCPPair();
  base::Go("fake-server", [b] {
    char buf[4096];
    auto n = b->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    std::string req(buf, n ? *n : 0);
    auto pos = req.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: ", and 24 is the base64 length of the 16-byte key
    // that RFC 6455 prescribes.
    std::string key = req.substr(pos + 19, 24);
    // The answer and the first frame in one write.
    (void)b->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n" + Frame(0x82, "early", false));
  });
  // The handshake may pull in the frame along with the response head; those extra bytes must reach
  // the stream, or the read below would wait for data already consumed.
  auto client = Client(base::Background(), a, "h:1");
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  std::string got(5, '\0');
  ASSERT_FALSE(base::net::ReadFull(**client, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 5)));
  EXPECT_EQ(got, "early");
}

// What a client stream reads from frames a server sends, and what it answers.
TEST(WebSocketTest, ClientReadsFramesAnswersControlAndRefusesViolations) {
  struct Case {
    std::string name;
    std::string frames;
    std::string want;                  // the bytes read before the end
    bool protocolError;                // the read ends in ErrProtocol (else ErrEOF)
    std::vector<std::pair<uint8_t, std::string>> answers;  // frames our side sends back
  };
  // A close payload starts with the status code in big-endian order: 0x03e8 is 1000 and 0x03ea is
  // 1002.
  const std::string close1000 = std::string("\x03\xe8", 2);
  const std::string close1002 = std::string("\x03\xea", 2);
  // In the first case the ping is answered in the middle of the message, and the payloads join as
  // "ab", "cd", "e", nothing, "text"; the empty message must not look like the end of the stream.
  // 0xC2 is 0x82 with reserved bit 0x40 set. The interrupted message still yields its "a", since
  // fragments are delivered before their message is complete.
  const Case cases[] = {
      {"fragments with a ping between them, then close",
       Frame(0x02, "ab", false) + Frame(0x89, "hi", false) + Frame(0x00, "cd", false) + Frame(0x80, "e", false) +
           Frame(0x82, "", false) + Frame(0x81, "text", false) + Frame(0x88, close1000, false),
       "abcdetext", false, {{kOpPong, "hi"}, {kOpClose, close1000}}},
      {"a close without code is answered with 1000", Frame(0x88, "", false), "", false, {{kOpClose, close1000}}},
      {"masked frame from the server", Frame(0x82, "x", true), "", true, {{kOpClose, close1002}}},
      {"reserved bit", Frame(0xC2, "x", false), "", true, {{kOpClose, close1002}}},
      {"unknown opcode", Frame(0x83, "x", false), "", true, {{kOpClose, close1002}}},
      {"continuation first", Frame(0x80, "x", false), "", true, {{kOpClose, close1002}}},
      {"new message inside a fragmented one", Frame(0x02, "a", false) + Frame(0x82, "b", false), "a", true,
       {{kOpClose, close1002}}},
      {"fragmented ping", Frame(0x09, "", false), "", true, {{kOpClose, close1002}}},
      {"long ping", Frame(0x89, std::string(126, 'p'), false), "", true, {{kOpClose, close1002}}},
      {"one-byte close", Frame(0x88, "x", false), "", true, {{kOpClose, close1002}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TCPPair();
    ConnPtr ws = NewConn(a, true);
    ASSERT_FALSE(b->Write(c.frames));
    std::string got;
    base::Error end;
    for (;;) {
      // Three bytes is less than the payload "text", so the stream must keep the rest of a frame
      // for the next Read.
      uint8_t buf[3];
      auto n = ws->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(base::Is(end, c.protocolError ? base::Error(ErrProtocol) : base::Error(base::ErrEOF))) << end.Message();
    for (const auto& [op, payload] : c.answers) {
      auto [gotOp, gotPayload] = ReadFrame(*b);
      EXPECT_EQ(gotOp, op);
      EXPECT_EQ(gotPayload, payload);
    }
    // Nothing is written after the close.
    EXPECT_TRUE(ws->Write(std::string_view("late")));
  }
}

TEST(WebSocketTest, ServerRequiresMaskedFramesAndReadTimeoutKeepsTheStream) {
  auto [a, b] = TCPPair();
  ConnPtr ws = NewConn(b, false);
  ASSERT_FALSE(ws->SetReadDeadline(base::RealClock().Now().Add(base::kMillisecond * 50)));
  // Half a frame, then a time-out: the stream stays usable.
  const std::string frame = Frame(0x82, "hello", true);
  // The frame has 11 bytes: 2 of header, 4 of mask and 5 of payload. The first 3 stop inside the
  // mask, so the stream must keep a partial header across the time-out.
  ASSERT_FALSE(a->Write(std::string_view(frame).substr(0, 3)));
  uint8_t buf[16];
  auto n = ws->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::net::IsTimeout(n.error()));
  // An empty deadline removes the limit; the expired one would make the next Read time out as
  // well.
  ASSERT_FALSE(ws->SetReadDeadline({}));
  ASSERT_FALSE(a->Write(std::string_view(frame).substr(3)));
  n = ws->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  // Our server side writes unmasked frames.
  ASSERT_FALSE(ws->Write(std::string_view("ok")));
  auto [op, payload] = ReadFrame(*a);
  EXPECT_EQ(op, kOpBinary);
  EXPECT_EQ(payload, "ok");
  ASSERT_FALSE(a->Write(Frame(0x82, "bare", false)));
  n = ws->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), ErrProtocol));
}

TEST(WebSocketTest, FrameHeaderRoundTripAndLimits) {
  // These lengths sit on both sides of each change of encoding: up to 125 in the second byte, up
  // to 65535 in 2 extra bytes, beyond that in 8. With the 4 mask bytes the headers take 6, 8 or 14
  // bytes.
  for (uint64_t len : {uint64_t{0}, uint64_t{125}, uint64_t{126}, uint64_t{65535}, uint64_t{65536}}) {
    FrameHeader h;
    h.Length = len;
    h.Masked = true;
    h.Mask[2] = 9;
    uint8_t out[kMaxFrameHeader];
    size_t size = PutFrameHeader(h, out);
    auto back = ParseFrameHeader(std::span<const uint8_t>(out, size));
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->Length, len);
    EXPECT_EQ((*back)->Size, size);
    EXPECT_EQ((*back)->Mask[2], 9);
    // One byte short must be reported as incomplete, not as an error, since a reader retries once
    // more bytes arrive.
    auto partial = ParseFrameHeader(std::span<const uint8_t>(out, size - 1));
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->has_value());
  }
  // 127 announces a 64-bit length, here 0x10000000 or 256 MiB, above the 16 MiB of
  // kMaxFramePayload. The header is complete, so the refusal comes from the length alone, before
  // any payload is read.
  const uint8_t huge[] = {0x82, 127, 0, 0, 0, 0, 0x10, 0, 0, 0};
  EXPECT_FALSE(ParseFrameHeader(huge).has_value());
}

}  // namespace
}  // namespace tunnel::transport::websocket
