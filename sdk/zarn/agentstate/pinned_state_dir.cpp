#include "sdk/zarn/agentstate/pinned_state_dir.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs_state.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

constexpr int kTempAttempts = 32;
constexpr size_t kTempRandomBytes = 16;
constexpr int kLockOpenAttempts = 16;
// Reads started again after a concurrent replacement of the entry.
constexpr int kReadAttempts = 16;

bool permissionDenied(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// The ancestor rule: a directory owned by root or the effective user, closed to group and other
// unless it is root-owned and sticky.
base::Error validateTrustedAncestorStat(const struct stat& st, std::string_view label,
                                        std::string_view path) {
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%w: %s %s is not a directory", ErrAgentStateNamespaceLost, label, path);
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return base::Errorf("%w: %s %s is not owned by root or the effective user",
                        ErrAgentStateNamespaceLost, label, path);
  }
  if ((st.st_mode & 0022) != 0 && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0)) {
    return base::Errorf(
        "%w: %w: %s mode is %04o; every ancestor must be closed to group and other unless it is "
        "root-owned and sticky; run: chmod go-w %s, or choose a state path whose parents you "
        "control",
        ErrAgentStateNamespaceLost, ErrInsecureAgentState, path, st.st_mode & 07777, path);
  }
  return {};
}

// The final directory: exactly 0700 and owned by the effective user.
base::Error validatePinnedDirStat(const struct stat& st, std::string_view path) {
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%w: pinned state path is not a directory", ErrAgentStateNamespaceLost);
  }
  if ((st.st_mode & 0777) != 0700) {
    return base::Errorf("%w: %w: state directory mode is %03o, want 700; run: chmod 700 %s",
                        ErrAgentStateNamespaceLost, ErrInsecureAgentState, st.st_mode & 0777, path);
  }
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
  if (st.st_nlink != 1) {
    return base::Errorf("%w: %s link count is %d, want 1", ErrAgentStateNamespaceLost, label,
                        static_cast<int64_t>(st.st_nlink));
  }
  return {};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Error symlinkEntry(std::string_view label) {
  return base::Join({base::Error(ErrAgentStateCorrupt),
                     base::Errorf("%w: %s entry is a symlink", ErrAgentStateNamespaceLost, label)});
}

// How a walk names what it checks.
struct walkLabels {
  std::string label;           // in messages of opens, creations and flushes
  std::string componentLabel;  // the ancestor rule's label for components
};

struct walkResult {
  base::fs::Fd fd;
  struct stat st;
};

