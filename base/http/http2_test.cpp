#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/http/http2_internal.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/sync.h"

namespace base::http::internal {
namespace {

using namespace std::chrono_literals;

// A bare HTTP/2 client that takes the server's frames one at a time, the way a client sees them
// when each arrives on its own, and notes each stream's frames ("H", "D5", "*" for END_STREAM).
class FrameClient {
 public:
  struct Answer {
    std::string frames, body;
    int64_t declared = -1;  // the answer's content-length
    bool closed = false, reset = false;
  };

  explicit FrameClient(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {
    (void)conn_->SetDeadline(Time::FromSystem(std::chrono::system_clock::now() + 60s));
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~FrameClient() { nghttp2_session_del(session_); }

  // Sends the requests together and takes frames until each one's stream has closed. With
  // resetWhenWhole, a stream whose declared body is all here while it is still open is reset
  // (STREAM_CLOSED), as libcurl does once it holds the whole answer.
  Result<std::vector<Answer>> Exchange(const std::string& method, const std::vector<std::string>& paths,
                                       bool resetWhenWhole = false) {
    std::vector<int32_t> ids;
    for (const std::string& path : paths) {
      nghttp2_nv nva[] = {nv(":method", method), nv(":scheme", "https"), nv(":authority", "h2.test"),
                          nv(":path", path)};
      int32_t id = nghttp2_submit_request(session_, nullptr, nva, 4, nullptr, nullptr);
      if (id < 0) return std::unexpected(Errorf("submit: %s", nghttp2_strerror(id)));
      ids.push_back(id);
      answers_[id];
    }
    for (;;) {
      if (Error err = send()) return std::unexpected(err);
      if (std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return answers_[id].closed; })) break;
      if (goaway_) return std::unexpected(Errorf("GOAWAY (error code %d)", goaway_code_));
      if (Error err = readFrame()) return std::unexpected(err);
      for (int32_t id : ids) {
        Answer& a = answers_[id];
        if (resetWhenWhole && !a.closed && !a.reset && a.declared >= 0 &&
            static_cast<int64_t>(a.body.size()) == a.declared) {
          a.reset = true;
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
        }
      }
    }
    std::vector<Answer> out;
    for (int32_t id : ids) {
      out.push_back(std::move(answers_[id]));
      answers_.erase(id);
    }
    return out;
  }
  Result<Answer> Get(const std::string& method, const std::string& path) {
    auto answers = Exchange(method, {path});
    if (!answers) return std::unexpected(answers.error());
    return answers->front();
  }

 private:
  // nghttp2 copies the fields when the request is submitted.
  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  Error send() {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Errorf("send: %s", nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) return {};
      if (Error err = conn_->Write(std::span<const uint8_t>(data, static_cast<size_t>(n)))) return err;
    }
  }

  Error readFrame() {
    std::vector<uint8_t> frame(9);
    if (Error err = net::ReadFull(*conn_, frame)) return err;
    size_t length = (size_t{frame[0]} << 16) | (size_t{frame[1]} << 8) | frame[2];
    frame.resize(9 + length);
    if (Error err = net::ReadFull(*conn_, std::span(frame).subspan(9))) return err;
    ssize_t rv = nghttp2_session_mem_recv(session_, frame.data(), frame.size());
    if (rv < 0) return Errorf("recv: %s", nghttp2_strerror(static_cast<int>(rv)));
    return {};
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<FrameClient*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c->goaway_ = true;
      c->goaway_code_ = static_cast<int>(frame->goaway.error_code);
      return 0;
    }
    auto it = c->answers_.find(frame->hd.stream_id);
    if (it == c->answers_.end()) return 0;
    std::string f;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      f = "H";
    } else if (frame->hd.type == NGHTTP2_DATA) {
      f = "D" + std::to_string(frame->hd.length);
    } else {
      return 0;
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) f += "*";
    std::string& frames = it->second.frames;
    frames += (frames.empty() ? "" : " ") + f;
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<FrameClient*>(user);
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == "content-length") {
      c->answers_[frame->hd.stream_id].declared = std::stoll(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    static_cast<FrameClient*>(user)->answers_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<FrameClient*>(user)->answers_[id].closed = true;
    return 0;
  }

  std::shared_ptr<net::Conn> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Answer> answers_;
  bool goaway_ = false;
  int goaway_code_ = 0;
};

