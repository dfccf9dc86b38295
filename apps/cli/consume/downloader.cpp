/*
 * Fetches one granted link over HTTP and delivers the body to a file or a writer. SaveTo and
 * StreamTo both begin with fetch, which obtains a target through getFresh and sends it with
 * getTarget; on status 410 it repeats the target while its grant lasts and may then ask for one
 * new target. getTarget follows redirects itself, hop by hop, so that credentials are decided anew
 * for each address. SaveTo writes a temporary file beside the destination, syncs it, checks both
 * names again and only then renames it, which keeps a partial body from appearing under the final
 * name.
 */
#include "apps/cli/consume/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/backoff.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/strings.h"

namespace cli::consume {
namespace {

constexpr base::Duration kResponseHeaderTimeout = base::kSecond * 30;
constexpr base::Duration kLiveGrantRetryWindow = base::kSecond * 2;
constexpr base::Backoff kRetryWait{.Initial = base::kMillisecond * 100,
                                   .Max = base::kMillisecond * 500};
// Counts the repeats after the first 410, not the first request. The time window above can end the
// retries sooner.
constexpr int kLiveGrantRetries = 5;
constexpr std::string_view kGrantCookie = "zarn_vsession";

// Reads and drops at most kDiscardLimit bytes of the body, then closes it.
void discard(base::http::Response& resp) {
  // Makes a second call on the same response harmless, because the body is reset at the end.
  if (!resp.Body) return;
  std::vector<uint8_t> buf(32 * 1024);
  size_t left = kDiscardLimit;
  while (left > 0) {
    base::Result<size_t> n = resp.Body->Read(std::span<uint8_t>(buf.data(), std::min(left, buf.size())));
    // A read error ends the loop just as the end of the body does: nobody wants these bytes, so
    // there is nothing to report.
    if (!n || *n == 0) break;
    left -= *n;
  }
  (void)resp.Body->Close();
  resp.Body.reset();
}

// Other 3xx codes, such as 304, are not followed; they go back as the final answer and
// acceptedBody turns them into a status error.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The context is asked first because a cancelled request also surfaces as an ordinary send error.
// The last branch leaves out the text of err, so callers see only "request failed".
base::Error sendFailure(const base::Context& ctx, const base::Error& err) {
  if (base::Error ended = ctx.Err()) return base::Errorf("download canceled: %w", ended);
  if (base::Is(err, errTooManyRedirects())) {
    return base::Errorf("%w: %w", ErrDownloadHostUnreachable, errTooManyRedirects());
  }
  // Reported as a failed download rather than an unreachable host, since a host did answer with
  // the redirect.
  if (base::Is(err, errRedirectAuthorization)) {
    return base::Errorf("%w: could not authorize the content request", ErrDownloadFailed);
  }
  return base::Errorf("%w: request failed", ErrDownloadHostUnreachable);
}

base::Error copyFailure(const base::Context& ctx, const base::Error& err) {
  if (base::Error ended = ctx.Err()) return base::Errorf("download canceled: %w", ended);
  return base::Errorf("%w: %w", ErrDownloadFailed, err);
}

// Copies the body through a fixed buffer; write gets each chunk.
template <class WriteFn>
std::pair<uint64_t, base::Error> copyBody(base::net::Reader& body, WriteFn&& write) {
  // Not zeroed: a small body touches only the pages it fills.
  const std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
  // Counts only chunks that write accepted; when a write fails, its chunk is left out of the
  // total.
  uint64_t total = 0;
  for (;;) {
    base::Result<size_t> n = body.Read(std::span<uint8_t>(buf.get(), kCopyBufferSize));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return {total, {}};
      return {total, n.error()};
    }
    // An empty read is not the end of the body here; only ErrEOF is.
    if (*n == 0) continue;
    if (base::Error err = write(std::span<const uint8_t>(buf.get(), *n))) return {total, err};
    total += *n;
  }
}

// Starts the disk's writeback of what SaveTo has written, a span at a time, so that the fsync
// before the rename finds little left to write: without it, that fsync writes the whole body
// after the last byte arrived (about a second for 1 GiB here). Only a hint: errors are left to
// the fsync, which still decides.
class earlyWriteback {
 public:
  explicit earlyWriteback(int fd) : fd_(fd) {}
  void Wrote(size_t n) {
    // The range offsets are derived from this count, so the file must be written in order from
    // offset 0 and each written chunk reported once.
    written_ += n;
#ifdef __linux__
    // With full 128 KiB chunks this holds after every 64th one: 64 × 128 KiB = 8 MiB. The call
    // then covers just the bytes since the previous one and does not wait for the disk. A rest
    // shorter than a span is left to the fsync.
    if (written_ - started_ >= kWritebackSpan) {
      (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                              static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
#endif
  }

 private:
  static constexpr uint64_t kWritebackSpan = 8 << 20;
  int fd_;
  uint64_t written_ = 0, started_ = 0;
};

// Passes a 2xx answer on with its body unread. Any other status consumes the answer and becomes a
// LinkStatusError; fetch handles 410 before it calls this.
base::Result<Downloader::fetched> acceptedBody(Downloader::fetched f) {
  int status = f.resp.StatusCode;
  if (status >= 200 && status < 300) return f;
  discard(f.resp);
  return std::unexpected(base::MakeError<LinkStatusError>(status));
}

// The temporary file of one SaveTo, "<path>.<random>.part": created exclusively beside the
// destination, never through a symbolic link, under a name no other run and no user picks, so
// that another download to the same path and a file of the user's own at "<path>.part" are never
// written, renamed or removed. Only the file created here is ever removed or renamed.
struct partFile {
  base::fs::Fd dir;      // the destination's directory
  std::string destName;  // the destination's name in it
  std::string name;      // the temporary file's name in it
  std::string path;      // the temporary file as a path, for messages
  base::fs::Fd fd;
  // Device and inode number together identify the file created here, whatever happens to its name
  // later.
  dev_t dev = 0;
  ino_t ino = 0;

  static base::Result<partFile> Create(const std::string& path,
                                       const std::function<std::string()>& suffix) {
    partFile p;
    // "out.bin" gives "." and "out.bin", "/out.bin" gives "/" and "out.bin", and "a/b/out.bin"
    // gives "a/b" and "out.bin".
    size_t slash = path.rfind('/');
    std::string dirPath = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
    p.destName = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0;; ++attempt) {
      std::string random;
      if (suffix) {
        random = suffix();
      } else {
        // Eight random bytes become 16 hexadecimal digits in the name.
        std::array<uint8_t, 8> bytes{};
        if (base::Error err = base::RandomBytes(bytes)) {
          return std::unexpected(base::Errorf("create a temporary file beside %s: %w", path, err));
        }
        random = base::EncodeHex(bytes);
      }
      p.name = p.destName + "." + random + ".part";
      p.path = path + "." + random + ".part";
      // Opened once and kept through further attempts. Later steps use names relative to this
      // descriptor, so they stay in the same directory even if its path is renamed meanwhile.
      if (!p.dir) {
        base::Result<base::fs::Fd> dir =
            base::fs::OpenDirAt(base::fs::kCwd, dirPath, base::fs::Follow::kYes);
        if (!dir) return std::unexpected(base::Errorf("create %s: %w", p.path, dir.error()));
        p.dir = std::move(*dir);
      }
      // O_EXCL makes the open fail on any existing name, a symbolic link included. The process's
      // umask reduces 0666, for example to 0644 with a umask of 022; the mode of a file being
      // replaced is not carried over.
      base::Result<base::fs::Fd> fd =
          base::fs::OpenAt(p.dir.Get(), p.name, O_RDWR | O_CREAT | O_EXCL, 0666);
      if (!fd) {
        // Only a taken name is worth another try. With a limit of 16, attempts 0 to 14 continue
        // and a collision on attempt 15 is returned.
        if (base::ErrnoOf(fd.error()) == EEXIST && attempt + 1 < kPartNameAttempts) continue;
        return std::unexpected(base::Errorf("create %s: %w", p.path, fd.error()));
      }
      p.fd = std::move(*fd);
      break;
    }
    base::Result<struct stat> st = base::fs::Fstat(p.fd.Get());
    if (!st) {
      p.Remove();
      return std::unexpected(base::Errorf("create %s: %w", p.path, st.error()));
    }
    // Read from the open descriptor and not from the name, which might already designate something
    // else.
    p.dev = st->st_dev;
    p.ino = st->st_ino;
    return p;
  }

  // Whether the name still designates the file created here.
  bool StillOurs() const {
    // Without following links, a symbolic link put under the name is judged as itself, not by its
    // target. A failed stat counts as no longer ours.
    base::Result<struct stat> st = base::fs::StatAt(dir.Get(), name, base::fs::Follow::kNo);
    return st && st->st_dev == dev && st->st_ino == ino;
  }

  // Removes the name while it designates the file created here; anything else found there stays.
  void Remove() {
    if (dir && StillOurs()) (void)base::fs::UnlinkAt(dir.Get(), name);
  }
};

}  // namespace

// One shared object, so that getTarget raises and sendFailure recognises the same error.
const base::Error& errTooManyRedirects() {
  static const base::Error err = base::Errorf("download stopped after %d redirects", kMaxRedirects);
  return err;
}

std::shared_ptr<base::http::Client> NewHTTPClient() {
  std::shared_ptr<base::http::Client> c = base::http::Client::Shared();
  c->ResponseHeaderTimeout = kResponseHeaderTimeout;
  c->Proxy = base::http::ProxyFromEnvironment();
  // Room for the body while the file is written, so that a download seldom pauses.
  c->BodyBufferSize = kBodyBufferSize;
  // CheckRedirect is not set here; getTarget refuses to authorise a request through a client that
  // has one.
  return c;
}

// The result is comparable only when ok is true: refused URLs all yield the same empty origin, so
// callers must test ok first or two bad URLs would seem equal.
httpOrigin normalizedHTTPOrigin(const base::http::URL* url) {
  if (url == nullptr || url->User) return {};
  std::string scheme = base::ToLowerASCII(url->Scheme);
  if (scheme != "http" && scheme != "https") return {};
  std::string host = base::ToLowerASCII(url->Hostname());
  if (host.empty()) return {};
  std::string port = url->Port();
  if (port.empty()) {
    port = scheme == "https" ? "443" : "80";
  } else {
    // Ten digits at most keep n far below the 64-bit limit in the loop, so it cannot wrap round
    // into the valid range.
    if (port.size() > 10) return {};
    uint64_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return {};
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n < 1 || n > 65535) return {};
    // Rewriting the number drops leading zeros: "0443" and "443" become the same port, which also
    // equals an https URL that gives none.
    port = std::to_string(n);
  }
  return {scheme, host, port, true};
}

