#include "apps/cli/output/output.h"

#include <unistd.h>

#include <iostream>

#include "base/strings.h"
#include "base/term.h"

namespace cli::output {

bool ValidFormat(std::string_view format) { return format == kFormatText || format == kFormatJSON; }

Streams Detect() {
  Streams s;
  s.In = &std::cin;
  s.Out = &std::cout;
  s.Err = &std::cerr;
  s.InIsTTY = base::term::IsTerminal(STDIN_FILENO);
  s.OutIsTTY = base::term::IsTerminal(STDOUT_FILENO);
  s.ErrIsTTY = base::term::IsTerminal(STDERR_FILENO);
  return s;
}

bool ResolveColor(std::string_view mode, bool is_tty, const base::env::Env* env) {
  if (mode == "never") return false;
  if (mode == "always") return true;
  bool no_color = env != nullptr && env->Lookup("NO_COLOR").has_value();
  return is_tty && !no_color;
}

bool ResolveASCII(const base::env::Env* env) {
  if (env == nullptr) return false;
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::optional<std::string> v = base::env::LookupNonEmpty(*env, name);
    if (!v) continue;
    std::string lower = base::ToLowerASCII(*v);
    return lower.find("utf-8") == std::string::npos && lower.find("utf8") == std::string::npos;
  }
  return false;
}

}  // namespace cli::output
