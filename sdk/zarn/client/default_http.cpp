// The SDK's own HTTP client over libcurl. Each exchange runs on a task of its own that hands the
// answer's head to Do and streams the body through a bounded buffer, so the executor can judge
// the declared length before reading and stop reading at its cap.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/strings.h"
#include "base/sync.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/http_client.h"

namespace sdk::zarn {
namespace {

// A threshold, not a hard cap: onBody tests it before queueing a piece, so with 262143 bytes
// waiting a 16384-byte piece still goes in and the queue holds 278527.
constexpr size_t kMaxBuffered = 256 * 1024;

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// One exchange, shared by the transfer task, Do and the body reader.
struct Transfer {
  // Guards the head, the chunk queue, the flags and result. Do, onBody and Read wait on the one cv
  // for different conditions, so wakers use notify_all; waking a single waiter could pick one
  // whose condition still fails.
  std::mutex mu;
  std::condition_variable cv;
  base::Context ctx;
  base::StopFunc stopWatch;

  // The answer's head: set once a final (non-1xx) header block has ended.
  int64_t status = 0;
  HTTPHeader header;
  bool headDone = false;
  bool gzip = false;

  std::deque<std::string> chunks;
  // Sum of the sizes of the pieces in chunks; a partly read front piece counts in full until Read
  // has used it up.
  size_t buffered = 0;
  bool finished = false;
  bool closed = false;  // the reader went away: abort
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string body;  // the request body (curl reads it in place)

  // Runs when the last holder lets go. The request body cannot be wiped sooner, since the task may
  // still be sending it.
  ~Transfer() {
    cleanse(body);
    for (auto& c : chunks) cleanse(c);
  }

  bool aborted() { return closed || ctx.Err(); }
};

// libcurl calls this once per header line, status lines and the empty closing line included.
// Returning anything but size * n would make it fail the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const std::string_view line(data, size * n);
  std::lock_guard<std::mutex> lock(t->mu);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a 1xx answer, or the first).
    t->header = HTTPHeader();
    auto fields = base::Fields(line);
    // For "HTTP/1.1 200 OK" the second field is "200", read as 2, 20, 200. A missing or
    // non-numeric code leaves 0, which the test for a final head below rejects.
    t->status = 0;
    if (fields.size() >= 2) {
      for (char c : fields[1]) {
        if (c < '0' || c > '9') break;
        t->status = t->status * 10 + (c - '0');
      }
    }
    return size * n;
  }
  const std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    if (t->status >= 200) {
      t->headDone = true;
      // Done at the end of the block because Content-Length may arrive before the Content-Encoding
      // that makes it stale.
      if (t->gzip) {
        // The body arrives decoded: what described the coded bytes no longer applies.
        t->header.Del("Content-Encoding");
        t->header.Del("Content-Length");
      }
      t->cv.notify_all();
    }
    return size * n;
  }
  const size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = base::TrimSpace(trimmed.substr(0, colon));
    const std::string_view value = base::TrimSpace(trimmed.substr(colon + 1));
    if (base::EqualFold(name, "Content-Encoding") && base::EqualFold(value, "gzip")) t->gzip = true;
    t->header.Add(name, std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::unique_lock<std::mutex> lock(t->mu);
  // Blocking here keeps libcurl from reading more, so a slow reader holds back the server instead
  // of filling memory. Read wakes it by using up a piece, Close and the context watcher by ending
  // the exchange.
  t->cv.wait(lock, [&] { return t->aborted() || t->buffered < kMaxBuffered; });
  if (t->aborted()) return 0;  // ends the transfer with a write error
  t->chunks.emplace_back(data, size * n);
  t->buffered += size * n;
  t->cv.notify_all();
  return size * n;
}

// Covers the times when no body arrives, such as a slow connect or a silent server, where onBody
// is not called. A non-zero return makes libcurl end the transfer.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  std::lock_guard<std::mutex> lock(t->mu);
  return t->aborted() ? 1 : 0;
}

