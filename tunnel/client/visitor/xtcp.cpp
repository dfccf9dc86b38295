/*
 * Reaches a proxy through a punched UDP hole and opens one stream of a shared tunnel session for
 * each user connection. User connections and the keep-open task ask for a stream through
 * getTunnelConn; when that fails, it drops the session and signals the start task, which punches a
 * hole and initialises the session anew. Nobody is told when the tunnel is ready: openTunnel
 * simply tries again until it gets a stream or runs out of time. The session object is therefore
 * the meeting point of these tasks and guards its own state with a lock. Run must set up the
 * context and session before it starts a task, and Close ends them all through that context.
 */
#include "tunnel/client/visitor/xtcp.h"

#include <mutex>

#include "base/format.h"
#include "tunnel/auth/auth.h"
#include "tunnel/nathole/nathole.h"
#include "tunnel/nathole/session.h"
#include "tunnel/transport/tls.h"
#include "tunnel/util/io/io.h"
#include "tunnel/util/net/kcp.h"

namespace tunnel::client::visitor {

// Applied to the precheck and to the address exchange separately, so together they may take ten
// seconds.
constexpr base::Duration kNatHoleExchangeTimeout = base::kSecond * 5;

// ---- KCP ----

base::Error KCPTunnelSession::Init(std::shared_ptr<base::net::UDPConn> conn, const base::net::AddrPort& peer) {
  // Built in layers: KCP on the redialled UDP socket, the multiplexer on KCP. A failing layer
  // closes those already made, topmost first.
  auto udp = nathole::RedialConnected(conn, peer);
  if (!udp) return udp.error();
  auto kcp = util::net::NewKCPConnFromUDP(*udp, true, peer.String());
  if (!kcp) {
    (void)(*udp)->Close();
    return base::Errorf("create kcp connection from udp connection error: %w", kcp.error());
  }
  auto mux = transport::yamux::Client(*kcp, nathole::HoleMuxConfig());
  if (!mux) {
    (void)(*kcp)->Close();
    (void)(*udp)->Close();
    return base::Errorf("initial client session error: %w", mux.error());
  }
  // Locked only to store the finished layers. While they are being built, OpenConn finds no
  // session and answers at once instead of waiting.
  std::unique_lock lock(mu_);
  session_ = *mux;
  kcp_ = *kcp;
  lConn_ = *udp;
  return {};
}

base::Result<std::shared_ptr<base::net::Conn>> KCPTunnelSession::OpenConn(const base::Context&) {
  // Shared, so streams can be opened side by side, while Close waits until none is being opened.
  std::shared_lock lock(mu_);
  if (!session_) return std::unexpected(base::Error(ErrNoTunnelSession));
  auto s = session_->OpenStream();
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<base::net::Conn>(*s);
}

void KCPTunnelSession::Close() {
  std::unique_lock lock(mu_);
  // Closed from the top layer down, then reset, so that OpenConn answers ErrNoTunnelSession
  // afterwards. getTunnelConn also calls this when there is no tunnel, hence the null checks.
  if (session_) (void)session_->Close();
  if (kcp_) (void)kcp_->Close();
  if (lConn_) (void)lConn_->Close();
  session_.reset();
  kcp_.reset();
  lConn_.reset();
}

// ---- QUIC ----

base::Error QUICTunnelSession::Init(std::shared_ptr<base::net::UDPConn> conn, const base::net::AddrPort& peer) {
  // The peer presents a fresh self-signed certificate: there is nothing to verify it against.
  auto tls = transport::NewClientTLSConfig("", "", "", peer.String());
  if (!tls) return base::Errorf("create tls config error: %w", tls.error());
  const auto& q = clientCfg_->Transport.QUIC;
  auto qc = transport::quic::DialPacketConn(base::Background(), conn, peer, *tls,
                                            nathole::HoleQUICConfig(q.KeepalivePeriod, q.MaxIdleTimeout,
                                                                    q.MaxIncomingStreams));
  if (!qc) return base::Errorf("dial quic error: %w", qc.error());
  std::unique_lock lock(mu_);
  session_ = *qc;
  // Kept because the QUIC connection runs on this socket, which Close must shut down as well.
  listenConn_ = std::move(conn);
  return {};
}

base::Result<std::shared_ptr<base::net::Conn>> QUICTunnelSession::OpenConn(const base::Context& ctx) {
  std::shared_lock lock(mu_);
  if (!session_) return std::unexpected(base::Error(ErrNoTunnelSession));
  auto s = session_->OpenStream(ctx);
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<base::net::Conn>(*s);
}

void QUICTunnelSession::Close() {
  std::unique_lock lock(mu_);
  // The session goes before its socket: closing a QUIC connection tells the peer with a packet
  // that still needs the socket.
  if (session_) (void)session_->CloseWithError(0, "");
  if (listenConn_) (void)listenConn_->Close();
  session_.reset();
  listenConn_.reset();
}

// ---- the visitor ----

XTCPVisitor::XTCPVisitor(std::shared_ptr<BaseVisitor> base, std::shared_ptr<config::v1::XTCPVisitorConfig> cfg)
    : base_(std::move(base)), cfg_(std::move(cfg)) {
  if (!cfg_->Transport.UseEncryption)
    base_->xl->Warnf("xtcp visitor without useEncryption: its traffic over the punched hole is protected only by "
                     "the network path");
}

base::Error XTCPVisitor::Run() {
  auto self = shared_from_this();
  auto [ctx, cancel] = base::WithCancel(base_->ctx);
  // Set before any task starts, because the tasks read ctx_ without a lock.
  ctx_ = ctx;
  cancel_ = cancel;
  if (!session) {
    // Any protocol other than "kcp" gets QUIC.
    if (cfg_->Protocol == "kcp") {
      session = std::make_shared<KCPTunnelSession>();
    } else {
      session = std::make_shared<QUICTunnelSession>(base_->clientCfg);
    }
  }
  // The function is stored in the visitor itself, so a strong reference here would be a cycle that
  // keeps the visitor alive for good.
  if (!makeNatHoleFn) makeNatHoleFn = [w = std::weak_ptr<XTCPVisitor>(self)] {
      if (auto v = w.lock()) v->makeNatHole();
    };
  auto handler = [self](std::shared_ptr<base::net::Conn> c) { self->handleConn(std::move(c)); };
  if (cfg_->BindPort > 0) {
    auto l = base::net::Listen("tcp", joinBindAddr(cfg_->BindAddr, cfg_->BindPort));
    if (!l) return l.error();
    base_->l = *l;
    base_->acceptLoop(*l, "xtcp local", handler);
  }
  base_->acceptLoop(base_->internalLn, "xtcp internal", handler);
  base::Go("xtcp-start", [self] { self->processTunnelStartEvents(); });
  if (cfg_->KeepTunnelOpen) {
    // The limiter refills evenly and allows a burst of the full hourly count. With the default of
    // 8 that is 8/3600 per second, one token every 450 seconds, after up to 8 in a row.
    const int64_t n = cfg_->MaxRetriesAnHour > 0 ? cfg_->MaxRetriesAnHour : 8;
    retryLimiter_ = std::make_shared<util::limit::Limiter>(static_cast<double>(n) / 3600.0, n, *base_->clock);
    base::Go("xtcp-keep-open", [self] { self->keepTunnelOpenWorker(); });
  }
  if (base_->plugin) base_->plugin->Start();
  return {};
}

void XTCPVisitor::Close() {
  // Held throughout, so two Close calls cannot overlap. The accept loops end first and bring in no
  // more users; cancelling then wakes the tasks and the connections waiting for a tunnel; the
  // tunnel itself goes last.
  std::unique_lock lock(base_->mu);
  base_->Close();
  if (cancel_) cancel_();
  if (session) session->Close();
}

// Handles one request at a time. An attempt that took 3 seconds is followed by a 7-second pause,
// one that took 12 by none. The channel has no buffer, so a TrySend during the attempt or the
// pause is dropped, while a blocking Send waits for the next round.
void XTCPVisitor::processTunnelStartEvents() {
  auto& clock = *base_->clock;
  for (;;) {
    if (!startTunnelCh_.Recv(ctx_)) return;
    const base::Duration start = clock.Steady();
    makeNatHoleFn();
    const base::Duration took = clock.Steady() - start;
    if (took < kTunnelAttemptSpacing && clock.Sleep(ctx_, kTunnelAttemptSpacing - took)) return;
  }
}

void XTCPVisitor::makeNatHole() {
  auto& xl = *base_->xl;
  const std::string proxyName = base_->targetProxyName(*cfg_);
  xl.Tracef("makeNatHole start");
  auto transporter = base_->helper->MsgTransporter();
  // Failing here costs little: Prepare has not yet opened a socket. Once it has, each failing step
  // below must close the socket before returning.
  if (base::Error err = nathole::PreCheck(ctx_, *transporter, proxyName, kNatHoleExchangeTimeout, *base_->clock)) {
    xl.Warnf("nathole precheck error: %v", err);
    return;
  }
  xl.Tracef("nathole prepare start");
  // Assisted addresses are used unless the configuration has a NAT traversal section that turns
  // them off.
  const bool disable_assisted = cfg_->NatTraversal && cfg_->NatTraversal->DisableAssistedAddrs;
  auto prep = nathole::Prepare({base_->clientCfg->NatHoleSTUNServer}, disable_assisted);
  if (!prep) {
    xl.Warnf("nathole prepare error: %v", prep.error());
    return;
  }
  xl.Infof("nathole prepare success, nat type: %s, behavior: %s, addresses: %v, assistedAddresses: %v", prep->NatType,
           prep->Behavior, prep->Addrs, prep->AssistedAddrs);
  msg::NatHoleVisitor req;
  req.TransactionID = nathole::NewTransactionID(*base_->clock);
  req.ProxyName = proxyName;
  req.Protocol = cfg_->Protocol;
  req.Timestamp = base_->clock->Now().Unix();
  // Signed with the timestamp stored in the request, not with a second clock reading, so that the
  // two agree.
  req.SignKey = auth::GetAuthKey(cfg_->SecretKey, req.Timestamp);
  req.MappedAddrs = prep->Addrs;
  req.AssistedAddrs = prep->AssistedAddrs;
  // Copied because the call below moves req away while it also needs the ID.
  const std::string txid = req.TransactionID;
  xl.Tracef("nathole exchange info start");
  auto resp = nathole::ExchangeInfo(ctx_, *transporter, txid, std::move(req), kNatHoleExchangeTimeout);
  if (!resp) {
    (void)prep->ListenConn->Close();
    xl.Warnf("nathole exchange info error: %v", resp.error());
    return;
  }
  xl.Infof("get natHoleRespMsg, sid [%s], protocol [%s], candidate address %v, assisted address %v, detectBehavior: %s",
           resp->Sid, resp->Protocol, resp->CandidateAddrs, resp->AssistedAddrs,
           nathole::FormatDetectBehavior(resp->DetectBehavior));
  auto hole = nathole::MakeHole(ctx_, prep->ListenConn, *resp, base::BytesOf(cfg_->SecretKey), *base_->clock);
  if (!hole) {
    (void)prep->ListenConn->Close();
    xl.Warnf("make hole error: %v", hole.error());
    return;
  }
  xl.Infof("establishing nat hole connection successful, sid [%s], remoteAddr [%s]", resp->Sid, hole->Peer.String());
  // Success makes the tunnel visible to the waiting connections, which pick it up on their next
  // try. A failed Init stores nothing, so the punched socket is closed here.
  if (base::Error err = session->Init(hole->Conn, hole->Peer)) {
    (void)hole->Conn->Close();
    xl.Warnf("init tunnel session error: %v", err);
  }
}

base::Result<std::shared_ptr<base::net::Conn>> XTCPVisitor::getTunnelConn(const base::Context& ctx) {
  auto c = session->OpenConn(ctx);
  if (c) return c;
  // Any failure counts as a dead tunnel, not only a missing one, so the next attempt starts from a
  // clean state. The signal does not block and may be lost while an attempt is running; callers
  // make up for that by asking again.
  session->Close();
  (void)startTunnelCh_.TrySend(1);
  return c;
}

base::Result<std::shared_ptr<base::net::Conn>> XTCPVisitor::openTunnel(const base::Context& ctx) {
  auto& clock = *base_->clock;
  // Derived from ctx, so the earlier limit wins: a caller's limit of 1 second ends the wait after
  // 1 second, one of 30 seconds still after 20.
  auto [tctx, cancel] = base::WithClockTimeout(ctx, clock, kOpenTunnelTimeout);
  base::Error last;
  for (;;) {
    auto c = getTunnelConn(tctx);
    if (c) {
      cancel();
      return c;
    }
    // Having no session is the normal state while a hole is being punched, so it is not logged on
    // every retry.
    if (!base::Is(c.error(), ErrNoTunnelSession)) base_->xl->Warnf("get tunnel connection error: %v", c.error());
    // The first try comes before any wait, so an existing tunnel is used at once. Sleep fails when
    // tctx ends, which is the way out of the loop without a stream.
    if (clock.Sleep(tctx, kOpenTunnelRetry)) break;
  }
  // Read before cancel, so that it tells why the wait ended and not that it was cancelled here.
  base::Error err = tctx.Err();
  cancel();
  // A closed visitor takes precedence over a timeout.
  if (base::Error verr = ctx_.Err()) return std::unexpected(verr);
  if (base::Is(err, base::ErrDeadlineExceeded)) return std::unexpected(base::Errorf("open tunnel timeout"));
  return std::unexpected(err);
}

void XTCPVisitor::handleConn(std::shared_ptr<base::net::Conn> userConn) {
  auto& xl = *base_->xl;
  xl.Debugf("get a new xtcp user connection");
  base::Result<std::shared_ptr<base::net::Conn>> tunnel;
  if (!cfg_->FallbackTo.empty()) {
    auto [ctx, cancel] = base::WithClockTimeout(ctx_, *base_->clock, base::kMillisecond * cfg_->FallbackTimeoutMs);
    tunnel = openTunnel(ctx);
    cancel();
  } else {
    tunnel = openTunnel(ctx_);
  }
  if (!tunnel) {
    xl.Errorf("open tunnel error: %v", tunnel.error());
    if (!cfg_->FallbackTo.empty()) {
      xl.Debugf("try to transfer connection to visitor: %s", cfg_->FallbackTo);
      base::Error err = base_->helper->TransferConn(cfg_->FallbackTo, userConn);
      // The other visitor owns the connection now, so it must not be closed here. If the transfer
      // fails, the user connection is closed with the tunnel's error, not the transfer's.
      if (!err) return;
      xl.Errorf("transfer connection to visitor %s error: %v", cfg_->FallbackTo, err);
    }
    closeUserConn(userConn, tunnel.error());
    return;
  }
  auto wrapped = base_->wrapVisitorConn(*tunnel, *cfg_);
  if (!wrapped) {
    xl.Errorf("%v", wrapped.error());
    (void)(*tunnel)->Close();
    closeUserConn(userConn, wrapped.error());
    return;
  }
  auto res = util::io::Join(userConn, wrapped->Conn);
  xl.Debugf("join connections closed");
  if (!res.Errors.empty()) xl.Tracef("join connections errors: %v", res.Errors);
  // Only after Join, which still uses the compression state.
  wrapped->Release();
  closeUserConn(userConn, {});
}

void XTCPVisitor::keepTunnelOpenWorker() {
  auto& clock = *base_->clock;
  const base::Duration interval = base::kSecond * (cfg_->MinRetryInterval > 0 ? cfg_->MinRetryInterval : 90);
  const base::Duration start = clock.Steady();
  // Blocks until the start task takes it, so the first tunnel is requested right away and not one
  // interval later.
  if (startTunnelCh_.Send(ctx_, 1)) return;
  // Ticks on a fixed grid; one that fell due while the task was busy fires at once, the rest
  // are dropped.
  int64_t tick = 1;
  for (;;) {
    const base::Duration due = start + interval * tick;
    const base::Duration now = clock.Steady();
    if (due > now && clock.Sleep(ctx_, due - now)) return;
    base_->xl->Debugf("keepTunnelOpenWorker try to check tunnel...");
    // The check is to open a stream and close it again. If that fails, getTunnelConn has already
    // asked for a new tunnel.
    auto c = getTunnelConn(ctx_);
    if (c) {
      base_->xl->Debugf("keepTunnelOpenWorker check success");
      (void)(*c)->Close();
    } else {
      base_->xl->Warnf("keepTunnelOpenWorker get tunnel connection error: %v", c.error());
      // Only failed checks use up a token. With none left, the task waits here, which delays the
      // next check and with it the next request.
      if (retryLimiter_->WaitN(ctx_, 1)) return;
    }
    ++tick;
    const base::Duration after = clock.Steady();
    // With a 90-second interval and a check that ends at 300 seconds, tick 2 (180) has passed, so
    // tick becomes 300/90 = 3. Its due time of 270 is past too, so one check runs at once, and the
    // next waits for 360.
    if (start + interval * tick <= after) tick = (after - start) / interval;
  }
}

std::shared_ptr<Visitor> newXTCPVisitor(std::shared_ptr<BaseVisitor> base,
                                        std::shared_ptr<config::v1::VisitorConfigurer> cfg) {
  // Null for a record of another type, as with the stcp and sudp factories.
  auto c = std::dynamic_pointer_cast<config::v1::XTCPVisitorConfig>(cfg);
  if (!c) return nullptr;
  return std::make_shared<XTCPVisitor>(std::move(base), std::move(c));
}

}  // namespace tunnel::client::visitor
