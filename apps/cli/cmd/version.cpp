// version (with the release self-check of the built-in trust settings), docs and completion,
// and the outdated agent-skill note.

#include <filesystem>

#include "apps/cli/agentskill/agentskill.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/connector/hub/hub.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/cli/completion.h"
#include "base/cli/doc.h"
#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/portal.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

constexpr std::string_view kDeploymentEnv = "ZARN_DEPLOYMENT";

base::Error writeOut(const globalOpts& opts, std::string_view text) {
  // A missing stream is an error here, whereas the skill note treats a missing error stream as a
  // reason to stay silent.
  if (opts.streams.Out == nullptr) return base::NewError("standard output is not available");
  return opts.streams.Out->Write(text);
}

// The self-check of a release build: the shipped deployment must load and verify, which the
// portal shows by getting as far as refusing an empty link; then the pinned hub key's
// fingerprint is printed.
base::Error verifyReleaseNativeTrust(const globalOpts& opts, const base::Context& ctx) {
  std::optional<std::string> deployment = base::env::Process().Lookup(kDeploymentEnv);
  // A value of spaces alone counts as unset. Any other value stops the check, because the result
  // would no longer speak for the shipped deployment.
  if (deployment && !base::TrimSpace(*deployment).empty()) {
    return base::Errorf("release verification requires %s to be unset", kDeploymentEnv);
  }
  base::Result<sdk::zarn::ResourceHandle> entered = sdk::zarn::EnterPortal(ctx, "");
  if (entered) return base::NewError("release deployment verification failed: an empty link was accepted");
  // Only the refusal of the empty link proves that the deployment loaded. Another error kind means
  // the portal stopped earlier, so it is wrapped and returned as the failure.
  if (!base::Is(entered.error(), sdk::zarn::ErrInvalidFragment)) {
    return base::Errorf("release deployment verification failed: %w", entered.error());
  }
  base::Result<std::string> fingerprint = local::hub::EmbeddedProductionPinFingerprint();
  if (!fingerprint) return fingerprint.error();
  return writeOut(opts, *fingerprint + "\n");
}


// The path in its shortest form: "." for empty, no "." or ".." steps that can go, no trailing
// slash.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // The normal form is worked out from the text alone, without reading the disk. It keeps a
  // trailing slash, so "a/./b/" becomes "a/b/" here and "a/b" after the loop. The loop's size test
  // leaves the root "/" whole.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace

void globalOpts::noteOutdatedSkill() const {
  // userHomeDir may be unset, so it is tested before the call below. The note is an extra: a
  // missing home or error stream just leaves it out and does not change the command's result.
  if (quiet || !userHomeDir || streams.Err == nullptr) return;
  base::Result<std::string> home = userHomeDir();
  if (!home || home->empty()) return;
  agentskill::Outdated found = agentskill::FindOutdated(*home, buildGOOS());
  if (!found.found) return;
  printer().Notef(
      "The Zarn skill saved at %s is older than this release of the Zarn CLI works with. To replace it, run:\n  %s",
      found.displayPath, found.command);
}

// The run callback keeps a reference to opts, so opts must outlive the returned command.
std::unique_ptr<Command> versionCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("version", "Print version information");
  cmd->long_help = "Print the Zarn CLI version and the platform it was built for.";
  cmd->example = "  zarn version\n  zarn version | awk '{print $3}'";
  cmd->args = noArgs();
  // The flag parser writes through the raw pointer after this function has returned. The run
  // callback holds a share of the bool, which keeps that address valid for as long as the callback
  // exists.
  auto verify = std::make_shared<bool>(false);
  cmd->Flags()
      .BoolVar(verify.get(), "verify-release-native-trust", false, "verify the embedded native Hub trust root")
      .SetHidden();
  cmd->run = [&opts, verify](Command& c, const Args&) -> base::Error {
    // The self-check returns before the skill note, so its output is the fingerprint line alone.
    if (*verify) return verifyReleaseNativeTrust(opts, c.Context());
    if (base::Error err =
            writeOut(opts, base::Sprintf("zarn version %s (%s/%s)\n", opts.version, buildGOOS(), buildGOARCH()))) {
      return err;
    }
    // The note comes after the version line has been written. It goes to the error stream, so a
    // pipe such as the awk example reads just the version.
    opts.noteOutdatedSkill();
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> docsCmd() {
  auto cmd = std::make_unique<Command>("docs [man|markdown]", "Generate documentation (man pages or markdown)");
  cmd->hidden = true;
  cmd->valid_args = {"man", "markdown"};
  cmd->args = exactArgs(1);
  // Shared with the run callback for the same reason as the verify flag above: the parser fills it
  // in later.
  auto dir = std::make_shared<std::string>();
  cmd->Flags().StringVarP(dir.get(), "output-dir", "d", ".", "Output directory for generated docs");
  cmd->run = [dir](Command& c, const Args& args) -> base::Error {
    const std::string& mode = args[0];
    // valid_args does not replace this test. It stands before the directory is made, so a wrong
    // mode such as "pdf" leaves nothing on disk.
    if (mode != "man" && mode != "markdown") {
      return exitcode::UsageError(base::Errorf("docs mode must be %q or %q, got %q", "man", "markdown", mode));
    }
    std::string out = cleanPath(*dir);
    if (base::Error err = base::fs::MkdirAll(out, 0750, base::fs::NewDirMode::kLessUmask)) return err;
    Command& root = c.Root();
    if (mode == "markdown") return base::cli::GenMarkdownTree(root, out);
    base::cli::ManHeader header;
    header.title = "ZARN";
    header.section = "1";
    header.source = "Ombrix";
    // The "-" joins command names in the page file names, giving zarn-version.1, while the
    // markdown tree uses zarn_version.md.
    return base::cli::GenManTree(root, header, out, "-");
  };
  return cmd;
}

std::unique_ptr<Command> completionCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("completion [bash|zsh|fish|powershell]", "Generate shell completion scripts");
  cmd->long_help =
      "Generate a shell completion script for zarn.\n"
      "\n"
      "  Bash:  eval \"$(zarn completion bash)\"\n"
      "  Zsh:   zarn completion zsh > \"${fpath[1]}/_zarn\"\n"
      "  Fish:  zarn completion fish > ~/.config/fish/completions/zarn.fish";
  cmd->example =
      "  zarn completion zsh > \"${fpath[1]}/_zarn\"\n"
      "  eval \"$(zarn completion bash)\"";
  cmd->valid_args = {"bash", "zsh", "fish", "powershell"};
  cmd->args = exactArgs(1);
  // exactArgs(1) has refused other counts by now, so args[0] exists. The script is built in full
  // before anything is written, and an unsupported shell returns a usage error with standard
  // output still empty.
  cmd->run = [&opts](Command& c, const Args& args) -> base::Error {
    const std::string& shell = args[0];
    const Command& root = c.Root();
    std::string script;
    if (shell == "bash") {
      script = base::cli::BashCompletion(root, true);
    } else if (shell == "zsh") {
      script = base::cli::ZshCompletion(root, true);
    } else if (shell == "fish") {
      script = base::cli::FishCompletion(root, true);
    } else if (shell == "powershell") {
      script = base::cli::PowerShellCompletion(root, true);
    } else {
      return exitcode::UsageError(base::Errorf("unsupported shell %q: use bash, zsh, fish, or powershell", shell));
    }
    return writeOut(opts, script);
  };
  return cmd;
}

}  // namespace cli::cmd