// The component walk from an anchor. On a permission refusal *denied names the component.
base::Result<walkResult> walkFrom(std::string_view anchor, std::string_view target,
                                  const walkLabels& labels, int mode, bool finalRule,
                                  std::string* denied) {
  auto anchorFD = base::fs::OpenDirAt(base::fs::kCwd, anchor);
  if (!anchorFD) {
    return std::unexpected(base::Errorf("%w: open pinned walk anchor %s: %w",
                                        ErrAgentStateNamespaceLost, anchor, anchorFD.error()));
  }
  auto anchorStat = base::fs::Fstat(anchorFD->Get());
  if (!anchorStat) {
    return std::unexpected(base::Errorf("%w: stat pinned walk anchor %s: %w",
                                        ErrAgentStateNamespaceLost, anchor, anchorStat.error()));
  }
  if (base::Error err = validateTrustedAncestorStat(*anchorStat, "pinned walk anchor", anchor)) {
    return std::unexpected(err);
  }
  std::string_view rest = target.substr(anchor.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

  base::fs::Fd current;  // invalid while the anchor is the current directory
  struct stat currentStat = *anchorStat;
  std::string sofar(anchor);
  auto curFD = [&] { return current.Valid() ? current.Get() : anchorFD->Get(); };
  if (!rest.empty()) {
    for (std::string_view comp : base::Split(rest, "/")) {
      if (comp.empty() || comp == "." || comp == "..") {
        return std::unexpected(base::Errorf("%w: invalid %s directory component",
                                            ErrInvalidBootstrapConfig, labels.label));
      }
      sofar = joinPath(sofar, comp);
      bool created = false;
      auto next = base::fs::OpenDirAt(curFD(), comp);
      if (!next && mode == pinnedOpenCreate && base::ErrnoOf(next.error()) == ENOENT) {
        base::Error mk = base::fs::MkdirAt(curFD(), comp, 0700);
        if (mk && base::ErrnoOf(mk) != EEXIST) {
          return std::unexpected(base::Errorf("%w: create %s directory component: %w",
                                              ErrAgentStateNamespaceLost, labels.label, mk));
        }
        created = !mk;
        next = base::fs::OpenDirAt(curFD(), comp);
      }
      if (!next) {
        if (permissionDenied(next.error()) && denied != nullptr) *denied = sofar;
        return std::unexpected(
            base::Errorf("%w: open %s directory component without following links: %w",
                         ErrAgentStateNamespaceLost, labels.label, next.error()));
      }
      if (created) {
        if (base::Error err = base::fs::Fchmod(next->Get(), 0700)) {
          return std::unexpected(base::Errorf("%w: chmod created %s directory component: %w",
                                              ErrAgentStateNamespaceLost, labels.label, err));
        }
      }
      auto st = base::fs::Fstat(next->Get());
      if (!st) {
        return std::unexpected(base::Errorf("%w: stat %s directory component: %w",
                                            ErrAgentStateNamespaceLost, labels.label, st.error()));
      }
      if (base::Error err = validateTrustedAncestorStat(*st, labels.componentLabel, sofar)) {
        return std::unexpected(err);
      }
      if (mode == pinnedOpenCreate) {
        if (base::Error err = base::fs::Fsync(next->Get())) {
          return std::unexpected(base::Errorf("%w: sync %s directory component: %w",
                                              ErrAgentStateNamespaceLost, labels.label, err));
        }
        if (base::Error err = base::fs::Fsync(curFD())) {
          return std::unexpected(base::Errorf("%w: sync %s parent edge: %w",
                                              ErrAgentStateNamespaceLost, labels.label, err));
        }
      }
      current = std::move(*next);
      currentStat = *st;
    }
  }
  walkResult result;
  result.fd = current.Valid() ? std::move(current) : std::move(*anchorFD);
  // The last stat taken is the final directory's: its descriptor has not changed since.
  result.st = currentStat;
  if (finalRule) {
    if (base::Error err = validatePinnedDirStat(result.st, target)) return std::unexpected(err);
  }
  return result;
}

base::Error noReachableNamespace(std::string_view label, std::string_view denied) {
  return base::Errorf("%w: %w: %s below %s", ErrAgentStateNamespaceLost, errNoReachableNamespace,
                      label, denied);
}

base::Error pinnedBandComponent(std::string_view path, std::string_view label) {
  auto st = base::fs::StatAt(base::fs::kCwd, path, base::fs::Follow::kNo);
  if (!st) {
    return base::Errorf("%w: %w: inspect %s band component %s: %w", ErrAgentStateNamespaceLost,
                        errNoReachableNamespace, label, path, st.error());
  }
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
  std::string_view rest = target.substr(std::min(denied.size(), target.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::unexpected(noReachableNamespace(label, denied));
  if (base::Error err = pinnedBandComponent(denied, label)) return std::unexpected(err);
  std::string current(denied);
  for (std::string_view comp : base::Split(rest, "/")) {
    current = joinPath(current, comp);
    if (base::Error err = pinnedBandComponent(current, label)) return std::unexpected(err);
    auto fd = base::fs::OpenDirAt(base::fs::kCwd, current);
    if (fd) return current;
    if (permissionDenied(fd.error())) continue;
    return std::unexpected(base::Errorf("%w: open %s walk anchor %s: %w",
                                        ErrAgentStateNamespaceLost, label, current, fd.error()));
  }
  return std::unexpected(noReachableNamespace(label, denied));
}

// A walk from "/" with one re-anchoring.
base::Result<walkResult> walkWithReanchor(std::string_view target, const walkLabels& labels,
                                          std::string_view anchorLabel, int mode, bool finalRule) {
  std::string denied;
  auto first = walkFrom("/", target, labels, mode, finalRule, &denied);
  if (first || denied.empty()) return first;
  auto anchor = openPinnedWalkAnchor(target, denied, anchorLabel);
  if (!anchor) {
    if (base::Is(anchor.error(), errNoReachableNamespace)) return first;
    return std::unexpected(anchor.error());
  }
  return walkFrom(*anchor, target, labels, mode, finalRule, nullptr);
}

pinnedFileIdentity identityOf(const struct stat& st) {
  return pinnedFileIdentity{st.st_dev, static_cast<uint64_t>(st.st_ino), true};
}

base::Result<pinnedFileIdentity> identityForFD(int fd) {
  auto st = base::fs::Fstat(fd);
  if (!st) return std::unexpected(st.error());
  return identityOf(*st);
}

// A descriptor as a byte stream.
class fdReader : public base::net::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = base::fs::Read(fd_, buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0 && !buf.empty()) return std::unexpected(base::Error(base::ErrEOF));
    return *n;
  }

 private:
  int fd_;
};

}  // namespace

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
    if (path == alias ||
        (base::HasPrefix(path, alias) && path.size() > alias.size() && path[alias.size()] == '/')) {
      return "/private" + std::string(path);
    }
  }
  return std::string(path);
}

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

pinnedStateDirHooks defaultPinnedStateDirHooks() {
  pinnedStateDirHooks h;
  h.syncFD = [](int fd) { return base::fs::Fsync(fd); };
  h.close = [](int fd) { return base::fs::Fd(fd).Close(); };
  h.rename = [](int oldDir, std::string_view oldName, int newDir, std::string_view newName) {
    return base::fs::RenameAt(oldDir, oldName, newDir, newName);
  };
  h.unlink = [](int dir, std::string_view name) { return base::fs::UnlinkAt(dir, name); };
  return h;
}

// ---- the open directory ----

pinnedStateDirImpl::pinnedStateDirImpl(base::fs::Fd fd, std::string path, struct stat st)
    : hooks(defaultPinnedStateDirHooks()), fd_(std::move(fd)), path_(std::move(path)), stat_(st) {}

std::string pinnedStateDirImpl::entryPath(std::string_view name) const {
  return joinPath(path_, name);
}

