// The health monitor of a proxy's local origin: a TCP connect or an HTTP GET at a fixed interval,
// with callbacks when the origin turns healthy and when it turns unhealthy.
//
//   auto m = health::NewMonitor(ctx, cfg.HealthCheck, "127.0.0.1:8080", onHealthy, onFailed);
//   m->Start();
//   ...
//   m->Stop();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/sync.h"
#include "base/time.h"
#include "tunnel/config/v1/proxy.h"

namespace tunnel::client::health {

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  // Starts the check task: a check, then a sleep of the interval, over and over until Stop.
  void Start();
  // Ends the monitor's context: a running check is cut short and the task ends without
  // looking at its result. Returns once the task has ended; never call it from a callback.
  void Stop();

  // One check under ctx: nil when the origin is healthy.
  base::Error doCheck(const base::Context& ctx);

  const std::string checkType;
  const base::Duration interval;
  const base::Duration timeout;
  const int64_t maxFailedTimes;
  const std::string addr;
  const std::string url;
  const base::http::Header header;

 private:
  friend std::shared_ptr<Monitor> NewMonitor(const base::Context&,
                                             const config::v1::HealthCheckConfig&, std::string,
                                             std::function<void()>, std::function<void()>,
                                             base::Clock&);
  Monitor(std::string checkType, base::Duration interval, base::Duration timeout,
          int64_t maxFailedTimes, std::string addr, std::string url, base::http::Header header,
          base::Clock& clock);
  void checkWorker();
  base::Error doTCPCheck(const base::Context& ctx);
  base::Error doHTTPCheck(const base::Context& ctx);

  uint64_t failedTimes = 0;
  bool statusOK = false;
  std::function<void()> statusNormalFn;
  std::function<void()> statusFailedFn;
  base::Context ctx;
  base::CancelFunc cancel;
  base::Clock& clock_;
  std::shared_ptr<base::WaitGroup> running_ = std::make_shared<base::WaitGroup>();
};

// A monitor of addr ("host:port") by cfg: interval intervalSeconds (10 s when 0 or less),
// timeout timeoutSeconds (3 s), maxFailed (1); for "http" with a path, the URL "http://addr" +
// path (a "/" put in between when the path lacks one). Header names are put in canonical form,
// a later entry replacing an earlier one; a Host entry becomes the request's host. The HTTP check
// follows no redirect and uses no proxy; a status outside 200-299 fails with "do http health
// check, StatusCode is [%d] not 2xx". Timers and sleeps run on clock.
std::shared_ptr<Monitor> NewMonitor(const base::Context& ctx,
                                    const config::v1::HealthCheckConfig& cfg, std::string addr,
                                    std::function<void()> statusNormalFn,
                                    std::function<void()> statusFailedFn,
                                    base::Clock& clock = base::RealClock());

}  // namespace tunnel::client::health
