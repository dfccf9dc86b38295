/*
 * Exercises NAT traversal from its pure parts up to whole exchanges over loopback sockets.
 * Classification, address filtering, datagram coding and STUN parsing get fixed inputs, discovery
 * talks to a responder the test starts, and the server exchange runs on a scripted transporter.
 * The hole-punching tests run MakeHole against a second MakeHole on another thread or against a
 * socket driven by hand, with respFor building the server's answer and addrOf supplying the
 * candidate addresses. What a helper thread stores is read after its join. Many checks compare
 * exact error texts, log lines or real elapsed time, so rewording a message or changing a timeout
 * shows up here.
 */
#include "tunnel/nathole/nathole.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "standin/tunnelserver/stun_responder.h"
#include "tunnel/nathole/stun.h"
#include "tunnel/util/crypto/crypto.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::nathole {
namespace {

using base::net::IP;
using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "0a1f" gives 0x0a, 0x1f; an odd last digit is dropped and a
// non-hex pair makes std::stoi throw.
Bytes hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// The cast is to a reference, so a local address of another type throws std::bad_cast instead of
// yielding null.
base::net::AddrPort addrOf(const base::net::UDPConn& c) {
  return dynamic_cast<const base::net::UDPAddr&>(c.LocalAddr()).AddrPort();
}

// Port 0 lets the system pick a free port, which keeps tests from colliding; addrOf then tells
// which one it was. A failed bind is recorded without ending the test, and the caller gets null.
std::shared_ptr<base::net::UDPConn> listen(std::string_view addr = "127.0.0.1:0") {
  auto c = base::net::ListenUDP("udp4", addr);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? *c : nullptr;
}

TEST(NatHoleClassify, Table) {
  struct Case {
    std::vector<std::string> addrs;
    std::vector<std::string> local;
    std::string type, behavior, err;
    int64_t diff;
    bool regular, public_net;
  };
  // The rows pin how two observed addresses are compared. Ports 5000 and 5003 on one IP differ by
  // 3 and count as a regular change; 5010 and 5000 differ by 10, reported without sign, and do
  // not. Once the IP differs the difference stays 0, even for 5000 against 5001. PublicNetwork
  // turns true when an observed IP is also among the local ones. The last three rows are the
  // inputs that must fail: a single address, no port, and a port that is no number.
  const std::vector<Case> cases = {
      {{"203.0.113.1:5000", "203.0.113.1:5000"}, {}, "EasyNAT", "BehaviorNoChange", "", 0, false, false},
      {{"203.0.113.1:5000", "203.0.113.1:5003"}, {}, "HardNAT", "BehaviorPortChanged", "", 3, true, false},
      {{"203.0.113.1:5010", "203.0.113.1:5000"}, {}, "HardNAT", "BehaviorPortChanged", "", 10, false, false},
      {{"203.0.113.1:5000", "198.51.100.2:5000"}, {}, "HardNAT", "BehaviorIPChanged", "", 0, false, false},
      {{"203.0.113.1:5000", "198.51.100.2:5001"}, {}, "HardNAT", "BehaviorBothChanged", "", 0, false, false},
      {{"203.0.113.1:5000", "203.0.113.1:5000"}, {"10.0.0.1", "203.0.113.1"}, "EasyNAT", "BehaviorNoChange", "", 0, false, true},
      {{"203.0.113.1:5000"}, {}, "", "", "not enough addresses", 0, false, false},
      {{"203.0.113.1:5000", "203.0.113.1"}, {}, "", "", "address 203.0.113.1: missing port in address", 0, false, false},
      {{"203.0.113.1:5000", "203.0.113.1:x"}, {}, "", "", "strconv.Atoi: parsing \"x\": invalid syntax", 0, false, false},
  };
  for (const auto& c : cases) {
    auto f = ClassifyNATFeature(c.addrs, c.local);
    // An empty err marks a row that must succeed; a failing row stops here because there is no
    // feature to compare.
    if (!c.err.empty()) {
      ASSERT_FALSE(f.has_value()) << c.addrs[0];
      EXPECT_EQ(f.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->NatType, c.type) << c.addrs[1];
    EXPECT_EQ(f->Behavior, c.behavior) << c.addrs[1];
    EXPECT_EQ(f->PortsDifference, c.diff) << c.addrs[1];
    EXPECT_EQ(f->RegularPortsChange, c.regular) << c.addrs[1];
    EXPECT_EQ(f->PublicNetwork, c.public_net) << c.addrs[1];
  }
}

TEST(NatHoleLocalIPs, FilterKeepsRoutableIPv4InOrder) {
  std::vector<IP> ips;
  for (auto s : {"127.0.0.1", "10.1.2.3", "169.254.7.7", "::1", "fe80::1", "2001:db8::5", "::ffff:192.0.2.9",
                 "224.0.0.251", "198.51.100.4", "203.0.113.9"})
    ips.push_back(*base::net::ParseIP(s));
  auto all = FilterLocalIPsForNatHole(ips, 10);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"10.1.2.3", "192.0.2.9", "198.51.100.4", "203.0.113.9"}));
  EXPECT_EQ(FilterLocalIPsForNatHole(ips, 2).value(), (std::vector<std::string>{"10.1.2.3", "192.0.2.9"}));
  for (int max : {0, -1}) EXPECT_EQ(ListLocalIPsForNatHole(max).error().Message(), "maxItems must be greater than 0");
  auto host = ListLocalIPsForNatHole(10);
  ASSERT_TRUE(host.has_value());
  // The host's own addresses are unknown here, so this checks just that loopback is absent; a host
  // with no suitable address gives an empty list and passes.
  for (const auto& ip : *host) EXPECT_NE(ip, "127.0.0.1");
}

