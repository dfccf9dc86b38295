// daemon: run (the share daemon's whole life), validate-test-resource and retarget-local. The
// commands parse their flags and call into the share daemon's start-up
// (apps/cli/connector/daemon/start.h).

#include "apps/cli/cmd/daemon.h"

#include "apps/cli/cmd/client_open.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/daemon/daemon.h"
#include "apps/cli/connector/daemon/launchagent.h"
#include "apps/cli/connector/state/supervision.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/encoding.h"
#include "base/exec.h"
#include "base/format.h"
#include "base/log.h"
#include "sdk/crid/crid.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;
namespace state = cli::local::state;
namespace cdaemon = cli::local::daemon;

constexpr base::Duration kRefusalHold = base::kHour;
// How long an externally supervised daemon waits for its supervisor's first reload before it
// serves anyway: the share manager's bound on its deferred first reconcile.
constexpr base::Duration kFirstReloadWait = base::kSecond * 30;

// The example feeds the key through process substitution because descriptor 9 then is a pipe; a
// plain `9< key` would open a file, which the text says is refused. A pipe can be read once, so
// both commands in the example set up their own. The 30 seconds named here also appear in the
// daemon's log as wait=30s, which the tests look for, so the text and the wait have to change
// together.
constexpr std::string_view kDaemonRunLong =
    "Run the share daemon in this process until it is interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "zarn publish and zarn start normally run it for you as a per-user background job. Under "
    "external\n"
    "supervision (--supervision external, or ZARN_DAEMON_SUPERVISION=external) the supervisor runs "
    "this\n"
    "command itself and, once the control socket answers, sends it a reload; the daemon serves "
    "nothing\n"
    "until that first reload, or until 30 seconds have passed:\n"
    "\n"
    "  curl --unix-socket ~/.local/state/zarn/connector-v2/daemon.sock -X POST http://zarn/reload\n"
    "\n"
    "An externally supervised state directory keeps its device key sealed with a local key: the\n"
    "supervisor hands over 32 bytes on an inherited pipe or connected local socket (a file is "
    "refused),\n"
    "named by OMBRIX_LOCAL_KEY_FD, and closes its end. Every zarn command against that directory "
    "runs\n"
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
}  // namespace

// Values such as the product and the supervision mode are taken from opts at the time of the call,
// and registrationVersion is computed from them on the spot. Whatever may change them, such as
// runDaemon decoding the job's product, therefore has to happen before this is called.
cdaemon::RunSettings daemonSettings(globalOpts& opts) {
  cdaemon::RunSettings s;
  s.version = opts.version;
  s.groupMode = opts.resolvedShareGroupMode;
  s.clientProduct = opts.resolvedClientProduct;
  s.supervision = opts.resolvedSupervision;
  s.endpoint = opts.resolvedEndpoint;
  s.registrationVersion = agentRegistrationVersion(opts.version, opts.resolvedClientProduct);
  s.tunnelCAFile = opts.tunnelCAFile;
  s.tunnelServerName = opts.tunnelServerName;
  s.env = opts.lookupEnv;
  s.clock = opts.clock;
  // Unlike the values above, the hooks go through opts when they are invoked, so a hook that is
  // replaced after the settings were built still takes effect.
  s.resolveStateDir = [&opts](const std::string& flag) { return opts.resolveShareStateDir(flag); };
  s.requireRuntimeSupervision = [&opts](const std::string& dir, const std::string& supervision) {
    return opts.neighbours.RequireRuntimeSupervision(dir, supervision);
  };
  s.establishExternalRuntimeMode = [&opts](const base::Context& ctx, const std::string& dir) {
    return opts.neighbours.EstablishExternalRuntimeMode(ctx, dir);
  };
  s.resolveSessionConfig = [&opts](const std::string& owner) {
    return opts.resolveSessionConfig(owner);
  };
  s.resolveHubBootstrap = [&opts] { return opts.resolveHubBootstrap(); };
  s.hostname = localHostname;
  s.clientConfig = [&opts] { return opts.clientConfig(); };
  s.redirectLogs = [&opts] { opts.redirectKIVLogs(); };
  return s;
}

