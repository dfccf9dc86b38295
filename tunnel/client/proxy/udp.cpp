#include "tunnel/client/proxy/udp.h"

#include "base/format.h"
#include "tunnel/msg/udp_packet_codec.h"
#include "tunnel/proto/udp/udp.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::client::proxy {

// One work connection of a UDP or SUDP proxy: the packet stream and its two queues.
struct UDPProxy::Stream {
  std::shared_ptr<base::net::Conn> workConn;  // the work connection as it arrived
  std::shared_ptr<base::net::Conn> conn;      // the wrapped stream, with the work connection's addresses
  std::shared_ptr<msg::ReadWriter> rw;
  base::Chan<msg::UDPPacket> readCh{kUDPQueueSize};
  base::Chan<msg::Message> sendCh{kUDPQueueSize};
  // Ends with the stream, so that its heartbeat does not linger.
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;
  bool closed = false;

  // Runs once: the stream (and with it the work connection), then the queues.
  void Close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    (void)conn->Close();
    readCh.Close();
    sendCh.Close();
    cancel();
  }
};

namespace {

using Stream = UDPProxy::Stream;

base::Result<base::net::AddrPort> resolveLocalAddr(const config::v1::ProxyBaseConfig& cfg) {
  auto addr = resolveTCPAddr(base::net::JoinHostPort(cfg.LocalIP, std::to_string(cfg.LocalPort)));
  if (!addr) return std::unexpected(addr.error());
  return (*addr)->AddrPort();
}

std::string addrText(const std::optional<msg::UDPAddr>& a) { return a ? a->String() : ""; }

// Wraps the work connection and builds its packet read-writer; none after logging why.
std::shared_ptr<Stream> openStream(BaseProxy& b, std::shared_ptr<base::net::Conn> workConn,
                                   const base::Context& parent, bool sudp) {
  auto wrapped = b.wrapWorkConn(workConn, b.encryptionKey);
  if (!wrapped) {
    b.xl->Errorf("wrap work connection: %v", wrapped.error());
    return nullptr;
  }
  auto s = std::make_shared<Stream>();
  s->workConn = workConn;
  s->conn = util::net::WrapReadWriteCloserToConn(wrapped->Conn, workConn);
  auto rw = msg::NewUDPPacketReadWriter(*s->conn, *s->conn, b.clientCfg->Transport.WireProtocol,
                                        b.udpPacketCodec);
  if (!rw) {
    if (sudp) {
      b.xl->Errorf("create SUDP packet read writer: %v", rw.error());
    } else {
      b.xl->Errorf("create UDP packet read writer: %v", rw.error());
    }
    (void)wrapped->Conn->Close();
    return nullptr;
  }
  s->rw = *rw;
  std::tie(s->ctx, s->cancel) = base::WithCancel(parent);
  return s;
}

// The writer, reader and heartbeat tasks of a stream, and its forwarder. An SUDP stream ends as
// a whole when any of its tasks ends, and sees the proxy's close through proxyClosed.
void startStream(const std::shared_ptr<BaseProxy>& b, const std::shared_ptr<Stream>& s,
                 const base::net::AddrPort& localAddr, bool sudp, base::Context proxyClosed,
                 base::WaitGroup& tasks) {
  auto xl = b->xl;
  tasks.Go("udp-work-writer", [s, xl, sudp] {
    for (;;) {
      std::optional<msg::Message> m = s->sendCh.Recv();
      if (!m) break;
      if (std::holds_alternative<msg::Ping>(*m)) {
        xl->Tracef(sudp ? "kivc send ping message to kivc visitor" : "send ping message to udp workConn");
      } else if (const auto* p = std::get_if<msg::UDPPacket>(&*m)) {
        if (sudp) {
          xl->Tracef(
              "kivc send udp package to kivc visitor, [udp local: %v, remote: %v], [tcp work conn "
              "local: %v, remote: %v]",
              addrText(p->LocalAddr), addrText(p->RemoteAddr), s->workConn->LocalAddr().String(),
              s->workConn->RemoteAddr().String());
        } else {
          xl->Tracef("send udp package to workConn, len: %d", p->Content.size());
        }
      }
      if (base::Error err = s->rw->WriteMsg(*m)) {
        xl->Errorf(sudp ? "sudp work write error: %v" : "udp work write error: %v", err);
        break;
      }
    }
    if (sudp) s->Close();
    xl->Infof(sudp ? "writer goroutine for sudp work connection closed" : "writer goroutine for udp work connection closed");
  });

  tasks.Go("udp-work-reader", [s, xl, sudp, proxyClosed] {
    for (;;) {
      if (sudp && proxyClosed.Err()) {
        xl->Tracef("kivc sudp proxy is closed");
        s->Close();
        return;
      }
      msg::UDPPacket packet;
      if (base::Error err = s->rw->ReadMsgInto(packet)) {
        xl->Warnf(sudp ? "read from workConn for sudp error: %v" : "read from workConn for udp error: %v", err);
        if (sudp) s->Close();
        return;
      }
      if (!sudp) xl->Tracef("get udp package from workConn, len: %d", packet.Content.size());
      if (!s->readCh.Send(std::move(packet))) {
        if (sudp) {
          xl->Warnf("reader goroutine for sudp work connection closed: %v", base::Error(base::ErrClosed));
          s->Close();
        } else {
          xl->Infof("reader goroutine for udp work connection closed: %v", base::Error(base::ErrClosed));
        }
        return;
      }
    }
  });

  tasks.Go("udp-work-heartbeat", [s, xl, sudp, proxyClosed, clock = b->clock] {
    for (;;) {
      if (clock->Sleep(s->ctx, kUDPHeartbeatInterval)) {
        // The stream ended, or (SUDP) the proxy closed.
        if (sudp) {
          if (proxyClosed.Err()) xl->Tracef("kivc sudp proxy is closed");
          s->Close();
        } else {
          xl->Tracef("heartbeat goroutine for udp work connection closed");
        }
        return;
      }
      if (!s->sendCh.Send(msg::Ping{})) {
        if (sudp) {
          xl->Warnf("heartbeat goroutine for sudp work connection closed");
          s->Close();
        } else {
          xl->Tracef("heartbeat goroutine for udp work connection closed");
        }
        return;
      }
    }
  });

  int64_t size = b->clientCfg->UDPPacketSize > 0 ? b->clientCfg->UDPPacketSize : 1500;
  proto::udp::Forwarder(localAddr, s->readCh, s->sendCh, static_cast<size_t>(size),
                        b->baseCfg->Transport.ProxyProtocolVersion, {.clock = b->clock});
}

}  // namespace