TEST(NatHoleTransactionID, UnixSecondsThenSixteenHex) {
  // Random hex digits may be decimal too, so the two parts can be told apart only by the fixed
  // length of the last 16 characters.
  const std::regex shape("[0-9]{10,}[0-9a-f]{16}");
  const int64_t before = base::RealClock().Now().Unix();
  const std::string a = NewTransactionID(base::RealClock()), b = NewTransactionID(base::RealClock());
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  // Cuts off the 16 random characters and compares the rest with the clock read beforehand;
  // greater-or-equal allows for a second passing in between.
  EXPECT_GE(std::stoll(a.substr(0, a.size() - 16)), before);
}

// The datagram of {"transaction_id":"1700000000abcdef0123456789","sid":"s1","response":true,
// "nonce":"000"} under the secret "abc", made with the openssl command line (PBKDF2-SHA1 over the
// engine salt, 64 iterations; AES-128-CFB, vector 00..0f).
constexpr std::string_view kSidDatagram =
    "000102030405060708090a0b0c0d0e0f"
    "02902cd56de2c8ee40064c3b9fb88bee557e6bbf2f3e8329e99329b61cfa12b33b7e44dea4ffba080d8e7103f559f39a"
    "7d6fc1fc7cabafd6591093d3e7614584ab4826264dd31d3613afca67f12548bb4c372897e6aaa1e4db407908355360819c";