base::Error pinnedStateDirImpl::validateOpenEntry(int fd, std::string_view name,
                                                  std::string_view label) {
  std::string path = entryPath(name);
  auto opened = base::fs::Fstat(fd);
  if (!opened) {
    return base::Errorf("%w: stat opened %s: %w", ErrAgentStateNamespaceLost, label,
                        opened.error());
  }
  if (base::Error err = validatePinnedRegularStat(*opened, label, path)) return err;
  auto entry = base::fs::StatAt(fd_.Get(), name, base::fs::Follow::kNo);
  if (!entry) {
    return base::Errorf("%w: stat %s directory entry: %w", ErrAgentStateNamespaceLost, label,
                        entry.error());
  }
  if (base::Error err = validatePinnedRegularStat(*entry, label, path)) return err;
  if (!sameFile(*opened, *entry)) {
    return base::Errorf("%w: opened %s no longer matches its directory entry",
                        ErrAgentStateNamespaceLost, label);
  }
  return {};
}

base::Result<pinnedFileIdentity> pinnedStateDirImpl::captureEntry(std::string_view name,
                                                                  std::string_view label) {
  auto fd = base::fs::OpenAt(fd_.Get(), name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    int e = base::ErrnoOf(fd.error());
    if (e == ENOENT) return pinnedFileIdentity{};
    if (e == ELOOP) return std::unexpected(symlinkEntry(label));
    return std::unexpected(
        base::Errorf("%w: open existing %s: %w", ErrAgentStateNamespaceLost, label, fd.error()));
  }
  if (base::Error err = validateOpenEntry(fd->Get(), name, label)) return std::unexpected(err);
  auto id = identityForFD(fd->Get());
  if (!id) {
    return std::unexpected(
        base::Errorf("%w: stat opened %s: %w", ErrAgentStateNamespaceLost, label, id.error()));
  }
  return *id;
}

base::Error pinnedStateDirImpl::removeLeftovers(std::string_view tempPrefix) {
  auto removed = base::fs::RemoveLeftoversAt(fd_.Get(), [&](std::string_view name) {
    return base::fs::MatchesTempName(name, tempPrefix, 2 * kTempRandomBytes);
  });
  if (!removed) {
    return base::Errorf("zarn: remove leftover temporary state files: %w", removed.error());
  }
  return {};
}

base::Error pinnedStateDirImpl::validateContinuity() {
  auto held = base::fs::Fstat(fd_.Get());
  if (!held) {
    return base::Errorf("%w: stat retained directory: %w", ErrAgentStateNamespaceLost,
                        held.error());
  }
  if (base::Error err = validatePinnedDirStat(*held, path_)) return err;
  if (!sameFile(*held, stat_)) {
    return base::Errorf("%w: retained directory identity changed", ErrAgentStateNamespaceLost);
  }
  auto again = walkWithReanchor(path_, {"state directory", "state directory ancestor"},
                                "state directory", pinnedOpenExisting, false);
  if (!again) {
    return base::Errorf("%w: reopen state directory: %w", ErrAgentStateNamespaceLost,
                        again.error());
  }
  if (!sameFile(again->st, *held)) {
    return base::Errorf("%w: state directory namespace was replaced", ErrAgentStateNamespaceLost);
  }
  if (base::Error err = validatePinnedDirStat(again->st, path_)) return err;
  again->fd = base::fs::Fd();

  int lockFD;
  std::string lockName;
  std::map<std::string, pinnedFileIdentity, std::less<>> entries;
  {
    std::lock_guard<std::mutex> guard(mu_);
    lockFD = activeLockFD_;
    lockName = activeLockName_;
    if (activeEntries_) entries = *activeEntries_;
  }
  if (lockFD >= 0) {
    if (base::Error err = validateOpenEntry(lockFD, lockName, "active agent setup lock")) {
      return err;
    }
    for (const auto& [name, want] : entries) {
      auto got = captureEntry(name, "active agent state");
      if (!got) return got.error();
      if (*got != want) {
        return base::Errorf("%w: state entry changed while the setup lock was held",
                            ErrAgentStateNamespaceLost);
      }
    }
  }
  return {};
}

base::Error pinnedStateDirImpl::trackActiveEntry(std::string_view name,
                                                 const pinnedFileIdentity& id) {
  std::lock_guard<std::mutex> guard(mu_);
  if (activeLockFD_ < 0) return {};
  if (!activeEntries_) activeEntries_.emplace();
  auto it = activeEntries_->find(name);
  if (it != activeEntries_->end()) {
    if (it->second != id) {
      return base::Errorf("%w: state entry changed while the setup lock was held",
                          ErrAgentStateNamespaceLost);
    }
    return {};
  }
  activeEntries_->emplace(std::string(name), id);
  return {};
}

void pinnedStateDirImpl::updateActiveEntry(std::string_view name, const pinnedFileIdentity& id) {
  std::lock_guard<std::mutex> guard(mu_);
  if (activeLockFD_ < 0) return;
  if (!activeEntries_) activeEntries_.emplace();
  activeEntries_->insert_or_assign(std::string(name), id);
}

bool pinnedStateDirImpl::ownsSetupLock(const pinnedSetupLockToken* token) {
  if (token == nullptr) return false;
  std::lock_guard<std::mutex> guard(mu_);
  return activeLockFD_ >= 0 && activeLockToken_.get() == token;
}

