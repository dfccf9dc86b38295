/*
 * Turns a client configuration into connections to the tunnel server: streams of one QUIC
 * connection, streams of one yamux session over a dialled connection, or a separate dial per
 * Connect. Open settles the choice by setting quicConn_ or muxSession_, and Connect looks at which
 * is set, so with QUIC or tcpMux a successful Open has to come first. realConnect dials for both
 * the multiplexer and the plain case, putting TLS, the proxy and the protocol layers into one set
 * of options. The message connector sits on top and adds the wire protocol's framing to what
 * Connect returns.
 */
#include "tunnel/client/connector.h"

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/net/addr.h"
#include "base/net/tls.h"
#include "base/strings.h"
#include "tunnel/client/tracker.h"
#include "tunnel/msg/v2_read_writer.h"
#include "tunnel/proto/wire/wire.h"
#include "tunnel/transport/kcp/kcp.h"
#include "tunnel/transport/quic/quic.h"
#include "tunnel/transport/tls.h"
#include "tunnel/transport/yamux/yamux.h"
#include "tunnel/util/dial/dial.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::client {

namespace {

namespace v1 = config::v1;
namespace yamux = transport::yamux;

constexpr uint32_t kMuxMaxStreamWindow = 6 * 1024 * 1024;

std::atomic<bool> g_serverCertWarned{false};

// The exchange reads the old value and sets the flag in one step, so of two connectors racing here
// a single one sees false and logs.
void warnServerCertNotVerified(util::xlog::Logger& xl) {
  if (!g_serverCertWarned.exchange(true)) xl.Warnf(kServerCertNotVerified);
}

// "host:port", with an IPv6 host in brackets.
std::string serverAddress(const v1::ClientCommonConfig& cfg) {
  // A colon occurs in an IPv6 literal but not in a host name or IPv4 address: "::1" with port 7000
  // gives "[::1]:7000". ServerAddr must come without brackets, since a pair is added here.
  if (cfg.ServerAddr.find(':') != std::string::npos) {
    return base::Sprintf("[%s]:%d", cfg.ServerAddr, cfg.ServerPort);
  }
  return base::Sprintf("%s:%d", cfg.ServerAddr, cfg.ServerPort);
}

// The fallback is the bare ServerAddr, without the brackets and port that serverAddress adds.
std::string tlsServerName(const v1::ClientCommonConfig& cfg) {
  return cfg.Transport.TLS.ServerName.empty() ? cfg.ServerAddr : cfg.Transport.TLS.ServerName;
}

// A KCP session to addr.
base::Result<std::shared_ptr<base::net::Conn>> dialKCP(const v1::ClientCommonConfig&,
                                                       std::string_view target) {
  transport::kcp::Options o;  // FEC 10 + 3, windows 128 / 512, 20 ms, fast resend 2
  o.read_buffer = 4 << 20;
  o.write_buffer = 4 << 20;
  auto s = transport::kcp::Dial(base::Background(), target, o);
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<base::net::Conn>(*s);
}

// At most one of quicConn_ and muxSession_ is set. Open writes them without a lock, so it has to
// return before other tasks call Connect. Close leaves them set, so a later Connect gets the ended
// session's error instead of dialling anew.
class defaultConnectorImpl final : public Connector {
 public:
  defaultConnectorImpl(const base::Context& ctx, std::shared_ptr<const v1::ClientCommonConfig> cfg)
      : ctx_(ctx), cfg_(std::move(cfg)) {}
  ~defaultConnectorImpl() override { (void)Close(); }

  base::Error Open() override;
  base::Result<std::shared_ptr<base::net::Conn>> Connect() override;
  base::Error Close() override;

 private:
  base::Result<std::shared_ptr<base::net::Conn>> realConnect();
  // The QUIC transport: the connection every Connect opens a stream of.
  base::Error openQUIC();

  base::Context ctx_;
  std::shared_ptr<const v1::ClientCommonConfig> cfg_;
  std::shared_ptr<yamux::Session> muxSession_;
  std::shared_ptr<transport::quic::Connection> quicConn_;
  // A once_flag cannot be reset, so a connector serves one Open and Close cycle; another login
  // needs a new connector.
  std::once_flag closeOnce_;
};

base::Error defaultConnectorImpl::Open() {
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx_);
  const v1::ClientTransportConfig& t = cfg_->Transport;
  // QUIC is tested before TCPMux because it has streams of its own; the multiplexer setting has no
  // effect on it.
  if (base::EqualFold(t.Protocol, "quic")) return openQUIC();
  if (!t.TCPMux.value_or(false)) return {};

