/*
 * Wraps Linux file calls so that failures come back as an Error or a Result and open descriptors
 * are owned by Fd. Many operations take a directory descriptor and a name; the path forms pass
 * kCwd or open the parent directory first. Operations ask one process-wide hook for an errno to
 * inject, which lets a test fail a chosen step. Atomic writes are set up here and carried out by
 * ReplaceFileAt, while waiting for a lock is a loop of non-blocking attempts with sleeps between
 * them.
 */
#include "base/fs.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/fs_pinned.h"

namespace base::fs {

// Lets the free functions below build a Lock and later give it a descriptor to own. Adopt leaves
// the locked descriptor number alone, so the Fd passed in must hold that same number.
struct LockAccess {
  static Lock Make(int fd, Fd owned) { return Lock(fd, std::move(owned)); }
  static void Adopt(Lock& lock, Fd owned) { lock.owned_ = std::move(owned); }
};

namespace {

// Guards g_hook. The flag beside it is read without the mutex.
std::mutex g_hook_mu;
FaultHook g_hook;
// True while g_hook holds something callable, so that without a hook an operation pays for one
// atomic load and no locking.
std::atomic<bool> g_hook_set{false};

// The errno the test hook injects into op, or 0.
int Fault(std::string_view op) {
  if (!g_hook_set.load(std::memory_order_acquire)) return 0;
  // The hook is copied under the mutex and called after it is released, so a hook may itself call
  // SetFaultHook or a wrapped operation without deadlock. A call already under way can therefore
  // outlast the hook's replacement.
  FaultHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  // The hook may have been cleared since the flag was read, so it is tested again.
  return hook ? hook(op) : 0;
}

// System calls need a terminating zero, which a string view does not promise.
std::string Str(std::string_view s) { return std::string(s); }

// This flag suits fstatat; openat has its own, which OpenAt sets.
int NoFollow(Follow follow) { return follow == Follow::kNo ? AT_SYMLINK_NOFOLLOW : 0; }

// A single name inside a directory: not empty, no slash, not "." or "..".
bool SingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// GRND_NONBLOCK makes getrandom fail instead of waiting for the kernel's pool to be ready. The
// fallback mixes the process id, a per-process counter and a stack address, which aims at names
// that differ, not at randomness.
std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    v = (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(1) ^
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&v));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  // Writes the lowest four bits first: 0x1f becomes "f1" followed by fourteen zeros.
  for (int i = 0; i < 16; ++i) s += kHex[(v >> (4 * i)) & 0xF];
  return s;
}

// Re-labels an error of a descriptor operation with the name of the file it was about.
Error AsPathError(std::string op, std::string_view name, const Error& err) {
  if (int code = ErrnoOf(err)) return MakePathError(std::move(op), Str(name), code);
  // Without an errno to rebuild from, the error is kept whole as the cause, so Is can still find
  // it.
  return MakeError<PathError>(std::move(op), Str(name), err);
}

}  // namespace

// An empty hook turns injection off. The flag is stored after the hook, and its release order
// pairs with the acquire load in Fault.
void SetFaultHook(FaultHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
  g_hook_set.store(static_cast<bool>(g_hook), std::memory_order_release);
}

// ---- Fd

Fd::~Fd() {
  // A destructor cannot report a failed close, so code that needs the result has to call Close
  // first.
  if (fd_ >= 0) ::close(fd_);
}

// Without the self test, assigning an Fd to itself would close the descriptor and then keep its
// number.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

// Ownership passes to the caller; the -1 left behind keeps the destructor from closing the
// descriptor.
int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// A second Close finds -1 and reports EBADF.
Error Fd::Close() {
  if (fd_ < 0) return MakeSyscallError("close", EBADF);
  int injected = Fault("close");
  // The descriptor is really closed even when a fault is injected, so a failing test leaks
  // nothing. Releasing it first keeps the destructor from closing a number that may by then belong
  // to another file.
  int rc = ::close(Release());
  if (injected) return MakeSyscallError("close", injected);
  // Linux releases the descriptor even when close is interrupted.
  if (rc != 0 && errno != EINTR) return MakeSyscallError("close", errno);
  return {};
}

