// The HTTP/1.1 server: Beast parses requests and writes response headers over our net::Conn.
#include "base/http/server.h"

#include <time.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/backoff.h"
#include "base/http/http2_internal.h"
#include "base/net/conn.h"
#include "base/net/tls.h"
#include "base/sync.h"

namespace base::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Adapts a net::Conn to Beast's synchronous stream concepts. The last error of the connection is
// kept so the server can tell a time-out from a closed connection.
class ConnStream {
 public:
  explicit ConnStream(net::Conn& conn) : conn_(conn) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      Result<size_t> n = conn_.Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        last_error = n.error();
        if (Is(n.error(), ErrEOF)) {
          ec = asio::error::eof;
        } else if (net::IsTimeout(n.error())) {
          ec = asio::error::timed_out;
        } else {
          ec = asio::error::connection_aborted;
        }
        return 0;
      }
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    return read_some(buffers, ec);  // never used: Beast is always called with an error_code
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    // Gather small pieces (a header and a chunk) into one write.
    std::string joined;
    size_t total = asio::buffer_size(buffers);
    bool gather = total <= 64 * 1024;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (gather) {
        joined.append(static_cast<const char*>(b.data()), b.size());
        continue;
      }
      if (!WriteAll(b.data(), b.size(), ec)) return 0;
    }
    if (gather && !joined.empty() && !WriteAll(joined.data(), joined.size(), ec)) return 0;
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }

  Error last_error;

 private:
  bool WriteAll(const void* data, size_t n, boost::system::error_code& ec) {
    if (Error err = conn_.Write(std::span<const uint8_t>(static_cast<const uint8_t*>(data), n))) {
      last_error = err;
      ec = asio::error::connection_aborted;
      return false;
    }
    return true;
  }
  net::Conn& conn_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

struct Settings {
  std::shared_ptr<http::Handler> handler;
  Duration read_timeout, read_header_timeout, write_timeout, idle_timeout;
  size_t max_header_bytes;
  std::function<void(std::string_view)> error_log;
};

Time Later(Duration d) { return Time::FromSystem(std::chrono::system_clock::now() + d.Chrono()); }

}  // namespace

struct Server::State {
  std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  std::vector<std::shared_ptr<net::Listener>> listeners;
  struct Entry {
    std::shared_ptr<net::Conn> conn;
    bool idle = true;
    // Taken over by its handler: Shutdown does not wait for it.
    bool hijacked = false;
  };
  std::map<uint64_t, Entry> conns;
  uint64_t next_id = 0;
  base::Context base;
  CancelFunc cancel_base;
  // The connection tasks; each is counted before the lock that admits its connection is released.
  WaitGroup tasks;

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting_down;
  }
  // Marks a connection idle or active; false when it should stop (idle during shutdown).
  bool SetIdle(uint64_t id, bool idle) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    it->second.idle = idle;
    cv.notify_all();
    return !(idle && shutting_down);
  }
  void MarkHijacked(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.hijacked = true;
    cv.notify_all();
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
};

namespace {

// The request body as the handler reads it, decoded by the parser from the connection.
class BodyReader : public net::ReadCloser {
 public:
  BodyReader(Parser& parser, beast::flat_buffer& buffer, ConnStream& stream, net::Conn& conn, bool expect_continue,
             std::function<void()> on_done)
      : parser_(parser), buffer_(buffer), stream_(stream), conn_(conn), expect_continue_(expect_continue),
        on_done_(std::move(on_done)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (!valid_) return std::unexpected(NewError("http: invalid Read on closed Body"));
    if (err_) return std::unexpected(err_);
    if (parser_.is_done()) return std::unexpected(Error(ErrEOF));
    if (buf.empty()) return 0;
    if (expect_continue_) {
      expect_continue_ = false;
      continue_sent_ = true;
      if (Error err = conn_.Write("HTTP/1.1 100 Continue\r\n\r\n")) return Fail(err);
    }
    // An error that came with the last bytes handed out is reported now, before the parser,
    // which cannot go on after it, is asked again.
    if (pending_) return Fail(readError(std::exchange(pending_, {})));
    for (;;) {
      parser_.get().body().data = buf.data();
      parser_.get().body().size = buf.size();
      boost::system::error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = buf.size() - parser_.get().body().size;
      if (ec) {
        if (n > 0) {
          pending_ = ec;
          return n;
        }
        return Fail(readError(ec));
      }
      if (parser_.is_done()) Done();
      if (n > 0) return n;
      if (parser_.is_done()) return std::unexpected(Error(ErrEOF));
    }
  }
  Error Close() override { return {}; }

