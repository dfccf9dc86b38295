/*
 * Carries UDP datagrams between sockets and message channels, at both ends of a proxy. Forwarder
 * keeps one connected socket for each remote address: a single task writes the server's packets to
 * these sockets, and a read task per socket sends the answers back under that address.
 * ForwardUserConn serves one socket shared by many local senders, reading it on the calling thread
 * while a task delivers the answers. The two directions meet in a table of recent senders. Towards
 * the server both use TrySend, so a full channel costs a datagram and does not stall the reader.
 */
#include "tunnel/proto/udp/udp.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/net/socket.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/net/net.h"

namespace tunnel::proto::udp {

namespace {

// Read buffers by size, shared by every forwarding loop.
class bufferPool {
 public:
  // A reused buffer still holds old bytes, so callers may use only the length that their read
  // reports.
  std::vector<uint8_t> Get(size_t size) {
    {
      std::lock_guard lock(mu_);
      auto& free = free_[size];
      if (!free.empty()) {
        std::vector<uint8_t> b = std::move(free.back());
        free.pop_back();
        return b;
      }
    }
    return std::vector<uint8_t>(size);
  }
  void Put(std::vector<uint8_t> b) {
    std::lock_guard lock(mu_);
    // Filed under its present size, so a buffer that was resized in use would not be found again
    // under the size it was taken for.
    auto& free = free_[b.size()];
    // Beyond 64 spare buffers of one size, the rest are simply freed.
    if (free.size() < kKeep) free.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 64;
  std::mutex mu_;
  std::map<size_t, std::vector<std::vector<uint8_t>>> free_;
};

bufferPool& pool() {
  // Never freed, so a task still running at exit can hand its buffer back.
  static bufferPool* p = new bufferPool;
  return *p;
}

// One socket of a forwarder, connected to the destination on behalf of one remote address.
struct socketEntry {
  std::shared_ptr<base::net::Conn> conn;
  base::net::AddrPort remote;
  // Steady time of the last datagram sent or read, and the idle timer that checks it.
  std::atomic<int64_t> last_active{0};
};

// State shared by the dispatch task, the read tasks and the idle timers, each of which holds a
// reference to it. mu guards sockets and warned_cap; the fields above it are set before the
// dispatch task starts and not changed after.
struct forwarderState : std::enable_shared_from_this<forwarderState> {
  base::net::AddrPort dst;
  base::Chan<msg::Message> to_server;
  size_t buf_size = 0;
  std::string proxy_protocol_version;
  base::Clock* clock = nullptr;
  size_t max_sockets = 0;

  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<socketEntry>> sockets;
  bool warned_cap = false;

  void touch(socketEntry& e) { e.last_active.store(clock->Steady().Nanoseconds()); }

  // Closes the socket once it has been idle for kSocketIdleTimeout; re-arms itself for the rest
  // of the period while it has not.
  void armIdle(const std::shared_ptr<socketEntry>& e, base::Duration after) {
    // Weak, so a waiting timer does not keep a finished socket alive; when it fires and finds the
    // entry gone, it does not arm itself again.
    std::weak_ptr<socketEntry> weak = e;
    clock->AfterFunc(after, [self = shared_from_this(), weak] {
      auto e = weak.lock();
      if (!e) return;
      // With a timeout of T and the last datagram at 0.4 T after arming, the timer fires at T,
      // finds 0.6 T of idle time and arms itself for the remaining 0.4 T.
      const base::Duration idle =
          self->clock->Steady() - base::Duration::FromNanoseconds(e->last_active.load());
      // Closing makes the read task's Read fail, and that task takes the entry out of the map.
      if (idle >= kSocketIdleTimeout) {
        (void)e->conn->Close();
        return;
      }
      self->armIdle(e, kSocketIdleTimeout - idle);
    });
  }

  // Runs until the channel yields nothing more. Sockets already open keep their read tasks and
  // timers after that.
  void dispatch(base::Chan<msg::UDPPacket> from_server) {
    while (auto packet = from_server.Recv()) handle(std::move(*packet));
  }