TEST(NatHoleDatagram, FixedVectorAndLayout) {
  const auto key = base::BytesOf("abc");
  msg::NatHoleSid got;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the decoding succeeded.
  // This goes through the template overload, which moves the record into a Message and back.
  ASSERT_FALSE(DecodeMessageInto(hex(kSidDatagram), key, got));
  const msg::NatHoleSid want{"1700000000abcdef0123456789", "s1", true, "000"};
  EXPECT_EQ(got, want);

  // Encoding: a fresh vector, then type '5', the body length big-endian and the JSON body.
  auto enc = EncodeMessage(want, key);
  ASSERT_TRUE(enc.has_value());
  const std::string json = R"({"transaction_id":"1700000000abcdef0123456789","sid":"s1","response":true,"nonce":"000"})";
  // 16 bytes of vector, 1 of type, 8 of length and 88 of JSON make 113. The cipher adds no
  // padding, so the sum is exact.
  ASSERT_EQ(enc->size(), 16 + 1 + 8 + json.size());
  auto plain = util::crypto::Decode(*enc, key);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0], '5');
  // The 88-byte body fits the last of the eight length bytes, which is why the other seven are
  // zero.
  EXPECT_EQ(Bytes(plain->begin() + 1, plain->begin() + 9), (Bytes{0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(json.size())}));
  EXPECT_EQ(std::string(plain->begin() + 9, plain->end()), json);
  auto enc2 = EncodeMessage(want, key);
  // Equal messages must start with different vectors. This also makes their datagrams differ,
  // which the replay test further down has to work around.
  EXPECT_NE(Bytes(enc->begin(), enc->begin() + 16), Bytes(enc2->begin(), enc2->begin() + 16));

  struct Bad {
    Bytes data;
    std::string key;
    std::string err;  // empty: any error
  };
  const Bytes fixed = hex(kSidDatagram);
  // 15 bytes is one short of the vector, so it fails before decryption. A wrong key still decrypts
  // to some bytes, and the failure comes from parsing them, so its text is not fixed. Cut to 40
  // bytes, the datagram keeps 24 bytes of plaintext: the type, the length and 15 bytes of a body
  // announced as 88.
  const std::vector<Bad> bad = {
      {Bytes(15, 0), "abc", "ciphertext too short"},
      {fixed, "abd", ""},
      {Bytes(fixed.begin(), fixed.begin() + 40), "abc", ""},
  };
  for (const auto& b : bad) {
    msg::NatHoleSid m;
    base::Error err = DecodeMessageInto(b.data, base::BytesOf(b.key), m);
    ASSERT_TRUE(err) << b.key << " " << b.data.size();
    if (!b.err.empty()) EXPECT_EQ(err.Message(), b.err);
  }
}

// RFC 5769's sample IPv4 and IPv6 Binding success answers (software name, XOR-MAPPED-ADDRESS,
// MESSAGE-INTEGRITY and FINGERPRINT).
constexpr std::string_view kRFCTxID = "b7e7a701bc34d686fa87dfae";
constexpr std::string_view kRFCv4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";
constexpr std::string_view kRFCv6 =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf117840d250a21f62c3c7bb9ee80280004c8fb0b4c";

