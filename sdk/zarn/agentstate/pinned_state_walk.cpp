/*
 * Opens a state directory by walking down to it one component at a time, checking the owner and
 * mode of each on the way. The walk starts at "/"; when a component refuses access, a second one
 * starts from a directory found below it, after the components in between have passed their own
 * check. Two sentinel errors steer this: most refusals carry ErrAgentStateNamespaceLost, and
 * errNoReachableNamespace marks the case where the first walk's error should stand. The rest holds
 * the rules for the final directory and for state files, and the path cleaning that has to come
 * before a walk.
 */
#include "sdk/zarn/agentstate/pinned_state_walk.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs_pinned.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

// The ancestor rule: a directory owned by root or the effective user, closed to group and other
// unless it is root-owned and sticky.
base::Error validateTrustedAncestorStat(const struct stat& st, std::string_view label,
                                        std::string_view path) {
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%w: %s %s is not a directory", ErrAgentStateNamespaceLost, label, path);
  }
  // A root-owned directory passes the owner rule whoever runs: the effective user is asked
  // for only when it matters, as the walk always has.
  uid_t euid = st.st_uid == 0 ? 0 : geteuid();
  base::fs::TrustFault fault = base::fs::CheckTrustedDirectory(st, euid, true);
  if (fault == base::fs::TrustFault::kOwner) {
    return base::Errorf("%w: %s %s is not owned by root or the effective user",
                        ErrAgentStateNamespaceLost, label, path);
  }
  if (fault == base::fs::TrustFault::kWritable) {
    // The mask 07777 keeps the sticky bit in the message: a user-owned directory of mode 1777 is
    // shown as 1777, which tells the reader that sticky alone does not excuse it without root
    // ownership.
    return base::Errorf(
        "%w: %w: %s mode is %04o; every ancestor must be closed to group and other unless it is "
        "root-owned and sticky; run: chmod go-w %s, or choose a state path whose parents you "
        "control",
        ErrAgentStateNamespaceLost, ErrInsecureAgentState, path, st.st_mode & 07777, path);
  }
  return {};
}

// The component walk from an anchor. On a permission refusal *denied names the component.
base::Result<walkResult> walkFrom(std::string_view anchor, std::string_view target,
                                  const walkLabels& labels, int mode, bool finalRule,
                                  std::string* denied) {
  using base::fs::WalkStep;
  base::fs::WalkOptions o;
  o.create = mode == pinnedOpenCreate;
  o.mode = 0700;
  o.edge = base::fs::WalkOptions::Edge::kOpen;
  // The anchor has no parent edge in this walk, so on_edge would not cover it; it gets the same
  // ancestor rule here.
  o.check_anchor = [](const std::string& path, const struct stat& st) {
    return validateTrustedAncestorStat(st, "pinned walk anchor", path);
  };
  o.on_edge = [&](const base::fs::PinnedPath&, const base::fs::PinnedEdge& e) -> base::Error {
    // The check comes before the flushes, so a component that breaks the rule ends the walk
    // without being synced.
    if (base::Error err = validateTrustedAncestorStat(e.info, labels.componentLabel, e.path)) {
      return err;
    }
    if (mode != pinnedOpenCreate) return {};
    // Every component and its parent are flushed, created or not.
    if (base::Error err = base::fs::Fsync(e.child)) {
      return base::Errorf("%w: sync %s directory component: %w", ErrAgentStateNamespaceLost,
                          labels.label, err);
    }
    if (base::Error err = base::fs::Fsync(e.parent)) {
      return base::Errorf("%w: sync %s parent edge: %w", ErrAgentStateNamespaceLost, labels.label,
                          err);
    }
    return {};
  };
  o.describe = [&](WalkStep step, const std::string& path, base::Error cause) -> base::Error {
    const std::string& label = labels.label;
    switch (step) {
      case WalkStep::kOpenAnchor:
        return base::Errorf("%w: open pinned walk anchor %s: %w", ErrAgentStateNamespaceLost, path,
                            cause);
      case WalkStep::kStatAnchor:
        return base::Errorf("%w: stat pinned walk anchor %s: %w", ErrAgentStateNamespaceLost, path,
                            cause);
      // The one step blamed on the configuration: a bad name comes from the path that was asked
      // for and not from the state of the disk, so callers can tell the two apart by the sentinel.
      case WalkStep::kInvalidName:
        return base::Errorf("%w: invalid %s directory component", ErrInvalidBootstrapConfig, label);
      case WalkStep::kCreate:
        return base::Errorf("%w: create %s directory component: %w", ErrAgentStateNamespaceLost,
                            label, cause);
      case WalkStep::kOpen:
        return base::Errorf("%w: open %s directory component without following links: %w",
                            ErrAgentStateNamespaceLost, label, cause);
      case WalkStep::kSetMode:
        return base::Errorf("%w: chmod created %s directory component: %w",
                            ErrAgentStateNamespaceLost, label, cause);
      case WalkStep::kStat:
        return base::Errorf("%w: stat %s directory component: %w", ErrAgentStateNamespaceLost,
                            label, cause);
      default:
        return cause;  // steps of rechecked edges only
    }
  };
  std::string refused;
  auto walked = base::fs::WalkPinned(target, anchor, o, &refused);
  if (!walked) {
    // Set only when the walk itself fails. A failure of the final rule below leaves *denied alone,
    // so walkWithReanchor() reports it and does not look for another anchor.
    if (denied != nullptr) *denied = refused;
    return std::unexpected(walked.error());
  }
  walkResult result;
  // The last stat taken is the final directory's: its descriptor has not changed since.
  result.st = walked->FinalInfo();
  result.fd = walked->ReleaseFinal();
  if (finalRule) {
    if (base::Error err = validatePinnedDirStat(result.st, target)) return std::unexpected(err);
  }
  return result;
}

