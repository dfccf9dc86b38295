// The operations the share daemon's start-up reaches the platform through (the native runtime,
// the group factory, the service, the process's arguments, waits and a random source). Set once
// to the real implementations; tests replace them field by field and put them back with
// resetDaemonOps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/cli/api/config.h"
#include "apps/cli/api/sharing.h"
#include "apps/cli/connector/agent/resolve.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "connector/share/native_runtime.h"
#include "tunnel/config/v1/common.h"

namespace cli::local::daemon {

// Operations start-up reaches the platform through; set once to the real implementations and
// replaced field by field in tests.
struct daemonOperations {
  std::function<base::Result<connector::share::NativeRuntime>(
      const base::Context&, const connector::share::NativeRuntimeConfig&)>
      nativeRuntimeOpener;
  // (context, tunnel settings or null, service configuration or null, verify owner, the headless
  // share held in memory or null, runtime configuration) -> factory.
  std::function<base::Result<std::shared_ptr<ClosableGroupFactory>>(
      const base::Context&, const tunnel::config::v1::ClientCommonConfig*, const api::Config*, bool,
      state::LocalShare*, const connector::share::NativeRuntimeConfig&)>
      daemonGroupFactoryOpener;
  // Waits for the duration or the end of the context.
  std::function<void(const base::Context&, base::Duration)> pauseContext;
  // The process's arguments without the program name.
  std::function<std::vector<std::string>()> daemonProgramArguments;
  std::function<base::Result<agent::ResolvedResource>(
      const base::Context&, sdk::zarn::AgentRuntimeBinding*, state::Store*,
      const state::ConnectorResourceBinding*)>
      configuredResourceResolver;
  std::function<base::Result<api::Sharing>(const base::Context&, connector::share::NativeRuntime&,
                                           const api::Config&, const std::string& crid)>
      authoritativeSharingReader;
  // Waits for the duration; the context's error when it ended first.
  std::function<base::Error(const base::Context&, base::Duration)> sleepContext;
  // 0 for n <= 0, else uniform in [0, n]; n when the random source fails.
  std::function<int64_t(int64_t)> randomUpTo;
};
daemonOperations& daemonOps();
// Puts the real implementations back (tests).
void resetDaemonOps();

}  // namespace cli::local::daemon
