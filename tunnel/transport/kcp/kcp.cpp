/*
 * Turns a UDP socket into reliable connections by joining the ARQ, the FEC codec, a flush timer
 * and blocking reads and writes. Outgoing bytes pass from Write through arq_, then enc_ when FEC
 * is on, to the socket; incoming datagrams pass through dec_ into arq_, and a condition variable
 * wakes the callers. A dialled session has its own reader task, while a listener's single reader
 * finds or creates sessions by source address and conv. Timers and readers hold weak pointers, so
 * a session ends when its last strong reference goes.
 */
#include "tunnel/transport/kcp/kcp.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "base/crypto.h"
#include "base/sync.h"
#include "tunnel/transport/kcp/arq.h"
#include "tunnel/transport/kcp/fec.h"

namespace tunnel::transport::kcp {
namespace {

using base::Error;
using base::Result;

inline constexpr base::Kind ErrLinkDead{"kcp: peer stopped acknowledging"};

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Must live in a shared_ptr, because timer callbacks take weak_from_this. mu_ guards the ARQ, the
// codec, the flags and the deadlines. The callbacks wired up in the constructor run inside arq_
// and dec_ calls, with mu_ already held, so they must not lock it.
class SessionImpl : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<base::net::PacketConn> conn, uint32_t conv, base::net::AddrPort remote,
              const Options& o)
      : conn_(std::move(conn)), remote_(std::move(remote)), raddr_(remote_),
        clock_(o.clock ? o.clock : &base::RealClock()), opts_(o),
        arq_(conv, [this](std::span<const uint8_t> b) { Output(b); }),
        enc_([this](std::span<const uint8_t> b) { Send(b); }),
        dec_(o.mtu, [this](std::span<const uint8_t> b) { arq_.Input(b); }) {
    // The FEC bytes come out of the datagram's budget: an mtu of 1350 leaves 1342 for KCP, and the
    // 8 bytes of overhead bring a full datagram back to 1350.
    size_t overhead = o.fec ? kFecOverhead : 0;
    arq_.SetMtu(o.mtu - overhead);
    arq_.SetNoDelay(o.no_delay, static_cast<uint32_t>(o.interval.Milliseconds()), o.fast_resend,
                    !o.congestion_control);
    arq_.SetWindows(o.send_window, o.receive_window);
    arq_.SetStream(o.stream);
    if (const auto* u = dynamic_cast<const base::net::UDPAddr*>(&conn_->LocalAddr())) laddr_ = *u;
  }
  // A session dropped without Close still stops its timer and lets go of its socket.
  ~SessionImpl() override { (void)SessionImpl::Close(); }

  // Kept apart from the constructor, where weak_from_this is still empty and the timer callback
  // would find no session.
  void Start() {
    std::lock_guard lock(mu_);
    arq_.Update(Now());
    Schedule();
  }

