/*
 * Carries IP packets between a TUN device and tunnel connections. Run reads the device,
 * routePacket picks a connection by destination, and an Outbox gathers the framed packets until
 * they are flushed. In the other direction each connection has its own read loop, which takes
 * messages through a MessageReader and writes the packets to the device. Both directions share the
 * client routes under client_mu_, the learned source addresses under server_mu_ and the device
 * pointer under tun_mu_. Init has to succeed before Run, which fails at once without a device.
 */
#include "tunnel/vnet/controller.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <shared_mutex>

#include "base/encoding.h"
#include "base/format.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::vnet {

namespace log = util::log;

namespace {

// Guards the trace calls that base64-encode a whole packet, so that cost is paid only when trace
// lines are wanted.
bool tracing() { return log::Current()->Enabled(log::Level::kTrace); }

// Holds writers to the range the readers accept. A zero-length message would make the receiving
// side fail, and the upper bound also guarantees that the size fits the 32-bit length.
base::Error checkMessageSize(std::span<const uint8_t> packet) {
  if (packet.empty()) return base::Errorf("message data length is 0");
  if (packet.size() > kMaxMessageSize)
    return base::Errorf("message too large: %d > %d", packet.size(), kMaxMessageSize);
  return {};
}

// Needs four readable bytes. Assembling them one by one works for any alignment and host byte
// order: 2c 01 00 00 gives 44 + 256 = 300.
uint32_t lengthAt(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Does not check the size itself; both callers run checkMessageSize first, so the cast to 32 bits
// loses nothing.
void appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> packet) {
  const uint32_t len = static_cast<uint32_t>(packet.size());
  const uint8_t head[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
  out.insert(out.end(), head, head + 4);
  out.insert(out.end(), packet.begin(), packet.end());
}
}  // namespace

// ---- Messages ----

base::Result<std::vector<uint8_t>> ReadMessage(base::net::Reader& r) {
  std::array<uint8_t, 4> head;
  if (base::Error err = base::net::ReadFull(r, head))
    return std::unexpected(base::Errorf("read message length error: %w", err));
  const uint32_t len = lengthAt(head.data());
  if (len == 0) return std::unexpected(base::Errorf("message length is 0"));
  // Tested before the allocation, so a corrupt length cannot ask for up to 4 GiB.
  if (len > kMaxMessageSize)
    return std::unexpected(base::Errorf("message too large: %d > %d", len, kMaxMessageSize));
  std::vector<uint8_t> data(len);
  if (base::Error err = base::net::ReadFull(r, data))
    return std::unexpected(base::Errorf("read message data error: %w", err));
  return data;
}

base::Error AppendMessage(std::vector<uint8_t>& out, std::span<const uint8_t> packet) {
  if (base::Error err = checkMessageSize(packet)) return err;
  appendFrame(out, packet);
  return {};
}

base::Error WriteMessage(base::net::Writer& w, std::span<const uint8_t> packet) {
  if (base::Error err = checkMessageSize(packet)) return err;
  // Length and packet in one write: over a multiplexed stream each write is a frame of its own.
  thread_local std::vector<uint8_t> frame;
  // Keeps the capacity, so later messages on this thread need no new allocation.
  frame.clear();
  appendFrame(frame, packet);
  base::Error err = w.Write(frame);
  // One large message must not pin its memory for the life of the thread. clear would keep the
  // capacity, the swap frees it, and this happens whether or not the write failed.
  if (frame.capacity() > 64 * 1024) std::vector<uint8_t>().swap(frame);
  if (err) return base::Errorf("write message length error: %w", err);
  return {};
}

// The buffer a MessageReader starts with; it grows for a larger message only.
constexpr size_t kReaderBuffer = 64 * 1024;

// The unread bytes are those from start_ up to end_. On a read error the bytes that did arrive
// stay counted there, which Next uses to tell a clean end from a cut message.
base::Error MessageReader::fill(size_t need) {
  if (end_ - start_ >= need) return {};
  // Moves data only when the message cannot fit behind start_. With a 65536-byte buffer, start_
  // 65000, end_ 65300 and need 1004, only 536 bytes remain, so the 300 unread bytes go to the
  // front.
  if (buf_.size() - start_ < need) {
    // Move what is left to the front, and make room for the whole message.
    if (end_ > start_) std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    // Only ever grows the buffer. The first call allocates it, and resizing may relocate it, which
    // ends the life of a packet view handed out earlier.
    if (buf_.size() < std::max(need, kReaderBuffer)) buf_.resize(std::max(need, kReaderBuffer));
  }
  while (end_ - start_ < need) {
    // Offers all the free space, not just what is needed, so one read can bring in several
    // messages that later calls return without reading.
    auto n = r_.Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return n.error();
    end_ += *n;
  }
  return {};
}

base::Result<std::span<const uint8_t>> MessageReader::Next() {
  // With nothing left unread, starting again at the front costs nothing and avoids a later move.
  if (start_ == end_) start_ = end_ = 0;
  // A read that ends the stream counts as ReadFull would: the end itself when nothing of the
  // part was there, else an unexpected end.
  auto ended = [](const base::Error& err, size_t had) {
    if (!base::Is(err, base::ErrEOF)) return err;
    return had == 0 ? base::Error(base::ErrEOF) : base::Error(base::ErrUnexpectedEOF);
  };
  if (base::Error err = fill(4))
    return std::unexpected(base::Errorf("read message length error: %w", ended(err, end_ - start_)));
  const uint32_t len = lengthAt(buf_.data() + start_);
  if (len == 0) return std::unexpected(base::Errorf("message length is 0"));
  if (len > kMaxMessageSize)
    return std::unexpected(base::Errorf("message too large: %d > %d", len, kMaxMessageSize));
  // The length bytes are still unconsumed, so they count towards the need. If the length says 10
  // and the stream ends after 3 data bytes, 7 bytes are buffered, had is 3, and the error becomes
  // an unexpected end.
  if (base::Error err = fill(4 + static_cast<size_t>(len)))
    return std::unexpected(base::Errorf("read message data error: %w", ended(err, end_ - start_ - 4)));
  // Computed only after fill, which may have moved the data and changed start_.
  std::span<const uint8_t> packet(buf_.data() + start_ + 4, len);
  // Only marks the message as consumed. Its bytes are left alone until the next call, which keeps
  // the returned view usable.
  start_ += 4 + len;
  return packet;
}

// ---- macOS configuration ----

base::Result<UtunCommands> UtunCommandsFor(std::string_view address, std::string_view ifname) {
  auto prefix = base::net::ParsePrefix(address);
  if (!prefix) return std::unexpected(prefix.error());
  const base::net::IP ip = prefix->Addr();
  base::net::IP peer;
  if (ip.Is4()) {
    auto b = ip.As4();
    b[3] = static_cast<uint8_t>(b[3] + 1);
    peer = base::net::IP::From4(b);
  } else {
    auto b = ip.As16();
    b[15] = static_cast<uint8_t>(b[15] + 1);
    peer = base::net::IP::From16(b);
  }
  const std::string name(ifname);
  return UtunCommands{
      {"/sbin/ifconfig", name, "inet", ip.String(), peer.String(), "mtu", std::to_string(kTunMTU), "up"},
      {"/sbin/route", "add", "-net", prefix->Masked().String(), "-interface", name}};
}

// ---- Packet headers ----

base::Result<std::optional<PacketAddrs>> ParsePacket(std::span<const uint8_t> packet, bool trace) {
  if (packet.empty()) return std::optional<PacketAddrs>{};
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return std::unexpected(base::Errorf("header too short"));
    // The low four bits count 32-bit words: 0x45 gives 5 words, or 20 bytes, and 0x4f gives 60.
    // Values below 5 cannot hold the fixed header and are refused next.
    const size_t hlen = static_cast<size_t>(packet[0] & 0x0f) << 2;
    if (hlen < 20) return std::unexpected(base::Errorf("header too short"));
    // Only the header has to be present; the packet's own total length is not compared with the
    // bytes at hand.
    if (packet.size() < hlen) return std::unexpected(base::Errorf("extension header too short"));
    PacketAddrs a{base::net::IP::From4({packet[12], packet[13], packet[14], packet[15]}),
                  base::net::IP::From4({packet[16], packet[17], packet[18], packet[19]})};
    if (trace) {
      const int total = packet[2] << 8 | packet[3];
      const int id = packet[4] << 8 | packet[5];
      const int flags = packet[6] >> 5;
      log::Tracef("%s >> %s %d/%-4d %-4x %d", a.Src.String(), a.Dst.String(), hlen, total, id, flags);
    }
    return std::optional<PacketAddrs>(std::move(a));
  }
  if (version == 6) {
    // The fixed IPv6 header is 40 bytes, with the source at byte 8 and the destination at byte 24.
    // Extension headers are not walked, since the addresses come before them.
    if (packet.size() < 40) return std::unexpected(base::Errorf("header too short"));
    std::array<uint8_t, 16> src, dst;
    std::memcpy(src.data(), packet.data() + 8, 16);
    std::memcpy(dst.data(), packet.data() + 24, 16);
    PacketAddrs a{base::net::IP::From16(src), base::net::IP::From16(dst)};
    if (trace) {
      const int payload = packet[4] << 8 | packet[5];
      // The traffic class straddles two bytes: 0x6a 0xb0 gives 0xab.
      const int tclass = (packet[0] & 0x0f) << 4 | packet[1] >> 4;
      log::Tracef("%s >> %s %d %d", a.Src.String(), a.Dst.String(), payload, tclass);
    }
    return std::optional<PacketAddrs>(std::move(a));
  }
  return std::optional<PacketAddrs>{};
}

