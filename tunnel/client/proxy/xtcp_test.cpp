/*
 * Runs XTCP attempts on loopback: a STUN responder tells the proxy its address, a broker double
 * passes its request to the test, and the test plays the visitor with the same punching code. In
 * the tests that punch, the visitor's socket comes first because the broker's answer carries its
 * address, then the attempt starts on its own thread, then the visitor's half follows where it is
 * meant to succeed. Captured log lines show which exit an attempt took. The proxy runs on a fake
 * clock, while the visitor's side uses real time.
 */
#include "tunnel/client/proxy/xtcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "standin/tunnelserver/stun_responder.h"
#include "testsupport/fake_clock.h"
#include "testsupport/tcp_echo.h"
#include "tunnel/nathole/nathole.h"
#include "tunnel/nathole/session.h"
#include "tunnel/transport/quic/quic.h"
#include "tunnel/transport/tls.h"
#include "tunnel/transport/yamux/yamux.h"
#include "tunnel/util/log/capture_testing.h"
#include "tunnel/util/net/kcp.h"

namespace tunnel::client::proxy {
namespace {

using Bytes = std::vector<uint8_t>;

// The cast is to a reference, so an address that is not a UDP one throws instead of giving a null
// result.
base::net::AddrPort addrOf(const base::net::Addr& a) { return dynamic_cast<const base::net::UDPAddr&>(a).AddrPort(); }

// Plays the tunnel server's broker for one attempt: hands the proxy's NatHoleClient to the test
// and answers it with resp, pointed at the test's visitor socket.
class BrokerTransporter : public transport::MessageTransporter {
 public:
  // The answer to hand out. Tests fill it in before the attempt starts, as Do reads it on the
  // attempt's thread without a lock.
  msg::NatHoleResp resp;
  base::Chan<msg::NatHoleClient> requests{1};
  base::Chan<msg::NatHoleReport> reports{4};
  bool Dispatch(msg::Message, std::string_view) override { return false; }
  bool DispatchWithType(msg::Message, std::string_view, std::string_view) override { return false; }
  // Checks that the request travels under its own transaction ID, then answers with a copy of resp
  // carrying that ID. The request goes to the test first, so the visitor can begin punching at
  // about the same time as the proxy.
  base::Result<msg::Message> Do(const base::Context&, msg::Message req, std::string_view lane,
                                std::string_view) override {
    auto c = std::get<msg::NatHoleClient>(req);
    EXPECT_EQ(c.TransactionID, lane);
    requests.Send(c);
    msg::NatHoleResp r = resp;
    r.TransactionID = c.TransactionID;
    return msg::Message(r);
  }
  // Messages other than reports are dropped and still count as sent.
  base::Error Send(msg::Message m) override {
    if (auto* r = std::get_if<msg::NatHoleReport>(&m)) reports.Send(*r);
    return {};
  }
};

// Holds one running proxy with its surroundings: the log capture, the STUN responder, the echo
// server used as the local service, and the broker. A test has at most one attempt on attempt_;
// the others run inline or as tasks.
class XTCPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = util::log::CaptureLines();
    auto stun = standin::tunnelserver::StunResponder::Start({});
    ASSERT_TRUE(stun.has_value());
    stun_ = std::move(*stun);
    origin_ = testsupport::StartTCPEcho();
    ASSERT_TRUE(origin_);
    auto cfg = std::make_shared<config::v1::XTCPProxyConfig>();
    cfg->Name = "desk";
    cfg->Type = "xtcp";
    cfg->Secretkey = "shared-secret";
    cfg->LocalIP = "127.0.0.1";
    // The proxy's local service is the echo server, so what a visitor writes to a stream comes
    // back on it.
    cfg->LocalPort = dynamic_cast<const base::net::TCPAddr&>(origin_->Addr()).AddrPort().Port();
    auto common = std::make_shared<config::v1::ClientCommonConfig>();
    common->User = "alice";
    common->NatHoleSTUNServer = stun_->Addr();
    common->Transport.WireProtocol = "v1";
    common->Transport.QUIC.Complete();
    broker_ = std::make_shared<BrokerTransporter>();
    broker_->resp.Sid = "sid-7";
    // The two ends need opposite roles: the proxy receives here and punchFromVisitor sends.
    broker_->resp.DetectBehavior.Role = "receiver";
    broker_->resp.DetectBehavior.ReadTimeoutMs = 3000;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Registered before NewProxy is asked for a proxy; the cast below confirms that this
    // configuration yields an XTCPProxy.
    RegisterBuiltinProxyFactories();
    proxy_ = NewProxy(ctx_, cfg, common, nullptr, broker_, nullptr, "", nullptr, clock_);
    ASSERT_TRUE(std::dynamic_pointer_cast<XTCPProxy>(proxy_));
    ASSERT_FALSE(proxy_->Run());
  }
  void TearDown() override {
    // The cancel comes first, since an attempt in its accept loop returns when its context ends
    // and the join would otherwise hang. The joinable check covers tests that started no thread or
    // have joined it themselves. A thread left joinable would terminate the process when
    // destroyed.
    cancel_();
    if (attempt_.joinable()) attempt_.join();
    (void)origin_->Close();
  }

