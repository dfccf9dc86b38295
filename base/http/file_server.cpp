/*
 * Maps a request path to an opened file and answers with its bytes, a directory's index or
 * listing, a redirect or an error. Lookups over a directory go through openat2, or through a walk
 * that refuses links, and one process-wide flag remembers when the kernel has no openat2. Type,
 * size, date and body come from one open descriptor, so they stay together even if the name is
 * replaced during the request. Conditions, content type and ranges are settled before the status
 * is written, because headers cannot change afterwards. The range parser needs only text and a
 * size.
 */
#include "base/http/file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <array>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"

#include "base/html.h"
#include "base/http/file_server_internal.h"
#include "base/strings.h"

namespace base::http {

namespace internal {

// The caller's flags apply to the last component alone; the directories before it are opened with
// O_PATH, just to be checked and searched. The caller keeps ownership of root, and at merely
// borrows it or the descriptor held in dir.
Result<fs::Fd> OpenNoLinks(int root, std::string_view rel, int flags) {
  std::vector<std::string_view> parts;
  if (rel != ".") parts = Split(rel, "/");
  if (parts.empty()) return fs::OpenAt(root, ".", flags);
  fs::Fd dir;
  int at = root;
  // Stops before the last part: for "docs/page.txt" the loop checks "docs", and "page.txt" is
  // opened after it with the caller's flags.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    // With O_PATH and O_NOFOLLOW a link opens as itself, and is refused here.
    auto next = fs::OpenAt(at, parts[i], O_PATH);
    if (!next) return std::unexpected(MakePathError("open", std::string(rel), ErrnoOf(next.error())));
    auto st = fs::Fstat(next->Get());
    if (!st) return std::unexpected(MakePathError("open", std::string(rel), ErrnoOf(st.error())));
    if (!S_ISDIR(st->st_mode))
      return std::unexpected(MakePathError("open", std::string(rel), S_ISLNK(st->st_mode) ? ELOOP : ENOTDIR));
    // Moving next into dir keeps the directory open past this iteration. at is a plain number, so
    // it must be read again from the new owner before the next lookup.
    dir = std::move(*next);
    at = dir.Get();
  }
  // With O_NOFOLLOW in flags, as openBeneath passes it, the kernel itself answers ELOOP for a link
  // in last place, so this step needs no type check.
  auto fd = fs::OpenAt(at, parts.back(), flags);
  if (!fd) return std::unexpected(MakePathError("open", std::string(rel), ErrnoOf(fd.error())));
  return fd;
}

}  // namespace internal

