/*
 * Runs the share daemon's control channel, HTTP over an owner-only Unix socket, and the client
 * that speaks to it. Both sides check the owner and mode of the socket's directory before use. The
 * server takes the socket, records its directory, then answers status, reload and overlay requests
 * while the manager runs on a second thread; the socket is removed once both have ended. The
 * client sends one request per connection and compares the namespace, a hash of the canonical
 * state directory, to tell its own daemon from another state directory's.
 */
#include "apps/cli/connector/daemon/ipc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "apps/cli/connector/state/supervision.h"
#include "base/check.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "base/task.h"
#include "connector/share/route.h"

namespace cli::local::daemon {
namespace {

const base::Kind ErrOwnedSocket{"share daemon socket must be an owner-owned non-symlink socket with mode 0600"};

// The ten-character form of a long directory listing (ls -l): type letter and permission bits.
std::string modeString(mode_t mode, bool with_type) {
  // Without with_type the first character stays '-' whatever the file is, so a directory of mode
  // 0755 gives "-rwxr-xr-x".
  char type = '-';
  if (with_type) {
    if (S_ISDIR(mode)) type = 'd';
    else if (S_ISLNK(mode)) type = 'l';
    else if (S_ISSOCK(mode)) type = 's';
    else if (S_ISFIFO(mode)) type = 'p';
    else if (S_ISCHR(mode)) type = 'c';
    else if (S_ISBLK(mode)) type = 'b';
  }
  std::string out(1, type);
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i walks from the owner's read bit (i = 0) to the others' execute bit (i = 8, 0001);
  // 0600 gives "rw-------".
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? rwx[i] : '-';
  // Set-user, set-group and sticky bits take the execute places, lower case over an x.
  auto special = [&](mode_t bit, size_t at, char letter) {
    // Positions count the type letter, so 3, 6 and 9 are the execute places. Mode 04644 has no
    // owner execute and gives "-rwSr--r--"; a directory of mode 01777 gives "drwxrwxrwt".
    if (mode & bit) out[at] = out[at] == 'x' ? letter : static_cast<char>(letter - 'a' + 'A');
  };
  special(S_ISUID, 3, 's');
  special(S_ISGID, 6, 's');
  special(S_ISVTX, 9, 't');
  return out;
}

// The per-user directory below /tmp that platformSocketPath falls back to: "zarn-<euid>-<32 hex>".
std::string fallbackSocketDirPrefix() { return base::Sprintf("/tmp/zarn-%d-", static_cast<int64_t>(::geteuid())); }

bool isFallbackSocketDir(std::string_view dir) {
  const std::string prefix = fallbackSocketDirPrefix();
  // Exactly 32 characters must follow the prefix, and the loop below takes lower-case hex only.
  // The prefix holds the effective user ID, so another user's fallback directory does not match.
  if (!base::HasPrefix(dir, prefix) || dir.size() != prefix.size() + 32) return false;
  for (char c : dir.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What a refusal of the fallback directory adds: anyone can make that name first, and only the
// runtime directory variable moves the socket elsewhere.
std::string fallbackRemedy(std::string_view dir) {
  // Empty for any other directory, so a caller can append the result to its message without a
  // test.
  if (!isFallbackSocketDir(dir)) return "";
  return base::Sprintf("; another user may have made it first: set %s to a short owner-only directory",
                       kRuntimeDirVariable);
}

std::string joinSocket(std::string_view dir) { return base::filepath::Join({dir, kSocketName}); }

// True for "" and " a", false for "a b": spaces inside the text are allowed.
bool blankOrPadded(std::string_view s) { return base::TrimSpace(s).empty() || base::TrimSpace(s) != s; }

// The two errors that mean no daemon is there: ENOENT for a missing path, ECONNREFUSED for a
// socket file with nobody listening. listenDaemonIPC takes them as leave to remove the file and
// the client as "not running", so adding an errno here changes both.
bool isUnavailable(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == ENOENT || e == ECONNREFUSED;
}

// Two limits are filled in from constants, but 16 headers and 1,024 bytes stand in the text itself
// and must be kept in step by hand. The static is built once, even when several handlers arrive
// here together.
std::string overlayRefusalText() {
  static const std::string text = base::Sprintf(
      "share daemon overlay was rejected: send JSON "
      "{\"route_request_headers\":{\"<connector_id>\":{\"Name\":\"value\"}}} under %d bytes with no unknown "
      "fields, at most %d routes, 16 valid non-reserved request headers and 1,024 name and value bytes per "
      "route; all limits apply together, so larger entries allow fewer routes",
      kMaxOverlayBytes, kMaxOverlayRoutes);
  return text;
}

}  // namespace

// ---- documents

std::string encodeIPCStatus(const IPCStatus& s) {
  // A writer failure gives an empty string, not an error; decodeIPCStatus refuses such a body
  // because it holds no JSON value.
  base::json::Writer w(base::json::WriterOptions{.escape_html = true, .final_newline = true});
  w.BeginObject();
  w.Member("job_version", s.JobVersion);
  w.Member("pid", s.Pid);
  WriteStatusMembers(w, s.Running, s.Resources);
  w.EndObject();
  return w.Finish().value_or("");
}

// Writes the same document as encodeIPCStatus, but lets the manager write its members itself
// instead of filling an IPCStatus first. size_hint only sets room aside: 0 reserves nothing, and a
// poor guess does not change the document.
std::string encodeIPCStatusOf(std::string_view jobVersion, int64_t pid, ShareManager& manager,
                              size_t size_hint) {
  base::json::Writer w(base::json::WriterOptions{.escape_html = true, .final_newline = true});
  // Thousands of resources make a document of hundreds of kilobytes: written into room made
  // once, it is not copied as it grows.
  if (size_hint > 0) w.Reserve(size_hint);
  w.BeginObject();
  w.Member("job_version", jobVersion);
  w.Member("pid", pid);
  manager.WriteStatusMembers(w);
  w.EndObject();
  return w.Finish().value_or("");
}

namespace {

// What is left after the first value of text, whose tree v views.
std::string_view restAfter(std::string_view text, const base::json::Value& v) {
  // The subtraction holds only if v was parsed from this same buffer. In {"a":1} x the value ends
  // at offset 7, which leaves the space and the x.
  const char* end = v.Raw().data() + v.Raw().size();
  return text.substr(static_cast<size_t>(end - text.data()));
}

const std::set<std::string_view> kStates{"serving", "stopped", "retrying", "starting", "failed"};
// A category outside this set makes decodeIPCStatus refuse the whole status, not just the entry,
// so a new one must be known here before a daemon reports it.
const std::set<std::string_view> kCategories{"network",      "unknown",      "identity",        "assignment",
                                             "enrollment",   "local_state",  "peer_timeout",    "verification",
                                             "platform_denied", "resource_unavailable"};

// Accepts "" and "40301"; refuses "4030" for its length and "4030a" for its letter.
bool validCode(std::string_view code) {
  if (code.empty()) return true;
  if (code.size() != 5) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Accepts a document whole or not at all: one bad entry in running or resources refuses
// everything, so a caller never gets a partial status.
base::Result<IPCStatus> decodeIPCStatus(std::string_view body) {
  auto fail = [](std::string_view what) -> base::Result<IPCStatus> {
    return std::unexpected(base::Errorf("decode share daemon status: %s", what));
  };
  // Trailing data is let through here so that the check below can tell a second JSON value from
  // text that is not JSON. Repeated keys are refused at once.
  base::Result<base::json::Value> v =
      base::json::Parse(body, {.duplicates = base::json::Duplicates::kRefuse, .allow_trailing_data = true});
  if (!v) return std::unexpected(base::Errorf("decode share daemon status: %w", v.error()));
  if (!v->IsObject()) return std::unexpected(base::Errorf("decode share daemon status: %w", base::json::detail::WrongType("object", *v, "")));
  std::string_view rest = base::TrimSpace(restAfter(body, *v));
  if (!rest.empty()) {
    // {} followed by {} reports a trailing value; {} followed by x reports the parser's own error.
    // Trailing white space was trimmed above and passes.
    if (base::json::Parse(rest, {.allow_trailing_data = true})) return fail("trailing JSON value");
    return std::unexpected(base::Errorf("decode share daemon status trailing data: %w", base::json::Parse(rest).error()));
  }
  IPCStatus s;
  // The optional keeps a missing member apart from an empty one: a daemon running nothing sends
  // "running":{} and is accepted, while a document without the member is refused.
  std::optional<std::map<std::string, std::string>> running;
  const base::json::Value* resources = nullptr;
  base::json::ObjectReader r(*v, base::json::Mode::kStrict);
  // Read as optional, a missing job_version leaves the string empty, which the blankOrPadded test
  // below then refuses with its own message.
  r.Optional("job_version", &s.JobVersion);
  r.Optional("pid", &s.Pid);
  r.Optional("running", &running);
  resources = r.Find("resources");
  if (base::Error err = r.Finish()) return std::unexpected(base::Errorf("decode share daemon status: %w", err));
  if (blankOrPadded(s.JobVersion)) return fail("job_version is missing or invalid");
  if (s.Pid < 0) return fail("pid is invalid");
  if (!running) return fail("running map is missing");
  if (resources == nullptr || resources->IsNull()) return fail("resources map is missing");
  if (!resources->IsObject()) {
    return std::unexpected(base::Errorf("decode share daemon status: %w",
                                        base::json::detail::WrongType("object", *resources, "resources")));
  }
  s.Running = std::move(*running);
  for (const auto& [id, crid] : s.Running) {
    if (blankOrPadded(id) || blankOrPadded(crid)) return fail("running resource identity is invalid");
  }
  for (const base::json::Member& m : resources->Members()) {
    base::Result<ResourceDiagnostic> d = ReadResourceDiagnostic(m.value, "resources." + m.key);
    // The reader above checks the form; this checks the values: known state and category,
    // non-negative attempt, five-digit code. !d must stay first, since the later tests read
    // through d.
    if (!d || blankOrPadded(m.key) || !kStates.contains(d->State) || d->LastTransition.IsZero() ||
        d->RetryAttempt < 0 || (!d->FailureCategory.empty() && !kCategories.contains(d->FailureCategory)) ||
        !validCode(d->FailureCode)) {
      return fail("resource diagnostic is invalid");
    }
    // A retrying resource must say why and when. The other states may leave out both the category
    // and the next retry time.
    if (d->State == "retrying" && (d->FailureCategory.empty() || !d->NextRetryAt)) {
      return fail("retry diagnostic is incomplete");
    }
    if (d->NextRetryAt && d->NextRetryAt->IsZero()) return fail("retry time is invalid");
    if (!s.Resources.emplace(m.key, *d).second) return fail("resource diagnostic is invalid");
  }
  return s;
}

base::Result<Overlay> decodeIPCOverlay(std::string_view body) {
  // A body of exactly kMaxOverlayBytes still passes; a larger one is refused before any parsing.
  if (body.size() > kMaxOverlayBytes) return std::unexpected(base::Error(ErrOverlayTooLarge));
  base::Result<base::json::Value> v = base::json::Parse(body, {.duplicates = base::json::Duplicates::kRefuse});
  if (!v || !v->IsObject()) return std::unexpected(base::Error(ErrOverlayShape));
  std::optional<Overlay> overlay;
  base::json::ObjectReader r(*v, base::json::Mode::kStrict);
  r.Optional("route_request_headers", &overlay);
  // {} carries no overlay and is refused, whereas an empty route_request_headers object passes and
  // yields an empty overlay.
  if (r.Finish() || !overlay || overlay->size() > kMaxOverlayRoutes) return std::unexpected(base::Error(ErrOverlayShape));
  for (const auto& [id, headers] : *overlay) {
    if (id.empty() || base::TrimSpace(id) != id) return std::unexpected(base::Error(ErrOverlayShape));
    if (connector::share::ValidateRequestHeaders(headers)) {
      // The validator's own error is replaced by this text, which is what the server's log will
      // show as the reason.
      return std::unexpected(base::NewError("overlay request headers are invalid"));
    }
  }
  return *overlay;
}

// The inverse of decodeIPCOverlay, without its checks: the daemon applies the limits, and its
// refusal comes back through IPCClient::SetOverlay.
std::string encodeIPCOverlay(const Overlay& overlay) {
  base::json::Writer w;
  w.BeginObject().Key("route_request_headers").BeginObject();
  for (const auto& [id, headers] : overlay) {
    w.Key(id).BeginObject();
    for (const auto& [name, value] : headers) w.Member(name, value);
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Finish().value_or("");
}

// ---- paths

std::string canonicalIPCPath(std::string_view path) {
  // realpath fails on a path that does not exist yet, so the loop resolves the nearest existing
  // ancestor and joins the rest back on. If /tmp links to /private/tmp and /tmp/a is missing,
  // /tmp/a/b moves "b" and then "a/b" into rest, resolves /tmp and gives /private/tmp/a/b.
  std::string clean = base::filepath::Clean(path);
  std::string prefix = clean;
  std::string rest;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf) != nullptr) {
      return rest.empty() ? std::string(buf) : base::filepath::Join({buf, rest});
    }
    std::string parent = base::filepath::Dir(prefix);
    // The parent of the root is the root itself; stopping here keeps the loop finite and returns
    // the cleaned path unresolved.
    if (parent == prefix) return clean;
    rest = rest.empty() ? base::filepath::Base(prefix) : base::filepath::Join({base::filepath::Base(prefix), rest});
    prefix = parent;
  }
}

// Hashing the canonical path gives one namespace to every spelling that resolves to the same
// directory, such as a symlink and its target. The result is 64 hex characters, a fixed length fit
// for a header.
std::string ipcNamespace(std::string_view state_dir) {
  std::string canonical = canonicalIPCPath(state_dir);
  return base::EncodeHex(base::Sha256(base::BytesOf(canonical)));
}

base::Result<std::string> platformSocketPath(std::string_view state_dir, std::string_view runtime_dir) {
  // A runtime directory, once given, is binding: if the path below it is too long the call fails
  // and does not fall back to the state directory or /tmp.
  if (!runtime_dir.empty()) {
    if (!base::filepath::IsAbs(runtime_dir)) {
      return std::unexpected(base::Errorf("%s must be an absolute path", kRuntimeDirVariable));
    }
    std::string clean = base::filepath::Clean(runtime_dir);
    if (clean == "/") {
      return std::unexpected(base::Errorf("%s must name a directory, not the filesystem root", kRuntimeDirVariable));
    }
    std::string path = joinSocket(clean);
    if (path.size() > kMaxSocketPathBytes) {
      return std::unexpected(base::Errorf("%s socket path is too long: %d bytes exceeds the %d-byte socket limit",
                                          kRuntimeDirVariable, path.size(), kMaxSocketPathBytes));
    }
    return path;
  }
  // The state directory itself is the first choice. When that path is over the limit, the first 16
  // bytes of its SHA-256, 32 hex characters, name a directory below /tmp, so the same text leads
  // to the same place each time. The hash covers the text as given, which is why the callers here
  // clean state_dir first.
  std::string path = joinSocket(state_dir);
  if (path.size() <= kMaxSocketPathBytes) return path;
  auto sum = base::Sha256(base::BytesOf(path));
  std::string tmp = base::filepath::Join(
      {fallbackSocketDirPrefix() + base::EncodeHex(std::span<const uint8_t>(sum.data(), 16)), kSocketName});
  if (tmp.size() <= kMaxSocketPathBytes) return tmp;
  return std::unexpected(base::Errorf(
      "share daemon socket path is too long below both the state and temp directories; set %s to a short "
      "owner-only directory",
      kRuntimeDirVariable));
}

// Picks the runtime directory from one of two sources. With an env, its variable decides and a
// blank value counts as unset; with a null env, the directory that a running server recorded in
// the state directory decides.
base::Result<std::string> resolveSocketPath(std::string_view state_dir_in, const base::env::Env* env, bool tolerant) {
  std::string_view trimmed = base::TrimSpace(state_dir_in);
  if (trimmed.empty() || !base::filepath::IsAbs(trimmed)) {
    return std::unexpected(base::NewError("share daemon state directory must be absolute"));
  }
  std::string state_dir = base::filepath::Clean(trimmed);
  std::string runtime;
  if (env != nullptr) {
    if (std::optional<std::string> v = env->Lookup(kRuntimeDirVariable); v && !base::TrimSpace(*v).empty()) {
      std::string_view t = base::TrimSpace(*v);
      // A relative value is passed on unchanged so that platformSocketPath refuses it by the
      // variable's name.
      runtime = base::filepath::IsAbs(t) ? base::filepath::Clean(t) : std::string(t);
    }
  } else {
    base::Result<std::string> recorded = state::ReadDaemonRuntimeDir(state_dir);
    if (!recorded) {
      // In tolerant mode an unreadable record is treated like an absent one, and the path is
      // derived from the state directory alone.
      if (!tolerant) return std::unexpected(base::Errorf("recover share daemon runtime directory: %w", recorded.error()));
    } else if (!recorded->empty()) {
      // The record redirects the client to another directory, so it is followed only if the state
      // directory that holds it is the user's own with mode 0700. joinSocket adds a last element
      // for the check to strip again.
      if (base::Error err = validateUnixIPCParent(joinSocket(state_dir))) return std::unexpected(err);
      runtime = *recorded;
    }
  }
  return platformSocketPath(state_dir, runtime);
}

base::Result<std::string> SocketPathForStateDir(std::string_view state_dir, const base::env::Env& env) {
  return resolveSocketPath(state_dir, &env, false);
}

// Returns the trimmed and cleaned path, so " /a//b " becomes "/a/b"; callers must go on with the
// result, not with their input. "/" is refused because it can name no socket.
base::Result<std::string> validateSocketPath(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  std::string clean = t.empty() ? "" : base::filepath::Clean(t);
  if (clean.empty() || !base::filepath::IsAbs(clean) || clean == "/") {
    return std::unexpected(base::NewError("share daemon socket path must be absolute"));
  }
  if (clean.size() > kMaxSocketPathBytes) return std::unexpected(base::NewError("share daemon socket path is too long"));
  return clean;
}

// ---- checks

base::Error validateUnixIPCParent(std::string_view socket_path) {
  // Takes the socket's path, not the directory's, and checks its parent. The socket need not
  // exist.
  std::string dir = base::filepath::Dir(socket_path);
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, dir);
  if (!st) return base::Errorf("inspect share daemon socket directory: %w", st.error());
  if (!S_ISDIR(st->st_mode)) {
    return base::Errorf("share daemon socket directory %s must be a directory, not a symlink or a file (it is %s)%s",
                        dir, modeString(st->st_mode, true), fallbackRemedy(dir));
  }
  if (st->st_uid != ::geteuid()) {
    return base::Errorf("share daemon socket directory %s must be owned by the user running zarn%s", dir,
                        fallbackRemedy(dir));
  }
  // The mask includes the set-ID and sticky bits, so 02700 is refused as well as 0755.
  if ((st->st_mode & 07777) != 0700) {
    return base::Errorf("share daemon socket directory %s must have mode 0700 (it is %s); run: chmod 700 %s", dir,
                        modeString(st->st_mode, false), dir);
  }
  return {};
}

// Wrong type or owner and wrong mode give different errors on purpose of the callers' choice:
// WaitReady tries again after ErrSocketRestrictionIncomplete but gives up at once on
// ErrOwnedSocket.
base::Error validateUnixIPCSocket(std::string_view socket_path) {
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, socket_path);
  if (!st) return base::Errorf("inspect share daemon socket: %w", st.error());
  if (!S_ISSOCK(st->st_mode) || st->st_uid != ::geteuid()) return ErrOwnedSocket;
  if ((st->st_mode & 0777) != 0600) {
    return base::Errorf("%w: %s", ErrSocketRestrictionIncomplete, ErrOwnedSocket.Text());
  }
  return {};
}

// The mode passed to MkdirAll matters only for directories it creates; one that already exists is
// judged by the check that follows, which reports a wrong mode and does not repair it.
base::Error EnsureIPCDir(std::string_view dir) {
  if (base::Error err = base::fs::MkdirAll(dir, 0700)) return base::Errorf("create share daemon socket directory: %w", err);
  return validateUnixIPCParent(joinSocket(dir));
}

namespace {

// The stale-socket rule, then a 0600 listener.
base::Result<std::shared_ptr<base::net::UnixListener>> listenDaemonIPC(const std::string& path) {
  // Three cases: no file, so listen; a file that is no socket, so refuse; a socket, so dial it to
  // learn whether a daemon still answers.
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, path);
  if (!st && base::ErrnoOf(st.error()) != ENOENT) return std::unexpected(st.error());
  if (st) {
    if (!S_ISSOCK(st->st_mode)) return std::unexpected(base::NewError("refuse non-socket share daemon IPC path"));
    base::Result<std::shared_ptr<base::net::Conn>> conn =
        base::net::DialTimeout("unix", path, base::kMillisecond * 200);
    if (conn) {
      (void)(*conn)->Close();
      return std::unexpected(base::Error(ErrDaemonAlreadyRunning));
    }
    // Only a clear "nobody there" lets the file be removed. A dial that times out after 200 ms may
    // be a busy daemon, so it is reported as already running and its socket stays.
    if (!isUnavailable(conn.error())) {
      return std::unexpected(base::Errorf("%w: existing daemon socket could not be confirmed stale: %w",
                                          ErrDaemonAlreadyRunning, conn.error()));
    }
    // ENOENT is accepted because the file may have gone since it was looked at, which is the
    // wanted outcome anyway.
    if (base::Error err = base::fs::UnlinkAt(base::fs::kCwd, path); err && base::ErrnoOf(err) != ENOENT) {
      return std::unexpected(base::Errorf("remove stale share daemon socket: %w", err));
    }
  }
  base::Result<std::shared_ptr<base::net::UnixListener>> l = base::net::ListenUnix(path, 0600);
  if (!l) return std::unexpected(base::Errorf("listen on share daemon socket: %w", l.error()));
  return l;
}

// A socket that is already gone counts as removed.
base::Error removeSocket(const std::string& path) {
  base::Error err = base::fs::UnlinkAt(base::fs::kCwd, path);
  if (err && base::ErrnoOf(err) != ENOENT) return err;
  return {};
}

}  // namespace