bool pinnedStateDirImpl::replacedByRename(int fd, std::string_view name) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Under the setup lock nobody else may replace the entry: a change is a real loss.
    if (activeLockFD_ >= 0) return false;
  }
  auto opened = base::fs::Fstat(fd);
  if (!opened || !S_ISREG(opened->st_mode)) return false;
  if (opened->st_nlink == 0) return true;
  auto entry = base::fs::StatAt(fd_.Get(), name, base::fs::Follow::kNo);
  return entry && S_ISREG(entry->st_mode) && !sameFile(*opened, *entry);
}

base::Result<std::string> pinnedStateDirImpl::readFile(std::string_view name,
                                                       std::string_view label, size_t cap,
                                                       const base::Error& notFound) {
  if (base::Error err = validateContinuity()) return std::unexpected(err);
  // A writer in another process may rename a new file over the entry between our open and our
  // checks: without the setup lock that is an ordinary replacement, and the read starts again
  // on the new file.
  for (int attempt = 1;; ++attempt) {
    auto fd = base::fs::OpenAt(fd_.Get(), name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
      int e = base::ErrnoOf(fd.error());
      if (e == ENOENT) {
        if (base::Error err = trackActiveEntry(name, pinnedFileIdentity{})) {
          return std::unexpected(err);
        }
        return std::unexpected(notFound);
      }
      if (e == ELOOP) return std::unexpected(symlinkEntry(label));
      return std::unexpected(base::Errorf("zarn: open %s: %w", label, fd.error()));
    }
    bool retry = attempt < kReadAttempts;
    if (base::Error err = validateOpenEntry(fd->Get(), name, label)) {
      if (retry && replacedByRename(fd->Get(), name)) continue;
      return std::unexpected(err);
    }
    auto id = identityForFD(fd->Get());
    if (!id) {
      return std::unexpected(base::Errorf("%w: capture opened %s identity: %w",
                                          ErrAgentStateNamespaceLost, label, id.error()));
    }
    if (base::Error err = trackActiveEntry(name, *id)) return std::unexpected(err);
    fdReader reader(fd->Get());
    auto data = readCappedBody(reader, static_cast<int64_t>(cap), label);
    if (!data) {
      if (base::As<inputExceedsCapError>(data.error()) != nullptr) {
        return std::unexpected(base::Errorf("%w: %w", ErrAgentStateCorrupt, data.error()));
      }
      return std::unexpected(base::Errorf("zarn: %w", data.error()));
    }
    base::Error err = validateOpenEntry(fd->Get(), name, label);
    if (err && retry && replacedByRename(fd->Get(), name)) {
      base::WipeString(*data);
      continue;
    }
    if (!err) err = validateContinuity();
    if (err) {
      base::WipeString(*data);
      data->clear();
      return std::unexpected(err);
    }
    return data;
  }
}

base::Error pinnedStateDirImpl::writeFileAtomic(const base::Context& ctx,
                                                const pinnedSetupLockToken* token,
                                                std::string_view name, std::string_view label,
                                                std::string_view tempPrefix,
                                                std::string_view data) {
  if (!ownsSetupLock(token)) {
    return base::Errorf("%w: %s write requires the active setup lock", ErrAgentStateSetupLock,
                        label);
  }
  if (base::Error err = validateContinuity()) return err;
  auto prior = captureEntry(name, label);
  if (!prior) return prior.error();
  if (base::Error err = trackActiveEntry(name, *prior)) return err;

  // The temporary file.
  base::fs::Fd temp;
  std::string tempName;
  for (int attempt = 0; attempt < kTempAttempts && !temp.Valid(); ++attempt) {
    auto random = base::RandomBytes(kTempRandomBytes);
    if (!random) return base::Errorf("zarn: generate temp %s name: %w", label, random.error());
    tempName = std::string(tempPrefix) + base::EncodeHex(*random);
    auto fd = base::fs::OpenAt(fd_.Get(), tempName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) {
      temp = std::move(*fd);
    } else if (base::ErrnoOf(fd.error()) != EEXIST) {
      return base::Errorf("zarn: create temp %s: %w", label, fd.error());
    }
  }
  if (!temp.Valid()) {
    return base::Errorf("zarn: create temp %s after %d attempts", label, kTempAttempts);
  }

  bool tempMayExist = true;
  auto commit = [&]() -> base::Error {
    std::string tempLabel = "temp " + std::string(label);
    if (base::Error err = base::fs::Fchmod(temp.Get(), 0600)) {
      return base::Errorf("zarn: chmod temp %s: %w", label, err);
    }
    if (base::Error err = validateOpenEntry(temp.Get(), tempName, tempLabel)) return err;
    if (base::Error err = base::fs::WriteAll(temp.Get(), data)) {
      return base::Errorf("zarn: write temp %s: %w", label, err);
    }
    if (base::Error err = base::fs::Fsync(temp.Get())) {
      return base::Errorf("zarn: sync temp %s: %w", label, err);
    }
    if (base::Error err = ctx.Err()) return err;
    if (base::Error err = validateContinuity()) return err;
    if (base::Error err = validateOpenEntry(temp.Get(), tempName, tempLabel)) return err;
    auto again = captureEntry(name, label);
    if (!again) return again.error();
    if (*again != *prior) {
      return base::Errorf("%w: %s entry changed before commit", ErrAgentStateNamespaceLost, label);
    }
    if (base::Error err = trackActiveEntry(name, *again)) return err;
    if (base::Error err = hooks.rename(fd_.Get(), tempName, fd_.Get(), name)) {
      return base::Errorf("zarn: replace %s: %w", label, err);
    }
    tempMayExist = false;
    if (base::Error err = hooks.syncFD(fd_.Get())) {
      return base::Errorf("zarn: sync %s directory: %w", label, err);
    }
    if (base::Error err = validateOpenEntry(temp.Get(), name, label)) return err;
    auto committed = identityForFD(temp.Get());
    if (!committed) {
      return base::Errorf("%w: capture committed %s identity: %w", ErrAgentStateNamespaceLost,
                          label, committed.error());
    }
    updateActiveEntry(name, *committed);
    return validateContinuity();
  };
  base::Error result = commit();

  std::vector<base::Error> cleanup;
  if (result) cleanup.push_back(result);
  if (tempMayExist) {
    base::Error unlinkErr = hooks.unlink(fd_.Get(), tempName);
    if (unlinkErr && base::ErrnoOf(unlinkErr) != ENOENT) {
      cleanup.push_back(base::Errorf("zarn: remove temp %s: %w", label, unlinkErr));
    }
    if (base::ErrnoOf(unlinkErr) != ENOENT) {
      if (base::Error err = hooks.syncFD(fd_.Get())) {
        cleanup.push_back(base::Errorf("zarn: sync temp %s cleanup: %w", label, err));
      }
    }
  }
  if (base::Error err = temp.Close()) {
    cleanup.push_back(base::Errorf("zarn: close temp %s: %w", label, err));
  }
  if (cleanup.size() == 1) return cleanup.front();
  return base::Join(cleanup);
}