// ServeHTTP2 on one loopback connection, with a client for it.
class HTTP2Test : public ::testing::Test {
 protected:
  void Serve(std::function<void(ResponseWriter&, Request&)> fn) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    auto c = net::Dial("tcp", (*l)->Addr().String());
    ASSERT_TRUE(c.has_value());
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    client_ = std::make_unique<FrameClient>(*c);
    HTTP2Settings settings{.handler = MakeHandler(std::move(fn)), .base = Background(), .remote_addr = "127.0.0.1:1"};
    tasks_.Go("h2-serve", [conn = server_, settings] { ServeHTTP2(conn, settings); });
  }
  void TearDown() override {
    if (server_) (void)server_->Close();
    tasks_.Wait();
  }
  std::shared_ptr<net::Conn> server_;
  std::unique_ptr<FrameClient> client_;
  WaitGroup tasks_;
};

// An answer's stream ends with its last byte: with the DATA frame that completes the declared
// length, or with the HEADERS frame when there is no body, not with an empty DATA frame after.
TEST_F(HTTP2Test, TheStreamEndsWithTheAnswersLastFrame) {
  Chan<Error> overrun(4);
  Serve([&overrun](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/declared") {
      w.Header().Set("Content-Length", "5");
      (void)w.Write("hel");
      (void)w.Write("lo");
      overrun.TrySend(w.Write("!"));
    } else if (r.URL.Path == "/declared-empty") {
      w.Header().Set("Content-Length", "0");
    } else if (r.URL.Path == "/undeclared") {
      (void)w.Write("hello");
    }
  });
  struct Case {
    std::string method, path, frames, body;
  } cases[] = {
      {"GET", "/declared", "H D3 D2*", "hello"},
      {"HEAD", "/declared", "H*", ""},
      {"GET", "/declared-empty", "H*", ""},
      {"GET", "/silent", "H*", ""},
      // Without a declared length the end comes when the handler returns.
      {"GET", "/undeclared", "H D5 D0*", "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = client_->Get(c.method, c.path);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->frames, c.frames);
    EXPECT_EQ(a->body, c.body);
  }
  for (int i = 0; i < 2; ++i) {
    auto err = overrun.RecvTimeout(kSecond * 10);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Is(*err, ErrContentLength)) << err->Message();
  }
}

// Many requests on one connection (ten at a time) from a client that resets each stream it holds
// the whole answer of, as libcurl does: resets of streams the server had not ended yet ran into
// the session's limit on resets (1,000, then 33 a second), and the connection was torn down with
// a GOAWAY that the client reported as a framing error. The handlers run on threads that are
// used again, not on one started per request.
TEST_F(HTTP2Test, ManyRequestsKeepTheirConnection) {
  struct Threads {
    std::mutex mu;
    std::set<pid_t> ids;
  };
  auto threads = std::make_shared<Threads>();
  Serve([threads](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(threads->mu);
      threads->ids.insert(gettid());
    }
    w.Header().Set("Content-Length", "5");
    (void)w.Write("hello");
  });
  const std::vector<std::string> paths(10, "/");
  for (int i = 0; i < 120; ++i) {
    auto answers = client_->Exchange("GET", paths, true);
    ASSERT_TRUE(answers.has_value()) << "round " << i << ": " << answers.error().Message();
    for (const auto& a : *answers) {
      ASSERT_EQ(a.body, "hello") << "round " << i;
      ASSERT_FALSE(a.reset) << "round " << i << ": the answer was whole, its stream still open";
    }
  }
  // The handlers run on pooled threads, not one each: the pool keeps at most 8 idle, so a round of
  // 10 may start a couple afresh, but nowhere near one thread per request.
  std::lock_guard lock(threads->mu);
  EXPECT_LT(threads->ids.size(), 400u);
}

}  // namespace
}  // namespace base::http::internal