  // One datagram from the peer.
  void Input(std::span<const uint8_t> d) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    arq_.SetClock(Now());
    // Called whether or not opts_.fec is set, since dec_ hands plain KCP straight on.
    dec_.Input(d);
    if (opts_.ack_no_delay) arq_.Flush();
    // Wakes readers for new data and writers for window space that acknowledgements may have
    // freed.
    cv_.notify_all();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return std::unexpected(OpErr("read", base::ErrClosed));
      // Checked before the dead link and the deadline, so data that has already arrived can still
      // be read after either; a closed session gives up its data at once.
      if (arq_.Readable()) break;
      if (dead_) return std::unexpected(OpErr("read", ErrLinkDead));
      if (Expired(read_deadline_)) return std::unexpected(OpErr("read", base::net::NewTimeoutError()));
      // The wait has no timeout of its own. The timer set in SetDeadlineOf wakes it, so deadlines
      // follow clock_ even when that is not the real clock.
      cv_.wait(lock);
    }
    size_t n = arq_.Read(buf);
    // A small buffer may leave data behind, so another waiting reader gets its turn.
    if (arq_.Readable()) cv_.notify_all();
    return n;
  }

  using Conn::Write;
  // Returns once all data is queued, not when it is acknowledged. Large input goes in by pieces as
  // the window opens, so an error part way through leaves the earlier pieces queued. Empty data
  // succeeds without any check.
  Error Write(std::span<const uint8_t> data) override {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      if (closed_) return OpErr("write", base::ErrClosed);
      if (dead_) return OpErr("write", ErrLinkDead);
      if (Expired(write_deadline_)) return OpErr("write", base::net::NewTimeoutError());
      size_t waiting = arq_.WaitSnd();
      if (waiting >= arq_.SndWnd()) {
        cv_.wait(lock);
        continue;
      }
      // Fills just the free part of the window: with 120 of 128 segments waiting and an Mss of
      // 1318, 8 * 1318 = 10544 bytes go in. waiting is below SndWnd here, so the subtraction can't
      // wrap.
      size_t room = (arq_.SndWnd() - waiting) * arq_.Mss();
      size_t n = std::min(room, data.size());
      arq_.Send(data.first(n));
      data = data.subspan(n);
      if (!opts_.write_delay) arq_.Flush();
    }
    return {};
  }

  Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      // Later calls return early, so the hook runs once, and a Tick that gets the lock after this
      // point neither sends nor rearms the timer.
      closed_ = true;
      cv_.notify_all();
    }
    // Both run without mu_. The hook may wait for the reader task, which can itself be waiting for
    // mu_ in Input, so holding the lock here would deadlock.
    if (stop_timer_) stop_timer_();
    if (on_close_) on_close_();
    return {};
  }

  const base::net::Addr& LocalAddr() const override { return laddr_; }
  const base::net::Addr& RemoteAddr() const override { return raddr_; }
  Error SetReadDeadline(base::Time t) override { return SetDeadlineOf(read_deadline_, t); }
  Error SetWriteDeadline(base::Time t) override { return SetDeadlineOf(write_deadline_, t); }

  Stats GetStats() const override {
    std::lock_guard lock(mu_);
    const auto& a = arq_.Counters();
    const auto& f = dec_.Counters();
    return Stats{.retransmits = a.retransmits, .fast_resends = a.fast_resends,
                 .fec_recovered = f.recovered, .dropped = a.dropped + f.dropped};
  }
  uint32_t Conv() const override { return arq_.Conv(); }

  std::function<void()> on_close_;

 private:
  // The cut to 32 bits wraps after about 49.7 days, which is why the ARQ compares times by signed
  // difference. Steady time keeps wall-clock changes out of the round trips.
  uint32_t Now() { return static_cast<uint32_t>(clock_->Steady().Milliseconds()); }

  Error OpErr(const char* op, Error err) const {
    // NOLINTNEXTLINE
    return Error(std::make_shared<base::net::OpError>(op, "udp", laddr_.String(), raddr_.String(), std::move(err)));
  }

  // A zero deadline means none; one equal to the current time has already expired.
  bool Expired(base::Time deadline) const { return !deadline.IsZero() && !clock_->Now().Before(deadline); }

  Error SetDeadlineOf(base::Time& field, base::Time t) {
    std::lock_guard lock(mu_);
    field = t;
    // Blocked calls recheck at once, which covers a deadline that was cleared or already lies in
    // the past.
    cv_.notify_all();
    if (!t.IsZero()) {
      std::weak_ptr<SessionImpl> weak = weak_from_this();
      // An earlier deadline's timer is not cancelled. When it fires it only causes a recheck
      // against the current field, so it can't end a call too soon.
      clock_->AfterFunc(t.Sub(clock_->Now()), [weak] {
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mu_);
          s->cv_.notify_all();
        }
      });
    }
    return {};
  }

  // Arms a single shot, which Tick renews. Called with mu_ held.
  void Schedule() {
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    stop_timer_ = clock_->AfterFunc(opts_.interval, [weak] {
      if (auto s = weak.lock()) s->Tick();
    });
  }

  void Tick() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    arq_.Update(Now());
    // dead_ is never reset. The wake-up below lets blocked calls return ErrLinkDead, and the timer
    // is not armed again.
    if (arq_.Dead()) dead_ = true;
    cv_.notify_all();
    if (!dead_) Schedule();
  }

  void Output(std::span<const uint8_t> kcp) {
    if (opts_.fec) enc_.Encode(kcp);
    else Send(kcp);
  }
  // A failed send is treated like a lost datagram, which the ARQ's retransmission covers.
  void Send(std::span<const uint8_t> datagram) { (void)conn_->WriteTo(datagram, remote_); }

  std::shared_ptr<base::net::PacketConn> conn_;
  base::net::AddrPort remote_;
  base::net::UDPAddr laddr_, raddr_;
  base::Clock* clock_;
  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Arq arq_;
  FecEncoder enc_;
  FecDecoder dec_;
  bool closed_ = false, dead_ = false;
  base::Time read_deadline_, write_deadline_;
  base::StopFunc stop_timer_;
};

// Reads a socket that carries one session.
void ServeOne(std::shared_ptr<base::net::PacketConn> conn, std::weak_ptr<SessionImpl> weak,
              base::net::AddrPort remote, std::shared_ptr<base::WaitGroup> done) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = conn->ReadFrom(buf);
    // Locked anew for each datagram, so a reader blocked in ReadFrom doesn't keep the session
    // alive. Closing the session makes ReadFrom fail, which ends the loop.
    auto s = weak.lock();
    if (!s || !r) break;
    if (r->second == remote) s->Input(std::span<const uint8_t>(buf).first(r->first));
  }
  done->Done();
}