namespace {

// Builds the error a missing file gives, with the name as the caller spelled it. Refused names and
// special files thus look the same to the handler as absent ones.
Error notFound(std::string_view name) {
  return Error(std::make_shared<const PathError>("open", std::string(name), Error(ErrNotExist)));
}

// Set once the kernel has said it has no openat2.
std::atomic<bool> g_no_openat2{false};

// Opens rel (clean, relative, "." for root) below root. The kernel resolves it beneath root:
// no "..", no absolute link and no link that climbs out, no /proc magic link; a link that stays
// below root is followed. Without openat2, every link is refused instead.
Result<fs::Fd> openBeneath(int root, const std::string& rel, int flags) {
  // O_NOFOLLOW is meant for the fallback walk; it is taken out again for openat2, where it would
  // refuse a final link even when that link stays below root.
  flags |= O_CLOEXEC | O_NOFOLLOW;
  // Relaxed order is enough because the flag guards no other data: a thread that misses the store
  // just makes one more system call that fails with ENOSYS.
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags) & ~static_cast<uint64_t>(O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN: a rename raced the lookup; a few more tries, then it stands.
    for (int tries = 0;; tries++) {
      fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
      // EINTR is retried without limit. EAGAIN is retried while tries is below 8, so with no other
      // interruptions the ninth attempt is the last and its error is returned.
      if (fd >= 0 || !(errno == EINTR || (errno == EAGAIN && tries < 8))) break;
    }
    if (fd >= 0) return fs::Fd(static_cast<int>(fd));
    int e = errno;
    // EPERM is what some sandboxes answer for a system call they do not know.
    if (e != ENOSYS && e != EPERM) return std::unexpected(MakePathError("open", rel, e));
    // ENOSYS holds for the whole process and is remembered. After EPERM only this call falls back,
    // and the next one tries openat2 again.
    if (e == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return internal::OpenNoLinks(root, rel, flags);
}

// Keeps the root as a path, not as a descriptor, and opens it anew for each lookup. A root that is
// created or replaced later is therefore seen by the next Open.
class dirFS final : public FileSystem {
 public:
  explicit dirFS(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  Result<File> Open(std::string_view name) const override {
    // The system call takes a C string, which would end at the NUL and open a shorter name than
    // the one asked for.
    if (name.find('\0') != std::string_view::npos) return std::unexpected(notFound(name));
    // The leading slash makes ".." stop at the root: "../../secret.txt" becomes
    // "/../../secret.txt", cleans to "/secret.txt" and is looked up as "secret.txt".
    std::string clean = CleanPath(std::string("/") + std::string(name));
    std::string rel = clean == "/" ? "." : clean.substr(1);
    // The root is the operator's choice and may itself be reached through links.
    auto root = fs::OpenAt(fs::kCwd, root_, O_PATH | O_DIRECTORY, 0, fs::Follow::kYes);
    if (!root) return std::unexpected(root.error());
    // O_NONBLOCK keeps a FIFO in the tree from stalling the open; it changes nothing for
    // regular files.
    auto fd = openBeneath(root->Get(), rel, O_RDONLY | O_NONBLOCK);
    if (!fd) {
      // A link that leads out of the tree (EXDEV), or any link without openat2 (ELOOP), is
      // answered as if nothing were there.
      int e = ErrnoOf(fd.error());
      if (e == EXDEV || e == ELOOP) return std::unexpected(notFound(name));
      return std::unexpected(MakePathError("open", std::string(name), e));
    }
    // Asks the descriptor, not the name, so that type, size and date describe exactly what was
    // opened.
    auto st = fs::Fstat(fd->Get());
    if (!st) return std::unexpected(st.error());
    File f;
    f.is_dir = S_ISDIR(st->st_mode);
    // Devices, sockets and FIFOs are recognised only after the open; returning here drops fd,
    // which closes them.
    if (!f.is_dir && !S_ISREG(st->st_mode)) return std::unexpected(notFound(name));
    f.size = st->st_size;
    f.mod_time = Time::FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    f.fd = std::move(*fd);
    return f;
  }

 private:
  std::string root_;
};

// Even "/" is not found here, so a handler over it answers 404 to every GET and HEAD that it does
// not redirect first.
class emptyFS final : public FileSystem {
 public:
  Result<File> Open(std::string_view name) const override {
    return std::unexpected(notFound(name));
  }
};

// The last element of a slash path ("" for "/").
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  // "/docs/" has become "/docs" by now and gives "docs". The loop leaves a lone "/" in place,
  // which gives "", and a name without a slash is returned whole.
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The target is relative, so the client resolves it against the URL it asked for, including a
// prefix this handler may never see. The query is carried over: "./" with "x=1" becomes "./?x=1".
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(kStatusMovedPermanently);
}

void writeOpenError(ResponseWriter& w, const Error& err) {
  if (Is(err, ErrNotExist)) return WriteError(w, "404 page not found", kStatusNotFound);
  if (Is(err, ErrPermission)) return WriteError(w, "403 Forbidden", kStatusForbidden);
  WriteError(w, "500 Internal Server Error", kStatusInternalServerError);
}

// The epoch stands for an unknown time as well.
bool isZeroTime(Time t) { return t.IsZero() || t == Time::FromUnix(0, 0); }

void setLastModified(ResponseWriter& w, Time modtime) {
  if (!isZeroTime(modtime)) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
}

// A 304 has no body, so the headers that describe one are removed before the status goes out. A
// Last-Modified set earlier stays.
void writeNotModified(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(kStatusNotModified);
}

// kNone means the header is absent or cannot be used, which lets the caller turn to the next
// condition. kTrue and kFalse are the outcome of a condition that was evaluated.
enum class cond { kNone, kTrue, kFalse };

bool getOrHead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// Without entity tags only "*" can match.
cond checkIfMatch(const Request& r) {
  std::string im = std::string(TrimSpace(r.Header.Get("If-Match")));
  if (im.empty()) return cond::kNone;
  return im == "*" ? cond::kTrue : cond::kFalse;
}

// Reached once the file is open, so "*" matches it and the condition is false. A list of tags
// cannot match a file without tags, so the request goes on as kTrue.
cond checkIfNoneMatch(const Request& r) {
  std::string inm = std::string(TrimSpace(r.Header.Get("If-None-Match")));
  if (inm.empty()) return cond::kNone;
  return inm == "*" ? cond::kFalse : cond::kTrue;
}

cond checkIfUnmodifiedSince(const Request& r, Time modtime) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modtime)) return cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return cond::kNone;
  // Compares whole seconds, since HTTP dates carry no fraction: a file changed at 05.7 seconds is
  // announced as 05 and must still count as unmodified since 05.
  return modtime.Unix() <= t->Unix() ? cond::kTrue : cond::kFalse;
}

