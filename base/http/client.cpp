// The libcurl transfer engine behind Client: one task drives a multi handle; each request is an
// easy handle whose response body is handed to the caller through a bounded buffer.
#include "base/http/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/sync.h"

namespace base::http {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Go's urlErrorOp: "Get", "Post".
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string s = Lower(method);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

// Trusted roots parsed once. Left to itself, libcurl reads and parses its CA file again for every
// connection (its own cache stays off while a CA directory is set, and the packaged library sets
// one by default), so a command that makes two connections parsed the same file twice. The
// parsed roots go into each connection's own store from CURLOPT_SSL_CTX_FUNCTION, so that the
// store keeps the flags and the CA directory libcurl gives it.
struct TrustedRoots {
  std::vector<X509*> certs;
  std::vector<X509_CRL*> crls;
  TrustedRoots() = default;
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;
  ~TrustedRoots() {
    for (X509* x : certs) X509_free(x);
    for (X509_CRL* x : crls) X509_CRL_free(x);
  }
};

namespace {

// What a store holds, taken out of it; none when it holds no certificate.
std::shared_ptr<const TrustedRoots> rootsOf(X509_STORE* store) {
  auto roots = std::make_shared<TrustedRoots>();
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509_OBJECT* o = sk_X509_OBJECT_value(objs, i);
    if (X509* x = X509_OBJECT_get0_X509(o)) {
      if (X509_up_ref(x) == 1) roots->certs.push_back(x);
    } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o)) {
      if (X509_CRL_up_ref(crl) == 1) roots->crls.push_back(crl);
    }
  }
  if (roots->certs.empty()) return nullptr;
  return roots;
}

// The roots in PEM text, read as libcurl reads a CA file or CA text (every certificate and CRL);
// none when it holds no certificate or a block that does not parse, and libcurl then reads it
// itself and reports the failure as it always did.
std::shared_ptr<const TrustedRoots> parseRoots(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::shared_ptr<const TrustedRoots> roots;
  if (infos != nullptr) {
    if (X509_STORE* store = X509_STORE_new()) {
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) (void)X509_STORE_add_cert(store, info->x509);
        if (info->crl != nullptr) (void)X509_STORE_add_crl(store, info->crl);
      }
      roots = rootsOf(store);
      X509_STORE_free(store);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  return roots;
}

// Parsed roots by the text they came from; a few entries bound what changing texts keep.
std::shared_ptr<const TrustedRoots> pemRoots(const std::string& pem) {
  static std::mutex mu;
  static auto* parsed = new std::map<std::string, std::shared_ptr<const TrustedRoots>>;
  std::lock_guard lock(mu);
  if (auto it = parsed->find(pem); it != parsed->end()) return it->second;
  std::shared_ptr<const TrustedRoots> roots = parseRoots(pem);
  if (roots) {
    if (parsed->size() >= 8) parsed->clear();
    (*parsed)[pem] = roots;
  }
  return roots;
}

// The roots of a CA file. The file is read for every connection, as libcurl would, and parsed
// again only when its text changed.
std::shared_ptr<const TrustedRoots> fileRoots(const std::string& path) {
  if (path.empty()) return nullptr;
  Result<std::string> text = fs::ReadFileAt(AT_FDCWD, path, 64 << 20, fs::Follow::kYes);
  if (!text) return nullptr;
  return pemRoots(*text);
}