  // Starts one attempt: a work connection carrying the session ID.
  std::shared_ptr<base::net::Conn> startAttempt() {
    auto [work, server] = base::net::Pipe();
    attempt_ = std::thread([p = proxy_, w = work] { p->InWorkConn(w, msg::StartWorkConn{.ProxyName = "alice.desk"}); });
    // Written after the thread has been started, so that the other end of the pipe has a reader.
    EXPECT_FALSE(msg::WriteMsg(*server, msg::NatHoleSid{.Sid = "sid-7"}));
    return server;
  }

  // The visitor's side of the punch, towards the proxy's public addresses.
  nathole::HoleResult punchFromVisitor(std::shared_ptr<base::net::UDPConn> visitor) {
    auto req = broker_->requests.RecvTimeout(base::kSecond * 10);
    EXPECT_TRUE(req.has_value());
    EXPECT_EQ(req->ProxyName, "alice.desk");
    EXPECT_EQ(req->Sid, "sid-7");
    msg::NatHoleResp mine;
    mine.Sid = "sid-7";
    // The visitor aims at the addresses the proxy reported, just as the proxy aims at the
    // visitor's socket through resp. Both sides use the same secret.
    mine.CandidateAddrs = req->MappedAddrs;
    mine.DetectBehavior.Role = "sender";
    mine.DetectBehavior.ReadTimeoutMs = 3000;
    auto hole = nathole::MakeHole(base::Background(), visitor, mine, base::BytesOf("shared-secret"), base::RealClock());
    EXPECT_TRUE(hole.has_value()) << hole.error().Message();
    // A failed punch gives an empty result, so the callers' check of hole.Conn stops the test.
    return hole.value_or(nathole::HoleResult{});
  }

  // Has to run before startAttempt, because it puts the socket's address into the broker's answer.
  // Port 0 lets the system choose a free one.
  std::shared_ptr<base::net::UDPConn> visitorSocket() {
    auto v = base::net::ListenUDP("udp4", "127.0.0.1:0");
    EXPECT_TRUE(v.has_value());
    broker_->resp.CandidateAddrs = {addrOf((*v)->LocalAddr()).String()};
    return *v;
  }

  testsupport::FakeClock clock_;
  std::shared_ptr<util::log::CapturedLines> lines_;
  std::unique_ptr<standin::tunnelserver::StunResponder> stun_;
  std::shared_ptr<base::net::Listener> origin_;
  std::shared_ptr<BrokerTransporter> broker_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<Proxy> proxy_;
  std::thread attempt_;
};

