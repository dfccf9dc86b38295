// tessmar: one state file in a private directory, for the desktop application.
//
// The directory is pinned by a descriptor reached component by component without following
// symbolic links; before every operation the stored path is walked again and must lead to the
// same private directory (and, while the lock is held, to the same lock file). Writers exclude
// each other with an exclusive flock on "<name>.lock"; readers prove that the file they read did
// not change while they read it; writes go through a temporary file and a rename.
//
// Everything runs synchronously on the calling JavaScript thread. No C++ exception is used: all
// memory comes from calloc/malloc, so a failed allocation is a code, never an unwinding.

#include <fcntl.h>
#include <node_api.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__APPLE__)
constexpr size_t kMaxDirectoryPath = 1023;
#define ZARN_MTIME(st) ((st).st_mtimespec)
#define ZARN_CTIME(st) ((st).st_ctimespec)
#else
constexpr size_t kMaxDirectoryPath = 4095;
#define ZARN_MTIME(st) ((st).st_mtim)
#define ZARN_CTIME(st) ((st).st_ctim)
#endif
constexpr size_t kMaxName = 255;
constexpr size_t kMaxData = 2097152;
constexpr const char kMessage[] = "Zarn state filesystem operation failed";
constexpr const char kTemporaryPrefix[] = ".zarn-";

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct store_handle {
  int directory;  // the pinned directory; -1 after close
  int lock;       // the lock file while this handle holds the lock, else -1
  char directory_path[kMaxDirectoryPath + 1];
  char name[kMaxName + 1];
  char lock_name[272];
  struct stat directory_identity;
  struct stat lock_identity;
};

napi_value fail(napi_env env, const char* code) {
  napi_throw_error(env, code, kMessage);
  return nullptr;
}

// A failure whose cause the caller cannot see otherwise and can act on: the fixed message, then
// the cause.
napi_value fail_because(napi_env env, const char* code, const char* cause) {
  char message[256];
  snprintf(message, sizeof message, "%s: %s", kMessage, cause);
  napi_throw_error(env, code, message);
  return nullptr;
}

napi_value undefined(napi_env env) {
  napi_value v = nullptr;
  napi_get_undefined(env, &v);
  return v;
}

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Identity, size and both times: what proves that a file did not change between two looks.
bool unchanged(const struct stat& a, const struct stat& b) {
  return same_object(a, b) && a.st_size == b.st_size && same_time(ZARN_MTIME(a), ZARN_MTIME(b)) &&
         same_time(ZARN_CTIME(a), ZARN_CTIME(b));
}

bool private_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600 &&
         st.st_nlink == 1;
}

bool private_directory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// Opens `component` below `parent`; with `create`, a missing component is made (mode 0700, set
// on the new descriptor so that the umask cannot narrow it) and the parent flushed. Returns the
// child's descriptor or -1. Never closes `parent`.
int open_component(int parent, const char* component, bool create) {
  int child = openat(parent, component, kDirectoryFlags);
  if (child >= 0) return child;
  if (!create || errno != ENOENT) return -1;
  if (mkdirat(parent, component, 0700) != 0) {
    if (errno != EEXIST) return -1;
    // Another process made it in between.
    return openat(parent, component, kDirectoryFlags);
  }
  child = openat(parent, component, kDirectoryFlags);
  if (child < 0) return -1;
  if (fchmod(child, 0700) != 0 || fsync(parent) != 0) {
    close(child);
    return -1;
  }
  return child;
}