// The copy gets close-on-exec, which plain dup would not set. It shares the file offset and any
// flock lock with the original.
Result<Fd> Fd::Dup() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(MakeSyscallError("dup", errno));
  return Fd(fd);
}

// ---- *at operations

Result<Fd> OpenAt(int dir, std::string_view name, int flags, mode_t mode, Follow follow) {
  if (int e = Fault("open")) return std::unexpected(MakePathError("open", Str(name), e));
  flags |= O_CLOEXEC;
  // Covers only the last component: a symbolic link there fails with ELOOP, while links earlier in
  // the name are still followed.
  if (follow == Follow::kNo) flags |= O_NOFOLLOW;
  std::string n = Str(name);
  int fd;
  // An open that blocks, on a FIFO for instance, can be interrupted by a signal and is then
  // started again.
  do {
    fd = ::openat(dir, n.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(MakePathError("open", std::move(n), errno));
  return Fd(fd);
}

Result<Fd> OpenDirAt(int dir, std::string_view name, Follow follow) {
  return OpenAt(dir, name, O_RDONLY | O_DIRECTORY, 0, follow);
}

// The kernel takes the umask's bits out of mode; MkdirAll corrects this when the exact mode is
// wanted.
Error MkdirAt(int dir, std::string_view name, mode_t mode) {
  if (int e = Fault("mkdir")) return MakePathError("mkdir", Str(name), e);
  std::string n = Str(name);
  if (::mkdirat(dir, n.c_str(), mode) != 0) return MakePathError("mkdir", std::move(n), errno);
  return {};
}

// Works back to the nearest existing ancestor and creates on the way out. For "a/b/c" with only
// "a" present, the calls recurse to "a", then make "a/b" and last "a/b/c".
Error MkdirAll(std::string_view path_in, mode_t mode, NewDirMode how) {
  std::string_view path = path_in;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // What exists is left alone, so that only the missing part of the path is ever touched.
  if (Result<struct stat> st = StatAt(kCwd, path, Follow::kYes)) {
    if (S_ISDIR(st->st_mode)) return {};
    return MakePathError("mkdir", Str(path), ENOTDIR);
  }
  // With no slash, or only a leading one, the parent is the current directory or the root, so the
  // recursion ends.
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (Error err = MkdirAll(parent, mode, how)) return err;
  }
  if (Error err = MkdirAt(kCwd, path, mode)) {
    // Made by someone else meanwhile, or something else in the way.
    if (ErrnoOf(err) != EEXIST) return err;
    // A directory that appeared meanwhile counts as success and keeps its mode. Anything else,
    // including a dangling link, is reported as ENOTDIR.
    Result<struct stat> st = StatAt(kCwd, path, Follow::kYes);
    if (st && S_ISDIR(st->st_mode)) return {};
    return MakePathError("mkdir", Str(path), ENOTDIR);
  }
  if (how == NewDirMode::kLessUmask) return {};
  // Under umask 022 a mode of 0777 was created as 0755, and this sets the full bits. A parent is
  // finished before its child is made, because the recursive call returns first.
  Result<Fd> fd = OpenDirAt(kCwd, path);
  if (!fd) return fd.error();
  return Fchmod(fd->Get(), mode);
}

// The error names lstat or stat according to follow, but the hook sees "stat" for both, and for
// Fstat too.
Result<struct stat> StatAt(int dir, std::string_view name, Follow follow) {
  const char* op = follow == Follow::kNo ? "lstat" : "stat";
  if (int e = Fault("stat")) return std::unexpected(MakePathError(op, Str(name), e));
  std::string n = Str(name);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, NoFollow(follow)) != 0) {
    return std::unexpected(MakePathError(op, std::move(n), errno));
  }
  return st;
}

Result<struct stat> Fstat(int fd) {
  if (int e = Fault("stat")) return std::unexpected(MakeSyscallError("fstat", e));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(MakeSyscallError("fstat", errno));
  return st;
}