// Runs op while holding the daemon's socket. A daemon starting meanwhile dials this listener,
// connects and stops with ErrDaemonAlreadyRunning. If a daemon already runs, op is not called.
base::Error WithStoppedDaemon(const base::Context&, std::string_view socket_path, const std::function<base::Error()>& op) {
  base::Result<std::string> path = validateSocketPath(socket_path);
  if (!path) return path.error();
  if (base::Error err = EnsureIPCDir(base::filepath::Dir(*path))) return err;
  auto l = listenDaemonIPC(*path);
  if (!l) return l.error();
  base::Error result = op();
  (*l)->SetUnlinkOnClose(false);
  // The socket is closed and removed only after op has returned; before that, a new daemon could
  // start in the middle of it.
  base::Error closed = (*l)->Close();
  // All three outcomes are reported, so a failed op does not hide a socket left behind.
  return base::Join({result, closed, removeSocket(*path)});
}

// ---- server

base::Error IPCServer::Run(const base::Context& ctx) {
  // Blocks until both the server and the manager have ended, whichever ended first. Errors found
  // before the listener is made return directly; from then on each return goes through cleanup,
  // which removes the socket.
  if (Manager == nullptr) return base::NewError("share daemon IPC server requires a manager");
  if (!StateDir.empty() && !base::filepath::IsAbs(StateDir)) {
    return base::NewError("share daemon state directory must be absolute");
  }
  base::Result<std::string> path = validateSocketPath(SocketPath);
  if (!path) return path.error();
  if (base::Error err = EnsureIPCDir(base::filepath::Dir(*path))) {
    return base::Errorf("secure share daemon socket directory: %w", err);
  }
  auto listener = listenDaemonIPC(*path);
  if (!listener) return listener.error();
  (*listener)->SetUnlinkOnClose(false);
  std::shared_ptr<base::net::UnixListener> l = *listener;
  auto cleanup = [&](base::Error err) {
    return base::Join({err, removeSocket(*path)});
  };
  if (!StateDir.empty()) {
    // The record is written only once the socket is held. Written earlier, it could be overwritten
    // by a second daemon that listenDaemonIPC is about to refuse, and clients would follow it to
    // the wrong directory.
    if (base::Error err = state::WriteDaemonRuntimeDir(StateDir, base::filepath::Dir(*path))) {
      (void)l->Close();
      return cleanup(base::Errorf("save share daemon runtime directory: %w", err));
    }
  }
  const std::string ns = StateDir.empty() ? "" : ipcNamespace(StateDir);
  auto mux = std::make_shared<base::http::ServeMux>();
  // The handlers hold copies and shared pointers, not this object, so they do not depend on its
  // members while a request is served.
  std::shared_ptr<ShareManager> manager = Manager;
  const std::string job_version = JobVersion;
  const bool is_refused = refused;
  // The last document's size, with a margin, is the room the next one starts with.
  auto last_size = std::make_shared<std::atomic<size_t>>(0);
  auto status = [manager, job_version, last_size](base::http::ResponseWriter& w, base::http::Request&) {
    // The size is only a hint shared by concurrent requests, so relaxed order is enough. After a
    // document of 80,000 bytes the next one reserves 80,000 + 10,000 + 256 = 90,256; the first
    // reserves nothing.
    const size_t last = last_size->load(std::memory_order_relaxed);
    std::string doc = encodeIPCStatusOf(job_version, ::getpid(), *manager, last > 0 ? last + last / 8 + 256 : 0);
    last_size->store(doc.size(), std::memory_order_relaxed);
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Length", std::to_string(doc.size()));
    w.WriteHeader(base::http::kStatusOK);
    (void)w.Write(doc);
  };
  (void)mux->HandleFunc("GET /status", status);
  (void)mux->HandleFunc("POST /reload", [manager](base::http::ResponseWriter& w, base::http::Request&) {
    // Trigger returns nothing, so the 204 says that the reload was asked for, not how it went.
    manager->Trigger();
    w.WriteHeader(base::http::kStatusNoContent);
  });
  (void)mux->HandleFunc("PUT /overlay", [manager](base::http::ResponseWriter& w, base::http::Request& r) {
    // A request without a body is read as an empty text, which decodeIPCOverlay then refuses as
    // malformed.
    base::Result<std::string> body =
        r.Body ? base::net::ReadAll(*r.Body, kMaxOverlayBytes) : base::Result<std::string>(std::string());
    base::Result<Overlay> overlay =
        body ? decodeIPCOverlay(*body)
             : std::unexpected(base::Is(body.error(), base::net::ErrTooLarge)
                                   ? base::Error(ErrOverlayTooLarge)
                                   : base::Errorf("%w: %w", ErrOverlayShape, body.error()));
    if (!overlay) {
      // The answer's text is fixed; the log keeps what was wrong with this body.
      base::log::Warn("share daemon rejected a runtime overlay update", {{"reason", overlay.error()}});
      std::string text = overlayRefusalText();
      if (base::Is(overlay.error(), ErrOverlayTooLarge)) text += std::string("; ") + std::string(ErrOverlayTooLarge.Text());
      // An overlay that is too large also gets 400, with one more clause in the text, so the
      // client sees a single status for each kind of refusal.
      base::http::WriteError(w, text, base::http::kStatusBadRequest);
      return;
    }
    manager->SetOverlay(std::move(*overlay));
    w.WriteHeader(base::http::kStatusNoContent);
  });
  auto filter = base::http::MakeHandler([mux, ns, is_refused](base::http::ResponseWriter& w, base::http::Request& r) {
    // Both headers are set before any branch, so the 409 and 503 answers carry them too and the
    // client can judge the namespace before the status code.
    if (!ns.empty()) w.Header().Set(kNamespaceHeader, ns);
    if (is_refused) w.Header().Set(kJobRefusedHeader, "1");
    std::string theirs = r.Header.Get(kNamespaceHeader);
    // Refuses only a namespace that is named and different. A request without the header passes,
    // and so does any request when this server has no StateDir.
    if (!theirs.empty() && !ns.empty() && theirs != ns) {
      base::http::WriteError(w, ErrOtherNamespace.Text(), base::http::kStatusConflict);
      return;
    }
    // A daemon whose job was refused still answers reads, so a client can fetch its status, but
    // reload and overlay get 503.
    if (is_refused && r.Method != "GET" && r.Method != "HEAD") {
      base::http::WriteError(w, ErrJobRefused.Text(), base::http::kStatusServiceUnavailable);
      return;
    }
    mux->ServeHTTP(w, r);
  });
  auto server = std::make_shared<base::http::Server>(filter);
  server->ReadTimeout = base::kSecond * 10;
  server->ReadHeaderTimeout = base::kSecond * 2;
  server->IdleTimeout = base::kSecond * 10;

  // mctx ends with ctx and can also be cancelled alone, which is how the manager is stopped when
  // the server ends first.
  auto [mctx, mcancel] = base::WithCancel(ctx);
  // Shared by both threads, the cancellation callback and this function. served and managed are
  // written once each under mu, and an empty optional means "still running", so even a success
  // must be stored.
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Error> served, managed;
  };
  auto res = std::make_shared<Results>();
  std::thread serving([server, l, res] {
    base::Error err = server->Serve(l);
    std::lock_guard lock(res->mu);
    res->served = err;
    res->cv.notify_all();
  });
  std::thread managing([manager, mctx = mctx, res] {
    base::Error err = base::BlockOn(manager->Run(mctx));
    std::lock_guard lock(res->mu);
    res->managed = err;
    res->cv.notify_all();
  });
  base::StopFunc stop_watch = base::AfterFunc(ctx, [res] {
    // Nothing is changed here, but the lock is needed: without it the notice could fall between
    // the waiter's look at ctx.Err() and its going to sleep, and be lost.
    std::lock_guard lock(res->mu);
    res->cv.notify_all();
  });
  base::Error result;
  {
    std::unique_lock lock(res->mu);
    res->cv.wait(lock, [&] { return res->served || res->managed || ctx.Err(); });
  }
  auto shutdown = [&] {
    // The time limit hangs on Background because ctx may already have ended, and a context derived
    // from it would leave no time for open requests.
    auto [sctx, scancel] = base::WithTimeout(base::Background(), base::kSecond * 5);
    base::Error err = server->Shutdown(sctx);
    scancel();
    return err;
  };
  auto waitFor = [&](std::optional<base::Error> Results::*field) {
    std::unique_lock lock(res->mu);
    res->cv.wait(lock, [&] { return ((*res).*field).has_value(); });
    return *((*res).*field);
  };
  bool served_first, managed_first;
  {
    // The order of events is read once under the lock, and the server wins if both have ended. If
    // neither has, ctx ended the wait and the last branch runs.
    std::lock_guard lock(res->mu);
    served_first = res->served.has_value();
    managed_first = !served_first && res->managed.has_value();
  }
  if (served_first) {
    mcancel();
    // The manager must be cancelled before it is waited for, or this would wait for a manager that
    // has no reason to stop.
    base::Error served = waitFor(&Results::served);
    base::Error managed = waitFor(&Results::managed);
    // ErrServerClosed marks an ordinary close, so the manager's result alone counts; any other
    // serve error is reported beside it.
    result = base::Is(served, base::http::ErrServerClosed) ? managed : base::Join({served, managed});
  } else if (managed_first) {
    base::Error managed = waitFor(&Results::managed);
    // The manager ended by itself, so only the server needs stopping. The serve result is waited
    // for afterwards but not reported.
    result = base::Join({managed, shutdown()});
    (void)waitFor(&Results::served);
  } else {
    // mctx derives from ctx, so the manager has already been told to stop; the server gets up to
    // five seconds for open requests before the manager's end is awaited.
    base::Error shut = shutdown();
    mcancel();
    base::Error managed = waitFor(&Results::managed);
    (void)waitFor(&Results::served);
    result = base::Join({shut, managed});
  }
  if (stop_watch) stop_watch();
  // Both results are in by now, so the joins are short. They must come before the return, since
  // destroying a std::thread that is still joinable ends the process.
  serving.join();
  managing.join();
  mcancel();
  return cleanup(result);
}