namespace {

// The checks of a packet read from the device or from a client route: a warn line for a header
// that does not parse, a trace line for an unknown version.
std::optional<PacketAddrs> checkPacket(std::span<const uint8_t> packet) {
  auto parsed = ParsePacket(packet, tracing());
  // ParsePacket fails only for versions 4 and 6, so below, an error that is not for version 4 is
  // for version 6.
  const int version = packet.empty() ? 0 : packet[0] >> 4;
  if (!parsed) {
    log::Warnf(version == 4 ? "parse ipv4 header error: %v" : "parse ipv6 header error: %v", parsed.error());
    return std::nullopt;
  }
  if (!*parsed) log::Tracef("unknown packet, discarded(%d)", packet.size());
  return *parsed;
}

// ---- The device wrapper ----

class tunDeviceWrapper final : public TunDevice {
 public:
  explicit tunDeviceWrapper(std::shared_ptr<BatchDevice> dev) : dev_(std::move(dev)) {
    auto mtu = dev_->MTU();
    // An MTU that cannot be read, or is negative, counts as 0 and the floor applies: 1500 stays
    // 1500, a failed query gives 1420.
    buffer_size_ = std::max<size_t>(mtu ? static_cast<size_t>(std::max(*mtu, 0)) : 0, kTunMTU);
    // At least one slot, so that a read has somewhere to put a packet.
    const size_t batch = std::max<size_t>(dev_->BatchSize(), 1);
    read_buffers_.assign(batch, std::vector<uint8_t>(kTunOffset + buffer_size_));
    sizes_.assign(batch, 0);
  }
  base::Error Close() override { return dev_->Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The queued spans point into read_buffers_, which the next ReadBatch overwrites, so a new
    // batch is read only once the queue is empty.
    while (packets_.empty()) {
      std::vector<std::span<uint8_t>> bufs;
      for (auto& b : read_buffers_) bufs.emplace_back(b);
      auto n = dev_->ReadBatch(bufs, sizes_, kTunOffset);
      if (!n) return std::unexpected(n.error());
      // A count of zero is the end of the device, unlike a batch whose slots all have size 0,
      // which leads to another read.
      if (*n == 0) return std::unexpected(base::Error(base::ErrEOF));
      for (size_t i = 0; i < *n && i < bufs.size(); ++i) {
        if (sizes_[i] > 0)
          packets_.push_back(std::span<uint8_t>(read_buffers_[i]).subspan(
              kTunOffset, std::min(sizes_[i], buffer_size_)));
      }
      // A batch without a packet is read again.
    }
    std::span<uint8_t> p = packets_.front();
    packets_.pop_front();
    // A packet longer than buf loses its tail; the rest is not kept for the next call.
    const size_t n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    return n;
  }

