/*
 * Takes the share daemon from its raw job arguments to a served control socket and back down
 * again. Admission comes first: a job version is matched against the program, and a refused job is
 * held instead of exiting at once. The run then builds the tunnel settings, resolves the
 * directories, settles the supervision policy and takes the daemon lease, and only under that
 * lease opens the registry, the group factory, the manager and the control server. Each stage
 * returns its error to the caller, and whatever was opened is closed in reverse, with the lease
 * given back last.
 */
#include "apps/cli/connector/daemon/start.h"

#include <unistd.h>

#include <cerrno>
#include <span>

#include "apps/cli/connector/agent/agent.h"
#include "apps/cli/connector/agent/resolve.h"
#include "apps/cli/connector/daemon/headless.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/daemon/manager.h"
#include "apps/cli/connector/daemon/operations.h"
#include "apps/cli/connector/daemon/per_share.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/connector/state/supervision.h"
#include "base/crypto.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net/conn.h"
#include "base/strings.h"
#include "base/sync.h"
#include "tunnel/util/log/log.h"

namespace cli::local::daemon {
namespace {

// Used both as the length of the wait and as the retry_in value in the log, so the operator reads
// the delay that really applies.
constexpr base::Duration kRefusalHold = base::kHour;
// How long an externally supervised daemon waits for its supervisor's first reload before it
// serves anyway: the share manager's bound on its deferred first reconcile.
constexpr base::Duration kFirstReloadWait = base::kSecond * 30;

// The environment with one variable replaced.
class overlayEnv final : public base::env::Env {
 public:
  // Keeps a reference to base, so the environment passed in must outlive this object; only the
  // name and value are owned.
  overlayEnv(std::string name, std::string value, const base::env::Env& base)
      : name_(std::move(name)), value_(std::move(value)), base_(base) {}
  std::optional<std::string> Lookup(std::string_view name) const override {
    // The match is on the exact name and wins even if the underlying environment sets the same
    // variable; every other name falls through to it.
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
  // Lets runtimeDirLookup return a shared pointer in both of its cases without copying or taking
  // over the caller's environment.
  explicit borrowedEnv(const base::env::Env& base) : base_(base) {}
  std::optional<std::string> Lookup(std::string_view name) const override {
    return base_.Lookup(name);
  }

 private:
  const base::env::Env& base_;
};

// The shares of the configuration: exactly one.
state::LocalShare* configuredHeadlessShare(std::optional<state::HeadlessConfig>& cfg) {
  // No configuration, an empty share list and two or more shares all give null. The result points
  // into cfg, so it holds only while cfg lives and its share list is not resized.
  if (!cfg || cfg->Shares.size() != 1) return nullptr;
  return &cfg->Shares[0];
}

// The tunnel engine's lines on standard error: info with --verbose, else warnings and worse.
class stderrWriter final : public base::net::Writer {
 public:
  using base::net::Writer::Write;
  // A single write may accept only part of the data, so the loop goes on from where it stopped: of
  // 100 bytes with 60 taken, off becomes 60 and the next call offers the remaining 40.
  base::Error Write(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(STDERR_FILENO, data.data() + off, data.size() - off);
      if (n < 0) {
        // A signal that interrupts the call before anything was written is no failure; the same
        // range is tried again with off unchanged.
        if (errno == EINTR) continue;
        return base::NewError("write standard error");
      }
      off += static_cast<size_t>(n);
    }
    return {};
  }
};

}  // namespace

const base::env::Env& RunSettings::Env() const {
  return env != nullptr ? *env : base::env::Process();
}

void redirectKIVLogsToStderr(bool verbose) {
  tunnel::util::log::Options o;
  o.output = std::make_shared<stderrWriter>();
  o.level = verbose ? tunnel::util::log::Level::kInfo : tunnel::util::log::Level::kWarn;
  // The daemon's lines name no source file: they are read by operators, not by us.
  o.caller = false;
  tunnel::util::log::SetLogger(std::make_shared<tunnel::util::log::Logger>(o));
}

// --- job admission ---------------------------------------------------------------------------

base::Result<std::string> admitDaemonJobVersion(const base::Context& ctx, const RunSettings& s,
                                                std::string_view jobVersion) {
  // The expected version depends on the group mode and client product as well as the program
  // version, so the same binary can expect different job versions under different settings.
  JobVersionMatchResult m = MatchJobVersion(jobVersion, s.version, s.groupMode, s.clientProduct);
  if (m.err) return std::unexpected(m.err);
  // An empty version means that no job claimed one, so the kind of match is not looked at.
  if (jobVersion.empty()) return m.expected;
  switch (m.kind) {
    case JobVersionMatch::kIdentical:
      return std::string(jobVersion);
    case JobVersionMatch::kOtherProgramVersion:
      // The job keeps its own version rather than the binary's, so the control server later
      // reports the version that was actually installed.
      base::log::Warn(
          "share daemon job was installed by another Zarn version; running it until the next zarn "
          "command "
          "replaces it",
          {{"job_version", std::string(jobVersion)}, {"binary_job_version", m.expected}});
      return std::string(jobVersion);
    case JobVersionMatch::kUnrelated:
      break;
  }
  // Under external supervision the error is returned at once. Otherwise the call blocks for the
  // hold first, and the error below follows only when the hold or the context ends.
  if (s.supervision != state::kSupervisionExternal) {
    base::log::Error(
        "share daemon job cannot run with this Zarn version; the next zarn start, restart or "
        "publish "
        "replaces it",
        {{"job_version", std::string(jobVersion)},
         {"binary_job_version", m.expected},
         {"retry_in", kRefusalHold}});
    waitDaemonJobRefusalWithIPC(ctx, s, kRefusalHold);
  }
  return std::unexpected(
      base::Errorf("share daemon job version %q does not match binary %q", jobVersion, m.expected));
}

base::Result<std::optional<sdk::zarn::HubBootstrap>> exactDaemonHubOverride(std::string_view host,
                                                                            int64_t port,
                                                                            std::string_view key) {
  // Counts the given parts, with port 0 standing for not given. Host "h" with port 443 and no key
  // counts 2 and is refused; 0 means no override and 3 goes on to validation.
  const int set = (host.empty() ? 0 : 1) + (port == 0 ? 0 : 1) + (key.empty() ? 0 : 1);
  if (set == 0) return std::optional<sdk::zarn::HubBootstrap>();
  if (set != 3) {
    return std::unexpected(
        base::NewError("share daemon Hub host, port, and server public key must be set together"));
  }
  if (base::Error err = hub::ValidateBootstrap(host, port, key)) return std::unexpected(err);
  return std::optional<sdk::zarn::HubBootstrap>(
      sdk::zarn::HubBootstrap{std::string(host), port, std::string(key)});
}

// The scan does not stop at a match, so later values replace earlier ones: "--state-dir /a
// --state-dir=/b" gives "/b". The prefix includes the equals sign, so a longer flag that merely
// starts with the same name does not match. A bare name at the very end has no value and leaves
// the earlier one in place.
std::string daemonJobArgument(const std::vector<std::string>& args, std::string_view name) {
  std::string value;
  const std::string prefix = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Whatever follows the bare double dash is not a flag of the daemon, even if it looks like
    // one.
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

// Both results refer to lookup without owning it, so the returned environment must not be kept
// longer than the one passed in.
std::shared_ptr<const base::env::Env> runtimeDirLookup(std::string_view runtimeDir,
                                                       const base::env::Env& lookup) {
  // A value of spaces alone counts as not given, and the caller's environment then decides. Any
  // other value is passed on as written, without trimming.
  if (base::TrimSpace(runtimeDir).empty()) return std::make_shared<borrowedEnv>(lookup);
  return std::make_shared<overlayEnv>(std::string(kRuntimeDirVariable), std::string(runtimeDir),
                                      lookup);
}

void holdDaemonJobFlagError(const base::Context& ctx, const RunSettings& s, bool jobVersionParsed,
                            const base::Error& err) {
  // The arguments are read raw because flag parsing has already failed, so no parsed value can be
  // relied on here.
  const std::vector<std::string> raw = daemonOps().daemonProgramArguments();
  // Without this return, a person who mistypes a flag at a terminal would wait an hour for the
  // error. A job version found either by the parser or in the raw arguments marks the command as a
  // job.
  if (!jobVersionParsed && daemonJobArgument(raw, "--job-version").empty()) return;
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
  waitDaemonJobRefusalWithIPC(ctx, s, kRefusalHold);
}

// The wait itself happens on the calling thread, and the refused status is served beside it by a
// task. If the directory, socket or policy does not qualify, only the wait is left, so the caller
// is held for the same time either way.
void waitDaemonJobRefusalWithIPC(const base::Context& ctx, const RunSettings& s,
                                 base::Duration hold) {
  const std::vector<std::string> raw = daemonOps().daemonProgramArguments();
  std::string stateDir = daemonJobArgument(raw, "--state-dir");
  if (!stateDir.empty()) stateDir = base::filepath::Clean(stateDir);
  auto pause = [&] { daemonOps().pauseContext(ctx, hold); };
  // A missing --state-dir is an empty string and so not absolute. The root directory is also
  // turned down, so no lease or socket is ever tried there.
  if (!base::filepath::IsAbs(stateDir) || stateDir == "/") return pause();
  std::shared_ptr<const base::env::Env> env =
      runtimeDirLookup(daemonJobArgument(raw, "--runtime-dir"), s.Env());
  base::Result<std::string> socket = resolveSocketPath(stateDir, env.get(), true);
  base::Result<state::RuntimeSupervision> policy = state::ReadRuntimeSupervision(stateDir);
  // An externally supervised directory, or one whose policy cannot be read, is left alone: this
  // process neither takes its lease nor answers on its socket.
  if (!socket || !policy || *policy != state::kSupervisionNative) return pause();

  // A context of its own lets the task be stopped when the hold runs out, even though the caller's
  // context is still alive.
  auto [taskCtx, cancel] = base::WithCancel(ctx);
  base::WaitGroup wg;
  const std::string socketPath = *socket;
  wg.Go("refused-daemon", [taskCtx = taskCtx, stateDir, socketPath, hold, clock = s.clock] {
    // Another daemon may hold the lease for now, so the task waits for it as long as the hold
    // lasts. Serving without it could put two processes on one control socket.
    base::Result<state::ReleaseLease> release =
        state::AcquireDaemonLeaseWithin(taskCtx, stateDir, hold, *clock);
    if (!release) return;
    // The policy is read again because the lease may have taken up to an hour to get, and the
    // directory can have become externally supervised in that time.
    base::Result<state::RuntimeSupervision> again = state::ReadRuntimeSupervision(stateDir);
    if (again && *again == state::kSupervisionNative) {
      // Cancellation is the normal end of this call, brought about by the code below, so it is not
      // logged.
      if (base::Error err = RunRefusedJob(taskCtx, socketPath, stateDir);
          err && !base::Is(err, base::ErrCanceled)) {
        base::log::Warn("refused daemon ownership status could not be served",
                        {{"error", err.Message()}});
      }
    }
    // Released on both paths, whether the status was served or the second policy check turned it
    // down.
    if (base::Error err = (*release)()) {
      base::log::Warn("release refused daemon namespace", {{"error", err.Message()}});
    }
  });
  // This order matters: the pause sets the length, the cancel stops the task, and the wait keeps
  // this function from returning before the task has given the lease back.
  pause();
  cancel();
  wg.Wait();
}

// --- paths and lease ---------------------------------------------------------------------------

base::Result<daemonPaths> lockDaemonPaths(const base::Context& ctx, const RunSettings& s,
                                          std::string_view stateDirArg,
                                          std::string_view runtimeDirArg) {
  base::Result<std::string> stateDir = s.resolveStateDir(std::string(stateDirArg));
  if (!stateDir) return std::unexpected(stateDir.error());
  std::shared_ptr<const base::env::Env> env = runtimeDirLookup(runtimeDirArg, s.Env());
  base::Result<std::string> socket = resolveSocketPath(*stateDir, env.get(), true);
  if (!socket) {
    // The overlay presents the flag's value as an environment variable, so the resolver's message
    // names a variable the user never set. The prefix points them to the flag instead.
    if (!base::TrimSpace(runtimeDirArg).empty() &&
        socket.error().Message().find(kRuntimeDirVariable) != std::string::npos) {
      return std::unexpected(base::Errorf("--runtime-dir: %w", socket.error()));
    }
    return std::unexpected(socket.error());
  }
  const std::string socketDir = base::filepath::Dir(*socket);
  // The paths are cleaned first so that two spellings such as "/s/" and "/s" compare equal. A
  // socket inside the state directory needs no directory of its own.
  if (base::filepath::Clean(socketDir) != base::filepath::Clean(*stateDir)) {
    if (base::Error err = EnsureIPCDir(socketDir)) return std::unexpected(err);
  }
  // The supervision step.
  if (s.supervision == state::kSupervisionExternal) {
    // The policy is settled before the lease is asked for, so a daemon of the wrong supervision
    // kind fails here without waiting for the lease.
    if (base::Error err = s.establishExternalRuntimeMode(ctx, *stateDir))
      return std::unexpected(err);
  } else if (base::Error err = s.requireRuntimeSupervision(*stateDir, s.supervision)) {
    return std::unexpected(err);
  }
  const bool external = s.supervision == state::kSupervisionExternal;
  const base::Duration wait = external ? base::kMinute : base::kMillisecond * 100;
  // Under external supervision a held lease is waited for up to a minute: one try first, so that
  // the daemon can say why it does not start yet when it has to wait.
  base::Result<state::ReleaseLease> release =
      state::AcquireDaemonLeaseWithin(ctx, *stateDir, external ? base::Duration() : wait, *s.clock);
  // Only an expired try leads to the longer wait. Other errors, or a context that has ended, go
  // straight to the checks below.
  if (external && !release && base::Is(release.error(), base::ErrDeadlineExceeded) && !ctx.Err()) {
    base::log::Info("share daemon waits for the daemon lease of its state directory",
                    {{"state_dir", *stateDir}, {"wait", wait}});
    release = state::AcquireDaemonLeaseWithin(ctx, *stateDir, wait, *s.clock);
  }
  if (!release) {
    // A deadline error while the context is still alive means that the wait ran out because
    // someone else holds the lease. If the context itself ended, its error is passed on and not
    // reported as a running daemon.
    if (base::Is(release.error(), base::ErrDeadlineExceeded) && !ctx.Err()) {
      return std::unexpected(base::Error(ErrDaemonAlreadyRunning));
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
    // A registry that is not yet bound accepts the configuration's owner; one that is bound
    // accepts only the same owner, so a state directory cannot change accounts through a
    // configuration file.
    if (isBound && bound != headless->OwnerID) {
      return std::unexpected(
          base::NewError("headless share config belongs to a different durable account owner; use "
                         "a dedicated state volume"));
    }
    // With any number of shares but one, the ownership check is given null in place of a share.
    const state::LocalShare* share = headless->Shares.size() == 1 ? &headless->Shares[0] : nullptr;
    if (base::Error err = validateHeadlessRegistryOwnership(ctx, &registry, share))
      return std::unexpected(err);
    // The flag tells runLocked whether this is a first use: when false, it has the opener verify
    // the owner and then binds it to the registry.
    return daemonOwnerResult{headless->OwnerID, isBound};
  }
  if (isBound) return daemonOwnerResult{bound, true};
  return std::unexpected(
      base::NewError("Zarn share daemon has no durable account owner; run `zarn login` and publish "
                     "a local app first, or use "
                     "--headless-config with --enrollment-token-file"));
}

// --- the daemon's life -------------------------------------------------------------------------

namespace {

// Must be called with the daemon lease held, and the caller releases it afterwards. The common
// pointer is kept by the deferred initialiser, so it has to stay valid until the factory is
// closed.
base::Error runLocked(const base::Context& ctx, const RunSettings& s, const daemonPaths& paths,
                      const tunnel::config::v1::ClientCommonConfig* common,
                      const std::string& jobVersion, const std::string& headlessConfigPath,
                      const std::string& enrollmentFilePath,
                      const std::optional<sdk::zarn::HubBootstrap>& pinnedHub,
                      bool deferFirstReconcile) {
  base::Result<headlessBootstrap> boot =
      loadHeadlessBootstrap(ctx, paths.stateDir, headlessConfigPath, enrollmentFilePath, *s.clock);
  if (!boot) return boot.error();
  // The credential is wiped on every way out, after its single use.
  struct wipe {
    // Points into boot, which is declared earlier and therefore destroyed later, so the string
    // still exists when it is wiped.
    std::string* s;
    ~wipe() { base::WipeString(*s); }
  } wipeCredential{&boot->credential};

  base::Result<state::LocalShareRegistry> registry =
      state::OpenLocalShareRegistry(paths.stateDir, *s.clock);
  if (!registry) return registry.error();
  const state::HeadlessConfig* headless = boot->config ? &*boot->config : nullptr;
  base::Result<daemonOwnerResult> owner = daemonOwner(ctx, *registry, headless);
  if (!owner) return owner.error();
  base::Result<connector::share::NativeSessionOperationAuthority> session =
      s.resolveSessionConfig(owner->ownerID);
  if (!session) return session.error();
  sdk::zarn::HubBootstrap hub;
  // A hub given on the command line goes first and the resolver is then not called. A null answer
  // from the resolver leaves the triple at its defaults.
  if (pinnedHub) {
    hub = *pinnedHub;
  } else {
    base::Result<std::shared_ptr<sdk::zarn::HubBootstrap>> resolved = s.resolveHubBootstrap();
    if (!resolved) return resolved.error();
    if (*resolved) hub = **resolved;
  }
  base::Result<std::string> origin = agent::ResourceSDKOrigin(s.endpoint);
  if (!origin) return origin.error();
  base::Result<std::string> host = s.hostname();
  if (!host) return host.error();

  connector::share::NativeRuntimeConfig rc;
  rc.StateDir = paths.stateDir;
  rc.AgentID = state::ConfiguredAgentID(s.Env());
  rc.Hub = hub;
  rc.Hostname = *host;
  rc.Version = s.registrationVersion;
  rc.ClientBaseURL = *origin;
  rc.RefreshMode = "auto";
  rc.SessionOperations = *session;

  // Shared rather than local, because the deferred initialiser keeps a copy of the pointer and may
  // run long after start-up.
  auto config = std::make_shared<api::Config>(s.clientConfig());
  config->BaseURL = *origin;
  // Owner and key are emptied whatever the settings delivered, so the opener receives a
  // configuration without an account identity of its own.
  config->OwnerID.clear();
  config->APIKey.clear();

  std::optional<state::HeadlessConfig>& cfg = boot->config;
  state::LocalShare* headlessShare = configuredHeadlessShare(cfg);
  const bool verifyOwner = headless != nullptr && !owner->bound;
  std::string* credential = &boot->credential;
  // Captures locals by reference, which is fine only because it is used during the headless
  // opening below and not stored for later.
  auto init =
      [&, config, rc, verifyOwner](
          const base::Context& ictx) -> base::Result<std::shared_ptr<ClosableGroupFactory>> {
    // Each call works on a fresh copy of the settings and wipes the credential in that copy, while
    // the one in boot stays intact for a further attempt.
    connector::share::NativeRuntimeConfig c = rc;
    c.EnrollmentCredential = *credential;
    base::Result<std::shared_ptr<ClosableGroupFactory>> f = daemonOps().daemonGroupFactoryOpener(
        ictx, common, config.get(), verifyOwner, headlessShare, c);
    base::WipeString(c.EnrollmentCredential);
    return f;
  };

  std::shared_ptr<ClosableGroupFactory> factory;
  if (headless != nullptr) {
    base::Result<std::shared_ptr<ClosableGroupFactory>> opened =
        openHeadlessSessionFactory(ctx, init);
    // Wiped here, on success and failure alike, because the guard above would act only when the
    // daemon stops and the credential would stay in memory until then.
    base::WipeString(boot->credential);
    if (!opened) return opened.error();
    factory = *opened;
    base::Error setup;
    // The registry is written only after the factory has opened, so a failed opening leaves no
    // owner bound. The owner is bound before the share is stored, and the share is not stored if
    // binding failed.
    if (!owner->bound) setup = registry->BindOwner(ctx, cfg->OwnerID);
    if (!setup) setup = registry->Put(ctx, *headlessShare);
    // The factory is already open at this point, so it is closed here and its error is joined to
    // the one that stopped the setup.
    if (setup) return base::Join({setup, factory->Close()});
  } else {
    // The deferred factory calls the initialiser after start-up: it holds copies only.
    const std::string noCredential;
    // No credential is put into these settings and owner verification is off: without a headless
    // configuration, start-up gets this far only with an owner already bound.
    auto deferredInit =
        [opener = daemonOps().daemonGroupFactoryOpener, common, config,
         rc](const base::Context& ictx) -> base::Result<std::shared_ptr<GroupFactory>> {
      base::Result<std::shared_ptr<ClosableGroupFactory>> f =
          opener(ictx, common, config.get(), false, nullptr, rc);
      if (!f) return std::unexpected(f.error());
      return std::shared_ptr<GroupFactory>(*f);
    };
    base::Result<std::shared_ptr<DeferredGroupFactory>> deferred =
        NewDeferredGroupFactory(deferredInit);
    if (!deferred) return deferred.error();
    factory = *deferred;
  }

  // Declared outside the block so that the result outlives the server and the manager. Both go out
  // of scope at the closing brace, and the factory they use is closed only after that.
  base::Error result;
  {
    base::Result<std::shared_ptr<ShareManager>> manager =
        NewShareManager(std::make_shared<localShareRegistry>(*registry), factory, s.groupMode,
                        deferFirstReconcile, *s.clock);
    if (!manager) {
      result = manager.error();
    } else {
      // Reached only with a working manager, so a failure before this point is still logged the
      // way the process was set up to.
      s.redirectLogs();
      if (deferFirstReconcile) {
        base::log::Info(
            "share daemon waits for its supervisor's first reload before serving; send POST "
            "/reload "
            "on its control socket",
            {{"socket", paths.socketPath}, {"wait", kFirstReloadWait}});
      }
      IPCServer server;
      server.SocketPath = paths.socketPath;
      server.StateDir = paths.stateDir;
      server.Manager = *manager;
      server.JobVersion = jobVersion;
      // Blocks for the whole serving life of the daemon; what follows is shutdown.
      result = server.Run(ctx);
    }
  }
  return base::Join({result, factory->Close()});
}

}  // namespace

base::Error runShareDaemonWithDeployment(const base::Context& ctx, const RunSettings& s,
                                         const std::string& stateDir, const std::string& runtimeDir,
                                         const std::string& jobVersion,
                                         const std::string& headlessConfigPath,
                                         const std::string& enrollmentFilePath,
                                         const std::optional<sdk::zarn::HubBootstrap>& pinnedHub,
                                         bool deferFirstReconcile) {
  base::Result<tunnel::config::v1::ClientCommonConfig> common =
      ConfiguredKIVCommon(10, 60, s.tunnelCAFile, s.tunnelServerName, s.Env());
  // Settings the daemon cannot run its tunnels with (a proxy it must not use, an unreadable CA
  // file) end start-up before the lease.
  if (!common) return common.error();
  base::Result<daemonPaths> paths = lockDaemonPaths(ctx, s, stateDir, runtimeDir);
  if (!paths) return paths.error();
  // The tunnel settings are lent by address and live in this frame, so they outlast everything
  // runLocked opens.
  base::Error err = runLocked(ctx, s, *paths, &*common, jobVersion, headlessConfigPath,
                              enrollmentFilePath, pinnedHub, deferFirstReconcile);
  // The lease is given back whether the run succeeded or failed, and only after runLocked has
  // closed its factory, so the next daemon does not overlap with this one. A release error is
  // reported beside the run's own.
  return base::Join({err, paths->release()});
}

}  // namespace cli::local::daemon
