/*
 * Gives a visitor a direct UDP path to the proxied service. An attempt reads a session ID from the
 * work connection, learns its own addresses, trades them for the visitor's through the message
 * transporter, punches the hole and reports the outcome. It then stays in a KCP or QUIC accept
 * loop that passes each stream to the base proxy on a task of its own. Attempts share the context
 * that Close cancels and a mutex-guarded count that Close waits on until it reaches zero.
 */
#include "tunnel/client/proxy/xtcp.h"

#include "base/format.h"
#include "base/sync.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/nathole/nathole.h"
#include "tunnel/nathole/session.h"
#include "tunnel/transport/quic/quic.h"
#include "tunnel/transport/tls.h"
#include "tunnel/transport/yamux/yamux.h"
#include "tunnel/util/net/kcp.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::client::proxy {

constexpr base::Duration kExchangeTimeout = base::kSecond * 5;

// The context derives from the base proxy's, so the attempts stop when either that one ends or
// Close runs. Both arguments are already moved from when the body starts, which is why it reads
// the members.
XTCPProxy::XTCPProxy(std::shared_ptr<BaseProxy> base,
                     std::shared_ptr<config::v1::XTCPProxyConfig> cfg)
    : base_(std::move(base)), cfg_(std::move(cfg)) {
  secretKey_ = std::make_shared<const base::SecretBytes>(base::BytesOf(cfg_->Secretkey));
  std::tie(ctx_, cancel_) = base::WithCancel(base_->ctx);
  if (!cfg_->Transport.UseEncryption)
    base_->xl->Warnf(
        "xtcp proxy without useEncryption: its traffic over the punched hole is protected only by "
        "the network path");
}

base::Result<msg::NatHoleSid> readNatHoleSid(const base::Context& ctx, base::net::Conn& conn,
                                             std::string_view wire_protocol) {
  util::net::HandshakeGuard guard(ctx, conn);
  auto rw = msg::NewReadWriter(conn, conn, wire_protocol == "v2" ? "v2" : "v1");
  msg::NatHoleSid sid;
  if (base::Error err = rw->ReadMsgInto(sid)) return std::unexpected(guard.Wrap(err));
  return sid;
}