base::Error runShareDaemon(const base::Context& ctx, globalOpts& opts, const std::string& stateDir,
                           const std::string& jobVersion) {
  // The publish path has no job flags: the runtime directory, headless configuration and
  // credential file are empty and no Hub is pinned. jobVersion is passed on without the admission
  // check that runDaemon makes, so the caller answers for it. The last argument is false whatever
  // supervision mode the settings carry, whereas runDaemon derives it from that mode.
  return cdaemon::runShareDaemonWithDeployment(ctx, daemonSettings(opts), stateDir, "", jobVersion,
                                               "", "", std::nullopt, false);
}

// --- validate-test-resource --------------------------------------------------------------------

base::Error requireTestResourceIdentity(std::string_view crid, std::string_view resourceIdentity) {
  // The checks run in a fixed order and the first that fails names the problem, so a well-formed
  // CRID of another environment is reported as such even when its key matches. Each refusal is a
  // usage error, which the command line turns into exit status 2.
  base::Result<sdk::crid::CRID> parsed = sdk::crid::Parse(crid);
  if (!parsed) return exitcode::UsageError(base::NewError("CRID is not canonical"));
  if (parsed->Environment() != sdk::crid::kTest) {
    return exitcode::UsageError(base::NewError("CRID is not registered for the test environment"));
  }
  // Empty text is made an error by hand. It could otherwise decode to zero bytes and encode back
  // to the same empty text, and so get through the comparison below.
  base::Result<std::vector<uint8_t>> raw =
      resourceIdentity.empty()
          ? base::Result<std::vector<uint8_t>>(std::unexpected(base::NewError("empty")))
          : base::DecodeBase64(resourceIdentity, base::Base64::kRawURL);
  // Encoding the bytes again and comparing accepts exactly one spelling of an identity. With raw
  // URL base64, \"AA\" and \"AB\" both carry the single byte 0 and differ in unused trailing bits,
  // but that byte encodes back to \"AA\" alone; an added \"=\" is refused in the same way. The
  // test of raw comes first because a failed result must not be dereferenced.
  if (!raw || base::EncodeBase64(*raw, base::Base64::kRawURL) != resourceIdentity) {
    return exitcode::UsageError(base::NewError("resource identity is not canonical"));
  }
  // A failure to compare and a clean mismatch get the same message below, since in neither case is
  // the CRID shown to belong to this key.
  base::Result<bool> matches = sdk::crid::KeyMatches(crid, *raw);
  if (!matches || !*matches)
    return exitcode::UsageError(base::NewError("CRID does not commit to the resource identity"));
  return {};
}

// --- the command tree --------------------------------------------------------------------------