base::Result<std::unique_ptr<pinnedStateDirImpl>> openPinnedStateDir(std::string_view path,
                                                                     std::string_view label,
                                                                     int mode) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(base::Errorf("%w: %s directory must resolve to an absolute path",
                                        ErrInvalidBootstrapConfig, label));
  }
  if (mode != pinnedOpenCreate && mode != pinnedOpenExisting) {
    return std::unexpected(
        base::Errorf("%w: invalid %s directory open mode", ErrInvalidBootstrapConfig, label));
  }
  std::string l(label);
  auto walked = walkWithReanchor(path, {l, l + " directory component"}, l, mode, true);
  if (!walked) return std::unexpected(walked.error());
  return std::make_unique<pinnedStateDirImpl>(std::move(walked->fd), std::string(path), walked->st);
}

// ---- holder and leases ----

pinnedStateDirLease& pinnedStateDirLease::operator=(pinnedStateDirLease&& o) noexcept {
  if (this != &o) {
    (void)release();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

base::Error pinnedStateDirLease::release() {
  if (!dir_) return {};
  std::shared_ptr<pinnedStateDir> dir = std::move(dir_);
  dir_.reset();
  return dir->releaseOne();
}

base::Error pinnedStateDir::releaseOne() {
  std::lock_guard<std::mutex> guard(mu_);
  --refs_;
  base::Error err;
  if (refs_ < 0) {
    refs_ = 0;
    err = base::Errorf("%w: local state reference underflow", ErrAgentStateNamespaceLost);
  }
  if (refs_ == 0) cond_.notify_all();
  return err;
}

base::Result<pinnedStateDirLease> pinnedStateDir::retain() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed_ || closing_ || !impl_) {
    return std::unexpected(
        base::Errorf("%w: local state store is closed", ErrAgentStateNamespaceLost));
  }
  ++refs_;
  return pinnedStateDirLease(shared_from_this());
}

base::Error pinnedStateDir::withLease(const std::function<base::Error(pinnedStateDirImpl&)>& f) {
  auto lease = retain();
  if (!lease) return lease.error();
  pinnedStateDirImpl* dir;
  {
    std::lock_guard<std::mutex> guard(mu_);
    dir = impl_.get();
  }
  base::Error err = f(*dir);
  (void)lease->release();
  return err;
}

pinnedStateDirImpl* pinnedStateDir::impl() {
  std::lock_guard<std::mutex> guard(mu_);
  return closing_ || closed_ ? nullptr : impl_.get();
}

base::Error pinnedStateDir::close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return closeErr_;
  if (closing_) {
    cond_.wait(lock, [&] { return closed_; });
    return closeErr_;
  }
  closing_ = true;
  --refs_;
  cond_.wait(lock, [&] { return refs_ <= 0; });
  std::unique_ptr<pinnedStateDirImpl> impl = std::move(impl_);
  lock.unlock();
  base::Error err;
  if (impl) {
    if (base::Error closeErr = impl->hooks.close(impl->releaseFD())) {
      err = base::Errorf("%w: close pinned state directory: %w", ErrAgentStateNamespaceLost,
                         closeErr);
    }
  }
  lock.lock();
  closeErr_ = err;
  closed_ = true;
  closing_ = false;
  cond_.notify_all();
  return err;
}