// The transfer's failure as the platform client words it: `Get "URL": REASON`.
base::Error transferError(const HTTPRequest& req, Transfer& t) {
  std::string op = base::ToLowerASCII(req.method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  // Asked first, because an abort set off by the context reaches libcurl as a write or callback
  // error that would hide the real cause.
  if (auto err = t.ctx.Err()) return base::Errorf("%s %q: %w", op, req.url, err);
  const std::string reason = t.errbuf[0] != 0 ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
  switch (t.result) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::Errorf("%s %q: %w (Client.Timeout exceeded: %s)", op, req.url, base::ErrDeadlineExceeded, reason);
    case CURLE_PARTIAL_FILE:
      return base::Errorf("%s %q: %w (%s)", op, req.url, base::ErrUnexpectedEOF, reason);
    case CURLE_COULDNT_CONNECT:
      return base::Errorf("%s %q: %w (%s)", op, req.url, base::Errno(ECONNREFUSED), reason);
    default:
      return base::Errorf("%s %q: %s", op, req.url, reason);
  }
}

class transferBody final : public base::net::ReadCloser {
 public:
  transferBody(std::shared_ptr<Transfer> t, HTTPRequest req) : t_(std::move(t)), req_(std::move(req)) {}
  ~transferBody() override { (void)Close(); }

  // Serves from the front piece only: a 10-byte piece read through a 4-byte buffer gives 4, 4 and
  // 2 bytes, then is wiped and dropped. Queued pieces are handed out before a context end or a
  // failed transfer is reported, while a closed body fails at once.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::unique_lock<std::mutex> lock(t_->mu);
    t_->cv.wait(lock, [&] { return !t_->chunks.empty() || t_->finished || t_->aborted(); });
    if (t_->closed) return std::unexpected(base::Errorf("http: read on closed response body"));
    if (!t_->chunks.empty()) {
      std::string& front = t_->chunks.front();
      const size_t n = std::min(buf.size(), front.size() - offset_);
      std::memcpy(buf.data(), front.data() + offset_, n);
      offset_ += n;
      if (offset_ == front.size()) {
        t_->buffered -= front.size();
        cleanse(front);
        t_->chunks.pop_front();
        offset_ = 0;
        t_->cv.notify_all();
      }
      return n;
    }
    if (auto err = t_->ctx.Err()) return std::unexpected(err);
    // With no piece left, the body not closed and the context live, the wait ended because
    // finished is set, so result is final here.
    if (t_->result == CURLE_OK) return std::unexpected(base::Error(base::ErrEOF));
    return std::unexpected(transferError(req_, *t_));
  }

  // Does not wait for the transfer: closed makes onBody or onProgress stop it, and the notify
  // frees an onBody blocked on a full queue. A second call does nothing, so the destructor can
  // repeat it.
  base::Error Close() override {
    std::lock_guard<std::mutex> lock(t_->mu);
    if (!t_->closed) {
      t_->closed = true;
      for (auto& c : t_->chunks) cleanse(c);
      t_->chunks.clear();
      t_->buffered = 0;
      t_->cv.notify_all();
    }
    return {};
  }

 private:
  std::shared_ptr<Transfer> t_;
  HTTPRequest req_;  // method and URL only, for error texts
  size_t offset_ = 0;
};

// Connections, TLS sessions and name lookups are reused between exchanges; cookies never are.
class curlShare {
 public:
  curlShare() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~curlShare() { curl_share_cleanup(share_); }
  CURLSH* get() const { return share_; }

 private:
  // The kind of data picks the mutex, so name lookups and TLS sessions do not block each other.
  // The access mode is ignored: shared access locks exclusively too. unlock must compute the same
  // index.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<curlShare*>(p)->mu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) { static_cast<curlShare*>(p)->mu_[data % kLocks].unlock(); }
  static constexpr int kLocks = 8;
  CURLSH* share_;
  std::mutex mu_[kLocks];
};

// The transfers still running, so that a client going away can wait for them to end.
struct inFlight {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

class curlHTTPClient final : public HTTPDoer {
 public:
  // curl_global_init has to run before other libcurl calls, so the process-wide Once comes first
  // and the share is created after it.
  explicit curlHTTPClient(httpClientConfig config) : config_(std::move(config)) {
    static base::Once init;
    init.Do([] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = std::make_shared<curlShare>();
    running_ = std::make_shared<inFlight>();
  }

  // Waits (briefly) for transfers whose answers were abandoned to notice it and end.
  ~curlHTTPClient() override {
    std::unique_lock<std::mutex> lock(running_->mu);
    // After five seconds it gives up. Tasks still running hold their own references to the share
    // and the counter, so they can outlast this object.
    running_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return running_->count == 0; });
  }