CURLcode addTrustedRoots(CURL*, void* sslctx, void* userp) {
  const auto* roots = static_cast<const TrustedRoots*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  for (X509* x : roots->certs) {
    if (X509_STORE_add_cert(store, x) != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  for (X509_CRL* x : roots->crls) {
    if (X509_STORE_add_crl(store, x) != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// libcurl's built-in CA file.
const std::string& defaultCAFile() {
  static const std::string path = [] {
    std::string out;
    if (CURL* e = curl_easy_init()) {
      char* p = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) out = p;
      curl_easy_cleanup(e);
    }
    return out;
  }();
  return path;
}

}  // namespace

// One exchange, shared by the engine task and the caller.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  // Response header, filled by the engine.
  int status = 0;
  std::string reason, proto;
  Header header;
  bool headers_done = false;
  // Body bytes not yet read by the caller. The last `held` of them are not handed over yet: the
  // engine hands the body over in large pieces (kHandOff, or what one pass of the engine
  // brought), so that the reader wakes once per piece and not once per TLS record.
  std::string buf;
  size_t buf_off = 0;
  size_t held = 0;
  size_t cap = 256 * 1024;
  bool paused = false;
  bool finished = false;                      // the engine is done with this transfer
  Error err;                                  // why it ended early
  bool aborted = false;                       // the caller gave up (closed or cancelled)
  std::optional<Clock::time_point> deadline;  // the whole exchange

  // The request body: the upload task fills up_buf from the caller's reader and the engine takes
  // from it, so that a slow reader holds up only its own transfer.
  std::string up_buf;
  size_t up_off = 0;
  bool up_eof = false;
  Error up_err;
  bool up_waiting = false;  // the engine paused the upload for want of data

  // Engine-only state.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  bool upload_done = true;
  Error upload_err;
  std::optional<Clock::time_point> header_deadline;
  Duration header_timeout;
  bool decompress = false;
  std::string url_for_errors, op;
  char errbuf[CURL_ERROR_SIZE] = {};
  StopFunc stop_ctx;
  std::shared_ptr<const TrustedRoots> roots;  // what the TLS set-up adds to its store

  size_t Buffered() const { return buf.size() - buf_off; }
  // What the reader may take now.
  size_t HandedOver() const { return Buffered() - held; }
  // Hands every buffered byte to the reader (call with mu held).
  void HandOver() {
    if (held == 0) return;
    held = 0;
    cv.notify_all();
  }
  size_t UploadBuffered() const { return up_buf.size() - up_off; }
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
    // Bodies may carry secrets.
    WipeString(buf);
    WipeString(up_buf);
  }
};

struct Client::Impl {
  std::mutex mu;
  enum class Cmd { kAdd, kUnpause, kAbort };
  std::deque<std::pair<Cmd, std::shared_ptr<Transfer>>> commands;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::thread engine;
  std::vector<std::shared_ptr<Transfer>> active;  // engine-only
  std::shared_ptr<const TrustedRoots> roots;      // see AdoptRoots

  Impl() {
    GlobalInit();
    multi = curl_multi_init();
    engine = std::thread([this] { Run(); });
  }
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    engine.join();
    curl_multi_cleanup(multi);
  }

  // Whether transfers of this engine may take their roots from trusted: libcurl matches a
  // connection for reuse by its CA file and text, which a transfer given parsed roots leaves
  // unset, so only one set of parsed roots serves an engine; a client copy trusting other roots
  // names its file or text to libcurl as before.
  bool AdoptRoots(const std::shared_ptr<const TrustedRoots>& trusted) {
    std::lock_guard lock(mu);
    if (!roots) roots = trusted;
    return roots == trusted;
  }

  void Post(Cmd cmd, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      commands.emplace_back(cmd, std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void Finish(const std::shared_ptr<Transfer>& t, Error err) {
    curl_multi_remove_handle(multi, t->easy);
    active.erase(std::remove(active.begin(), active.end(), t), active.end());
    std::lock_guard lock(t->mu);
    if (!t->err) t->err = err;
    t->held = 0;
    t->finished = true;
    t->cv.notify_all();
  }

  Error CurlError(const std::shared_ptr<Transfer>& t, CURLcode rc) {
    std::string detail = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(rc);
    Error cause;
    switch (rc) {
      case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
        cause = os_errno != 0 ? MakeError<net::OpError>(
                                    "dial", "tcp", "", "",
                                    MakeSyscallError("connect", static_cast<int>(os_errno)))
                              : NewError(detail);
        break;
      }
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        cause = Errorf("%s: %w", detail, net::ErrNoSuchHost);
        break;
      case CURLE_OPERATION_TIMEDOUT:
        cause = Errorf("%s: %w", detail, net::NewTimeoutError());
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        cause = Errorf("%w: %s", net::ErrCertificateVerification, detail);
        break;
      case CURLE_READ_ERROR:
        cause = t->upload_err ? t->upload_err : NewError(detail);
        break;
      default:
        cause = NewError(detail);
    }
    return MakeError<URLError>(t->op, t->url_for_errors, cause);
  }

  void Run() {
    for (;;) {
      std::deque<std::pair<Cmd, std::shared_ptr<Transfer>>> cmds;
      bool stop;
      {
        std::lock_guard lock(mu);
        cmds.swap(commands);
        stop = stopping;
      }
      for (auto& [cmd, t] : cmds) {
        switch (cmd) {
          case Cmd::kAdd:
            active.push_back(t);
            curl_multi_add_handle(multi, t->easy);
            break;
          case Cmd::kUnpause:
            if (std::find(active.begin(), active.end(), t) != active.end())
              curl_easy_pause(t->easy, CURLPAUSE_CONT);
            break;
          case Cmd::kAbort:
            if (std::find(active.begin(), active.end(), t) != active.end()) Finish(t, ErrCanceled);
            break;
        }
      }
      if (stop) {
        for (auto& t : std::vector(active)) Finish(t, NewError("http: client closed"));
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(active.begin(), active.end(),
                               [&](const auto& t) { return t->easy == m->easy_handle; });
        if (it == active.end()) continue;
        std::shared_ptr<Transfer> t = *it;
        CURLcode rc = m->data.result;
        Finish(t, rc == CURLE_OK ? Error() : CurlError(t, rc));
      }
      // Our own clocks: the response header and the whole exchange. What this pass brought of
      // each body goes to its reader now.
      auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto& t : std::vector(active)) {
        bool headers_done;
        {
          std::lock_guard lock(t->mu);
          t->HandOver();
          headers_done = t->headers_done;
        }
        if (!headers_done && !t->header_deadline && t->header_timeout > Duration() &&
            t->upload_done) {
          curl_off_t pre = 0;
          curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
          if (pre > 0) t->header_deadline = now + t->header_timeout.Chrono();
        }
        if (!headers_done && t->header_deadline && now >= *t->header_deadline) {
          Finish(t, MakeError<URLError>(t->op, t->url_for_errors,
                                        Errorf("net/http: timeout awaiting response headers: %w",
                                               net::NewTimeoutError())));
          continue;
        }
        if (t->deadline && now >= *t->deadline) {
          Finish(t, MakeError<URLError>(t->op, t->url_for_errors,
                                        Errorf("context deadline exceeded (Client.Timeout exceeded "
                                               "while awaiting headers): %w",
                                               net::NewTimeoutError())));
          continue;
        }
        for (auto d : {t->header_deadline, t->deadline}) {
          if (d && (!headers_done || d == t->deadline) && (!next || *d < *next)) next = d;
        }
        if (t->header_timeout > Duration() && !t->header_deadline && !headers_done) {
          auto soon = now + std::chrono::milliseconds(10);
          if (!next || soon < *next) next = soon;
        }
      }
      long timeout_ms = -1;
      curl_multi_timeout(multi, &timeout_ms);
      if (timeout_ms < 0 || timeout_ms > 1000) timeout_ms = 1000;
      if (next) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
        timeout_ms = std::clamp<long>(static_cast<long>(ms), 0, timeout_ms);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout_ms), nullptr);
    }
  }
};

