// daemon: run (the share daemon's whole life), validate-test-resource and retarget-local; the
// headless bootstrap of one configured share.

#include "apps/cli/cmd/daemon.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include "apps/cli/api/redact.h"
#include "apps/cli/cmd/client_open.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/agent/agent.h"
#include "apps/cli/connector/daemon/daemon.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/daemon/per_share.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/connector/state/supervision.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/backoff.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sync.h"
#include "connector/share/admitter.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"
#include "tunnel/util/log/log.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;
namespace state = cli::connector::state;
namespace cdaemon = cli::connector::daemon;
namespace share = ::connector::share;

constexpr base::Duration kRefusalHold = base::kHour;
// How long an externally supervised daemon waits for its supervisor's first reload before it
// serves anyway: the share manager's bound on its deferred first reconcile.
constexpr base::Duration kFirstReloadWait = base::kSecond * 30;

constexpr std::string_view kDaemonRunLong =
    "Run the share daemon in this process until it is interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "zarn publish and zarn start normally run it for you as a per-user background job. Under external\n"
    "supervision (--supervision external, or ZARN_DAEMON_SUPERVISION=external) the supervisor runs this\n"
    "command itself and, once the control socket answers, sends it a reload; the daemon serves nothing\n"
    "until that first reload, or until 30 seconds have passed:\n"
    "\n"
    "  curl --unix-socket ~/.local/state/zarn/connector-v2/daemon.sock -X POST http://zarn/reload\n"
    "\n"
    "An externally supervised state directory keeps its device key sealed with a local key: the\n"
    "supervisor hands over 32 bytes on an inherited pipe or connected local socket (a file is refused),\n"
    "named by OMBRIX_LOCAL_KEY_FD, and closes its end. Every zarn command against that directory runs\n"
    "the same way, for example:\n"
    "\n"
    "  export OMBRIX_KEY_PROVIDER=local-key ZARN_DAEMON_SUPERVISION=external\n"
    "  OMBRIX_LOCAL_KEY_FD=9 zarn login --anonymous 9< <(cat key)\n"
    "  OMBRIX_LOCAL_KEY_FD=9 zarn daemon run 9< <(cat key)";
constexpr std::string_view kDaemonLong =
    "Run the local sharing daemon directly.\n\nOn Linux, macOS, and Windows, zarn publish and zarn "
    "start normally "
    "manage the\nper-user daemon for you. Use daemon run for a headless deployment or "
    "when\nanother program owns "
    "the process. That program passes --supervision external\nhere and to every zarn command it "
    "runs against the "
    "same state directory; those\ncommands then reload this daemon and never install a background "
    "job.";

const base::env::Env& lookupOf(const globalOpts& opts) {
  return opts.lookupEnv != nullptr ? *opts.lookupEnv : base::env::Process();
}

// The environment with one variable replaced.
class overlayEnv final : public base::env::Env {
 public:
  overlayEnv(std::string name, std::string value, const base::env::Env& base)
      : name_(std::move(name)), value_(std::move(value)), base_(base) {}
  std::optional<std::string> Lookup(std::string_view name) const override {
    if (name == name_) return value_;
    return base_.Lookup(name);
  }

 private:
  std::string name_;
  std::string value_;
  const base::env::Env& base_;
};

// An environment reference that owns nothing.
class borrowedEnv final : public base::env::Env {
 public:
  explicit borrowedEnv(const base::env::Env& base) : base_(base) {}
  std::optional<std::string> Lookup(std::string_view name) const override {
    return base_.Lookup(name);
  }

 private:
  const base::env::Env& base_;
};

std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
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
  const uint64_t span = static_cast<uint64_t>(n) + 1;
  // Rejection keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % span);
  while (v >= limit) {
    if (base::RandomBytes(b)) return n;
    v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
  }
  return static_cast<int64_t>(v % span);
}

base::Result<std::shared_ptr<api::Client>> registeredClientOver(const base::Context& ctx,
                                                                share::NativeRuntime& runtime,
                                                                const api::Config& config) {
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> store = runtime.Handoff();
  if (!store) return std::unexpected(store.error());
  return api::NewRegistered(ctx, config, *store);
}

base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> openDaemonGroupFactory(
    const base::Context& ctx, const tunnel::config::v1::ClientCommonConfig* common,
    const api::Config* config, bool verifyOwner, state::LocalShare* headless,
    const share::NativeRuntimeConfig& cfg) {
  if (config == nullptr)
    return std::unexpected(
        base::NewError("Zarn daemon registered-client configuration is missing"));
  base::Result<share::NativeRuntime> runtime = daemonOps().nativeRuntimeOpener(ctx, cfg);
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
  base::Result<std::shared_ptr<share::NativeAdmitter>> admitter =
      share::NewNativeAdmitter(ctx, &*runtime);
  if (!admitter) return std::unexpected(closeAfter(admitter.error()));
  if (common == nullptr) {
    return std::unexpected(base::Join(
        {base::NewError("Zarn daemon KIV configuration is invalid"), (*admitter)->Close()}));
  }
  base::Result<std::shared_ptr<cdaemon::NativeGroupFactory>> factory =
      cdaemon::NewNativeGroupFactory(cdaemon::NewResourceAdmitter(*admitter), common,
                                     config->Version);
  if (!factory) return std::unexpected(base::Join({factory.error(), (*admitter)->Close()}));
  return std::shared_ptr<cdaemon::ClosableGroupFactory>(*factory);
}

