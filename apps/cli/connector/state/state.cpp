#include "apps/cli/connector/state/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"

namespace cli::connector::state {
namespace {

constexpr std::string_view kStateDirEnv = "ZARN_CONNECTOR_STATE_DIR";

// Absolute against the working directory and cleaned; only cleaned when the working
// directory cannot be read.
std::string absClean(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string trimmedEnv(const base::env::Env& env, std::string_view name) {
  std::optional<std::string> v = env.Lookup(name);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

}  // namespace

base::Result<std::string> ResolveDir(std::string_view explicit_dir, const base::env::Env& env) {
  if (std::string_view v = base::TrimSpace(explicit_dir); !v.empty()) return absClean(v);
  if (std::string v = trimmedEnv(env, kStateDirEnv); !v.empty()) return absClean(v);
  if (std::string xdg = trimmedEnv(env, "XDG_STATE_HOME"); xdg.starts_with("/")) {
    return absClean(xdg + "/zarn/connector-v2");
  }
  if (std::string home = trimmedEnv(env, "HOME"); home.starts_with("/")) {
    return absClean(home + "/.local/state/zarn/connector-v2");
  }
  return std::unexpected(base::Errorf("%w: set %s", ErrNoDefaultStateDir, kStateDirEnv));
}

bool EnvelopePresent(const std::string& dir) {
  for (const char* name : {"agent_state.json", "agent_state.sealed.json"}) {
    struct stat st {};
    if (lstat((dir + "/" + name).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

std::string ConfiguredAgentID(const base::env::Env& env) { return trimmedEnv(env, "ZARN_CONNECTOR_AGENT_ID"); }

base::Result<RuntimeSupervision> ParseRuntimeSupervision(std::string_view text) {
  if (text == kSupervisionNative || text == kSupervisionExternal) return RuntimeSupervision(text);
  return std::unexpected(base::Errorf("invalid daemon supervision %q: must be %s", text,
                                      std::string(kSupervisionNative) + " or " + std::string(kSupervisionExternal)));
}

}  // namespace cli::connector::state
