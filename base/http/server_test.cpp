/*
 * Drives the HTTP server over real loopback TCP connections with hand-written request bytes. Each
 * test sets server fields and routes, calls Start to run Serve on a task, then talks through
 * Connect or RoundTrip. Settings and routes come before Start because Serve reads its settings
 * when it starts. Handlers and test bodies meet through channels, so the tests wait for events
 * instead of sleeping. TearDown closes the server and collects the result of Serve if the test has
 * not done so.
 */
#include "base/http/server.h"

#include <array>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/socket.h"
#include "base/sync.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void Start() {
    // Port 0 lets the system choose a free port, so the real address has to be read back from the
    // listener before a client can dial.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr_ = (*l)->Addr().String();
    server_.Handler = mux_;
    serve_done_ = Chan<Error>(1);
    // The task uses server_ through this, so the fixture must outlive it. The result goes to a
    // copy of the channel handle, where ServeResult picks it up.
    Go("serve", [this, l = *l, done = serve_done_] { done.Send(server_.Serve(l)); });
  }
  // Close makes Serve return. Waiting for that result here keeps the serving task from running on
  // into the destruction of the fixture.
  void TearDown() override {
    (void)server_.Close();
    if (!served_) (void)ServeResult();
  }
  // What Serve returned (waits for it).
  Result<Error> ServeResult() {
    // Set before the wait, so TearDown does not wait a second time for a result that is sent once.
    served_ = true;
    return serve_done_.RecvTimeout(kSecond * 5);
  }
  // Whether a test has already taken the result of Serve.
  bool served_ = false;

  std::shared_ptr<net::Conn> Connect() {
    auto c = net::Dial("tcp", addr_);
    EXPECT_TRUE(c.has_value());
    (void)(*c)->SetDeadline(Time::FromSystem(std::chrono::system_clock::now() + 10s));
    // The ten-second deadline set above bounds the reads and writes of the test, so a server that
    // never answers shows up as an error and not as a hang.
    return *c;
  }
  // Sends raw request bytes and reads everything until the server closes the connection.
  std::string RoundTrip(std::string_view raw) {
    // The last request in raw has to make the server close, for example with Connection: close.
    // Otherwise ReadAll runs into the deadline from Connect and the text returned starts with
    // "error: ".
    auto c = Connect();
    EXPECT_FALSE(c->Write(raw));
    auto got = net::ReadAll(*c);
    return got ? *got : "error: " + got.error().Message();
  }

  std::shared_ptr<ServeMux> mux_ = std::make_shared<ServeMux>();
  Server server_;
  std::string addr_;
  Chan<Error> serve_done_;
};