cond checkIfModifiedSince(const Request& r, Time modtime) {
  if (!getOrHead(r)) return cond::kNone;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modtime)) return cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return cond::kNone;
  return modtime.Unix() <= t->Unix() ? cond::kFalse : cond::kTrue;
}

// Unlike the other date checks, a value that cannot be used gives kFalse: the range is then
// dropped and the whole file sent. The dates must be equal, because a part of any other version
// would not fit what the client already holds.
cond checkIfRange(const Request& r, Time modtime) {
  if (!getOrHead(r)) return cond::kNone;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return cond::kNone;
  // An entity tag never matches: nothing here has one.
  if (ir.starts_with('"') || ir.starts_with("W/")) return cond::kFalse;
  if (isZeroTime(modtime)) return cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return cond::kFalse;
  return modtime.Unix() == t->Unix() ? cond::kTrue : cond::kFalse;
}

// Answers what the conditional headers decide (true: done), and gives the Range header to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, Time modtime, std::string* rangeHeader) {
  // The date headers are only stand-bys: If-Unmodified-Since counts when If-Match is absent, and
  // If-Modified-Since when If-None-Match is absent. The 412 checks come before those that can
  // answer 304.
  cond ch = checkIfMatch(r);
  if (ch == cond::kNone) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == cond::kFalse) {
    w.WriteHeader(kStatusPreconditionFailed);
    return true;
  }
  switch (checkIfNoneMatch(r)) {
    case cond::kFalse:
      if (getOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(kStatusPreconditionFailed);
      }
      return true;
    case cond::kNone:
      if (checkIfModifiedSince(r, modtime) == cond::kFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case cond::kTrue:
      break;
  }
  *rangeHeader = r.Header.Get("Range");
  // An empty header makes ParseRange return no ranges, which serveContent answers with the full
  // file and status 200.
  if (!rangeHeader->empty() && checkIfRange(r, modtime) == cond::kFalse) rangeHeader->clear();
  return false;
}

