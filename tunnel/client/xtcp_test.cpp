// Peer-to-peer tunnels end to end on loopback: an xtcp proxy and an xtcp visitor on two clients
// of the stand-in's tunnel server, which brokers the hole.
#include <gtest/gtest.h>

#include <thread>

#include "base/net/io.h"
#include "base/net/socket.h"
#include "standin/tunnelserver/stun_responder.h"
#include "standin/tunnelserver/xtcp_broker.h"
#include "testsupport/tcp_echo.h"
#include "tunnel/client/service_env_testing.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::client {
namespace {

using testenv::kWait;

// Each test builds a tunnel stand with a broker, a STUN responder and a TCP echo origin, then
// starts clients against it and drives them through the visitor's bound port. A connection made
// there passes from the visitor's client to the proxy's client and on to the origin, whose echo
// proves the whole path. The proxy's client is started before the visitor's. Outcomes are read
// from three places: the bytes on the connection, the broker's reports and pair count, and the
// captured log lines.
uint16_t freeTCPPort() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  // Port 0 let the kernel choose; the number is read while the listener is open, and the listener
  // is closed so that the visitor can bind it.
  const uint16_t port = dynamic_cast<const base::net::TCPAddr&>((*l)->Addr()).AddrPort().Port();
  (void)(*l)->Close();
  return port;
}

class XTCPEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capturing begins before any service starts, so the lines of its whole run can be searched.
    lines_ = util::log::CaptureLines();
    broker_ = standin::tunnelserver::XTCPBroker::Attach(stand_.srv);
    auto stun = standin::tunnelserver::StunResponder::Start({});
    ASSERT_TRUE(stun.has_value());
    stun_ = std::move(*stun);
    origin_ = testsupport::StartTCPEcho();
    ASSERT_TRUE(origin_);
  }
  void TearDown() override {
    // Every service is told to close before the first wait, so they wind down side by side. The
    // origin closes last, after the clients that may still be using it.
    for (auto& s : services_) s->Close();
    for (auto& ch : results_) (void)ch.RecvTimeout(kWait);
    (void)origin_->Close();
  }

  // A service on the real clock: the visitor's waits are what this test measures.
  void start(std::vector<std::shared_ptr<config::v1::ProxyConfigurer>> proxies,
             std::vector<std::shared_ptr<config::v1::VisitorConfigurer>> visitors) {
    auto source = config::source::NewConfigSource();
    ASSERT_FALSE(source->ReplaceAll(proxies, visitors));
    ServiceOptions opts;
    opts.Common = stand_.common();
    opts.Common->NatHoleSTUNServer = stun_->Addr();
    opts.ConfigSourceAggregator = config::source::NewAggregator(source);
    auto s = NewService(std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    services_.push_back(*s);
    // Room for one value lets TrySend store Run's result with nobody receiving yet; it stays there
    // until the test or TearDown collects it.
    base::Chan<base::Error> ch(1);
    results_.push_back(ch);
    base::Go("service-run", [svc = *s, ch] { (void)ch.TrySend(svc->Run(base::Background())); });
    // A visitor whose proxy is not registered yet would wait out the spacing of its attempts.
    for (const auto& p : proxies) {
      const std::string name = p->GetBaseConfig().Name;
      // With no proxies the loop is skipped, so a visitor's start returns without waiting for its
      // port; that is why the tests retry their dials.
      ASSERT_TRUE(testsupport::Eventually([&] {
        auto [st, found] = (*s)->StatusExporter()->GetProxyStatus(name);
        return found && st->Phase == "running";
      }));
    }
  }

  std::shared_ptr<config::v1::XTCPProxyConfig> proxyCfg() {
    auto p = std::make_shared<config::v1::XTCPProxyConfig>();
    p->Name = "desk";
    p->Type = "xtcp";
    p->Secretkey = "shared-secret";
    p->LocalIP = "127.0.0.1";
    // The port is the one the origin was given in SetUp, so this can be called only after it.
    p->LocalPort = dynamic_cast<const base::net::TCPAddr&>(origin_->Addr()).AddrPort().Port();
    return p;
  }
  // ServerName and SecretKey must equal the proxy's Name and Secretkey. FallbackTo stays unset
  // here; tests that want a hand-over set it themselves.
  std::shared_ptr<config::v1::XTCPVisitorConfig> visitorCfg(const std::string& protocol, uint16_t port) {
    auto v = std::make_shared<config::v1::XTCPVisitorConfig>();
    v->Name = "to-desk";
    v->Type = "xtcp";
    v->ServerName = "desk";
    v->SecretKey = "shared-secret";
    v->BindAddr = "127.0.0.1";
    v->BindPort = port;
    v->Protocol = protocol;
    v->MaxRetriesAnHour = 8;
    v->MinRetryInterval = 90;
    v->FallbackTimeoutMs = 1000;
    return v;
  }

  // Connects to the visitor's port (retrying while it starts) and checks the echo.
  static std::shared_ptr<base::net::Conn> dialEcho(uint16_t port, const std::string& text) {
    std::shared_ptr<base::net::Conn> c;
    EXPECT_TRUE(testsupport::Eventually([&] {
      auto d = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
      if (d) c = *d;
      return d.has_value();
    }));
    if (!c) return nullptr;
    EXPECT_FALSE(c->Write(text));
    // Sized to the text, so ReadFull waits for exactly that many bytes: 14 for "first over kcp". A
    // successful dial shows only that the visitor listens; these bytes show that the tunnel
    // carries data.
    std::vector<uint8_t> got(text.size());
    (void)c->SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 25));
    base::Error err = base::net::ReadFull(*c, got);
    EXPECT_FALSE(err) << err.Message() << "\n" << lines_text();
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
    return c;
  }
  static std::string lines_text() { return current_ ? current_->Text() : ""; }

  // Declared first and so destroyed last: the broker is attached to this stand's server.
  testenv::ServiceStand stand_;
  std::shared_ptr<standin::tunnelserver::XTCPBroker> broker_;
  std::unique_ptr<standin::tunnelserver::StunResponder> stun_;
  std::shared_ptr<base::net::Listener> origin_;
  std::shared_ptr<util::log::CapturedLines> lines_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<base::Chan<base::Error>> results_;
  // Static because dialEcho is static and cannot reach lines_; while unset, lines_text gives an
  // empty string.
  static inline std::shared_ptr<util::log::CapturedLines> current_;
};