// The host a source address is counted as by a listener's per-host bound: an IPv4 address (an
// IPv4-mapped one too) is one host, and an IPv6 address counts as its /64, the network one host
// is routinely given whole and can send from any address of. A link-local address (fe80::/10)
// is one host with its zone: every link shares fe80::/64 among all of its peers.
base::net::IP HostOf(const base::net::IP& ip) {
  const base::net::IP a = ip.Unmap();
  if (a.Is4() || a.IsLinkLocalUnicast()) return a;
  return base::net::Prefix(a, 64).Masked().Addr();
}

class KcpListener : public base::net::Listener {
 public:
  KcpListener(std::shared_ptr<base::net::PacketConn> conn, Options o)
      : conn_(std::move(conn)), opts_(o),
        accept_(base::net::InternalListenerOptions{.network = "udp", .address = conn_->LocalAddr().String()}) {}

  // Runs until the socket fails or is closed, then closes accept_ so that waiting Accept calls
  // return.
  void Serve() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = conn_->ReadFrom(buf);
      if (!r) break;
      Route(std::span<const uint8_t>(buf).first(r->first), r->second);
    }
    (void)accept_.Close();
  }

  Result<std::shared_ptr<base::net::Conn>> Accept() override { return accept_.Accept(); }
  Error Close() override {
    (void)accept_.Close();
    // Ends Serve's loop. Accepted sessions send through this same socket, so they lose it too.
    return conn_->Close();
  }
  const base::net::Addr& Addr() const override { return conn_->LocalAddr(); }
  std::weak_ptr<KcpListener> self_;

 private:
  void Route(std::span<const uint8_t> d, const base::net::AddrPort& from) {
    bool data = true;
    size_t at = 0;
    // With FEC, conv and the command sit behind the 8 bytes of header and size field. The flag
    // test has already ensured the 6 bytes read here.
    if (opts_.fec && HasFecHeader(d)) {
      data = d[4] == (kFecData & 0xFF) && d[5] == 0;
      at = kFecOverhead;
    }
    std::shared_ptr<SessionImpl> s;
    if (data) {
      // Only a well-formed first segment may start a session.
      if (d.size() < at + kHeaderSize || d[at + 4] < kCmdPush || d[at + 4] > kCmdTell) return;
      uint32_t conv = Get32(d.data() + at);
      std::unique_lock lock(mu_);
      Key key{HostOf(from.Addr()), from.Addr(), from.Port(), conv};
      auto it = sessions_.find(key);
      // An entry whose session is gone yields null and is handled like an unknown key.
      if (it != sessions_.end()) s = it->second.lock();
      if (!s) {
        if (!RoomFor(from)) return;
        s = std::make_shared<SessionImpl>(conn_, conv, from, opts_);
        std::weak_ptr<KcpListener> weak = self_;
        s->on_close_ = [weak, key] {
          if (auto l = weak.lock()) {
            std::lock_guard lk(l->mu_);
            l->sessions_.erase(key);
          }
        };
        sessions_[key] = s;
        // Released before the session runs: if PutConn fails, Close calls the hook above, which
        // locks this same mutex.
        lock.unlock();
        s->Start();
        // Fed before the session is queued, so data in the first datagram can be ready when Accept
        // returns it.
        s->Input(d);
        if (accept_.PutConn(s)) (void)s->Close();
        return;
      }
    } else {
      // Parity goes to the sessions of this address; none, and it is dropped.
      std::lock_guard lock(mu_);
      // Parity bytes hold no readable conv, so the scan starts at conv 0 for this address and
      // stops at the first live session.
      for (auto it = sessions_.lower_bound({HostOf(from.Addr()), from.Addr(), from.Port(), 0});
           it != sessions_.end() && std::get<1>(it->first) == from.Addr() &&
           std::get<2>(it->first) == from.Port();
           ++it) {
        s = it->second.lock();
        if (s) break;
      }
    }
    // Both branches have released the listener's mu_ by now, so a busy session doesn't hold that
    // lock.
    if (s) s->Input(d);
  }

  // Whether one more session from the source stays within the bounds: of its host (HostOf), its
  // IP and port, and in all. Under mu_.
  bool RoomFor(const base::net::AddrPort& from) {
    if (sessions_.size() >= opts_.max_sessions) return false;
    const base::net::IP host = HostOf(from.Addr());
    size_t from_host = 0, from_addr = 0;
    // Walks just this host's run of keys, relying on a default IP sorting first. With the default
    // bounds, a host with 15 live sessions, 4 of them from this port, is refused by the address
    // bound although 15 is below 16.
    for (auto it = sessions_.lower_bound({host, base::net::IP(), 0, 0});
         it != sessions_.end() && std::get<0>(it->first) == host; ++it) {
      if (it->second.expired()) continue;
      ++from_host;
      if (std::get<1>(it->first) == from.Addr() && std::get<2>(it->first) == from.Port()) {
        ++from_addr;
      }
    }
    return from_host < opts_.max_sessions_per_ip && from_addr < opts_.max_sessions_per_address;
  }

  // A session's source host (HostOf), IP, port and conversation: the sessions of one host sort
  // together, and those of one address within them.
  using Key = std::tuple<base::net::IP, base::net::IP, uint16_t, uint32_t>;

  std::shared_ptr<base::net::PacketConn> conn_;
  Options opts_;
  base::net::InternalListener accept_;
  std::mutex mu_;
  // Weak, so the map doesn't keep a dropped session alive; its destructor calls Close, whose hook
  // erases the entry.
  std::map<Key, std::weak_ptr<SessionImpl>> sessions_;
};