namespace {

// The values of the flags that belong to daemon run alone. The tunnel and group-mode flags are not
// here: they write into globalOpts, where daemonSettings or the option resolution picks them up.
struct runFlags {
  std::string stateDir;
  std::string runtimeDir;
  std::string clientProductB64;
  std::string jobVersion;
  std::string headlessConfig;
  std::string enrollmentTokenFile;
  std::string jobStdoutLog;
  std::string jobStderrLog;
  // These three form one setting. The defaults (empty, 0, empty) mean that no Hub is pinned, and
  // exactDaemonHubOverride refuses a partial set.
  std::string hubHost;
  int64_t hubPort = 0;
  std::string hubKey;
};

// Whether the job-version flag was read from the command line.
bool jobVersionParsed(Command& cmd) {
  // Lookup comes first so that a command without this flag simply answers false. The flag error
  // handler asks this after parsing broke off, when the stored value alone could not tell an
  // absent flag from an empty one.
  return cmd.Flags().Lookup("job-version") != nullptr && cmd.Flags().Changed("job-version");
}

// Start-up goes from the cheap refusals to the long run: platform, product, job version, Hub, then
// the daemon itself, which returns when ctx ends or start-up fails. Errors in the job's own
// product or version may be held before they are returned; a bad Hub triple is returned at once.
base::Error runDaemon(Command& cmd, globalOpts& opts, const runFlags& f) {
  const base::Context ctx = cmd.Context();
  if (base::Error err = requireLocalShareSupport(opts.backgroundShareGOOS)) return err;
  // Changed is asked instead of testing for an empty value, because an explicit empty product has
  // a meaning: it overrides the one from the environment. With ZARN_CLIENT_PRODUCT=myapp/1.2.3 and
  // --client-product-b64= the job version carries no product.
  if (cmd.Flags().Changed("client-product-b64")) {
    base::Result<std::optional<std::string>> product =
        cdaemon::DecodeClientProduct(f.clientProductB64);
    if (!product) {
      // The settings are built separately for this call, as the shared ones below must wait for a
      // decoded product. The hold comes before the return because the return ends the process's
      // command.
      cdaemon::holdDaemonJobFlagError(ctx, daemonSettings(opts), jobVersionParsed(cmd),
                                      product.error());
      return product.error();
    }
    opts.resolvedClientProduct = product->value_or("");
    // The empty string alone cannot tell \"no product was given\" from \"explicitly none\", so the
    // explicit choice is recorded beside it.
    opts.resolvedClientProductExplicit = true;
  }
  // This has to follow the product override: the job version is made from the program version, the
  // group mode and the product, and admission compares against what these settings yield.
  const cdaemon::RunSettings settings = daemonSettings(opts);
  // From here on the admitted version counts, not the flag. An empty flag becomes this program's
  // own job version, while an accepted older one is kept as it was given.
  base::Result<std::string> job = cdaemon::admitDaemonJobVersion(ctx, settings, f.jobVersion);
  if (!job) return job.error();
  cdaemon::KeepFreedMemoryForReuse();
  base::Result<std::optional<sdk::zarn::HubBootstrap>> hub =
      cdaemon::exactDaemonHubOverride(f.hubHost, f.hubPort, f.hubKey);
  if (!hub) return hub.error();
  // An empty optional for the Hub leaves the choice to the settings' resolveHubBootstrap hook. The
  // last argument tells the start-up that a supervisor owns this process.
  base::Error err = cdaemon::runShareDaemonWithDeployment(
      ctx, settings, f.stateDir, f.runtimeDir, *job, f.headlessConfig, f.enrollmentTokenFile, *hub,
      opts.resolvedSupervision == state::kSupervisionExternal);
  // A supervisor stops the daemon with a signal: that is its ordinary end, told in its log rather
  // than with the interactive "interrupted" line. The exit status stays that of a cancelled
  // command.
  const auto* sig = base::As<base::SignalCause>(ctx.Cause());
  // Both conditions are needed. A signal may arrive while the daemon is failing for another
  // reason, and that error must still be reported in the usual way; a cancellation without a
  // signal cause is not a supervisor's stop.
  if (sig != nullptr && base::Is(err, base::ErrCanceled)) {
    base::log::Info("share daemon stopped by signal",
                    {{"signal", base::exec::SignalName(sig->Signal)}});
    opts.interruptReported = true;
  }
  return err;
}

std::unique_ptr<Command> daemonRunCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("run", "Run the daemon in the foreground");
  cmd->long_help = std::string(kDaemonRunLong);
  cmd->args = noArgs();
  // The flag set keeps raw addresses of these fields, so they must outlive this function. The run
  // closure below holds a copy of the shared pointer and keeps them alive as long as the command
  // has it.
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
  // This stores the raw text, whereas daemonSettings reads resolvedShareGroupMode. The mode is
  // thus resolved between parsing and runDaemon, and a word such as \"bogus\" ends the command
  // with status 2 before it waits for the lease.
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
  // When parsing fails, runDaemon is not reached, so the hold of a refused job has to be started
  // from here as well. It comes before the return, which makes the command end with a usage error
  // only after the hold is over.
  cmd->SetFlagErrorFunc([&opts](Command& c, const base::Error& err) {
    cdaemon::holdDaemonJobFlagError(c.Context(), daemonSettings(opts), jobVersionParsed(c), err);
    return exitcode::UsageError(err);
  });
  cmd->run = [&opts, f](Command& c, const Args&) { return runDaemon(c, opts, *f); };
  return cmd;
}

std::unique_ptr<Command> validateTestResourceCmd() {
  auto cmd = std::make_unique<Command>("validate-test-resource <crid> <resource-id>", "");
  cmd->hidden = true;
  // The exact count is what makes args[0] and args[1] valid in the closure below.
  cmd->args = exactArgs(2);
  cmd->run = [](Command&, const Args& args) {
    return requireTestResourceIdentity(args[0], args[1]);
  };
  return cmd;
}

}  // namespace

// The parent does no work of its own; it groups the subcommands, and its long help explains when
// to run the daemon by hand. opts is captured by reference in the run and retarget-local commands,
// so it must outlive the tree returned here.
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