namespace {

constexpr size_t kUploadBuffer = 64 * 1024;
constexpr size_t kUploadChunk = 16 * 1024;
// The body goes to the reader in pieces of at least this much (or less at the end of a pass).
constexpr size_t kHandOff = 128 * 1024;

// Appends to a buffer whose first off bytes are consumed; the bytes past its size are always
// wiped. The consumed part makes room when the buffer is full (the unread rest moves to the front
// and what it leaves is wiped), and a buffer that must grow moves to a new allocation with the
// old one wiped, so that no copy of a body is freed or left behind unwiped.
void appendWiped(std::string& buf, size_t& off, const char* data, size_t len) {
  if (off > 0 && buf.size() + len > buf.capacity()) {
    const size_t rest = buf.size() - off;
    std::memmove(buf.data(), buf.data() + off, rest);
    Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + rest, buf.size() - rest));
    buf.resize(rest);
    off = 0;
  }
  AppendWiped(buf, std::string_view(data, len));
}

// Takes n bytes from the front of a buffer, wiping it once all of it is consumed.
void consume(std::string& buf, size_t& off, size_t n) {
  off += n;
  if (off == buf.size()) {
    Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    buf.clear();
    off = 0;
  }
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t->mu);
  if (t->headers_done) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    t->header.clear();
    size_t sp = line.find(' ');
    std::string_view version =
        line.substr(5, sp == std::string_view::npos ? std::string_view::npos : sp - 5);
    t->proto = version == "2" ? "HTTP/2.0" : "HTTP/" + std::string(version);
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    t->status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    t->reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string(StatusText(t->status));
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      t->cv.notify_all();
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->header.Add(line.substr(0, colon), std::string(value));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (t->aborted) return 0;
  if (!t->headers_done) {
    t->headers_done = true;  // a body without a final header (HTTP/0.9 style): treat as started
  }
  if (t->Buffered() >= t->cap) {
    t->paused = true;
    t->HandOver();
    return CURL_WRITEFUNC_PAUSE;
  }
  appendWiped(t->buf, t->buf_off, data, len);
  t->held += len;
  if (t->held >= kHandOff) t->HandOver();
  return len;
}