// Walks an absolute directory path from "/" without following links and returns the last
// component's descriptor, or -1. Empty components (repeated or trailing slashes) are skipped;
// "." and ".." fail. Every component must belong to root or to us, and may be writable by others
// only when it is a sticky directory of root's, such as /tmp.
int walk(const char* path, bool create) {
  size_t length = strnlen(path, kMaxDirectoryPath + 1);
  if (length == 0 || path[0] != '/' || length > kMaxDirectoryPath) return -1;
  char copy[kMaxDirectoryPath + 1];
  memcpy(copy, path, length + 1);

  int current = open("/", kDirectoryFlags);
  if (current < 0) return -1;
  char* cursor = copy + 1;
  while (*cursor != '\0') {
    char* component = cursor;
    while (*cursor != '\0' && *cursor != '/') ++cursor;
    if (*cursor == '/') *cursor++ = '\0';
    if (*component == '\0') continue;
    if (strcmp(component, ".") == 0 || strcmp(component, "..") == 0) {
      close(current);
      return -1;
    }
    int child = open_component(current, component, create);
    close(current);
    if (child < 0) return -1;
    current = child;

    struct stat st;
    if (fstat(current, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
      close(current);
      return -1;
    }
    if ((st.st_mode & 0022) != 0 && !((st.st_mode & S_ISVTX) != 0 && st.st_uid == 0)) {
      close(current);
      return -1;
    }
  }
  return current;
}

bool continuity(const store_handle* h) {
  if (h->directory == -1) return false;
  int again = walk(h->directory_path, false);
  if (again < 0) return false;
  struct stat walked, held;
  bool ok = fstat(again, &walked) == 0 && fstat(h->directory, &held) == 0 &&
            same_object(walked, h->directory_identity) &&
            same_object(held, h->directory_identity) && private_directory(walked);
  close(again);
  if (!ok) return false;
  if (h->lock == -1) return true;

  struct stat named, open_lock;
  return fstatat(h->directory, h->lock_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         private_file(named) && same_object(named, h->lock_identity) &&
         fstat(h->lock, &open_lock) == 0 && same_object(open_lock, h->lock_identity);
}

// Reads up to `capacity` arguments; `count` receives how many were actually passed, so one more
// than a function takes is enough room to see a call with too many.
bool arguments(napi_env env, napi_callback_info info, napi_value* argv, size_t capacity,
               size_t* count) {
  *count = capacity;
  return napi_get_cb_info(env, info, count, argv, nullptr, nullptr) == napi_ok;
}

store_handle* handle_of(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_external) return nullptr;
  void* data = nullptr;
  if (napi_get_value_external(env, value, &data) != napi_ok) return nullptr;
  return static_cast<store_handle*>(data);
}

// Copies a JavaScript string's UTF-8 bytes into `out` (which has room for `limit` + 1 bytes).
// False when the value is not a string, is longer than `limit` bytes, or holds a NUL.
bool utf8_argument(napi_env env, napi_value value, char* out, size_t limit, size_t* length) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_string) return false;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, length) != napi_ok) return false;
  if (*length > limit) return false;
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, out, limit + 1, &copied) != napi_ok ||
      copied != *length) {
    return false;
  }
  return memchr(out, '\0', *length) == nullptr;
}

void close_descriptors(store_handle* h) {
  if (h->lock != -1) close(h->lock);
  if (h->directory != -1) close(h->directory);
  h->lock = -1;
  h->directory = -1;
}

void finalize(napi_env, void* data, void*) {
  auto* h = static_cast<store_handle*>(data);
  close_descriptors(h);
  free(h);
}

napi_value open_store(napi_env env, napi_callback_info info) {
  auto* h = static_cast<store_handle*>(calloc(1, sizeof(store_handle)));
  if (h == nullptr) return fail(env, "STATE_MEMORY");
  h->directory = -1;
  h->lock = -1;

  napi_value argv[3];
  size_t argc = 0;
  size_t path_length = 0, name_length = 0;
  if (!arguments(env, info, argv, 3, &argc) || argc != 2 ||
      !utf8_argument(env, argv[0], h->directory_path, kMaxDirectoryPath, &path_length) ||
      !utf8_argument(env, argv[1], h->name, kMaxName, &name_length) || name_length == 0 ||
      memchr(h->name, '/', name_length) != nullptr || strcmp(h->name, ".") == 0 ||
      strcmp(h->name, "..") == 0) {
    free(h);
    return fail(env, "STATE_PATH");
  }
  snprintf(h->lock_name, sizeof h->lock_name, "%s.lock", h->name);

  h->directory = walk(h->directory_path, true);
  if (h->directory < 0 || fstat(h->directory, &h->directory_identity) != 0 || !continuity(h)) {
    close_descriptors(h);
    free(h);
    return fail(env, "STATE_CONTINUITY");
  }

  napi_value external = nullptr;
  if (napi_create_external(env, h, finalize, nullptr, &external) != napi_ok) {
    close_descriptors(h);
    free(h);
    return fail(env, "STATE_MEMORY");
  }
  return external;
}