TEST(Stun, ParsesAnswersAndIgnoresOthers) {
  stun::TransactionID id{};
  const Bytes idb = hex(kRFCTxID);
  std::copy(idb.begin(), idb.end(), id.begin());
  // The result has two layers: an outer error means the server refused this request, and an empty
  // inner optional means the datagram is no answer to it. Both must be checked before the address
  // is read.
  auto v4 = stun::ParseBindingAnswer(hex(kRFCv4), id);
  ASSERT_TRUE(v4.has_value() && v4->has_value());
  EXPECT_EQ((*v4)->Mapped->String(), "192.0.2.1:32853");
  EXPECT_FALSE((*v4)->Other.has_value());
  auto v6 = stun::ParseBindingAnswer(hex(kRFCv6), id);
  ASSERT_TRUE(v6.has_value() && v6->has_value());
  EXPECT_EQ((*v6)->Mapped->String(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");

  // Plain MAPPED-ADDRESS and CHANGED-ADDRESS when the newer attributes are absent.
  Bytes plain = hex("010100182112a442b7e7a701bc34d686fa87dfae"
                    "0001000800010050c0000201"
                    "000500080001d431c6336402");
  auto p = stun::ParseBindingAnswer(plain, id);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->Mapped->String(), "192.0.2.1:80");
  EXPECT_EQ((*p)->Other->String(), "198.51.100.2:54321");

  // An error answer that carries this transaction's ID becomes the outer error, with the server's
  // code and reason in its text, instead of being ignored like a stray datagram.
  auto error = stun::ParseBindingAnswer(hex("011100142112a442b7e7a701bc34d686fa87dfae"
                                            "0009000d000004014e6f7420666f756e64000000"),
                                        id);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().Message(), "STUN binding error 401: Not found");

  // Not answers to this request: short, a request, another cookie, another transaction.
  Bytes other_id = hex(kRFCv4);
  // The transaction ID fills bytes 8 to 19 of the 20-byte header, so this flips one bit in its
  // last byte.
  other_id[19] ^= 1;
  Bytes request = hex(kRFCv4);
  request[1] = 0x01;
  request[0] = 0x00;
  Bytes cookie = hex(kRFCv4);
  cookie[4] = 0;
  const Bytes v4b = hex(kRFCv4);
  // 19 bytes is one short of a STUN header. Each of the four must give success with an empty
  // optional: an error here would let a stray datagram end a wait for the real answer.
  for (const Bytes& d : {Bytes(v4b.begin(), v4b.begin() + 19), request, cookie, other_id}) {
    auto r = stun::ParseBindingAnswer(d, id);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

// A lost request or answer costs one retransmission, not the discovery: the same request goes
// again at about 0.5 s and 1.5 s, and an answer to any copy ends the wait.
TEST(Stun, RetransmitsTheSameRequestUntilAnswered) {
  auto server = listen(), client = listen();
  // The responder thread fills this and the test thread reads it after the join, so it needs no
  // lock.
  std::vector<std::pair<std::chrono::steady_clock::time_point, Bytes>> seen;
  std::thread responder([&] {
    std::array<uint8_t, 2048> buf{};
    (void)server->SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 5));
    // If fewer than three copies arrive, the read deadline ends the loop and the thread returns
    // without answering, so the join below cannot hang.
    while (seen.size() < 3) {
      auto n = server->ReadFrom(buf);
      if (!n) return;
      seen.emplace_back(std::chrono::steady_clock::now(), Bytes(buf.begin(), buf.begin() + n->first));
    }
    // Answers the third copy only: XOR-MAPPED-ADDRESS of the sender.
    Bytes out = hex("0101000c2112a442");
    // The answer must repeat the request's transaction ID, or the client would ignore it. The hex
    // above supplied the first 8 header bytes, and these 12 complete the 20.
    out.insert(out.end(), seen[2].second.begin() + 8, seen[2].second.begin() + 20);
    const auto from = addrOf(*client);
    const auto ip = from.Addr().As4();
    // XOR-MAPPED-ADDRESS hides the port under the top 16 bits of the magic cookie 0x2112A442: port
    // 5000, 0x1388, is sent as 0x329A.
    const uint16_t port = from.Port() ^ 0x2112;
    out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<uint8_t>(port >> 8),
                           static_cast<uint8_t>(port), static_cast<uint8_t>(ip[0] ^ 0x21),
                           static_cast<uint8_t>(ip[1] ^ 0x12), static_cast<uint8_t>(ip[2] ^ 0xA4),
                           static_cast<uint8_t>(ip[3] ^ 0x42)});
    (void)server->WriteTo(out, from);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = stun::Binding(*client, addrOf(*server), base::RealClock().Now().Add(base::kSecond * 3));
  responder.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Mapped, addrOf(*client));
  // Guards the indexing below, since the responder may have given up with fewer copies.
  ASSERT_EQ(seen.size(), 3u);
  // Identical bytes include the transaction ID, which is what lets an answer to any copy match.
  EXPECT_EQ(seen[1].second, seen[0].second);
  EXPECT_EQ(seen[2].second, seen[0].second);
  // Milliseconds from just before the call to the arrival of copy i. The lower bounds sit 50 ms
  // under the nominal 500 and 1500, and the upper ones leave room for a slow scheduler.
  auto at = [&](int i) { return std::chrono::duration_cast<std::chrono::milliseconds>(seen[i].first - start).count(); };
  EXPECT_LT(at(0), 200);
  EXPECT_GE(at(1), 450);
  EXPECT_LT(at(1), 900);
  EXPECT_GE(at(2), 1450);
  EXPECT_LT(at(2), 2100);
}

