// Which directory holds the agent state, and preparing it before it is pinned.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/http/url.h"
#include "base/strings.h"
#include "connector/agentstate/internal.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;
namespace fs = base::fs;

namespace {

constexpr mode_t kStateDirMode = 0700;

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Since "/" and "."
// give themselves, dirCreatableOrWritable can use that as its stop.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return base::http::CleanPath(path.substr(0, slash));
}

}  // namespace

// A blank input gives "", which ResolveDir takes as not set. A relative one is joined to the
// working directory, so "state" in "/srv" becomes "/srv/state"; if getcwd fails, the result stays
// relative.
std::string absCleanDir(std::string_view dir) {
  std::string_view trimmed = base::TrimSpace(dir);
  if (trimmed.empty()) return "";
  if (trimmed[0] == '/') return base::http::CleanPath(trimmed);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::http::CleanPath(trimmed);
  return base::http::CleanPath(std::string(cwd) + "/" + std::string(trimmed));
}

// A relative XDG_STATE_HOME is ignored and HOME is tried instead. An empty result means that
// neither gave a place.
std::string xdgStateDir() {
  const base::env::Env& env = ops().env();
  std::string xdg(base::TrimSpace(env.Lookup("XDG_STATE_HOME").value_or("")));
  if (!xdg.empty() && xdg[0] == '/') return base::http::JoinPaths({xdg, "zarn-connector"});
  std::string home(base::TrimSpace(env.Lookup("HOME").value_or("")));
  if (home.empty()) return "";
  return base::http::JoinPaths({home, ".local", "state", "zarn-connector"});
}

// Climbs from the path to its nearest existing ancestor and asks whether that one is writable,
// since the missing directories would be made there.
bool dirCreatableOrWritable(std::string_view path) {
  std::string p = base::http::CleanPath(path);
  for (;;) {
    if (::access(p.c_str(), W_OK) == 0) return true;
    // Only a missing entry justifies climbing. After EACCES or ENOTDIR, for example, a writable
    // ancestor would say nothing about this path.
    if (errno != ENOENT) return false;
    std::string parent = ParentDir(p);
    if (parent == p) return false;
    p = parent;
  }
}

// Takes the first of the argument, the environment setting, the system directory and the per-user
// one. When no per-user directory can be named either, it returns the system directory although
// that check failed, so a caller still gets a path.
std::string ResolveDir(std::string_view dir) {
  if (std::string given = absCleanDir(dir); !given.empty()) return given;
  if (auto v = ops().env().Lookup("ZARN_CONNECTOR_STATE_DIR")) {
    if (std::string from_env = absCleanDir(*v); !from_env.empty()) return from_env;
  }
  if (ops().systemStateDirCreatable()) return std::string(kSystemStateDir);
  if (std::string xdg = xdgStateDir(); !xdg.empty()) return xdg;
  return std::string(kSystemStateDir);
}

Error EnsureDirMode(std::string_view raw) {
  std::string dir(base::TrimSpace(raw));
  if (dir.empty()) return base::NewError("state directory path is empty");
  auto restrict_error = [&](const Error& cause) {
    return Errorf("restrict state directory %s to owner-only %#o: %w", dir, kStateDirMode, cause);
  };

  // Create every missing component, each exactly 0700 whatever the umask.
  bool created_final = false;
  std::vector<std::string_view> parts = base::Split(dir, "/");
  std::string prefix = dir[0] == '/' ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    // Leading, trailing and doubled slashes give empty parts: "/a//b" splits into "", "a", "" and
    // "b".
    if (parts[i].empty()) continue;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += parts[i];
    auto st = fs::StatAt(fs::kCwd, prefix, fs::Follow::kYes);
    if (st) {
      if (!S_ISDIR(st->st_mode)) {
        return Errorf("create state directory %s: %w", dir,
                      base::MakePathError("mkdir", prefix, ENOTDIR));
      }
      continue;
    }
    if (base::ErrnoOf(st.error()) != ENOENT) return Errorf("create state directory %s: %w", dir, st.error());
    if (Error err = fs::MkdirAt(fs::kCwd, prefix, kStateDirMode)) {
      // Someone else made the directory after the stat. created_final stays false for it, so the
      // ownership test below decides about its mode.
      if (base::ErrnoOf(err) == EEXIST) continue;
      return Errorf("create state directory %s: %w", dir, err);
    }
    // The umask may have cut the mode given to mkdir, so it is set again through a descriptor. Not
    // following links keeps the chmod off a link's target.
    auto fd = fs::OpenDirAt(fs::kCwd, prefix, fs::Follow::kNo);
    if (!fd) return restrict_error(fd.error());
    if (Error err = fs::Fchmod(fd->Get(), kStateDirMode)) return restrict_error(err);
    // The second case allows for one trailing slash: "/a/b/" has four parts, and "b" at index 2 is
    // the final directory because the part after it is empty.
    created_final = i + 1 == parts.size() || (i + 2 == parts.size() && parts.back().empty());
  }
  if (created_final) return {};

  // An existing directory is tightened only when it is plainly this user's own.
  auto fd = fs::OpenDirAt(fs::kCwd, dir, fs::Follow::kNo);
  if (!fd) return {};  // a link or something else: the pin refuses it with its own message
  auto st = fs::Fstat(fd->Get());
  if (!st) return {};
  uid_t euid = ::geteuid();
  // Root is left out, as is a directory with the sticky bit, which is the mark of a shared place
  // such as /tmp.
  bool own = euid != 0 && st->st_uid == euid && (st->st_mode & S_ISVTX) == 0;
  // The mask includes the setuid, setgid and sticky bits, so 02700 does not pass for 0700 and is
  // tightened.
  if (!own || (st->st_mode & 07777) == kStateDirMode) return {};
  if (Error err = fs::Fchmod(fd->Get(), kStateDirMode)) return restrict_error(err);
  return {};
}

}  // namespace connector::agentstate