// The engine's side of the upload: never waits for the caller's reader, only takes what the
// upload task has buffered, and pauses the upload when there is nothing yet.
size_t OnRead(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (size_t avail = t->UploadBuffered(); avail > 0) {
    size_t k = std::min(avail, len);
    std::memcpy(data, t->up_buf.data() + t->up_off, k);
    consume(t->up_buf, t->up_off, k);
    t->cv.notify_all();
    return k;
  }
  if (t->up_err) {
    t->upload_err = t->up_err;
    return CURL_READFUNC_ABORT;
  }
  if (t->up_eof) {
    t->upload_done = true;
    return 0;
  }
  t->up_waiting = true;
  return CURL_READFUNC_PAUSE;
}

// The upload task: reads the caller's body into the transfer's bounded buffer until the body
// ends or the transfer does.
void pumpUpload(std::shared_ptr<Transfer> t, std::shared_ptr<net::Reader> src,
                std::weak_ptr<Client::Impl> engine);

// The response body as the caller reads it.
class CurlBody : public net::ReadCloser {
 public:
  CurlBody(std::shared_ptr<Transfer> t, std::weak_ptr<Client::Impl> engine)
      : t_(std::move(t)), engine_(std::move(engine)) {}
  ~CurlBody() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock lock(t_->mu);
    for (;;) {
      if (t_->aborted) return std::unexpected(t_->err ? t_->err : Error(ErrClosed));
      if (t_->HandedOver() > 0) break;
      if (t_->finished) {
        if (t_->err) return std::unexpected(t_->err);
        return std::unexpected(Error(ErrEOF));
      }
      if (out.empty()) return 0;
      if (t_->deadline) {
        if (t_->cv.wait_until(lock, *t_->deadline) == std::cv_status::timeout &&
            t_->HandedOver() == 0 && !t_->finished && !t_->aborted) {
          t_->aborted = true;
          t_->err = Errorf(
              "net/http: request canceled (Client.Timeout or context cancellation while reading "
              "body): %w",
              net::NewTimeoutError());
          Post(Client::Impl::Cmd::kAbort);
        }
      } else {
        t_->cv.wait(lock);
      }
    }
    size_t n = std::min(out.size(), t_->HandedOver());
    std::memcpy(out.data(), t_->buf.data() + t_->buf_off, n);
    consume(t_->buf, t_->buf_off, n);
    if (t_->paused && t_->Buffered() <= t_->cap / 2) {
      t_->paused = false;
      Post(Client::Impl::Cmd::kUnpause);
    }
    return n;
  }

  Error Close() override {
    {
      std::lock_guard lock(t_->mu);
      if (closed_) return {};
      closed_ = true;
      if (!t_->finished && !t_->aborted) {
        t_->aborted = true;
        Post(Client::Impl::Cmd::kAbort);
      } else if (!t_->aborted) {
        t_->aborted = true;
      }
      t_->cv.notify_all();
    }
    if (t_->stop_ctx) t_->stop_ctx();
    return {};
  }

 private:
  void Post(Client::Impl::Cmd cmd) {
    if (auto e = engine_.lock()) e->Post(cmd, t_);
  }
  std::shared_ptr<Transfer> t_;
  std::weak_ptr<Client::Impl> engine_;
  bool closed_ = false;
};