daemonOperations realOps() {
  daemonOperations ops;
  ops.nativeRuntimeOpener = [](const base::Context& ctx, const share::NativeRuntimeConfig& cfg) {
    return share::OpenNativeRuntime(ctx, cfg);
  };
  ops.daemonGroupFactoryOpener = openDaemonGroupFactory;
  ops.pauseContext = [](const base::Context& ctx, base::Duration d) {
    (void)ctx.Done().WaitFor(d);
  };
  ops.daemonProgramArguments = processArguments;
  ops.configuredResourceResolver = [](const base::Context& ctx,
                                      sdk::zarn::AgentRuntimeBinding* binding, state::Store* store,
                                      const state::ConnectorResourceBinding* configured) {
    return cli::connector::agent::ResolveConfiguredResourceWithResult(ctx, binding, store,
                                                                      configured);
  };
  ops.authoritativeSharingReader = [](const base::Context& ctx, share::NativeRuntime& runtime,
                                      const api::Config& config,
                                      const std::string& crid) -> base::Result<api::Sharing> {
    base::Result<std::shared_ptr<api::Client>> client = registeredClientOver(ctx, runtime, config);
    if (!client) return std::unexpected(client.error());
    return (*client)->Sharing(ctx, crid);
  };
  ops.sleepContext = [](const base::Context& ctx, base::Duration d) -> base::Error {
    if (ctx.Done().WaitFor(d)) return ctx.Err();
    return {};
  };
  ops.randomUpTo = cryptoRandomUpTo;
  return ops;
}

// The shares of the configuration: exactly one.
state::LocalShare* configuredHeadlessShare(std::optional<state::HeadlessConfig>& cfg) {
  if (!cfg || cfg->Shares.size() != 1) return nullptr;
  return &cfg->Shares[0];
}

bool sameResource(const state::LocalShare& a, const state::LocalShare& b) {
  return a.ResourceID == b.ResourceID && a.CRID == b.CRID && a.ConnectorID == b.ConnectorID &&
         a.ConnectorRoutingID == b.ConnectorRoutingID && a.KnockResourceID == b.KnockResourceID;
}

// The tunnel engine's lines on standard error: info with --verbose, else warnings and worse.
class stderrWriter final : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(STDERR_FILENO, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::NewError("write standard error");
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }
};

}  // namespace

daemonOperations& daemonOps() {
  static daemonOperations ops = realOps();
  return ops;
}

void resetDaemonOps() { daemonOps() = realOps(); }

void redirectKIVLogsToStderr(bool verbose) {
  tunnel::util::log::Options o;
  o.output = std::make_shared<stderrWriter>();
  o.level = verbose ? tunnel::util::log::Level::kInfo : tunnel::util::log::Level::kWarn;
  // The daemon's lines name no source file: they are read by operators, not by us.
  o.caller = false;
  tunnel::util::log::SetLogger(std::make_shared<tunnel::util::log::Logger>(o));
}

// --- job admission ---------------------------------------------------------------------------

base::Result<std::string> admitDaemonJobVersion(const base::Context& ctx, globalOpts& opts,
                                                std::string_view jobVersion) {
  cdaemon::JobVersionMatchResult m = cdaemon::MatchJobVersion(
      jobVersion, opts.version, opts.resolvedShareGroupMode, opts.resolvedClientProduct);
  if (m.err) return std::unexpected(m.err);
  if (jobVersion.empty()) return m.expected;
  switch (m.kind) {
    case cdaemon::JobVersionMatch::kIdentical:
      return std::string(jobVersion);
    case cdaemon::JobVersionMatch::kOtherProgramVersion:
      base::log::Warn(
          "share daemon job was installed by another Zarn version; running it until the next zarn "
          "command "
          "replaces it",
          {{"job_version", std::string(jobVersion)}, {"binary_job_version", m.expected}});
      return std::string(jobVersion);
    case cdaemon::JobVersionMatch::kUnrelated:
      break;
  }
  if (opts.resolvedSupervision != state::kSupervisionExternal) {
    base::log::Error(
        "share daemon job cannot run with this Zarn version; the next zarn start, restart or "
        "publish "
        "replaces it",
        {{"job_version", std::string(jobVersion)},
         {"binary_job_version", m.expected},
         {"retry_in", kRefusalHold}});
    waitDaemonJobRefusalWithIPC(ctx, opts, kRefusalHold);
  }
  return std::unexpected(
      base::Errorf("share daemon job version %q does not match binary %q", jobVersion, m.expected));
}

base::Result<std::optional<sdk::zarn::HubBootstrap>> exactDaemonHubOverride(std::string_view host,
                                                                            int64_t port,
                                                                            std::string_view key) {
  const int set = (host.empty() ? 0 : 1) + (port == 0 ? 0 : 1) + (key.empty() ? 0 : 1);
  if (set == 0) return std::optional<sdk::zarn::HubBootstrap>();
  if (set != 3) {
    return std::unexpected(
        base::NewError("share daemon Hub host, port, and server public key must be set together"));
  }
  if (base::Error err = cli::connector::hub::ValidateBootstrap(host, port, key))
    return std::unexpected(err);
  return std::optional<sdk::zarn::HubBootstrap>(
      sdk::zarn::HubBootstrap{std::string(host), port, std::string(key)});
}

