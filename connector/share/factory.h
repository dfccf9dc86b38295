// The tunnel session factory: turns one admission and a group's routes into a running tunnel
// group session logged in with the admission's token and run identifier. One factory serves
// every runner of a daemon; it is read-only after construction.
//
//   auto f = NewKIVSessionGroupFactory(common, clientVersion, "", base::Duration());
//   auto session = co_await (*f)->Start(ctx, admission, routes);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "connector/share/admission.h"
#include "connector/share/route.h"
#include "connector/share/session.h"
#include "tunnel/config/v1/common.h"

namespace connector::share {

// The observation period of a session when none is given.
inline constexpr base::Duration kDefaultReadyPoll = base::kMillisecond * 100;

struct KIVGroupFactoryConfig {
  std::shared_ptr<const tunnel::config::v1::ClientCommonConfig> Common;
  std::string ClientVersion;
  // Handed to the tunnel client as its configuration file path.
  std::string ConfigPath;
  // The observation period of every session.
  base::Duration ReadyPoll;
};

// What a factory runs on besides its configuration: the clock of its sessions and tunnel
// services, the executor of the session tasks, and a call made between building a session's
// service and starting it.
struct kivFactoryRuntime {
  base::Clock* clock = nullptr;
  base::Executor* executor = nullptr;
  std::function<void()> afterServiceBuilt;
};

struct AdmittedGroupConfig {
  tunnel::config::v1::ClientCommonConfig Common;
  ProxyList Proxies;
  std::vector<std::string> Names;
};

class KIVSessionGroupFactory final : public SessionGroupFactory, public routeValidator {
 public:
  // The transport preconditions of the routes over the factory's common configuration.
  base::Error ValidateRoutes(const std::vector<LocalHTTPRoute>& routes) const override;
  // The admitted common configuration and one proxy and name per route, in route order.
  base::Result<AdmittedGroupConfig> BuildConfig(const Admission& admission,
                                                const std::vector<GroupRoute>& routes) const;
  // A running session; ctx bounds the start only.
  base::Task<base::Result<std::shared_ptr<GroupServingSession>>> Start(
      base::Context ctx, Admission admission, std::vector<GroupRoute> routes) override;

  const KIVGroupFactoryConfig& config() const { return cfg; }

 private:
  friend base::Result<std::shared_ptr<KIVSessionGroupFactory>> NewKIVSessionGroupFactory(
      const tunnel::config::v1::ClientCommonConfig*, std::string, std::string, base::Duration,
      kivFactoryRuntime);
  KIVSessionGroupFactory(KIVGroupFactoryConfig cfg, kivFactoryRuntime runtime)
      : cfg(std::move(cfg)), runtime_(std::move(runtime)) {}

  base::Result<std::shared_ptr<kivGroupSession>> startSession(const base::Context& ctx,
                                                              const Admission& admission,
                                                              const std::vector<GroupRoute>& routes)
      const;

  const KIVGroupFactoryConfig cfg;
  const kivFactoryRuntime runtime_;
};

// A factory over its own copy of common: TLS on unless switched off, certificate verification
// on for an encrypted transport, a ready poll of 100 ms for 0 or less. A transport without
// encryption is refused: the admission token would travel in the clear. Registers the private
// named-pipe plugin type with the tunnel client once per process.
base::Result<std::shared_ptr<KIVSessionGroupFactory>> NewKIVSessionGroupFactory(
    const tunnel::config::v1::ClientCommonConfig* common, std::string clientVersion,
    std::string configPath, base::Duration readyPoll, kivFactoryRuntime runtime = {});

}  // namespace connector::share