bool HostMatchesNoProxy(std::string_view host, std::string_view port, std::string_view no_proxy) {
  std::string h = Lower(host);
  auto ip = net::ParseIP(h);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = Lower(no_proxy.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto prefix = net::ParsePrefix(entry)) {
      if (ip && prefix->Contains(ip->Unmap())) return true;
      continue;
    }
    std::string entry_host = entry, entry_port;
    if (auto hp = net::SplitHostPort(entry)) {
      entry_host = hp->first;
      entry_port = hp->second;
    } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry_host = entry.substr(1, entry.size() - 2);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto eip = net::ParseIP(entry_host)) {
      if (ip && *eip == *ip) return true;
      continue;
    }
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    if (entry_host.starts_with('.')) {
      if (h.ends_with(entry_host) || h == entry_host.substr(1)) return true;
    } else if (h == entry_host || h.ends_with("." + entry_host)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Error DefaultCheckRedirect(const Request&, const std::vector<const Request*>& via) {
  if (via.size() >= 10) return NewError("stopped after 10 redirects");
  return {};
}

ProxyFunc ProxyURL(URL proxy) {
  return
      [proxy](const Request&) -> Result<std::optional<URL>> { return std::optional<URL>(proxy); };
}

ProxyFunc ProxyFromEnvironment(std::function<std::optional<std::string>(std::string_view)> lookup) {
  if (!lookup) {
    lookup = [](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  auto any = [lookup](std::string_view upper, std::string_view lower) -> std::string {
    if (auto v = lookup(upper); v && !v->empty()) return *v;
    if (auto v = lookup(lower); v) return *v;
    return "";
  };
  std::string http_proxy = any("HTTP_PROXY", "http_proxy");
  std::string https_proxy = any("HTTPS_PROXY", "https_proxy");
  std::string no_proxy = any("NO_PROXY", "no_proxy");
  return [=](const Request& req) -> Result<std::optional<URL>> {
    const std::string& chosen = req.URL.Scheme == "https"  ? https_proxy
                                : req.URL.Scheme == "http" ? http_proxy
                                                           : "";
    if (chosen.empty()) return std::optional<URL>();
    std::string host = req.URL.Hostname();
    if (Lower(host) == "localhost") return std::optional<URL>();
    if (auto ip = net::ParseIP(host); ip && ip->IsLoopback()) return std::optional<URL>();
    std::string port = req.URL.Port();
    if (port.empty()) port = req.URL.Scheme == "https" ? "443" : "80";
    if (HostMatchesNoProxy(host, port, no_proxy)) return std::optional<URL>();
    auto u = Parse(chosen);
    if (!u || u->Host.empty() ||
        (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5")) {
      auto with_scheme = Parse("http://" + chosen);
      if (with_scheme && !with_scheme->Host.empty()) return std::optional<URL>(*with_scheme);
      return std::unexpected(Errorf("invalid proxy address %q", chosen));
    }
    return std::optional<URL>(*u);
  };
}

Client::Client() : impl_(std::make_shared<Impl>()) {}
Client::~Client() = default;

std::shared_ptr<Client> Client::Shared() {
  static Client* const base = new Client;  // never destroyed: its engine serves until exit
  return base->Clone();
}

std::shared_ptr<Client> Client::Clone() const {
  std::shared_ptr<Client> c(new Client(impl_));
  c->CheckRedirect = CheckRedirect;
  c->Timeout = Timeout;
  c->ConnectTimeout = ConnectTimeout;
  c->ResponseHeaderTimeout = ResponseHeaderTimeout;
  c->CAFile = CAFile;
  c->CAPEM = CAPEM;
  c->InsecureSkipVerify = InsecureSkipVerify;
  c->DisableCompression = DisableCompression;
  c->Proxy = Proxy;
  c->UnixSocket = UnixSocket;
  c->BodyBufferSize = BodyBufferSize;
  return c;
}

namespace {

void pumpUpload(std::shared_ptr<Transfer> t, std::shared_ptr<net::Reader> src,
                std::weak_ptr<Client::Impl> engine) {
  std::vector<uint8_t> chunk(kUploadChunk);
  for (;;) {
    {
      std::unique_lock lock(t->mu);
      t->cv.wait(lock,
                 [&] { return t->finished || t->aborted || t->UploadBuffered() < kUploadBuffer; });
      if (t->finished || t->aborted) break;
    }
    Result<size_t> got = src->Read(chunk);
    bool wake;
    {
      std::lock_guard lock(t->mu);
      if (!got) {
        if (Is(got.error(), ErrEOF)) {
          t->up_eof = true;
        } else {
          t->up_err = got.error();
        }
      } else {
        appendWiped(t->up_buf, t->up_off, reinterpret_cast<const char*>(chunk.data()), *got);
      }
      wake = std::exchange(t->up_waiting, false);
    }
    if (wake) {
      if (auto e = engine.lock()) e->Post(Client::Impl::Cmd::kUnpause, t);
    }
    if (!got) break;
  }
  Wipe(chunk);
}

// Go's validHostByte: what a Host header may hold.
bool validHostHeader(std::string_view host) {
  static constexpr std::string_view kOther = "!$%&'()*+,-.:;=[]_~";
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kOther.find(c) != std::string_view::npos;
  });
}

// Connection options: URL, callbacks, time-outs, trust and proxy.
Error configureEasy(const Client& c, Client::Impl& engine, Transfer& t, const Request& req,
                    const URL& target) {
  CURL* e = t.easy = curl_easy_init();
  if (e == nullptr) return NewError("curl_easy_init failed");
  std::string url = target.String();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          (c.ConnectTimeout > Duration() ? c.ConnectTimeout : kSecond * 30).Milliseconds()));
  std::string proxy;
  if (c.Proxy) {
    auto p = c.Proxy(req);
    if (!p) return p.error();
    if (*p) proxy = (*p)->String();
  }
  curl_easy_setopt(e, CURLOPT_PROXY,
                   proxy.c_str());  // "" also ignores curl's own environment lookup
  // The CA file in force: the client's, else the environment's, else libcurl's built-in one
  // (a CA text given to the client wins over any file).
  std::string caFile = c.CAFile;
  if (c.CAFile.empty() && c.CAPEM.empty()) {
    // As OpenSSL programs do: the environment may name the trusted roots in place of the
    // system's (libcurl does not read these variables by itself).
    const char* certFile = std::getenv("SSL_CERT_FILE");
    const char* certDir = std::getenv("SSL_CERT_DIR");
    if (certFile != nullptr && *certFile != '\0') caFile = certFile;
    if (certDir != nullptr && *certDir != '\0') curl_easy_setopt(e, CURLOPT_CAPATH, certDir);
  }
  if (!c.CAFile.empty() || !c.CAPEM.empty()) {
    // Only the given roots: libcurl would otherwise add its built-in CA directory (the
    // system's roots) to them.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // Through an HTTPS proxy libcurl reads the roots itself: its TLS set-up callback would see the
  // proxy's connection too, which trusts other roots.
  if (!c.InsecureSkipVerify && !proxy.starts_with("https://")) {
    if (!c.CAPEM.empty()) {
      t.roots = pemRoots(c.CAPEM);
    } else {
      t.roots = fileRoots(caFile.empty() ? defaultCAFile() : caFile);
    }
    if (t.roots && !engine.AdoptRoots(t.roots)) t.roots = nullptr;
  }
  if (t.roots) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, addTrustedRoots);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TrustedRoots*>(t.roots.get()));
  } else if (!c.CAPEM.empty()) {
    curl_blob blob{const_cast<char*>(c.CAPEM.data()), c.CAPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  }
  if (c.InsecureSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!c.UnixSocket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, c.UnixSocket.c_str());
  if (!c.Resolve.empty()) {
    for (const auto& entry : c.Resolve) t.resolve = curl_slist_append(t.resolve, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
  }
  return {};
}

// The method and, when there is one, the body. True when a body is sent.
bool setMethodAndBody(Transfer& t, const Request& req) {
  CURL* e = t.easy;
  bool has_body = req.Body != nullptr && req.ContentLength != 0;
  if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    t.upload_done = false;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    if (req.ContentLength > 0)
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.ContentLength));
  } else if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
  }
  if (req.Method != "GET" && req.Method != "HEAD")
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  return has_body && req.Method != "HEAD";
}

