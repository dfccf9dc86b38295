#include "tunnel/vnet/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/exec.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/util/log/capture_testing.h"
#include "tunnel/vnet/mem_device_testing.h"

namespace tunnel::vnet {
namespace {

constexpr base::Duration kWait = base::kSecond * 10;

using Bytes = std::vector<uint8_t>;

// An IPv4 UDP packet with a valid header checksum and no UDP checksum.
Bytes IPv4UDP(std::string_view src, std::string_view dst, uint16_t sport, uint16_t dport,
              std::string_view payload) {
  Bytes p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = base::net::ParseIP(src)->As4(), d = base::net::ParseIP(dst)->As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  const size_t ulen = 8 + payload.size();
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  p[24] = static_cast<uint8_t>(ulen >> 8);
  p[25] = static_cast<uint8_t>(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

Bytes IPv6(std::string_view src, std::string_view dst) {
  Bytes p(40);
  p[0] = 0x60;
  p[6] = 59;  // no next header
  auto s = base::net::ParseIP(src)->As16(), d = base::net::ParseIP(dst)->As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return p;
}

Bytes Frame(uint32_t len, size_t body) {
  Bytes f{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 24)};
  f.resize(4 + body, 0x45);
  return f;
}

TEST(VnetMessageTest, Frames) {
  struct Case {
    std::string name;
    Bytes input;
    std::string err;  // empty: a packet of want bytes
    size_t want = 0;
  };
  const Case cases[] = {
      {"length 0", Frame(0, 0), "message length is 0"},
      {"the largest", Frame(1048576, 1048576), "", 1048576},
      {"one more", Frame(1048577, 0), "message too large: 1048577 > 1048576"},
      {"no length", Bytes{1, 0}, "read message length error: unexpected EOF"},
      {"short data", Frame(10, 3), "read message data error: unexpected EOF"},
  };
  // The buffered reader of the read loops answers as ReadMessage does.
  for (const bool buffered : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (buffered ? " (buffered)" : ""));
      base::net::StringReader r(std::string(c.input.begin(), c.input.end()));
      MessageReader mr(r);
      base::Result<size_t> got;
      if (buffered) {
        auto p = mr.Next();
        got = p ? base::Result<size_t>(p->size()) : std::unexpected(p.error());
      } else {
        auto p = ReadMessage(r);
        got = p ? base::Result<size_t>(p->size()) : std::unexpected(p.error());
      }
      if (c.err.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.err);
      }
    }
  }
  // Messages that arrive together are handed out one by one; the end of the stream between two
  // messages is the plain end.
  {
    Bytes two = Frame(3, 3), rest = Frame(2, 2);
    two.insert(two.end(), rest.begin(), rest.end());
    base::net::StringReader r(std::string(two.begin(), two.end()));
    MessageReader mr(r);
    auto a = mr.Next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->size(), 3u);
    auto b = mr.Next();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), 2u);
    auto end = mr.Next();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(base::Is(end.error(), base::ErrEOF)) << end.error().Message();
  }
  base::net::StringWriter w;
  EXPECT_EQ(WriteMessage(w, Bytes{}).Message(), "message data length is 0");
  EXPECT_EQ(WriteMessage(w, Bytes(1048577)).Message(), "message too large: 1048577 > 1048576");
  EXPECT_TRUE(w.text.empty());
  ASSERT_FALSE(WriteMessage(w, Bytes{0x45, 1, 2}));
  EXPECT_EQ(w.text, std::string("\x03\x00\x00\x00\x45\x01\x02", 7));
}

TEST(VnetDeviceTest, BatchesAreHandedOutOneByOne) {
  auto mem = std::make_shared<MemDevice>();
  auto dev = WrapBatchDevice(mem);
  // An empty slot is skipped and a batch without a packet is read again.
  mem->batches.Send({Bytes{}, Bytes{}});
  mem->batches.Send({Bytes{1, 2}, Bytes{}, Bytes{3}});
  Bytes buf(1500);
  auto a = dev->Read(buf);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *a), (Bytes{1, 2}));
  auto b = dev->Read(buf);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *b), (Bytes{3}));
  EXPECT_EQ(mem->reads.load(), 2);
  // A packet longer than the buffer size (the MTU, at least 1420) is cut to it when written.
  auto n = dev->Write(Bytes(1600, 7));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1500u);
  EXPECT_EQ(mem->written.RecvTimeout(kWait)->size(), 1500u);
  ASSERT_FALSE(dev->Close());
  EXPECT_FALSE(dev->Read(buf).has_value());
}