  // Uses the same unlocked queue as Read, so both belong on one thread, as in Run.
  size_t Buffered() override { return packets_.size(); }

  base::Result<size_t> Write(std::span<const uint8_t> packet) override {
    // Several read loops may write at the same time; a buffer per thread keeps their packets apart
    // without a lock.
    thread_local std::vector<uint8_t> buf;
    buf.resize(kTunOffset + buffer_size_);
    const size_t n = std::min(packet.size(), buffer_size_);
    std::memcpy(buf.data() + kTunOffset, packet.data(), n);
    // The span includes the headroom, and the offset passed along tells the device where the
    // packet begins.
    std::span<uint8_t> one[1] = {std::span<uint8_t>(buf.data(), kTunOffset + n)};
    auto w = dev_->WriteBatch(one, kTunOffset);
    if (!w) return std::unexpected(w.error());
    return n;
  }

 private:
  std::shared_ptr<BatchDevice> dev_;
  size_t buffer_size_;
  std::vector<std::vector<uint8_t>> read_buffers_;
  std::vector<size_t> sizes_;
  std::deque<std::span<uint8_t>> packets_;
};

}  // namespace

std::shared_ptr<TunDevice> WrapBatchDevice(std::shared_ptr<BatchDevice> dev) {
  return std::make_shared<tunDeviceWrapper>(std::move(dev));
}

