/*
 * Brings the per-user background daemon into line with the running program, with a job version
 * string as the test of sameness. Ensure probes the socket, works out the job version it expects,
 * and reloads a daemon that reports exactly that text. Otherwise it checks that the answering
 * daemon and the job manager's view agree, validates the endpoint and hub, builds a job definition
 * and hands it to the manager. External supervision leaves this path before the manager is asked
 * for anything. Each probe made through NewJobController's callback refreshes the socket path and
 * RuntimeDir, which the reload and the job definition then use.
 */
#include "apps/cli/connector/daemon/launchagent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#ifdef __APPLE__
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

#include "apps/cli/api/retry.h"
#include "apps/cli/connector/agent/agent.h"
#include "apps/cli/connector/hub/hub.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/exec.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/fs_state.h"
#include "base/strings.h"
#include "connector/service/systemd_user.h"

namespace cli::local::daemon {

// Builds the text that ensure compares byte for byte, so each input is checked or normalised
// first. Version " 4.8.0 " in single mode without a product gives "6/4.8.0"; a product with the
// bytes abc would append "/client/YWJj".
base::Result<std::string> JobVersion(std::string_view version_in, std::string_view mode,
                                     std::string_view client_product) {
  std::string_view version = base::TrimSpace(version_in);
  if (version.empty()) return std::unexpected(base::NewError("Zarn binary version is empty"));
  if (base::Result<GroupMode> m = ParseGroupMode(mode); !m) return std::unexpected(m.error());
  if (!client_product.empty() && !api::ValidClientProduct(client_product)) {
    return std::unexpected(base::NewError("invalid client product"));
  }
  std::string out = "6/" + std::string(version);
  // Single mode adds no segment, so a job version without a mode segment stands for it.
  if (mode != kGroupModeSingle) out += "/" + std::string(mode);
  if (!client_product.empty()) out += "/client/" + base::EncodeBase64(client_product, base::Base64::kRawURL);
  return out;
}

// Compares a reported job version with the one these settings produce. A bad version, mode or
// product of the caller's sets err; unrecognised running text is no error and leaves kind at
// kUnrelated. With version 4.8.0, single mode and no product, "6/4.7.0" gives
// kOtherProgramVersion, while "6/4.7.0/client/YWJj" stays kUnrelated because a slash remains in
// what should be the version.
JobVersionMatchResult MatchJobVersion(std::string_view running, std::string_view version, std::string_view mode,
                                      std::string_view client_product) {
  JobVersionMatchResult r;
  base::Result<std::string> expected = JobVersion(version, mode, client_product);
  if (!expected) {
    r.err = expected.error();
    return r;
  }
  r.expected = *expected;
  if (running == *expected) {
    r.kind = JobVersionMatch::kIdentical;
    return r;
  }
  std::string mode_part = mode == kGroupModeSingle ? "" : "/" + std::string(mode);
  std::string suffix;
  std::string_view rest;
  if (base::HasPrefix(running, "6/")) {
    rest = running.substr(2);
    suffix = mode_part;
    if (!client_product.empty()) suffix += "/client/" + base::EncodeBase64(client_product, base::Base64::kRawURL);
  } else if (base::HasPrefix(running, "5/")) {
    // The "5/" form is matched without a product segment, so a requested product does not affect
    // the result. "5/4.8.0" counts as another program version even beside version 4.8.0, since the
    // prefixes differ.
    rest = running.substr(2);
    suffix = mode_part;
  } else {
    return r;
  }
  // Mode and product must agree exactly; what remains in front of them is taken as the version.
  if (!base::HasSuffix(rest, suffix)) return r;
  std::string_view other = rest.substr(0, rest.size() - suffix.size());
  // The slash test keeps an unexpected mode or product segment from passing as part of the
  // version. In single mode the suffix may be empty, so this test alone catches such a segment.
  if (!other.empty() && base::TrimSpace(other) == other && other.find('/') == std::string_view::npos) {
    r.kind = JobVersionMatch::kOtherProgramVersion;
  }
  return r;
}

// Accepts one spelling per product: the decoded bytes must encode back to the same text. Empty
// text succeeds with no product, which callers must tell apart from an error.
base::Result<std::optional<std::string>> DecodeClientProduct(std::string_view text) {
  auto invalid = [] { return std::unexpected(base::NewError("invalid encoded client product")); };
  // 86 characters is the unpadded Base64 length of 64 bytes: 21 groups of 3 bytes give 84
  // characters, and the last byte gives 2.
  if (text.size() > 86) return invalid();
  base::Result<std::string> decoded = base::DecodeBase64String(text, base::Base64::kRawURL);
  // Re-encoding refuses text whose unused trailing bits are set, even where the decoder lets it
  // through: "YR" would yield the same byte as "YQ".
  if (!decoded || base::EncodeBase64(*decoded, base::Base64::kRawURL) != text) return invalid();
  if (decoded->empty()) return std::optional<std::string>();
  if (!api::ValidClientProduct(*decoded)) return invalid();
  return std::optional<std::string>(*decoded);
}

base::Result<std::string> DefaultLogDir() {
  std::optional<std::string> home = base::env::LookupNonEmpty(base::env::Process(), "HOME");
  if (!home) return std::unexpected(base::NewError("$HOME is not defined"));
  // Surrounding blanks in HOME are dropped before the check, and the trimmed value is what gets
  // joined. A relative home is refused, since the log path would then depend on the working
  // directory.
  std::string_view h = base::TrimSpace(*home);
  if (h.empty() || h[0] != '/') return std::unexpected(base::NewError("user home is not absolute"));
  return base::filepath::Join({h, "Library", "Logs", "zarn"});
}

base::Error diagnosedJobManager::diagnose(base::Error err) const {
  // Availability is asked about after a failure, so successful calls pay nothing for it. Without a
  // callback the error passes through unchanged.
  if (!err || !available_ || available_()) return err;
  // Both errors are wrapped: CheckSupervisor looks for ErrNoSystemdUserManager with base::Is, and
  // the manager's own failure stays in the message.
  return base::Errorf("%w: %w", connector::service::ErrNoSystemdUserManager, err);
}

std::shared_ptr<connector::service::UserJobManager> withUserServiceManagerDiagnosis() {
#ifdef __APPLE__
  // The constant true makes the wrapper pass launchd errors on as they are.
  std::shared_ptr<connector::service::UserJobManager> inner = connector::service::NewUserJobManager();
  return std::make_shared<diagnosedJobManager>(std::move(inner), [] { return true; });
#else
  std::string systemctl = connector::service::defaultSystemctlPath();
  std::shared_ptr<connector::service::UserJobManager> inner =
      connector::service::NewSystemdUserJobManager(systemctl);
  // The path is captured by value because the callback outlives this function.
  return std::make_shared<diagnosedJobManager>(
      std::move(inner), [systemctl] { return connector::service::SystemdUserManagerAvailable(systemctl); });
#endif
}

// ---- the controller

namespace {


// Limits of waitForNativeOwner: with probes that return at once, 3 s at 50 ms steps allows about
// 60 tries.
constexpr base::Duration kOwnerWait = base::kSecond * 3;
constexpr base::Duration kOwnerTick = base::kMillisecond * 50;

// The first argument this process was started with.
std::string processInvocationPath() {
#ifdef __APPLE__
  char** argv = *_NSGetArgv();
  return argv != nullptr && argv[0] != nullptr ? std::string(argv[0]) : std::string();
#else
  base::Result<std::string> cmdline = base::fs::ReadFileAt(base::fs::kCwd, "/proc/self/cmdline", 1 << 16);
  if (!cmdline) return "";
  // Arguments in this file are separated by NUL bytes, so building from c_str() stops after the
  // first. An unreadable file gives "", which currentExecutablePath refuses.
  return std::string(cmdline->c_str());
#endif
}

// The path of the running program as the system reports it.
base::Result<std::string> runningExecutablePath() {
#ifdef __APPLE__
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return std::unexpected(base::NewError("executable path is too long"));
  char real[PATH_MAX];
  // The reported path may run through symbolic links; realpath resolves them.
  if (::realpath(buf, real) == nullptr) return std::unexpected(base::MakePathError("realpath", buf, errno));
  return std::string(real);
#else
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(base::MakePathError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating NUL, so the length has to come from n.
  return std::string(buf, static_cast<size_t>(n));
#endif
}

// Follows links on both sides, so a link and its target count as the same file. A failed stat on
// either side counts as different.
bool sameFile(const std::string& a, const std::string& b) {
  base::Result<struct stat> sa = base::fs::StatAt(base::fs::kCwd, a, base::fs::Follow::kYes);
  base::Result<struct stat> sb = base::fs::StatAt(base::fs::kCwd, b, base::fs::Follow::kYes);
  return sa && sb && base::fs::SameFile(*sa, *sb);
}

// The text after "/client/" in a job version, or "".
std::string_view encodedClientProduct(std::string_view job_version) {
  // The 8 is the length of "/client/": "6/4.8.0/client/YWJj" gives "YWJj".
  size_t at = job_version.find("/client/");
  return at == std::string_view::npos ? std::string_view() : job_version.substr(at + 8);
}

}  // namespace

base::Result<std::shared_ptr<JobController>> NewJobController(
    std::string_view state_dir, std::string_view log_dir, std::string_view version, std::string_view endpoint,
    std::string_view mode, std::string_view supervision,
    std::function<base::Result<sdk::zarn::HubBootstrap>()> resolve_hub, const base::env::Env& env,
    base::Clock& clock) {
  base::Result<std::string> socket = resolveSocketPath(state_dir, &env, false);
  if (!socket) return std::unexpected(socket.error());
  auto c = std::make_shared<JobController>();
  c->clock = &clock;
  c->IPC.clock = &clock;
  c->Manager = withUserServiceManagerDiagnosis();
  c->IPC.StateDir = std::string(state_dir);
  c->IPC.SocketPath = *socket;
  c->RuntimeDir = base::filepath::Dir(*socket);
  c->StateDir = std::string(state_dir);
  c->LogDir = std::string(log_dir);
  c->BinaryVersion = std::string(base::TrimSpace(version));
  c->InvocationPath = processInvocationPath();
  c->Endpoint = std::string(endpoint);
  c->ShareGroupMode = GroupMode(mode);
  c->Supervision = state::RuntimeSupervision(supervision);
  c->ResolveHub = std::move(resolve_hub);
  c->LookPath = [](std::string_view name) { return base::exec::LookPath(name); };
  // The callbacks are stored in the controller itself, so they hold a plain pointer; a shared_ptr
  // here would form a cycle and keep the controller alive for good.
  JobController* self = c.get();
  const base::env::Env* lookup = &env;
  // Resolves the socket path again on each probe and moves IPC and RuntimeDir with it, so that a
  // later reload and the job's --runtime-dir refer to the socket that was just probed.
  c->ProbeStatus = [self, lookup](const base::Context& ctx) {
    base::Result<std::string> path = resolveSocketPath(self->StateDir, lookup, false);
    if (!path) return IPCClient::StatusResult{.err = path.error()};
    self->IPC.SocketPath = *path;
    self->RuntimeDir = base::filepath::Dir(*path);
    return self->IPC.Status(ctx);
  };
  c->Reload = [self](const base::Context& ctx) { return self->IPC.ReloadIfRunning(ctx); };
  return c;
}

std::pair<bool, base::Error> JobController::ReloadIfRunning(const base::Context& ctx) {
  return IPC.ReloadIfRunning(ctx);
}

base::Result<connector::service::ServiceStatus> JobController::Status() {
  if (Manager == nullptr) return std::unexpected(base::Error(ErrJobControllerIncomplete));
  return Manager->Status(kJobLabel);
}

base::Error JobController::Ensure(const base::Context& ctx) { return ensure(ctx, true); }

base::Error JobController::CheckSupervisor(const base::Context& ctx) {
  if (Manager == nullptr || !ProbeStatus) return ErrJobControllerIncomplete;
  base::Result<state::RuntimeSupervision> supervision = state::ParseRuntimeSupervision(Supervision);
  // An unreadable supervision value passes here; ensure parses it again and returns the error.
  if (!supervision) return {};
  // A daemon that answers is reloaded without the manager.
  IPCClient::StatusResult probe = ProbeStatus(ctx);
  if (probe.running) return {};
  // Nothing here starts an externally supervised daemon: it must answer already.
  if (*supervision == state::kSupervisionExternal) return probe.err ? probe.err : base::Error(ErrExternalNotRunning);
  // The status itself is not used. The call serves to draw out the manager's diagnosis.
  base::Result<connector::service::ServiceStatus> status = Manager->Status(kJobLabel);
  if (!status && base::Is(status.error(), connector::service::ErrNoSystemdUserManager)) return status.error();
  return {};
}

// Order matters: probe, choose the product, compute the expected version, try a reload, check
// ownership, and validate the endpoint and hub last. A matching daemon is therefore reloaded
// without resolving the hub. owner_retry permits one wait and one further pass.
base::Error JobController::ensure(const base::Context& ctx, bool owner_retry) {
  if (Manager == nullptr || !LookPath || !ProbeStatus || !Reload || !ResolveHub || RuntimeDir.empty()) {
    return ErrJobControllerIncomplete;
  }
  base::Result<state::RuntimeSupervision> supervision = state::ParseRuntimeSupervision(Supervision);
  if (!supervision) return supervision.error();
  const bool external = *supervision == state::kSupervisionExternal;
  if (!external && RuntimeDir != StateDir) {
    if (base::Error err = EnsureIPCDir(RuntimeDir)) return err;
  }

  IPCClient::StatusResult probe = ProbeStatus(ctx);
  if (probe.err) {
    // A daemon that answers with an incompatible status still counts as running, and under native
    // supervision it may be replaced. Other probe errors end the attempt.
    if (!probe.running || !base::Is(probe.err, ErrStatusIncompatible)) return probe.err;
    if (external) return base::Errorf("restart the externally supervised daemon and retry: %w", probe.err);
    // The cleared status has an empty JobVersion. It cannot equal the expected text, which begins
    // with "6/", and it carries no product to take over.
    probe.status = IPCStatus{};
  }

  std::optional<std::string> product;
  // Unless the caller set a product explicitly, the running daemon's product is kept, so an
  // ordinary command does not drop it. An external daemon's product is taken in either case, so a
  // product setting alone causes no mismatch. Explicit with an empty ClientProduct means no
  // product.
  if (external || !ClientProductExplicit) {
    base::Result<std::optional<std::string>> running_product =
        DecodeClientProduct(encodedClientProduct(probe.status.JobVersion));
    if (!running_product) return running_product.error();
    product = *running_product;
  } else if (!ClientProduct.empty()) {
    product = ClientProduct;
  }
  base::Result<std::string> expected = JobVersion(BinaryVersion, ShareGroupMode, product.value_or(""));
  if (!expected) return expected.error();

  bool running = probe.running;
  if (running && probe.status.JobVersion == *expected) {
    auto [reloaded, err] = Reload(ctx);
    if (err) return err;
    if (reloaded) return {};
    // No error but no reload either: the daemon stopped answering after the probe, so go on as if
    // none were running.
    running = false;
  }
  probe.running = running;

  if (external) {
    if (!running) return ErrExternalNotRunning;
    return base::Errorf(
        "share daemon job version %q does not match this Zarn job version %q; restart the externally supervised "
        "daemon and retry",
        probe.status.JobVersion, *expected);
  }

  // Must come before any change to the job, so that a daemon the manager does not run is not
  // displaced.
  if (base::Error err = validateNativeOwner(probe, *expected)) {
    if (!owner_retry || !base::Is(err, ErrOtherSocket)) return err;
    if (base::Error wait = waitForNativeOwner(ctx)) return wait;
    // Starts over from the probe: the daemon that now answers may already have the expected
    // version and need just a reload.
    return ensure(ctx, false);
  }

  if (Endpoint.empty() || base::TrimSpace(Endpoint) != Endpoint) {
    return base::NewError("share daemon API endpoint is empty or non-canonical");
  }
  if (base::Result<std::string> origin = agent::ResourceSDKOrigin(Endpoint); !origin) return origin.error();
  base::Result<sdk::zarn::HubBootstrap> hub = ResolveHub();
  if (!hub) return hub.error();
  if (base::Error err = hub::ValidateBootstrap(hub->Host, hub->Port, hub->ServerPublicKeyB64)) return err;

  base::Result<connector::service::UserJob> job = jobDefinition(*expected, *hub);
  if (!job) return job.error();
  // Here running means a managed daemon answered with a different version, or with an incompatible
  // status.
  if (running) return Manager->Replace(*job);
  return Manager->Ensure(*job);
}

// Compares two views, the socket's and the manager's. Answering but unmanaged is refused, as
// someone else started that daemon. Managed but silent gives ErrOtherSocket, the one result ensure
// retries. When both or neither hold, the caller may go on, which includes a job that is installed
// but stopped.
base::Error JobController::validateNativeOwner(const IPCClient::StatusResult& probe, std::string_view expected) {
  base::Result<connector::service::ServiceStatus> status = Manager->Status(kJobLabel);
  if (!status) return base::Errorf("inspect native background ownership before changing share daemon: %w", status.error());
  const bool managed = status->Installed && status->Running;
  if (probe.running && !managed) {
    if (probe.err) return base::Errorf("stop the foreground or externally managed daemon and retry: %w", probe.err);
    return base::Errorf(
        "share daemon job version %q does not match this Zarn job version %q; stop the foreground or externally "
        "managed daemon and retry",
        probe.status.JobVersion, expected);
  }
  if (!probe.running && managed) return ErrOtherSocket;
  return {};
}

// Polls until a daemon answers, with any version; judging the version is left to the second pass
// of ensure. The steady clock keeps the deadline unaffected by changes to the wall clock.
base::Error JobController::waitForNativeOwner(const base::Context& ctx) {
  base::Clock& clock = clk();
  const base::Duration deadline = clock.Steady() + kOwnerWait;
  // ErrOtherSocket stays in the result, joined with whatever the context reports, so a cancelled
  // wait still names the socket problem.
  auto timedOut = [&] { return base::Join({base::Error(ErrOtherSocket), ctx.Err()}); };
  while (true) {
    base::Duration left = deadline - clock.Steady();
    if (left <= base::Duration()) return timedOut();
    // Each probe gets just the time that is left, so one that hangs cannot stretch the wait past
    // the deadline.
    auto [pctx, cancel] = base::WithTimeout(ctx, left);
    IPCClient::StatusResult probe = ProbeStatus(pctx);
    cancel();
    // An incompatible status still shows that the daemon is up, so it ends the wait with success.
    if (probe.err && !(probe.running && base::Is(probe.err, ErrStatusIncompatible))) return probe.err;
    if (probe.running) return {};
    // The probe itself took time, so the rest is measured again. With 20 ms left the sleep is 20
    // ms, not 50.
    left = deadline - clock.Steady();
    if (left <= base::Duration()) return timedOut();
    if (base::Error err = clock.Sleep(ctx, std::min(kOwnerTick, left))) return timedOut();
  }
}

// Resolves the invocation path as a shell would: "/opt/zarn" is cleaned, "zarn" is looked up by
// name, and "./zarn" is taken from the working directory. The result is then checked against the
// running program.
base::Result<std::string> JobController::currentExecutablePath() {
  if (InvocationPath.empty() || base::TrimSpace(InvocationPath) != InvocationPath) {
    return std::unexpected(base::NewError("Zarn invocation path is empty or non-canonical"));
  }
  std::string invoked;
  if (base::filepath::IsAbs(InvocationPath)) {
    invoked = base::filepath::Clean(InvocationPath);
  } else if (InvocationPath.find('/') == std::string::npos) {
    if (!LookPath) return std::unexpected(base::Error(ErrJobControllerIncomplete));
    base::Result<std::string> found = LookPath(InvocationPath);
    if (!found) return std::unexpected(base::Errorf("find current Zarn command %q: %w", InvocationPath, found.error()));
    base::Result<std::string> abs = base::filepath::Abs(*found);
    if (!abs) return std::unexpected(base::Errorf("resolve current Zarn command path: %w", abs.error()));
    invoked = *abs;
  } else {
    base::Result<std::string> abs = base::filepath::Abs(InvocationPath);
    if (!abs) return std::unexpected(base::Errorf("resolve current Zarn command path: %w", abs.error()));
    invoked = *abs;
  }
  // A search path unlike the shell's could name another program, which the job would then keep
  // alive: only a path that leads to this very program is used as it is.
  base::Result<std::string> running = runningExecutablePath();
  if (!running) return std::unexpected(base::Errorf("resolve current Zarn command path: %w", running.error()));
  if (sameFile(invoked, *running)) return invoked;
  return *running;
}

base::Error prepareDaemonLogDir(std::string_view dir) {
  if (base::Error err = base::fs::MkdirAll(dir, 0700)) return base::Errorf("create Zarn daemon log directory: %w", err);
  base::Result<base::fs::Fd> fd = base::fs::OpenDirAt(base::fs::kCwd, dir);
  if (!fd) return base::Errorf("restrict Zarn daemon log directory: %w", fd.error());
  // MkdirAll leaves the mode of an existing directory alone, hence the explicit chmod. It acts on
  // the opened directory, so renaming the path in between cannot redirect it.
  if (base::Error err = base::fs::Fchmod(fd->Get(), 0700)) return base::Errorf("restrict Zarn daemon log directory: %w", err);
  return {};
}

// Besides building the definition this creates the log directory, where both output files are
// placed. RuntimeDir must already hold the value from the latest probe.
base::Result<connector::service::UserJob> JobController::jobDefinition(std::string_view expected_job_version,
                                                            const sdk::zarn::HubBootstrap& hub) {
  base::Result<std::string> binary = currentExecutablePath();
  if (!binary) return std::unexpected(binary.error());
  if (base::Error err = prepareDaemonLogDir(LogDir)) return std::unexpected(err);
  // The product is cut from the expected job version instead of being encoded again, so the two
  // arguments cannot disagree; without a product the value after "=" is empty. Supervision is
  // fixed to native because ensure returns earlier for external daemons.
  return connector::service::UserJob{
      .Label = std::string(kJobLabel),
      .BinaryPath = *binary,
      .Arguments =
          {
              "--endpoint", Endpoint,
              "daemon", "run",
              "--state-dir", StateDir,
              "--runtime-dir", RuntimeDir,
              "--job-version", std::string(expected_job_version),
              "--share-group-mode", ShareGroupMode,
              "--hub-host", hub.Host,
              "--hub-port", std::to_string(hub.Port),
              "--hub-server-public-key-b64", hub.ServerPublicKeyB64,
              "--supervision", std::string(state::kSupervisionNative),
              "--client-product-b64=" + std::string(encodedClientProduct(expected_job_version)),
          },
      .StandardOut = base::filepath::Join({LogDir, kDaemonLogName}),
      .StandardErr = base::filepath::Join({LogDir, kDaemonErrLogName}),
      .ExitTimeout = 15,
      .Umask = 077,
      .RunAtLoad = true,
      .KeepAlive = true,
  };
}

}  // namespace cli::local::daemon