struct ControllerFixture {
  std::shared_ptr<MemDevice> mem = std::make_shared<MemDevice>();
  std::shared_ptr<Controller> c;
  std::thread run;

  ControllerFixture() {
    c = NewMemController("10.8.0.1/24", mem);
    run = std::thread([c = c] { (void)c->Run(); });
  }
  ~ControllerFixture() {
    (void)c->Stop();
    run.join();
  }
  // A peer's link: the controller's end and the test's.
  static std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<base::net::Conn>> Link() {
    return base::net::Pipe();
  }
  // The packet the test's end of a link receives next.
  static Bytes Next(base::net::Conn& peer) {
    auto m = ReadMessage(peer);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? *m : Bytes{};
  }
  // Sends a packet from a peer and waits until the controller has written it to the device.
  void FromPeer(base::net::Conn& peer, const Bytes& p) {
    ASSERT_FALSE(WriteMessage(peer, p));
    auto got = mem->written.RecvTimeout(kWait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, p);
  }
};

TEST(VnetControllerTest, Routing) {
  auto logs = util::log::CaptureLines();
  ControllerFixture f;
  const base::Context ctx = base::Background();
  auto [a_ctl, a] = ControllerFixture::Link();
  auto [b_ctl, b] = ControllerFixture::Link();
  auto [r_ctl, r] = ControllerFixture::Link();
  base::Chan<bool> a_closed(1);
  f.c->StartServerConnReadLoop(ctx, a_ctl, [a_closed] { (void)a_closed.TrySend(true); });
  f.c->StartServerConnReadLoop(ctx, b_ctl);

  // A source seen on A routes answers to A; once seen on B, to B.
  f.FromPeer(*a, IPv4UDP("10.8.0.7", "10.8.0.1", 1, 2, "x"));
  f.FromPeer(*a, IPv4UDP("10.8.0.8", "10.8.0.1", 1, 2, "y"));
  const Bytes to7 = IPv4UDP("10.8.0.1", "10.8.0.7", 2, 1, "to7");
  f.mem->batches.Send({to7});
  EXPECT_EQ(ControllerFixture::Next(*a), to7);
  f.FromPeer(*b, IPv4UDP("10.8.0.7", "10.8.0.1", 1, 2, "z"));
  f.mem->batches.Send({to7});
  EXPECT_EQ(ControllerFixture::Next(*b), to7);

  // A client route comes before a learned source.
  f.c->RegisterClientRoute(ctx, "peer", {*base::net::ParsePrefix("10.8.0.7/32")}, r_ctl);
  f.mem->batches.Send({to7});
  EXPECT_EQ(ControllerFixture::Next(*r), to7);
  // The packets of one batch reach each connection in their order, whatever lies between.
  const Bytes to8 = IPv4UDP("10.8.0.1", "10.8.0.8", 2, 1, "to8"), to7b = IPv4UDP("10.8.0.1", "10.8.0.7", 2, 1, "to7b");
  f.mem->batches.Send({to7, to8, to7b});
  EXPECT_EQ(ControllerFixture::Next(*r), to7);
  EXPECT_EQ(ControllerFixture::Next(*r), to7b);
  EXPECT_EQ(ControllerFixture::Next(*a), to8);
  // What comes back on the route goes into the device; an IPv6 packet too.
  f.FromPeer(*r, IPv6("fd00::7", "fd00::1"));
  f.c->UnregisterClientRoute("peer");

  // Sources outside the network, and the device's own address, are never taken from a peer: the
  // packet is dropped and its source learns nothing.
  for (std::string_view src : {"10.9.0.7", "10.8.0.1"}) {
    ASSERT_FALSE(WriteMessage(*a, IPv4UDP(src, "10.8.0.1", 1, 2, "spoof")));
  }
  f.FromPeer(*a, IPv4UDP("10.8.0.9", "10.8.0.1", 1, 2, "ok"));  // the spoofs went first
  EXPECT_EQ(logs->Text().find("vnet: dropping packets from 10.9.0.7, which is outside 10.8.0.1/24"),
            logs->Text().rfind("vnet: dropping packets from "))
      << "one warning per connection: " << logs->Text();

  // A's sources (10.8.0.8, 10.8.0.9) go when A closes; 10.8.0.7 stays with B.
  (void)a->Close();
  ASSERT_TRUE(a_closed.RecvTimeout(kWait).has_value());
  f.mem->batches.Send({to8, to7});
  EXPECT_EQ(ControllerFixture::Next(*b), to7);
  EXPECT_NE(logs->Text().find("no route found for packet from 10.8.0.1 to 10.8.0.8"), std::string::npos)
      << logs->Text();
  EXPECT_EQ(logs->Text().find("write to server target conn error"), std::string::npos) << logs->Text();
  util::log::SetLogger(std::make_shared<util::log::Logger>(util::log::Options{}));
}