TEST_F(XTCPEndToEnd, ThreeStreamsOverOneSessionForEachProtocol) {
  current_ = lines_;
  for (const std::string protocol : {"kcp", "quic"}) {
    SCOPED_TRACE(protocol);
    const uint16_t port = freeTCPPort();
    start({proxyCfg()}, {});
    start({}, {visitorCfg(protocol, port)});
    auto first = dialEcho(port, "first over " + protocol);
    ASSERT_TRUE(first);
    // The report is awaited before more connections are made, so the three that follow find the
    // hole already punched.
    auto report = broker_->WaitReport(kWait);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->Success);
    std::vector<std::thread> more;
    for (int i = 0; i < 3; ++i)
      more.emplace_back([&, i] { (void)dialEcho(port, "stream " + std::to_string(i)); });
    for (auto& t : more) t.join();
    // The broker outlives both rounds and its count adds up: 1 after kcp, 2 after quic. A higher
    // number would mean that a later stream had punched a hole of its own.
    EXPECT_EQ(broker_->Paired(), protocol == "kcp" ? 1 : 2);
    (void)first->Close();
    for (auto& s : services_) s->Close();
    for (auto& ch : results_) (void)ch.RecvTimeout(kWait);
    // The results are already taken, so leaving the channels in the list would make TearDown wait
    // for values that never come. The next round starts fresh clients under the same names.
    services_.clear();
    results_.clear();
  }
  current_.reset();
}

// Both ends told to send only: neither answers, the proxy reports the failure, and a visitor
// with a fall-back hands the connection over after its time-out.
TEST_F(XTCPEndToEnd, FailedPunchIsReportedAndTheConnectionFallsBack) {
  msg::NatHoleDetectBehavior sender{.Role = "sender", .ReadTimeoutMs = 300};
  // Set before either client starts, so the first pairing already uses it.
  broker_->SetBehaviors(sender, sender);
  const uint16_t port = freeTCPPort();
  start({proxyCfg()}, {});
  auto v = visitorCfg("kcp", port);
  v->FallbackTo = "relay";
  start({}, {v});
  // A bare connect instead of dialEcho, since no echo can come back when the punch fails.
  auto c = [&] {
    std::shared_ptr<base::net::Conn> conn;
    EXPECT_TRUE(testsupport::Eventually([&] {
      auto d = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
      if (d) conn = *d;
      return d.has_value();
    }));
    return conn;
  }();
  ASSERT_TRUE(c);
  auto report = broker_->WaitReport(kWait);
  ASSERT_TRUE(report.has_value()) << lines_->Text();
  EXPECT_FALSE(report->Success);
  // No visitor "relay" runs, so the hand-over fails and the connection is closed.
  std::vector<uint8_t> buf(1);
  (void)c->SetReadDeadline(base::RealClock().Now().Add(kWait));
  // A read that reaches the deadline fails too; the log line checked next is what shows the
  // hand-over was tried.
  EXPECT_FALSE(c->Read(buf).has_value());
  EXPECT_TRUE(testsupport::Eventually([&] {
    return lines_->Text().find("transfer connection to visitor relay error: visitor [relay] not found") !=
           std::string::npos;
  })) << lines_->Text();
}

// The broker answers the pre-check of a proxy nobody registered with an error, and the
// visitor gives the attempt up before preparing anything.
TEST_F(XTCPEndToEnd, PreCheckOfAnUnknownProxyFails) {
  const uint16_t port = freeTCPPort();
  auto v = visitorCfg("quic", port);
  v->ServerName = "nobody";
  v->FallbackTo = "relay";
  start({}, {v});
  std::shared_ptr<base::net::Conn> c;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto d = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
    if (d) c = *d;
    return d.has_value();
  }));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return lines_->Text().find("nathole precheck error: xtcp proxy [nobody] not found") != std::string::npos;
  })) << lines_->Text();
  // Checked only once the pre-check error has been logged, when the attempt is past the point
  // where preparing would have begun. The zero request count confirms it from the STUN responder's
  // side.
  EXPECT_EQ(lines_->Text().find("nathole prepare start"), std::string::npos);
  EXPECT_EQ(stun_->Requests(), 0);
  (void)c->Close();
}

}  // namespace
}  // namespace tunnel::client
