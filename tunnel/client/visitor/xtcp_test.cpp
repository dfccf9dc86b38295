#include "tunnel/client/visitor/xtcp.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/net/conn.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/threads.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::client::visitor {
namespace {

using base::Duration;

// A tunnel that opens only when the test says so; it notes when streams were asked for.
class ScriptedSession : public TunnelSession {
 public:
  explicit ScriptedSession(testsupport::FakeClock& clock) : clock_(clock) {}
  void Close() override { open_ = false; }
  base::Error Init(std::shared_ptr<base::net::UDPConn>, const base::net::AddrPort&) override { return {}; }
  base::Result<std::shared_ptr<base::net::Conn>> OpenConn(const base::Context&) override {
    std::lock_guard lock(mu_);
    opens_.push_back(clock_.Steady());
    if (!open_) return std::unexpected(base::Error(ErrNoTunnelSession));
    auto [a, b] = base::net::Pipe();
    peers_.push_back(b);
    return a;
  }
  std::vector<Duration> Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::atomic<bool> open_{false};

 private:
  testsupport::FakeClock& clock_;
  std::mutex mu_;
  std::vector<Duration> opens_;
  std::vector<std::shared_ptr<base::net::Conn>> peers_;
};

struct Fixture {
  explicit Fixture(std::function<void(config::v1::XTCPVisitorConfig&)> edit = nullptr) {
    lines = util::log::CaptureLines();
    auto cfg = std::make_shared<config::v1::XTCPVisitorConfig>();
    cfg->Name = "v";
    cfg->Type = "xtcp";
    cfg->ServerName = "desk";
    cfg->SecretKey = "k";
    cfg->Protocol = "quic";
    cfg->MaxRetriesAnHour = 8;
    cfg->MinRetryInterval = 90;
    cfg->FallbackTimeoutMs = 1000;
    if (edit) edit(*cfg);
    HelperFields f;
    f.transferConnFn = [this](const std::string& name, std::shared_ptr<base::net::Conn> c) {
      std::lock_guard lock(mu);
      transfers.emplace_back(name, clock.Steady() - t0);
      transferred.push_back(std::move(c));
      return base::Error();
    };
    RegisterBuiltinVisitorFactories();
    auto v = NewVisitor(base::Background(), cfg, std::make_shared<config::v1::ClientCommonConfig>(),
                        std::make_shared<visitorHelperImpl>(f), clock);
    EXPECT_TRUE(v.has_value());
    visitor = std::dynamic_pointer_cast<XTCPVisitor>(*v);
    session = std::make_shared<ScriptedSession>(clock);
    visitor->session = session;
    visitor->makeNatHoleFn = [this] {
      {
        std::lock_guard lock(mu);
        attempts.push_back(clock.Steady() - t0);
      }
      if (hold_attempt) hold.Recv();
      if (open_on_attempt) session->open_ = true;
    };
    t0 = clock.Steady();
  }
  // Fixtures are never freed: the visitor's tasks may still be unwinding on this clock and
  // these hooks after the test closed it.
  static Fixture& New(std::function<void(config::v1::XTCPVisitorConfig&)> edit = nullptr) {
    static auto* kept = new std::vector<std::unique_ptr<Fixture>>();
    kept->push_back(std::make_unique<Fixture>(std::move(edit)));
    return *kept->back();
  }
  void Stop() { visitor->Close(); }

  // Moves the clock to the earliest wake-up once the visitor's tasks have all gone to wait: every
  // other thread is blocked, and the clock's sleepers and what the hooks noted are the same on
  // both sides of that look. False once nothing sleeps.
  bool step() {
    const auto seen = [this] {
      return std::tuple(clock.Sleepers(), clock.NextWake(), session->Opens().size(),
                        Attempts().size());
    };
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          const auto before = seen();
          return testsupport::OtherThreadsBlocked() && seen() == before;
        },
        base::kSecond * 60))
        << "the visitor's tasks did not settle";
    auto w = clock.NextWake();
    if (!w) return false;
    clock.Advance(*w);
    return true;
  }
  Duration now() { return clock.Steady() - t0; }
  std::vector<Duration> Attempts() {
    std::lock_guard lock(mu);
    return attempts;
  }

  testsupport::FakeClock clock;
  Duration t0;
  std::shared_ptr<util::log::CapturedLines> lines;
  std::shared_ptr<XTCPVisitor> visitor;
  std::shared_ptr<ScriptedSession> session;
  std::mutex mu;
  std::vector<Duration> attempts;
  std::vector<std::pair<std::string, Duration>> transfers;
  std::vector<std::shared_ptr<base::net::Conn>> transferred;
  bool hold_attempt = false;
  bool open_on_attempt = false;
  base::Chan<int> hold{1};
};