bool SameHTTPOrigin(std::string_view a, std::string_view b) {
  base::Result<base::http::URL> ua = base::http::Parse(a);
  base::Result<base::http::URL> ub = base::http::Parse(b);
  // A URL that cannot be parsed matches nothing, so getTarget adds no credential for it.
  if (!ua || !ub) return false;
  httpOrigin oa = normalizedHTTPOrigin(&*ua), ob = normalizedHTTPOrigin(&*ub);
  return oa.ok && ob.ok && oa.scheme == ob.scheme && oa.host == ob.host && oa.port == ob.port;
}

void stripGrantCredentials(base::http::Header& h) {
  if (h.Has("Cookie")) {
    // "a=1; zarn_vsession=x; b=2" becomes "a=1; b=2". Several Cookie lines are merged into one,
    // and if nothing is left the header is dropped rather than sent empty.
    std::vector<std::string> kept;
    for (const std::string& line : h.Values("Cookie")) {
      for (std::string_view part : base::Split(line, ";")) {
        std::string_view c = base::TrimSpace(part);
        if (c.empty()) continue;
        std::string_view name = base::TrimSpace(base::Cut(c, "=").before);
        if (name == kGrantCookie) continue;
        kept.emplace_back(c);
      }
    }
    h.Del("Cookie");
    if (!kept.empty()) h.Set("Cookie", base::Join(kept, "; "));
  }
  h.Del("Authorization");
  h.Del("Proxy-Authorization");
}