// The header fields, each checked for what would split the request.
Error setHeaders(const Client& c, Transfer& t, const Request& req, const URL& target,
                 bool has_body) {
  CURL* e = t.easy;
  auto add = [&](const std::string& line) {
    t.headers = curl_slist_append(t.headers, line.c_str());
  };
  for (const auto& [name, values] : req.Header) {
    if (!ValidHeaderName(name) || name == "Host" || name == "Content-Length" ||
        name == "Transfer-Encoding")
      continue;
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) return Errorf("net/http: invalid header field value for %q", name);
      add(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  if (!req.Host.empty() && req.Host != target.Host) {
    if (!validHostHeader(req.Host)) return NewError("http: invalid Host header");
    add("Host: " + req.Host);
  }
  if (!req.Header.Has("Accept")) add("Accept:");
  if (!req.Header.Has("Expect")) add("Expect:");
  // curl gives an empty POST a form Content-Type of its own; the request has none.
  if (!has_body && !req.Header.Has("Content-Type") && req.Method != "GET" && req.Method != "HEAD")
    add("Content-Type:");
  if (has_body && req.ContentLength < 0 && !req.Header.Has("Transfer-Encoding"))
    add("Transfer-Encoding: chunked");
  if (!c.DisableCompression && !req.Header.Has("Accept-Encoding") && req.Method != "HEAD") {
    t.decompress = true;
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  return {};
}

// A body already held in memory that fits the upload buffer goes into it whole before the
// transfer starts, with no upload task: reading it never waits. False for any other body.
bool takeBodyInMemory(Transfer& t, net::Reader& body) {
  auto* text = dynamic_cast<net::StringReader*>(&body);
  if (text == nullptr || text->Remaining() > kUploadBuffer) return false;
  std::array<uint8_t, kUploadChunk> chunk;
  std::lock_guard lock(t.mu);
  t.up_buf.reserve(text->Remaining());
  for (;;) {
    Result<size_t> got = text->Read(chunk);
    if (!got) {
      if (Is(got.error(), ErrEOF)) {
        t.up_eof = true;
      } else {
        t.up_err = got.error();
      }
      break;
    }
    appendWiped(t.up_buf, t.up_off, reinterpret_cast<const char*>(chunk.data()), *got);
  }
  Wipe(chunk);
  return true;
}

// Waits for the response header, the end of the transfer or the client's deadline.
Error awaitHeader(const std::shared_ptr<Transfer>& t, Client::Impl& engine) {
  std::unique_lock lock(t->mu);
  for (;;) {
    if (t->headers_done || t->finished || t->aborted) break;
    if (!t->deadline) {
      t->cv.wait(lock);
      continue;
    }
    if (t->cv.wait_until(lock, *t->deadline) == std::cv_status::timeout && !t->headers_done &&
        !t->finished) {
      t->aborted = true;
      t->err = MakeError<URLError>(
          t->op, t->url_for_errors,
          Errorf("context deadline exceeded (Client.Timeout exceeded while awaiting headers): %w",
                 net::NewTimeoutError()));
      t->cv.notify_all();
      lock.unlock();
      engine.Post(Client::Impl::Cmd::kAbort, t);
      lock.lock();
      break;
    }
  }
  if (!t->headers_done || (t->aborted && t->err)) {
    return t->err ? t->err : MakeError<URLError>(t->op, t->url_for_errors, ErrUnexpectedEOF);
  }
  return {};
}

}  // namespace

Result<Response> Client::RoundTrip(const Request& req) {
  auto t = std::make_shared<Transfer>();
  t->op = OpName(req.Method);
  URL target = req.URL;
  target.Fragment.clear();
  target.RawFragment.clear();
  t->url_for_errors = target.Redacted();
  auto fail = [&](Error err) {
    return std::unexpected(MakeError<URLError>(t->op, t->url_for_errors, err));
  };
  if (target.Scheme != "http" && target.Scheme != "https") {
    return fail(Errorf("unsupported protocol scheme %q", target.Scheme));
  }
  if (target.Host.empty()) return fail(NewError("http: no Host in request URL"));
  if (Error err = req.Context.Err()) return fail(err);

  t->cap = BodyBufferSize > 0 ? BodyBufferSize : 256 * 1024;
  t->header_timeout = ResponseHeaderTimeout;
  if (Timeout > Duration()) t->deadline = Clock::now() + Timeout.Chrono();
  if (Error err = configureEasy(*this, *impl_, *t, req, target)) return fail(err);
  const bool has_body = setMethodAndBody(*t, req);
  if (Error err = setHeaders(*this, *t, req, target, has_body)) return fail(err);

  // Cancellation by the request's context.
  std::weak_ptr<Impl> engine = impl_;
  std::weak_ptr<Transfer> weak = t;
  t->stop_ctx = AfterFunc(req.Context, [engine, weak, ctx = req.Context] {
    auto tt = weak.lock();
    if (!tt) return;
    {
      std::lock_guard lock(tt->mu);
      if (tt->aborted || tt->finished) return;
      tt->aborted = true;
      tt->err = MakeError<URLError>(tt->op, tt->url_for_errors, ctx.Err());
      tt->cv.notify_all();
    }
    if (auto en = engine.lock()) en->Post(Impl::Cmd::kAbort, tt);
  });
  if (has_body && !takeBodyInMemory(*t, *req.Body)) {
    t->up_buf.reserve(kUploadBuffer + kUploadChunk);
    Go("http-upload", [t, body = req.Body, engine] { pumpUpload(t, body, engine); });
  }
  impl_->Post(Impl::Cmd::kAdd, t);

  if (Error err = awaitHeader(t, *impl_)) {
    if (t->stop_ctx) t->stop_ctx();
    return std::unexpected(err);
  }
  Response resp;
  {
    std::lock_guard lock(t->mu);
    resp.StatusCode = t->status;
    resp.Status = std::to_string(t->status) + " " + t->reason;
    resp.Proto = t->proto;
    resp.Header = t->header;
  }
  resp.RequestURL = req.URL;
  std::string ce = Lower(resp.Header.Get("Content-Encoding"));
  if (t->decompress && ce == "gzip") {
    resp.Header.Del("Content-Encoding");
    resp.Header.Del("Content-Length");
    resp.Uncompressed = true;
  } else if (std::string cl = resp.Header.Get("Content-Length"); !cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && v >= 0) resp.ContentLength = v;
  }
  if (req.Method == "HEAD" || resp.StatusCode == 204 || resp.StatusCode == 304)
    resp.ContentLength = resp.ContentLength < 0 ? 0 : resp.ContentLength;
  resp.Body = std::make_unique<CurlBody>(t, impl_);
  return resp;
}

