// The file rules of the state directory: owner and mode, opening without links, the bounded
// record read, the atomic writer, directory flushes and the named locks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "apps/cli/connector/state/internal.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/fs_pinned.h"
#include "base/fs_state.h"
#include "base/strings.h"

namespace cli::local::state {
namespace {

// Gives the state directory its reads, writes and locks, each working by name relative to an open
// directory descriptor; the path variants open the directory and pass on to the At variants. Reads
// compare the file before, during and after the open, and writes go through a temporary file and a
// rename. A lock is held through a function that releases it, and taking one also clears away
// temporary files that interrupted writes of its records left behind. Ownership is judged against
// an identity that can be replaced for the whole process.
constexpr int kLockOpenAttempts = 16;

// Guards identity_source, which may be set and read from different threads.
std::mutex identity_mu;
std::function<ProcessIdentity()> identity_source;

ProcessIdentity processIdentity() {
  ProcessIdentity id{geteuid(), getegid(), {}};
  // The first call asks for the number of groups, the second fills the list. The list is then cut
  // to what the second call returned, and is left empty if that call failed.
  int n = getgroups(0, nullptr);
  if (n > 0) {
    id.groups.resize(static_cast<size_t>(n));
    n = getgroups(n, id.groups.data());
    id.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return id;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lock file opened, or made exclusively and given exactly kStateFileMode on its
// descriptor whatever the umask; a file made here that cannot get its mode is removed again.
base::Result<base::fs::Fd> openLockFile(int dir, std::string_view name) {
  base::fs::LockOpenOptions open;
  open.mode = kStateFileMode;
  open.attempts = kLockOpenAttempts;
  open.describe = [](base::fs::LockOpenStep step, base::Error cause) -> base::Error {
    if (step == base::fs::LockOpenStep::kChanged) {
      return base::Errorf("lock file changed during %d open attempts", kLockOpenAttempts);
    }
    return cause;
  };
  base::Result<base::fs::OpenedLockFile> opened = base::fs::OpenLockFile(dir, name, open);
  if (!opened) return std::unexpected(opened.error());
  // A lock file that already existed keeps its mode here; acquireNamedStateLockAt refuses it later
  // if the mode is wrong.
  if (opened->created) {
    if (base::Error err = base::fs::Fchmod(opened->file.Get(), kStateFileMode)) {
      // The errors of closing and removing are joined to the first one, so a lock file that stayed
      // behind with the wrong mode shows up in the message.
      base::Error close_err = opened->file.Close();
      base::Error unlink_err = base::fs::UnlinkAt(dir, name);
      return std::unexpected(
          base::Join({base::Errorf("set lock file permissions: %w", err), close_err, unlink_err}));
    }
  }
  return std::move(opened->file);
}

// Whether the named lock guards the writes of record: under it, what killed writes of the
// record left behind is removed.
bool guardsRecord(std::string_view lock, std::string_view record) {
  if (lock == ".connector_resources.lock") {
    return record == "connector_resources.json" || record == "local_shares.json" ||
           record == "runtime_mode.json";
  }
  if (lock == ".access_rules.lock") {
    return record == "access_rules.json" ||
           (record.starts_with(".access_rules.account.") && record.ends_with(".json"));
  }
  if (lock == ".share_rules.lock") return record == "share_rules.json";
  return false;
}

// The record of a name replaceConnectorResources gives its temporary files (".RECORD.tmp-"
// and 16 hexadecimal digits), or none.
std::optional<std::string_view> tempFileRecord(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp-";
  constexpr size_t kDigits = 16;
  // A name of 22 characters or fewer leaves no room for a record between the dot and the suffix.
  // For .share_rules.json.tmp-0123456789abcdef, 38 characters long, the record is the 16
  // characters after the dot, share_rules.json.
  if (!name.starts_with('.') || name.size() <= 1 + kTmp.size() + kDigits) return std::nullopt;
  std::string_view record = name.substr(1, name.size() - 1 - kTmp.size() - kDigits);
  if (!base::fs::MatchesTempName(name.substr(1 + record.size()), kTmp, kDigits))
    return std::nullopt;
  return record;
}

// Best effort: a leftover that stays is tried again under the next lock.
void removeRecordLeftovers(int dir, std::string_view lock) {
  (void)base::fs::RemoveLeftoversAt(dir, [&](std::string_view name) {
    // Files of records under another lock are left alone, because a writer holding that lock may
    // still be using them.
    std::optional<std::string_view> record = tempFileRecord(name);
    return record && guardsRecord(lock, *record);
  });
}

// The directory part of a record path ("." for a bare name).
std::string_view dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For /x the slash is at 0, and cutting there would give an empty path instead of the root.
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

// Copies the source under the mutex but calls it after the mutex is released, so a source that
// itself calls into these two functions does not deadlock.
ProcessIdentity CurrentIdentity() {
  std::function<ProcessIdentity()> source;
  {
    std::lock_guard lock(identity_mu);
    source = identity_source;
  }
  return source ? source() : processIdentity();
}

// An empty function brings back the identity of the real process.
void SetIdentitySource(std::function<ProcessIdentity()> source) {
  std::lock_guard lock(identity_mu);
  identity_source = std::move(source);
}

bool connectorResourceOwnerOK(const struct stat& st) { return st.st_uid == CurrentIdentity().euid; }

// Compares all nine permission bits, so a stricter mode is refused just like a looser one. The
// file type is not looked at; callers that need a regular file check that themselves.
base::Error validateConnectorResourceFile(std::string_view, const struct stat& st) {
  if (!connectorResourceOwnerOK(st))
    return base::NewError("connector state file must be owned by the current user");
  if (mode_t perm = st.st_mode & 0777; perm != kStateFileMode) {
    return base::Errorf("connector state file has mode %04o, want %04o", perm, kStateFileMode);
  }
  return {};
}

base::Result<int> openConnectorResourceState(std::string_view path) {
  return openConnectorResourceStateAt(base::fs::kCwd, path);
}

// Returns a raw descriptor that the caller owns and must close. Non-blocking mode keeps the open
// from waiting for a writer if the name turns out to be a FIFO; the type is checked afterwards, in
// readBoundedRecordAt.
base::Result<int> openConnectorResourceStateAt(int dir, std::string_view name) {
  base::Result<base::fs::Fd> fd = base::fs::OpenAt(dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd)
    return std::unexpected(base::Errorf("open no-follow Connector resource state: %w", fd.error()));
  return fd->Release();
}

base::Result<base::fs::Fd> openStateDir(std::string_view dir, base::fs::Follow follow) {
  return base::fs::OpenAt(base::fs::kCwd, dir, O_RDONLY | O_DIRECTORY, 0, follow);
}

// Only the last component of target is used, so the file lands in dir whatever directory target
// names.
base::Error replaceConnectorResources(std::string_view dir, std::string_view target,
                                      std::string_view data) {
  // The directory the write is flushed through has always been opened without following a
  // final link; the whole write now goes through that one descriptor.
  base::Result<base::fs::Fd> held = openStateDir(dir, base::fs::Follow::kNo);
  if (!held) return base::Errorf("open state directory: %w", held.error());
  return replaceConnectorResourcesAt(held->Get(), baseName(target), data);
}

base::Error replaceConnectorResourcesAt(int dir, std::string_view name, std::string_view data) {
  base::fs::ReplaceOptions replace;
  // Eight random bytes become 16 hexadecimal digits. tempFileRecord recognises leftovers by
  // exactly this shape, so the two must change together or interrupted writes would no longer be
  // cleared away.
  replace.temp_name = [&]() -> base::Result<std::string> {
    uint8_t random[8];
    if (base::Error err = base::RandomBytes(random)) return std::unexpected(err);
    return "." + std::string(name) + ".tmp-" + base::EncodeHex(std::span<const uint8_t>(random));
  };
  replace.mode = kStateFileMode;
  replace.mode_is_part_of_create = true;
  replace.sync_after_cleanup = base::fs::ReplaceOptions::CleanupSync::kAlways;
  replace.describe = [](base::fs::ReplaceStep step, base::Error cause) -> base::Error {
    using Step = base::fs::ReplaceStep;
    switch (step) {
      case Step::kName:
        return base::Errorf("generate Connector resource state temporary name: %w", cause);
      case Step::kCreate:
        return base::Errorf("create Connector resource state temporary file: %w", cause);
      case Step::kWrite:
        return base::Errorf("write Connector resource state temporary file: %w", cause);
      case Step::kSync:
        return base::Errorf("sync Connector resource state temporary file: %w", cause);
      case Step::kClose:
        return base::Errorf("close Connector resource state temporary file: %w", cause);
      case Step::kRename:
        return base::Errorf("commit Connector resource state rename: %w", cause);
      // By this step the new record already stands under its name, so this error does not mean
      // that the old content is still there.
      case Step::kSyncDir:
        return base::Errorf(
            "connector resource state rename committed but directory sync failed: %w",
            base::Errorf("sync state directory: %w", cause));
      case Step::kSyncCleanup:
        return base::Errorf("sync state directory: %w", cause);
      default:
        return cause;
    }
  };
  return base::fs::ReplaceFileAt(dir, name, data, replace);
}

std::expected<RecordContent, RecordReadError> readBoundedRecord(
    std::string_view path, size_t cap,
    const std::function<base::Error(const struct stat&)>& check) {
  // Reading by path has always followed a link among the directories on the way.
  base::Result<base::fs::Fd> held = openStateDir(dirName(path), base::fs::Follow::kYes);
  if (!held) {
    // A missing directory counts as a missing record, not as a failure.
    if (base::ErrnoOf(held.error()) == ENOENT) return RecordContent{.absent = true, .data = {}};
    return std::unexpected(RecordReadError{RecordStep::kInspect, held.error()});
  }
  return readBoundedRecordAt(held->Get(), baseName(path), cap, check);
}

// Looks at the name, opens it, looks at the open descriptor and then at the name again, and reads
// only if all three are the same regular file. Each failure carries the step it happened in, so
// that callers can word or treat it differently. A name that is missing at the first look gives an
// absent record, while one that vanishes later is an error.
std::expected<RecordContent, RecordReadError> readBoundedRecordAt(
    int dir, std::string_view name, size_t cap,
    const std::function<base::Error(const struct stat&)>& check) {
  auto fail = [](RecordStep step, base::Error err = {}) {
    return std::unexpected(RecordReadError{step, std::move(err)});
  };
  base::Result<struct stat> first = base::fs::StatAt(dir, name);
  if (!first) {
    if (base::ErrnoOf(first.error()) == ENOENT) return RecordContent{.absent = true, .data = {}};
    return fail(RecordStep::kInspect, first.error());
  }
  // The caller's rule sees the first look at the name; the SameFile comparisons below tie that
  // file to the one actually opened.
  if (base::Error err = check(*first)) return fail(RecordStep::kCheck, err);
  base::Result<int> raw = openConnectorResourceStateAt(dir, name);
  if (!raw) return fail(RecordStep::kOpen, raw.error());
  // Takes over the raw descriptor, so the returns below need no close of their own.
  base::fs::Fd fd(*raw);
  base::Result<struct stat> opened = base::fs::Fstat(fd.Get());
  if (!opened) return fail(RecordStep::kInspectOpened, opened.error());
  base::Result<struct stat> second = base::fs::StatAt(dir, name);
  if (!second) return fail(RecordStep::kReinspect, second.error());
  if (S_ISLNK(second->st_mode)) return fail(RecordStep::kBecameSymlink);
  if (!S_ISREG(second->st_mode) || !S_ISREG(opened->st_mode) ||
      !base::fs::SameFile(*first, *opened) || !base::fs::SameFile(*opened, *second)) {
    return fail(RecordStep::kChanged);
  }
  base::Result<std::string> data = base::fs::ReadAll(fd.Get(), cap);
  if (!data) {
    // Kept apart from other read errors because a caller may take an oversized record as an
    // answer: TermsNoticeShown does.
    if (base::Is(data.error(), base::fs::ErrTooLarge)) return fail(RecordStep::kExceeds);
    return fail(RecordStep::kRead, data.error());
  }
  return RecordContent{.absent = false, .data = std::move(*data)};
}

base::Result<ReleaseFunc> acquireNamedStateLock(const base::Context& ctx, std::string_view dir,
                                                std::string_view name, base::Clock& clock) {
  // Opening the lock file by path has always followed a link among the directories on the way.
  base::Result<base::fs::Fd> held = openStateDir(dir, base::fs::Follow::kYes);
  if (!held) return std::unexpected(base::Errorf("open no-follow lock file: %w", held.error()));
  return acquireNamedStateLockAt(ctx, held->Get(), name, clock);
}

base::Result<ReleaseFunc> acquireNamedStateLockAt(const base::Context& ctx, int dir,
                                                  std::string_view name, base::Clock& clock) {
  base::Result<base::fs::Fd> opened = openLockFile(dir, name);
  if (!opened) return std::unexpected(base::Errorf("open no-follow lock file: %w", opened.error()));
  // Shared so that the release function returned at the end can keep the descriptor open after
  // this method has returned.
  auto fd = std::make_shared<base::fs::Fd>(std::move(*opened));
  auto failClosing = [&](base::Error err) {
    return std::unexpected(base::Join({err, fd->Close()}));
  };

  auto not_private = [] {
    return base::Errorf(
        "connector resource lock must remain the same non-symlink regular %04o file",
        kStateFileMode);
  };
  // Before waiting for the lock, checks that the descriptor and the directory entry are the same
  // file. Type and owner are asked of both, the mode only of the opened file.
  base::Result<struct stat> handle = base::fs::CompareOpenEntry(
      dir, name, fd->Get(),
      [&](const struct stat& st, bool entry) -> base::Error {
        if (!S_ISREG(st.st_mode) || !connectorResourceOwnerOK(st)) return not_private();
        if (!entry && (st.st_mode & 0777) != kStateFileMode) return not_private();
        return {};
      },
      [&](base::fs::EntryStep step, base::Error cause) -> base::Error {
        switch (step) {
          case base::fs::EntryStep::kStatOpened:
            return base::Errorf("inspect Connector resource lock: %w", cause);
          case base::fs::EntryStep::kStatEntry:
            return base::Errorf("reinspect Connector resource lock path: %w", cause);
          case base::fs::EntryStep::kMismatch:
            break;
        }
        return not_private();
      });
  if (!handle) return failClosing(handle.error());

  base::Result<base::fs::Lock> lock =
      base::fs::LockFile(ctx, fd->Get(), base::fs::LockMode::kExclusive, clock);
  if (!lock) {
    base::Error err = lock.error();
    // Cancellation and an expired deadline are passed on without the added text, since they say
    // nothing about the lock file itself.
    if (!base::Is(err, base::ErrCanceled) && !base::Is(err, base::ErrDeadlineExceeded)) {
      err = base::Errorf("acquire Connector resource lock: %w", err);
    }
    return failClosing(err);
  }
  auto held = std::make_shared<base::fs::Lock>(std::move(*lock));

  // The wait for the lock can be long, and the name may have been given to another file meanwhile.
  // A lock on the old file would not keep out a process that opens the new one, so the name is
  // compared again once the lock is held.
  base::Result<struct stat> again = base::fs::StatAt(dir, name);
  if (!again || S_ISLNK(again->st_mode) || !base::fs::SameFile(*handle, *again)) {
    base::Error err =
        base::NewError("connector resource lock path changed while acquiring ownership");
    base::Error unlock_err = held->Unlock();
    return std::unexpected(base::Join({err, unlock_err, fd->Close()}));
  }
  // Runs only with the lock held: a process that writes these records under the same lock cannot
  // be in the middle of a write now.
  removeRecordLeftovers(dir, name);
  // The captured pointers keep the lock and its descriptor alive until the release. Unlocking
  // comes before closing because it works on that descriptor, and both errors are reported.
  return ReleaseFunc([fd, held] {
    base::Error unlock_err = held->Unlock();
    return base::Join({unlock_err, fd->Close()});
  });
}

// Returns the trimmed value in its own spelling and whether it names something other than file or
// tpm, ignoring case. A value of " AWS-KMS " gives AWS-KMS and true, TPM gives TPM and false, and
// an unset or blank variable gives an empty string and false.
std::pair<std::string, bool> selectedProviderNeedsEnvironment(const base::env::Env& env) {
  std::optional<std::string> v = env.Lookup("OMBRIX_KEY_PROVIDER");
  std::string value = v ? std::string(base::TrimSpace(*v)) : std::string();
  std::string lower = base::ToLower(value);
  return {value, !value.empty() && lower != "file" && lower != "tpm"};
}

}  // namespace cli::local::state