base::Result<pinnedStatePath> openPinnedStatePathWithMode(std::string_view path,
                                                          std::string_view label, int mode,
                                                          statePathPlatform platform) {
  if (base::TrimSpace(path).empty()) {
    return std::unexpected(
        base::Errorf("%w: %s path must not be empty", ErrInvalidBootstrapConfig, label));
  }
  auto abs = absoluteCleanPath(path);
  if (!abs) {
    return std::unexpected(
        base::Errorf("%w: resolve %s path: %w", ErrInvalidBootstrapConfig, label, abs.error()));
  }
  std::string cleaned = applyStatePathAlias(*abs, platform);
  size_t slash = cleaned.rfind('/');
  std::string name = cleaned.substr(slash + 1);
  std::string dirPath = slash == 0 ? "/" : cleaned.substr(0, slash);
  // A path that ends in "/" or "/." cleans to its directory: it names no file.
  bool namesFile = !name.empty() && name != "." && !base::HasSuffix(base::TrimSpace(path), "/") &&
                   !base::HasSuffix(path, "/.");
  if (!namesFile) {
    return std::unexpected(
        base::Errorf("%w: %s path must name a file", ErrInvalidBootstrapConfig, label));
  }
  // A link among the state directory's existing ancestors (a home reached through one) is
  // resolved once, here; the walk itself refuses every link, the directory's own name included.
  if (size_t at = dirPath.rfind('/'); at != std::string::npos && dirPath != "/") {
    if (auto real = base::fs::ResolveExistingPrefix(at == 0 ? "/" : dirPath.substr(0, at))) {
      dirPath = (*real == "/" ? "" : *real) + dirPath.substr(at);
    }
  }
  auto impl = openPinnedStateDir(dirPath, label, mode);
  if (!impl) return std::unexpected(impl.error());
  auto captured = (*impl)->captureEntry(name, label);
  if (!captured) {
    base::Error err = captured.error();
    if (base::Error closeErr = (*impl)->hooks.close((*impl)->releaseFD())) {
      err = base::Join({err, base::Errorf("%w: close rejected %s directory: %w",
                                          ErrAgentStateNamespaceLost, label, closeErr)});
    }
    return std::unexpected(err);
  }
  return pinnedStatePath{std::make_shared<pinnedStateDir>(std::move(*impl)), name};
}

// ---- the setup lock ----

pinnedSetupLock::pinnedSetupLock(base::fs::Fd file, base::fs::Lock flock, pinnedStateDirImpl* dir,
                                 std::string name, std::optional<pinnedStateDirLease> lease,
                                 std::shared_ptr<const pinnedSetupLockToken> token)
    : file_(std::move(file)),
      flock_(std::move(flock)),
      dir_(dir),
      name_(std::move(name)),
      lease_(std::move(lease)),
      token_(std::move(token)) {}

base::Error pinnedSetupLock::Close() {
  if (!file_.Valid()) return {};
  std::vector<base::Error> errs;
  if (base::Error err = dir_->validateOpenEntry(file_.Get(), name_, "agent setup lock")) {
    errs.push_back(err);
  }
  if (base::Error err = dir_->validateContinuity()) errs.push_back(err);
  {
    std::lock_guard<std::mutex> guard(dir_->mu_);
    if (dir_->activeLockFD_ == file_.Get() && dir_->activeLockName_ == name_ &&
        dir_->activeLockToken_ == token_) {
      dir_->activeLockFD_ = -1;
      dir_->activeLockName_.clear();
      dir_->activeLockToken_.reset();
      dir_->activeEntries_.reset();
    } else {
      errs.push_back(
          base::Errorf("%w: active setup lock ownership changed", ErrAgentStateNamespaceLost));
    }
  }
  // Closing the descriptor drops the flock; the Lock object must not unlock another file later.
  (void)flock_.Unlock();
  if (base::Error err = file_.Close()) errs.push_back(err);
  if (lease_) {
    if (base::Error err = lease_->release()) errs.push_back(err);
    lease_.reset();
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  return base::Join(errs);
}

base::Result<std::unique_ptr<pinnedSetupLock>> acquirePinnedSetupLock(
    const base::Context& ctx, pinnedStateDirImpl* impl, std::string_view name,
    std::optional<pinnedStateDirLease> lease) {
  if (base::Error err = impl->validateContinuity()) return std::unexpected(err);
  base::fs::Fd file;
  bool created = false;
  for (int attempt = 0; attempt < kLockOpenAttempts && !file.Valid(); ++attempt) {
    auto existing = base::fs::OpenAt(impl->fd(), name, O_RDWR | O_NONBLOCK);
    if (existing) {
      file = std::move(*existing);
      break;
    }
    if (base::ErrnoOf(existing.error()) != ENOENT) {
      return std::unexpected(base::Errorf("open setup lock file: %w", existing.error()));
    }
    auto made = base::fs::OpenAt(impl->fd(), name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600);
    if (made) {
      file = std::move(*made);
      created = true;
    } else if (base::ErrnoOf(made.error()) != EEXIST) {
      return std::unexpected(base::Errorf("create setup lock file: %w", made.error()));
    }
  }
  if (!file.Valid()) {
    return std::unexpected(
        base::Errorf("setup lock file changed during %d open attempts", kLockOpenAttempts));
  }
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<pinnedSetupLock>> {
    if (base::Error closeErr = file.Close()) {
      err = base::Join({err, base::Errorf("close rejected agent setup lock: %w", closeErr)});
    }
    return std::unexpected(err);
  };
  if (created) {
    if (base::Error err = base::fs::Fchmod(file.Get(), 0600)) return fail(err);
  }
  if (base::Error err = impl->validateOpenEntry(file.Get(), name, "agent setup lock")) {
    return fail(err);
  }
  if (base::Error err = base::fs::Fsync(file.Get())) {
    return fail(base::Errorf("sync agent setup lock: %w", err));
  }
  if (base::Error err = impl->hooks.syncFD(impl->fd())) {
    return fail(base::Errorf("sync agent setup lock directory: %w", err));
  }
  if (base::Error err = ctx.Err()) return fail(err);
  auto held = base::fs::LockFile(ctx, file.Get(), base::fs::LockMode::kExclusive);
  if (!held) return fail(held.error());
  auto failHeld = [&](base::Error err) {
    (void)held->Unlock();
    return fail(err);
  };
  if (base::Error err = impl->validateOpenEntry(file.Get(), name, "agent setup lock")) {
    return failHeld(err);
  }
  if (base::Error err = impl->validateContinuity()) return failHeld(err);
  auto token = std::make_shared<const pinnedSetupLockToken>(pinnedSetupLockToken{impl});
  {
    std::lock_guard<std::mutex> guard(impl->mu_);
    if (impl->activeLockFD_ >= 0) {
      // failHeld below takes no lock of the directory.
    } else {
      impl->activeLockFD_ = file.Get();
      impl->activeLockName_ = std::string(name);
      impl->activeLockToken_ = token;
      impl->activeEntries_.emplace();
      return std::make_unique<pinnedSetupLock>(std::move(file), std::move(*held), impl,
                                               std::string(name), std::move(lease), token);
    }
  }
  return failHeld(
      base::Errorf("%w: state store already owns an active setup lock", ErrAgentStateSetupLock));
}

base::Result<std::unique_ptr<pinnedSetupLock>> pinnedStateDir::lock(const base::Context& ctx,
                                                                    std::string_view name) {
  auto lease = retain();
  if (!lease) return std::unexpected(lease.error());
  pinnedStateDirImpl* dir;
  {
    std::lock_guard<std::mutex> guard(mu_);
    dir = impl_.get();
  }
  // A failed acquisition drops the lease with the optional.
  return acquirePinnedSetupLock(ctx, dir, name, std::move(*lease));
}

base::Result<std::unique_ptr<pinnedSetupLock>> pinnedStateDir::lockWithImpl(
    const base::Context& ctx, std::string_view name, pinnedStateDirImpl* impl) {
  if (impl == nullptr) {
    return std::unexpected(
        base::Errorf("%w: retained state directory is nil", ErrAgentStateNamespaceLost));
  }
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (impl_.get() != impl || closed_ || closing_) {
      return std::unexpected(
          base::Errorf("%w: retained state directory changed", ErrAgentStateNamespaceLost));
    }
  }
  return acquirePinnedSetupLock(ctx, impl, name, std::nullopt);
}

