/*
 * Ends TLS on a work connection and carries the plain bytes to and from a local TCP service. The
 * factory builds the TLS context once, so a bad key pair fails at creation and not at the first
 * user, and all connections of the plugin share it.
 */
#include "tunnel/plugin/client/tls2raw.h"

#include "base/net/deadline.h"
#include "base/net/socket.h"
#include "tunnel/transport/tls.h"
#include "tunnel/util/io/io.h"
#include "tunnel/util/net/wrappers.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::plugin::client {

void TLS2RawPlugin::Handle(const base::Context& ctx, const ConnectionInfo& info) {
  auto xl = util::xlog::FromContextSafe(ctx);
  auto wrapped = util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
  auto tlsConn = base::net::TLSServer(wrapped, tlsConfig_);
  (void)tlsConn->SetDeadline(base::net::DeadlineIn(limits_.Handshake));
  // The deadline covers only the handshake. After success the zero time lifts it, or longer
  // sessions would be cut in the middle.
  if (base::Error err = tlsConn->Handshake(base::Background()); err) {
    xl->Warnf("tls handshake error: %v", err);
    (void)tlsConn->Close();
    return;
  }
  (void)tlsConn->SetDeadline(base::Time());
  base::net::Dialer dialer;
  // Dialled only after the handshake, so a client that fails it costs the local service no
  // connection.
  auto local = dialer.DialContext(base::Background(), "tcp", opts_.LocalAddr);
  if (!local) {
    xl->Warnf("dial to local addr error: %v", local.error());
    (void)tlsConn->Close();
    return;
  }
  // Goes straight to the local side before Join, because the PROXY protocol requires the header to
  // be the first bytes.
  if (info.ProxyProtocolHeader) {
    if (base::Error err = (*local)->Write(*info.ProxyProtocolHeader); err) {
      xl->Warnf("tls2raw write proxy protocol header to local conn error: %v", err);
      (void)(*local)->Close();
      (void)tlsConn->Close();
      return;
    }
  }
  (void)util::io::Join(tlsConn, *local);
}

base::Result<std::shared_ptr<Plugin>> NewTLS2RawPlugin(const PluginContext&,
                                                       const config::v1::ClientPluginOptions& options) {
  const auto& opts = dynamic_cast<const config::v1::TLS2RawPluginOptions&>(options);
  auto cfg = transport::NewServerTLSConfig(opts.CrtPath, opts.KeyPath, "");
  if (!cfg) return std::unexpected(cfg.error());
  auto ctx = base::net::TLSContext::NewServer(*cfg);
  if (!ctx) return std::unexpected(ctx.error());
  return std::make_shared<TLS2RawPlugin>(opts, *ctx);
}

}  // namespace tunnel::plugin::client