// ---- Controller ----

Controller::Controller(std::string address, TunOpener open) : addr_(std::move(address)), open_(std::move(open)) {
  // A bad address is not reported here. Both fields are set before any read loop can start and
  // never change after, so readLoopServer reads them without a lock.
  if (auto p = base::net::ParsePrefix(addr_)) {
    network_ = p->Masked();
    own_ = p->Addr();
  }
}

base::Error Controller::Init() {
  // Opens the device without holding tun_mu_; a failure leaves tun_ as it was.
  auto dev = open_(base::Background(), addr_);
  if (!dev) return dev.error();
  std::lock_guard lock(tun_mu_);
  tun_ = *dev;
  return {};
}

// Hands out a counted reference and releases the lock at once. Holding it through a blocking Read
// would stall Stop and writeDevice.
std::shared_ptr<TunDevice> Controller::device() {
  std::lock_guard lock(tun_mu_);
  return tun_;
}

// Closes only the device. tun_ stays set, and the read loops go on until their connections fail.
base::Error Controller::Stop() {
  auto dev = device();
  return dev ? dev->Close() : base::Error{};
}

// Messages gathered by Run for each connection, in the order of their packets.
class Controller::Outbox {
 public:
  // A batch is written once it holds this many bytes, even when more packets are at hand.
  static constexpr size_t kFlushBytes = 64 * 1024;

  // Adds the packet's message for conn; server tells which kind of route found conn.
  void Add(const std::shared_ptr<base::net::Conn>& conn, bool server, std::span<const uint8_t> packet) {
    // One pass looks for both the entry of this connection and a slot emptied by an earlier Flush,
    // whose buffer can be reused.
    entry* e = nullptr;
    entry* idle = nullptr;
    for (auto& x : entries_) {
      if (x.conn == conn) e = &x;
      if (!x.conn && idle == nullptr) idle = &x;
    }
    if (e == nullptr) {
      e = idle != nullptr ? idle : &entries_.emplace_back();
      e->conn = conn;
      e->server = server;
    }
    // A refused packet leaves bytes unchanged, so the messages already gathered stay intact, and
    // Flush skips the entry if it is still empty.
    if (base::Error err = AppendMessage(e->bytes, packet)) {
      log::Warnf(server ? "write to server target conn error: %v" : "write to client target conn error: %v", err);
      return;
    }
    // Counts the length prefix too, and sums over all connections, so Full limits the batch as a
    // whole.
    size_ += 4 + packet.size();
  }
  bool Full() const { return size_ >= kFlushBytes; }

