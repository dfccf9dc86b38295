// The virtual network over a visitor with real TUN devices: clients A and B open their devices
// in network namespaces of their own, and UDP datagrams travel between sockets opened inside
// those namespaces. Needs root and /dev/net/tun; otherwise skipped. The test runs itself again
// inside a private network namespace, so the clients' connections to the stand-in stay off the
// host's loopback as well: nothing is created in the host's namespace and no packet leaves ours.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tunnel/client/netns_env_testing.h"
#include "tunnel/client/visitor_env_testing.h"
#include "tunnel/vnet/controller.h"

namespace tunnel::client {
namespace {

using namespace testenv;
namespace v1 = config::v1;

constexpr char kParentEnv[] = "ZARN_VNET_NETNS_PARENT";

// Runs fn on a thread inside the namespace of fd; what fn opens belongs to that namespace.
template <class F>
auto inNetns(int fd, F fn) {
  decltype(fn()) out{};
  std::thread t([&] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns: " << std::strerror(errno);
      return;
    }
    out = fn();
  });
  t.join();
  return out;
}

// A new network namespace, held by the returned descriptor (the thread that made it ends).
int newNetns() {
  int fd = -1;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  });
  t.join();
  return fd;
}

bool loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

TEST(VirtualNetNetnsTest, DatagramsTravelBetweenTunDevicesOverAVisitor) {
  if (std::getenv(kParentEnv) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto out = rerunUnshared({"--net"}, kParentEnv, "VirtualNetNetnsTest.*");
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_TRUE(out->status.Success()) << out->out << out->err;
    EXPECT_EQ(out->out.find("[  SKIPPED ]"), std::string::npos) << out->out;
    return;
  }
  ASSERT_NE(netnsInode(), std::getenv(kParentEnv)) << "not inside a namespace of our own";
  ASSERT_TRUE(loopbackUp()) << std::strerror(errno);

  struct Case {
    std::string a, b;  // the devices' addresses
    const char* network;
  };
  const Case cases[] = {{"100.86.0.1/24", "100.86.0.2/24", "udp4"}, {"fd00:86::1/64", "fd00:86::2/64", "udp6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    const std::string ipA = c.a.substr(0, c.a.find('/')), ipB = c.b.substr(0, c.b.find('/'));
    const int nsA = newNetns(), nsB = newNetns();
    ASSERT_GE(nsA, 0);
    ASSERT_GE(nsB, 0);
    auto opener = [](int ns) {
      return [ns](const base::Context& ctx, std::string_view address) {
        return inNetns(ns, [&] { return base::Result<std::shared_ptr<vnet::TunDevice>>(vnet::OpenTun(ctx, address)); });
      };
    };
    {
      twoClients f;
      linkVirtualNet(f, c.a, opener(nsA), c.b, opener(nsB));

      // Each socket binds its device's address once the device has it.
      auto bindIn = [&](int ns, const std::string& ip) {
        std::shared_ptr<base::net::UDPConn> sock;
        Eventually([&] {
          auto s = inNetns(ns, [&] {
            return base::Result<std::shared_ptr<base::net::UDPConn>>(
                base::net::ListenUDP(c.network, base::net::JoinHostPort(ip, "0")));
          });
          if (s) sock = *s;
          return sock != nullptr;
        });
        return sock;
      };
      auto sockA = bindIn(nsA, ipA), sockB = bindIn(nsB, ipB);
      ASSERT_TRUE(sockA && sockB);
      const auto addrB = dynamic_cast<const base::net::UDPAddr&>(sockB->LocalAddr()).AddrPort();
      const auto addrA = dynamic_cast<const base::net::UDPAddr&>(sockA->LocalAddr()).AddrPort();

      // A's datagrams go into A's device, over the visitor into B's device, and up to B's socket;
      // until the link is in place they find no route and are dropped, so A sends again.
      std::vector<uint8_t> buf(2048);
      const std::string ping = "ping over " + ipB;
      std::optional<std::pair<size_t, base::net::AddrPort>> got;
      std::string lastWriteError;
      for (int i = 0; i < 100 && !got; ++i) {
        // While the device is still being set up the kernel may refuse the send outright.
        if (base::Error err = sockA->WriteTo(base::BytesOf(ping), addrB)) {
          lastWriteError = err.Message();
          (void)base::RealClock().Sleep(base::Background(), base::kMillisecond * 20);
          continue;
        }
        (void)sockB->SetReadDeadline(base::RealClock().Now().Add(base::kMillisecond * 100));
        if (auto r = sockB->ReadFrom(buf)) got = *r;
      }
      ASSERT_TRUE(got.has_value()) << "no datagram reached B; last send error: " << lastWriteError;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->first), ping);
      EXPECT_EQ(got->second, addrA);
      // B answers the source it saw: the route back is the one the packet came in on.
      const std::string pong = "pong from " + ipB;
      ASSERT_FALSE(sockB->WriteTo(base::BytesOf(pong), got->second));
      (void)sockA->SetReadDeadline(base::RealClock().Now().Add(kWait));
      std::string answer;
      while (answer != pong) {
        auto r = sockA->ReadFrom(buf);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        answer.assign(buf.begin(), buf.begin() + r->first);
        if (answer == pong) EXPECT_EQ(r->second, addrB);
      }
      (void)sockA->Close();
      (void)sockB->Close();
    }
    ::close(nsA);
    ::close(nsB);
  }
}

}  // namespace
}  // namespace tunnel::client