napi_value check(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  size_t argc = 0;
  if (!arguments(env, info, argv, 2, &argc) || argc != 1) return fail(env, "STATE_CONTINUITY");
  store_handle* h = handle_of(env, argv[0]);
  if (h == nullptr || !continuity(h)) return fail(env, "STATE_CONTINUITY");
  return undefined(env);
}

// Opens the lock file; a file this call creates gets mode 0600 on its descriptor, one that
// existed is opened as it is and judged by the caller.
int open_lock_file(const store_handle* h) {
  constexpr int flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(h->directory, h->lock_name, flags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    if (fchmod(fd, 0600) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  if (errno != EEXIST) return -1;
  return openat(h->directory, h->lock_name, flags);
}

napi_value lock_store(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  size_t argc = 0;
  if (!arguments(env, info, argv, 2, &argc) || argc != 1) return fail(env, "STATE_HANDLE");
  store_handle* h = handle_of(env, argv[0]);
  if (h == nullptr || !continuity(h)) return fail(env, "STATE_CONTINUITY");
  if (h->lock != -1) return fail(env, "STATE_LOCKED");

  int fd = open_lock_file(h);
  if (fd < 0) {
    // A state file name of up to 255 bytes is accepted, but "<name>.lock" may then pass the
    // file system's name limit: no handle of that name can ever lock, so say why.
    if (errno == ENAMETOOLONG) {
      return fail_because(env, "STATE_LOCK", "the lock file's name is longer than the file system allows");
    }
    return fail(env, "STATE_LOCK");
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !private_file(st)) {
    close(fd);
    return fail(env, "STATE_LOCK");
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      napi_value result = nullptr;
      napi_get_boolean(env, false, &result);
      return result;
    }
    return fail(env, "STATE_LOCK");
  }
  h->lock = fd;
  h->lock_identity = st;
  if (!continuity(h)) {
    close(h->lock);
    h->lock = -1;
    return fail(env, "STATE_CONTINUITY");
  }
  napi_value result = nullptr;
  napi_get_boolean(env, true, &result);
  return result;
}

napi_value unlock_store(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  size_t argc = 0;
  if (!arguments(env, info, argv, 2, &argc) || argc != 1) return fail(env, "STATE_HANDLE");
  store_handle* h = handle_of(env, argv[0]);
  if (h == nullptr) return fail(env, "STATE_HANDLE");
  bool ok = continuity(h);
  if (h->lock != -1) {
    // The lock is released whatever the check found.
    if (close(h->lock) != 0) ok = false;
    h->lock = -1;
  }
  if (!ok) return fail(env, "STATE_CONTINUITY");
  return undefined(env);
}

// Overwrites bytes that must not outlive a failed read; the compiler may not drop the stores.
void wipe(unsigned char* bytes, size_t size) {
  volatile unsigned char* p = bytes;
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

napi_value read_store(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  size_t argc = 0;
  if (!arguments(env, info, argv, 2, &argc) || argc != 1) return fail(env, "STATE_HANDLE");
  store_handle* h = handle_of(env, argv[0]);
  if (h == nullptr || !continuity(h)) return fail(env, "STATE_CONTINUITY");

  int fd = openat(h->directory, h->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return fail(env, "STATE_READ");
    napi_value null = nullptr;
    napi_get_null(env, &null);
    return null;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !private_file(opened) ||
      opened.st_size > static_cast<off_t>(kMaxData)) {
    close(fd);
    return fail(env, "STATE_FILE");
  }
  const size_t size = static_cast<size_t>(opened.st_size);
  // The bytes go straight into the Buffer that is returned: no second copy of the state exists
  // in this process, and a failed read leaves the Buffer zeroed for the collector.
  void* data = nullptr;
  napi_value result = nullptr;
  if (napi_create_buffer(env, size, &data, &result) != napi_ok || (size > 0 && data == nullptr)) {
    close(fd);
    return fail(env, "STATE_MEMORY");
  }
  auto* bytes = static_cast<unsigned char*>(data);

  size_t total = 0;
  bool ok = true;
  while (total < size) {
    ssize_t n = ::read(fd, bytes + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ok = ok && total == size;
  // One byte more is asked for, so a file that grew is seen.
  unsigned char beyond = 0;
  while (ok) {
    ssize_t n = ::read(fd, &beyond, 1);
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;
    break;
  }

  struct stat named;
  ok = ok && fstatat(h->directory, h->name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
       unchanged(named, opened) && private_file(named) && continuity(h);
  if (close(fd) != 0) ok = false;
  if (!ok) {
    wipe(bytes, size);
    wipe(&beyond, 1);
    return fail(env, "STATE_CONTINUITY");
  }
  return result;
}

// Writes all of `data`, retrying interrupted writes; a write of nothing counts as a failure.
bool write_all(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

napi_value write_store(napi_env env, napi_callback_info info) {
  napi_value argv[4];
  size_t argc = 0;
  if (!arguments(env, info, argv, 4, &argc) || argc != 3) return fail(env, "STATE_HANDLE");
  store_handle* h = handle_of(env, argv[0]);
  if (h == nullptr || !continuity(h)) return fail(env, "STATE_CONTINUITY");

  bool is_buffer = false;
  void* data = nullptr;
  size_t size = 0;
  char temporary[kMaxName + 1];
  size_t temporary_length = 0;
  if (h->lock == -1 || napi_is_buffer(env, argv[1], &is_buffer) != napi_ok || !is_buffer ||
      napi_get_buffer_info(env, argv[1], &data, &size) != napi_ok || size > kMaxData ||
      !utf8_argument(env, argv[2], temporary, kMaxName, &temporary_length) ||
      strncmp(temporary, kTemporaryPrefix, sizeof kTemporaryPrefix - 1) != 0 ||
      memchr(temporary, '/', temporary_length) != nullptr || strcmp(temporary, h->name) == 0) {
    return fail(env, "STATE_WRITE");
  }

  struct stat before;
  bool present = fstatat(h->directory, h->name, &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (present ? !private_file(before) : errno != ENOENT) return fail(env, "STATE_FILE");

  int fd =
      openat(h->directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(env, "STATE_WRITE");
  // The file is ours: its mode is set on the descriptor, whatever the umask took away.
  (void)fchmod(fd, 0600);
  struct stat created;
  if (fstat(fd, &created) != 0 || !private_file(created)) {
    close(fd);
    unlinkat(h->directory, temporary, 0);
    return fail(env, "STATE_FILE");
  }

  bool ok = write_all(fd, static_cast<const unsigned char*>(data), size) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;

  struct stat after;
  if (ok) {
    bool still = fstatat(h->directory, h->name, &after, AT_SYMLINK_NOFOLLOW) == 0;
    if (present) {
      ok = still && unchanged(after, before) && private_file(after);
    } else {
      ok = !still && errno == ENOENT;
    }
  }
  ok = ok && continuity(h);
  struct stat named;
  ok = ok && fstatat(h->directory, temporary, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
       same_object(named, created) && private_file(named);
  ok = ok && renameat(h->directory, temporary, h->directory, h->name) == 0;
  if (!ok) {
    unlinkat(h->directory, temporary, 0);
    return fail(env, "STATE_WRITE");
  }
  // The new content is in place from here on; the temporary name is gone.
  if (fsync(h->directory) != 0) return fail(env, "STATE_WRITE");
  if (!continuity(h)) return fail(env, "STATE_CONTINUITY");
  return undefined(env);
}

napi_value close_store(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  size_t argc = 0;
  if (!arguments(env, info, argv, 2, &argc) || argc != 1) return fail(env, "STATE_HANDLE");
  store_handle* h = handle_of(env, argv[0]);
  if (h == nullptr) return fail(env, "STATE_HANDLE");
  bool ok = true;
  if (h->lock != -1) {
    if (close(h->lock) != 0) ok = false;
    h->lock = -1;
  }
  if (h->directory != -1) {
    if (close(h->directory) != 0) ok = false;
    h->directory = -1;
  }
  if (!ok) return fail(env, "STATE_CLOSE");
  return undefined(env);
}

napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor functions[] = {
      {"open", nullptr, open_store, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"check", nullptr, check, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"tryLock", nullptr, lock_store, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"unlock", nullptr, unlock_store, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"read", nullptr, read_store, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"write", nullptr, write_store, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"close", nullptr, close_store, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  if (napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions) !=
      napi_ok) {
    return nullptr;
  }
  return exports;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  return init(env, exports);
}

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"