constexpr Duration kMs = base::kMillisecond;
constexpr Duration kS = base::kSecond;

// A connection with no tunnel retries every 500 ms and gives up after 20 s; the attempts it
// asks for start at least 10 s apart.
TEST(XTCPVisitorTiming, OpenTunnelRetriesAndAttemptSpacing) {
  auto& f = Fixture::New();
  ASSERT_FALSE(f.visitor->Run());
  auto [user, far] = base::net::Pipe();
  ASSERT_FALSE(f.visitor->AcceptConn(user));
  while (f.now() < kS * 21 && f.step()) {
  }
  const auto opens = f.session->Opens();
  ASSERT_GE(opens.size(), 38u);
  EXPECT_LE(opens.size(), 41u);
  for (size_t i = 1; i < opens.size(); ++i) EXPECT_GE(opens[i] - opens[i - 1], kMs * 500);
  EXPECT_LE(opens.back() - f.t0, kS * 20);
  const auto attempts = f.Attempts();
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_LE(attempts[0], kMs * 500);
  for (size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], kS * 10);
  // Given up: the user's connection is closed.
  std::vector<uint8_t> buf(1);
  (void)far->SetReadDeadline(base::RealClock().Now().Add(kS * 5));
  EXPECT_FALSE(far->Read(buf).has_value());
  EXPECT_NE(f.lines->Text().find("open tunnel error: open tunnel timeout"), std::string::npos);
  f.Stop();
}

// With a fall-back, the connection goes to the other visitor after 1 s while the attempt goes
// on, and the tunnel it makes serves the next connection.
TEST(XTCPVisitorTiming, FallBackAfterOneSecondWhileTheAttemptGoesOn) {
  auto& f = Fixture::New([](auto& c) { c.FallbackTo = "relay"; });
  f.hold_attempt = true;
  f.open_on_attempt = true;
  ASSERT_FALSE(f.visitor->Run());
  auto [user, far] = base::net::Pipe();
  ASSERT_FALSE(f.visitor->AcceptConn(user));
  // The attempt is held. The clock moves to each retry of the connection until the fall-back's
  // second has passed, and then stands while the connection is handed over.
  while (f.now() < kS && f.step()) {
  }
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(f.mu);
    return !f.transfers.empty();
  }));
  {
    std::lock_guard lock(f.mu);
    ASSERT_EQ(f.transfers.size(), 1u);
    EXPECT_EQ(f.transfers[0].first, "relay");
    EXPECT_EQ(f.transfers[0].second, kS);
    EXPECT_EQ(f.transferred[0], user);
  }
  ASSERT_EQ(f.Attempts().size(), 1u);
  f.hold.Send(1);  // the attempt ends with a tunnel
  ASSERT_TRUE(testsupport::Eventually([&] { return f.session->open_.load(); }));
  auto [user2, far2] = base::net::Pipe();
  ASSERT_FALSE(f.visitor->AcceptConn(user2));
  // The second connection gets its stream at once: bytes pass, and nothing is handed over.
  ASSERT_FALSE(far2->Write("x"));
  (void)far2->Close();
  EXPECT_EQ(f.transfers.size(), 1u);
  f.Stop();
}

// Kept open: checks every 90 s while the bucket of 8 lasts, then one per token (450 s).
TEST(XTCPVisitorTiming, KeepOpenChecksFollowTheTickerAndTheBucket) {
  auto& f = Fixture::New([](auto& c) { c.KeepTunnelOpen = true; });
  ASSERT_FALSE(f.visitor->Run());
  while (f.now() < kS * 1900 && f.step()) {
  }
  std::vector<int64_t> secs;
  for (auto d : f.session->Opens()) secs.push_back((d - f.t0).Milliseconds() / 1000);
  const std::vector<int64_t> grid = {90, 180, 270, 360, 450, 540, 630, 720, 810, 900, 990};
  ASSERT_GE(secs.size(), grid.size() + 2) << ::testing::PrintToString(secs);
  EXPECT_EQ(std::vector<int64_t>(secs.begin(), secs.begin() + grid.size()), grid);
  EXPECT_NEAR(secs[grid.size()], 1440, 1);
  EXPECT_NEAR(secs[grid.size() + 1], 1890, 1);
  // The first hole is asked for at start.
  ASSERT_FALSE(f.Attempts().empty());
  EXPECT_EQ(f.Attempts()[0], Duration());
  f.Stop();
}

}  // namespace
}  // namespace tunnel::client::visitor