// The cancel has to come before the wait: it is what wakes an attempt blocked in a read, an accept
// or the exchange, and without it the count might not reach zero. Calling this from inside
// InWorkConn would wait for the caller's own count and hang.
void XTCPProxy::Close() {
  base_->Close();
  cancel_();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

void XTCPProxy::InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m) {
  {
    std::lock_guard lock(mu_);
    ++active_;
  }
  // Declared before cleanup and so destroyed after it: the sockets are closed before the count
  // drops and Close can return. Notifying under the lock keeps Close from returning while
  // notify_all still uses idle_.
  struct Done {
    XTCPProxy* p;
    ~Done() {
      std::lock_guard lock(p->mu_);
      if (--p->active_ == 0) p->idle_.notify_all();
    }
  } done{this};
  auto& xl = *base_->xl;
  const auto& common = *base_->clientCfg;
  // The limit runs on the proxy's clock, which a test can move by hand, and derives from ctx_, so
  // Close ends the read early too.
  auto [readCtx, readDone] = base::WithClockTimeout(ctx_, *base_->clock, kNatHoleSidTimeout);
  auto sid = readNatHoleSid(readCtx, *conn, common.Transport.WireProtocol);
  readDone();
  if (!sid) {
    xl.Errorf("xtcp read from workConn error: %v", sid.error());
    (void)conn->Close();
    return;
  }
  xl.Tracef("nathole prepare start");
  // Without a NatTraversal section the assisted addresses stay enabled.
  const bool disable_assisted = cfg_->NatTraversal && cfg_->NatTraversal->DisableAssistedAddrs;
  auto prep = nathole::Prepare({common.NatHoleSTUNServer}, disable_assisted);
  if (!prep) {
    xl.Warnf("nathole prepare error: %v", prep.error());
    (void)conn->Close();
    return;
  }
  xl.Infof(
      "nathole prepare success, nat type: %s, behavior: %s, addresses: %v, assistedAddresses: %v",
      prep->NatType, prep->Behavior, prep->Addrs, prep->AssistedAddrs);
  auto listen_conn = prep->ListenConn;
  // The prepared socket and the work connection live as long as this attempt.
  struct Cleanup {
    std::shared_ptr<base::net::UDPConn> udp;
    std::shared_ptr<base::net::Conn> work;
    ~Cleanup() {
      (void)udp->Close();
      (void)work->Close();
    }
  } cleanup{listen_conn, conn};

  msg::NatHoleClient req;
  req.TransactionID = nathole::NewTransactionID(*base_->clock);
  // The name is qualified by the user: User alice and Name desk give alice.desk, while an empty
  // User leaves plain desk.
  req.ProxyName = common.User.empty() ? cfg_->Name : common.User + "." + cfg_->Name;
  req.Sid = sid->Sid;
  req.MappedAddrs = prep->Addrs;
  req.AssistedAddrs = prep->AssistedAddrs;
  // Copied out first because req is moved in the same call below, and the order in which arguments
  // are evaluated is not fixed.
  const std::string txid = req.TransactionID;
  xl.Tracef("nathole exchange info start");
  auto resp =
      nathole::ExchangeInfo(ctx_, *base_->msgTransporter, txid, std::move(req), kExchangeTimeout);
  if (!resp) {
    xl.Warnf("nathole exchange info error: %v", resp.error());
    return;
  }
  xl.Infof(
      "get natHoleRespMsg, sid [%s], protocol [%s], candidate address %v, assisted address %v, "
      "detectBehavior: %s",
      resp->Sid, resp->Protocol, resp->CandidateAddrs, resp->AssistedAddrs,
      nathole::FormatDetectBehavior(resp->DetectBehavior));
  auto hole = nathole::MakeHole(ctx_, listen_conn, *resp, secretKey_->span(), *base_->clock);
  if (!hole) {
    // From here on the outcome is reported under the session ID, failure as well as success. The
    // earlier exits have no response yet and just end the attempt.
    xl.Warnf("make hole error: %v", hole.error());
    (void)base_->msgTransporter->Send(msg::NatHoleReport{resp->Sid, false});
    return;
  }
  xl.Infof("establishing nat hole connection successful, sid [%s], remoteAddr [%s]", resp->Sid,
           hole->Peer.String());
  (void)base_->msgTransporter->Send(msg::NatHoleReport{resp->Sid, true});
  if (resp->Protocol == "kcp") {
    listenByKCP(hole->Conn, hole->Peer, m);
  } else {
    listenByQUIC(hole->Conn, hole->Peer, m);
  }
}

// Stacks KCP on the UDP socket and the multiplexer on KCP, then accepts streams until the session
// ends. A step that fails closes the layers built before it, and the normal exit closes them from
// the top down, so the session goes before the transport under it.
void XTCPProxy::listenByKCP(std::shared_ptr<base::net::UDPConn> conn,
                            const base::net::AddrPort& peer, const msg::StartWorkConn& m) {
  auto& xl = *base_->xl;
  auto udp = nathole::RedialConnected(conn, peer);
  if (!udp) {
    xl.Warnf("%v", udp.error());
    return;
  }
  auto kcp = util::net::NewKCPConnFromUDP(*udp, true, peer.String());
  if (!kcp) {
    xl.Warnf("create kcp connection from udp connection error: %v", kcp.error());
    (void)(*udp)->Close();
    return;
  }
  auto session = transport::yamux::Server(*kcp, nathole::HoleMuxConfig());
  if (!session) {
    xl.Errorf("create mux session error: %v", session.error());
    (void)(*kcp)->Close();
    (void)(*udp)->Close();
    return;
  }
  // The proxy's context ending (the control session is gone) ends the session too.
  auto stop = base::AfterFunc(ctx_, [s = *session] { (void)s->Close(); });
  for (;;) {
    auto stream = (*session)->AcceptStream();
    if (!stream) {
      xl.Errorf("accept connection error: %v", stream.error());
      break;
    }
    // The task owns what it uses: the base proxy, the stream, the key and its own copy of m, which
    // is a reference into InWorkConn's frame. It is not part of active_, so it may still run after
    // this loop, and even Close, has returned.
    base::Go("xtcp-stream", [b = base_, s = std::shared_ptr<base::net::Conn>(*stream), m,
                             key = secretKey_] { b->HandleTCPWorkConnection(s, m, key); });
  }
  // Withdraws the callback, which would otherwise keep the session referenced until ctx_ ends.
  stop();
  (void)(*session)->Close();
  (void)(*kcp)->Close();
  (void)(*udp)->Close();
}