base::Error noReachableNamespace(std::string_view label, std::string_view denied) {
  return base::Errorf("%w: %w: %s below %s", ErrAgentStateNamespaceLost, errNoReachableNamespace,
                      label, denied);
}

// Judges one component between the refused directory and the new anchor. A failed stat counts as
// nothing reachable, which makes walkWithReanchor() fall back to the first walk's error; a link, a
// non-directory or a bad owner or mode is a finding of its own and is reported instead.
base::Error pinnedBandComponent(const std::string& path, const base::Result<struct stat>& st,
                                std::string_view label) {
  if (!st) {
    return base::Errorf("%w: %w: inspect %s band component %s: %w", ErrAgentStateNamespaceLost,
                        errNoReachableNamespace, label, path, st.error());
  }
  // Tested before the directory check, which a link would fail as well, so that the message names
  // the link.
  if (S_ISLNK(st->st_mode)) {
    return base::Errorf("%w: %s band component is a symlink", ErrAgentStateNamespaceLost, label);
  }
  if (!S_ISDIR(st->st_mode)) {
    return base::Errorf("%w: %s band component is not a directory", ErrAgentStateNamespaceLost,
                        label);
  }
  return validateTrustedAncestorStat(*st, std::string(label) + " band component", path);
}

// Band re-anchoring: the first openable directory below a component that refused access.
base::Result<std::string> openPinnedWalkAnchor(std::string_view target, std::string_view denied,
                                               std::string_view label) {
  auto anchor = base::fs::FindWalkAnchor(
      target, denied, [&](const std::string& path, const base::Result<struct stat>& st) {
        return pinnedBandComponent(path, st, label);
      });
  if (anchor) return *anchor;
  // A band refusal is passed on unchanged, which keeps any errNoReachableNamespace inside it
  // visible to the caller. A failed probe gets its own message with the path, and a search that
  // found nothing becomes errNoReachableNamespace.
  switch (anchor.error().why) {
    case base::fs::AnchorMiss::kBandRefused:
      return std::unexpected(anchor.error().err);
    case base::fs::AnchorMiss::kProbeFailed:
      return std::unexpected(base::Errorf("%w: open %s walk anchor %s: %w",
                                          ErrAgentStateNamespaceLost, label, anchor.error().path,
                                          anchor.error().err));
    case base::fs::AnchorMiss::kNone:
      break;
  }
  return std::unexpected(noReachableNamespace(label, denied));
}

pinnedFileIdentity identityOf(const struct stat& st) {
  // An inode number is unique only within its device, so the identity needs both.
  return pinnedFileIdentity{st.st_dev, static_cast<uint64_t>(st.st_ino), true};
}

}  // namespace

// The final directory: exactly 0700 and owned by the effective user.
base::Error validatePinnedDirStat(const struct stat& st, std::string_view path) {
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%w: pinned state path is not a directory", ErrAgentStateNamespaceLost);
  }
  // The mask leaves out the set-id and sticky bits: 02700 passes as 0700, while 0750 is refused
  // and reported as 750.
  if ((st.st_mode & 0777) != 0700) {
    return base::Errorf("%w: %w: state directory mode is %03o, want 700; run: chmod 700 %s",
                        ErrAgentStateNamespaceLost, ErrInsecureAgentState, st.st_mode & 0777, path);
  }
  // Stricter than the ancestor rule: a root-owned directory is accepted here only when the process
  // itself runs as root.
  if (st.st_uid != geteuid()) {
    return base::Errorf("%w: state directory %s is not owned by the effective user",
                        ErrAgentStateNamespaceLost, path);
  }
  return {};
}