Result<std::shared_ptr<Session>> Start(std::shared_ptr<base::net::PacketConn> conn, uint32_t conv,
                                       const base::net::AddrPort& remote, bool owns, const Options& o) {
  auto s = std::make_shared<SessionImpl>(conn, conv, remote, o);
  auto done = std::make_shared<base::WaitGroup>();
  // Counted before the task starts, so a Wait in the hook can't return ahead of the reader.
  done->Add(1);
  // Set before the reader and the timer start. It captures the socket but not the session, which
  // would otherwise own itself.
  s->on_close_ = [conn, owns, done] {
    if (owns) {
      (void)conn->Close();
      return;
    }
    // Wake the reader without closing a socket that is not ours, then leave it as it was.
    (void)conn->SetReadDeadline(base::Time::FromUnix(1, 0));
    // The deadline may be cleared only after the reader has left; otherwise it could go on taking
    // datagrams from a socket that belongs to the caller.
    done->Wait();
    (void)conn->SetReadDeadline(base::Time{});
  };
  std::weak_ptr<SessionImpl> weak = s;
  base::Go("kcp-read", [conn, weak, remote, done] { ServeOne(conn, weak, remote, done); });
  s->Start();
  return std::shared_ptr<Session>(s);
}

}  // namespace

Result<std::shared_ptr<Session>> NewConn(std::shared_ptr<base::net::PacketConn> conn, uint32_t conv,
                                         const base::net::AddrPort& remote, bool owns_socket,
                                         const Options& options) {
  return Start(std::move(conn), conv, remote, owns_socket, options);
}

Result<std::shared_ptr<Session>> Dial(const base::Context& ctx, std::string_view address, const Options& options) {
  if (Error err = ctx.Err()) return std::unexpected(err);
  // This connection serves only to turn the address into an IP and port.
  auto dialed = base::net::Dialer{}.DialContext(ctx, "udp", address);
  if (!dialed) return std::unexpected(dialed.error());
  const auto* raddr = dynamic_cast<const base::net::UDPAddr*>(&(*dialed)->RemoteAddr());
  if (raddr == nullptr) return std::unexpected(base::NewError("kcp: dial " + std::string(address) + ": no UDP peer"));
  base::net::AddrPort remote = raddr->AddrPort();
  (void)(*dialed)->Close();
  // An unconnected socket of the dialled address's family, so that WriteTo works.
  auto sock = base::net::ListenUDP(remote.Addr().Is4() ? "udp4" : "udp6", remote.Addr().Is4() ? "0.0.0.0:0" : "[::]:0");
  if (!sock) return std::unexpected(sock.error());
  if (options.read_buffer > 0) (void)(*sock)->SetReadBuffer(options.read_buffer);
  if (options.write_buffer > 0) (void)(*sock)->SetWriteBuffer(options.write_buffer);
  uint8_t rnd[4];
  if (Error err = base::RandomBytes(rnd)) return std::unexpected(err);
  return Start(*sock, Get32(rnd), remote, true, options);
}

std::shared_ptr<base::net::Listener> NewListener(std::shared_ptr<base::net::PacketConn> conn, const Options& options) {
  auto l = std::make_shared<KcpListener>(std::move(conn), options);
  // Must be set before Serve runs, because Route copies it into each session's close hook.
  l->self_ = l;
  // The task owns a reference, so the listener lives until its socket is closed or fails, even if
  // the caller drops it.
  base::Go("kcp-listen", [l] { l->Serve(); });
  return l;
}

Result<std::shared_ptr<base::net::Listener>> Listen(std::string_view address, const Options& options) {
  auto sock = base::net::ListenUDP("udp", address);
  if (!sock) return std::unexpected(sock.error());
  // Failure to resize a buffer is ignored, and listening goes on with the size the system gave.
  if (options.read_buffer > 0) (void)(*sock)->SetReadBuffer(options.read_buffer);
  if (options.write_buffer > 0) (void)(*sock)->SetWriteBuffer(options.write_buffer);
  return NewListener(*sock, options);
}

}  // namespace tunnel::transport::kcp
