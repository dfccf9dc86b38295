#include "tunnel/plugin/client/plugin.h"
#include "tunnel/util/xlog/xlog.h"
#include "tunnel/vnet/controller.h"

namespace tunnel::plugin::client {

base::Result<std::shared_ptr<Plugin>> NewVirtualNetPlugin(const PluginContext& pluginCtx,
                                                          const config::v1::ClientPluginOptions&) {
  return std::make_shared<VirtualNetPlugin>(pluginCtx);
}

void VirtualNetPlugin::Handle(const base::Context& ctx, const ConnectionInfo& info) {
  if (!pluginCtx_.VnetController) {
    // Left open, the link would hang on the peer's side with nothing reading it.
    util::xlog::FromContextSafe(ctx)->Warnf(
        "virtual_net: the virtual network is not running, closing the work connection");
    (void)info.Conn->Close();
    return;
  }
  std::shared_ptr<base::net::Conn> conn = info.Conn;
  {
    // Before the read loop starts, so that a link ending at once still finds itself here.
    std::lock_guard lock(mu_);
    if (!conns_) conns_.emplace();
    conns_->insert(conn);
  }
  pluginCtx_.VnetController->StartServerConnReadLoop(
      ctx, conn, [weak = weak_from_this(), conn] {
        if (auto self = weak.lock()) self->RemoveConn(conn);
      });
}

void VirtualNetPlugin::RemoveConn(const std::shared_ptr<base::net::Conn>& conn) {
  std::lock_guard lock(mu_);
  if (conns_) conns_->erase(conn);
}

base::Error VirtualNetPlugin::Close() {
  std::lock_guard lock(mu_);
  if (conns_) {
    for (const auto& c : *conns_) (void)c->Close();
    conns_.reset();
  }
  return {};
}

}  // namespace tunnel::plugin::client