  void handle(msg::UDPPacket packet) {
    // Packets without a remote address share the empty key, and so one socket.
    const std::string key = packet.RemoteAddr ? packet.RemoteAddr->String() : std::string();
    std::shared_ptr<socketEntry> entry;
    bool created = false;
    {
      std::unique_lock lock(mu);
      auto it = sockets.find(key);
      if (it != sockets.end()) {
        entry = it->second;
      } else {
        // The limit holds back new addresses only; those with a socket are still served. The
        // warning is given once per forwarder, not once per packet.
        if (sockets.size() >= max_sockets) {
          if (!warned_cap) {
            warned_cap = true;
            util::log::Warnf("udp forwarder to %s: %d sockets open, dropping packets from new "
                             "addresses",
                             dst.String(), sockets.size());
          }
          return;
        }
        auto conn = base::net::Dial("udp", dst.String());
        if (!conn) return;
        if (auto* u = dynamic_cast<base::net::UDPConn*>(conn->get())) {
          // A busy machine can keep the reading task off a core for longer than the default
          // buffer lasts at a high datagram rate; a failure leaves the default.
          (void)u->SetReadBuffer(static_cast<int>(kSocketReadBuffer));
        }
        entry = std::make_shared<socketEntry>();
        entry->conn = std::move(*conn);
        entry->remote = packet.RemoteAddr.value_or(base::net::AddrPort());
        sockets.emplace(key, entry);
        created = true;
      }
    }

    std::span<const uint8_t> payload = packet.Content;
    // Declared out here because payload may point into it until the Write below.
    std::vector<uint8_t> with_header;
    // The header goes before the first datagram of a socket only. An address that returns after
    // its socket was closed for idleness gets a new socket, and so a new header. If the header
    // cannot be built, the datagram goes out without it.
    if (created && !proxy_protocol_version.empty() && packet.RemoteAddr) {
      auto header = util::net::BuildProxyProtocolHeader(base::net::UDPAddr(*packet.RemoteAddr),
                                                        base::net::UDPAddr(dst),
                                                        proxy_protocol_version);
      if (header) {
        with_header.reserve(header->size() + payload.size());
        with_header.assign(header->begin(), header->end());
        with_header.insert(with_header.end(), payload.begin(), payload.end());
        payload = with_header;
      }
    }
    // A true result is an error. The entry stays in the map for now; the read task removes it when
    // its Read fails on the closed socket.
    if (entry->conn->Write(payload)) {
      (void)entry->conn->Close();
    } else {
      touch(*entry);
    }
    // Done even if the first write failed, because the read task is the one place that removes the
    // entry. It comes after touch, so the timer has a time to measure from.
    if (created) {
      armIdle(entry, kSocketIdleTimeout);
      base::Go("udp forwarder read", [self = shared_from_this(), key, entry] {
        self->read(key, entry);
      });
    }
  }

  void read(const std::string& key, const std::shared_ptr<socketEntry>& e) {
    std::vector<uint8_t> buf = pool().Get(buf_size);
    for (;;) {
      auto n = e->conn->Read(buf);
      if (!n) break;
      touch(*e);
      // The answer carries the address this socket was opened for, which tells the other side whom
      // it belongs to.
      msg::Message m = NewUDPPacket(std::span<const uint8_t>(buf.data(), *n), std::nullopt,
                                    e->remote);
      // Only a closed channel ends the loop; with a full one the datagram is dropped and reading
      // goes on.
      if (to_server.TrySend(std::move(m)) == base::SendStatus::kClosed) break;
    }
    pool().Put(std::move(buf));
    {
      // Taken out of the map before the close below, so dispatch does not pick up a socket about
      // to be closed; the next datagram from this address opens a new one. The comparison limits
      // the erase to this task's own entry.
      std::unique_lock lock(mu);
      auto it = sockets.find(key);
      if (it != sockets.end() && it->second == e) sockets.erase(it);
    }
    (void)e->conn->Close();
  }
};

// The local senders of a visitor's socket, by address (IPv4 held as such, not mapped), with the
// steady time of the last datagram from or to each.
class senderTable {
 public:
  senderTable(base::Clock& clock, size_t max) : clock_(clock), max_(max) {}

  // A datagram came from addr.
  void Heard(const base::net::AddrPort& addr) {
    const int64_t now = clock_.Steady().Nanoseconds();
    std::lock_guard lock(mu_);
    auto it = senders_.find(keyOf(addr));
    if (it != senders_.end()) {
      it->second.last = now;
      return;
    }
    // Expired senders are cleared out only when the table is full. If it is still full afterwards,
    // the newcomer is not recorded: its datagrams still go to the server, but the answers to it
    // are dropped.
    if (senders_.size() >= max_) sweepLocked(now);
    if (senders_.size() >= max_) return;
    senders_.emplace(keyOf(addr), sender{addr, now});
  }

