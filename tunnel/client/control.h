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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  // Runs fn on a task of its own once the control has ended (at once when it has); no thread
  // waits meanwhile.
  base::StopFunc AfterDone(std::function<void()> fn) const {
    return base::AfterFunc(done_, std::move(fn));
  }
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
  void heartbeatWorker();
  void closeSession();
  // A request for a work connection: opened by a work task, unless maxUnanswered_ requests
  // are still unanswered (then dropped).
  void handleReqWorkConn();
  // On a work task: opens the connection and sends NewWorkConn, then waits for StartWorkConn
  // on the relay pool (or on a task of its own when the connection has no non-blocking
  // access). late: counted by the tracker as asked for while a drain admits.
  void openWorkConn(bool late);
  // What reading the StartWorkConn gave: the connection is closed on an error, else admitted
  // by the tracker and handed to the proxy manager. Without mayWait (on the relay pool), false
  // and nothing done when the admission is held by an update, a revocation or a drain.
  bool handOverWorkConn(const std::shared_ptr<msg::Conn>& conn, const base::Error& readErr,
                        msg::StartWorkConn start, bool late, bool mayWait);
  // The request is answered, or failed.
  void endWorkRequest(bool late);
  // Runs job(true) on one of at most kWorkConnTasks tasks, started as needed; job(false) when
  // none can be started, so that it lets go of what it holds.
  void runWorkJob(std::function<void(bool)> job);
  void workTask();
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
  // The dispatcher's clean-up and the heartbeat loops; GracefulClose waits for them.
  std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
  // Requests for work connections not yet answered with a StartWorkConn (waiting for a work
  // task, being opened, or waiting for the answer), at most maxUnanswered_; the connections
  // waiting for their answer, closed with the session; the work tasks and their jobs.
  std::mutex workMu_;
  size_t unanswered_ = 0;
  size_t maxUnanswered_ = 0;
  bool droppingRequests_ = false;
  bool workClosed_ = false;
  std::set<std::shared_ptr<msg::Conn>> waiting_;
  std::deque<std::function<void(bool)>> workJobs_;
  int workTasks_ = 0;
};

// Requests for work connections that may wait for their StartWorkConn at once, besides the
// configured pool. A waiting request holds no thread, only its stream, so the bound is set well
// above what a server asks for in normal use: the pool, plus every user connection of a burst
// (the data-path benchmark holds 1,000 open at once; the stand-in's edge pools up to 256 per
// session). Past it the server's requests are dropped, with a warning.
inline constexpr size_t kMaxUnansweredWorkConns = 4096;
// The tasks that open work connections and read their StartWorkConn, at most, per session.
inline constexpr int kWorkConnTasks = 64;
// Once the first byte of a StartWorkConn has come, the rest of it must follow within this.
inline constexpr base::Duration kStartWorkConnRestTimeout = base::kSecond * 10;

// How long a drain waits for the server to have read its withdrawal at most.
inline constexpr base::Duration kDrainHandoverWait = base::kSecond * 2;

// A control over session on ctx (which carries the service logger). Never fails.
base::Result<std::shared_ptr<Control>> NewControl(const base::Context& ctx,
                                                  std::shared_ptr<SessionContext> session,
                                                  ControlOptions options = {});

}  // namespace tunnel::client
