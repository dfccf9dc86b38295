/*
 * Serves UDP users on a local socket and carries their packets over a visitor connection. A
 * forwarding task links the socket to two queues, and a dispatcher waits for a packet before it
 * opens a connection, so an idle visitor holds none. A worker then runs a reader and a sender on
 * that connection until both end, and the dispatcher waits for the next packet. Close gives one
 * shared signal and closes the socket and both queues, which ends the tasks.
 */
#include <algorithm>

#include "base/format.h"
#include "base/net/deadline.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/client/visitor/visitor.h"
#include "tunnel/msg/udp_packet_codec.h"
#include "tunnel/proto/udp/udp.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::client::visitor {

// What the tasks of an sudp visitor share; it outlives the visitor object while they run.
struct SUDPVisitor::State {
  // Given once by Close.
  base::Context checkCloseCh;
  // Whether this was given also serves as the visitor's closed flag.
  base::CancelFunc closeSignal;
  // Empty until Run has bound the socket, so Close has to check it.
  std::shared_ptr<base::net::UDPConn> udpConn;
  // Packets read from the visitor connection, on their way to the users.
  base::Chan<msg::UDPPacket> readCh{kSUDPQueueSize};
  // Packets on their way to the visitor connection. The dispatcher and the worker's sender both
  // receive from it, but not at once, since the dispatcher is blocked while a worker runs.
  base::Chan<msg::UDPPacket> sendCh{kSUDPQueueSize};
};

SUDPVisitor::SUDPVisitor(std::shared_ptr<BaseVisitor> base, std::shared_ptr<config::v1::SUDPVisitorConfig> cfg)
    : base_(std::move(base)), st_(std::make_shared<State>()), cfg_(std::move(cfg)) {
  std::tie(st_->checkCloseCh, st_->closeSignal) = base::WithCancel(base::Background());
}

SUDPVisitor::~SUDPVisitor() = default;

namespace {

// The UDP address of host and port: an IP literal as it is, a host name as its first IPv4
// address, else its first address.
base::Result<base::net::AddrPort> resolveUDPAddr(const std::string& host, int64_t port) {
  // Checked before the casts below, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) return std::unexpected(base::Errorf("invalid port %d", port));
  std::string_view h = host;
  // "[::1]" has five characters and becomes "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Every address, as a listener on ":port" takes it.
  if (h.empty()) return base::net::AddrPort(base::net::IP::IPv6Unspecified(), static_cast<uint16_t>(port));
  auto ips = base::net::DefaultResolver().LookupIP(base::Background(), "ip", h);
  if (!ips) return std::unexpected(ips.error());
  auto ip = std::find_if(ips->begin(), ips->end(), [](const base::net::IP& a) { return a.Is4(); });
  return base::net::AddrPort(ip != ips->end() ? *ip : ips->front(), static_cast<uint16_t>(port));
}

}  // namespace

// Resolves and binds before any task starts, so those errors go back to the caller and leave
// nothing running.
base::Error SUDPVisitor::Run() {
  auto ap = resolveUDPAddr(cfg_->BindAddr, cfg_->BindPort);
  if (!ap) return base::Errorf("sudp ResolveUDPAddr error: %v", ap.error());
  const std::string addr = ap->String();
  auto conn = base::net::ListenUDP("udp", addr);
  if (!conn) return base::Errorf("listen udp port %s error: %v", addr, conn.error());
  st_->udpConn = *conn;
  base_->xl->Infof("sudp start to work, listen on %s", addr);
  // The dispatcher calls methods of the visitor and so keeps it alive; the forwarding task needs
  // only the shared state.
  auto self = shared_from_this();
  base::Go("sudp-dispatcher", [self] { self->dispatcher(); });
  int64_t size = base_->clientCfg && base_->clientCfg->UDPPacketSize > 0 ? base_->clientCfg->UDPPacketSize : 1500;
  base::Go("sudp-forward", [st = st_, size, clock = base_->clock] {
    proto::udp::ForwardUserConn(st->udpConn, st->readCh, st->sendCh, static_cast<size_t>(size),
                                {.clock = clock});
  });
  return {};
}

void SUDPVisitor::dispatcher() {
  auto xl = base_->xl;
  for (;;) {
    std::optional<msg::UDPPacket> first;
    // Two ways to end: 0 is the close signal, and an empty first means that sendCh was closed.
    int which = base::Select(st_->checkCloseCh.Done(), base::OnRecv(st_->sendCh, &first));
    if (which == 0 || !first) {
      xl->Infof("kivc sudp visitor proxy is closed");
      return;
    }
    auto conn = getNewVisitorConn();
    if (!conn) {
      xl->Warnf("newVisitorConn to kivs error: %v, try to reconnect", conn.error());
      // The packet in hand is dropped. The next dial waits for another packet, so a failing server
      // is not dialed in a tight loop.
      continue;
    }
    worker(conn->first, std::move(first));
    // Release comes after worker has returned, when neither of its tasks uses the connection any
    // more.
    conn->second();
    if (st_->checkCloseCh.Err()) return;
  }
}

