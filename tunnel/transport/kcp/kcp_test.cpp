#include "tunnel/transport/kcp/kcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/net/io.h"
#include "base/sync.h"
#include "testsupport/lossy_packet_conn.h"
#include "tunnel/transport/kcp/arq.h"
#include "tunnel/transport/kcp/fec.h"

namespace tunnel::transport::kcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(KcpWire, SegmentAndDataDatagram) {
  Segment push{.conv = 0x01020304, .cmd = kCmdPush, .wnd = 512, .ts = 0x11223344, .sn = 5, .una = 3,
               .data = {'h', 'i'}};
  Bytes seg;
  EncodeSegment(push, seg);
  // Laid out by hand from the header's field order (all little-endian).
  const Bytes want_push = {0x04, 0x03, 0x02, 0x01, 81, 0, 0x00, 0x02, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0,
                           3,    0,    0,    0,    2,  0, 0,    0,    'h',  'i'};
  EXPECT_EQ(seg, want_push);

  Segment ack{.conv = 1, .cmd = kCmdAck, .wnd = 1024, .ts = 7, .sn = 9, .una = 10};
  Bytes a;
  EncodeSegment(ack, a);
  const Bytes want_ack = {1, 0, 0, 0, 82, 0, 0x00, 0x04, 7, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(a, want_ack);

  std::vector<Bytes> out;
  FecEncoder enc([&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  enc.Encode(seg);
  ASSERT_EQ(out.size(), 1u);
  Bytes want = {0, 0, 0, 0, 0xF1, 0, 28, 0};
  want.insert(want.end(), want_push.begin(), want_push.end());
  EXPECT_EQ(out[0], want);
}

// A group of 10 data shards of unequal lengths and its 3 parity datagrams.
std::vector<Bytes> Group(std::vector<Bytes>& payloads) {
  std::vector<Bytes> out;
  FecEncoder enc([&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  for (int i = 0; i < kDataShards; ++i) {
    Bytes p(static_cast<size_t>(24 + i * 37 % 101));
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<uint8_t>(i * 31 + j * 7);
    payloads.push_back(p);
    enc.Encode(p);
  }
  return out;
}

TEST(KcpFec, ParityShapeAndSeqids) {
  std::vector<Bytes> payloads;
  auto group = Group(payloads);
  ASSERT_EQ(group.size(), 13u);
  size_t longest = 0;
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(group[i][0], i);
    EXPECT_EQ(group[i][4], i < 10 ? 0xF1 : 0xF2);
    if (i < 10) longest = std::max(longest, group[i].size());
  }
  for (int i = 10; i < 13; ++i) EXPECT_EQ(group[i].size(), longest);
}

// The parity of a fixed group, computed apart from this code by this Python program:
//
//   exp = [0] * 512; log = [0] * 256; x = 1
//   for i in range(255):
//       exp[i] = x; log[x] = i; x <<= 1
//       if x & 0x100: x ^= 0x11d
//   for i in range(255, 512): exp[i] = exp[i - 255]
//   def mul(a, b): return 0 if a == 0 or b == 0 else exp[log[a] + log[b]]
//   def pw(a, n):
//       r = 1
//       for _ in range(n): r = mul(r, a)
//       return r
//   def inv(a): return exp[255 - log[a]]
//   V = [[pw(r, c) for c in range(10)] for r in range(13)]
//   def invert(m):
//       n = len(m); a = [row[:] + [1 if i == j else 0 for j in range(n)] for i, row in enumerate(m)]
//       for c in range(n):
//           p = next(r for r in range(c, n) if a[r][c]); a[c], a[p] = a[p], a[c]
//           iv = inv(a[c][c]); a[c] = [mul(v, iv) for v in a[c]]
//           for r in range(n):
//               if r != c and a[r][c]:
//                   f = a[r][c]; a[r] = [v ^ mul(f, w) for v, w in zip(a[r], a[c])]
//       return [row[n:] for row in a]
//   Ti = invert(V[:10])
//   E = [[0] * 10 for _ in range(13)]
//   for r in range(13):
//       for c in range(10):
//           for k in range(10): E[r][c] ^= mul(V[r][k], Ti[k][c])
//   shards = []
//   for i in range(10):
//       p = [(i * 31 + j * 7 + 1) & 0xff for j in range(i + 1)]
//       shards.append([(len(p) + 2) & 0xff, (len(p) + 2) >> 8] + p)
//   L = max(len(s) for s in shards)
//   shards = [s + [0] * (L - len(s)) for s in shards]
//   for i in range(3):
//       par = [0] * L
//       for c in range(10):
//           for b in range(L): par[b] ^= mul(E[10 + i][c], shards[c][b])
//       print(', '.join('0x%02x' % v for v in [10 + i, 0, 0, 0, 0xf2, 0] + par))
TEST(KcpFec, ParityBytes) {
  std::vector<Bytes> out;
  FecEncoder enc([&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  for (int i = 0; i < kDataShards; ++i) {
    Bytes p(static_cast<size_t>(i + 1));
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<uint8_t>(i * 31 + j * 7 + 1);
    enc.Encode(p);
  }
  const std::vector<Bytes> want = {
      {0x0a, 0x00, 0x00, 0x00, 0xf2, 0x00, 0x8e, 0x00, 0x0b, 0x6b, 0x39, 0x87, 0xbf, 0x7b, 0x62, 0xda, 0xf3, 0xae},
      {0x0b, 0x00, 0x00, 0x00, 0xf2, 0x00, 0x3d, 0x00, 0x8c, 0x70, 0xd5, 0x16, 0x9e, 0x06, 0xc9, 0x33, 0x92, 0xf9},
      {0x0c, 0x00, 0x00, 0x00, 0xf2, 0x00, 0xf9, 0x00, 0x8c, 0xaa, 0xe7, 0x79, 0xc7, 0xcb, 0x4c, 0xae, 0xa8, 0x41},
  };
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(std::vector<Bytes>(out.begin() + 10, out.end()), want);
  EXPECT_EQ(out[9].size(), want[0].size());  // as long as the longest data datagram
}

TEST(KcpFec, SeqidWrapsAfterParity) {
  std::vector<uint32_t> seqids;
  FecEncoder enc([&](std::span<const uint8_t> d) { seqids.push_back(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24); });
  const uint32_t last_group = 0xFFFFFFFFu / 13 * 13 - 13;
  enc.SetNextSeqid(last_group);
  for (int i = 0; i < 11; ++i) enc.Encode(Bytes{1});
  ASSERT_EQ(seqids.size(), 14u);
  EXPECT_EQ(seqids[12], last_group + 12);
  EXPECT_EQ(seqids[13], 0u);

  // A receiver follows a wrap at any multiple of 13.
  std::vector<Bytes> payloads, got;
  auto group = Group(payloads);
  FecDecoder dec(1350, [&](std::span<const uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
  Bytes before = group[0];  // the sender's last group before its wrap
  for (int i = 0; i < 4; ++i) before[i] = static_cast<uint8_t>(last_group >> (8 * i));
  dec.Input(before);
  got.clear();
  for (int i = 1; i < 13; ++i) dec.Input(group[i]);  // seqid 0 lost and rebuilt
  EXPECT_EQ(got.size(), 10u);
}

TEST(KcpFec, RecoversAnyThreeLost) {
  std::vector<Bytes> payloads;
  auto group = Group(payloads);
  std::multiset<Bytes> want(payloads.begin(), payloads.end());
  int combos = 0;
  for (int a = 0; a < 13; ++a)
    for (int b = a + 1; b < 13; ++b)
      for (int c = b + 1; c < 13; ++c) {
        std::multiset<Bytes> got;
        FecDecoder dec(1350, [&](std::span<const uint8_t> d) { got.emplace(d.begin(), d.end()); });
        for (int i = 0; i < 13; ++i)
          if (i != a && i != b && i != c) dec.Input(group[i]);
        ASSERT_EQ(got, want) << a << "," << b << "," << c;
        ++combos;
      }
  EXPECT_EQ(combos, 286);
}

TEST(KcpFec, BadDatagramsDropped) {
  std::vector<Bytes> delivered;
  FecDecoder dec(1350, [&](std::span<const uint8_t> d) { delivered.emplace_back(d.begin(), d.end()); });
  const std::vector<Bytes> bad = {
      {0, 0, 0, 0, 0xF1, 0},                 // no size
      {0, 0, 0, 0, 0xF1, 0, 1, 0},           // size below its own two bytes
      {0, 0, 0, 0, 0xF1, 0, 50, 0, 1, 2},    // size overruns the datagram
      {10, 0, 0, 0, 0xF1, 0, 2, 0},          // data flag at a parity index
      Bytes(2000, 0xF1),                     // over the MTU
  };
  for (const auto& d : bad) dec.Input(d);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(dec.Counters().dropped, bad.size());
  // Parity with no data yet neither crashes nor delivers anything.
  dec.Input(Bytes{11, 0, 0, 0, 0xF2, 0, 9, 9, 9});
  EXPECT_TRUE(delivered.empty());
}

TEST(KcpArq, MalformedSegmentsDropped) {
  Arq arq(1, [](std::span<const uint8_t>) {});
  Bytes seg;
  EncodeSegment(Segment{.conv = 1, .cmd = kCmdPush, .wnd = 32, .data = {1, 2, 3}}, seg);
  Bytes overrun = seg;
  overrun[20] = 200;
  Bytes unknown = seg;
  unknown[4] = 99;
  Bytes other_conv = seg;
  other_conv[0] = 2;
  for (const Bytes& d : {Bytes(10, 0), overrun, unknown, other_conv}) EXPECT_FALSE(arq.Input(d));
  EXPECT_FALSE(arq.Readable());
  EXPECT_TRUE(arq.Input(seg));
  EXPECT_TRUE(arq.Readable());
}

base::net::AddrPort AddrOf(const base::net::PacketConn& c) {
  return dynamic_cast<const base::net::UDPAddr&>(c.LocalAddr()).AddrPort();
}

// Sends size bytes from client to server and checks them.
void Transfer(base::net::Conn& client, base::net::Listener& listener, size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  base::WaitGroup wg;
  base::Error write_err;
  wg.Go("writer", [&] { write_err = client.Write(data); });
  auto server = listener.Accept();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  Bytes got(size);
  ASSERT_FALSE(base::net::ReadFull(**server, got)) << "read";
  wg.Wait();
  EXPECT_FALSE(write_err) << write_err.Message();
  EXPECT_TRUE(got == data);
  (void)(*server)->Close();
}

TEST(KcpSession, DialAndListenOverLoopback) {
  auto listener = Listen("127.0.0.1:0", Options{});
  ASSERT_TRUE(listener.has_value());
  auto client = Dial(base::Background(), (*listener)->Addr().String(), Options{});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  Transfer(**client, **listener, 512 * 1024);
  EXPECT_FALSE((*client)->Close());
  (void)(*listener)->Close();
}

TEST(KcpSession, TenPercentLossReorderAndDuplicatesArriveIntact) {
  auto server_sock = base::net::ListenUDP("udp4", "127.0.0.1:0");
  auto client_sock = base::net::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(server_sock && client_sock);
  Options o{.send_window = 1024, .receive_window = 1024};
  auto listener = NewListener(std::make_shared<testsupport::LossyPacketConn>(*server_sock, testsupport::LossOptions{.drop = 0.10, .reorder = 0.05, .duplicate = 0.02, .seed = 7}), o);
  auto client = NewConn(std::make_shared<testsupport::LossyPacketConn>(*client_sock, testsupport::LossOptions{.drop = 0.10, .reorder = 0.05, .duplicate = 0.02, .seed = 11}), 1, AddrOf(**server_sock),
                        true, o);
  ASSERT_TRUE(client.has_value());
  Transfer(**client, *listener, 1024 * 1024);
  auto stats = (*client)->GetStats();
  EXPECT_GT(stats.retransmits + stats.fast_resends + stats.fec_recovered, 0u);
  (void)(*client)->Close();
  (void)listener->Close();
}

TEST(KcpSession, PlainKcpPeerAndBorrowedSocketStaysOpen) {
  auto listener = Listen("127.0.0.1:0", Options{});
  ASSERT_TRUE(listener.has_value());
  auto sock = base::net::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sock.has_value());
  auto remote = base::net::ParseAddrPort((*listener)->Addr().String());
  ASSERT_TRUE(remote.has_value());
  // No FEC header on what this side sends: the listener takes it as plain KCP.
  auto client = NewConn(*sock, 1, *remote, false, Options{.fec = false});
  ASSERT_TRUE(client.has_value());
  Transfer(**client, **listener, 64 * 1024);
  EXPECT_EQ((*client)->Conv(), 1u);
  EXPECT_FALSE((*client)->Close());
  // The socket was lent: it still sends.
  EXPECT_FALSE((*sock)->WriteTo(Bytes{1}, *remote));
  (void)(*listener)->Close();
}

// One plain KCP segment: conv, push, sequence number, payload.
Bytes PushSegment(uint32_t conv, uint32_t sn, std::string_view payload) {
  Bytes d(kHeaderSize + payload.size());
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, conv);
  d[4] = kCmdPush;
  d[6] = 128;  // window
  put32(12, sn);
  put32(20, static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), d.begin() + kHeaderSize);
  return d;
}

// The source a listener's session came from.
base::net::AddrPort SourceOf(const std::shared_ptr<base::net::Conn>& c) {
  return dynamic_cast<const base::net::UDPAddr&>(c->RemoteAddr()).AddrPort();
}

// A stranger's well-formed first segments open at most a few sessions per source address and
// a bounded number in all; datagrams past a bound are dropped, and a session that ends frees
// its place. The listener queues sessions in the order their datagrams came.
TEST(KcpListener, SessionsBoundedPerSourceAndInAll) {
  auto listener = Listen("127.0.0.1:0", Options{.fec = false, .max_sessions = 6});
  ASSERT_TRUE(listener.has_value());
  auto stop = base::RealClock().AfterFunc(base::kSecond * 20, [l = *listener] { (void)l->Close(); });
  auto remote = base::net::ParseAddrPort((*listener)->Addr().String());
  ASSERT_TRUE(remote.has_value());
  auto socket = [] { return *base::net::ListenUDP("udp4", "127.0.0.1:0"); };
  auto flood = socket(), marker = socket();

  for (uint32_t conv = 1; conv <= 200; ++conv) {
    ASSERT_FALSE(flood->WriteTo(PushSegment(conv, 0, ""), *remote));
  }
  ASSERT_FALSE(marker->WriteTo(PushSegment(1, 0, "m"), *remote));
  std::vector<std::shared_ptr<base::net::Conn>> sessions;
  for (int i = 0; i < 5; ++i) {
    auto c = (*listener)->Accept();
    ASSERT_TRUE(c.has_value());
    sessions.push_back(*c);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(SourceOf(sessions[i]), AddrOf(*flood));
  ASSERT_EQ(SourceOf(sessions[4]), AddrOf(*marker));
  auto readOne = [&](base::net::Conn& c) {
    std::array<uint8_t, 1> b{};
    (void)c.SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 5));
    auto n = c.Read(b);
    return n && *n == 1 ? std::string(1, static_cast<char>(b[0])) : std::string();
  };
  EXPECT_EQ(readOne(*sessions[4]), "m");

  // One place is left in all: the second stranger is dropped. The marker's next segment is
  // routed after both.
  auto a = socket(), b = socket(), c = socket();
  ASSERT_FALSE(a->WriteTo(PushSegment(9, 0, ""), *remote));
  ASSERT_FALSE(b->WriteTo(PushSegment(9, 0, ""), *remote));
  ASSERT_FALSE(marker->WriteTo(PushSegment(1, 1, "n"), *remote));
  EXPECT_EQ(readOne(*sessions[4]), "n");
  auto got = (*listener)->Accept();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(SourceOf(*got), AddrOf(*a));

  // A session that ends frees its place.
  (void)sessions[0]->Close();
  ASSERT_FALSE(c->WriteTo(PushSegment(9, 0, ""), *remote));
  got = (*listener)->Accept();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(SourceOf(*got), AddrOf(*c));
  (void)stop();
  (void)(*listener)->Close();
}

// One host's sessions are bounded by its IP, whatever ports it sends from: first segments from
// a fresh port each still stop at the bound, while another host opens its sessions, and a
// session that ends frees its host's place.
TEST(KcpListener, SessionsBoundedPerSourceIP) {
  const Options o{.fec = false};
  auto listener = Listen("127.0.0.1:0", o);
  ASSERT_TRUE(listener.has_value());
  auto stop = base::RealClock().AfterFunc(base::kSecond * 20, [l = *listener] { (void)l->Close(); });
  auto remote = base::net::ParseAddrPort((*listener)->Addr().String());
  ASSERT_TRUE(remote.has_value());
  auto socketOn = [](const char* ip) {
    auto s = base::net::ListenUDP("udp4", std::string(ip) + ":0");
    EXPECT_TRUE(s.has_value()) << ip;
    return s ? *s : nullptr;
  };
  // The host floods from fresh ports, one conversation each, and then another host sends.
  std::vector<std::shared_ptr<base::net::PacketConn>> ports;
  for (size_t i = 0; i < o.max_sessions_per_ip + 8; ++i) {
    ports.push_back(socketOn("127.0.0.1"));
    ASSERT_TRUE(ports.back());
    ASSERT_FALSE(ports.back()->WriteTo(PushSegment(1, 0, ""), *remote));
  }
  auto other = socketOn("127.0.0.2");
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->WriteTo(PushSegment(1, 0, ""), *remote));
  std::vector<std::shared_ptr<base::net::Conn>> sessions;
  for (size_t i = 0; i <= o.max_sessions_per_ip; ++i) {
    auto c = (*listener)->Accept();
    ASSERT_TRUE(c.has_value());
    sessions.push_back(*c);
  }
  for (size_t i = 0; i < o.max_sessions_per_ip; ++i) {
    EXPECT_EQ(SourceOf(sessions[i]), AddrOf(*ports[i]));
  }
  EXPECT_EQ(SourceOf(sessions.back()), AddrOf(*other));

  // A session that ends frees one place for the host: its next port gets it, the one after is
  // dropped, and a third host's session comes next.
  (void)sessions[0]->Close();
  auto freed = socketOn("127.0.0.1"), dropped = socketOn("127.0.0.1");
  auto third = socketOn("127.0.0.3");
  ASSERT_TRUE(freed && dropped && third);
  ASSERT_FALSE(freed->WriteTo(PushSegment(1, 0, ""), *remote));
  ASSERT_FALSE(dropped->WriteTo(PushSegment(1, 0, ""), *remote));
  ASSERT_FALSE(third->WriteTo(PushSegment(1, 0, ""), *remote));
  for (const auto& want : {freed, third}) {
    auto c = (*listener)->Accept();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(SourceOf(*c), AddrOf(*want));
    sessions.push_back(*c);  // a session let go of would free its place
  }
  (void)stop();
  (void)(*listener)->Close();
}

// A socket that hands the listener the datagrams a test queues, from whatever source it names,
// and drops what the listener sends.
class QueuedPacketConn : public base::net::PacketConn {
 public:
  void Queue(Bytes d, base::net::AddrPort from) { (void)in_.Send({std::move(d), std::move(from)}); }
  base::Result<std::pair<size_t, base::net::AddrPort>> ReadFrom(std::span<uint8_t> buf) override {
    auto d = in_.Recv();
    if (!d) return std::unexpected(base::Error(base::ErrClosed));
    const size_t n = std::min(buf.size(), d->first.size());
    std::copy_n(d->first.begin(), n, buf.begin());
    return std::pair{n, d->second};
  }
  base::Error WriteTo(std::span<const uint8_t>, const base::net::AddrPort&) override { return {}; }
  base::Error Close() override {
    in_.Close();
    return {};
  }
  const base::net::Addr& LocalAddr() const override { return addr_; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  base::Chan<std::pair<Bytes, base::net::AddrPort>> in_{1024};
  base::net::UDPAddr addr_{*base::net::ParseAddrPort("[::]:4000")};
};

// An IPv6 source is counted by its /64, as an IPv4 source by its address: one host's 40
// addresses of a /64 get the per-host bound and no more, while the next /64 still gets its
// place; an IPv4-mapped source counts with its IPv4 address. A link-local source is a host of
// its own, zone included: the peers on the links of fe80::/64 all get their sessions, and one
// address on two interfaces is two hosts.
TEST(KcpListener, IPv6SourcesCountByTheirSlash64) {
  const Options o{.fec = false};
  auto sock = std::make_shared<QueuedPacketConn>();
  auto listener = NewListener(sock, o);
  auto from = [](const std::string& ip, uint16_t port) {
    return base::net::AddrPort(*base::net::ParseIP(ip), port);
  };
  struct Source {
    base::net::AddrPort addr;
    std::string host;  // the count it falls under
  };
  std::vector<Source> sent;
  for (int i = 1; i <= 40; ++i) {
    sent.push_back({from(base::Sprintf("fd00:1::%x", i), 1000), "fd00:1::/64"});
  }
  sent.push_back({from("fd00:2::1", 1000), "fd00:2::/64"});
  for (int i = 1; i <= 20; ++i) {
    const char* zone = i <= 6 ? "" : i <= 13 ? "%eth0" : "%eth1";
    sent.push_back({from(base::Sprintf("fe80::%x%s", i, zone), 1000), "link-local"});
  }
  sent.push_back({from("fe80::1%eth1", 1000), "link-local"});
  sent.push_back({from("fe80::2%eth0", 1000), "link-local"});
  for (const char* ip : {"192.0.2.7", "::ffff:192.0.2.7"}) {
    for (uint16_t port = 1; port <= 12; ++port) sent.push_back({from(ip, port), "192.0.2.7"});
  }
  sent.push_back({from("fd00:3::1", 1000), "marker"});
  for (const Source& src : sent) sock->Queue(PushSegment(1, 0, ""), src.addr);

  std::map<std::string, size_t> accepted;
  std::vector<std::shared_ptr<base::net::Conn>> sessions;  // a session let go of frees its place
  for (;;) {
    auto c = listener->Accept();
    ASSERT_TRUE(c.has_value());
    sessions.push_back(*c);
    auto it = std::find_if(sent.begin(), sent.end(),
                           [&](const Source& s) { return s.addr == SourceOf(*c); });
    ASSERT_NE(it, sent.end());
    if (it->host == "marker") break;
    ++accepted[it->host];
  }
  EXPECT_EQ(accepted, (std::map<std::string, size_t>{{"fd00:1::/64", o.max_sessions_per_ip},
                                                     {"fd00:2::/64", 1},
                                                     {"link-local", 22},
                                                     {"192.0.2.7", o.max_sessions_per_ip}}));
  (void)listener->Close();
}

}  // namespace
}  // namespace tunnel::transport::kcp

namespace tunnel::transport::kcp {
namespace {

// Two ARQ ends wired back to back on a millisecond clock the test moves; drop decides the fate
// of each datagram from a to b.
struct Link {
  std::vector<Bytes> to_a, to_b;
  Arq a{7, [this](std::span<const uint8_t> d) { to_b.emplace_back(d.begin(), d.end()); }};
  Arq b{7, [this](std::span<const uint8_t> d) { to_a.emplace_back(d.begin(), d.end()); }};
  uint32_t now = 1000;
  std::function<bool(const Bytes&)> drop_to_b = [](const Bytes&) { return false; };
  bool b_up = true;

  Link() {
    for (Arq* x : {&a, &b}) {
      x->SetMtu(1342);
      x->SetNoDelay(true, 20, 2, true);
      x->SetStream(true);
    }
  }
  void Step(uint32_t ms = 10) {
    now += ms;
    a.Update(now);
    b.Update(now);
    for (auto& d : std::exchange(to_b, {}))
      if (b_up && !drop_to_b(d)) b.Input(d);
    for (auto& d : std::exchange(to_a, {})) a.Input(d);
  }
  Bytes ReadAll() {
    Bytes out(1 << 20);
    out.resize(b.Read(out));
    return out;
  }
};

TEST(KcpArq, DeadLinkAfterTwentySends) {
  Link l;
  l.b_up = false;
  l.a.Send(Bytes{1, 2, 3});
  int steps = 0;
  while (!l.a.Dead() && steps < 100000) {
    l.Step(100);
    ++steps;
  }
  EXPECT_TRUE(l.a.Dead());
  EXPECT_EQ(l.a.Counters().retransmits, 19u);
}

TEST(KcpArq, FastResendBeforeTimeout) {
  Link l;
  l.Step();
  Bytes data(1318 * 5, 0x5a);
  std::vector<Bytes> pushes;
  for (int i = 0; i < 5; ++i) {
    l.a.Send(std::span<const uint8_t>(data).subspan(static_cast<size_t>(i) * 1318, 1318));
    l.a.Flush();  // one segment per datagram
    for (auto& d : std::exchange(l.to_b, {})) pushes.push_back(d);
  }
  ASSERT_EQ(pushes.size(), 5u);
  // sn 0 is lost; two later rounds of acknowledgements pass it by, and it goes again at once.
  for (auto [from, to] : {std::pair{1, 3}, std::pair{3, 5}}) {
    for (int i = from; i < to; ++i) l.b.Input(pushes[static_cast<size_t>(i)]);
    l.b.Flush();
    for (auto& d : std::exchange(l.to_a, {})) l.a.Input(d);
    l.a.Flush();
  }
  EXPECT_EQ(l.a.Counters().fast_resends, 1u);
  EXPECT_EQ(l.a.Counters().retransmits, 0u);
  for (auto& d : std::exchange(l.to_b, {})) l.b.Input(d);
  EXPECT_EQ(l.ReadAll(), data);
}

TEST(KcpArq, ClosedWindowIsProbedAndReopens) {
  Link l;
  l.b.SetWindows(32, 4);
  Bytes data(1318 * 12);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  l.a.Send(data);
  int asks = 0;
  l.drop_to_b = [&](const Bytes& d) {
    if (d[4] == kCmdAsk) ++asks;
    return false;
  };
  for (int i = 0; i < 50; ++i) l.Step();
  EXPECT_GT(l.a.WaitSnd(), 0u);  // blocked on b's closed window
  for (int i = 0; i < 800 && asks == 0; ++i) l.Step();
  EXPECT_GT(asks, 0);
  Bytes got;
  for (int i = 0; i < 2000 && got.size() < data.size(); ++i) {
    Bytes part = l.ReadAll();
    got.insert(got.end(), part.begin(), part.end());
    l.Step();
  }
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace tunnel::transport::kcp