  // Writes each connection's messages with one write; a failure loses those messages.
  void Flush() {
    for (auto& e : entries_) {
      if (e.bytes.empty()) continue;
      // No route lock is held during the write, so a slow connection does not block route changes.
      if (base::Error err = e.conn->Write(e.bytes)) {
        log::Warnf(e.server ? "write to server target conn error: %v" : "write to client target conn error: %v",
                   base::Errorf("write message length error: %w", err));
      }
    }
    // The buffers are kept for the next batch (unless a large packet grew one); the
    // connections are not.
    for (auto& e : entries_) {
      // Dropping the reference lets a closed connection be freed between batches and marks the
      // slot as idle for Add.
      e.conn.reset();
      e.bytes.clear();
    }
    std::erase_if(entries_, [](const entry& e) { return e.bytes.capacity() > 4 * kFlushBytes; });
    size_ = 0;
  }

 private:
  struct entry {
    std::shared_ptr<base::net::Conn> conn;
    bool server = false;
    std::vector<uint8_t> bytes;
  };
  std::vector<entry> entries_;
  size_t size_ = 0;
};

base::Error Controller::Run() {
  auto dev = device();
  if (!dev) return base::Errorf("vnet: no device");
  std::vector<uint8_t> buf(kTunMTU);
  Outbox out;
  for (;;) {
    auto n = dev->Read(buf);
    if (!n) {
      out.Flush();
      log::Warnf("vnet read from tun error: %v", n.error());
      return n.error();
    }
    // For a batch of three packets Buffered gives 2, 1 and 0 after the reads, so the flush comes
    // with the third unless the size limit is reached earlier.
    routePacket(std::span<const uint8_t>(buf.data(), *n), out);
    // Packets the device handed over together travel together.
    if (out.Full() || dev->Buffered() == 0) out.Flush();
  }
}

// With an Outbox of its own the packet leaves before the call returns and never mixes with what
// Run is gathering.
void Controller::HandlePacket(std::span<const uint8_t> packet) {
  Outbox out;
  routePacket(packet, out);
  out.Flush();
}

void Controller::routePacket(std::span<const uint8_t> packet, Outbox& out) {
  if (tracing()) log::Tracef("vnet read from tun [%d]: %s", packet.size(), base::EncodeBase64(packet));
  auto addrs = checkPacket(packet);
  if (!addrs) return;
  // Configured client routes take precedence over learned addresses, so a route can take over an
  // address already seen on a server connection.
  if (auto conn = findConn(addrs->Dst)) {
    out.Add(conn, false, packet);
    return;
  }
  if (auto conn = findConnBySrc(addrs->Dst)) {
    out.Add(conn, true, packet);
    return;
  }
  log::Tracef("no route found for packet from %s to %s", addrs->Src.String(), addrs->Dst.String());
}

base::Error Controller::writeDevice(std::span<const uint8_t> packet) {
  auto dev = device();
  if (!dev) return base::Errorf("vnet: no device");
  auto n = dev->Write(packet);
  return n ? base::Error{} : n.error();
}

void Controller::RegisterClientRoute(const base::Context& ctx, const std::string& name,
                                     std::vector<base::net::Prefix> routes,
                                     std::shared_ptr<base::net::Conn> conn) {
  {
    std::lock_guard lock(client_mu_);
    // Stored before the read loop starts, so a connection that fails at once still finds its route
    // to remove. A replaced connection is not closed, and its loop runs on.
    client_routes_[name] = route{std::move(routes), conn};
  }
  base::Go("vnet client route", [self = shared_from_this(), ctx, conn] { self->readLoopClient(ctx, conn); });
}

// Only stops routing to the connection; it stays open and its read loop keeps feeding the device.
void Controller::UnregisterClientRoute(const std::string& name) {
  std::lock_guard lock(client_mu_);
  client_routes_.erase(name);
}

void Controller::StartServerConnReadLoop(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn,
                                         std::function<void()> onClose) {
  // No route exists for this connection yet; readLoopServer learns them from the packets that
  // arrive.
  base::Go("vnet server conn", [self = shared_from_this(), ctx, conn, onClose = std::move(onClose)] {
    self->readLoopServer(ctx, conn, onClose);
  });
}

