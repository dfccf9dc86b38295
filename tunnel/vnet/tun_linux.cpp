// The Linux device: /dev/net/tun in TUN mode without packet information, configured over
// rtnetlink (address with its prefix, MTU, link up); no program is started.
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "tunnel/vnet/controller.h"

namespace tunnel::vnet {

namespace {

// Formats the current errno, so it must be called before any other call that could overwrite it;
// the error paths below build the error first and close descriptors afterwards.
base::Error sysError(std::string_view what) {
  return base::Errorf("vnet: %s: %s", what, std::strerror(errno));
}

// Owns both descriptors from construction until the destructor. Close only signals, so a thread
// still inside ReadBatch never has its descriptors closed or reused under it while the object
// lives.
class linuxTun final : public BatchDevice {
 public:
  // Packets taken per read batch.
  static constexpr size_t kBatch = 32;

  linuxTun(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~linuxTun() override {
    ::close(fd_);
    ::close(wake_);
  }
  const std::string& Name() const { return name_; }

  base::Error Close() override {
    // The exchange lets just one caller signal the eventfd; repeated or concurrent calls return
    // without error.
    if (closed_.exchange(true)) return {};
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    return {};
  }

  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) override {
    // Without this an empty batch would never return while packets were queued: nothing would be
    // read, poll would report the device readable, and the loop would spin.
    if (bufs.empty()) return size_t{0};
    for (;;) {
      if (closed_) return std::unexpected(base::Error(base::ErrClosed));
      // Whatever is queued, up to a batch; the device is waited for only when it has nothing.
      size_t got = 0;
      while (got < bufs.size()) {
        // Each read yields one packet, placed after the offset bytes that stay free for the
        // caller. The descriptor is non-blocking, so an empty queue gives EAGAIN instead of a
        // wait.
        const ssize_t n = ::read(fd_, bufs[got].data() + offset, bufs[got].size() - offset);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Once something has been read, any failure just ends the batch, so those packets are
          // still delivered. With 3 packets queued and 32 buffers, the fourth read gets EAGAIN and
          // 3 is returned.
          if (errno == EAGAIN || got > 0) break;
          return std::unexpected(sysError("read"));
        }
        sizes[got++] = static_cast<size_t>(n);
      }
      if (got > 0) return got;
      // Nothing reads the eventfd, so after Close it stays readable and a poll that starts late
      // still returns at once.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("poll"));
      }
      if (closed_ || (fds[1].revents & POLLIN)) return std::unexpected(base::Error(base::ErrClosed));
    }
  }

  // Each span must end where its packet ends, since everything from offset onward goes out as one
  // packet per write.
  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    size_t done = 0;
    for (const auto& b : bufs) {
      if (::write(fd_, b.data() + offset, b.size() - offset) < 0) return std::unexpected(sysError("write"));
      ++done;
    }
    return done;
  }

  base::Result<int> MTU() override {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::unexpected(sysError("socket"));
    ifreq ifr{};
    // The structure is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    const int rv = ::ioctl(s, SIOCGIFMTU, &ifr);
    ::close(s);
    if (rv < 0) return std::unexpected(sysError("SIOCGIFMTU"));
    return ifr.ifr_mtu;
  }

  size_t BatchSize() override { return kBatch; }

 private:
  int fd_, wake_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

// One rtnetlink request with an acknowledgement.
class netlinkRequest {
 public:
  netlinkRequest(uint16_t type, uint16_t flags) {
    auto* h = header();
    h->nlmsg_len = NLMSG_LENGTH(0);
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    h->nlmsg_seq = 1;
  }
  template <class T>
  T* Body() {
    auto* h = header();
    T* body = reinterpret_cast<T*>(NLMSG_DATA(h));
    h->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    return body;
  }
  // Appends at the aligned end of the message. After an 8-byte ifaddrmsg the length is 24; a
  // 4-byte address takes 8 bytes with its header, making 32, and a second one makes 40.
  void Attr(uint16_t type, const void* data, size_t len) {
    auto* h = header();
    auto* rta = reinterpret_cast<rtattr*>(buf_ + NLMSG_ALIGN(h->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
  base::Error Send(std::string_view what) {
    const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return sysError("netlink socket");
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    base::Error err;
    if (::sendto(s, buf_, header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      err = sysError(what);
    } else {
      alignas(nlmsghdr) char reply[4096];
      const ssize_t n = ::recv(s, reply, sizeof reply, 0);
      const auto* r = reinterpret_cast<const nlmsghdr*>(reply);
      if (n < 0) {
        err = sysError(what);
      } else if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) || r->nlmsg_type != NLMSG_ERROR) {
        err = base::Errorf("vnet: %s: unexpected netlink answer", what);
      } else if (const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(r)); e->error != 0) {
        errno = -e->error;
        err = sysError(what);
      }
    }
    ::close(s);
    return err;
  }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_); }
  alignas(nlmsghdr) char buf_[512]{};
};

base::Error configure(const std::string& name, const base::net::Prefix& prefix) {
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return sysError("if_nametoindex");
  const base::net::IP ip = prefix.Addr();
  {
    // With NLM_F_EXCL an address already present on the interface is an error rather than being
    // replaced.
    netlinkRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifa = req.Body<ifaddrmsg>();
    ifa->ifa_family = ip.Is4() ? AF_INET : AF_INET6;
    ifa->ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
    ifa->ifa_index = index;
    if (ip.Is4()) {
      const auto b = ip.As4();
      // On a point-to-point link IFA_ADDRESS names the peer; giving it the same value as IFA_LOCAL
      // means no separate peer.
      req.Attr(IFA_LOCAL, b.data(), b.size());
      req.Attr(IFA_ADDRESS, b.data(), b.size());
    } else {
      // Skips duplicate address detection, so the address is usable immediately instead of being
      // tentative first.
      ifa->ifa_flags = IFA_F_NODAD;
      const auto b = ip.As16();
      req.Attr(IFA_ADDRESS, b.data(), b.size());
    }
    if (base::Error err = req.Send("add address")) return err;
  }
  netlinkRequest req(RTM_NEWLINK, 0);
  auto* ifi = req.Body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  ifi->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so only IFF_UP is touched.
  ifi->ifi_change = IFF_UP;
  const uint32_t mtu = kTunMTU;
  req.Attr(IFLA_MTU, &mtu, sizeof mtu);
  return req.Send("set link up");
}

}  // namespace

base::Result<std::shared_ptr<TunDevice>> OpenTun(const base::Context&, std::string_view address) {
  auto prefix = base::net::ParsePrefix(address);
  if (!prefix) return std::unexpected(prefix.error());
  // ReadBatch depends on O_NONBLOCK to notice a drained queue.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(sysError("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The kernel replaces %d with a free number and writes the resulting name back into ifr, which
  // is where the device's name is taken from below.
  std::strncpy(ifr.ifr_name, "kiv%d", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    base::Error err = sysError("TUNSETIFF");
    ::close(fd);
    return std::unexpected(err);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    base::Error err = sysError("eventfd");
    ::close(fd);
    return std::unexpected(err);
  }
  auto dev = std::make_shared<linuxTun>(fd, wake, ifr.ifr_name);
  // The device goes with the wrapper when configuring it fails.
  if (base::Error err = configure(dev->Name(), *prefix)) return std::unexpected(err);
  return WrapBatchDevice(dev);
}

}  // namespace tunnel::vnet
