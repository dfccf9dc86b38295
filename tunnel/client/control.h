// One logged-in control session: the dispatcher over the control stream, the work connections
// the server asks for, the proxy manager and the tracker of that session, and heartbeats when
// they are configured. A control is never reused: when its control stream ends it tears itself
// down and Done becomes ready.
//
//   auto ctl = client::NewControl(ctx, session);
//   (*ctl)->Run(proxies, visitors);
//   (*ctl)->Done().Wait();
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "tunnel/client/proxy/manager.h"
#include "tunnel/client/session.h"
#include "tunnel/client/tracker.h"
#include "tunnel/client/visitor/manager.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/msg/dispatcher.h"
#include "tunnel/policy/security.h"
#include "tunnel/transport/message.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::client {

struct ControlOptions {
  // Timers of heartbeats, graceful closes and proxies; the real clock when none.
  base::Clock* clock = nullptr;
  std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures;
};

class Control : public std::enable_shared_from_this<Control> {
 public:
  ~Control();
  // Starts the worker, then hands the proxies and visitors to their managers. Returns at once.
  void Run(const std::vector<std::shared_ptr<config::v1::ProxyConfigurer>>& proxies,
           const std::vector<std::shared_ptr<config::v1::VisitorConfigurer>>& visitors);
  void SetInWorkConnCallback(proxy::InWorkConnCallback cb);
  // Ready once the control has ended.
  base::DoneSignal Done() const { return done_.Done(); }
  // Withdraws and stops the proxies at once; live work connections keep flowing for d, then
  // the session closes. Blocks for d when it is positive, and until the control's tasks ended.
  base::Error GracefulClose(base::Duration d);
  base::Error Close() { return GracefulClose(base::Duration()); }
  // Withdraws the proxies, serves the work connections the server asked for until it has read
  // the withdrawal (a Ping answered after it, bounded by kDrainHandoverWait), then refuses new
  // ones and waits until the tracked ones are gone (nil), ctx ends (its error) or the session
  // closed ("use of closed network connection"); then closes.
  base::Error Drain(const base::Context& ctx);
  // Revokes the proxy's work connections when the manager holds that proxy.
  void CloseProxyConnections(const std::string& name);
  // "control is draining" while the tracker drains; otherwise hands the lists on.
  base::Error UpdateAllConfigurer(
      const std::vector<std::shared_ptr<config::v1::ProxyConfigurer>>& proxies,
      const std::vector<std::shared_ptr<config::v1::VisitorConfigurer>>& visitors);
  // A new connection to the server through the session's message connector.
  base::Result<std::shared_ptr<msg::Conn>> connectServer();

  const std::shared_ptr<proxy::Manager>& proxyManager() const { return pm_; }
  visitor::Manager& visitorManager() { return *vm_; }
  const std::shared_ptr<SessionContext>& sessionContext() const { return sessionCtx_; }

 private:
  friend base::Result<std::shared_ptr<Control>> NewControl(const base::Context&,
                                                           std::shared_ptr<SessionContext>,
                                                           ControlOptions);
  Control() = default;
  void registerMsgHandlers();
  void worker();
  void heartbeatWorker();
  void closeSession();
  // late: counted by the tracker as asked for while a drain admits.
  void handleReqWorkConn(bool late);
  void handleNewProxyResp(const msg::Message& m);
  void handleNatHoleResp(const msg::Message& m);
  void handlePong(const msg::Message& m);
  // Sends a Ping (authenticated when the session's auth wants it); *seq, when given, becomes
  // its number among the Pings sent. Only the authentication's error is returned.
  base::Error sendPing(uint64_t* seq);
  // Waits for the Pong of a Ping sent now, or until ctx or the control ends.
  base::Error awaitPong(const base::Context& ctx);
  std::string stripUser(const std::string& name) const;

  base::Context ctx_;
  std::shared_ptr<util::xlog::Logger> xl_;
  std::shared_ptr<SessionContext> sessionCtx_;
  std::shared_ptr<proxy::Manager> pm_;
  std::shared_ptr<visitor::Manager> vm_;
  base::Context done_;
  base::CancelFunc raiseDone_;
  workConnTracker workConnections_;
  std::mutex updateMu_;
  std::atomic<int64_t> lastPong_{0};  // steady nanoseconds
  // Pings sent and Pongs read (the server answers each Ping in order), and a channel closed
  // and replaced at each Pong.
  std::mutex pingSendMu_;
  std::mutex pingMu_;
  uint64_t pingsSent_ = 0;
  uint64_t pongsRead_ = 0;
  base::Chan<int> pongRead_;
  std::shared_ptr<transport::MessageTransporter> msgTransporter_;
  std::shared_ptr<msg::Dispatcher> msgDispatcher_;
  base::Clock* clock_ = nullptr;
  // The worker and heartbeat tasks; GracefulClose waits for them.
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
};

// How long a drain waits for the server to have read its withdrawal at most.
inline constexpr base::Duration kDrainHandoverWait = base::kSecond * 2;

// A control over session on ctx (which carries the service logger). Never fails.
base::Result<std::shared_ptr<Control>> NewControl(const base::Context& ctx,
                                                  std::shared_ptr<SessionContext> session,
                                                  ControlOptions options = {});

}  // namespace tunnel::client
