/*
 * Runs KCP sessions over real loopback sockets. One test connects two sockets to each other, sends
 * data through a session on each, closes the sessions and then uses the bare sockets again; the
 * other gives remotes that cannot be resolved.
 */
#include "tunnel/util/net/kcp.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/net/io.h"
#include "base/sync.h"
#include "tunnel/transport/kcp/kcp.h"

namespace tunnel::util::net {
namespace {

TEST(KCPConnFromUDP, TwoConnectedSocketsStayOpenAfterClose) {
  auto a = base::net::ListenUDP("udp4", "127.0.0.1:0");
  auto b = base::net::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a && b);
  // Port 0 lets the system choose, and each side must know the other's port before dialing. The
  // addresses are therefore noted first, and closing the sockets frees them to be bound again
  // below.
  std::string a_addr = (*a)->LocalAddr().String(), b_addr = (*b)->LocalAddr().String();
  (void)(*a)->Close();
  (void)(*b)->Close();
  // Two sockets connected to each other, as after hole punching.
  base::net::Dialer da, db;
  da.LocalAddr = *base::net::ParseAddrPort(a_addr);
  db.LocalAddr = *base::net::ParseAddrPort(b_addr);
  auto ca = da.Dial("udp", b_addr);
  auto cb = db.Dial("udp", a_addr);
  ASSERT_TRUE(ca && cb) << (ca ? cb.error() : ca.error()).Message();
  auto ua = std::dynamic_pointer_cast<base::net::UDPConn>(*ca);
  auto ub = std::dynamic_pointer_cast<base::net::UDPConn>(*cb);

  auto ka = NewKCPConnFromUDP(ua, true, b_addr);
  auto kb = NewKCPConnFromUDP(ub, true, a_addr);
  ASSERT_TRUE(ka && kb);
  auto* sa = dynamic_cast<transport::kcp::Session*>(ka->get());
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Conv(), 1u);

  std::vector<uint8_t> data(300 * 1024), got(data.size());
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  base::WaitGroup wg;
  base::Error werr;
  // The write has its own task because it may wait for the reader to make room; werr is read only
  // after Wait.
  wg.Go("write", [&] { werr = (*ka)->Write(data); });
  ASSERT_FALSE(base::net::ReadFull(**kb, got));
  wg.Wait();
  EXPECT_FALSE(werr);
  EXPECT_TRUE(got == data);

  EXPECT_FALSE((*ka)->Close());
  EXPECT_FALSE((*kb)->Close());
  // Both sockets are still usable.
  std::vector<uint8_t> ping = {'p'};
  ASSERT_FALSE(ua->Write(ping));
  std::vector<uint8_t> buf(16);
  // A lost ping then fails the test after five seconds instead of hanging it.
  ASSERT_FALSE(ub->SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 5)));
  auto n = ub->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 1u);
}

TEST(KCPConnFromUDP, UnresolvableRemoteFails) {
  auto a = base::net::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a);
  // Both calls fail while resolving, before a session exists.
  EXPECT_FALSE(NewKCPConnFromUDP(*a, false, "no-port").has_value());
  EXPECT_FALSE(NewKCPConnFromUDP(*a, false, "127.0.0.1:99999").has_value());
}

}  // namespace
}  // namespace tunnel::util::net
