/*
 * Opens a web link in a browser: Launcher::Open checks the address, BrowserCommand picks the
 * program from the environment or the platform, and the address goes last in its arguments.
 */
#include "apps/cli/consume/launcher.h"

#include "apps/cli/consume/errors.h"
#include "base/exec.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/platform.h"
#include "base/strings.h"

namespace cli::consume {
namespace {

// Runs argv without a shell; a program that can't be found or started, or a bad exit status, comes
// back as the error.
base::Error runDirect(const base::Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return base::NewError("no browser command");
  base::Result<std::string> path = base::exec::LookPath(argv[0]);
  if (!path) return path.error();
  base::exec::Cmd cmd;
  cmd.path = *path;
  cmd.args = argv;
  cmd.std_err = base::exec::Stdio::Inherit();
  base::Result<base::exec::ExitStatus> st = base::exec::Run(ctx, cmd);
  if (!st) return st.error();
  return st->Err();
}

}  // namespace

std::string_view buildGOOS() { return base::GOOS(); }

std::vector<std::string> BrowserCommand(const base::env::Env* lookup, std::string_view goos) {
  if (lookup != nullptr) {
    for (std::string_view name : {"ZARN_BROWSER", "BROWSER"}) {
      std::optional<std::string> v = lookup->Lookup(name);
      // Blank counts as unset, so the returned command has at least one word, which Open relies on
      // for argv[0].
      if (!v || base::TrimSpace(*v).empty()) continue;
      std::vector<std::string> words;
      for (std::string_view w : base::Fields(*v)) words.emplace_back(w);
      return words;
    }
  }
  if (goos == "darwin") return {"open"};
  if (goos == "windows") return {"rundll32", "url.dll,FileProtocolHandler"};
  return {"xdg-open"};
}

base::Error Launcher::Open(const base::Context& ctx, std::string_view address) const {
  base::Result<base::http::URL> u = base::http::Parse(address);
  // Other schemes, such as file, stop here before a program starts.
  if (!u || (u->Scheme != "https" && u->Scheme != "http")) {
    return base::Errorf("%w: the resolved link is not a web URL", ErrUnusableLink);
  }
  std::vector<std::string> argv = BrowserCommand(LookupEnv, GOOS);
  argv.emplace_back(address);
  // A Run function set on the launcher takes the place of runDirect.
  base::Error err = Run ? Run(ctx, argv) : runDirect(ctx, argv);
  if (err) return base::Errorf("%s: %w", argv[0], err);
  return {};
}

}  // namespace cli::consume