// Listens on the punched socket itself, takes the first connection that comes from the peer and
// serves its streams until it ends. Both accept calls take ctx_, so no separate callback is needed
// to stop them.
void XTCPProxy::listenByQUIC(std::shared_ptr<base::net::UDPConn> conn,
                             const base::net::AddrPort& peer, const msg::StartWorkConn& m) {
  auto& xl = *base_->xl;
  auto tls = transport::NewServerTLSConfig("", "", "");
  if (!tls) {
    xl.Warnf("create tls config error: %v", tls.error());
    (void)conn->Close();
    return;
  }
  const auto& q = base_->clientCfg->Transport.QUIC;
  auto ln = transport::quic::Listen(
      conn, *tls,
      nathole::HoleQUICConfig(q.KeepalivePeriod, q.MaxIdleTimeout, q.MaxIncomingStreams));
  if (!ln) {
    xl.Warnf("dial quic error: %v", ln.error());
    (void)conn->Close();
    return;
  }
  // Only the peer the hole was punched with; others are refused and accepting goes on.
  std::shared_ptr<transport::quic::Connection> qc;
  for (;;) {
    auto c = (*ln)->Accept(ctx_);
    if (!c) {
      xl.Errorf("quic accept connection error: %v", c.error());
      (void)(*ln)->Close();
      return;
    }
    const auto* raddr = dynamic_cast<const base::net::UDPAddr*>(&(*c)->RemoteAddr());
    if (raddr != nullptr && raddr->AddrPort().Addr().Unmap() == peer.Addr().Unmap() &&
        raddr->AddrPort().Port() == peer.Port()) {
      qc = *c;
      break;
    }
    xl.Warnf("refuse quic connection from %s: the hole was made with %s",
             (*c)->RemoteAddr().String(), peer.String());
    (void)(*c)->CloseWithError(0, "");
  }
  // Accept is not called again from here on: one attempt serves one connection, and its end ends
  // the attempt.
  for (;;) {
    auto stream = qc->AcceptStream(ctx_);
    if (!stream) {
      xl.Debugf("quic accept stream error: %v", stream.error());
      break;
    }
    base::Go("xtcp-stream", [b = base_, s = std::shared_ptr<base::net::Conn>(*stream), m,
                             key = secretKey_] { b->HandleTCPWorkConnection(s, m, key); });
  }
  (void)qc->CloseWithError(0, "");
  (void)(*ln)->Close();
}

// Returns null for a configuration of another type; base is not moved from in that case.
std::shared_ptr<Proxy> NewXTCPProxy(std::shared_ptr<BaseProxy> base,
                                    std::shared_ptr<config::v1::ProxyConfigurer> cfg) {
  auto x = std::dynamic_pointer_cast<config::v1::XTCPProxyConfig>(cfg);
  if (!x) return nullptr;
  return std::make_shared<XTCPProxy>(std::move(base), std::move(x));
}

}  // namespace tunnel::client::proxy
