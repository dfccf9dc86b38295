// The xtcp visitor: reaches another client's xtcp proxy over a UDP hole punched with the
// server's help, running a tunnel session (KCP with the multiplexer, or QUIC) over it; each
// local connection becomes one stream. The tunnel is made on demand or kept open; a connection
// that finds no tunnel in time may be handed to a fall-back visitor.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/client/visitor/visitor.h"
#include "tunnel/transport/quic/quic.h"
#include "tunnel/transport/yamux/yamux.h"
#include "tunnel/util/limit/limit.h"

namespace tunnel::client::visitor {

inline constexpr base::Kind ErrNoTunnelSession{"no tunnel session"};

// Attempts to make a tunnel start at least this far apart.
inline constexpr base::Duration kTunnelAttemptSpacing = base::kSecond * 10;
// A connection waits at most this long for a tunnel, trying this often.
inline constexpr base::Duration kOpenTunnelTimeout = base::kSecond * 20;
inline constexpr base::Duration kOpenTunnelRetry = base::kMillisecond * 500;

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  // Drops the tunnel, if any.
  virtual void Close() = 0;
  // Builds the tunnel over the punched socket towards peer.
  virtual base::Error Init(std::shared_ptr<base::net::UDPConn> conn, const base::net::AddrPort& peer) = 0;
  // One stream of the tunnel; ErrNoTunnelSession without one.
  virtual base::Result<std::shared_ptr<base::net::Conn>> OpenConn(const base::Context& ctx) = 0;
};

class KCPTunnelSession : public TunnelSession {
 public:
  void Close() override;
  base::Error Init(std::shared_ptr<base::net::UDPConn> conn, const base::net::AddrPort& peer) override;
  base::Result<std::shared_ptr<base::net::Conn>> OpenConn(const base::Context& ctx) override;

 private:
  std::shared_ptr<transport::yamux::Session> session_;
  std::shared_ptr<base::net::Conn> kcp_;
  std::shared_ptr<base::net::UDPConn> lConn_;
  std::shared_mutex mu_;
};

class QUICTunnelSession : public TunnelSession {
 public:
  explicit QUICTunnelSession(std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg)
      : clientCfg_(std::move(clientCfg)) {}
  void Close() override;
  base::Error Init(std::shared_ptr<base::net::UDPConn> conn, const base::net::AddrPort& peer) override;
  base::Result<std::shared_ptr<base::net::Conn>> OpenConn(const base::Context& ctx) override;

 private:
  std::shared_ptr<transport::quic::Connection> session_;
  std::shared_ptr<base::net::UDPConn> listenConn_;
  std::shared_mutex mu_;
  std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg_;
};

class XTCPVisitor : public Visitor, public std::enable_shared_from_this<XTCPVisitor> {
 public:
  XTCPVisitor(std::shared_ptr<BaseVisitor> base, std::shared_ptr<config::v1::XTCPVisitorConfig> cfg);
  base::Error AcceptConn(std::shared_ptr<base::net::Conn> conn) override { return base_->AcceptConn(std::move(conn)); }
  void Close() override;
  base::Error Run() override;

  // One attempt of the start loop; makeNatHole unless replaced before Run.
  std::function<void()> makeNatHoleFn;
  // The session kind chosen at Run; replaceable before Run.
  std::shared_ptr<TunnelSession> session;

 private:
  void processTunnelStartEvents();
  void makeNatHole();
  base::Result<std::shared_ptr<base::net::Conn>> getTunnelConn(const base::Context& ctx);
  base::Result<std::shared_ptr<base::net::Conn>> openTunnel(const base::Context& ctx);
  void handleConn(std::shared_ptr<base::net::Conn> userConn);
  void keepTunnelOpenWorker();

  std::shared_ptr<BaseVisitor> base_;
  base::Chan<int> startTunnelCh_{0};
  std::shared_ptr<util::limit::Limiter> retryLimiter_;
  base::CancelFunc cancel_;
  base::Context ctx_;
  std::shared_ptr<config::v1::XTCPVisitorConfig> cfg_;
};

std::shared_ptr<Visitor> newXTCPVisitor(std::shared_ptr<BaseVisitor> base,
                                        std::shared_ptr<config::v1::VisitorConfigurer> cfg);

}  // namespace tunnel::client::visitor