TEST(NatHoleDiscover, AgainstTheResponder) {
  auto stun = standin::tunnelserver::StunResponder::Start({});
  ASSERT_TRUE(stun.has_value()) << stun.error().Message();
  // One server gives two entries, from its main and its alternate address. With no NAT on loopback
  // both equal the socket's own address.
  auto d = Discover({(*stun)->Addr()}, "127.0.0.1:0");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  const std::string self = d->LocalAddr.String();
  EXPECT_EQ(d->Addrs, (std::vector<std::string>{self, self}));

  auto prep = Prepare({(*stun)->Addr()}, false);
  ASSERT_TRUE(prep.has_value()) << prep.error().Message();
  EXPECT_EQ(prep->NatType, "EasyNAT");
  EXPECT_EQ(prep->Behavior, "BehaviorNoChange");
  ASSERT_EQ(prep->Addrs.size(), 2u);
  // The punching socket took the discovery socket's port.
  const std::string port = base::net::SplitHostPort(prep->Addrs[0])->second;
  // This works because Discover has closed its socket by the time Prepare binds the port again. A
  // different port would make the discovered addresses useless to the peer.
  EXPECT_EQ(std::to_string(addrOf(*prep->ListenConn).Port()), port);
  for (const auto& a : prep->AssistedAddrs) EXPECT_EQ(base::net::SplitHostPort(a)->second, port);
  (void)prep->ListenConn->Close();

  auto none = Prepare({(*stun)->Addr()}, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->AssistedAddrs.empty());
  (void)none->ListenConn->Close();

  using Mode = standin::tunnelserver::StunResponder::Mode;
  // Each mode makes discovery fail in its own way, and Prepare must pass the reason on behind the
  // same prefix. With no alternate address there is one observation, too few to tell whether the
  // mapping changes.
  const std::vector<std::pair<Mode, std::string>> faults = {
      {Mode::kNoAlternate, "discover error: not enough addresses"},
      {Mode::kError, "discover error: STUN binding error 400: Bad Request"},
      {Mode::kSilent, "discover error: wait response from stun server timeout"},
  };
  for (const auto& [mode, text] : faults) {
    (*stun)->SetMode(mode);
    // The responder is shared with the earlier calls, so the requests of this round are counted as
    // a difference.
    const int before = (*stun)->Requests();
    auto r = Prepare({(*stun)->Addr()}, false);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Message(), text);
    // A silent server is asked three times within its three seconds.
    if (mode == Mode::kSilent) EXPECT_EQ((*stun)->Requests() - before, 3);
  }
}

// Fields not set here keep their defaults: no extra sockets and no port ranges. Tests that expect
// a failure mostly replace the 2000 ms read timeout to suit what they measure.
msg::NatHoleResp respFor(std::string role, std::vector<std::string> candidates) {
  msg::NatHoleResp r;
  r.Sid = "sid-1";
  r.CandidateAddrs = std::move(candidates);
  r.DetectBehavior.Role = std::move(role);
  r.DetectBehavior.ReadTimeoutMs = 2000;
  return r;
}

TEST(NatHoleMakeHole, SenderAndReceiverMeet) {
  const auto key = base::BytesOf("secret");
  auto a = listen(), b = listen();
  base::Result<HoleResult> ra, rb;
  std::thread t([&] { rb = MakeHole(base::Background(), b, respFor("receiver", {addrOf(*a).String()}), key, base::RealClock()); });
  ra = MakeHole(base::Background(), a, respFor("sender", {"127.0.0.1:1", addrOf(*b).String()}), key, base::RealClock());
  t.join();
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  ASSERT_TRUE(rb.has_value()) << rb.error().Message();
  // With no extra sockets requested, the socket passed in must be the one handed back. Peer is
  // checked against the other side's bound address, not against the candidate list.
  EXPECT_EQ(ra->Conn, a);
  EXPECT_EQ(ra->Peer, addrOf(*b));
  EXPECT_EQ(rb->Peer, addrOf(*a));
}

TEST(NatHoleMakeHole, ReceiverWithListenRandomPortsWinsOnOneSocket) {
  const auto key = base::BytesOf("secret");
  auto a = listen("0.0.0.0:0"), b = listen("0.0.0.0:0");
  auto rresp = respFor("receiver", {"127.0.0.1:" + std::to_string(addrOf(*a).Port())});
  // Three more sockets are opened beside b. The winner must be the one the sender's datagram
  // reached, here b, and MakeHole closes the others.
  rresp.DetectBehavior.ListenRandomPorts = 3;
  base::Result<HoleResult> ra, rb;
  std::thread t([&] { rb = MakeHole(base::Background(), b, rresp, key, base::RealClock()); });
  // The sender reaches the receiver's first socket only.
  ra = MakeHole(base::Background(), a, respFor("sender", {"127.0.0.1:" + std::to_string(addrOf(*b).Port())}), key, base::RealClock());
  t.join();
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  ASSERT_TRUE(rb.has_value()) << rb.error().Message();
  EXPECT_EQ(rb->Conn, b);
}