std::string daemonJobArgument(const std::vector<std::string>& args, std::string_view name) {
  std::string value;
  const std::string prefix = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with(prefix)) {
      value = a.substr(prefix.size());
    } else if (a == name && i + 1 < args.size()) {
      value = args[i + 1];
    }
  }
  return value;
}

std::pair<std::string, std::string> daemonJobLogPaths(const std::vector<std::string>& args) {
  return {daemonJobArgument(args, "--job-stdout-log"), daemonJobArgument(args, "--job-stderr-log")};
}

std::shared_ptr<const base::env::Env> runtimeDirLookup(std::string_view runtimeDir,
                                                       const base::env::Env& lookup) {
  if (base::TrimSpace(runtimeDir).empty()) return std::make_shared<borrowedEnv>(lookup);
  return std::make_shared<overlayEnv>(std::string(cdaemon::kRuntimeDirVariable),
                                      std::string(runtimeDir), lookup);
}

void holdDaemonJobFlagError(Command& cmd, globalOpts& opts, const base::Error& err) {
  const std::vector<std::string> raw = daemonOps().daemonProgramArguments();
  const bool parsed =
      cmd.Flags().Lookup("job-version") != nullptr && cmd.Flags().Changed("job-version");
  if (!parsed && daemonJobArgument(raw, "--job-version").empty()) return;
  auto [out, errLog] = daemonJobLogPaths(raw);
  if (!out.empty() || !errLog.empty()) {
    base::log::Warn(
        "share daemon job log files could not be attached",
        {{"error", std::string("native background-job log flags are supported only on Windows")}});
  }
  base::log::Error(
      "share daemon job passes arguments this Zarn version cannot read; the next zarn start, "
      "restart or "
      "publish replaces it",
      {{"error", err.Message()}, {"retry_in", kRefusalHold}});
  waitDaemonJobRefusalWithIPC(cmd.Context(), opts, kRefusalHold);
}

void waitDaemonJobRefusalWithIPC(const base::Context& ctx, globalOpts& opts, base::Duration hold) {
  const std::vector<std::string> raw = daemonOps().daemonProgramArguments();
  std::string stateDir = daemonJobArgument(raw, "--state-dir");
  if (!stateDir.empty()) stateDir = base::filepath::Clean(stateDir);
  auto pause = [&] { daemonOps().pauseContext(ctx, hold); };
  if (!base::filepath::IsAbs(stateDir) || stateDir == "/") return pause();
  std::shared_ptr<const base::env::Env> env =
      runtimeDirLookup(daemonJobArgument(raw, "--runtime-dir"), lookupOf(opts));
  base::Result<std::string> socket = cdaemon::resolveSocketPath(stateDir, env.get(), true);
  base::Result<state::RuntimeSupervision> policy = state::ReadRuntimeSupervision(stateDir);
  if (!socket || !policy || *policy != state::kSupervisionNative) return pause();

  auto [taskCtx, cancel] = base::WithCancel(ctx);
  base::WaitGroup wg;
  const std::string socketPath = *socket;
  wg.Go("refused-daemon", [taskCtx = taskCtx, stateDir, socketPath, hold] {
    base::Result<state::ReleaseLease> release =
        state::AcquireDaemonLeaseWithin(taskCtx, stateDir, hold);
    if (!release) return;
    base::Result<state::RuntimeSupervision> again = state::ReadRuntimeSupervision(stateDir);
    if (again && *again == state::kSupervisionNative) {
      if (base::Error err = cdaemon::RunRefusedJob(taskCtx, socketPath, stateDir);
          err && !base::Is(err, base::ErrCanceled)) {
        base::log::Warn("refused daemon ownership status could not be served",
                        {{"error", err.Message()}});
      }
    }
    if (base::Error err = (*release)()) {
      base::log::Warn("release refused daemon namespace", {{"error", err.Message()}});
    }
  });
  pause();
  cancel();
  wg.Wait();
}

// --- paths and lease ---------------------------------------------------------------------------