// ---- client

namespace {

// The checks before the client speaks: the socket's directory, then the socket itself. The
// directory is the user's own and owner-only once it passes, so nobody else can put another
// socket at the path between these checks and the connection.
base::Error checkDaemonSocket(const std::string& path) {
  if (base::Error err = validateUnixIPCParent(path)) return err;
  return validateUnixIPCSocket(path);
}

// Reads at most limit + 1 bytes of a body: more than limit marks the answer truncated.
base::Error readBodyPrefix(base::net::Reader& body, size_t limit, IPCClient::Reply& reply) {
  std::vector<uint8_t> buf(32 * 1024);
  // With a limit of 4,096 a body of that exact size goes round once more asking for 1 byte: end of
  // body returns it as complete, and a 4,097th byte ends the loop as truncated.
  while (reply.body.size() <= limit) {
    size_t want = std::min(buf.size(), limit + 1 - reply.body.size());
    base::Result<size_t> n = body.Read(std::span<uint8_t>(buf.data(), want));
    if (!n) return base::Is(n.error(), base::ErrEOF) ? base::Error() : n.error();
    reply.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  reply.truncated = true;
  return {};
}

// One request over the daemon's socket through the HTTP client: the status, the headers of
// interest (the namespace only when the answer carries it) and at most body_cap + 1 bytes of body.
// A malformed or cut-short answer is an error.
base::Error exchange(const base::Context& ctx, const std::string& socket, std::string_view method,
                     std::string_view path, std::string_view body, const std::string& ns_sent, size_t body_cap,
                     IPCClient::Reply& reply, std::optional<std::string>& ns) {
  base::Result<base::http::Request> req =
      base::http::NewRequest(ctx, std::string(method), "http://zarn-share-daemon" + std::string(path), std::string(body));
  if (!req) return req.error();
  // One exchange per connection: nothing stays open once the call ends.
  req->Header.Set("Connection", "close");
  if (!body.empty()) req->Header.Set("Content-Type", "application/json");
  if (!ns_sent.empty()) req->Header.Set(kNamespaceHeader, ns_sent);
  std::shared_ptr<base::http::Client> client = base::http::Client::Shared();
  client->UnixSocket = socket;
  client->DisableCompression = true;
  base::Result<base::http::Response> resp = client->Do(*req);
  if (!resp) return resp.error();
  reply.code = resp->StatusCode;
  reply.refused = resp->Header.Get(kJobRefusedHeader) == "1";
  // ns stays empty when the header is missing, which Do treats differently from a header that
  // names another namespace.
  if (resp->Header.Has(kNamespaceHeader)) ns = resp->Header.Get(kNamespaceHeader);
  base::Error read = readBodyPrefix(*resp->Body, body_cap, reply);
  (void)resp->Body->Close();
  if (read) return base::Errorf("read share daemon %s: %w", base::TrimPrefix(path, "/"), read);
  return {};
}

// True when the socket lies where this state directory's daemon listens without a runtime
// directory, so the address itself tells whose daemon it is. Both sides are made canonical first,
// since one may be spelt through a symlink.
bool namespaceIdentifiedByAddress(const std::string& state_dir, const std::string& socket_path) {
  base::Result<std::string> own = platformSocketPath(base::filepath::Clean(state_dir), "");
  return own && canonicalIPCPath(socket_path) == canonicalIPCPath(*own);
}

}  // namespace

// Sends one request and sorts the outcome in three: not running without an error, running with an
// error, or running with a reply. An HTTP error code is mostly left in the reply for the caller; a
// refused job's 503 is the exception.
IPCClient::DoResult IPCClient::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                  std::string_view body, size_t body_cap) {
  DoResult out;
  if (!StateDir.empty() && !base::filepath::IsAbs(StateDir)) {
    out.err = base::NewError("share daemon state directory must be absolute");
    return out;
  }
  bool by_address = StateDir.empty() || namespaceIdentifiedByAddress(StateDir, SocketPath);
  // When the address does not prove whose daemon this is, a harmless GET goes first, so that a
  // reload or overlay does not reach another state directory's daemon. The probe is itself a GET
  // and skips this branch, so the recursion is one level deep.
  if (!StateDir.empty() && method != "GET" && !by_address) {
    DoResult probe = Do(ctx, "GET", "/status", "", 4096);
    // A failed namespace check arrives here as probe.err and is returned as it stands, with the
    // real request unsent.
    if (probe.err || !probe.running) return probe;
    if (probe.reply.code != base::http::kStatusOK) {
      out.running = true;
      out.err = base::Errorf("share daemon ownership probe returned HTTP %d", probe.reply.code);
      return out;
    }
  }
  base::Result<std::string> socket = validateSocketPath(SocketPath);
  if (!socket) {
    out.err = socket.error();
    return out;
  }
  // The limit applies to each exchange. With the default, a PUT that needs a probe has five
  // seconds for the probe and five more for itself.
  base::Duration timeout = requestTimeout > base::Duration() ? requestTimeout : base::kSecond * 5;
  auto transport = [&](base::Error err) {
    // A missing path or a refused connection is no error, just a daemon that is not there. Any
    // other failure sets running, because something occupies the path and the caller must not take
    // it for stopped.
    if (isUnavailable(err)) return out;
    out.running = true;
    out.err = err;
    return out;
  };
  if (base::Error err = checkDaemonSocket(*socket)) return transport(err);
  auto [rctx, rcancel] = base::WithTimeout(ctx, timeout);
  std::optional<std::string> ns;
  base::Error err = exchange(rctx, *socket, method, path, body, StateDir.empty() ? "" : ipcNamespace(StateDir),
                             body_cap, out.reply, ns);
  rcancel();
  if (err) return transport(err);
  const bool has_ns = ns.has_value();
  out.running = true;
  if (!StateDir.empty()) {
    // Without the header the answer is accepted only when the address already identifies the
    // daemon.
    if (!has_ns && !by_address) {
      out.err = ErrNamespaceUnconfirmed;
      return out;
    }
    // A header that names another namespace is refused even if the address matches.
    if (has_ns && *ns != ipcNamespace(StateDir)) {
      out.err = ErrOtherNamespace;
      return out;
    }
  }
  // Both the code and the header are needed: a 503 alone may have another cause, and a refused
  // daemon also sets the header on reads that succeed.
  if (out.reply.code == base::http::kStatusServiceUnavailable && out.reply.refused) out.err = ErrJobRefused;
  return out;
}