// A receiver told to try port ranges sends nothing directly, then one datagram to each port.
TEST(NatHoleMakeHole, ReceiverSendsToEachPortOfTheRange) {
  const auto key = base::BytesOf("secret");
  std::vector<std::shared_ptr<base::net::UDPConn>> ports;
  // The ports are fixed because the ranges below name them. Linux lets a program bind any
  // 127.x.x.x address without setup; where that fails or a port is taken, the test is skipped
  // instead of failing.
  for (int p : {6000, 6001, 6002, 7000}) {
    auto c = base::net::ListenUDP("udp4", "127.0.0.77:" + std::to_string(p));
    if (!c) GTEST_SKIP() << "port " << p << " of 127.0.0.77 is taken: " << c.error().Message();
    ports.push_back(*c);
  }
  auto resp = respFor("receiver", {"127.0.0.77:7000"});
  // The ranges replace the candidate's port and keep its IP, so 6000, 6001 and 6002 are tried and
  // 7000 is not. The second range lies above 65535 and must add nothing.
  resp.DetectBehavior.CandidatePorts = {{6000, 6002}, {70000, 70001}};
  resp.DetectBehavior.ReadTimeoutMs = 100;
  auto self = listen();
  auto r = MakeHole(base::Background(), self, resp, key, base::RealClock());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "wait detect message error: wait detect message timeout");
  std::array<uint8_t, 2048> buf{};
  // The datagrams have been queued in these sockets while MakeHole ran, so they can be read after
  // it has failed.
  for (size_t i = 0; i < ports.size(); ++i) {
    int got = 0;
    (void)ports[i]->SetReadDeadline(base::RealClock().Now().Add(base::kMillisecond * (i < 3 ? 200 : 50)));
    // Reads until the deadline instead of once, so that a duplicate to the same port would be
    // counted and fail the test.
    while (auto n = ports[i]->ReadFrom(buf)) {
      msg::NatHoleSid m;
      ASSERT_FALSE(DecodeMessageInto(std::span(buf).first(n->first), key, m));
      EXPECT_EQ(m.Sid, "sid-1");
      EXPECT_FALSE(m.Response);
      EXPECT_LE(m.Nonce.size(), 19u);
      EXPECT_EQ(n->second, addrOf(*self));
      ++got;
    }
    EXPECT_EQ(got, i < 3 ? 1 : 0) << "port index " << i;
  }
}

// What a server asks of one attempt is capped, each cap logged once: extra listening sockets
// (each sends to every target) and the ports of the candidate ranges.
TEST(NatHoleMakeHole, ReceiverCapsRandomSocketsAndRangePorts) {
  auto lines = util::log::CaptureLines();
  const auto key = base::BytesOf("secret");
  auto self = listen();
  auto resp = respFor("receiver", {"127.0.0.1:9"});
  resp.DetectBehavior.ListenRandomPorts = 1000;
  resp.DetectBehavior.ReadTimeoutMs = 100;
  ASSERT_FALSE(MakeHole(base::Background(), self, resp, key, base::RealClock()).has_value());
  const std::string text = lines->Text();
  std::set<std::string> senders;
  // The captured group is the local address of a send, so the set below counts distinct sockets
  // however many datagrams each one sent.
  const std::regex sent("send sid message from (\\S+) to 127\\.0\\.0\\.1:9\\n");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), sent); it != std::sregex_iterator(); ++it)
    senders.insert((*it)[1]);
  // The 64 extra sockets the cap allows plus the one passed in, although 1000 were requested.
  EXPECT_EQ(senders.size(), 65u);
  auto count = [](const std::string& t, const std::string& what) {
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(text, "listen_random_ports 1000 capped at 64"), 1u);
  // A socket that failed to open would lower the count of 65 for a reason unrelated to the cap.
  EXPECT_EQ(count(text, "listen random udp addr error"), 0u);

  // The ranges are cut short by the context; the cap is logged before the first send.
  lines = util::log::CaptureLines();
  auto ranged = respFor("receiver", {"127.0.0.77:7000"});
  // 40000 ports and 25535 more make the 65535 in the log line: the ranges are summed before the
  // cap applies.
  ranged.DetectBehavior.CandidatePorts = {{1, 40000}, {40001, 65535}};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 200);
  // The same socket can serve again because MakeHole leaves it open to the caller when it fails.
  ASSERT_FALSE(MakeHole(ctx, self, ranged, key, base::RealClock()).has_value());
  EXPECT_EQ(count(lines->Text(), "candidate_ports 65535 capped at 1024"), 1u) << lines->Text().substr(0, 500);
  (void)self->Close();
}