base::Result<daemonPaths> lockDaemonPaths(const base::Context& ctx, globalOpts& opts,
                                          std::string_view stateDirArg,
                                          std::string_view runtimeDirArg) {
  base::Result<std::string> stateDir = opts.resolveShareStateDir(std::string(stateDirArg));
  if (!stateDir) return std::unexpected(stateDir.error());
  std::shared_ptr<const base::env::Env> env = runtimeDirLookup(runtimeDirArg, lookupOf(opts));
  base::Result<std::string> socket = cdaemon::resolveSocketPath(*stateDir, env.get(), true);
  if (!socket) {
    if (!base::TrimSpace(runtimeDirArg).empty() &&
        socket.error().Message().find(cdaemon::kRuntimeDirVariable) != std::string::npos) {
      return std::unexpected(base::Errorf("--runtime-dir: %w", socket.error()));
    }
    return std::unexpected(socket.error());
  }
  const std::string socketDir = base::filepath::Dir(*socket);
  if (base::filepath::Clean(socketDir) != base::filepath::Clean(*stateDir)) {
    if (base::Error err = cdaemon::EnsureIPCDir(socketDir)) return std::unexpected(err);
  }
  // The supervision step.
  if (opts.resolvedSupervision == state::kSupervisionExternal) {
    if (base::Error err = opts.neighbours.EstablishExternalRuntimeMode(ctx, *stateDir))
      return std::unexpected(err);
  } else if (base::Error err =
                 opts.neighbours.RequireRuntimeSupervision(*stateDir, opts.resolvedSupervision)) {
    return std::unexpected(err);
  }
  const base::Duration wait = opts.resolvedSupervision == state::kSupervisionExternal
                                  ? base::kMinute
                                  : base::kMillisecond * 100;
  base::Result<state::ReleaseLease> release =
      state::AcquireDaemonLeaseWithin(ctx, *stateDir, wait, *daemonOps().clock);
  if (!release) {
    if (base::Is(release.error(), base::ErrDeadlineExceeded) && !ctx.Err()) {
      return std::unexpected(base::Error(cdaemon::ErrDaemonAlreadyRunning));
    }
    return std::unexpected(release.error());
  }
  return daemonPaths{*stateDir, *socket, *release};
}

// --- owner -------------------------------------------------------------------------------------

base::Result<daemonOwnerResult> daemonOwner(const base::Context& ctx,
                                            const state::LocalShareRegistry& registry,
                                            const state::HeadlessConfig* headless) {
  base::Result<std::pair<std::string, bool>> owner = registry.OwnerID(ctx);
  if (!owner) return std::unexpected(owner.error());
  const auto& [bound, isBound] = *owner;
  if (headless != nullptr) {
    if (isBound && bound != headless->OwnerID) {
      return std::unexpected(
          base::NewError("headless share config belongs to a different durable account owner; use "
                         "a dedicated state volume"));
    }
    const state::LocalShare* share = headless->Shares.size() == 1 ? &headless->Shares[0] : nullptr;
    if (base::Error err = validateHeadlessRegistryOwnership(ctx, &registry, share))
      return std::unexpected(err);
    return daemonOwnerResult{headless->OwnerID, isBound};
  }
  if (isBound) return daemonOwnerResult{bound, true};
  return std::unexpected(
      base::NewError("Zarn share daemon has no durable account owner; run `zarn login` and publish "
                     "a local app first, or use "
                     "--headless-config with --enrollment-token-file"));
}

// --- the daemon's life -------------------------------------------------------------------------

base::Error runShareDaemon(const base::Context& ctx, globalOpts& opts, const std::string& stateDir,
                           const std::string& jobVersion) {
  return runShareDaemonWithDeployment(ctx, opts, stateDir, "", jobVersion, "", "", std::nullopt,
                                      false);
}

