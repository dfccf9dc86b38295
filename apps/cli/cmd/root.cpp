/*
 * Builds the command tree with its shared option state, runs one command line through it and turns
 * the outcome into an exit status. Main creates the signal-aware context and the streams, has
 * newRoot build the tree, chooses the logger and calls run. Flags, callbacks and output adapters
 * all work on one globalOpts, which therefore has to live as long as the tree can run. The pre-run
 * hook protects the process and resolves settings before a command's own code starts. Errors
 * travel back to run, which explains and prints them and then closes the service client.
 */
#include "apps/cli/cmd/root.h"

#include <re2/re2.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <iostream>

#include "apps/cli/output/render_error.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cridux/cridux.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/log.h"
#include "base/platform.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

constexpr std::string_view kRootLong =
    "Publish a local app or remote URL as a protected Zarn resource, then use its CRID to open it\n"
    "wherever access is authorised. A CRID is a permanent resource ID.\n"
    "\n"
    "\"zarn share\" and \"zarn get\" turn a CRID into a short-lived access link using this device's\n"
    "identity. That works on the resource owner's devices and, for a private resource, on the devices\n"
    "the publisher allowed; any other device gets \"not found\".\n"
    "\n"
    "Publishing needs no account or API key: zarn creates and stores a device identity automatically.\n"
    "\"zarn account setup\" enables recovery and other devices. Existing accounts can still use\n"
    "\"zarn login\" or ZARN_API_KEY for enrollment.";

constexpr std::string_view kRootExample =
    "  zarn publish http://127.0.0.1:3000\n"
    "  zarn get abcdefghijkmnpqrstuvwxyz234567abcdefghijkmnpqrstuvwxyz234567\n"
    "  zarn publish https://reports.example.com --name \"Reports API\"";

// The text of a service error that already names an unsafe directory.
const re2::RE2& unsafeModePattern() {
  // Compiled once, on first use. Matches text such as "directory component /srv/data has unsafe
  // mode 775"; the lazy group ends the path at the first "has unsafe mode" that is followed by an
  // octal mode of three or four digits.
  static const re2::RE2 re(R"(directory component (/.*?) has unsafe mode [0-7]{3,4})");
  return re;
}

// Whether "Error:" is coloured: the resolved decision, else the automatic one for stderr.
bool errorColor(const globalOpts& opts) {
  // An error can come before settings are resolved, for example from a flag that does not parse.
  // errColorOn is used only once opts.resolved says the decision has been made.
  if (opts.resolved) return opts.errColorOn;
  return output::ResolveColor("auto", opts.streams.ErrIsTTY, opts.lookupEnv);
}

void renderError(const globalOpts& opts, const base::Error& err) {
  if (opts.streams.Err == nullptr) return;
  output::RenderError(opts.streams.Err, err, errorColor(opts));
}

// Any command that resolves settings may come to hold the device's private key, the key that
// unwraps it or an API key (the service client is device-signed by default, and `daemon run`
// holds the device key for its whole life). Such a process writes no core file when it crashes,
// and no other process of the same user may ptrace it or read its memory through /proc. The
// programs it starts are dumpable again once they exec.
void keepKeysOutOfDumps() {
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

// Order matters: the process is made undumpable before resolveSettings runs, since from then on it
// may hold keys. Commands on the skip list get neither step.
base::Error rootPreRun(globalOpts& opts, Command& cmd) {
  if (!skipsSettings(cmd)) keepKeysOutOfDumps();
  // The parent is checked as well, because another command could also be called run, and the log
  // flags are looked up only under daemon.
  if (cmd.Name() == "run" && cmd.Parent() != nullptr && cmd.Parent()->Name() == "daemon") {
    base::Result<std::string> out = cmd.Flags().GetString("job-stdout-log");
    if (!out) return out.error();
    base::Result<std::string> err = cmd.Flags().GetString("job-stderr-log");
    if (!err) return err.error();
    // An empty value counts as not given, so only a real path is refused.
    if (!out->empty() || !err->empty()) {
      return base::NewError("native background-job log flags are supported only on Windows");
    }
  }
  if (skipsSettings(cmd)) return {};
  return opts.resolveSettings();
}

// Reached with arguments when the first word names no command, because the root accepts arbitrary
// arguments. That lets the reply offer the closest command name, or point to the help when nothing
// is close.
base::Error rootRun(Command& cmd, const Args& args) {
  if (args.empty()) {
    cmd.Help();
    return {};
  }
  std::vector<std::string> suggestions = cmd.SuggestionsFor(args[0]);
  if (!suggestions.empty()) {
    return exitcode::UsageError(
        base::Errorf("unknown command %q — did you mean `zarn %s`?", args[0], suggestions.front()));
  }
  return exitcode::UsageError(base::Errorf("unknown command %q — run `zarn --help` for the command list", args[0]));
}

// The start-up option of the real program: the home directory for the saved agent-skill note.
void lookForSavedSkill(globalOpts& opts) {
  // HOME is looked up when the function is called, not when the option is applied. A HOME that is
  // set but empty is treated like a missing one, so no path is built on an empty string.
  opts.userHomeDir = [&opts]() -> base::Result<std::string> {
    std::optional<std::string> home = opts.env("HOME");
    if (!home || home->empty()) return std::unexpected(base::NewError("$HOME is not defined"));
    return *home;
  };
}

}  // namespace