// Fetches and decodes the status. running stays true when the daemon answered with something
// unusable, so a caller can tell a bad answer from no daemon.
IPCClient::StatusResult IPCClient::Status(const base::Context& ctx) {
  StatusResult out;
  DoResult r = Do(ctx, "GET", "/status", "", kMaxStatusBytes);
  out.running = r.running;
  if (r.err || !r.running) {
    out.err = r.err;
    return out;
  }
  if (r.reply.code != base::http::kStatusOK) {
    out.err = base::Errorf("share daemon status returned HTTP %d", r.reply.code);
    return out;
  }
  // Tested before decoding, since a body cut at the limit would otherwise be reported as broken
  // JSON instead of as too large.
  if (r.reply.truncated || r.reply.body.size() > kMaxStatusBytes) {
    out.err = base::Errorf("share daemon status exceeds %d bytes", kMaxStatusBytes);
    return out;
  }
  base::Result<IPCStatus> s = decodeIPCStatus(r.reply.body);
  if (!s) {
    // Both errors are wrapped: callers can test for ErrStatusIncompatible and still read which
    // member was wrong.
    out.err = base::Errorf("%w: %w", ErrStatusIncompatible, s.error());
    return out;
  }
  out.status = std::move(*s);
  return out;
}

// The first value tells whether a daemon is running; false with no error means there was nothing
// to reload.
std::pair<bool, base::Error> IPCClient::ReloadIfRunning(const base::Context& ctx) {
  DoResult r = Do(ctx, "POST", "/reload", "", 4096);
  if (r.err || !r.running) return {r.running, r.err};
  if (r.reply.code != base::http::kStatusNoContent) {
    return {true, base::Errorf("share daemon reload returned HTTP %d", r.reply.code)};
  }
  return {true, {}};
}