namespace {

base::Error runLocked(const base::Context& ctx, globalOpts& opts, const daemonPaths& paths,
                      const tunnel::config::v1::ClientCommonConfig* common,
                      const std::string& jobVersion, const std::string& headlessConfigPath,
                      const std::string& enrollmentFilePath,
                      const std::optional<sdk::zarn::HubBootstrap>& pinnedHub,
                      bool deferFirstReconcile) {
  base::Result<headlessBootstrap> boot =
      loadHeadlessBootstrap(ctx, paths.stateDir, headlessConfigPath, enrollmentFilePath);
  if (!boot) return boot.error();
  // The credential is wiped on every way out, after its single use.
  struct wipe {
    std::string* s;
    ~wipe() { base::WipeString(*s); }
  } wipeCredential{&boot->credential};

  base::Result<state::LocalShareRegistry> registry = state::OpenLocalShareRegistry(paths.stateDir);
  if (!registry) return registry.error();
  const state::HeadlessConfig* headless = boot->config ? &*boot->config : nullptr;
  base::Result<daemonOwnerResult> owner = daemonOwner(ctx, *registry, headless);
  if (!owner) return owner.error();
  base::Result<share::NativeSessionOperationAuthority> session =
      opts.resolveSessionConfig(owner->ownerID);
  if (!session) return session.error();
  sdk::zarn::HubBootstrap hub;
  if (pinnedHub) {
    hub = *pinnedHub;
  } else {
    base::Result<std::shared_ptr<HubBootstrap>> resolved = opts.resolveHubBootstrap();
    if (!resolved) return resolved.error();
    if (*resolved) hub = **resolved;
  }
  base::Result<std::string> origin =
      cli::connector::agent::ResourceSDKOrigin(opts.resolvedEndpoint);
  if (!origin) return origin.error();
  base::Result<std::string> host = localHostname();
  if (!host) return host.error();

  share::NativeRuntimeConfig rc;
  rc.StateDir = paths.stateDir;
  rc.AgentID = state::ConfiguredAgentID(lookupOf(opts));
  rc.Hub = hub;
  rc.Hostname = *host;
  rc.Version = agentRegistrationVersion(opts.version, opts.resolvedClientProduct);
  rc.ClientBaseURL = *origin;
  rc.RefreshMode = "auto";
  rc.SessionOperations = *session;

  auto config = std::make_shared<api::Config>(opts.clientConfig());
  config->BaseURL = *origin;
  config->OwnerID.clear();
  config->APIKey.clear();

  std::optional<state::HeadlessConfig>& cfg = boot->config;
  state::LocalShare* headlessShare = configuredHeadlessShare(cfg);
  const bool verifyOwner = headless != nullptr && !owner->bound;
  std::string* credential = &boot->credential;
  auto init = [&, config, rc, verifyOwner](const base::Context& ictx)
      -> base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> {
    share::NativeRuntimeConfig c = rc;
    c.EnrollmentCredential = *credential;
    base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> f =
        daemonOps().daemonGroupFactoryOpener(ictx, common, config.get(), verifyOwner, headlessShare,
                                             c);
    base::WipeString(c.EnrollmentCredential);
    return f;
  };

  std::shared_ptr<cdaemon::ClosableGroupFactory> factory;
  if (headless != nullptr) {
    base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> opened =
        openHeadlessSessionFactory(ctx, init);
    base::WipeString(boot->credential);
    if (!opened) return opened.error();
    factory = *opened;
    base::Error setup;
    if (!owner->bound) setup = registry->BindOwner(ctx, cfg->OwnerID);
    if (!setup) setup = registry->Put(ctx, *headlessShare);
    if (setup) return base::Join({setup, factory->Close()});
  } else {
    // The deferred factory calls the initialiser after start-up: it holds copies only.
    const std::string noCredential;
    auto deferredInit =
        [opener = daemonOps().daemonGroupFactoryOpener, common, config,
         rc](const base::Context& ictx) -> base::Result<std::shared_ptr<cdaemon::GroupFactory>> {
      base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> f =
          opener(ictx, common, config.get(), false, nullptr, rc);
      if (!f) return std::unexpected(f.error());
      return std::shared_ptr<cdaemon::GroupFactory>(*f);
    };
    base::Result<std::shared_ptr<cdaemon::DeferredGroupFactory>> deferred =
        cdaemon::NewDeferredGroupFactory(deferredInit);
    if (!deferred) return deferred.error();
    factory = *deferred;
  }

  base::Error result;
  {
    base::Result<std::shared_ptr<cdaemon::ShareManager>> manager =
        cdaemon::NewShareManager(std::make_shared<cdaemon::localShareRegistry>(*registry), factory,
                                 opts.resolvedShareGroupMode, deferFirstReconcile);
    if (!manager) {
      result = manager.error();
    } else {
      opts.redirectKIVLogs();
      if (deferFirstReconcile) {
        base::log::Info(
            "share daemon waits for its supervisor's first reload before serving; send POST /reload "
            "on its control socket",
            {{"socket", paths.socketPath}, {"wait", kFirstReloadWait}});
      }
      cdaemon::IPCServer server;
      server.SocketPath = paths.socketPath;
      server.StateDir = paths.stateDir;
      server.Manager = *manager;
      server.JobVersion = jobVersion;
      result = server.Run(ctx);
    }
  }
  return base::Join({result, factory->Close()});
}

}  // namespace

base::Error runShareDaemonWithDeployment(const base::Context& ctx, globalOpts& opts,
                                         const std::string& stateDir, const std::string& runtimeDir,
                                         const std::string& jobVersion,
                                         const std::string& headlessConfigPath,
                                         const std::string& enrollmentFilePath,
                                         const std::optional<sdk::zarn::HubBootstrap>& pinnedHub,
                                         bool deferFirstReconcile) {
  base::Result<tunnel::config::v1::ClientCommonConfig> common = cdaemon::ConfiguredKIVCommon(
      10, 60, opts.tunnelCAFile, opts.tunnelServerName, lookupOf(opts));
  // Settings the daemon cannot run its tunnels with (a proxy it must not use, an unreadable CA
  // file) end start-up before the lease.
  if (!common) return common.error();
  base::Result<daemonPaths> paths = lockDaemonPaths(ctx, opts, stateDir, runtimeDir);
  if (!paths) return paths.error();
  base::Error err = runLocked(ctx, opts, *paths, &*common, jobVersion, headlessConfigPath,
                              enrollmentFilePath, pinnedHub, deferFirstReconcile);
  return base::Join({err, paths->release()});
}

// --- headless bootstrap ------------------------------------------------------------------------