// The wait ends its timeout after it began, however much junk arrives meanwhile; stray,
// wrongly keyed and other-session datagrams are logged and skipped.
TEST(NatHoleMakeHole, JunkNeitherWinsNorExtendsTheWait) {
  auto lines = util::log::CaptureLines();
  const auto key = base::BytesOf("secret");
  auto self = listen(), peer = listen();
  auto resp = respFor("receiver", {addrOf(*peer).String()});
  resp.DetectBehavior.ReadTimeoutMs = 800;
  std::atomic<bool> stop{false};
  std::thread junk([&] {
    msg::NatHoleSid other{"t1", "sid-other", false, ""};
    // Each datagram fails a different check: 15 bytes is too short to hold the vector, the second
    // has the right session under the wrong key, and the third has the right key but another
    // session. They come from the listed candidate, so the source address cannot be why they are
    // refused.
    const Bytes datagrams[] = {Bytes(15, 7), *EncodeMessage(msg::NatHoleSid{"t1", "sid-1", false, ""}, base::BytesOf("wrong")),
                               *EncodeMessage(other, key)};
    while (!stop) {
      for (const auto& d : datagrams) (void)peer->WriteTo(d, addrOf(*self));
      // Junk arrives far more often than the 800 ms timeout and stops only after MakeHole returns,
      // so a wait that restarted on each datagram would hang the test.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = MakeHole(base::Background(), self, resp, key, base::RealClock());
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  // Joining before the first ASSERT matters: a failed ASSERT returns from the test, and destroying
  // a running std::thread terminates the program.
  junk.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  const std::string text = lines->Text();
  EXPECT_NE(text.find("decode sid message error: ciphertext too short"), std::string::npos);
  EXPECT_NE(text.find("get sid message with wrong sid: sid-other, expect: sid-1"), std::string::npos);
}

TEST(NatHoleMakeHole, ContextEndsTheWait) {
  auto self = listen();
  auto resp = respFor("sender", {"127.0.0.1:9"});
  // Ten seconds is far beyond the 200 ms context, so returning within two seconds shows that the
  // context ended the wait.
  resp.DetectBehavior.ReadTimeoutMs = 10000;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 200);
  const auto start = std::chrono::steady_clock::now();
  auto r = MakeHole(ctx, self, resp, base::BytesOf("k"), base::RealClock());
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Looks for the context's own error inside whatever wraps it, so a caller can tell this from the
  // ordinary detect timeout.
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
}

// A sender takes only a response to its own transaction; the same datagram again is a replay.
TEST(NatHoleMakeHole, ForeignAndReplayedResponsesAreSkipped) {
  auto lines = util::log::CaptureLines();
  const auto key = base::BytesOf("secret");
  auto self = listen(), peer = listen();
  auto resp = respFor("sender", {addrOf(*peer).String()});
  resp.DetectBehavior.ReadTimeoutMs = 1500;
  base::Result<HoleResult> r;
  std::thread t([&] { r = MakeHole(base::Background(), self, resp, key, base::RealClock()); });
  std::array<uint8_t, 2048> buf{};
  // The sender picks the transaction ID inside MakeHole, so the test has to read its request to
  // learn it.
  auto n = peer->ReadFrom(buf);
  ASSERT_TRUE(n.has_value());
  msg::NatHoleSid req;
  ASSERT_FALSE(DecodeMessageInto(std::span(buf).first(n->first), key, req));
  // Session, key and response flag are right, which leaves the transaction as the one reason to
  // refuse it.
  msg::NatHoleSid foreign{"someone-else", "sid-1", true, "0"};
  // Encoded once and sent twice, because a second EncodeMessage would draw a new vector and the
  // copies would no longer be identical.
  const Bytes foreign_d = *EncodeMessage(foreign, key);
  (void)peer->WriteTo(foreign_d, addrOf(*self));
  (void)peer->WriteTo(foreign_d, addrOf(*self));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Copying the request keeps its transaction and session, so setting the flag is enough to make a
  // valid response.
  msg::NatHoleSid answer = req;
  answer.Response = true;
  (void)peer->WriteTo(*EncodeMessage(answer, key), addrOf(*self));
  t.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Peer, addrOf(*peer));
  const std::string text = lines->Text();
  EXPECT_NE(text.find("skip sid response from " + addrOf(*peer).String() + " for another transaction: someone-else"),
            std::string::npos)
      << text;
  // The second copy must be reported as a replay and not as foreign again, so the replay check has
  // to come before the transaction check.
  EXPECT_NE(text.find("skip replayed sid message from " + addrOf(*peer).String()), std::string::npos) << text;
}

// A transporter that answers Do from a script.
class ScriptedTransporter : public transport::MessageTransporter {
 public:
  // Set before the call and returned by copy, so one script can serve several calls. Do ignores
  // its context and does not wait; a timeout is scripted as an error.
  base::Result<msg::Message> answer;
  msg::Message sent;
  // The key a request was filed under, kept so that tests can compare it with the transaction ID.
  std::string lane;
  bool Dispatch(msg::Message, std::string_view) override { return false; }
  bool DispatchWithType(msg::Message, std::string_view, std::string_view) override { return false; }
  base::Result<msg::Message> Do(const base::Context&, msg::Message req, std::string_view lane_key,
                                std::string_view type) override {
    // Checked on each call: a request waiting for another type name would not be matched with the
    // server's answer.
    EXPECT_EQ(type, "NatHoleResp");
    sent = std::move(req);
    lane = lane_key;
    return answer;
  }
  base::Error Send(msg::Message) override { return {}; }
};

TEST(NatHoleExchange, PreCheckAndExchangeAnswers) {
  msg::NatHoleResp ok;
  ok.CandidateAddrs = {"198.51.100.1:5000"};
  msg::NatHoleResp failed;
  failed.Error = "xtcp proxy [p] not found";
  struct Case {
    base::Result<msg::Message> answer;
    std::string precheck_err, exchange_err;
  };
  // Each answer is given to both functions. PreCheck returns the server's error text as it is,
  // while ExchangeInfo adds a prefix. An answer without candidates satisfies PreCheck, which just
  // asks whether a visit is possible, but fails ExchangeInfo, which needs an address to punch
  // towards. A Pong must end in an error, not in an exception from the variant.
  const std::vector<Case> cases = {
      {msg::Message(ok), "", ""},
      {msg::Message(failed), "xtcp proxy [p] not found", "natHoleRespMsg get error info: xtcp proxy [p] not found"},
      {msg::Message(msg::NatHoleResp{}), "", "natHoleRespMsg get empty candidate addresses"},
      {msg::Message(msg::Pong{}), "get natHoleRespMsg error: invalid message type",
       "get natHoleRespMsg error: invalid message type"},
      {std::unexpected(base::Error(base::ErrDeadlineExceeded)), "get natHoleRespMsg error: context deadline exceeded",
       "get natHoleRespMsg error: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    ScriptedTransporter tr;
    tr.answer = c.answer;
    base::Error err = PreCheck(base::Background(), tr, "u.p", base::kSecond, base::RealClock());
    EXPECT_EQ(err ? err.Message() : "", c.precheck_err);
    // Refers into tr.sent, which the ExchangeInfo call below overwrites with another record type,
    // so v must not be used after that call.
    const auto& v = std::get<msg::NatHoleVisitor>(tr.sent);
    EXPECT_TRUE(v.PreCheck);
    EXPECT_EQ(v.ProxyName, "u.p");
    // PreCheck makes its own transaction ID and has to use it both in the message and as the lane,
    // or the answer would not find its waiter.
    EXPECT_EQ(tr.lane, v.TransactionID);

    // ExchangeInfo takes the ID separately from the message, so the caller has to put the same one
    // in both.
    auto r = ExchangeInfo(base::Background(), tr, "tx-9", msg::NatHoleClient{.TransactionID = "tx-9"}, base::kSecond);
    EXPECT_EQ(r ? "" : r.error().Message(), c.exchange_err);
    EXPECT_EQ(tr.lane, "tx-9");
  }
}

}  // namespace
}  // namespace tunnel::nathole
