/*
 * Checks the message codec and the framing around it against exact bytes. One test takes each
 * message type from record to JSON body to frame and back, and a second decodes hand-written
 * bodies to pin the lenient reading rules. Two more feed whole, cut and oversized frames to the
 * reader and check what is consumed and written. A frame is one type byte, an eight-byte
 * big-endian length and the body, so a "{}" body makes 11 bytes, a number several expectations
 * rest on. The last test sends messages and raw bytes between two connected ends, then checks
 * contexts and protocol selection.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/net/conn.h"
#include "base/net/io.h"
#include "tunnel/msg/messages.h"
#include "tunnel/msg/read_writer.h"

namespace tunnel::msg {
namespace {

using base::net::AddrPort;

// The parse result is dereferenced unchecked, so ip must be a literal that parses, with an
// optional zone as in "fe80::1%eth0".
AddrPort addr(std::string_view ip, uint16_t port) {
  return AddrPort(*base::net::ParseIP(ip), port);
}

// Builds the expected frame independently of WriteMsg, so that a mistake in the writer cannot hide
// in the expectation.
std::string frame(char type, std::string_view body) {
  std::string out(1, type);
  // Emits the length from its highest byte down: a 2-byte body gives seven zero bytes and then
  // 0x02.
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((body.size() >> shift) & 0xff));
  return out + std::string(body);
}

TEST(Messages, GoldenBodies) {
  Login login{.Version = "0.71.0",
              .Hostname = "mac",
              .Os = "darwin",
              .Arch = "arm64",
              .User = "u",
              .PrivilegeKey = "k",
              .Timestamp = 1700000000,
              .RunID = "r",
              .ClientID = "c",
              .Metas = {{"z", "1"}, {"a", "<&>"}},
              .ClientSpec = {.Type = "ssh", .AlwaysAuthPass = true},
              .PoolCount = 5};
  // The second candidate range is left empty on purpose: an empty record inside a list is still
  // written, as {}, so the list keeps its length.
  NatHoleResp resp{.TransactionID = "t",
                   .Sid = "s",
                   .Protocol = "quic",
                   .CandidateAddrs = {"1.2.3.4:5"},
                   .AssistedAddrs = {"10.0.0.1:6"},
                   .DetectBehavior = {.Role = "sender",
                                      .Mode = 2,
                                      .TTL = 7,
                                      .SendDelayMs = 10,
                                      .ReadTimeoutMs = 3000,
                                      .CandidatePorts = {{.From = 1, .To = 2}, {}},
                                      .SendRandomPorts = 3,
                                      .ListenRandomPorts = 4},
                   .Error = "e"};
  struct Case {
    Message msg;
    char type_byte;
    std::string_view name;
    std::string_view body;
  };
  // Empty fields vanish from the bodies, but client_spec and detect_behavior stay even when empty.
  // The packet bytes 1, 2, 3 become the Base64 text "AQID". A LocalAddr that is set to an empty
  // address is written with all three of its keys, while one that is not set leaves out "l"
  // altogether.
  const Case cases[] = {
      {Login{}, 'o', "Login", R"({"client_spec":{}})"},
      {login, 'o', "Login",
       R"({"version":"0.71.0","hostname":"mac","os":"darwin","arch":"arm64","user":"u",)"
       R"("privilege_key":"k","timestamp":1700000000,"run_id":"r","client_id":"c",)"
       R"("metas":{"a":"\u003c\u0026\u003e","z":"1"},"client_spec":{"type":"ssh","always_auth_pass":true},)"
       R"("pool_count":5})"},
      {LoginResp{.Version = "v", .RunID = "r", .Error = "e"}, '1', "LoginResp",
       R"({"version":"v","run_id":"r","error":"e"})"},
      {[] {
         NewProxy p;
         p.ProxyName = "p";
         p.RemotePort = 80;
         return p;
       }(),
       'p', "NewProxy", R"({"proxy_name":"p","remote_port":80})"},
      {NewProxyResp{.ProxyName = "p", .RemoteAddr = ":80", .Error = "e"}, '2', "NewProxyResp",
       R"({"proxy_name":"p","remote_addr":":80","error":"e"})"},
      {CloseProxy{.ProxyName = "p"}, 'c', "CloseProxy", R"({"proxy_name":"p"})"},
      {NewWorkConn{.RunID = "r", .PrivilegeKey = "k", .Timestamp = -1}, 'w', "NewWorkConn",
       R"({"run_id":"r","privilege_key":"k","timestamp":-1})"},
      {ReqWorkConn{}, 'r', "ReqWorkConn", "{}"},
      {StartWorkConn{.ProxyName = "p",
                     .SrcAddr = "1.1.1.1",
                     .DstAddr = "2.2.2.2",
                     .SrcPort = 65535,
                     .DstPort = 80,
                     .Error = "e"},
       's', "StartWorkConn",
       R"({"proxy_name":"p","src_addr":"1.1.1.1","dst_addr":"2.2.2.2","src_port":65535,"dst_port":80,"error":"e"})"},
      {NewVisitorConn{.RunID = "r",
                      .ProxyName = "p",
                      .SignKey = "s",
                      .Timestamp = 9,
                      .UseEncryption = true,
                      .UseCompression = true},
       'v', "NewVisitorConn",
       R"({"run_id":"r","proxy_name":"p","sign_key":"s","timestamp":9,"use_encryption":true,"use_compression":true})"},
      {NewVisitorConnResp{.ProxyName = "p", .Error = "e"}, '3', "NewVisitorConnResp",
       R"({"proxy_name":"p","error":"e"})"},
      {Ping{}, 'h', "Ping", "{}"},
      {Ping{.PrivilegeKey = "k", .Timestamp = 1}, 'h', "Ping",
       R"({"privilege_key":"k","timestamp":1})"},
      {Pong{.Error = "e"}, '4', "Pong", R"({"error":"e"})"},
      {UDPPacket{.Content = {1, 2, 3}, .RemoteAddr = addr("1.2.3.4", 53)}, 'u', "UDPPacket",
       R"({"c":"AQID","r":{"IP":"1.2.3.4","Port":53,"Zone":""}})"},
      {UDPPacket{.LocalAddr = AddrPort(), .RemoteAddr = addr("fe80::1%eth0", 5)}, 'u', "UDPPacket",
       R"({"l":{"IP":"","Port":0,"Zone":""},"r":{"IP":"fe80::1","Port":5,"Zone":"eth0"}})"},
      {NatHoleVisitor{.TransactionID = "t",
                      .ProxyName = "p",
                      .PreCheck = true,
                      .Protocol = "kcp",
                      .SignKey = "s",
                      .Timestamp = 2,
                      .MappedAddrs = {"a"},
                      .AssistedAddrs = {"b"}},
       'i', "NatHoleVisitor",
       R"({"transaction_id":"t","proxy_name":"p","pre_check":true,"protocol":"kcp","sign_key":"s",)"
       R"("timestamp":2,"mapped_addrs":["a"],"assisted_addrs":["b"]})"},
      {NatHoleClient{.TransactionID = "t",
                     .ProxyName = "p",
                     .Sid = "s",
                     .MappedAddrs = {"a"},
                     .AssistedAddrs = {"b"}},
       'n', "NatHoleClient",
       R"({"transaction_id":"t","proxy_name":"p","sid":"s","mapped_addrs":["a"],"assisted_addrs":["b"]})"},
      {NatHoleResp{}, 'm', "NatHoleResp", R"({"detect_behavior":{}})"},
      {resp, 'm', "NatHoleResp",
       R"({"transaction_id":"t","sid":"s","protocol":"quic","candidate_addrs":["1.2.3.4:5"],)"
       R"("assisted_addrs":["10.0.0.1:6"],"detect_behavior":{"role":"sender","mode":2,"ttl":7,)"
       R"("send_delay_ms":10,"read_timeout":3000,"candidate_ports":[{"from":1,"to":2},{}],)"
       R"("send_random_ports":3,"listen_random_ports":4},"error":"e"})"},
      {NatHoleSid{.TransactionID = "t", .Sid = "s", .Response = true, .Nonce = "n"}, '5',
       "NatHoleSid", R"({"transaction_id":"t","sid":"s","response":true,"nonce":"n"})"},
      {NatHoleReport{.Sid = "s", .Success = true}, '6', "NatHoleReport",
       R"({"sid":"s","success":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(TypeName(c.msg), c.name);
    EXPECT_EQ(TypeByte(c.msg), static_cast<uint8_t>(c.type_byte));
    // The version-2 code is the position in the variant, so reordering the alternatives of Message
    // changes the wire format.
    EXPECT_EQ(V2Code(c.msg), c.msg.index());
    auto body = EncodeBody(c.msg);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.body);
    EXPECT_EQ(EncodedBodyLength(c.msg), c.body.size());

    // The frame reads back as the same message, from nothing but the type byte.
    base::net::StringWriter out;
    ASSERT_FALSE(WriteMsg(out, c.msg));
    // Compares the whole frame, header included, so the byte order and width of the length are
    // pinned too.
    EXPECT_EQ(out.text, frame(c.type_byte, c.body));
    base::net::StringReader in(out.text);
    auto back = ReadMsg(in);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.msg);
  }
  // Each type has its own byte and code.
  for (uint16_t code = 1; code <= kMessageTypes; ++code) {
    // If two types shared a byte, the lookup table could hold only one of them, and the other
    // would come back here with the wrong index.
    Message m = NewMessageForV2Code(code);
    EXPECT_EQ(m.index(), code);
    EXPECT_EQ(NewMessageForTypeByte(*TypeByte(m)).index(), code);
    EXPECT_TRUE(isV2MessageType(code));
  }
  // 0 and 19 are the neighbours of the valid range 1 to 18; code 0 belongs to the empty message.
  EXPECT_FALSE(isV2MessageType(0));
  EXPECT_FALSE(isV2MessageType(19));
  // No type uses 'x', so the lookup gives index 0, the empty message.
  EXPECT_EQ(NewMessageForTypeByte('x').index(), 0u);
  EXPECT_EQ(TypeName(Message()), "message type error");
  EXPECT_EQ(EncodedBodyLength(Message()), 0u);
}

TEST(Messages, LenientReading) {
  struct Case {
    std::string_view name;
    // The record before decoding. Its preset fields show which values survive absent keys and
    // nulls.
    Message into;
    std::string_view body;
    // Compared only when decoding should succeed; a failing case is compared with into instead.
    Message want;
    std::string_view error;  // "" for success
  };
  // Some inputs sit right at an edge. 65536 is one more than a 16-bit port can hold. "AQJ="
  // encodes two bytes but leaves the two unused low bits of J as 01, where the strict form "AQI="
  // has zeros. A null inside a list still takes a place, so [null,"x"] reads as two entries, the
  // first empty.
  const Case cases[] = {
      {"undeclared and differently cased keys are ignored", StartWorkConn{},
       R"({"proxy_name":"p","Proxy_Name":"q","extra":[1,{"a":null}],"dst_port":8})",
       StartWorkConn{.ProxyName = "p", .DstPort = 8}, ""},
      {"the last duplicate counts", Pong{}, R"({"error":"a","error":"b"})", Pong{.Error = "b"}, ""},
      {"null keeps a text and clears a list", NatHoleClient{.Sid = "kept", .MappedAddrs = {"a"}},
       R"({"sid":null,"mapped_addrs":null,"assisted_addrs":[null,"x"]})",
       NatHoleClient{.Sid = "kept", .AssistedAddrs = {"", "x"}}, ""},
      {"absent keys keep their value", LoginResp{.RunID = "old"}, R"({"error":"e"})",
       LoginResp{.RunID = "old", .Error = "e"}, ""},
      {"a null body is an empty object", CloseProxy{.ProxyName = "p"}, "null",
       CloseProxy{.ProxyName = "p"}, ""},
      {"bytes that are not UTF-8 read as U+FFFD", Pong{}, "{\"error\":\"a\xff\"}",
       Pong{.Error = "a\xEF\xBF\xBD"}, ""},
      {"IPv4-mapped addresses read as IPv4, null clears an address",
       UDPPacket{.LocalAddr = addr("9.9.9.9", 1)},
       R"({"l":null,"r":{"IP":"::ffff:1.2.3.4","Port":7}})",
       UDPPacket{.RemoteAddr = addr("1.2.3.4", 7)}, ""},
      {"a sub-record is read field by field", Login{.ClientSpec = {.Type = "t"}},
       R"({"client_spec":{"always_auth_pass":true}})",
       Login{.ClientSpec = {.Type = "t", .AlwaysAuthPass = true}}, ""},
      {"a fraction is no integer", Ping{}, R"({"timestamp":1.5})", Ping{}, "not an integer"},
      {"a port beyond 16 bits", StartWorkConn{}, R"({"src_port":65536})", StartWorkConn{},
       "out of range"},
      {"a negative port", StartWorkConn{}, R"({"src_port":-1})", StartWorkConn{}, "out of range"},
      {"a wrong type", Ping{}, R"({"privilege_key":1})", Ping{}, "want string"},
      {"not an object", ReqWorkConn{}, "[]", ReqWorkConn{}, "want object"},
      {"an empty body", ReqWorkConn{}, "", ReqWorkConn{}, "json"},
      {"an IP that is not one", UDPPacket{}, R"({"r":{"IP":"1.2.3"}})", UDPPacket{},
       "invalid IP address: 1.2.3"},
      {"Base64 with spare bits", UDPPacket{}, R"({"c":"AQJ="})", UDPPacket{}, "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decodes into a copy, because c.into is needed afterwards to show that a failure changed
    // nothing.
    Message m = c.into;
    base::Error err = DecodeBody(c.body, m);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(m, c.want);
    } else {
      ASSERT_TRUE(err);
      // Matches only a part of the message, so the decoder may add context such as the key around
      // it.
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      EXPECT_EQ(m, c.into);  // unchanged on failure
    }
  }
  // An empty message names no record type to decode into, so even a valid body must be refused.
  Message none;
  EXPECT_TRUE(base::Is(DecodeBody("{}", none), ErrMsgType));
}

// Counts writes, to show that a frame goes out in one.
class CountingWriter : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  // Returns an empty error, which means success. The using declaration above keeps other Write
  // overloads of the base visible, which this override would otherwise hide.
  base::Error Write(std::span<const uint8_t> data) override {
    ++writes;
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  int writes = 0;
  std::string text;
};

TEST(Frames, ReadingChecksTypeAndLengthFirst) {
  // The JSON around the name takes 17 bytes, 15 for {"proxy_name":" and 2 for "}, so the body is
  // exactly as long as the limit.
  std::string limit_body = R"({"proxy_name":")" + std::string(kMaxMsgLength - 17, 'a') + R"("})";
  ASSERT_EQ(limit_body.size(), static_cast<size_t>(kMaxMsgLength));
  // Keeps only the type byte and the eight length bytes of a frame whose declared length is the
  // limit plus one.
  std::string header_only = frame('p', limit_body + "x").substr(0, 9);
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view error;  // "" for success
    // Shows how far the reader got before it stopped: an unlisted type leaves 10 of 11 bytes, so
    // the length was not read, and a bad length leaves the bytes after the header.
    size_t left;             // bytes left unread
  };
  // In the negative case the eight length bytes ff…fe are -2 as a signed number, and the two body
  // bytes stay unread. The last case holds 22 bytes and must leave 11, since a read may not run
  // into the next frame.
  const Case cases[] = {
      {"a body of exactly the limit", frame('p', limit_body), "", 0},
      {"one byte over the limit", header_only + "xxxx", "message length exceed the limit", 4},
      {"a negative length", std::string("p\xff\xff\xff\xff\xff\xff\xff\xfe{}", 11),
       "message length error", 2},
      {"an unlisted type byte", frame('x', "{}"), "message type error", 10},
      {"an empty body is no object", frame('r', ""), "json", 0},
      {"nothing at all", "", "EOF", 0},
      {"a short length", std::string("r\0\0", 3), "unexpected EOF", 0},
      {"a short body", frame('r', "{}").substr(0, 10), "unexpected EOF", 0},
      {"two frames, one at a time", frame('h', "{}") + frame('4', "{}"), "", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::net::StringReader in(c.input);
    auto m = ReadMsg(in);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().Message();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << m.error().Message();
    }
    // Checked for failures as well as successes, because the place where reading stops is part of
    // the behaviour.
    EXPECT_EQ(in.Remaining(), c.left);
  }
  // The text "EOF" also occurs in "unexpected EOF", so the table alone cannot tell a clean end
  // from a cut frame; this compares the error itself.
  base::net::StringReader eof("");
  EXPECT_TRUE(base::Is(ReadMsg(eof).error(), base::ErrEOF));
}

TEST(Frames, ReadIntoAndWrite) {
  // A frame of another listed type is decoded into the caller's record.
  base::net::StringReader in(frame('s', R"({"proxy_name":"p","src_port":1,"error":"refused"})"));
  // The frame is a StartWorkConn. Its src_port is no field of this record and is dropped, and
  // remote_addr is absent, so the preset value must remain.
  NewProxyResp resp{.RemoteAddr = "kept"};
  ASSERT_FALSE(ReadMsgInto(in, resp));
  EXPECT_EQ(resp, (NewProxyResp{.ProxyName = "p", .RemoteAddr = "kept", .Error = "refused"}));
  Message none;
  base::net::StringReader unread(frame('s', "{}"));
  EXPECT_TRUE(base::Is(ReadMsgInto(unread, none), ErrMsgType));
  // All 11 bytes are still there, so the empty target was refused before anything was read.
  EXPECT_EQ(unread.Remaining(), 11u);

  // One write per frame, with no limit on the writing side.
  CountingWriter w;
  ASSERT_FALSE(WriteMsg(w, ReqWorkConn{}));
  // The explicit length 11 is needed because the literal contains zero bytes, which would
  // otherwise end the string.
  EXPECT_EQ(w.text, std::string("r\0\0\0\0\0\0\0\x02{}", 11));
  std::string big(3 * kMaxMsgLength, 'b');
  // The body is far over the reading limit, yet the writer must accept it.
  ASSERT_FALSE(WriteMsg(w, CloseProxy{.ProxyName = big}));
  EXPECT_EQ(w.writes, 2);
  // The letter b needs no escaping, so the body is the name plus the same 17 bytes of JSON around
  // it.
  EXPECT_EQ(EncodedBodyLength(CloseProxy{.ProxyName = big}), big.size() + 17);
  EXPECT_TRUE(base::Is(WriteMsg(w, Message()), ErrMsgType));
  // The count must not move: a message without a type is refused before any write.
  EXPECT_EQ(w.writes, 2);
  // Skips the 11 bytes of the first frame. The large frame that was written without complaint is
  // then refused by the reader.
  base::net::StringReader back(w.text.substr(11));
  EXPECT_TRUE(base::Is(ReadMsg(back).error(), ErrMsgLengthExceed));
}

// A connection that carries a context.
class ContextPipe : public base::net::Conn, public util::net::ContextConn {
 public:
  // Shares ownership of the wrapped connection and passes the byte operations, addresses and
  // deadlines on to it; only the context is kept here.
  explicit ContextPipe(std::shared_ptr<base::net::Conn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  base::Error Close() override { return c_->Close(); }
  const base::net::Addr& LocalAddr() const override { return c_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  base::Context Context() const override { return ctx_; }
  void WithContext(const base::Context& ctx) override { ctx_ = ctx; }

 private:
  std::shared_ptr<base::net::Conn> c_;
  base::Context ctx_;
};

TEST(Conn, ForwardsBytesMessagesAndContext) {
  auto [a, b] = base::net::Pipe();
  auto ca = NewConn(a, nullptr);
  // One end gets an explicit version-1 reader and writer and the other none, so the exchange also
  // shows that the default speaks version 1.
  auto cb = NewConn(b, NewReadWriter(*b, *b, "v1"));
  base::Error werr;
  // Writing on a second thread lets both ends make progress even if a write waits for its reader.
  std::thread writer([&] {
    werr = ca->WriteMsg(Ping{.Timestamp = 3});
    if (!werr) werr = ca->Write("raw");
  });
  // Must consume exactly one frame; if it read ahead, the raw bytes that follow would be missing
  // below.
  auto m = cb->ReadMsg();
  std::string raw(3, '\0');
  base::Error rerr = base::net::ReadFull(*cb, std::span(reinterpret_cast<uint8_t*>(raw.data()), 3));
  // Joins before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the program. The join also makes it valid to read werr here.
  writer.join();
  ASSERT_FALSE(werr);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Message(Ping{.Timestamp = 3}));
  ASSERT_FALSE(rerr);
  EXPECT_EQ(raw, "raw");

  // A plain connection has no context of its own.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ca->WithContext(ctx);
  cancel();
  // The context handed over above is cancelled by now, so the absence of an error shows that it
  // was not stored.
  EXPECT_FALSE(ca->Context().Err());
  auto carrying = NewConn(std::make_shared<ContextPipe>(a), nullptr);
  carrying->WithContext(ctx);
  EXPECT_TRUE(carrying->Context().SameAs(ctx));

  // Closing the wrapper must close the pipe end beneath it, which the other end then sees as the
  // end of the stream.
  ASSERT_FALSE(ca->Close());
  uint8_t buf[1];
  EXPECT_TRUE(base::Is(b->Read(buf).error(), base::ErrEOF));

  // Every wire word but "v2" gives version 1.
  for (std::string_view word : {"v1", "", "V2", "v3"}) {
    // The word is compared exactly, so even "V2" in upper case falls back to version 1.
    auto rw = NewReadWriter(*a, *a, word);
    EXPECT_NE(dynamic_cast<V1ReadWriter*>(rw.get()), nullptr) << word;
  }
}

}  // namespace
}  // namespace tunnel::msg
