/*
 * Joins each work connection to a new connection to a local Unix socket, sending the PROXY header
 * first if there is one. When a step before the join fails, the work connection is closed.
 */
#include "base/net/socket.h"
#include "tunnel/plugin/client/plugin.h"
#include "tunnel/util/io/io.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::plugin::client {

base::Result<std::shared_ptr<Plugin>> NewUnixDomainSocketPlugin(
    const PluginContext&, const config::v1::ClientPluginOptions& options) {
  const auto& opts = dynamic_cast<const config::v1::UnixDomainSocketPluginOptions&>(options);
  return std::make_shared<UnixDomainSocketPlugin>(opts.UnixPath);
}

void UnixDomainSocketPlugin::Handle(const base::Context& ctx, const ConnectionInfo& info) {
  base::net::Dialer dialer;
  auto local = dialer.DialContext(base::Background(), "unix", UnixAddr);
  if (!local) {
    // The path stays out of the log.
    auto xl = util::xlog::FromContextSafe(ctx);
    // Only the number is logged, as the error's own text could contain the path. Zero means that
    // no system error code was found.
    if (int code = base::ErrnoOf(local.error()); code != 0) {
      xl->Warnf("local Unix socket origin is unavailable (errno %d)", code);
    } else {
      xl->Warnf("local Unix socket origin is unavailable (unknown cause)");
    }
    (void)info.Conn->Close();
    return;
  }
  if (info.ProxyProtocolHeader) {
    // Write returns an error, so this branch is the failure case.
    if ((*local)->Write(*info.ProxyProtocolHeader)) {
      (void)(*local)->Close();
      (void)info.Conn->Close();
      return;
    }
  }
  (void)util::io::Join(*local, info.Conn);
}

}  // namespace tunnel::plugin::client