  auto conn = realConnect();
  if (!conn) return conn.error();
  // The addresses are taken as text now, so the failure callback holds copies and need not touch
  // the connection when it reports.
  const std::string local = (*conn)->LocalAddr().String();
  const std::string remote = (*conn)->RemoteAddr().String();
  auto wrapped = std::make_shared<transportErrorConn>(
      *conn, [xl, local, remote](std::string_view op, const base::Error& err) {
        xl->Warnf("TCP multiplexer transport %s failed (%s -> %s): %v", op, local, remote, err);
      });

  yamux::Config mux;
  mux.AcceptBacklog = 256;
  mux.EnableKeepAlive = true;
  mux.KeepAliveInterval = base::kSecond * t.TCPMuxKeepaliveInterval;
  mux.ConnectionWriteTimeout = base::kSecond * 10;
  mux.MaxStreamWindowSize = kMuxMaxStreamWindow;
  mux.StreamOpenTimeout = base::kSecond * 75;
  mux.StreamCloseTimeout = base::kSecond * 300;
  mux.LogOutput = std::make_shared<muxFailureWriter>(xl);
  auto session = yamux::Client(wrapped, std::move(mux));
  // No session has taken over the dialled connection, so it is closed here before the error is
  // returned.
  if (!session) {
    (void)wrapped->Close();
    return session.error();
  }
  muxSession_ = std::move(*session);
  return {};
}

base::Error defaultConnectorImpl::openQUIC() {
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx_);
  const v1::ClientTransportConfig& t = cfg_->Transport;
  const v1::TLSClientConfig& tlsCfg = t.TLS;
  // QUIC has TLS built in, so verification with Enable off is no error here, unlike in
  // realConnect. With both flags off, the configured files are not read and just the server name
  // is used.
  const bool withFiles = tlsCfg.Enable.value_or(false) || tlsCfg.VerifyServerCertificate;
  auto tls = withFiles ? transport::NewClientTLSConfig(tlsCfg.CertFile, tlsCfg.KeyFile,
                                                       tlsCfg.TrustedCaFile, tlsServerName(*cfg_))
                       : transport::NewClientTLSConfig("", "", "", tlsServerName(*cfg_));
  if (!tls) {
    xl->Warnf("fail to build tls configuration, err: %v", tls.error());
    return tls.error();
  }
  // The flag can only turn verification on; when it is false, the choice made by
  // NewClientTLSConfig stands.
  if (tlsCfg.VerifyServerCertificate) tls->InsecureSkipVerify = false;
  if (tls->InsecureSkipVerify) warnServerCertNotVerified(*xl);

  transport::quic::Config qc;
  qc.NextProtos = {std::string(transport::quic::kALPN)};
  qc.MaxIdleTimeout = base::kSecond * t.QUIC.MaxIdleTimeout;
  qc.MaxIncomingStreams = t.QUIC.MaxIncomingStreams;
  qc.KeepAlivePeriod = base::kSecond * t.QUIC.KeepalivePeriod;
  auto conn = transport::quic::Dial(ctx_, serverAddress(*cfg_), *tls, qc);
  if (!conn) return conn.error();
  quicConn_ = std::move(*conn);
  return {};
}

base::Result<std::shared_ptr<base::net::Conn>> defaultConnectorImpl::Connect() {
  if (quicConn_) {
    // The wait for the peer's stream credit is not bound to the connector's context.
    auto stream = quicConn_->OpenStream(base::Background());
    if (!stream) return std::unexpected(stream.error());
    return std::shared_ptr<base::net::Conn>(std::move(*stream));
  }
  if (muxSession_) {
    auto stream = muxSession_->OpenStream();
    if (!stream) return std::unexpected(stream.error());
    return std::shared_ptr<base::net::Conn>(std::move(*stream));
  }
  // A connection dialled here is not recorded in the connector, so Close does not end it; its
  // holder has to.
  return realConnect();
}

base::Error defaultConnectorImpl::Close() {
  // Concurrent callers wait until the first call has finished. The destructor calls Close too,
  // which then does nothing if the session was already ended.
  std::call_once(closeOnce_, [this] {
    if (quicConn_) (void)quicConn_->CloseWithError(0, "");
    // A normal go-away: the frames already queued, such as the control stream's last
    // messages, are written before the connection closes.
    if (muxSession_) (void)muxSession_->CloseWithGoAway(0);
  });
  return {};
}

