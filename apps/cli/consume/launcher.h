// Opens a web address in the user's browser with an external command: ZARN_BROWSER, then
// BROWSER (split at white space, no quoting), else the platform's opener. Only http and https
// addresses are opened, each as one argument of a program started without a shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace cli::consume {

class Launcher {
 public:
  // Where ZARN_BROWSER and BROWSER are looked up; none when null.
  const base::env::Env* LookupEnv = nullptr;
  // The operating system that picks the default command ("linux", "darwin", "windows", ...).
  std::string GOOS;
  // Runs a command (program word first); empty means starting it directly and waiting for it,
  // killed when the context ends.
  std::function<base::Error(const base::Context&, const std::vector<std::string>&)> Run;

  base::Error Open(const base::Context& ctx, std::string_view address) const;
};

std::vector<std::string> BrowserCommand(const base::env::Env* lookup, std::string_view goos);

// The operating-system name of this build.
std::string_view buildGOOS();

}  // namespace cli::consume