// Copies length bytes from offset of fd to w; stops at the first failure.
void copyRange(ResponseWriter& w, int fd, int64_t offset, int64_t length) {
  std::array<uint8_t, 32 * 1024> buf;
  while (length > 0) {
    // Reads at most one buffer at a time: 40000 bytes go out as 32768 and then 7232. pread takes
    // the offset explicitly and leaves the descriptor's own position alone.
    size_t want = static_cast<size_t>(std::min<int64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before its recorded size, for instance because it was truncated
    // meanwhile; without this return the loop would never finish.
    if (n <= 0) return;
    if (w.Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) return;
    offset += n;
    length -= n;
  }
}

std::string contentRange(const HTTPRange& ra, int64_t size) {
  // The end in the header is inclusive: start 8 and length 2 in a file of 10 bytes give "bytes
  // 8-9/10".
  return Sprintf("bytes %d-%d/%d", ra.start, ra.start + ra.length - 1, size);
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, File& f) {
  // Set ahead of the preconditions so that a 304 or 412 carries the date too.
  setLastModified(w, f.mod_time);
  std::string rangeHeader;
  if (checkPreconditions(w, r, f.mod_time, &rangeHeader)) return;
  std::string ctype = w.Header().Get("Content-Type");
  // A type already set on the response wins. Otherwise the extension decides, and the content is
  // read only when the extension is unknown.
  if (ctype.empty()) {
    ctype = std::string(TypeByExtension(name));
    if (ctype.empty()) {
      std::array<char, 512> head;
      ssize_t n;
      do {
        n = ::pread(f.fd.Get(), head.data(), head.size(), 0);
      } while (n < 0 && errno == EINTR);
      // Must come before the cast below, which would turn -1 into a huge length. Zero is fine: an
      // empty file is sniffed as empty text.
      if (n < 0) return WriteError(w, "seeker can't seek", kStatusInternalServerError);
      ctype = DetectContentType(std::string_view(head.data(), static_cast<size_t>(n)));
    }
    w.Header().Set("Content-Type", ctype);
  }
  const int64_t size = f.size;
  int code = kStatusOK;
  int64_t sendSize = size;
  auto ranges = ParseRange(rangeHeader, size);
  if (!ranges) {
    if (Is(ranges.error(), ErrNoOverlap)) w.Header().Set("Content-Range", Sprintf("bytes */%d", size));
    return WriteError(w, ranges.error().Message(), kStatusRequestedRangeNotSatisfiable);
  }
  int64_t total = 0;
  // "bytes=0-30,0-30" on a file of 31 bytes adds up to 62, so the ranges are cleared and the file
  // is sent once with status 200.
  for (const auto& ra : *ranges) total += ra.length;
  // Ranges longer together than the file are served as the whole file.
  if (total > size) ranges->clear();
  std::string boundary;
  std::vector<std::string> partHeads;
  if (ranges->size() == 1) {
    sendSize = (*ranges)[0].length;
    code = kStatusPartialContent;
    w.Header().Set("Content-Range", contentRange((*ranges)[0], size));
  } else if (ranges->size() > 1) {
    // Thirty random bytes become 60 hex digits, a boundary that will not turn up in the file's
    // content by chance.
    std::array<uint8_t, 30> rnd{};
    if (RandomBytes(rnd)) return WriteError(w, "500 Internal Server Error", kStatusInternalServerError);
    boundary = EncodeHex(rnd);
    sendSize = 0;
    // The part heads are built before anything is sent because Content-Length has to count them.
    // ctype still holds the file's own type here; the response's header changes to multipart only
    // after the loop.
    for (size_t i = 0; i < ranges->size(); i++) {
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                         contentRange((*ranges)[i], size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += static_cast<int64_t>(head.size()) + (*ranges)[i].length;
      partHeads.push_back(std::move(head));
    }
    // Counts the closing line, which must stay identical to the one written at the end: 4 + 60 + 4
    // = 68 bytes.
    sendSize += static_cast<int64_t>(("\r\n--" + boundary + "--\r\n").size());
    code = kStatusPartialContent;
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (r.Method == "HEAD") return;
  if (ranges->empty()) return copyRange(w, f.fd.Get(), 0, size);
  if (ranges->size() == 1) return copyRange(w, f.fd.Get(), (*ranges)[0].start, (*ranges)[0].length);
  for (size_t i = 0; i < ranges->size(); i++) {
    // copyRange reports no failure, so a broken connection during one part shows up here, at the
    // next part's head.
    if (w.Write(partHeads[i])) return;
    copyRange(w, f.fd.Get(), (*ranges)[i].start, (*ranges)[i].length);
  }
  (void)w.Write("\r\n--" + boundary + "--\r\n");
}

// A listing entry's link: the name as a relative URL path, "./" first when a colon would
// otherwise read as a scheme.
std::string entryHref(const std::string& name) {
  URL u;
  u.Path = name;
  std::string p = u.EscapedPath();
  // Only the part before the first slash can be taken for a scheme, so "12:30.txt" needs the
  // prefix while a colon in a later segment would not.
  std::string_view first = std::string_view(p).substr(0, p.find('/'));
  if (first.find(':') != std::string_view::npos) p.insert(0, "./");
  return p;
}

void dirList(ResponseWriter& w, File& dir) {
  auto entries = fs::ReadDir(dir.fd.Get());
  if (!entries) return WriteError(w, "Error reading directory", kStatusInternalServerError);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    mode_t type = e.type;
    // Some file systems do not report a type with the entry. The link itself is examined, not its
    // target, so a link to a directory is listed without a slash; if the call fails, the entry is
    // listed like a file.
    if (type == 0) {
      struct stat st{};
      if (::fstatat(dir.fd.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
    }
    std::string name = e.name + (type == S_IFDIR ? "/" : "");
    out += "<a href=\"" + entryHref(name) + "\">" + HTMLEscapeString(name) + "</a>\n";
  }
  out += "</pre>\n";
  (void)w.Write(out);
}

class fileHandler final : public Handler {
 public:
  explicit fileHandler(std::shared_ptr<FileSystem> fsys) : fs_(std::move(fsys)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return WriteError(w, "Method Not Allowed", kStatusMethodNotAllowed);
    }
    std::string upath = r.URL.Path;
    if (!upath.starts_with('/')) upath.insert(0, "/");
    // Decided from the path alone, before any lookup, so "/docs/" is the one address of that page
    // and a missing index redirects as well.
    if (upath.ends_with("/index.html")) return localRedirect(w, r, "./");
    // Cleaning drops a final slash, which is why the slash checks below look at upath and not at
    // name.
    std::string name = CleanPath(upath);
    auto f = fs_->Open(name);
    if (!f) return writeOpenError(w, f.error());
    if (f->is_dir) {
      // Relative links in an index or listing resolve against the last slash, so "/docs" must
      // become "/docs/" before either is sent.
      if (!upath.ends_with('/')) return localRedirect(w, r, std::string(baseName(upath)) + "/");
      std::string index = (name == "/" ? std::string() : name) + "/index.html";
      auto idx = fs_->Open(index);
      // An index that cannot be opened, or is itself a directory, leads to the listing instead of
      // an error.
      if (idx && !idx->is_dir) return serveContent(w, r, index, *idx);
      if (checkIfModifiedSince(r, f->mod_time) == cond::kFalse) return writeNotModified(w);
      setLastModified(w, f->mod_time);
      return dirList(w, *f);
    }
    // From "/app.JS/" the target "../app.JS" resolves to "/app.JS".
    if (upath.ends_with('/')) return localRedirect(w, r, "../" + std::string(baseName(upath)));
    serveContent(w, r, name, *f);
  }

 private:
  std::shared_ptr<FileSystem> fs_;
};

}  // namespace

std::shared_ptr<FileSystem> Dir(std::string root) { return std::make_shared<dirFS>(std::move(root)); }

std::shared_ptr<FileSystem> EmptyFileSystem() { return std::make_shared<emptyFS>(); }

std::shared_ptr<Handler> FileServer(std::shared_ptr<FileSystem> fsys) {
  return std::make_shared<fileHandler>(std::move(fsys));
}

// The result points into a static table and stays valid for the life of the program. The table's
// extensions are lower case, as the lookup requires.
std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Taking the last element first keeps a dot in a directory name, as in "/v1.2/readme", from
  // passing for an extension. Within the element the last dot counts: "site.min.js" gives ".js".
  std::string_view base = baseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = ToLowerASCII(base.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return {};
}

}  // namespace base::http

namespace base::http {

Result<std::vector<HTTPRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<HTTPRange> ranges;
  if (s.empty()) return ranges;
  auto invalid = [] { return std::unexpected(Error(ErrInvalidRange)); };
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return invalid();
  auto parseInt = [](std::string_view t, int64_t* out) {
    // Eighteen digits stay below 10^18 and fit an int64_t, so the loop cannot overflow; longer
    // text is reported as malformed.
    if (t.empty() || t.size() > 18) return false;
    int64_t v = 0;
    size_t i = 0;
    if (t[0] == '+') i = 1;  // Go's ParseInt takes a sign
    if (i == t.size()) return false;
    for (; i < t.size(); i++) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
  };
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  bool noOverlap = false;
  std::string_view rest = s.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = trim(rest.substr(0, comma));
    // Empty elements are skipped, so the trailing comma in "0-1 , 4-5," is accepted.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      HTTPRange r;
      bool skip = false;
      if (start.empty()) {
        // A suffix: the last end bytes.
        int64_t i = 0;
        if (end.empty() || end[0] == '-' || !parseInt(end, &i)) return invalid();
        // With size 10, "-3" gives start 7 and length 3, while "-30" is cut to 10 and covers
        // everything.
        if (i > size) i = size;
        r.start = size - i;
        r.length = size - r.start;
      } else {
        int64_t i = 0;
        if (!parseInt(start, &i)) return invalid();
        if (i >= size) {
          // Starts past the end: this range is dropped.
          noOverlap = true;
          skip = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            int64_t e = 0;
            if (!parseInt(end, &e) || r.start > e) return invalid();
            // The end is cut to the last byte after the order check: "8-100" with size 10 becomes
            // 8 to 9, length 2.
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
        }
      }
      if (!skip) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A dropped range is an error only when nothing else is left: with size 10, "20-30,0-0" still
  // yields the first byte.
  if (noOverlap && ranges.empty()) return std::unexpected(Error(ErrNoOverlap));
  return ranges;
}

}  // namespace base::http