namespace {

std::string EffectivePort(const URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  std::string scheme = Lower(u.Scheme);
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

bool SameOrigin(const URL& a, const URL& b) {
  return Lower(a.Scheme) == Lower(b.Scheme) && Lower(a.Hostname()) == Lower(b.Hostname()) &&
         EffectivePort(a) == EffectivePort(b);
}

}  // namespace

Result<Response> Client::Do(const Request& req) {
  std::vector<Request> hops;
  hops.push_back(req);
  for (;;) {
    const Request& cur = hops.back();
    auto resp = RoundTrip(cur);
    if (!resp || !CheckRedirect || !IsRedirect(resp->StatusCode)) return resp;
    auto loc = resp->Location();
    if (!loc) return resp;  // no Location: the caller gets the redirect itself
    Request next;
    next.Context = cur.Context;
    next.URL = *loc;
    next.Host = "";
    next.Header = cur.Header;
    int code = resp->StatusCode;
    if (code == 307 || code == 308) {
      next.Method = cur.Method;
      if (cur.Body && cur.ContentLength != 0) {
        if (!cur.GetBody) return resp;  // the body cannot be sent again
        auto body = cur.GetBody();
        if (!body) return std::unexpected(body.error());
        next.Body = *body;
        next.GetBody = cur.GetBody;
        next.ContentLength = cur.ContentLength;
      }
    } else {
      next.Method = (cur.Method == "HEAD") ? "HEAD" : "GET";
      next.Header.Del("Content-Type");
      next.Header.Del("Content-Length");
    }
    // Credentials stay with their origin: a hop to another scheme, host or port loses them.
    if (!SameOrigin(next.URL, cur.URL)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
        next.Header.Del(h);
    }
    std::vector<const Request*> via;
    for (const auto& h : hops) via.push_back(&h);
    Error err = CheckRedirect(next, via);
    if (Is(err, ErrUseLastResponse)) return resp;
    if (err) {
      (void)resp->Body->Close();
      return std::unexpected(MakeError<URLError>(OpName(cur.Method), loc->Redacted(), err));
    }
    // Read a little of the redirect's body so its connection can be reused.
    std::vector<uint8_t> scratch(4096);
    for (int i = 0; i < 2; i++) {
      if (!resp->Body->Read(scratch)) break;
    }
    (void)resp->Body->Close();
    hops.push_back(std::move(next));
  }
}

}  // namespace base::http