namespace {
// Failures name both paths, joined by a space, since either may be the cause.
Error Rename(int old_dir, std::string_view old_name, int new_dir, std::string_view new_name,
             unsigned flags) {
  std::string from = Str(old_name), to = Str(new_name);
  if (int e = Fault("rename")) return MakePathError("rename", from + " " + to, e);
  if (::renameat2(old_dir, from.c_str(), new_dir, to.c_str(), flags) != 0) {
    return MakePathError("rename", from + " " + to, errno);
  }
  return {};
}
}  // namespace

// With no flags, an existing file at the new name is replaced in one step.
Error RenameAt(int old_dir, std::string_view old_name, int new_dir, std::string_view new_name) {
  return Rename(old_dir, old_name, new_dir, new_name, 0);
}

// The kernel itself refuses an existing target with EEXIST, so there is no gap between a check and
// the rename.
Error RenameNoReplaceAt(int old_dir, std::string_view old_name, int new_dir,
                        std::string_view new_name) {
  return Rename(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE);
}

// The hook sees "unlink" for directories as well, although their errors say rmdir.
Error UnlinkAt(int dir, std::string_view name, UnlinkKind kind) {
  const char* op = kind == UnlinkKind::kFile ? "unlink" : "rmdir";
  if (int e = Fault("unlink")) return MakePathError(op, Str(name), e);
  std::string n = Str(name);
  if (::unlinkat(dir, n.c_str(), kind == UnlinkKind::kFile ? 0 : AT_REMOVEDIR) != 0) {
    return MakePathError(op, std::move(n), errno);
  }
  return {};
}

// Unlike the mode given at creation, this one is not reduced by the umask.
Error Fchmod(int fd, mode_t mode) {
  if (int e = Fault("chmod")) return MakeSyscallError("fchmod", e);
  if (::fchmod(fd, mode) != 0) return MakeSyscallError("fchmod", errno);
  return {};
}

// The hook is asked once, before the retry loop, so an interrupted sync still counts as one
// operation.
Error Fsync(int fd) {
  if (int e = Fault("fsync")) return MakeSyscallError("fsync", e);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return MakeSyscallError("fsync", errno);
  return {};
}