  // The address to send a packet for addr to, when addr is a live sender (its time is renewed).
  std::optional<base::net::AddrPort> Route(const base::net::AddrPort& addr) {
    const int64_t now = clock_.Steady().Nanoseconds();
    std::lock_guard lock(mu_);
    auto it = senders_.find(keyOf(addr));
    if (it == senders_.end()) return std::nullopt;
    // An expired sender can stay in the table until a sweep, so its age is checked here as well.
    if (expired(it->second, now)) {
      senders_.erase(it);
      return std::nullopt;
    }
    it->second.last = now;
    // The stored form is returned, not the one asked for, because the two may differ in IPv4
    // mapping and the socket is given back what it reported.
    return it->second.addr;
  }

 private:
  struct sender {
    base::net::AddrPort addr;  // as the socket reported it
    int64_t last = 0;
  };
  // Mapped and plain forms of one IPv4 address give the same key, so an answer finds its sender
  // whichever form the server uses.
  static std::string keyOf(const base::net::AddrPort& addr) {
    return base::net::AddrPort(addr.Addr().Unmap(), addr.Port()).String();
  }
  static bool expired(const sender& s, int64_t now) {
    return now - s.last >= kSocketIdleTimeout.Nanoseconds();
  }
  void sweepLocked(int64_t now) {
    std::erase_if(senders_, [&](const auto& e) { return expired(e.second, now); });
  }

  // Held by reference, so a clock passed in the options has to outlive the table.
  base::Clock& clock_;
  const size_t max_;
  // Heard runs on the reading thread and Route on the delivery task.
  std::mutex mu_;
  std::map<std::string, sender> senders_;
};

}  // namespace

// Copies the payload, so the caller may reuse its read buffer at once.
msg::UDPPacket NewUDPPacket(std::span<const uint8_t> payload,
                            std::optional<base::net::AddrPort> local,
                            std::optional<base::net::AddrPort> remote) {
  return msg::UDPPacket{std::vector<uint8_t>(payload.begin(), payload.end()), std::move(local),
                        std::move(remote)};
}

// A view into the packet, valid only while the packet lives and its content is unchanged.
std::span<const uint8_t> GetContent(const msg::UDPPacket& packet) { return packet.Content; }

// Returns at once; the work goes on in a task that owns the state.
void Forwarder(const base::net::AddrPort& dst, base::Chan<msg::UDPPacket> from_server,
               base::Chan<msg::Message> to_server, size_t buf_size,
               std::string_view proxy_protocol_version, ForwarderOptions options) {
  auto state = std::make_shared<forwarderState>();
  state->dst = dst;
  state->to_server = std::move(to_server);
  state->buf_size = buf_size;
  state->proxy_protocol_version = std::string(proxy_protocol_version);
  state->clock = options.clock != nullptr ? options.clock : &base::RealClock();
  state->max_sockets = options.max_sockets;
  base::Go("udp forwarder", [state, from_server = std::move(from_server)] {
    state->dispatch(from_server);
  });
}

// Blocks the caller until reading from conn fails or to_server is closed. The delivery task holds
// its own references and ends separately, when from_server yields nothing more.
void ForwardUserConn(std::shared_ptr<base::net::PacketConn> conn,
                     base::Chan<msg::UDPPacket> from_server, base::Chan<msg::UDPPacket> to_server,
                     size_t buf_size, ForwarderOptions options) {
  auto senders = std::make_shared<senderTable>(
      options.clock != nullptr ? *options.clock : base::RealClock(), options.max_sockets);
  base::Go("udp user conn delivery", [conn, from_server, senders] {
    bool warned = false;
    while (auto packet = from_server.Recv()) {
      if (!packet->RemoteAddr) continue;
      // The server names the address; only a local sender is sent to, so that the proxy's side
      // cannot reach every UDP service this socket reaches.
      auto to = senders->Route(*packet->RemoteAddr);
      if (!to) {
        if (!warned) {
          warned = true;
          util::log::Warnf("udp visitor socket %s: dropping packets from the server for %s and "
                           "other addresses that have not sent to it",
                           conn->LocalAddr().String(), packet->RemoteAddr->String());
        }
        continue;
      }
      (void)conn->WriteTo(packet->Content, *to);
    }
  });
  std::vector<uint8_t> buf = pool().Get(buf_size);
  for (;;) {
    auto got = conn->ReadFrom(buf);
    if (!got) break;
    // Recorded before the packet is passed on, so that even a quick answer finds its sender in the
    // table.
    senders->Heard(got->second);
    auto packet =
        NewUDPPacket(std::span<const uint8_t>(buf.data(), got->first), std::nullopt, got->second);
    if (to_server.TrySend(std::move(packet)) == base::SendStatus::kClosed) break;
  }
  pool().Put(std::move(buf));
}

}  // namespace tunnel::proto::udp