  // After the handler: reads what is left of a modest body so the connection can carry the next
  // request. False when the body could not be finished.
  bool Drain() {
    if (expect_continue_ && !continue_sent_) return false;  // the client may still send it
    std::vector<uint8_t> scratch(32 * 1024);
    size_t drained = 0;
    while (drained < 256 * 1024) {
      Result<size_t> n = Read(scratch);
      if (!n) return Is(n.error(), ErrEOF);
      drained += *n;
    }
    return parser_.is_done();
  }
  void Invalidate() {
    std::lock_guard lock(mu_);
    valid_ = false;
  }
  // Drops the end-of-body callback (the handler has returned).
  void Disarm() {
    std::lock_guard lock(mu_);
    on_done_ = nullptr;
  }
  bool broken() const { return static_cast<bool>(err_); }

 private:
  Error readError(boost::system::error_code ec) const {
    if (stream_.last_error && !Is(stream_.last_error, ErrEOF)) return stream_.last_error;
    if (ec == asio::error::eof || ec == bhttp::error::partial_message) return Error(ErrUnexpectedEOF);
    return Errorf("http: malformed request body: %s", ec.message());
  }
  std::unexpected<Error> Fail(Error err) {
    err_ = err;
    return std::unexpected(err);
  }
  void Done() {
    if (on_done_) {
      auto fn = std::move(on_done_);
      on_done_ = nullptr;
      fn();
    }
  }
  std::mutex mu_;
  Parser& parser_;
  beast::flat_buffer& buffer_;
  ConnStream& stream_;
  net::Conn& conn_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool valid_ = true;
  std::function<void()> on_done_;
  boost::system::error_code pending_;
  Error err_;
};

class ResponseWriterImpl : public ResponseWriter {
 public:
  ResponseWriterImpl(net::Conn& conn, ConnStream& stream, bool head, bool http11, bool keep_alive,
                     std::function<bool()> shutting_down, std::function<Result<HijackedConn>()> hijack)
      : conn_(conn), stream_(stream), head_(head), http11_(http11), keep_alive_(keep_alive),
        shutting_down_(std::move(shutting_down)), hijack_(std::move(hijack)) {}

  http::Header& Header() override { return header_; }

  Result<HijackedConn> Hijack() override {
    if (hijacked_) return std::unexpected(Error(ErrHijacked));
    Result<HijackedConn> hc = hijack_();
    if (hc) hijacked_ = true;
    return hc;
  }
  bool hijacked() const { return hijacked_; }