// Dials and wraps one connection. The caller receives the release function with it and must call
// it when done; if wrapping fails, the raw connection is closed here.
base::Result<std::pair<std::shared_ptr<base::net::Conn>, std::function<void()>>> SUDPVisitor::getNewVisitorConn() {
  auto raw = base_->dialRawVisitorConn(*cfg_);
  if (!raw) return std::unexpected(raw.error());
  auto wrapped = base_->wrapVisitorConn(*raw, *cfg_);
  if (!wrapped) {
    (void)(*raw)->Close();
    return std::unexpected(wrapped.error());
  }
  // The worker sets read deadlines, which needs a full Conn, so the wrapped stream is joined with
  // the raw connection again.
  std::shared_ptr<base::net::Conn> conn = util::net::WrapReadWriteCloserToConn(wrapped->Conn, *raw);
  return std::make_pair(conn, wrapped->Release);
}

// Returns only when both tasks are done, which is why they may capture locals by reference. Each
// task ends the other: the reader through stop, the sender by closing the connection.
void SUDPVisitor::worker(std::shared_ptr<base::net::Conn> conn, std::optional<msg::UDPPacket> first) {
  auto xl = base_->xl;
  xl->Debugf("starting sudp proxy worker");
  const std::string wire = base_->clientCfg ? base_->clientCfg->Transport.WireProtocol : "";
  auto rw = msg::NewUDPPacketReadWriter(*conn, *conn, wire, base_->helper->UDPPacketCodec());
  if (!rw) {
    xl->Errorf("create SUDP packet read writer: %v", rw.error());
    (void)conn->Close();
    return;
  }
  std::shared_ptr<msg::ReadWriter> packets = *rw;
  auto [stop, giveStop] = base::WithCancel(base::Background());
  auto st = st_;

  base::WaitGroup wg;
  // The deadline is set anew before each read, so the worker ends after kSUDPReadTimeout without
  // any message. A ping is otherwise ignored but restarts that time.
  wg.Go("sudp-reader", [&, giveStop = giveStop] {
    for (;;) {
      (void)conn->SetReadDeadline(base::net::DeadlineIn(kSUDPReadTimeout));
      auto m = packets->ReadMsg();
      if (!m) {
        xl->Warnf("read from workconn for user udp conn error: %v", m.error());
        break;
      }
      (void)conn->SetReadDeadline(base::Time());
      if (std::holds_alternative<msg::Ping>(*m)) {
        xl->Debugf("kivc visitor get ping message from kivc");
        continue;
      }
      auto* p = std::get_if<msg::UDPPacket>(&*m);
      if (p == nullptr) continue;
      // Taken now because the packet is moved away before the trace line.
      size_t n = p->Content.size();
      // Fails once Close has closed readCh.
      if (!st->readCh.Send(std::move(*p))) {
        xl->Infof("reader goroutine for udp work connection closed");
        break;
      }
      xl->Tracef("kivc visitor get udp packet from workConn, len: %d", n);
    }
    (void)conn->Close();
    // Wakes a sender that waits on an empty queue and would not notice the closed connection.
    giveStop();
  });
  wg.Go("sudp-sender", [&, stop = stop] {
    auto write = [&](const msg::UDPPacket& p) {
      if (auto err = packets->WriteMsg(p)) {
        xl->Warnf("sender goroutine for udp work connection closed: %v", err);
        return false;
      }
      xl->Tracef("send udp package to workConn, len: %d", p.Content.size());
      return true;
    };
    // The packet that caused the dial goes out ahead of those still queued, which keeps their
    // order.
    bool ok = !first || write(*first);
    while (ok) {
      std::optional<msg::UDPPacket> p;
      if (base::Select(stop.Done(), base::OnRecv(st->sendCh, &p)) == 0) break;
      if (!p) {
        xl->Infof("sender goroutine for udp work connection closed");
        break;
      }
      // After a failed write the loop ends, and the close below makes the reader's pending read
      // fail.
      ok = write(*p);
    }
    (void)conn->Close();
  });
  wg.Wait();
  giveStop();
  xl->Infof("sudp worker is closed");
}

// The check and the signal share one lock, so a second Close returns without closing the queues
// twice. The signal goes first, so tasks woken by the closes below find it already given.
void SUDPVisitor::Close() {
  std::unique_lock lock(base_->mu);
  if (st_->checkCloseCh.Err()) return;
  st_->closeSignal();
  base_->Close();
  if (st_->udpConn) (void)st_->udpConn->Close();
  st_->readCh.Close();
  st_->sendCh.Close();
}

}  // namespace tunnel::client::visitor