// The limit applies before the sort, and "." and ".." do not count towards it. A list that was cut
// holds the first entries the directory returned, not the lowest names.
Result<std::vector<DirEntry>> ReadDir(int dir, size_t limit) {
  // Opening "." afresh gives the stream its own read position and lets closedir leave the caller's
  // descriptor open; a duplicate would share the position.
  auto self = OpenAt(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!self) return std::unexpected(self.error());
  if (int e = Fault("readdir")) return std::unexpected(MakeSyscallError("readdirent", e));
  DIR* d = ::fdopendir(self->Get());
  // On failure fdopendir has not taken the descriptor, so self still closes it.
  if (d == nullptr) return std::unexpected(MakeSyscallError("fdopendir", errno));
  self->Release();  // the DIR stream owns it now
  std::vector<DirEntry> out;
  Error err;
  while (out.size() < limit) {
    // A null from readdir means either the end or a failure, and only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) err = MakeSyscallError("readdirent", errno);
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    // Stays 0 when the filesystem reports no type, so 0 means unknown here.
    mode_t type = 0;
    switch (ent->d_type) {
      case DT_REG: type = S_IFREG; break;
      case DT_DIR: type = S_IFDIR; break;
      case DT_LNK: type = S_IFLNK; break;
      case DT_FIFO: type = S_IFIFO; break;
      case DT_SOCK: type = S_IFSOCK; break;
      case DT_CHR: type = S_IFCHR; break;
      case DT_BLK: type = S_IFBLK; break;
      default: break;
    }
    out.push_back({std::string(n), type});
  }
  ::closedir(d);
  if (err) return std::unexpected(err);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> ReadlinkAt(int dir, std::string_view name) {
  if (int e = Fault("readlink")) return std::unexpected(MakePathError("readlink", Str(name), e));
  std::string n = Str(name);
  // The call cuts a long target without an error. A target of 256 bytes fills this buffer, so it
  // is read again with 512.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t len = ::readlinkat(dir, n.c_str(), buf.data(), buf.size());
    if (len < 0) return std::unexpected(MakePathError("readlink", std::move(n), errno));
    // A result that fills the buffer may have been cut: try again with a larger one.
    if (static_cast<size_t>(len) < buf.size()) {
      buf.resize(static_cast<size_t>(len));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// ---- reading and writing

Error WriteAll(int fd, std::string_view data) {
  // Each pass asks the hook, so a test can fail a later write. Empty data makes no call at all,
  // and a failure may leave the first part written.
  while (!data.empty()) {
    if (int e = Fault("write")) return MakeSyscallError("write", e);
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSyscallError("write", errno);
    }
    // A write may take less than it was given: after 4 of 10 bytes, the next pass sends the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes one successful read, which may be short; 0 for a non-empty buffer means end of file.
Result<size_t> Read(int fd, std::span<uint8_t> buf) {
  for (;;) {
    if (int e = Fault("read")) return std::unexpected(MakeSyscallError("read", e));
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(MakeSyscallError("read", errno));
  }
}

Result<std::string> ReadAll(int fd, size_t cap) {
  // A regular file that is already too large fails before anything is read.
  struct stat st {};
  // The size is only a hint. Pipes, files that report size 0 and a failed fstat all fall through
  // to reading until the end.
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (sized && static_cast<uint64_t>(st.st_size) > cap) return std::unexpected(Error(ErrTooLarge));
  // One byte past cap shows that the input is too large: with cap 10, an 11th byte fails and
  // exactly 10 pass. SIZE_MAX is left as it is because adding 1 would wrap to 0.
  const size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  std::string out;
  // Room for the whole file and the byte that would show it grew: grown by doubling instead, a
  // large file would be copied into fresh pages at every step.
  if (sized) out.reserve(std::min(static_cast<size_t>(st.st_size) + 1, limit));
  char buf[64 * 1024];
  while (out.size() < limit) {
    if (int e = Fault("read")) return std::unexpected(MakeSyscallError("read", e));
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(MakeSyscallError("read", errno));
    }
    // The end came before limit, so the result fits in cap.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > cap) return std::unexpected(Error(ErrTooLarge));
  return out;
}

Result<std::string> ReadFileAt(int dir, std::string_view name, size_t cap, Follow follow) {
  auto fd = OpenAt(dir, name, O_RDONLY, 0, follow);
  if (!fd) return std::unexpected(fd.error());
  auto data = ReadAll(fd->Get(), cap);
  // ReadAll knows only a descriptor, so the file's name is added here.
  if (!data) return std::unexpected(AsPathError("read", name, data.error()));
  return data;
}

Error WriteFileAtomic(int dir, std::string_view name, std::string_view data, mode_t mode,
                      const WriteOptions& options) {
  // The name also becomes part of the temporary name, where a slash would point into another
  // directory.
  if (!SingleName(name)) return MakeError<PathError>("open", Str(name), Error(ErrInvalid));
  ReplaceOptions replace;
  // For "data" this gives ".data.", 16 hex digits and ".tmp". Both callbacks refer to this call's
  // arguments, so they must not be used after it returns.
  replace.temp_name = [&]() -> Result<std::string> {
    return "." + Str(name) + "." + RandomSuffix() + ".tmp";
  };
  replace.name_attempts = 100;
  replace.mode = mode;
  replace.sync_dir = options.sync_dir;
  // Errors carry the name the caller asked for, not the temporary one.
  replace.describe = [&](ReplaceStep step, Error cause) -> Error {
    switch (step) {
      case ReplaceStep::kCreate:
        return AsPathError("open", name, cause);
      case ReplaceStep::kChmod:
        return AsPathError("chmod", name, cause);
      case ReplaceStep::kWrite:
        return AsPathError("write", name, cause);
      case ReplaceStep::kSync:
        return AsPathError("sync", name, cause);
      case ReplaceStep::kClose:
        return AsPathError("close", name, cause);
      case ReplaceStep::kSyncDir:
        return AsPathError("sync", ".", cause);
      default:
        return cause;
    }
  };
  return ReplaceFileAt(dir, name, data, replace);
}

// "a/b/c" splits into "a/b" and "c", and "/c" into "/" and "c". A trailing slash leaves an empty
// name, which the other overload rejects. The open descriptor keeps the whole write in one
// directory even if the path is renamed meanwhile.
Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                      const WriteOptions& options) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return WriteFileAtomic(kCwd, path, data, mode, options);
  std::string_view dir_part = slash == 0 ? "/" : path.substr(0, slash);
  auto dir = OpenDirAt(kCwd, dir_part, Follow::kYes);
  if (!dir) return dir.error();
  return WriteFileAtomic(dir->Get(), path.substr(slash + 1), data, mode, options);
}

// ---- locks

Lock::~Lock() { (void)Unlock(); }

// The moved-from lock is left with -1, so its destructor unlocks nothing.
Lock::Lock(Lock&& o) noexcept : fd_(o.fd_), owned_(std::move(o.owned_)) { o.fd_ = -1; }

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    (void)Unlock();
    // The lock held before has been released by now, and any error from that was dropped.
    fd_ = o.fd_;
    owned_ = std::move(o.owned_);
    o.fd_ = -1;
  }
  return *this;
}