base::Result<headlessBootstrap> loadHeadlessBootstrap(const base::Context& ctx,
                                                      const std::string& stateDir,
                                                      const std::string& configPath,
                                                      const std::string& credentialPath) {
  if (configPath.empty()) {
    if (!credentialPath.empty()) {
      return std::unexpected(base::NewError("--enrollment-token-file requires --headless-config"));
    }
    return headlessBootstrap{};
  }
  base::Result<state::HeadlessConfig> cfg = state::LoadHeadlessConfig(configPath);
  if (!cfg) return std::unexpected(cfg.error());
  auto inspectErr = [](const base::Error& err) {
    return base::Errorf("inspect native agent state before headless bootstrap: %w", err);
  };
  base::Result<std::unique_ptr<state::Store>> st = state::Open(stateDir);
  if (!st) return std::unexpected(inspectErr(st.error()));
  std::unique_ptr<state::Store> store = std::move(*st);
  auto closeStore = [&] { (void)store->Close(); };
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> agentStore = store->Handoff();
  if (!agentStore) {
    closeStore();
    return std::unexpected(inspectErr(agentStore.error()));
  }
  base::Result<sdk::zarn::AgentState> agent = (*agentStore)->LoadAgentState(ctx);
  closeStore();
  headlessBootstrap out;
  out.config = std::move(*cfg);
  std::string_view missing;
  if (!agent) {
    if (!base::Is(agent.error(), sdk::zarn::ErrAgentStateNotFound))
      return std::unexpected(inspectErr(agent.error()));
    missing = "--enrollment-token-file is required for first headless bootstrap";
  } else {
    const bool registered =
        agent->RegisteredAt.has_value() && !base::TrimSpace(agent->DeviceAPIKey).empty();
    base::WipeString(agent->DeviceAPIKey);
    if (registered) return out;
    missing = "--enrollment-token-file is required to resume an incomplete headless bootstrap";
  }
  if (credentialPath.empty()) return std::unexpected(base::NewError(std::string(missing)));
  base::Result<std::string> credential = state::ReadEnrollmentCredential(credentialPath);
  if (!credential) return std::unexpected(credential.error());
  out.credential = std::move(*credential);
  return out;
}

base::Error validateHeadlessRegistryOwnership(const base::Context& ctx,
                                              const state::LocalShareRegistry* registry,
                                              const state::LocalShare* share) {
  if (registry == nullptr || share == nullptr)
    return base::NewError("headless share registry ownership is incomplete");
  base::Result<std::vector<state::LocalShare>> shares = registry->List(ctx);
  if (!shares) return base::Errorf("inspect existing headless share registry: %w", shares.error());
  if (shares->empty()) return {};
  if (shares->size() == 1) {
    if (sameResource((*shares)[0], *share)) return {};
    return base::NewError(
        "headless share config does not own the resource already stored in this state directory; "
        "use a dedicated "
        "state volume");
  }
  return base::Errorf(
      "headless share config owns exactly one resource but the state directory contains %d "
      "resources; use a "
      "dedicated state volume",
      shares->size());
}

base::Duration headlessNativeRetryDelay(int64_t attempt) {
  const base::Backoff schedule{.Initial = base::kMillisecond * 250, .Max = base::kSecond * 30};
  return schedule.Delay(attempt, [](base::Duration d) {
    const int64_t half = d.Nanoseconds() / 2;
    return base::Duration::FromNanoseconds(half + daemonOps().randomUpTo(half));
  });
}

bool isPermanentHeadlessNativeOpenError(const base::Error& err) {
  return base::Is(err, ErrHeadlessOwnerVerification) ||
         base::Is(err, ErrHeadlessResourceAuthorization) ||
         cli::connector::agent::IsPermanentResourceResolveError(err) ||
         share::IsPermanentNativeOpenError(err);
}

base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> openHeadlessSessionFactory(
    const base::Context& ctx, const headlessFactoryInitializer& init) {
  if (!init)
    return std::unexpected(base::NewError("headless native session factory opener is nil"));
  for (int64_t attempt = 1;; ++attempt) {
    base::Result<std::shared_ptr<cdaemon::ClosableGroupFactory>> f = init(ctx);
    if (f) {
      if (*f == nullptr)
        return std::unexpected(
            base::NewError("headless native session factory opener returned nil"));
      return f;
    }
    if (ctx.Err()) return std::unexpected(base::Join({f.error(), ctx.Err()}));
    if (isPermanentHeadlessNativeOpenError(f.error())) return std::unexpected(f.error());
    const base::Duration delay = headlessNativeRetryDelay(attempt);
    base::log::Warn(
        "headless share daemon bootstrap failed; retrying",
        {{"attempt", attempt}, {"retry_in", delay}, {"error", api::Redact(f.error().Message())}});
    if (base::Error err = daemonOps().sleepContext(ctx, delay))
      return std::unexpected(base::Join({f.error(), err}));
  }
}

base::Error verifyNativeSessionOwner(const base::Context& ctx, share::NativeRuntime& runtime,
                                     const api::Config& config, std::string_view owner,
                                     const identityReader& read) {
  const std::string_view trimmed = base::TrimSpace(owner);
  if (trimmed.empty())
    return base::Errorf("%w: session-operation owner authority is empty",
                        ErrHeadlessOwnerVerification);
  if (!read)
    return base::Errorf("%w: identity reader is unavailable", ErrHeadlessOwnerVerification);
  base::Result<std::optional<api::Identity>> id = read(ctx, runtime, config);
  if (!id) return base::Errorf("verify registered Connector owner: %w", id.error());
  if (!*id || base::TrimSpace((*id)->OwnerID).empty()) {
    return base::Errorf("%w: Zarn account identity response is empty",
                        ErrHeadlessOwnerVerification);
  }
  if ((*id)->OwnerID != trimmed) {
    return base::Errorf("%w: configured owner %q does not match authenticated owner %q",
                        ErrHeadlessOwnerVerification, trimmed, (*id)->OwnerID);
  }
  return {};
}