base::Error CheckDestination(const std::string& path, bool force) {
  struct stat st {};
  // stat follows links, so a link to a regular file is judged by its target and a dangling link
  // counts as nothing there.
  if (stat(path.c_str(), &st) != 0) {
    // Saved at once, because later calls may change errno.
    int e = errno;
    if (e == ENOENT) return {};
    return base::Errorf("check %s: %w", path, base::MakePathError("stat", path, e));
  }
  // Comes before the test of force, which does not help with a directory.
  if (S_ISDIR(st.st_mode)) {
    return base::Errorf("%w: %s — %s", ErrDestinationExists, path, "it is a directory — give a file path instead");
  }
  if (!force) return base::Errorf("%w: %s — %s", ErrDestinationExists, path, "pass --force to replace it");
  // Replacing is for files: a FIFO, socket or device node in their place is never replaced.
  if (!S_ISREG(st.st_mode)) return base::Errorf("%w: %s is not a regular file", ErrDestinationExists, path);
  return {};
}

base::Clock& Downloader::clock() const { return Clock != nullptr ? *Clock : base::RealClock(); }

base::Time Downloader::now() const { return clock().Now(); }

base::Error Downloader::waitFor(const base::Context& ctx, base::Duration d) { return clock().Sleep(ctx, d); }