// Six requests go out in one write, and the replies must come back complete and in the same order
// on one connection. Only the last asks to close, so the 405 and 301 in between must leave the
// connection usable.
TEST_F(ServerTest, KeepAlivePipelinedRequestsRoutingAndErrors) {
  ASSERT_FALSE(mux_->HandleFunc("GET /items/{id}", [](ResponseWriter& w, Request& r) {
    (void)w.Write("item " + r.PathValue("id") + " host " + r.Host);
  }));
  ASSERT_FALSE(mux_->HandleFunc("POST /echo", [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/octet-stream");
    // Sees the decoded body: the chunks of 5 and 6 bytes arrive as the 11 bytes "hello world",
    // without the size lines.
    auto body = net::ReadAll(*r.Body);
    (void)w.Write(body ? *body : body.error().Message());
  }));
  ASSERT_FALSE(mux_->HandleFunc("/files/{path...}", [](ResponseWriter& w, Request& r) {
    (void)w.Write("file " + r.PathValue("path"));
  }));
  Start();
  std::string got = RoundTrip(
      "GET /items/42 HTTP/1.1\r\nHost: example.test\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
      "GET /files/a/b%20c HTTP/1.1\r\nHost: x\r\n\r\n"
      "DELETE /items/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /a/../items/7 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t pos = 0;
  // Searches from the end of the previous match, which turns the calls below into a check of order
  // as well as presence. A miss leaves pos alone, so later checks still run.
  auto next = [&](std::string_view needle) {
    size_t at = got.find(needle, pos);
    EXPECT_NE(at, std::string::npos) << "missing " << needle << " in:\n" << got;
    if (at != std::string::npos) pos = at + needle.size();
  };
  next("HTTP/1.1 200 OK\r\n");
  // "item 42" is 7 bytes, " host " is 6 and "example.test" is 12, which makes 25. The handler
  // never set the length, so the server worked it out.
  next("Content-Length: 25\r\n");
  next("\r\nitem 42 host example.test");
  next("HTTP/1.1 200 OK\r\n");
  next("\r\n\r\nhello world");
  // The rest-of-path wildcard takes both segments, and %20 reaches the handler as a blank.
  next("\r\n\r\nfile a/b c");
  next("HTTP/1.1 405 Method Not Allowed\r\n");
  // A route registered for GET also serves HEAD, so both are listed for the refused DELETE.
  next("Allow: GET, HEAD\r\n");
  next("HTTP/1.1 301 Moved Permanently\r\n");
  // The path with ".." is not routed directly. The client is sent to the cleaned path.
  next("Location: /items/7\r\n");
  next("HTTP/1.1 404 Not Found\r\n");
  next("404 page not found\n");
  // No seventh status line may follow, so none of the body bytes was taken for a request.
  EXPECT_EQ(got.find("HTTP/1.1", pos), std::string::npos);
}

// Covers how the body is framed: chunks for a large body of unknown length, a length declared by
// the handler, and a status that allows no body.
TEST_F(ServerTest, LargeResponsesAreChunkedAndFlushed) {
  ASSERT_FALSE(mux_->HandleFunc("/big", [](ResponseWriter& w, Request&) {
    (void)w.Write(std::string(10000, 'a'));
    (void)w.Write(std::string(10, 'b'));
  }));
  ASSERT_FALSE(mux_->HandleFunc("/declared", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "3");
    // Seven bytes do not fit the declared three. The write is refused as a whole, so the "abc"
    // that follows still fills the length exactly.
    EXPECT_TRUE(Is(w.Write("toolong"), ErrContentLength));
    (void)w.Write("abc");
  }));
  ASSERT_FALSE(mux_->HandleFunc("/none", [](ResponseWriter& w, Request&) {
    w.WriteHeader(kStatusNoContent);
    EXPECT_TRUE(Is(w.Write("x"), ErrBodyNotAllowed));
  }));
  Start();
  std::string big = RoundTrip("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(big.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(big.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // The zero-size chunk marks a complete body. Without it a client could not tell the end from a
  // broken connection.
  EXPECT_TRUE(big.ends_with("\r\n0\r\n\r\n")) << big.substr(big.size() - 20);
  std::string declared = RoundTrip("GET /declared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(declared.ends_with("Content-Length: 3\r\n\r\nabc") || declared.ends_with("\r\n\r\nabc")) << declared;
  std::string none = RoundTrip("GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(none.starts_with("HTTP/1.1 204 No Content\r\n"));
  // A 204 has no body, so it must not announce a length either.
  EXPECT_EQ(none.find("Content-Length"), std::string::npos);
}

// The five good bytes and the broken chunk size are available together. The reader must get the
// data first and the error on a later read, so that neither hides the other.
TEST_F(ServerTest, BodyErrorAfterDataIsReportedOnTheNextRead) {
  Chan<std::string> seen(1);
  ASSERT_FALSE(mux_->HandleFunc("POST /body", [&](ResponseWriter& w, Request& r) {
    std::string data, outcome = "no error";
    std::array<uint8_t, 64> buf;
    // The bound keeps a body that never reports an end or an error from looping forever.
    for (int reads = 0; reads < 10; ++reads) {
      auto n = r.Body->Read(buf);
      if (!n) {
        outcome = n.error().Message();
        break;
      }
      data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    seen.Send(data + "|" + outcome);
    (void)w.Write("done");
  }));
  Start();
  // A good chunk followed by a chunk size that is not hexadecimal, in one segment.
  (void)RoundTrip("POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n\r\n");
  auto got = seen.RecvTimeout(kSecond * 5);
  ASSERT_TRUE(got.has_value());
  // Only the start is compared, which leaves room for detail after the message.
  EXPECT_TRUE(got->starts_with("hello|http: malformed request body")) << *got;
}

TEST_F(ServerTest, RefusesOversizedAndSlowHeaders) {
  server_.MaxHeaderBytes = 1024;
  // Applies to all three requests below, but only the second is slow enough to reach it.
  server_.ReadHeaderTimeout = kMillisecond * 100;
  Start();
  // The X-Big value alone is four times the limit of 1024 bytes.
  std::string big = RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'x') + "\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << big;

  auto start = std::chrono::steady_clock::now();
  std::string slow = RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  EXPECT_EQ(slow, "");  // closed without an answer
  auto took = std::chrono::steady_clock::now() - start;
  // A little under the 100 ms setting, to allow for timer and clock rounding. The upper bound
  // stays far below the ten-second client deadline, so that deadline cannot be what ended the
  // read.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 3s);

  // HTTP/1.1 requires a Host header, so a header block without one is a bad request.
  std::string bad = RoundTrip("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  server_.IdleTimeout = kMillisecond * 50;
  ASSERT_FALSE(mux_->HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  Start();
  auto c = Connect();
  ASSERT_FALSE(c->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = net::ReadAll(*c);  // ends when the idle time-out closes the connection
  // A value rather than an error means the server ended the connection in an orderly way, before
  // the client deadline.
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ends_with("\r\n\r\nok"));
}

// One connection is held inside a handler and one never sends anything. Shutdown must treat them
// differently: wait for the first, close the second.
TEST_F(ServerTest, GracefulShutdownLetsInFlightRequestFinish) {
  Chan<int> entered(1), release(1);
  ASSERT_FALSE(mux_->HandleFunc("/slow", [&](ResponseWriter& w, Request&) {
    entered.Send(1);
    (void)release.Recv();
    (void)w.Write("finished");
  }));
  Start();
  auto busy = Connect();
  auto idle = Connect();
  ASSERT_FALSE(busy->Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waits until the handler runs. Shutdown could otherwise see this connection before its request
  // and close it as idle.
  ASSERT_TRUE(entered.Recv().has_value());

  Chan<Error> shutdown_done(1);
  // Shutdown blocks until the handler is released, and this test does the releasing, so it needs a
  // task of its own.
  Go("shutdown", [&] {
    auto [ctx, cancel] = WithTimeout(Background(), kSecond * 10);
    shutdown_done.Send(server_.Shutdown(ctx));
    cancel();
  });
  // Serve returns at once, the idle connection is closed, new connections are refused.
  auto served = ServeResult();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(Is(*served, ErrServerClosed));
  auto idle_read = net::ReadAll(*idle);
  // End of stream without a byte: an idle connection gets no response when it is closed.
  EXPECT_TRUE(idle_read.has_value() && idle_read->empty());
  EXPECT_FALSE(net::Dial("tcp", addr_).has_value());
  EXPECT_FALSE(shutdown_done.TryRecv().has_value());  // still waiting for the request

  release.Send(1);
  auto got = net::ReadAll(*busy);
  ASSERT_TRUE(got.has_value());
  // The response in flight tells the client not to reuse the connection, although the request did
  // not ask for that.
  EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(got->ends_with("finished"));
  auto shut = shutdown_done.RecvTimeout(kSecond * 5);
  ASSERT_TRUE(shut.has_value());
  EXPECT_FALSE(*shut);
}

// The handler waits for nothing but its request context, so it can end only if the server cancels
// that context after the grace period of 50 ms.
TEST_F(ServerTest, ShutdownGracePeriodEndsStuckRequests) {
  Chan<int> entered(1);
  Chan<Error> handler_ctx(1);
  ASSERT_FALSE(mux_->HandleFunc("/stuck", [&](ResponseWriter&, Request& r) {
    entered.Send(1);
    r.Context.Done().Wait();
    handler_ctx.Send(r.Context.Err());
  }));
  Start();
  auto c = Connect();
  ASSERT_FALSE(c->Write("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.Recv().has_value());
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 50);
  Error err = server_.Shutdown(ctx);
  cancel();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  auto cerr = handler_ctx.RecvTimeout(kSecond * 5);
  ASSERT_TRUE(cerr.has_value());
  // The two errors differ on purpose: the caller of Shutdown sees its own deadline, while the
  // handler sees a cancellation.
  EXPECT_TRUE(Is(*cerr, ErrCanceled));
}

// A handler takes its connection over after an upgrade request: bytes the client sent with the
// request come first, the server writes nothing more, and Shutdown closes the connection rather
// than waiting for it.
TEST_F(ServerTest, HijackHandsOverTheConnectionWithItsBufferedBytes) {
  Chan<std::string> outcome(1);
  ASSERT_FALSE(mux_->HandleFunc("/up", [&](ResponseWriter& w, Request&) {
    // Set before the take-over to show that headers prepared on the writer are not sent
    // afterwards.
    w.Header().Set("X-Dropped", "1");
    auto hc = w.Hijack();
    if (!hc) {
      outcome.Send("hijack: " + hc.error().Message());
      return;
    }
    // Collects the findings as text, because the comparison is made by the test body once the
    // handler is done.
    std::string report = "buffered=" + hc->Buffered;
    report += Is(w.Write("late"), ErrHijacked) ? " write-refused" : " write-allowed";
    report += Is(w.Hijack().error(), ErrHijacked) ? " once" : " twice";
    (void)hc->Conn->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n" + hc->Buffered);
    std::array<uint8_t, 64> buf;
    for (;;) {  // echo until the peer or the server's shutdown ends it
      auto n = hc->Conn->Read(buf);
      if (!n) break;
      (void)hc->Conn->Write(std::span<const uint8_t>(buf.data(), *n));
    }
    (void)hc->Conn->Close();
    outcome.Send(report);
  }));
  Start();
  auto c = Connect();
  ASSERT_FALSE(c->Write("GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly"));
  std::string want = "HTTP/1.1 101 Switching Protocols\r\n\r\nearly";
  std::string got(want.size(), '\0');
  // Reads exactly the 41 bytes expected, so anything sent in front of the 101 line would shift the
  // text and fail the comparison.
  ASSERT_FALSE(net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, want);
  ASSERT_FALSE(c->Write("ping"));
  std::string echo(4, '\0');
  ASSERT_FALSE(net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(echo.data()), echo.size())));
  EXPECT_EQ(echo, "ping");

  auto [ctx, cancel] = WithTimeout(Background(), kSecond * 10);
  // The echo loop is still blocked in Read here. Shutdown ends it by closing the connection, and
  // only then does the handler send its report, so the report must be received after this call.
  EXPECT_FALSE(server_.Shutdown(ctx));
  cancel();
  auto report = outcome.RecvTimeout(kSecond * 5);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "buffered=early write-refused once");
  auto rest = net::ReadAll(*c);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "");  // no response header ever followed the take-over
}

}  // namespace
}  // namespace base::http