base::Result<std::optional<api::Identity>> readNativeRegisteredIdentity(
    const base::Context& ctx, share::NativeRuntime& runtime, const api::Config& config) {
  base::Result<std::shared_ptr<api::Client>> client = registeredClientOver(ctx, runtime, config);
  if (!client) return std::unexpected(client.error());
  base::Result<api::Identity> me = (*client)->Me(ctx);
  if (!me) return std::unexpected(me.error());
  return std::optional<api::Identity>(std::move(*me));
}

base::Error reauthorizeHeadlessResource(const base::Context& ctx, share::NativeRuntime* runtime,
                                        const api::Config& config, const std::string& stateDir,
                                        state::LocalShare* share) {
  if (runtime == nullptr || runtime->Binding == nullptr || share == nullptr) {
    return base::Errorf("%w: runtime binding and configured resource are required",
                        ErrHeadlessResourceAuthorization);
  }
  base::Result<std::unique_ptr<state::Store>> st = state::Open(stateDir);
  if (!st) return base::Errorf("open headless Connector resource state: %w", st.error());
  std::unique_ptr<state::Store> store = std::move(*st);
  base::Error result = [&]() -> base::Error {
    state::ConnectorResourceBinding binding{share->ConnectorID, share->ResourceID, share->CRID,
                                            share->ConnectorRoutingID, share->KnockResourceID};
    base::Result<cli::connector::agent::ResolvedResource> resolved =
        daemonOps().configuredResourceResolver(ctx, runtime->Binding.get(), store.get(), &binding);
    if (!resolved)
      return base::Errorf("reauthorize headless Connector resource: %w", resolved.error());
    if (base::Error err =
            reconcileReauthorizedHeadlessShare(ctx, *runtime, config, stateDir, *share)) {
      return base::Errorf("reconcile reauthorized headless share: %w", err);
    }
    base::log::Info("headless Connector resource reauthorized",
                    {{"connector_id", share->ConnectorID},
                     {"found_existing", resolved->FoundExisting.value_or(false)}});
    return {};
  }();
  return base::Join({result, store->Close()});
}

base::Error reconcileReauthorizedHeadlessShare(const base::Context& ctx,
                                               share::NativeRuntime& runtime,
                                               const api::Config& config,
                                               const std::string& stateDir,
                                               state::LocalShare& share) {
  base::Result<state::LocalShareRegistry> registry = state::OpenLocalShareRegistry(stateDir);
  if (!registry) return registry.error();
  base::Result<std::vector<state::LocalShare>> all = registry->List(ctx);
  if (!all) return all.error();
  const state::LocalShare* stored = nullptr;
  for (const state::LocalShare& s : *all) {
    if (s.ResourceID == share.ResourceID) stored = &s;
  }
  if (stored == nullptr) return {};
  if (!(stored->Target() == share.Target()) || stored->ServingEpoch < share.ServingEpoch) return {};
  if (stored->DesiredState == share.DesiredState) {
    share = *stored;
    return {};
  }
  if (!(stored->DesiredState == "off" && share.DesiredState == "on")) return {};
  base::Result<api::Sharing> answer =
      daemonOps().authoritativeSharingReader(ctx, runtime, config, stored->CRID);
  if (!answer) return base::Errorf("read authoritative sharing state: %w", answer.error());
  if (base::Error err = validateLocalSharing(&*stored, &*answer)) return err;
  if (answer->ServingEpoch < stored->ServingEpoch) {
    return base::Errorf("Zarn sharing state regressed to serving epoch %d below %d",
                        answer->ServingEpoch, stored->ServingEpoch);
  }
  state::LocalShare result = *stored;
  if (answer->ServingEpoch == stored->ServingEpoch) {
    if (answer->DesiredState == "on") {
      base::Result<state::LocalShare> enabled =
          registry->EnableAtCurrentEpoch(ctx, stored->ResourceID, stored->ServingEpoch);
      if (!enabled) return enabled.error();
      result = *enabled;
    }
  } else {
    base::Result<state::LocalShare> set =
        registry->SetDesired(ctx, stored->ResourceID, answer->DesiredState, answer->ServingEpoch);
    if (!set) return set.error();
    result = *set;
  }
  share = result;
  return {};
}

// --- validate-test-resource --------------------------------------------------------------------

base::Error requireTestResourceIdentity(std::string_view crid, std::string_view resourceIdentity) {
  base::Result<sdk::crid::CRID> parsed = sdk::crid::Parse(crid);
  if (!parsed) return exitcode::UsageError(base::NewError("CRID is not canonical"));
  if (parsed->Environment() != sdk::crid::kTest) {
    return exitcode::UsageError(base::NewError("CRID is not registered for the test environment"));
  }
  base::Result<std::vector<uint8_t>> raw =
      resourceIdentity.empty()
          ? base::Result<std::vector<uint8_t>>(std::unexpected(base::NewError("empty")))
          : base::DecodeBase64(resourceIdentity, base::Base64::kRawURL);
  if (!raw || base::EncodeBase64(*raw, base::Base64::kRawURL) != resourceIdentity) {
    return exitcode::UsageError(base::NewError("resource identity is not canonical"));
  }
  base::Result<bool> matches = sdk::crid::KeyMatches(crid, *raw);
  if (!matches || !*matches)
    return exitcode::UsageError(base::NewError("CRID does not commit to the resource identity"));
  return {};
}