TEST(VnetUtunTest, Commands) {
  struct Case {
    std::string address;
    std::string ifconfig, route;  // joined by spaces; or the error in ifconfig
  };
  const Case cases[] = {
      {"10.8.0.1/24", "/sbin/ifconfig utun5 inet 10.8.0.1 10.8.0.2 mtu 1420 up",
       "/sbin/route add -net 10.8.0.0/24 -interface utun5"},
      {"10.8.0.255/16", "/sbin/ifconfig utun5 inet 10.8.0.255 10.8.0.0 mtu 1420 up",
       "/sbin/route add -net 10.8.0.0/16 -interface utun5"},
      {"10.8.0.1", "netip.ParsePrefix(\"10.8.0.1\"): no '/'", ""},
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& a : v) out += (out.empty() ? "" : " ") + a;
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = UtunCommandsFor(c.address, "utun5");
    if (c.route.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.ifconfig);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(join(got->Ifconfig), c.ifconfig);
    EXPECT_EQ(join(got->Route), c.route);
  }
}

// A real device inside a user and network namespace of the test's own: the test runs itself
// again under unshare, and the child checks that its network namespace differs.
TEST(VnetTunTest, RealDeviceInANamespace) {
  const char* parent_ns = std::getenv("ZARN_VNET_PARENT_NETNS");
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
  if (parent_ns == nullptr) {
    auto unshare = base::exec::LookPath("unshare");
    if (!unshare) GTEST_SKIP() << "no unshare program: " << unshare.error().Message();
    base::exec::Cmd cmd;
    cmd.path = *unshare;
    char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    cmd.args = {*unshare, "--user", "--map-root-user", "--net", "--", std::string(self, static_cast<size_t>(len)),
                "--gtest_filter=VnetTunTest.RealDeviceInANamespace"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("ZARN_VNET_PARENT_NETNS=" + std::to_string(st.st_ino));
    cmd.env = env;
    auto out = base::exec::Output(base::WithTimeout(base::Background(), base::kSecond * 60).first, cmd);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    if (out->out.find("[  SKIPPED ]") != std::string::npos)
      GTEST_SKIP() << "inside the namespace: " << out->out;
    if (!out->status.Success() && out->out.empty())
      GTEST_SKIP() << "no user and network namespace here: " << out->err;
    EXPECT_TRUE(out->status.Success()) << out->out << out->err;
    return;
  }
  ASSERT_NE(std::to_string(st.st_ino), parent_ns) << "not inside a namespace of our own";
  auto dev = OpenTun(base::Background(), "10.77.0.1/24");
  if (!dev && ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  auto sock = base::net::ListenUDP("udp4", "10.77.0.1:0");
  ASSERT_TRUE(sock.has_value()) << sock.error().Message();
  const uint16_t port = dynamic_cast<const base::net::UDPAddr&>((*sock)->LocalAddr()).AddrPort().Port();
  const Bytes ping{'p', 'i', 'n', 'g'};
  ASSERT_FALSE((*sock)->WriteTo(ping, *base::net::ParseAddrPort("10.77.0.2:9000")));
  // The kernel routes the network into the device.
  Bytes buf(2000);
  for (;;) {
    auto n = (*dev)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    Bytes p(buf.begin(), buf.begin() + *n);
    auto addrs = ParsePacket(p, false);
    if (!addrs || !*addrs || (*addrs)->Dst.String() != "10.77.0.2") continue;
    EXPECT_EQ((*addrs)->Src.String(), "10.77.0.1");
    EXPECT_EQ(std::string(p.end() - 4, p.end()), "ping");
    break;
  }
  // A packet written into the device reaches the socket.
  auto wrote = (*dev)->Write(IPv4UDP("10.77.0.2", "10.77.0.1", 9000, port, "pong"));
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  (void)(*sock)->SetReadDeadline(base::RealClock().Now().Add(kWait));
  auto got = (*sock)->ReadFrom(buf);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->first), "pong");
  EXPECT_EQ(got->second.String(), "10.77.0.2:9000");
  // Closing the device ends a read that waits. Packets the kernel sends through the device on its
  // own (IPv6 neighbour discovery once the link is up) may still be read before that.
  std::thread closer([&] { (void)(*dev)->Close(); });
  while ((*dev)->Read(buf).has_value()) {
  }
  closer.join();
}

}  // namespace
}  // namespace tunnel::vnet