// Three streams at once, each a work connection to the echo origin.
void echoThree(const std::function<base::Result<std::shared_ptr<base::net::Conn>>()>& open) {
  // The three streams are opened before anything is written, so they are alive together. Each
  // carries its own text, stream 0 to stream 2, and a mix-up between them would show as wrong
  // bytes. The echo is read to exactly the length sent, 8 bytes here.
  std::vector<std::shared_ptr<base::net::Conn>> streams;
  for (int i = 0; i < 3; ++i) {
    auto s = open();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    streams.push_back(*s);
  }
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(streams[i]->Write("stream " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    std::string want = "stream " + std::to_string(i);
    Bytes got(want.size());
    (void)streams[i]->SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 10));
    ASSERT_FALSE(base::net::ReadFull(*streams[i], got));
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    (void)streams[i]->Close();
  }
}

// Builds the same layers as the proxy, in the same order and with the same multiplexer settings,
// but takes the client side. The success report is awaited first.
TEST_F(XTCPProxyTest, KCPSessionServesThreeStreams) {
  broker_->resp.Protocol = "kcp";
  auto v = visitorSocket();
  auto work = startAttempt();
  auto hole = punchFromVisitor(v);
  ASSERT_TRUE(hole.Conn);
  auto report = broker_->reports.RecvTimeout(base::kSecond * 5);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, (msg::NatHoleReport{"sid-7", true}));
  auto udp = nathole::RedialConnected(hole.Conn, hole.Peer);
  ASSERT_TRUE(udp.has_value());
  auto kcp = util::net::NewKCPConnFromUDP(*udp, true, hole.Peer.String());
  ASSERT_TRUE(kcp.has_value());
  auto mux = transport::yamux::Client(*kcp, nathole::HoleMuxConfig());
  ASSERT_TRUE(mux.has_value());
  echoThree([&]() -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto s = (*mux)->OpenStream();
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<base::net::Conn>(*s);
  });
  (void)(*mux)->Close();
  (void)(*kcp)->Close();
  (void)(*udp)->Close();
}

// Any protocol other than "kcp" is QUIC; a stranger's connection to the punched socket is
// refused and the peer's is served.
TEST_F(XTCPProxyTest, QUICSessionRefusesStrangers) {
  broker_->resp.Protocol = "";
  auto v = visitorSocket();
  auto work = startAttempt();
  auto hole = punchFromVisitor(v);
  ASSERT_TRUE(hole.Conn);
  auto tls = transport::NewClientTLSConfig("", "", "", hole.Peer.String());
  ASSERT_TRUE(tls.has_value());
  const auto qcfg = nathole::HoleQUICConfig(10, 30, 100000);

  auto stranger_sock = base::net::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(stranger_sock.has_value());
  auto [sctx, scancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
  // The proxy compares addresses after it has accepted a connection, so the stranger's dial may
  // succeed. Refusal can therefore show as a failed dial, a failed OpenStream or an echo that does
  // not arrive.
  auto stranger = transport::quic::DialPacketConn(sctx, *stranger_sock, hole.Peer, *tls, qcfg);
  if (stranger) {
    auto s = (*stranger)->OpenStream(sctx);
    bool refused = !s.has_value();
    if (s) {
      (void)(*s)->Write("hello");
      Bytes buf(5);
      (void)(*s)->SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 5));
      refused = static_cast<bool>(base::net::ReadFull(**s, buf));
    }
    EXPECT_TRUE(refused);
  }
  // Ties the refusal to the address check, since a dial can fail for other reasons too.
  EXPECT_NE(lines_->Text().find("refuse quic connection from " + addrOf((*stranger_sock)->LocalAddr()).String()),
            std::string::npos)
      << lines_->Text();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
  // Dials from the punched socket, so the source address is the one the proxy expects. That this
  // works after the stranger's try shows that the accept loop went on.
  auto qc = transport::quic::DialPacketConn(ctx, hole.Conn, hole.Peer, *tls, qcfg);
  ASSERT_TRUE(qc.has_value()) << qc.error().Message();
  echoThree([&]() -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto s = (*qc)->OpenStream(ctx);
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<base::net::Conn>(*s);
  });
  (void)(*qc)->CloseWithError(0, "");
}