std::pair<bool, base::Error> IPCClient::SetOverlay(const base::Context& ctx, const Overlay& overlay) {
  DoResult r = Do(ctx, "PUT", "/overlay", encodeIPCOverlay(overlay), 4096);
  if (r.err || !r.running) return {r.running, r.err};
  if (r.reply.code != base::http::kStatusNoContent) {
    // The daemon's refusal text becomes part of the error. Do may hand over 4,097 bytes, one past
    // its cap, so the text is cut to 4,096 here.
    std::string_view text = r.reply.body;
    return {true, base::Errorf("share daemon overlay returned HTTP %d: %s", r.reply.code,
                               base::TrimSpace(text.substr(0, 4096)))};
  }
  return {true, {}};
}

// Polls until the daemon answers 200. A daemon that is not there yet is waited for without a count
// of tries, so the caller's ctx sets the time limit.
base::Error IPCClient::WaitReady(const base::Context& ctx) {
  ZARN_CHECK(clock != nullptr, "share daemon client waits for readiness without a clock");
  if (base::Result<std::string> p = validateSocketPath(SocketPath); !p) return p.error();
  base::Duration wait = base::kMillisecond * 10;
  int restricted = 0;
  while (true) {
    DoResult r = Do(ctx, "GET", "/status", "", 4096);
    if (r.err) {
      // A socket whose mode is not yet 0600 may belong to a daemon still starting, so eight such
      // answers over the whole wait are forgiven and the ninth is returned. Any other error ends
      // the wait at once.
      if (!base::Is(r.err, ErrSocketRestrictionIncomplete) || ++restricted > 8) return r.err;
    } else if (r.running) {
      // Must come before the test for 200: a daemon whose job was refused answers GET /status
      // normally and shows the refusal only in the header.
      if (r.reply.refused) return ErrJobRefused;
      if (r.reply.code == base::http::kStatusOK) return {};
      return base::Errorf("share daemon readiness returned HTTP %d", r.reply.code);
    }
    if (base::Error err = clock->Sleep(ctx, wait)) return err;
    // The pauses run 10, 20, 40, 80, 160 and 320 ms and then stay at 320, because doubling stops
    // once the pause has reached 250 or more.
    if (wait < base::kMillisecond * 250) wait = wait * 2;
  }
}

}  // namespace cli::local::daemon