// Returns the first answer that is not a redirect to follow, whatever its status; judging the
// status is left to fetch.
base::Result<base::http::Response> Downloader::getTarget(const base::Context& ctx, const DownloadTarget& target) {
  base::Result<base::http::Request> first = base::http::NewRequest(ctx, "GET", target.URL);
  if (!first || first->URL.Host.empty()) {
    return std::unexpected(base::Errorf("%w: invalid download link", ErrDownloadFailed));
  }
  if (!Doer) Doer = NewHTTPClient();
  // The headers every hop starts from: no grant credential in them.
  const base::http::Header clean = first->Header;
  const base::http::URL firstURL = first->URL;
  if (target.Authorize) {
    auto* client = dynamic_cast<base::http::Client*>(Doer.get());
    // Redirects followed inside the client would bypass the loop below, which decides for each hop
    // whether the credential may go along.
    if (client == nullptr || client->CheckRedirect) {
      return std::unexpected(base::Errorf("%w: could not secure the content request", ErrDownloadFailed));
    }
    // Has to run after the clean headers and the first URL were copied; otherwise what it adds
    // would be carried into every hop.
    if (base::Error err = target.Authorize(&*first)) {
      return std::unexpected(base::Errorf("%w: could not authorize the content request", ErrDownloadFailed));
    }
  }
  base::http::Request req = std::move(*first);
  for (int hops = 0;; ++hops) {
    base::Result<base::http::Response> resp = Doer->Do(req);
    if (!resp) return std::unexpected(sendFailure(ctx, resp.error()));
    if (!isRedirect(resp->StatusCode)) return resp;
    base::Result<base::http::URL> next = resp->Location();
    if (!next) {
      // A redirect status without a Location has nowhere to go, so it is returned as the answer
      // and later fails as a status error.
      if (base::Is(next.error(), base::http::ErrNoLocation)) return resp;
      discard(*resp);
      return std::unexpected(sendFailure(ctx, next.error()));
    }
    discard(*resp);
    // Tested after the answer has arrived: hops 0 to 9 may each lead to another request, so up to
    // 11 are sent and a redirect on the eleventh is an error.
    if (hops == kMaxRedirects) return std::unexpected(sendFailure(ctx, errTooManyRedirects()));
    std::string scheme = base::ToLowerASCII(next->Scheme);
    if (scheme != "http" && scheme != "https") {
      return std::unexpected(sendFailure(ctx, base::Errorf("unsupported protocol scheme %q", next->Scheme)));
    }
    base::http::Request hop;
    hop.Method = "GET";
    hop.URL = *next;
    hop.Header = clean;
    hop.Context = ctx;
    stripGrantCredentials(hop.Header);
    // Compared with the first URL, not the previous hop. On a way from A to B and back to A, B
    // gets no credential, but the return to A is authorised again.
    if (target.Authorize && SameHTTPOrigin(firstURL.String(), next->String())) {
      if (base::Error err = target.Authorize(&hop)) {
        return std::unexpected(sendFailure(ctx, base::Errorf("%w: %w", errRedirectAuthorization, err)));
      }
    }
    req = std::move(hop);
  }
}