std::string_view buildGOOS() { return base::GOOS(); }

std::string_view buildGOARCH() { return base::GOARCH(); }

// Walks from the command up to the root, so subcommands inherit the exemption: for "completion
// bash", bash does not match but its parent does. Names are compared at every level, so a new
// command given one of these names anywhere in the tree would also run without settings and
// without the dump protection in rootPreRun.
bool skipsSettings(const Command& cmd) {
  for (const Command* c = &cmd; c != nullptr; c = c->Parent()) {
    std::string name = c->Name();
    if (name == "docs" || name == "help" || name == "version" || name == "completion" ||
        name == "validate-test-resource" || name.starts_with("__complete")) {
      return true;
    }
  }
  return false;
}

namespace {

// The check's result goes through UsageError even when it is empty, so this relies on UsageError
// leaving "no error" as no error; otherwise valid command lines would fail.
base::cli::ArgsValidator usageErrors(base::cli::ArgsValidator check) {
  return [check = std::move(check)](const Command& cmd, const Args& args) {
    return exitcode::UsageError(check(cmd, args));
  };
}

}  // namespace

base::cli::ArgsValidator noArgs() { return usageErrors(base::cli::NoArgs()); }

base::cli::ArgsValidator exactArgs(int n) { return usageErrors(base::cli::ExactArgs(n)); }

base::cli::ArgsValidator exactArgsWithUsage(int n) {
  return [check = base::cli::ExactArgs(n)](const Command& cmd, const Args& args) -> base::Error {
    base::Error err = check(cmd, args);
    // Success returns early, so the usage hint is attached only to a real error.
    if (!err) return {};
    return usageErrorWithHint(err, "usage: " + cmd.UseLine());
  };
}

base::Error usageErrorWithHint(const base::Error& err, std::string_view hint) {
  return exitcode::UsageError(output::WithHint(err, hint));
}

// Gives the error back unchanged when there is none, when the command was cancelled, or when the
// length of the typed text calls for no hint. A cancellation was not caused by the CRID, so a hint
// there would mislead.
base::Error withCRIDLengthHint(const base::Error& err, std::string_view typed) {
  if (!err || base::Is(err, base::ErrCanceled)) return err;
  const std::string hint = cridux::LengthHint(typed);
  if (hint.empty()) return err;
  return output::WithHint(err, hint);
}

// Lookup comes first because the flag is not defined among the root flags below and may be absent.
// "--version=false" counts as changed, yet the result is false, since the value is read as well.
bool versionFlagGiven(Command& root) {
  if (root.Flags().Lookup("version") == nullptr || !root.Flags().Changed("version")) return false;
  base::Result<bool> v = root.Flags().GetBool("version");
  return v && *v;
}