  base::Result<std::unique_ptr<HTTPResponse>> Do(HTTPRequest& req) override {
    auto t = std::make_shared<Transfer>();
    t->ctx = req.ctx;
    if (auto err = req.ctx.Err()) return std::unexpected(transferError(req, *t));

    CURL* h = curl_easy_init();
    if (h == nullptr) return std::unexpected(base::Errorf("http: cannot start a transfer"));
    curl_slist* headers = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : req.header.Fields()) {
      if (base::EqualFold(name, "Content-Type")) hasContentType = true;
      std::string line = name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
      cleanse(line);
    }
    // No header the caller did not ask for.
    if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
    // A header with no value tells libcurl to leave out its own; without Expect it does not pause
    // for a 100 answer before sending a larger body.
    headers = curl_slist_append(headers, "Expect:");
    if (!req.header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // A redirect comes back as the answer itself, so the request headers are not sent on to
    // another address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Covers the whole exchange, so time the transfer spends blocked on a slow body reader counts
    // too.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.Milliseconds()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share_->get());
    // The error buffer and callback pointers refer into t, which the task's own reference keeps
    // alive until the handle is cleaned up.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get());
    if (!config_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config_.caFile.c_str());
    // A plain GET needs no option. POSTFIELDS below would switch libcurl to POST, so CUSTOMREQUEST
    // supplies the real method, as for a PATCH or a GET with a body.
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || req.has_body) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.has_body) {
      t->body = req.body;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
    }

    // Wake the waiters when the request's context ends.
    t->stopWatch = base::AfterFunc(req.ctx, [w = std::weak_ptr<Transfer>(t)] {
      if (auto t = w.lock()) {
        std::lock_guard<std::mutex> lock(t->mu);
        t->cv.notify_all();
      }
    });

    {
      // Counted before the task starts, so the destructor cannot find 0 while a transfer is about
      // to run.
      std::lock_guard<std::mutex> lock(running_->mu);
      ++running_->count;
    }
    // The task keeps the share alive until its handle has left it.
    base::Go("http-transfer", [t, h, headers, share = share_, running = running_] {
      const CURLcode rc = curl_easy_perform(h);
      curl_easy_cleanup(h);
      curl_slist_free_all(headers);
      {
        std::lock_guard<std::mutex> lock(t->mu);
        t->result = rc;
        t->finished = true;
        if (t->stopWatch) (void)t->stopWatch();
        t->cv.notify_all();
      }
      std::lock_guard<std::mutex> lock(running->mu);
      --running->count;
      running->cv.notify_all();
    });

    std::unique_lock<std::mutex> lock(t->mu);
    t->cv.wait(lock, [&] { return t->headDone || t->finished || t->ctx.Err(); });
    // A head that has arrived wins even if the context has ended since; Read reports that later.
    // Without a head nobody will read the body, so closed tells the task to stop.
    if (!t->headDone) {
      t->closed = true;
      t->cv.notify_all();
      base::Error err = transferError(req, *t);
      return std::unexpected(err);
    }
    auto resp = std::make_unique<HTTPResponse>();
    resp->status = t->status;
    resp->header = t->header;
    resp->uncompressed = t->gzip;
    lock.unlock();
    // Headers and body are left out, so credentials are not kept for as long as the answer's body
    // lives.
    HTTPRequest what;
    what.method = req.method;
    what.url = req.url;
    resp->body = std::make_unique<transferBody>(t, std::move(what));
    return resp;
  }

 private:
  httpClientConfig config_;
  std::shared_ptr<curlShare> share_;
  std::shared_ptr<inFlight> running_;
};

}  // namespace

std::shared_ptr<HTTPDoer> newHTTPClient(httpClientConfig config) {
  return std::make_shared<curlHTTPClient>(std::move(config));
}

// Built on first use and shared by its callers, which therefore reuse one set of connections; each
// newHTTPClient call makes a separate set.
std::shared_ptr<HTTPDoer> defaultHTTPClient() {
  static const std::shared_ptr<HTTPDoer> client = newHTTPClient(httpClientConfig{});
  return client;
}

}  // namespace sdk::zarn