void Controller::readLoopClient(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn) {
  // The context supplies only the logger. Cancelling it does not end the loop; a read error does.
  auto xl = util::xlog::FromContextSafe(ctx);
  MessageReader reader(*conn);
  for (;;) {
    auto packet = reader.Next();
    if (!packet) {
      xl->Warnf("client read error: %v", packet.error());
      // Removed before the close, so that new lookups no longer find a connection about to go
      // away.
      removeConnRoute(conn.get());
      (void)conn->Close();
      return;
    }
    if (!checkPacket(*packet)) continue;
    if (tracing()) xl->Tracef("vnet write to tun (client) [%d]: %s", packet->size(), base::EncodeBase64(*packet));
    // A failed device write costs this one packet; the loop goes on.
    if (base::Error err = writeDevice(*packet)) xl->Warnf("client write tun error: %v", err);
  }
}

void Controller::readLoopServer(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn,
                                std::function<void()> onClose) {
  auto xl = util::xlog::FromContextSafe(ctx);
  bool warned = false;
  MessageReader reader(*conn);
  for (;;) {
    auto packet = reader.Next();
    if (!packet) {
      xl->Warnf("server read error: %v", packet.error());
      // Runs before onClose, so the callback can rely on the learned addresses being gone.
      cleanupConnIPs(conn.get());
      if (onClose) onClose();
      (void)conn->Close();
      return;
    }
    auto parsed = ParsePacket(*packet, false);
    if (parsed && *parsed) {
      const base::net::IP& src = (*parsed)->Src;
      // A peer speaks only for addresses of this network other than the device's own: anything
      // else could steal another peer's answers or put foreign sources into the host's stack.
      if (!network_.Contains(src) || src == own_) {
        // The flag lives as long as the loop, so each connection warns once and later drops are
        // silent.
        if (!warned) {
          xl->Warnf("vnet: dropping packets from %s, which is outside %s or the device's own address",
                    src.String(), addr_);
          warned = true;
        }
        continue;
      }
      // Learned before the packet reaches the device, so that an immediate answer from the host
      // already finds its way back.
      registerSrcIP(src, conn);
    }
    if (tracing()) xl->Tracef("vnet write to tun (server) [%d]: %s", packet->size(), base::EncodeBase64(*packet));
    if (base::Error err = writeDevice(*packet)) xl->Warnf("server write tun error: %v", err);
  }
}

std::shared_ptr<base::net::Conn> Controller::findConn(const base::net::IP& dst) {
  std::shared_lock lock(client_mu_);
  for (const auto& [name, r] : client_routes_) {
    for (const auto& p : r.routes) {
      if (p.Contains(dst)) return r.conn;
    }
  }
  return nullptr;
}

std::shared_ptr<base::net::Conn> Controller::findConnBySrc(const base::net::IP& dst) {
  std::shared_lock lock(server_mu_);
  auto it = src_ip_conns_.find(dst);
  return it == src_ip_conns_.end() ? nullptr : it->second;
}

void Controller::registerSrcIP(const base::net::IP& src, const std::shared_ptr<base::net::Conn>& conn) {
  {
    // Nearly every packet repeats a known source, so a shared lock settles the common case without
    // holding up routing.
    std::shared_lock lock(server_mu_);
    auto it = src_ip_conns_.find(src);
    if (it != src_ip_conns_.end() && it->second == conn) return;
  }
  std::lock_guard lock(server_mu_);
  // The map may have changed between the two locks; plain assignment is right either way, as the
  // latest sender owns the address.
  src_ip_conns_[src] = conn;
}

void Controller::cleanupConnIPs(const base::net::Conn* conn) {
  std::lock_guard lock(server_mu_);
  // Compares connections, not addresses, so an address that has since moved to another connection
  // stays.
  std::erase_if(src_ip_conns_, [&](const auto& kv) { return kv.second.get() == conn; });
}

void Controller::removeConnRoute(const base::net::Conn* conn) {
  std::lock_guard lock(client_mu_);
  for (auto it = client_routes_.begin(); it != client_routes_.end(); ++it) {
    // Matches by connection, so a name registered again with a new connection survives the end of
    // the old one. The return matters, because erasing invalidates the iterator.
    if (it->second.conn.get() == conn) {
      client_routes_.erase(it);
      return;
    }
  }
}

}  // namespace tunnel::vnet