// The caller must keep the returned globalOpts alive while the tree is in use: flags write into it
// and callbacks refer to it.
std::pair<std::unique_ptr<Command>, std::unique_ptr<globalOpts>> newRoot(std::string_view version,
                                                                         const output::Streams& streams,
                                                                         const std::vector<Option>& options,
                                                                         std::string_view named) {
  auto opts = std::make_unique<globalOpts>();
  opts->version = std::string(version);
  opts->streams = streams;
  opts->lookupEnv = &base::env::Process();
  opts->backgroundShareGOOS = std::string(buildGOOS());
  opts->keyStorageNoticeGOOS = std::string(buildGOOS());
  // Options run after the built-in values, so they can replace them, and before applyDefaults,
  // which then sees what they set.
  for (const Option& option : options) option(*opts);
  opts->applyDefaults();

  // Refers to the heap object, not to the unique_ptr, so the references captured below stay valid
  // when opts is moved out at the end.
  globalOpts& o = *opts;
  auto root = std::make_unique<Command>("zarn", "Publish, share, and manage Zarn resources by CRID");
  root->long_help = std::string(kRootLong);
  root->example = std::string(kRootExample);
  root->version = o.version;
  root->args = base::cli::ArbitraryArgs();
  // The framework stays silent because run prints errors itself; without this, an error could
  // appear twice.
  root->silence_errors = true;
  root->silence_usage = true;
  if (streams.Out != nullptr) {
    // The adapter belongs to globalOpts, while the command keeps only a raw pointer to it.
    o.frameworkOut = output::NewOStream(streams.Out);
    root->SetOut(o.frameworkOut.get());
  }
  if (streams.Err != nullptr) {
    o.frameworkErr = output::NewOStream(streams.Err);
    root->SetErr(o.frameworkErr.get());
  }
  if (streams.In != nullptr) root->SetIn(streams.In);
  root->SetFlagErrorFunc([](Command&, const base::Error& err) { return exitcode::UsageError(err); });
  root->run = rootRun;
  root->persistent_pre_run = [&o](Command& cmd, const Args&) { return rootPreRun(o, cmd); };

  base::cli::FlagSet& pf = root->PersistentFlags();
  // The string flags start out empty. The defaults named in the help texts are not set here, so an
  // empty value later means that the flag was not given.
  pf.StringVar(&o.endpoint, "endpoint", "", "Zarn API endpoint (default " + std::string(productionEndpoint()) + ")");
  pf.StringVarP(&o.format, "output", "o", "", "output format: text or json (default text)");
  pf.BoolVarP(&o.quiet, "quiet", "q", false, "print only the primary value, one per line");
  pf.StringVar(&o.colorMode, "color", "", "colorize output: auto, always, or never (default auto)");
  pf.BoolVarP(&o.verbose, "verbose", "v", false, "print request diagnostics on stderr");
  pf.StringVar(&o.profile, "profile", "", "configuration profile name");
  pf.StringVar(&o.supervision, "supervision", "",
               "who runs the sharing daemon: native (Zarn manages a background job) or external (another program "
               "runs zarn daemon run) (default native)");

  root->AddCommands(buildCommands(o, named));
  return {std::move(root), std::move(opts)};
}

// Runs one command line and returns its exit status. Closing the client comes last and happens
// after success and failure alike.
int run(const base::Context& ctx, Command& root, globalOpts& opts, const std::vector<std::string>& args) {
  base::Error err = root.ExecuteContext(ctx, args);
  if (!err && versionFlagGiven(root)) opts.noteOutdatedSkill();

  if (err) {
    const api::Error* service = base::As<api::Error>(err);
    // A service error that already names the unsafe directory is left alone, so the same
    // explanation is not given twice.
    bool alreadyExplained = service != nullptr && re2::RE2::PartialMatch(service->Message(), unsafeModePattern());
    if (!alreadyExplained) err = opts.neighbours.ExplainUnsafeDirectory(err);
  }
  // Taken after the explanation step, so the error as finally shown decides the status. A later
  // cleanup problem only prints a warning and does not change it.
  const int status = exitcode::FromError(err);
  if (err && !base::Is(err, base::ErrCanceled)) {
    // A cancellation is not rendered as an error and goes to the branch below. With the note
    // "upload kept" that branch prints "interrupted; upload kept", unless the interruption was
    // already reported.
    renderError(opts, err);
  } else if (status == exitcode::kCanceled && opts.streams.Err != nullptr && !opts.interruptReported) {
    // One line, so that an interrupted command does not end in silence: what it left behind.
    (void)opts.streams.Err->Write(opts.interruptNote.empty() ? std::string("interrupted\n")
                                                             : "interrupted; " + opts.interruptNote + "\n");
  }
  if (base::Error closeErr = opts.closeAPIClient()) {
    opts.warnf(base::Sprintf("local native-state cleanup reported a problem: %v", closeErr));
  }
  return status;
}

// Finds the command without running it and looks through its ancestors, so daemon and everything
// beneath it get the text logger. An unknown command returns false and leaves the logger as it
// was; run reports the error later. The default logger keeps the err pointer, so the writer must
// outlive any logging.
bool useDaemonLogger(Command& root, const std::vector<std::string>& args, output::Writer* err) {
  Command::Found found = root.Find(args);
  if (found.err || found.cmd == nullptr) return false;
  for (const Command* c = found.cmd; c != nullptr; c = c->Parent()) {
    if (c->Name() != "daemon") continue;
    base::log::SetDefault(base::log::Logger(
        base::log::NewTextHandler([err](std::string_view line) { (void)err->Write(line); })));
    return true;
  }
  return false;
}

int Main(std::string_view version, const std::vector<std::string>& args) {
  auto [ctx, stop] = base::NotifyContext(base::Background());
  output::Streams streams = output::Detect();
  auto [root, opts] = newRoot(version, streams, {lookForSavedSkill}, args.empty() ? std::string_view() : args[0]);
  // Has to follow newRoot, since it searches the tree, and come before run, so that the daemon's
  // first log lines already use this logger.
  useDaemonLogger(*root, args, streams.Err);
  int status = run(ctx, *root, *opts, args);
  // Called only after run has returned, so signal handling stays in place through the client
  // cleanup.
  stop();
  return status;
}

}  // namespace cli::cmd
