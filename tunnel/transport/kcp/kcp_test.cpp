#include "tunnel/transport/kcp/kcp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <thread>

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

}  // namespace
}  // namespace tunnel::transport::kcp