base::Result<std::shared_ptr<base::net::Conn>> defaultConnectorImpl::realConnect() {
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx_);
  const v1::ClientTransportConfig& t = cfg_->Transport;
  const v1::TLSClientConfig& tlsCfg = t.TLS;

  // "wss" means TLS even when Enable is false. The comparison is exact, unlike the one for "quic"
  // in Open.
  const bool tlsWanted = tlsCfg.Enable.value_or(false) || t.Protocol == "wss";
  std::optional<base::net::TLSConfig> tls;
  // Asking for verification on a clear connection is refused instead of being ignored.
  if (!tlsWanted && tlsCfg.VerifyServerCertificate) {
    return std::unexpected(base::NewError("server certificate verification requires TLS"));
  }
  if (tlsWanted) {
    auto built = transport::NewClientTLSConfig(tlsCfg.CertFile, tlsCfg.KeyFile,
                                               tlsCfg.TrustedCaFile, tlsServerName(*cfg_));
    if (!built) {
      xl->Warnf("fail to build tls configuration, err: %v", built.error());
      return std::unexpected(built.error());
    }
    if (tlsCfg.VerifyServerCertificate) built->InsecureSkipVerify = false;
    if (built->InsecureSkipVerify) warnServerCertNotVerified(*xl);
    tls = std::move(*built);
  }

  auto proxy = util::dial::ParseProxyURL(t.ProxyURL);
  if (!proxy) {
    // The log line leaves out the URL, which can carry a user and password.
    xl->Errorf("fail to parse proxy url");
    return std::unexpected(proxy.error());
  }

  const std::string addr = serverAddress(*cfg_);
  // The layers receive a pointer to the local tls, which stays alive until DialContext has
  // returned.
  auto layers = util::dial::ServerLayers(
      {.Protocol = t.Protocol,
       .TLS = tls ? &*tls : nullptr,
       .DisableTLSFirstByte = tlsCfg.DisableCustomTLSFirstByte.value_or(false),
       .TargetAddress = addr,
       .TLSServerName = tlsServerName(*cfg_)});
  if (!layers) {
    xl->Warnf("fail to build tls configuration, err: %v", layers.error());
    return std::unexpected(layers.error());
  }

  util::dial::Options opts;
  opts.Timeout = base::kSecond * t.DialServerTimeout;
  opts.KeepAlive = base::kSecond * t.DialServerKeepAlive;
  if (!t.ConnectServerLocalIP.empty()) {
    // A value that is no IP literal, such as "localhost", is passed over and no local address is
    // set. Port 0 lets the system pick one.
    if (auto ip = base::net::ParseIP(t.ConnectServerLocalIP)) {
      opts.LocalAddr = base::net::AddrPort(*ip, 0);
    }
  }
  opts.Proxy = std::move(*proxy);
  opts.Layers = std::move(*layers);
  opts.OtherNetwork =
      [cfg = cfg_](const base::Context&, std::string_view network,
                   std::string_view target) -> base::Result<std::shared_ptr<base::net::Conn>> {
    if (network == "kcp") return dialKCP(*cfg, target);
    return std::unexpected(base::Error(util::dial::ErrUnsupportedNetwork));
  };
  return util::dial::DialContext(ctx_, util::dial::NetworkFor(t.Protocol), addr, opts);
}

class messageConnector final : public MessageConnector {
 public:
  messageConnector(std::shared_ptr<Connector> connector, std::string wire_protocol)
      : connector_(std::move(connector)), wireProtocol_(std::move(wire_protocol)) {}

  base::Error Close() override { return connector_->Close(); }

  base::Result<std::shared_ptr<msg::Conn>> Connect() override {
    auto conn = connector_->Connect();
    if (!conn) return std::unexpected(conn.error());
    // The match is exact: "V2" gets version 1 framing and no magic.
    if (wireProtocol_ != "v2") return msg::NewConn(*conn, nullptr);
    // The magic has to be the first bytes on the connection, so it goes out before the caller can
    // write. If that fails, the caller never sees the connection, so it is closed here.
    if (base::Error err = proto::wire::WriteMagic(**conn)) {
      (void)(*conn)->Close();
      return std::unexpected(err);
    }
    return msg::NewConn(*conn, msg::NewV2ReadWriter(**conn, **conn));
  }

 private:
  std::shared_ptr<Connector> connector_;
  std::string wireProtocol_;
};

}  // namespace

std::shared_ptr<Connector> NewConnector(const base::Context& ctx,
                                        std::shared_ptr<const config::v1::ClientCommonConfig> cfg) {
  return std::make_shared<defaultConnectorImpl>(ctx, std::move(cfg));
}

std::shared_ptr<MessageConnector> newMessageConnector(std::shared_ptr<Connector> connector,
                                                      std::string wire_protocol) {
  return std::make_shared<messageConnector>(std::move(connector), std::move(wire_protocol));
}

void resetServerCertWarningForTest() { g_serverCertWarned.store(false); }

}  // namespace tunnel::client