base::Result<Downloader::fetched> Downloader::getFresh(const base::Context& ctx) {
  fetched f;
  if (MintTarget) {
    base::Result<DownloadTarget> t = MintTarget(ctx);
    if (!t) return std::unexpected(t.error());
    f.target = std::move(*t);
  } else if (Mint) {
    base::Result<std::string> url = Mint(ctx);
    if (!url) return std::unexpected(url.error());
    // ValidUntil stays zero on this path, which makes fetch skip the retries after a 410 and ask
    // for a new link.
    f.target.URL = std::move(*url);
  } else {
    return std::unexpected(base::Errorf("%w: invalid download link", ErrDownloadFailed));
  }
  base::Result<base::http::Response> resp = getTarget(ctx, f.target);
  if (!resp) return std::unexpected(resp.error());
  f.resp = std::move(*resp);
  return f;
}

base::Result<Downloader::fetched> Downloader::retryLiveGrant(const base::Context& ctx, const DownloadTarget& target) {
  // A grant that ends in 1 s gives a deadline of 1 s, one that ends in an hour gives 2 s.
  // ValidUntil must be set: a zero time would put the deadline in the past, and fetch rules that
  // out.
  base::Time deadline = std::min(target.ValidUntil, now().Add(kLiveGrantRetryWindow));
  base::Duration wait = kRetryWait.Initial;
  for (int i = 0; i < kLiveGrantRetries; ++i) {
    base::Duration left = deadline.Sub(now());
    if (left <= base::Duration()) break;
    // The shorter of the two keeps the sleep from running past the deadline.
    if (base::Error err = waitFor(ctx, std::min(left, wait))) return std::unexpected(err);
    // Checked again after the sleep, so that no request starts once the deadline is reached.
    if (!now().Before(deadline)) break;
    base::Result<base::http::Response> resp = getTarget(ctx, target);
    if (!resp) return std::unexpected(resp.error());
    // Any status other than 410 ends the retries, failures included; fetch passes it to
    // acceptedBody.
    if (resp->StatusCode != base::http::kStatusGone) return fetched{target, std::move(*resp)};
    discard(*resp);
    wait = kRetryWait.Next(wait);
  }
  // A signal for fetch, which replaces it with an outcome of its own and does not return it to
  // callers.
  return std::unexpected(base::Error(errGrantPending));
}

base::Result<Downloader::fetched> Downloader::fetch(const base::Context& ctx) {
  base::Result<fetched> f = getFresh(ctx);
  if (!f) return f;
  if (f->resp.StatusCode != base::http::kStatusGone) return acceptedBody(std::move(*f));
  discard(f->resp);
  // Refers into f, so f must not be moved from below this point.
  const DownloadTarget& target = f->target;
  // Reads the clock on each call, so the answer can change between the test before the retries and
  // the one after them.
  auto live = [&] { return !target.ValidUntil.IsZero() && target.ValidUntil.After(now()); };
  if (live()) {
    base::Result<fetched> r = retryLiveGrant(ctx, target);
    if (r) return acceptedBody(std::move(*r));
    if (!base::Is(r.error(), errGrantPending)) return r;
  }
  // After a 410, a new link is requested only if the validity is unknown or over. A grant of 1 s
  // runs out during the retries and is replaced; one of an hour is still live after them and ends
  // in the last error below.
  if (target.ValidUntil.IsZero() || !live()) {
    base::Result<fetched> g = getFresh(ctx);
    if (!g) return g;
    if (g->resp.StatusCode != base::http::kStatusGone) return acceptedBody(std::move(*g));
    // A second 410, now on a new link, is final: no retries follow it.
    discard(g->resp);
    return std::unexpected(base::Error(ErrAccessLinkExpired));
  }
  return std::unexpected(base::Errorf("%w: acknowledged access stayed unavailable", ErrDownloadFailed));
}