  void WriteHeader(int status) override {
    if (hijacked_ || wrote_header_ || status < 100 || status > 999) return;
    wrote_header_ = true;
    status_ = status;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end != nullptr && *end == '\0' && v >= 0) {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  Error Write(std::span<const uint8_t> data) override {
    if (hijacked_) return ErrHijacked;
    if (err_) return err_;
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return ErrContentLength;
    written_ += static_cast<int64_t>(data.size());
    if (head_ || data.empty()) return {};
    if (!committed_) {
      if (buffered_.empty() && data.size() >= kBufferSize) {
        // A first write of a buffer or more goes out as it is, after the header: copying it
        // into the buffer first would only double the memory a large body takes.
        if (!header_.Has("Content-Type")) {
          header_.Set("Content-Type",
                      DetectContentType(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
        }
        if (Error err = Commit(false)) return err;
        return SendBody(data);
      }
      buffered_.append(reinterpret_cast<const char*>(data.data()), data.size());
      if (buffered_.size() < kBufferSize) return {};
      return Commit(false);
    }
    return SendBody(data);
  }

  Error Flush() override {
    if (hijacked_) return ErrHijacked;
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!committed_) return Commit(false);
    return err_;
  }

  // Ends the response. Returns whether the connection may carry another request.
  bool Finish() {
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!committed_) (void)Commit(true);
    if (!err_ && chunked_) {
      boost::system::error_code ec;
      asio::write(stream_, bhttp::make_chunk_last(), ec);
      if (ec) err_ = stream_.last_error ? stream_.last_error : Error(ErrClosed);
    }
    if (declared_ >= 0 && written_ < declared_ && !head_) return false;
    return keep_alive_ && !err_;
  }
  bool keep_alive() const { return keep_alive_; }
  void set_keep_alive(bool k) { keep_alive_ = k; }

 private:
  static constexpr size_t kBufferSize = 4096;

  Error Commit(bool final) {
    committed_ = true;
    bool body_allowed = BodyAllowedForStatus(status_);
    if (shutting_down_() || !header_.Get("Connection").empty()) {
      std::string c = header_.Get("Connection");
      if (shutting_down_() || c == "close" || c == "Close") keep_alive_ = false;
    }
    bhttp::response<bhttp::empty_body> res;
    res.version(http11_ ? 11 : 10);
    res.result(static_cast<unsigned>(status_));
    std::string_view reason = StatusText(status_);
    res.reason(reason.empty() ? beast::string_view("status code " + std::to_string(status_)) : beast::string_view(reason.data(), reason.size()));
    if (body_allowed && !header_.Has("Content-Type") && !buffered_.empty()) {
      header_.Set("Content-Type", DetectContentType(buffered_));
    }
    if (!header_.Has("Date")) header_.Set("Date", FormatHTTPDate(Time::FromSystem(std::chrono::system_clock::now())));
    header_.Del("Transfer-Encoding");
    header_.Del("Connection");
    for (const auto& [name, values] : header_) {
      if (!ValidHeaderName(name)) continue;
      for (std::string v : values) {
        std::replace(v.begin(), v.end(), '\r', ' ');
        std::replace(v.begin(), v.end(), '\n', ' ');
        v.erase(std::remove(v.begin(), v.end(), '\0'), v.end());
        res.insert(beast::string_view(name), beast::string_view(v));
      }
    }
    if (body_allowed && declared_ < 0) {
      if (final) {
        if (!head_ || written_ > 0) res.content_length(static_cast<uint64_t>(written_));
      } else if (http11_) {
        chunked_ = true;
        res.chunked(true);
      } else {
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
    res.keep_alive(keep_alive_);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    boost::system::error_code ec;
    bhttp::write_header(stream_, sr, ec);
    if (ec) return err_ = stream_.last_error ? stream_.last_error : Error(ErrClosed);
    if (!buffered_.empty() && body_allowed && !head_) {
      std::string body = std::move(buffered_);
      buffered_.clear();
      return SendBody(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
    return {};
  }

  Error SendBody(std::span<const uint8_t> data) {
    if (chunked_) {
      boost::system::error_code ec;
      asio::write(stream_, bhttp::make_chunk(asio::const_buffer(data.data(), data.size())), ec);
      if (ec) return err_ = stream_.last_error ? stream_.last_error : Error(ErrClosed);
      return {};
    }
    if (Error err = conn_.Write(data)) return err_ = err;
    return {};
  }

  net::Conn& conn_;
  ConnStream& stream_;
  bool head_, http11_, keep_alive_;
  std::function<bool()> shutting_down_;
  std::function<Result<HijackedConn>()> hijack_;
  bool hijacked_ = false;
  http::Header header_;
  int status_ = kStatusOK;
  bool wrote_header_ = false, committed_ = false, chunked_ = false;
  int64_t declared_ = -1, written_ = 0;
  std::string buffered_;
  Error err_;
};

void WriteSimple(net::Conn& conn, int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
  (void)conn.Write(msg);
}

// Watches a connection while its handler runs, once the request has been read: the client
// going away cancels the request's context. The watch begins after a short delay, so a quick
// handler costs no task; a byte of a following request read meanwhile is kept.
class DisconnectWatch {
 public:
  DisconnectWatch(std::shared_ptr<net::Conn> conn, CancelFunc cancel) : conn_(std::move(conn)), cancel_(std::move(cancel)) {}
  ~DisconnectWatch() { (void)Stop(); }

  void Start() {
    if (armed_) return;
    armed_ = true;
    (void)conn_->SetReadDeadline(Time());
    auto [tctx, tcancel] = WithTimeout(Background(), kMillisecond * 20);
    timer_cancel_ = tcancel;
    stop_ = AfterFunc(tctx, [conn = conn_, cancel = cancel_, s = state_] {
      {
        std::lock_guard lock(s->mu);
        if (s->stopping) return;
        s->reading = true;
      }
      uint8_t b = 0;
      Result<size_t> n = conn->Read(std::span<uint8_t>(&b, 1));
      {
        std::lock_guard lock(s->mu);
        if (n && *n == 1) {
          s->byte = b;
          s->got = true;
        } else if (!s->stopping) {
          cancel();
        }
      }
      s->done.Send(1);
    });
  }

  // Ends the watch; returns the byte read meanwhile, if any.
  std::optional<uint8_t> Stop() {
    if (!armed_) return std::nullopt;
    armed_ = false;
    stop_();
    timer_cancel_();
    bool reading;
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
      reading = state_->reading;
    }
    if (reading) {
      (void)conn_->SetReadDeadline(Time::FromUnix(1, 0));
      (void)state_->done.Recv();
    }
    std::lock_guard lock(state_->mu);
    if (!state_->got) return std::nullopt;
    return state_->byte;
  }

 private:
  struct State {
    std::mutex mu;
    bool stopping = false, reading = false, got = false;
    uint8_t byte = 0;
    Chan<int> done{1};
  };
  std::shared_ptr<net::Conn> conn_;
  CancelFunc cancel_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool armed_ = false;
  StopFunc stop_;
  CancelFunc timer_cancel_;
};

// Ends a connection so that the last response reaches the client: the sending side is shut
// first and what the client still sends is read and dropped for a moment, since closing with
// unread data would reset the connection and could discard the response at the client.
void CloseGently(net::Conn& conn) {
  if (!conn.CloseWrite()) {
    (void)conn.SetReadDeadline(Later(kMillisecond * 500));
    std::vector<uint8_t> scratch(16 * 1024);
    size_t drained = 0;
    while (drained < 256 * 1024) {
      Result<size_t> n = conn.Read(scratch);
      if (!n) break;
      drained += *n;
    }
  }
  (void)conn.Close();
}

// One connection's requests, served one after the other in stages: wait for the next request,
// read its header, turn it into a Request, run the handler and finish the answer.
class ConnServer {
 public:
  ConnServer(std::shared_ptr<Server::State> st, std::shared_ptr<const Settings> cfg, std::shared_ptr<net::Conn> conn,
             uint64_t id)
      : st_(std::move(st)), cfg_(std::move(cfg)), conn_(std::move(conn)), id_(id), stream_(*conn_) {
    header_timeout_ = cfg_->read_header_timeout > Duration() ? cfg_->read_header_timeout : cfg_->read_timeout;
    idle_timeout_ = cfg_->idle_timeout > Duration() ? cfg_->idle_timeout : cfg_->read_timeout;
    remote_ = conn_->RemoteAddr().String();
    if (remote_.empty()) remote_ = conn_->LocalAddr().String();
  }

  void Run() {
    if (auto* tls = dynamic_cast<net::TLSConn*>(conn_.get())) {
      // The handshake decides the protocol: HTTP/2 when ALPN chose "h2".
      base::Context hctx = Background();
      CancelFunc hcancel = [] {};
      if (header_timeout_ > Duration()) std::tie(hctx, hcancel) = WithTimeout(Background(), header_timeout_);
      Error err = tls->Handshake(hctx);
      hcancel();
      if (err) {
        (void)conn_->Close();
        st_->Remove(id_);
        return;
      }
      if (tls->NegotiatedProtocol() == "h2") {
        (void)st_->SetIdle(id_, false);
        internal::ServeHTTP2(conn_, {.handler = cfg_->handler,
                                     .base = st_->base,
                                     .remote_addr = remote_,
                                     .tls = ConnectionState{tls->ServerName(), "h2"},
                                     .error_log = cfg_->error_log});
        st_->Remove(id_);
        return;
      }
    }
    for (bool first = true;; first = false) {
      if (!awaitRequest(first)) break;
      Parser parser;
      if (!readHeader(parser)) break;
      std::optional<Request> req = buildRequest(parser);
      if (!req) break;
      if (!serve(parser, *req)) break;
      (void)conn_->SetWriteDeadline(Time());
      if (!st_->SetIdle(id_, true)) break;
    }
    if (hijacked_) {
      // The handler owns the connection now.
    } else if (unread_) {
      CloseGently(*conn_);
    } else {
      (void)conn_->Close();
    }
    st_->Remove(id_);
  }

 private:
  Time headerDeadline() const { return header_timeout_ > Duration() ? Later(header_timeout_) : Time(); }

  // Waits while idle for the first byte of the next request and marks the connection active.
  bool awaitRequest(bool first) {
    Time header_deadline = headerDeadline();
    if (buffer_.size() == 0) {
      Duration wait = first ? header_timeout_ : idle_timeout_;
      (void)conn_->SetReadDeadline(wait > Duration() ? Later(wait) : Time());
      auto space = buffer_.prepare(4096);
      Result<size_t> n = conn_->Read(std::span<uint8_t>(static_cast<uint8_t*>(space.data()), space.size()));
      if (!n) return false;  // the client left, the wait timed out, or the server is closing
      buffer_.commit(*n);
      if (!first) header_deadline = headerDeadline();
    }
    if (!st_->SetIdle(id_, false)) return false;
    request_start_ = Time::FromSystem(std::chrono::system_clock::now());
    (void)conn_->SetReadDeadline(header_deadline);
    return true;
  }

  // Reads the request header; a refused one is answered (431, 400) and ends the connection.
  bool readHeader(Parser& parser) {
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(cfg_->max_header_bytes, UINT32_MAX)));
    // No limit on request bodies (handlers bound what they read). Beast 1.74 compares the
    // Content-Length with an empty optional as "over the limit", so the largest value is used.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    bhttp::read_header(stream_, buffer_, parser, ec);
    if (!ec) {
      (void)conn_->SetReadDeadline(cfg_->read_timeout > Duration() ? request_start_.Add(cfg_->read_timeout) : Time());
      (void)conn_->SetWriteDeadline(cfg_->write_timeout > Duration() ? Later(cfg_->write_timeout) : Time());
      return true;
    }
    unread_ = true;
    if (ec == bhttp::error::header_limit) {
      WriteSimple(*conn_, kStatusRequestHeaderFieldsTooLarge, "");
    } else if (ec != asio::error::eof && ec != bhttp::error::end_of_stream && ec != asio::error::timed_out &&
               ec != asio::error::connection_aborted && ec != bhttp::error::partial_message) {
      WriteSimple(*conn_, kStatusBadRequest, ec.message());
    }
    return false;
  }

  // The Request of a parsed header, or nothing after answering 400 for a bad target or header.
  std::optional<Request> buildRequest(Parser& parser) {
    auto& msg = parser.get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.RequestURI = std::string(msg.target());
    req.Proto = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    req.RemoteAddr = remote_;
    if (auto* tls = dynamic_cast<net::TLSConn*>(conn_.get())) {
      req.TLS = ConnectionState{tls->ServerName(), tls->NegotiatedProtocol()};
    }
    auto url = req.Method == "CONNECT" && !req.RequestURI.starts_with('/') ? Parse("http://" + req.RequestURI)
                                                                            : ParseRequestURI(req.RequestURI);
    if (!url) {
      unread_ = true;
      WriteSimple(*conn_, kStatusBadRequest, "malformed request target");
      return std::nullopt;
    }
    req.URL = std::move(*url);
    bool bad_header = false;
    for (const auto& field : msg) {
      std::string_view name(field.name_string().data(), field.name_string().size());
      if (!ValidHeaderName(name)) bad_header = true;
      req.Header.Add(name, std::string(field.value()));
    }
    std::vector<std::string> hosts = req.Header.Values("Host");
    if (bad_header || hosts.size() > 1 || (msg.version() == 11 && hosts.empty())) {
      unread_ = true;
      WriteSimple(*conn_, kStatusBadRequest, hosts.empty() ? "missing required Host header" : "invalid header");
      return std::nullopt;
    }
    req.Host = hosts.empty() ? req.URL.Host : hosts.front();
    req.Header.Del("Host");
    if (msg.chunked()) {
      req.ContentLength = -1;
    } else if (auto cl = parser.content_length()) {
      req.ContentLength = static_cast<int64_t>(*cl);
    }
    return req;
  }

  // Runs the handler with the body and a watch for the client going away, then finishes the
  // answer. False when the connection cannot carry another request.
  bool serve(Parser& parser, Request& req) {
    auto& msg = parser.get();
    std::string expect = req.Header.Get("Expect");
    bool expect_continue = msg.version() == 11 && (expect == "100-continue" || expect == "100-Continue");
    auto [rctx, rcancel] = WithCancel(st_->base);
    req.Context = rctx;
    DisconnectWatch watch(conn_, rcancel);
    bool can_watch = buffer_.size() == 0;
    auto body = std::make_shared<BodyReader>(parser, buffer_, stream_, *conn_, expect_continue && !parser.is_done(),
                                             [&watch, this] {
                                               if (buffer_.size() == 0) watch.Start();
                                             });
    req.Body = body;
    if (parser.is_done() && can_watch) watch.Start();

    auto hijack = [this, &watch]() -> Result<HijackedConn> {
      HijackedConn hc{conn_, {}};
      auto data = buffer_.data();
      hc.Buffered.assign(static_cast<const char*>(data.data()), data.size());
      buffer_.consume(buffer_.size());
      if (std::optional<uint8_t> b = watch.Stop()) hc.Buffered.push_back(static_cast<char>(*b));
      (void)conn_->SetDeadline(Time());
      hijacked_ = true;
      st_->MarkHijacked(id_);
      return hc;
    };
    ResponseWriterImpl w(*conn_, stream_, req.Method == "HEAD", msg.version() == 11, msg.keep_alive(),
                         [st = st_] { return st->ShuttingDown(); }, hijack);
    bool panicked = false;
    try {
      cfg_->handler->ServeHTTP(w, req);
    } catch (const std::exception& e) {
      panicked = true;
      if (cfg_->error_log) cfg_->error_log(Sprintf("http: panic serving %s: %s", remote_, e.what()));
    } catch (...) {
      panicked = true;
    }
    body->Disarm();
    if (hijacked_) {
      rcancel();
      body->Invalidate();
      return false;
    }
    if (std::optional<uint8_t> b = watch.Stop()) {
      auto space = buffer_.prepare(1);
      *static_cast<uint8_t*>(space.data()) = *b;
      buffer_.commit(1);
    }
    rcancel();
    if (panicked) {
      unread_ = true;
      body->Invalidate();
      return false;  // Go's behaviour: the connection is dropped
    }
    bool keep = w.Finish();
    bool drained = keep && body->Drain();
    body->Invalidate();
    if (!keep || !drained || body->broken()) {
      unread_ = unread_ || !parser.is_done() || buffer_.size() > 0;
      return false;
    }
    return true;
  }

  std::shared_ptr<Server::State> st_;
  std::shared_ptr<const Settings> cfg_;
  std::shared_ptr<net::Conn> conn_;
  uint64_t id_;
  ConnStream stream_;
  beast::flat_buffer buffer_;
  Duration header_timeout_, idle_timeout_;
  std::string remote_;
  Time request_start_;
  bool hijacked_ = false;
  bool unread_ = false;  // the client may have sent bytes this side has not read
};

void ServeConn(std::shared_ptr<Server::State> st, std::shared_ptr<const Settings> cfg,
               std::shared_ptr<net::Conn> conn, uint64_t id) {
  ConnServer(std::move(st), std::move(cfg), std::move(conn), id).Run();
}

bool TemporaryAcceptError(const Error& err) {
  int e = ErrnoOf(err);
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EAGAIN || e == EINTR;
}

}  // namespace

Server::Server(std::shared_ptr<http::Handler> handler) : Handler(std::move(handler)), state_(std::make_shared<State>()) {}

Server::~Server() {
  (void)Close();
  // Every connection is closed and every request's context ended: the tasks end promptly, and
  // none outlives the server (nor the process, when the server lives until it exits).
  state_->tasks.Wait();
}

Error Server::Serve(std::shared_ptr<net::Listener> l) {
  // The server object may go away while this loop still runs: it keeps its own reference.
  std::shared_ptr<State> st = state_;
  auto cfg = std::make_shared<Settings>();
  cfg->handler = Handler ? Handler : MakeHandler(NotFound);
  cfg->read_timeout = ReadTimeout;
  cfg->read_header_timeout = ReadHeaderTimeout;
  cfg->write_timeout = WriteTimeout;
  cfg->idle_timeout = IdleTimeout;
  cfg->max_header_bytes = MaxHeaderBytes > 0 ? MaxHeaderBytes : (1 << 20);
  cfg->error_log = ErrorLog;
  {
    std::lock_guard lock(st->mu);
    if (st->shutting_down) {
      (void)l->Close();
      return ErrServerClosed;
    }
    if (!st->cancel_base) std::tie(st->base, st->cancel_base) = WithCancel(BaseContext);
    st->listeners.push_back(l);
  }
  Duration backoff;
  for (;;) {
    Result<std::shared_ptr<net::Conn>> c = l->Accept();
    if (!c) {
      if (st->ShuttingDown()) return ErrServerClosed;
      if (TemporaryAcceptError(c.error())) {
        backoff = Backoff{.Initial = kMillisecond * 5, .Max = kSecond}.Next(backoff);
        if (cfg->error_log) cfg->error_log(Sprintf("http: Accept error: %v; retrying in %v", c.error(), backoff));
        std::this_thread::sleep_for(backoff.Chrono());
        continue;
      }
      (void)l->Close();
      return c.error();
    }
    backoff = Duration();
    uint64_t id;
    {
      std::lock_guard lock(st->mu);
      if (st->shutting_down) {
        (void)(*c)->Close();
        continue;
      }
      id = st->next_id++;
      st->conns[id] = State::Entry{*c, true};
      // Started under the lock, so that Close and the destructor's wait see every task. The
      // task holds no reference to the state beyond its function, which ends before it is
      // counted out; the server's own reference keeps the state until its tasks are done.
      st->tasks.Go("http-conn", [st, cfg, conn = *c, id] { ServeConn(st, cfg, conn, id); });
    }
  }
}

Error Server::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<net::Listener>> listeners;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down = true;
    listeners.swap(state_->listeners);
  }
  for (auto& l : listeners) (void)l->Close();
  for (;;) {
    std::vector<std::shared_ptr<net::Conn>> idle;
    {
      std::unique_lock lock(state_->mu);
      bool only_hijacked = true;
      for (auto& [id, e] : state_->conns) {
        if (e.idle && !e.hijacked) idle.push_back(e.conn);
        only_hijacked = only_hijacked && e.hijacked;
      }
      if (only_hijacked) {
        // Connections taken over are not waited for; they are closed so that their handlers,
        // which run on the server's tasks, end.
        for (auto& [id, e] : state_->conns) idle.push_back(e.conn);
        lock.unlock();
        for (auto& c : idle) (void)c->Close();
        break;
      }
      if (idle.empty()) state_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    for (auto& c : idle) (void)c->Close();
    if (Error err = ctx.Err()) {
      (void)Close();
      return err;
    }
  }
  // Every connection has been removed; what is left of their tasks does not block.
  state_->tasks.Wait();
  return {};
}

Error Server::Close() {
  std::vector<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::shared_ptr<net::Conn>> conns;
  CancelFunc cancel;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down = true;
    listeners.swap(state_->listeners);
    for (auto& [id, e] : state_->conns) conns.push_back(e.conn);
    cancel = state_->cancel_base;
  }
  for (auto& l : listeners) (void)l->Close();
  for (auto& c : conns) (void)c->Close();
  if (cancel) cancel();
  return {};
}

ServeScope::ServeScope(std::shared_ptr<Server> server, std::shared_ptr<net::Listener> l,
                       std::string_view name, Duration grace)
    : server_(std::move(server)), grace_(grace) {
  serving_.Go(name, [server = server_, l = std::move(l)] { (void)server->Serve(l); });
}

ServeScope::~ServeScope() {
  auto [ctx, cancel] = WithTimeout(Background(), grace_);
  (void)server_->Shutdown(ctx);
  cancel();
  (void)server_->Close();
  serving_.Wait();
}

}  // namespace base::http