TEST_F(XTCPProxyTest, FailedPunchIsReportedAndClosesTheWorkConnection) {
  // Cuts the proxy's wait for a detect message from 3000 to 300 ms, which keeps the test short.
  broker_->resp.DetectBehavior.ReadTimeoutMs = 300;
  auto v = visitorSocket();  // never answers
  auto work = startAttempt();
  ASSERT_TRUE(broker_->requests.RecvTimeout(base::kSecond * 10).has_value());
  auto report = broker_->reports.RecvTimeout(base::kSecond * 10);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, (msg::NatHoleReport{"sid-7", false}));
  Bytes buf(1);
  // The read fails once the attempt's cleanup has closed the other end. The report is sent before
  // that, so it is awaited first.
  auto n = work->Read(buf);
  EXPECT_FALSE(n.has_value());
  // Joined here so that the log is complete before it is searched; TearDown then finds nothing to
  // join.
  attempt_.join();
  EXPECT_NE(lines_->Text().find("make hole error: wait detect message error"), std::string::npos);
}

TEST_F(XTCPProxyTest, UnreadableSessionIDEndsTheAttempt) {
  auto [work, server] = base::net::Pipe();
  (void)server->Close();
  // Runs on the test's own thread: the far end is closed already, so the read ends at once with
  // EOF and the attempt stops before preparing a hole.
  proxy_->InWorkConn(work, msg::StartWorkConn{});
  EXPECT_NE(lines_->Text().find("xtcp read from workConn error: EOF"), std::string::npos) << lines_->Text();
  EXPECT_EQ(lines_->Text().find("nathole prepare start"), std::string::npos);
}

// A server that opens the work connection and never sends the session ID holds the attempt
// until the read's time-out, or until the proxy closes.
TEST_F(XTCPProxyTest, SilentWorkConnectionEndsOnTimeOutOrClose) {
  // The time-out round has to come first. Close cancels the proxy's context for good, and an
  // attempt started after it would fail without waiting.
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "time-out");
    auto [work, server] = base::net::Pipe();
    base::Chan<int> ended(1);
    base::Go("attempt", [p = proxy_, w = work, ended] {
      p->InWorkConn(w, msg::StartWorkConn{});
      (void)ended.TrySend(1);
    });
    // Waits until the read's timer is registered on the fake clock. Advancing before that would
    // move the time without firing anything.
    const bool timed = clock_.BlockUntil(1);
    EXPECT_TRUE(timed) << "the read has a time-out";
    base::Chan<int> closed(1);
    if (close) {
      base::Go("close", [p = proxy_, closed] {
        p->Close();
        (void)closed.TrySend(1);
      });
    } else {
      clock_.Advance(kNatHoleSidTimeout);
    }
    const bool ends = ended.RecvTimeout(base::kSecond * 10).has_value();
    EXPECT_TRUE(ends);
    // Without a closing task there is nothing to wait for, so the time-out round counts as
    // returned.
    const bool returns = !close || closed.RecvTimeout(base::kSecond * 10).has_value();
    EXPECT_TRUE(returns) << "Close returns";
    (void)server->Close();  // lets a stuck attempt go
    // The checks above are EXPECTs so that this part runs after a failure too and gives a stuck
    // task time to finish before the next round.
    if (!ends) (void)ended.RecvTimeout(base::kSecond * 10);
    if (!returns) (void)closed.RecvTimeout(base::kSecond * 10);
  }
  const std::string text = lines_->Text();
  // The two causes leave different texts: advancing the clock gives deadline exceeded, and Close
  // gives canceled.
  EXPECT_NE(text.find("xtcp read from workConn error: context deadline exceeded"), std::string::npos) << text;
  EXPECT_NE(text.find("xtcp read from workConn error: context canceled"), std::string::npos) << text;
  EXPECT_EQ(text.find("nathole prepare start"), std::string::npos);
}

}  // namespace
}  // namespace tunnel::client::proxy
