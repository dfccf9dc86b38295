// Files relative to directory descriptors: an owning descriptor, the *at operations without
// following symbolic links, bounded reads, atomic replacement and advisory flock locks.
//
// Every operation here that touches the file system first asks the test fault hook (see
// SetFaultHook), so that tests can make the Nth operation fail.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {
class Context;
}

namespace base::fs {

// A read stopped at its cap with more data still to come.
inline constexpr Kind ErrTooLarge{"size limit exceeded"};

// Names the current directory for the *at functions (AT_FDCWD).
inline constexpr int kCwd = AT_FDCWD;

// Whether the last component of a name may be a symbolic link that is followed. Components
// before the last one are always resolved by the kernel; callers that must not follow any link
// open one component at a time.
enum class Follow { kNo, kYes };

// An owned file descriptor, closed when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }
  // Gives up ownership without closing.
  int Release();
  // Closes the descriptor and reports the error of close(2); the descriptor is gone either way.
  Error Close();
  // A new descriptor (close-on-exec) for the same open file.
  Result<Fd> Dup() const;

 private:
  int fd_ = -1;
};

// openat(2) with O_CLOEXEC always and O_NOFOLLOW unless follow is kYes. Errors are PathErrors
// ("open NAME: ...").
Result<Fd> OpenAt(int dir, std::string_view name, int flags, mode_t mode = 0,
                  Follow follow = Follow::kNo);
// A directory opened for reading and listing (O_RDONLY | O_DIRECTORY).
Result<Fd> OpenDirAt(int dir, std::string_view name, Follow follow = Follow::kNo);

Error MkdirAt(int dir, std::string_view name, mode_t mode);
// How MkdirAll sets the mode of the directories it makes.
enum class NewDirMode {
  // Exactly mode, set through a descriptor of the new directory, so that a restrictive umask
  // cannot leave a private directory failing an exact-mode check.
  kExact,
  // mode less the umask, as mkdir(2) gives it: for directories of no particular mode.
  kLessUmask,
};
// Creates path and every missing parent; existing directories (and links to directories) are
// left as they are. Something else in the way, the path itself included, fails with ENOTDIR.
Error MkdirAll(std::string_view path, mode_t mode, NewDirMode how = NewDirMode::kExact);
Result<struct stat> StatAt(int dir, std::string_view name, Follow follow = Follow::kNo);
Result<struct stat> Fstat(int fd);
Error RenameAt(int old_dir, std::string_view old_name, int new_dir, std::string_view new_name);
// Like RenameAt, but fails with EEXIST when the destination exists.
Error RenameNoReplaceAt(int old_dir, std::string_view old_name, int new_dir,
                        std::string_view new_name);
// Removes a file; kDirectory removes an empty directory instead (AT_REMOVEDIR).
enum class UnlinkKind { kFile, kDirectory };
Error UnlinkAt(int dir, std::string_view name, UnlinkKind kind = UnlinkKind::kFile);
Error Fchmod(int fd, mode_t mode);
// fsync(2); works on files and directories alike.
Error Fsync(int fd);

struct DirEntry {
  std::string name;
  // The type bits of st_mode (S_IFREG, S_IFDIR, S_IFLNK, ...), or 0 when the file system does
  // not say; a symbolic link is reported as a link, never as its target.
  mode_t type = 0;
};
// The entries of an open directory, without "." and "..", sorted by name. The listing reads
// through a fresh open of the directory, so dir's own offset is untouched. At most limit
// entries are read: a caller that must refuse a large directory asks for one more than it
// accepts.
Result<std::vector<DirEntry>> ReadDir(int dir, size_t limit = SIZE_MAX);

// readlinkat(2): the target of the symbolic link name in dir.
Result<std::string> ReadlinkAt(int dir, std::string_view name);

// Writes all of data, retrying short writes and EINTR.
Error WriteAll(int fd, std::string_view data);
// One read(2) into buf, retrying EINTR; 0 at the end of the file.
Result<size_t> Read(int fd, std::span<uint8_t> buf);
// Reads fd to its end. More than cap bytes is ErrTooLarge: at most cap + 1 bytes are read, so a
// source without end stops at the cap.
Result<std::string> ReadAll(int fd, size_t cap);
// Opens name (not following a symbolic link unless asked) and reads it under cap.
Result<std::string> ReadFileAt(int dir, std::string_view name, size_t cap,
                               Follow follow = Follow::kNo);

struct WriteOptions {
  // fsync the directory after the rename, so that the new name itself is durable.
  bool sync_dir = true;
};
// Replaces name in dir with data atomically: a temporary file is created exclusively in the
// same directory (O_EXCL | O_NOFOLLOW), given mode through its descriptor, written, flushed
// and renamed over name; the directory is flushed when asked. On failure the temporary file is
// removed and the old file, if any, is left as it was; errors of the clean-up are joined to
// the primary error. A failure of the directory flush comes after the rename: the new file is
// then in place.
Error WriteFileAtomic(int dir, std::string_view name, std::string_view data, mode_t mode,
                      const WriteOptions& options = {});
// The same for a path: its directory is opened (following links in the directory part) and the
// last component is replaced.
Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                      const WriteOptions& options = {});

// Advisory locks.
enum class LockMode { kShared, kExclusive };
// The interval at which a held lock is tried again.
inline constexpr Duration kLockPollInterval = kMillisecond * 25;

// A held flock lock. Destroying it unlocks (and closes the lock file when it owns it).
class Lock {
 public:
  Lock() = default;
  ~Lock();
  Lock(Lock&& o) noexcept;
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  bool Held() const { return fd_ >= 0; }
  // Releases the lock and closes an owned lock file, reporting the errors of both.
  Error Unlock();

 private:
  friend struct LockAccess;
  Lock(int fd, Fd owned) : fd_(fd), owned_(std::move(owned)) {}
  int fd_ = -1;
  Fd owned_;
};

// The lock is held by another open file description.
inline constexpr Kind ErrLocked{"lock is held elsewhere"};

// One non-blocking attempt on fd (which the caller keeps open while the lock is held); a lock
// held elsewhere gives an error matching ErrLocked.
Result<Lock> TryLockFile(int fd, LockMode mode);
// Tries fd without blocking and again every kLockPollInterval until it is had or ctx ends (then
// the context's error).
Result<Lock> LockFile(const Context& ctx, int fd, LockMode mode, Clock& clock = RealClock());
// Opens (creating, mode 0600, without following a symbolic link) the lock file at path and
// locks it as above; the lock owns the file's descriptor.
Result<Lock> LockFile(const Context& ctx, std::string_view path, LockMode mode,
                      Clock& clock = RealClock());
Result<Lock> LockFileAt(const Context& ctx, int dir, std::string_view name, LockMode mode,
                        Clock& clock = RealClock());

// Test seam: when set, the hook is called with the name of every file operation ("open",
// "mkdir", "stat", "rename", "unlink", "chmod", "fsync", "write", "read", "close", "readdir",
// "readlink", "flock") before it is done; a non-zero errno it returns makes that operation fail with it
// (a failed close still releases the descriptor). Process-wide; pass an empty function to
// remove it.
using FaultHook = std::function<int(std::string_view op)>;
void SetFaultHook(FaultHook hook);

}  // namespace base::fs