base::Result<uint64_t> Downloader::SaveTo(const base::Context& ctx, const std::string& path, bool force) {
  // Checked before anything is fetched, so a refused path costs no request.
  if (base::Error err = CheckDestination(path, force)) return std::unexpected(err);
  base::Result<fetched> f = fetch(ctx);
  if (!f) return std::unexpected(f.error());
  base::http::Response& resp = f->resp;

  // Created only after a 2xx answer, so a failed fetch leaves no temporary file.
  base::Result<partFile> created = partFile::Create(path, PartSuffix);
  if (!created) return std::unexpected(created.error());
  partFile& part = *created;
  if (PartCreated) PartCreated();
  base::fs::Fd* fd = &part.fd;
  earlyWriteback writeback(fd->Get());

  auto [n, copyErr] = copyBody(*resp.Body, [&](std::span<const uint8_t> chunk) {
    base::Error err = base::fs::WriteAll(
        fd->Get(), std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    if (!err) writeback.Wrote(chunk.size());
    return err;
  });
  if (copyErr) {
    (void)fd->Close();
    part.Remove();
    return std::unexpected(copyFailure(ctx, copyErr));
  }
  // Must come before the rename: otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (base::Error err = base::fs::Fsync(fd->Get())) {
    (void)fd->Close();
    part.Remove();
    return std::unexpected(base::Errorf("write %s: %w", part.path, err));
  }
  // Closing can still report a delayed write error, so its result decides as well.
  if (base::Error err = fd->Close()) {
    part.Remove();
    return std::unexpected(base::Errorf("write %s: %w", part.path, err));
  }
  // The download may have taken long, and a file may have appeared at the destination since the
  // first check.
  if (base::Error err = CheckDestination(path, force)) {
    part.Remove();
    return std::unexpected(err);
  }
  // The rename moves whatever the name designates: it must still be the file written here.
  if (!part.StillOurs()) {
    return std::unexpected(
        base::Errorf("%w: %s was replaced by another file before it could be renamed",
                     ErrDownloadFailed, part.path));
  }
  // Without force, the rename itself refuses an existing destination, which covers a file that
  // appears after the check above. With force, a symbolic link at the destination is replaced
  // itself and its target is left alone.
  base::Error renamed =
      force ? base::fs::RenameAt(part.dir.Get(), part.name, part.dir.Get(), part.destName)
            : base::fs::RenameNoReplaceAt(part.dir.Get(), part.name, part.dir.Get(), part.destName);
  if (renamed) {
    part.Remove();
    if (!force && base::ErrnoOf(renamed) == EEXIST) {
      // Gives the usual "already exists" error. If the other file has vanished again, this check
      // finds nothing and the rename error is returned instead.
      if (base::Error exists = CheckDestination(path, false)) return std::unexpected(exists);
    }
    return std::unexpected(base::Errorf("finish %s: %w", path, renamed));
  }
  // Makes the new name durable. If this fails, the complete file already stands at its destination
  // and is not removed.
  if (base::Error err = base::fs::Fsync(part.dir.Get())) {
    return std::unexpected(base::Errorf("finish %s: %w", path, err));
  }
  return n;
}

std::pair<uint64_t, base::Error> Downloader::StreamTo(const base::Context& ctx, base::net::Writer& w) {
  // Retries and the status check are over before the first byte goes to w, so a retry cannot put
  // output there twice.
  base::Result<fetched> f = fetch(ctx);
  if (!f) return {0, f.error()};
  auto [n, err] = copyBody(*f->resp.Body, [&](std::span<const uint8_t> chunk) { return w.Write(chunk); });
  (void)f->resp.Body->Close();
  // Bytes already handed to w cannot be taken back, so the count is returned along with the error.
  if (err) return {n, copyFailure(ctx, err)};
  return {n, {}};
}

}  // namespace cli::consume