// Clearing fd_ first makes a second call do nothing, even after a failure. The explicit unlock
// matters because a flock lock belongs to the open file: closing one descriptor would not drop it
// while a duplicate stays open.
Error Lock::Unlock() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  Error err;
  if (int e = Fault("flock")) {
    err = MakeSyscallError("flock", e);
  } else if (::flock(fd, LOCK_UN) != 0) {
    err = MakeSyscallError("flock", errno);
  }
  Error close_err;
  // Runs even if unlocking failed. A descriptor that was only borrowed stays open.
  if (owned_.Valid()) close_err = owned_.Close();
  return Join({err, close_err});
}

Result<Lock> TryLockFile(int fd, LockMode mode) {
  if (int e = Fault("flock")) return std::unexpected(MakeSyscallError("flock", e));
  // LOCK_NB makes a busy lock fail at once with EWOULDBLOCK.
  int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      // Both causes are kept, so callers can test for the errno or for ErrLocked, which LockFile
      // relies on.
      return std::unexpected(MakeError<WrapError>(
          "flock: " + Errno(EWOULDBLOCK).Message(), std::vector<Error>{Errno(EWOULDBLOCK), ErrLocked}));
    }
    return std::unexpected(MakeSyscallError("flock", errno));
  }
  // The empty Fd means the lock borrows fd, so the caller must keep it open while the lock is
  // held.
  return LockAccess::Make(fd, Fd());
}

// Polls because a blocking flock would not notice ctx ending. The first attempt comes before any
// sleep, so a free lock is taken without consulting ctx. Waiters are not queued: whoever tries
// first after a release gets the lock.
Result<Lock> LockFile(const Context& ctx, int fd, LockMode mode, Clock& clock) {
  for (;;) {
    auto lock = TryLockFile(fd, mode);
    if (lock || !Is(lock.error(), ErrLocked)) return lock;
    if (Error e = clock.Sleep(ctx, kLockPollInterval)) return std::unexpected(e);
  }
}

Result<Lock> LockFileAt(const Context& ctx, int dir, std::string_view name, LockMode mode,
                        Clock& clock) {
  // The file is created if absent, and unlocking does not remove it.
  auto fd = OpenAt(dir, name, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  // If this fails, fd still owns the file and closes it on return.
  auto lock = LockFile(ctx, fd->Get(), mode, clock);
  // The lock closes the file after unlocking.
  if (lock) LockAccess::Adopt(*lock, std::move(*fd));
  return lock;
}

Result<Lock> LockFile(const Context& ctx, std::string_view path, LockMode mode, Clock& clock) {
  return LockFileAt(ctx, kCwd, path, mode, clock);
}

}  // namespace base::fs