// --- the command tree --------------------------------------------------------------------------

namespace {

struct runFlags {
  std::string stateDir;
  std::string runtimeDir;
  std::string clientProductB64;
  std::string jobVersion;
  std::string headlessConfig;
  std::string enrollmentTokenFile;
  std::string jobStdoutLog;
  std::string jobStderrLog;
  std::string hubHost;
  int64_t hubPort = 0;
  std::string hubKey;
};

base::Error runDaemon(Command& cmd, globalOpts& opts, const runFlags& f) {
  const base::Context ctx = cmd.Context();
  if (base::Error err = requireLocalShareSupport(opts.backgroundShareGOOS)) return err;
  if (cmd.Flags().Changed("client-product-b64")) {
    base::Result<std::optional<std::string>> product =
        cdaemon::DecodeClientProduct(f.clientProductB64);
    if (!product) {
      holdDaemonJobFlagError(cmd, opts, product.error());
      return product.error();
    }
    opts.resolvedClientProduct = product->value_or("");
    opts.resolvedClientProductExplicit = true;
  }
  base::Result<std::string> job = admitDaemonJobVersion(ctx, opts, f.jobVersion);
  if (!job) return job.error();
  cdaemon::KeepFreedMemoryForReuse();
  base::Result<std::optional<sdk::zarn::HubBootstrap>> hub =
      exactDaemonHubOverride(f.hubHost, f.hubPort, f.hubKey);
  if (!hub) return hub.error();
  return runShareDaemonWithDeployment(ctx, opts, f.stateDir, f.runtimeDir, *job, f.headlessConfig,
                                      f.enrollmentTokenFile, *hub,
                                      opts.resolvedSupervision == state::kSupervisionExternal);
}

std::unique_ptr<Command> daemonRunCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("run", "Run the daemon in the foreground");
  cmd->long_help = std::string(kDaemonRunLong);
  cmd->args = noArgs();
  auto f = std::make_shared<runFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(
      &opts.tunnelCAFile, "tunnel-ca-file", "",
      "absolute path to custom tunnel CA certificates (PEM); defaults to system certificates");
  fl.StringVar(&opts.tunnelServerName, "tunnel-server-name", "",
               "expected tunnel certificate name (default: admitted host)");
  fl.StringVar(&f->stateDir, "state-dir", "", "Zarn share daemon state directory");
  fl.StringVar(&f->runtimeDir, "runtime-dir", "",
               "dedicated per-namespace directory for the Zarn share daemon control socket "
               "(enforced mode 0700)")
      .SetHidden();
  fl.StringVar(&f->clientProductB64, "client-product-b64", "", "encoded installed job host product")
      .SetHidden();
  fl.StringVar(&f->jobVersion, "job-version", "", "Zarn share daemon job definition version")
      .SetHidden();
  fl.StringVar(&f->headlessConfig, "headless-config", "",
               "read-only version 2 YAML for one headless share");
  fl.StringVar(&f->enrollmentTokenFile, "enrollment-token-file", "",
               "one-time enrollment credential file for first headless bootstrap");
  fl.StringVar(
      &opts.shareGroupMode, "share-group-mode", "",
      "session group mode: single (one session for every share) or per-share (default single)");
  fl.StringVar(&f->jobStdoutLog, "job-stdout-log", "", "native background-job stdout log")
      .SetHidden();
  fl.StringVar(&f->jobStderrLog, "job-stderr-log", "", "native background-job stderr log")
      .SetHidden();
  fl.StringVar(&f->hubHost, "hub-host", "", "pinned share-daemon Hub host").SetHidden();
  fl.Int64Var(&f->hubPort, "hub-port", 0, "pinned share-daemon Hub port").SetHidden();
  fl.StringVar(&f->hubKey, "hub-server-public-key-b64", "",
               "pinned share-daemon Hub server public key")
      .SetHidden();
  cmd->SetFlagErrorFunc([&opts](Command& c, const base::Error& err) {
    holdDaemonJobFlagError(c, opts, err);
    return exitcode::UsageError(err);
  });
  cmd->run = [&opts, f](Command& c, const Args&) { return runDaemon(c, opts, *f); };
  return cmd;
}

std::unique_ptr<Command> validateTestResourceCmd() {
  auto cmd = std::make_unique<Command>("validate-test-resource <crid> <resource-id>", "");
  cmd->hidden = true;
  cmd->args = exactArgs(2);
  cmd->run = [](Command&, const Args& args) {
    return requireTestResourceIdentity(args[0], args[1]);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> daemonCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("daemon", "Run the local sharing daemon");
  cmd->long_help = std::string(kDaemonLong);
  cmd->args = noArgs();
  cmd->AddCommand(daemonRunCmd(opts));
  cmd->AddCommand(validateTestResourceCmd());
  cmd->AddCommand(daemonRetargetLocalCmd(opts));
  return cmd;
}

}  // namespace cli::cmd