// A state file: regular, exactly 0600, owned by the effective user, one link.
base::Error validatePinnedRegularStat(const struct stat& st, std::string_view label,
                                      std::string_view path) {
  if (!S_ISREG(st.st_mode)) {
    return base::Errorf("%w: %s must be a regular file", ErrAgentStateNamespaceLost, label);
  }
  if ((st.st_mode & 0777) != 0600) {
    return base::Errorf("%w: %w: %s mode is %03o, want 600; run: chmod 600 %s",
                        ErrAgentStateNamespaceLost, ErrInsecureAgentState, label, st.st_mode & 0777,
                        path);
  }
  if (st.st_uid != geteuid()) {
    return base::Errorf("%w: %s is not owned by the effective user", ErrAgentStateNamespaceLost,
                        label);
  }
  // A second hard link would let the file be reached and changed under another name, outside the
  // pinned directory; a count of 0 means that the open file has already been unlinked.
  if (st.st_nlink != 1) {
    return base::Errorf("%w: %s link count is %d, want 1", ErrAgentStateNamespaceLost, label,
                        static_cast<int64_t>(st.st_nlink));
  }
  return {};
}

base::Error symlinkEntry(std::string_view label) {
  // Both sentinels are joined, so a caller testing for corrupt state and one testing for a lost
  // namespace each recognise a link.
  return base::Join({base::Error(ErrAgentStateCorrupt),
                     base::Errorf("%w: %s entry is a symlink", ErrAgentStateNamespaceLost, label)});
}

// A walk from "/" with one re-anchoring.
base::Result<walkResult> walkWithReanchor(std::string_view target, const walkLabels& labels,
                                          std::string_view anchorLabel, int mode, bool finalRule) {
  std::string denied;
  auto first = walkFrom("/", target, labels, mode, finalRule, &denied);
  // Only a refusal that names a component is worth a second try; success and other failures are
  // final.
  if (first || denied.empty()) return first;
  auto anchor = openPinnedWalkAnchor(target, denied, anchorLabel);
  if (!anchor) {
    // With no usable anchor, the first error says more, since it tells which step was refused.
    if (base::Is(anchor.error(), errNoReachableNamespace)) return first;
    return std::unexpected(anchor.error());
  }
  // The null pointer drops the name of a further refusal, which limits the whole search to two
  // walks.
  return walkFrom(*anchor, target, labels, mode, finalRule, nullptr);
}

base::Result<pinnedFileIdentity> identityForFD(int fd) {
  // The stat goes through the descriptor and not a path, so it describes the object that is open
  // even if its name has since been moved or replaced.
  auto st = base::fs::Fstat(fd);
  if (!st) return std::unexpected(st.error());
  return identityOf(*st);
}

statePathPlatform currentStatePathPlatform() {
#if defined(__APPLE__)
  return statePathPlatform::kMacOS;
#else
  return statePathPlatform::kLinux;
#endif
}

std::string applyStatePathAlias(std::string_view path, statePathPlatform platform) {
  if (platform != statePathPlatform::kMacOS) return std::string(path);
  for (std::string_view alias : {"/var", "/tmp", "/etc"}) {
    // "/tmp" and "/tmp/x" become "/private/tmp" and "/private/tmp/x", but "/tmpdir" stays, because
    // the character after the alias is not a slash. On macOS these three are links, which the walk
    // would refuse. The size test keeps the index inside the view.
    if (path == alias ||
        (base::HasPrefix(path, alias) && path.size() > alias.size() && path[alias.size()] == '/')) {
      return "/private" + std::string(path);
    }
  }
  return std::string(path);
}

// Cleans by text alone and never asks the file system whether a component exists or is a link.
// "/a/./b//../c" gives "/a/c", and "s/f" in "/home/u" gives "/home/u/s/f".
base::Result<std::string> absoluteCleanPath(std::string_view path) {
  std::string full;
  if (!path.empty() && path.front() == '/') {
    full = std::string(path);
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return std::unexpected(base::MakeSyscallError("getcwd", errno));
    }
    full = std::string(buf) + "/" + std::string(path);
  }
  std::vector<std::string_view> parts;
  for (std::string_view comp : base::Split(full, "/")) {
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // At the root there is nothing to drop, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(comp);
  }
  std::string out;
  for (std::string_view comp : parts) {
    out += "/";
    out += comp;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace sdk::zarn