base::Error UDPProxy::Run() {
  auto addr = resolveLocalAddr(*cfg_);
  if (!addr) return addr.error();
  std::lock_guard lock(mu_);
  localAddr_ = *addr;
  return {};
}

void UDPProxy::closeWorkConn() {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    s = std::exchange(workConn_, nullptr);
  }
  if (s) s->Close();
}

void UDPProxy::Close() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  closeWorkConn();
  tasks_.Wait();
}

void UDPProxy::InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn) {
  base_->xl->Infof("incoming a new work connection for udp proxy, %s", conn->RemoteAddr().String());
  // The previous connection, its queues and so its tasks end first.
  closeWorkConn();
  auto s = openStream(*base_, conn, base::Background(), false);
  if (!s) return;
  std::shared_ptr<Stream> old;
  {
    std::lock_guard lock(mu_);
    if (done_) {
      old = s;
    } else {
      // A connection installed meanwhile by a concurrent call is replaced as well.
      old = std::exchange(workConn_, s);
      closed_ = false;
      // Started under the lock, so that Close either sees the tasks or none start.
      startStream(base_, s, localAddr_, false, base::Background(), tasks_);
    }
  }
  if (old) old->Close();
}

SUDPProxy::SUDPProxy(std::shared_ptr<BaseProxy> base, std::shared_ptr<config::v1::SUDPProxyConfig> cfg)
    : base_(std::move(base)), cfg_(std::move(cfg)) {
  std::tie(closeCh_, close_) = base::WithCancel(base::Background());
}

base::Error SUDPProxy::Run() {
  auto addr = resolveLocalAddr(*cfg_);
  if (!addr) return addr.error();
  std::lock_guard lock(mu_);
  localAddr_ = *addr;
  return {};
}

void SUDPProxy::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closeCh_.Err()) close_();
  }
  tasks_.Wait();
}

void SUDPProxy::InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn) {
  base_->xl->Infof("incoming a new work connection for sudp proxy, %s", conn->RemoteAddr().String());
  auto s = openStream(*base_, conn, closeCh_, true);
  if (!s) return;
  std::lock_guard lock(mu_);
  if (closeCh_.Err()) {
    s->Close();
    return;
  }
  // Started under the lock, so that Close either sees the tasks or none start.
  startStream(base_, s, localAddr_, true, closeCh_, tasks_);
}

std::shared_ptr<Proxy> NewUDPProxy(std::shared_ptr<BaseProxy> base,
                                   std::shared_ptr<config::v1::ProxyConfigurer> cfg) {
  auto c = std::dynamic_pointer_cast<config::v1::UDPProxyConfig>(cfg);
  if (!c) return nullptr;
  return std::make_shared<UDPProxy>(std::move(base), std::move(c));
}

std::shared_ptr<Proxy> NewSUDPProxy(std::shared_ptr<BaseProxy> base,
                                    std::shared_ptr<config::v1::ProxyConfigurer> cfg) {
  auto c = std::dynamic_pointer_cast<config::v1::SUDPProxyConfig>(cfg);
  if (!c) return nullptr;
  return std::make_shared<SUDPProxy>(std::move(base), std::move(c));
}

}  // namespace tunnel::client::proxy