// ---- operations and retained stores ----

base::Result<pinnedStateDirImpl*> pinnedStateOperation::implementation() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!active_) {
    return std::unexpected(
        base::Errorf("%w: local state operation has ended", ErrAgentStateNamespaceLost));
  }
  return impl_;
}

base::Error pinnedStateOperation::validate() {
  auto impl = implementation();
  if (!impl) return impl.error();
  return (*impl)->validateContinuity();
}

base::Error pinnedStateOperation::release() {
  std::optional<pinnedStateDirLease> lease;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!active_) return {};
    active_ = false;
    lease = std::move(lease_);
    lease_.reset();
  }
  return lease ? lease->release() : base::Error();
}

base::Result<std::string> pinnedStateOperation::load(const base::Context& ctx,
                                                     std::string_view name, std::string_view label,
                                                     size_t cap, const base::Error& notFound) {
  if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) {
    return std::unexpected(err);
  }
  auto impl = implementation();
  if (!impl) return std::unexpected(impl.error());
  return (*impl)->readFile(name, label, cap, notFound);
}

base::Error pinnedStateOperation::save(const base::Context& ctx, const pinnedSetupLockToken* token,
                                       std::string_view name, std::string_view label,
                                       std::string_view tempPrefix, std::string_view data) {
  if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) return err;
  auto impl = implementation();
  if (!impl) return impl.error();
  return (*impl)->writeFileAtomic(ctx, token, name, label, tempPrefix, data);
}

std::string storeTypeName(const AgentStateStore* store) {
  if (store == nullptr) return "<nil>";
  const char* mangled = typeid(*store).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return "*" + name;
}

base::Result<AgentState> retainedLocalAgentStateStore::LoadAgentState(const base::Context& ctx) {
  auto* file = dynamic_cast<retainedFileStateStore*>(base_.get());
  if (file == nullptr || !op_) {
    return std::unexpected(base::Errorf("%w: unsupported retained local state store %s",
                                        ErrAgentStateNamespaceLost, storeTypeName(base_.get())));
  }
  return file->loadRetained(ctx, *op_);
}

base::Error retainedLocalAgentStateStore::SaveAgentState(const base::Context& ctx,
                                                         const AgentState& state) {
  auto* file = dynamic_cast<retainedFileStateStore*>(base_.get());
  if (file == nullptr || !op_) {
    return base::Errorf("%w: unsupported retained local state store %s", ErrAgentStateNamespaceLost,
                        storeTypeName(base_.get()));
  }
  return file->saveRetained(ctx, *op_, setup_.get(), state);
}

