#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/http/http2_internal.h"
#include "base/sync.h"

namespace base::http::internal {

namespace {

// What a handler may hold of its answer before Write waits for the client to take it.
constexpr size_t kMaxPendingOutput = 1 << 20;
// How much of a request body may wait for its handler to read it (the flow-control windows are
// renewed as data arrives).
constexpr size_t kMaxPendingInput = 4 << 20;
// Frames gathered into one write of the connection.
constexpr size_t kMaxWriteGather = 64 << 10;

bool hopHeader(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

class Session;

// One stream: its request body as it arrives, and its answer as the handler writes it.
struct Stream {
  int32_t id = 0;
  Request req;
  std::string method, path, scheme, authority;
  CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  // Request body.
  std::deque<std::string> in;
  size_t in_bytes = 0;  // received and not yet read
  bool in_eof = false;
  // Answer.
  std::string out;
  bool out_eof = false;
  bool submitted = false;
  bool deferred = false;
  bool closed = false;
};

class BodyReader : public net::ReadCloser {
 public:
  BodyReader(Session* s, std::shared_ptr<Stream> st) : session_(s), st_(std::move(st)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override { return {}; }

 private:
  Session* session_;
  std::shared_ptr<Stream> st_;
};

class Writer : public ResponseWriter {
 public:
  Writer(Session* s, std::shared_ptr<Stream> st) : session_(s), st_(std::move(st)), head_(st_->method == "HEAD") {}
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_ || status < 100 || status > 999) return;
    wrote_header_ = true;
    status_ = status;
    std::string cl = header_.Get("Content-Length");
    char* end = nullptr;
    long long v = cl.empty() ? -1 : std::strtoll(cl.c_str(), &end, 10);
    if (!cl.empty() && end != nullptr && *end == '\0' && v >= 0) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
  Error Write(std::span<const uint8_t> data) override;
  Error Flush() override;
  void Finish();

 private:
  Error submit();
  Session* session_;
  std::shared_ptr<Stream> st_;
  bool head_;
  http::Header header_;
  int status_ = kStatusOK;
  bool wrote_header_ = false;
  // The Content-Length the handler declared (-1 for none), and what it has written of it.
  int64_t declared_ = -1, written_ = 0;
};

class Session {
 public:
  Session(std::shared_ptr<net::Conn> conn, const HTTP2Settings& settings) : conn_(std::move(conn)), cfg_(settings) {}

  void Run() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}};
    {
      std::lock_guard lock(mu_);
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
      flushLocked();
    }
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      Result<size_t> n = conn_->Read(buf);
      if (!n) break;
      std::lock_guard lock(mu_);
      if (nghttp2_session_mem_recv(session_, buf.data(), *n) < 0) break;
      if (!flushLocked()) break;
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
    }
    (void)conn_->Close();
    {
      std::lock_guard lock(mu_);
      dead_ = true;
      for (auto& [id, st] : streams_) endStream(*st);
      streams_.clear();
    }
    handlers_.Wait();
    nghttp2_session_del(session_);
  }

  // Under mu_: sends what the session has queued. The frames go out together (an answer's
  // HEADERS and DATA in one write), not one write each.
  bool flushLocked() {
    if (dead_) return false;
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n > 0) {
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() < kMaxWriteGather) continue;
      }
      if (!out.empty()) {
        if (conn_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()))) {
          dead_ = true;
          (void)conn_->Close();
          return false;
        }
        out.clear();
      }
      if (n == 0) return true;
    }
  }

  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  bool dead_ = false;

 private:
  friend class Writer;
  friend class BodyReader;

  static void endStream(Stream& st) {
    if (st.cancel) st.cancel();
    std::lock_guard lock(st.mu);
    st.closed = true;
    st.cv.notify_all();
  }

  static std::shared_ptr<Stream> find(Session* s, int32_t id) {
    auto it = s->streams_.find(id);
    return it == s->streams_.end() ? nullptr : it->second;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<Stream>();
    st->id = frame->hd.stream_id;
    s->streams_[st->id] = st;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto st = find(static_cast<Session*>(user), frame->hd.stream_id);
    if (!st || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":scheme") {
      st->scheme = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (!n.starts_with(':')) {
      st->req.Header.Add(CanonicalHeaderKey(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    auto st = find(s, frame->hd.stream_id);
    if (!st) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (end) st->in_eof = true;
      if (!s->start(st)) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_DATA && end) {
      std::lock_guard lock(st->mu);
      st->in_eof = true;
      st->cv.notify_all();
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto st = find(static_cast<Session*>(user), id);
    if (!st) return 0;
    std::lock_guard lock(st->mu);
    st->in_bytes += len;
    if (st->in_bytes > kMaxPendingInput) {
      // The handler does not keep up with the body: the stream is refused rather than buffered.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    st->in.emplace_back(reinterpret_cast<const char*>(data), len);
    st->cv.notify_all();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* s = static_cast<Session*>(user);
    auto st = find(s, id);
    if (!st) return 0;
    s->streams_.erase(id);
    endStream(*st);
    return 0;
  }

  static ssize_t readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    std::lock_guard lock(st->mu);
    size_t n = std::min(length, st->out.size());
    std::copy_n(st->out.data(), n, buf);
    st->out.erase(0, n);
    st->cv.notify_all();
    if (st->out.empty() && st->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // After the answer: what is left of a modest request body is read, so that the client can
  // finish sending it; a larger rest is refused (RST_STREAM with NO_ERROR).
  void drainOrRefuse(const std::shared_ptr<Stream>& st) {
    std::vector<uint8_t> scratch(16 * 1024);
    size_t drained = 0;
    while (drained < 256 * 1024) {
      Result<size_t> n = st->req.Body->Read(scratch);
      if (!n) return;  // the end of the body, or of the stream
      drained += *n;
    }
    std::lock_guard lock(mu_);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    (void)flushLocked();
  }

  // Under mu_: the request of a stream whose header is complete goes to the handler.
  bool start(const std::shared_ptr<Stream>& st) {
    Request& req = st->req;
    if (st->method.empty() || (st->path.empty() && st->method != "CONNECT")) return false;
    req.Method = st->method;
    req.RequestURI = st->path;
    auto url = ParseRequestURI(st->path);
    if (!url) return false;
    req.URL = std::move(*url);
    req.Proto = "HTTP/2.0";
    req.Host = st->authority.empty() ? req.Header.Get("Host") : st->authority;
    req.Header.Del("Host");
    req.RemoteAddr = cfg_.remote_addr;
    req.TLS = cfg_.tls;
    if (st->in_eof) {
      req.ContentLength = 0;
    } else {
      req.ContentLength = -1;
      std::string cl = req.Header.Get("Content-Length");
      char* e = nullptr;
      long long v = cl.empty() ? -1 : std::strtoll(cl.c_str(), &e, 10);
      if (!cl.empty() && e != nullptr && *e == '\0' && v >= 0) req.ContentLength = v;
    }
    auto [ctx, cancel] = WithCancel(cfg_.base);
    req.Context = ctx;
    st->cancel = cancel;
    req.Body = std::make_shared<BodyReader>(this, st);
    // A stream's handler runs on a pooled thread: starting a thread per request cost more than
    // the request (sequential requests on one connection went at a fraction of HTTP/1.1's rate).
    handlers_.Add(1);
    GoPooled([this, stream = st]() mutable {
      serve(stream);
      stream.reset();  // what the task holds goes before the session is told
      handlers_.Done();
    });
    return true;
  }

  void serve(const std::shared_ptr<Stream>& st) {
    Writer w(this, st);
    try {
      cfg_.handler->ServeHTTP(w, st->req);
    } catch (const std::exception& e) {
      if (cfg_.error_log) cfg_.error_log(Sprintf("http2: panic serving %s: %s", cfg_.remote_addr, e.what()));
    } catch (...) {
    }
    w.Finish();
    drainOrRefuse(st);
    st->cancel();
    st->req.Body.reset();  // the reader holds the stream
  }

  std::shared_ptr<net::Conn> conn_;
  HTTP2Settings cfg_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  WaitGroup handlers_;
};

Result<size_t> BodyReader::Read(std::span<uint8_t> buf) {
  size_t n = 0;
  {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->in.empty() || st_->in_eof || st_->closed; });
    if (st_->in.empty()) {
      if (st_->in_eof) return std::unexpected(Error(ErrEOF));
      return std::unexpected(Errorf("http2: stream closed"));
    }
    if (buf.empty()) return 0;
    std::string& front = st_->in.front();
    n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    if (front.empty()) st_->in.pop_front();
    st_->in_bytes -= n;
  }
  return n;
}

Error Writer::submit() {
  // Under session mu_.
  if (st_->submitted) return {};
  st_->submitted = true;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status_));
  for (const auto& [name, values] : header_) {
    std::string lower = lowerCase(name);
    if (hopHeader(lower) || !ValidHeaderName(name)) continue;
    for (const std::string& v : values) {
      if (ValidHeaderValue(v)) fields.emplace_back(lower, v);
    }
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // An answer with no body (a HEAD answer, or one complete and empty by now) ends the stream
  // with its HEADERS frame rather than with an empty DATA frame after it.
  bool body;
  {
    std::lock_guard lock(st_->mu);
    body = !head_ && !(st_->out_eof && st_->out.empty());
  }
  nghttp2_data_provider provider;
  provider.source.ptr = st_.get();
  provider.read_callback = Session::readOut;
  int rv = nghttp2_submit_response(session_->session_, st_->id, nva.data(), nva.size(), body ? &provider : nullptr);
  if (rv != 0) return Errorf("http2: %s", nghttp2_strerror(rv));
  return {};
}

Error Writer::Write(std::span<const uint8_t> data) {
  if (!wrote_header_) WriteHeader(kStatusOK);
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return ErrContentLength;
  written_ += static_cast<int64_t>(data.size());
  if (head_) return {};  // a HEAD answer has no body: what the handler writes is counted only
  {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->out.size() < kMaxPendingOutput || st_->closed; });
    if (st_->closed) return Errorf("http2: stream closed");
    st_->out.append(reinterpret_cast<const char*>(data.data()), data.size());
    // Once the declared length is written, the DATA frame that carries its last byte ends the
    // stream: a client holding the whole answer then has no open stream to reset (resets
    // count against the session's limit on them, and past it the connection is torn down).
    if (written_ == declared_) st_->out_eof = true;
  }
  return Flush();
}

Error Writer::Flush() {
  if (!wrote_header_) WriteHeader(kStatusOK);
  std::lock_guard lock(session_->mu_);
  if (session_->dead_) return Errorf("http2: connection closed");
  if (Error err = submit()) return err;
  bool resume;
  {
    std::lock_guard slock(st_->mu);
    resume = std::exchange(st_->deferred, false);
  }
  if (resume) nghttp2_session_resume_data(session_->session_, st_->id);
  if (!session_->flushLocked()) return Errorf("http2: connection closed");
  return {};
}

void Writer::Finish() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return;
    st_->out_eof = true;
  }
  (void)Flush();
}

}  // namespace

void ServeHTTP2(std::shared_ptr<net::Conn> conn, const HTTP2Settings& settings) {
  Session(std::move(conn), settings).Run();
}

}  // namespace base::http::internal
