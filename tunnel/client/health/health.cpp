/*
 * Checks a local origin again and again on one task and reports only the changes of its health.
 * NewMonitor turns the configuration into a monitor with its defaults filled in, and Start
 * launches the worker, which runs one check under a timeout, updates the failure count and the
 * status, and sleeps for the interval. A monitor begins as not healthy, so the first success is
 * reported, while failures before it are only logged. The count and the status are touched by that
 * task alone and need no lock; Stop reaches it through the context.
 */
#include "tunnel/client/health/health.h"

#include "base/format.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::client::health {

namespace {

base::Duration secondsOr(int64_t seconds, base::Duration fallback) {
  return seconds > 0 ? base::kSecond * seconds : fallback;
}

// One client for every monitor of the process: no proxy, no redirect followed.
base::http::Client& checkClient() {
  // Never deleted, so a check still running while the process exits cannot meet a destroyed
  // client.
  static base::http::Client* client = new base::http::Client();
  return *client;
}

// A child of parent that ends once timeout has passed on clock. On a clock other than the real
// one the timer is an AfterFunc, so that a waiting check shows as a timer, not a sleeper.
std::pair<base::Context, base::CancelFunc> withCheckTimeout(const base::Context& parent,
                                                            base::Clock& clock,
                                                            base::Duration timeout) {
  if (&clock == &base::RealClock()) return base::WithTimeout(parent, timeout);
  auto [ctx, cancel] = base::WithCancel(parent);
  base::StopFunc stop = clock.AfterFunc(timeout, cancel);
  // Stopping the timer matters as much as the cancel: without it every quick check would leave a
  // timer pending on the clock until its timeout passed.
  return {ctx, [cancel = cancel, stop] {
            (void)stop();
            cancel();
          }};
}

}  // namespace

Monitor::Monitor(std::string checkType, base::Duration interval, base::Duration timeout,
                 int64_t maxFailedTimes, std::string addr, std::string url,
                 base::http::Header header, base::Clock& clock)
    : checkType(std::move(checkType)), interval(interval), timeout(timeout),
      maxFailedTimes(maxFailedTimes), addr(std::move(addr)), url(std::move(url)),
      header(std::move(header)), clock_(clock) {}

std::shared_ptr<Monitor> NewMonitor(const base::Context& ctx,
                                    const config::v1::HealthCheckConfig& cfg, std::string addr,
                                    std::function<void()> statusNormalFn,
                                    std::function<void()> statusFailedFn, base::Clock& clock) {
  std::string url;
  if (cfg.Type == "http" && !cfg.Path.empty()) {
    url = "http://" + addr;
    if (cfg.Path[0] != '/') url += "/";
    url += cfg.Path;
  }
  base::http::Header header;
  for (const auto& h : cfg.HTTPHeaders) header.Set(h.Name, h.Value);
  // The constructor is private, so std::make_shared cannot reach it.
  auto m = std::shared_ptr<Monitor>(new Monitor(
      cfg.Type, secondsOr(cfg.IntervalSeconds, base::kSecond * 10),
      secondsOr(cfg.TimeoutSeconds, base::kSecond * 3), cfg.MaxFailed > 0 ? cfg.MaxFailed : 1,
      std::move(addr), std::move(url), std::move(header), clock));
  m->statusNormalFn = std::move(statusNormalFn);
  m->statusFailedFn = std::move(statusFailedFn);
  std::tie(m->ctx, m->cancel) = base::WithCancel(ctx);
  return m;
}

void Monitor::Start() {
  // Counted before the task starts, so that a Stop right after Start cannot find the group empty
  // and return early.
  running_->Add(1);
  // The task keeps the monitor alive through self and holds the group separately. It drops self
  // before Done, so its reference is gone when Stop returns, and the group is still valid even if
  // that was the last one.
  base::Go("health-check", [self = shared_from_this(), wg = running_]() mutable {
    self->checkWorker();
    self.reset();
    wg->Done();
  });
}

void Monitor::Stop() {
  cancel();
  // The check is cut short by the context, so this wait is brief; the callbacks never block.
  running_->Wait();
}

void Monitor::checkWorker() {
  auto xl = util::xlog::FromContextSafe(ctx);
  for (;;) {
    auto [checkCtx, checkCancel] = withCheckTimeout(ctx, clock_, timeout);
    base::Error err = doCheck(checkCtx);
    checkCancel();
    // Looked at before the result, so that a check cut short by Stop is not counted as a failure
    // of the origin.
    if (ctx.Err()) return;
    if (err) {
      xl->Warnf("do one health check failed: %v", err);
      ++failedTimes;
      // Only failures in a row count, as a success resets them: with a maximum of 3, two failures,
      // a success and two more failures report nothing. Once reported, statusOK is false and
      // further failures stay quiet.
      if (statusOK && failedTimes >= static_cast<uint64_t>(maxFailedTimes) && statusFailedFn) {
        xl->Warnf("health check status change to failed");
        statusOK = false;
        statusFailedFn();
      }
    } else {
      xl->Tracef("do one health check success");
      failedTimes = 0;
      // The status turns OK only here, so without a statusNormalFn it never does, and
      // statusFailedFn is then never called either.
      if (!statusOK && statusNormalFn) {
        xl->Infof("health check status change to success");
        statusOK = true;
        statusNormalFn();
      }
    }
    // Stop also ends the sleep: the task would end at its next check anyway.
    if (clock_.Sleep(ctx, interval)) return;
  }
}

// The parameter hides the member of the same name: the checks run under the context with the
// timeout, not the monitor's own.
base::Error Monitor::doCheck(const base::Context& ctx) {
  if (checkType == "tcp") return doTCPCheck(ctx);
  if (checkType == "http") return doHTTPCheck(ctx);
  return base::Errorf("error health check type");
}

base::Error Monitor::doTCPCheck(const base::Context& ctx) {
  // With no address there is nothing to dial, and the origin counts as healthy.
  if (addr.empty()) return {};
  base::net::Dialer dialer;
  auto conn = dialer.DialContext(ctx, "tcp", addr);
  if (!conn) return conn.error();
  (void)(*conn)->Close();
  return {};
}

base::Error Monitor::doHTTPCheck(const base::Context& ctx) {
  auto req = base::http::NewRequest(ctx, "GET", url);
  if (!req) return req.error();
  for (const auto& [name, values] : header) {
    // The host is a field of the request, not one of its headers, so a Host entry is taken out of
    // the list here.
    if (name == "Host") {
      if (!values.empty()) req->Host = values.front();
      continue;
    }
    for (const auto& v : values) req->Header.Add(name, v);
  }
  auto resp = checkClient().Do(*req);
  if (!resp) return resp.error();
  if (resp->Body) {
    uint8_t buf[4096];
    // The body is read to its end and thrown away. A read that fails midway only ends the loop;
    // the status alone decides the check.
    while (resp->Body->Read(buf)) {
    }
    (void)resp->Body->Close();
  }
  if (resp->StatusCode < 200 || resp->StatusCode >= 300) {
    return base::Errorf("do http health check, StatusCode is [%d] not 2xx", resp->StatusCode);
  }
  return {};
}

}  // namespace tunnel::client::health