base::Error retainedLocalAgentStateStore::ValidateContinuity() {
  if (!op_) {
    return base::Errorf("%w: retained local state store is nil", ErrAgentStateNamespaceLost);
  }
  return op_->validate();
}

base::Result<continuityRetainingStore::retained> retainedLocalAgentStateStore::retainContinuity() {
  if (base::Error err = ValidateContinuity()) return std::unexpected(err);
  return retained{shared_from_this(), [] { return base::Error(); }};
}

base::Result<std::unique_ptr<setupLock>> retainedLocalAgentStateStore::acquireSetupLock(
    const base::Context& ctx) {
  if (!op_) {
    return std::unexpected(
        base::Errorf("%w: retained local state store is nil", ErrAgentStateNamespaceLost));
  }
  auto impl = op_->implementation();
  if (!impl) return std::unexpected(impl.error());
  auto name = localStateStoreName(base_);
  if (!name) return std::unexpected(name.error());
  auto lock = op_->dir()->lockWithImpl(ctx, *name + ".lock", *impl);
  if (!lock) {
    return std::unexpected(
        base::Errorf("%w: acquire pinned setup lock: %w", ErrAgentStateSetupLock, lock.error()));
  }
  // Under the lock no save of this file is under way: a temporary file of its writer is what a
  // killed save left behind, often a whole copy of the record. Removing it is best effort; the
  // next lock tries again.
  if (auto* file = dynamic_cast<retainedFileStateStore*>(base_.get())) {
    (void)(*impl)->removeLeftovers(file->tempFilePrefix());
  }
  return std::make_unique<pinnedSetupLockHandle>(std::move(*lock));
}

std::shared_ptr<retainedLocalAgentStateStore> retainedLocalAgentStateStore::bound(
    std::shared_ptr<const pinnedSetupLockToken> token) const {
  return std::make_shared<retainedLocalAgentStateStore>(base_, op_, std::move(token));
}

base::Result<retainedOperation> retainOperation(const std::shared_ptr<pinnedStateDir>& dir,
                                                std::shared_ptr<AgentStateStore> store) {
  if (!dir) {
    return std::unexpected(
        base::Errorf("%w: local state directory is nil", ErrAgentStateNamespaceLost));
  }
  auto lease = dir->retain();
  if (!lease) return std::unexpected(lease.error());
  pinnedStateDirImpl* impl = dir->impl();
  if (impl == nullptr) {
    return std::unexpected(
        base::Errorf("%w: local state store is closed", ErrAgentStateNamespaceLost));
  }
  auto op = std::make_shared<pinnedStateOperation>(dir, impl, std::move(*lease));
  auto retained = std::make_shared<retainedLocalAgentStateStore>(std::move(store), op);
  return retainedOperation{retained, [op] { return op->release(); }};
}

std::shared_ptr<AgentStateStore> pinnedSetupLockHandle::bindStore(
    std::shared_ptr<AgentStateStore> store) {
  if (auto* deco = dynamic_cast<agentStateStoreDecorator*>(store.get())) {
    return deco->withDecoratedAgentStateStore(bindStore(deco->decoratedAgentStateStore()));
  }
  if (auto* retained = dynamic_cast<retainedLocalAgentStateStore*>(store.get())) {
    if (lock_ && lock_->token() != nullptr) {
      // The lock's token is shared with the directory's record of it.
      std::shared_ptr<const pinnedSetupLockToken> token(store, lock_->token());
      return retained->bound(std::move(token));
    }
  }
  return store;
}

base::Result<retainedContinuity> retainAgentStateContinuity(
    std::shared_ptr<AgentStateStore> store) {
  auto nothing = [] { return base::Error(); };
  if (auto* deco = dynamic_cast<agentStateStoreDecorator*>(store.get())) {
    auto inner = retainAgentStateContinuity(deco->decoratedAgentStateStore());
    if (!inner) return std::unexpected(inner.error());
    return retainedContinuity{deco->withDecoratedAgentStateStore(inner->store), inner->release,
                              inner->check};
  }
  if (auto* retaining = dynamic_cast<continuityRetainingStore*>(store.get())) {
    auto retained = retaining->retainContinuity();
    if (!retained) return std::unexpected(retained.error());
    std::shared_ptr<AgentStateStore> kept = retained->store;
    return retainedContinuity{kept, retained->release,
                              [kept] { return validateAgentStateStoreContinuity(kept); }};
  }
  return retainedContinuity{std::move(store), nothing, nothing};
}

base::Error validateAgentStateStoreContinuity(const std::shared_ptr<AgentStateStore>& store) {
  if (auto* deco = dynamic_cast<agentStateStoreDecorator*>(store.get())) {
    return validateAgentStateStoreContinuity(deco->decoratedAgentStateStore());
  }
  if (auto* validating = dynamic_cast<continuityValidatingStore*>(store.get())) {
    return validating->ValidateContinuity();
  }
  return {};
}

base::Result<std::string> localStateStoreName(const std::shared_ptr<AgentStateStore>& store) {
  if (auto* file = dynamic_cast<retainedFileStateStore*>(store.get())) {
    return file->stateFileName();
  }
  return std::unexpected(base::Errorf("%w: unsupported local state store %s",
                                      ErrAgentStateNamespaceLost, storeTypeName(store.get())));
}

}  // namespace sdk::zarn
