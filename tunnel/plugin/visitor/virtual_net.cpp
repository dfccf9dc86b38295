/*
 * Keeps a visitor linked to the virtual network with a loop that makes a pipe, registers one end
 * with the controller as the route's link and hands the other to the visitor. The loop then waits
 * for the visitor's end to close, and the close error decides how long it pauses before the next
 * round. Start runs the loop on a task of its own; Close cancels the context, which ends either
 * wait, and removes the route. The loop and Close share controllerConn_ under mu_, while
 * consecutiveErrors_ is touched by the loop alone.
 */
#include <algorithm>

#include "base/backoff.h"
#include "base/format.h"
#include "tunnel/plugin/visitor/plugin.h"
#include "tunnel/util/net/wrappers.h"
#include "tunnel/util/xlog/xlog.h"
#include "tunnel/vnet/controller.h"

namespace tunnel::plugin::visitor {

namespace {

constexpr base::Duration kCleanCloseDelay = base::kSecond * 10;
constexpr base::Duration kFirstErrorDelay = base::kSecond * 60;
constexpr base::Duration kMaxErrorDelay = base::kSecond * 300;

}  // namespace

base::Result<std::shared_ptr<Plugin>> NewVirtualNetPlugin(const PluginContext& pluginCtx,
                                                          const config::v1::VisitorPluginOptions& options) {
  const auto* opts = dynamic_cast<const config::v1::VirtualNetVisitorPluginOptions*>(&options);
  // Options of another type leave opts null and end in the same error as an empty destination.
  const std::string dest = opts != nullptr ? opts->DestinationIP : "";
  if (dest.empty()) return std::unexpected(base::Errorf("destinationIP is required"));
  auto ip = base::net::ParseIP(dest);
  if (!ip) return std::unexpected(base::Errorf("invalid destination IP address [%s]", dest));
  // An IPv4 address in its IPv6-mapped form becomes plain IPv4 here and so gets a /32 route, not a
  // /128.
  const base::net::IP host = ip->Unmap();
  return std::make_shared<VirtualNetPlugin>(pluginCtx, base::net::Prefix(host, host.Is4() ? 32 : 128));
}

// clock_ is chosen from the member, not from the parameter that was moved away; this works because
// pluginCtx_ is declared before clock_.
VirtualNetPlugin::VirtualNetPlugin(PluginContext pluginCtx, base::net::Prefix route)
    : pluginCtx_(std::move(pluginCtx)),
      routes_{std::move(route)},
      clock_(pluginCtx_.Clock != nullptr ? *pluginCtx_.Clock : base::RealClock()) {
  std::tie(ctx_, cancel_) = base::WithCancel(pluginCtx_.Ctx);
}

void VirtualNetPlugin::Start() {
  auto xl = util::xlog::FromContextSafe(pluginCtx_.Ctx);
  // With no controller the loop never starts, which is why run uses VnetController without a
  // check.
  if (!pluginCtx_.VnetController) return;
  xl->Infof("starting VirtualNetPlugin for visitor [%s], attempting to register routes for %s",
            pluginCtx_.Name, routes_.empty() ? std::string("unknown") : routes_[0].String());
  // The task's own reference keeps the plugin alive until run returns. The plugin must be held by
  // a shared_ptr, as NewVirtualNetPlugin makes it.
  base::Go("vnet visitor plugin", [self = shared_from_this()] { self->run(); });
}

void VirtualNetPlugin::run() {
  auto xl = util::xlog::FromContextSafe(ctx_);
  const std::string& name = pluginCtx_.Name;
  for (;;) {
    // Fires once, when the visitor's end of this link closes; it carries the close error.
    base::Chan<base::Error> closed(1);
    if (ctx_.Err()) {
      xl->Infof("VirtualNetPlugin run loop for visitor [%s] stopping (context cancelled before pipe creation).",
                name);
      cleanupControllerConn();
      return;
    }
    auto [controllerEnd, visitorEnd] = base::net::Pipe();
    {
      std::lock_guard lock(mu_);
      // Stored before the route is registered, so that Close, on another thread, can reach this
      // end.
      controllerConn_ = controllerEnd;
    }
    auto link = util::net::WrapCloseNotifyConn(
        visitorEnd, [closed](const base::Error& err) { (void)closed.TrySend(err); });
    xl->Infof("attempting to register client route for visitor [%s]", name);
    pluginCtx_.VnetController->RegisterClientRoute(ctx_, name, routes_, controllerEnd);
    xl->Infof("successfully registered client route for visitor [%s]. Starting connection handler with "
              "CloseNotifyConn.",
              name);
    if (pluginCtx_.SendConnToVisitor) pluginCtx_.SendConnToVisitor(link);

    // No value means the context was cancelled; a value that holds an empty error means the link
    // closed cleanly.
    auto err = closed.Recv(ctx_);
    if (!err) {
      xl->Infof("VirtualNetPlugin run loop stopping for visitor [%s] (context cancelled while waiting).", name);
      cleanupControllerConn();
      return;
    }
    base::Duration delay = kCleanCloseDelay;
    if (*err) {
      ++consecutiveErrors_;
      xl->Warnf("connection closed with error for visitor [%s] (consecutive errors: %d): %v", name,
                consecutiveErrors_, *err);
      // The counter has already been raised, so a first error gives Delay(1), 60 s. A fourth in a
      // row would give 480 s and is held at 300 s.
      delay = base::Backoff{.Initial = kFirstErrorDelay, .Max = kMaxErrorDelay}.Delay(
          consecutiveErrors_);
    } else if (consecutiveErrors_ > 0) {
      xl->Infof("connection closed normally for visitor [%s], resetting error counter (was %d)", name,
                consecutiveErrors_);
      consecutiveErrors_ = 0;
    } else {
      xl->Infof("connection closed normally for visitor [%s]", name);
    }
    // Closed before the pause, so the old end does not stay open for up to 300 s.
    cleanupControllerConn();
    xl->Infof("waiting %v before attempting reconnection for visitor [%s]...", delay, name);
    // An error means Close cancelled the pause; the controller's end is already closed, so there
    // is nothing left to clean up.
    if (clock_.Sleep(ctx_, delay)) {
      xl->Infof("VirtualNetPlugin reconnection delay interrupted for visitor [%s]", name);
      return;
    }
    xl->Infof("re-establishing virtual connection for visitor [%s]...", name);
  }
}

// Both the loop and Close come here; the reset under the lock makes the second call do nothing.
void VirtualNetPlugin::cleanupControllerConn() {
  std::lock_guard lock(mu_);
  if (controllerConn_) {
    util::xlog::FromContextSafe(ctx_)->Debugf("cleaning up controllerConn for visitor [%s]", pluginCtx_.Name);
    (void)controllerConn_->Close();
    controllerConn_.reset();
  }
}

base::Error VirtualNetPlugin::Close() {
  auto xl = util::xlog::FromContextSafe(ctx_);
  xl->Infof("closing VirtualNetPlugin for visitor [%s]", pluginCtx_.Name);
  // Cancelled before the cleanup below: closing the controller's end can end the link, and a loop
  // still running would take that for an ordinary close and link again.
  cancel_();
  if (pluginCtx_.VnetController) {
    pluginCtx_.VnetController->UnregisterClientRoute(pluginCtx_.Name);
    xl->Infof("unregistered client route for visitor [%s]", pluginCtx_.Name);
  }
  cleanupControllerConn();
  xl->Infof("finished cleaning up connections during close for visitor [%s]", pluginCtx_.Name);
  return {};
}

}  // namespace tunnel::plugin::visitor
