/*
 * Builds the table of callables through which daemon start-up reaches the platform and implements
 * the ones that need more than a forwarding call. realOps fills every field, daemonOps hands out
 * one process-wide instance by reference, and resetDaemonOps overwrites it. openDaemonGroupFactory
 * opens its own runtime through the table, so replacing nativeRuntimeOpener also changes what the
 * real factory opener does. The table has no lock, so swap fields only while nothing else is using
 * them.
 */
#include "apps/cli/connector/daemon/operations.h"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

#include "apps/cli/connector/agent/agent.h"
#include "apps/cli/connector/daemon/headless.h"
#include "base/crypto.h"
#include "base/format.h"

namespace cli::local::daemon {
namespace {

// The kernel ends each argument with a NUL byte, so splitting on NUL keeps spaces and empty
// arguments: "prog", "-v" and "" give {"-v", ""}. A file that cannot be read gives an empty list.
std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

int64_t cryptoRandomUpTo(int64_t n) {
  if (n <= 0) return 0;
  std::array<uint8_t, 8> b{};
  if (base::RandomBytes(b)) return n;
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  // The unsigned addition holds even for n = INT64_MAX, where span is 2^63.
  const uint64_t span = static_cast<uint64_t>(n) + 1;
  // Rejection keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
  // For n = 9, span is 10 and limit is 18446744073709551610. The six values from there up are
  // drawn again, since they would favour remainders 0 to 5.
  while (v >= limit) {
    if (base::RandomBytes(b)) return n;
    v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
  }
  return static_cast<int64_t>(v % span);
}

// What a failure must close changes on the way: the runtime until the admitter exists, the
// admitter afterwards. A close error is joined to the cause, so neither is lost. The owner check
// and the headless reauthorization both come before the admitter is made.
base::Result<std::shared_ptr<ClosableGroupFactory>> openDaemonGroupFactory(
    const base::Context& ctx, const tunnel::config::v1::ClientCommonConfig* common,
    const api::Config* config, bool verifyOwner, state::LocalShare* headless,
    const connector::share::NativeRuntimeConfig& cfg) {
  if (config == nullptr)
    return std::unexpected(
        base::NewError("Zarn daemon registered-client configuration is missing"));
  base::Result<connector::share::NativeRuntime> runtime = daemonOps().nativeRuntimeOpener(ctx, cfg);
  if (!runtime) return std::unexpected(runtime.error());
  auto closeAfter = [&](base::Error err) { return base::Join({std::move(err), runtime->Close()}); };
  if (verifyOwner) {
    if (base::Error err = verifyNativeSessionOwner(
            ctx, *runtime, *config, cfg.SessionOperations.OwnerID, readNativeRegisteredIdentity)) {
      return std::unexpected(closeAfter(err));
    }
  }
  if (headless != nullptr) {
    if (base::Error err =
            reauthorizeHeadlessResource(ctx, &*runtime, *config, cfg.StateDir, headless)) {
      return std::unexpected(closeAfter(err));
    }
  }
  base::Result<std::shared_ptr<connector::share::NativeAdmitter>> admitter =
      connector::share::NewNativeAdmitter(ctx, &*runtime);
  if (!admitter) return std::unexpected(closeAfter(admitter.error()));
  if (common == nullptr) {
    return std::unexpected(base::Join(
        {base::NewError("Zarn daemon KIV configuration is invalid"), (*admitter)->Close()}));
  }
  base::Result<std::shared_ptr<NativeGroupFactory>> factory =
      NewNativeGroupFactory(NewResourceAdmitter(*admitter), common, config->Version);
  if (!factory) return std::unexpected(base::Join({factory.error(), (*admitter)->Close()}));
  return std::shared_ptr<ClosableGroupFactory>(*factory);
}

daemonOperations realOps() {
  daemonOperations ops;
  ops.nativeRuntimeOpener = [](const base::Context& ctx,
                               const connector::share::NativeRuntimeConfig& cfg) {
    return connector::share::OpenNativeRuntime(ctx, cfg);
  };
  ops.daemonGroupFactoryOpener = openDaemonGroupFactory;
  ops.pauseContext = [](const base::Context& ctx, base::Duration d) {
    (void)ctx.Done().WaitFor(d);
  };
  ops.daemonProgramArguments = processArguments;
  ops.configuredResourceResolver = [](const base::Context& ctx,
                                      sdk::zarn::AgentRuntimeBinding* binding, state::Store* store,
                                      const state::ConnectorResourceBinding* configured) {
    return agent::ResolveConfiguredResourceWithResult(ctx, binding, store, configured);
  };
  ops.authoritativeSharingReader =
      [](const base::Context& ctx, connector::share::NativeRuntime& runtime,
         const api::Config& config, const std::string& crid) -> base::Result<api::Sharing> {
    base::Result<std::shared_ptr<api::Client>> client = registeredClientOver(ctx, runtime, config);
    if (!client) return std::unexpected(client.error());
    return (*client)->Sharing(ctx, crid);
  };
  // WaitFor is true when the context ended within d, which separates an interrupted sleep from a
  // full one.
  ops.sleepContext = [](const base::Context& ctx, base::Duration d) -> base::Error {
    if (ctx.Done().WaitFor(d)) return ctx.Err();
    return {};
  };
  ops.randomUpTo = cryptoRandomUpTo;
  return ops;
}

}  // namespace

daemonOperations& daemonOps() {
  static daemonOperations ops = realOps();
  return ops;
}

// Assigns into the existing object, so references already taken from daemonOps stay valid and see
// the restored fields.
void resetDaemonOps() { daemonOps() = realOps(); }

}  // namespace cli::local::daemon
