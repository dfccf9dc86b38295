/*
 * Runs the health monitor against a real HTTP server on a loopback port while its waits run on a
 * fake clock, so ten-second intervals pass without real delay. A test scripts the origin's
 * statuses, starts the monitor, waits until it sleeps between checks, reads the counters and then
 * advances the clock to release the next check. That wait must come before each reading, because
 * checks run concurrently with the test. The single-check tests skip the loop and the fake clock
 * and call doCheck directly.
 */
#include "tunnel/client/health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/fake_clock.h"

namespace tunnel::client::health {
namespace {

using config::v1::HealthCheckConfig;

// An HTTP origin that answers each request with the next scripted status (200 once the script
// is used up) and records what it saw.
struct scriptedOrigin {
  // Port 0 lets the system pick a free port, so addr must be read back from the listener. The
  // handler is installed before Serve starts, so the first request already finds it.
  scriptedOrigin() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    addr = (*l)->Addr().String();
    server.Handler = base::http::MakeHandler([this](base::http::ResponseWriter& w,
                                                    base::http::Request& r) {
      int status = 200;
      {
        std::lock_guard lock(mu);
        paths.push_back(r.URL.Path);
        probes.push_back(r.Header.Values("X-Probe"));
        hosts.push_back(r.Host);
        if (!statuses.empty()) {
          status = statuses.front();
          statuses.pop_front();
        }
      }
      // A client that followed the redirect would send a second request, find the script used up
      // and get 200, so the 302 case in OneCheck would wrongly succeed.
      if (status / 100 == 3) w.Header().Set("Location", "/elsewhere");
      w.WriteHeader(status);
      // Counted last, so a test that sees n requests knows that the paths, probes and hosts of
      // those n are already recorded.
      ++requests;
    });
    // The listener is captured by copy because the local l is gone once the constructor returns,
    // while Serve goes on in the background.
    base::Go("origin", [this, l = *l] { (void)server.Serve(l); });
  }
  ~scriptedOrigin() { (void)server.Close(); }

  base::http::Server server;
  std::string addr;
  // Guards the script and the records, which the handler touches while serving; requests is atomic
  // instead, so it can be polled without the lock.
  std::mutex mu;
  std::deque<int> statuses;
  std::vector<std::string> paths, hosts;
  std::vector<std::vector<std::string>> probes;
  std::atomic<int> requests{0};
};

// Counts the monitor's notifications. The returned functions capture this, so the object must
// outlive the monitor; the tests declare it first, which destroys it last.
struct callbacks {
  std::atomic<int> normal{0}, failed{0};
  std::function<void()> onNormal() {
    return [this] { ++normal; };
  }
  std::function<void()> onFailed() {
    return [this] { ++failed; };
  }
};

// Waits until the monitor sleeps between checks (a check in progress shows as a timer).
void waitBetweenChecks(testsupport::FakeClock& clock, int checks_done,
                       const std::function<int()>& checks) {
  // Gives up after 2000 polls of 5 ms, about ten seconds of real time.
  for (int i = 0; i < 2000; ++i) {
    // The request count alone is too early a signal: the origin counts a request before the
    // monitor has handled the answer and called back. One sleeper with no timer shows that the
    // check is over.
    if (checks() >= checks_done && clock.Sleepers() == 1 && clock.Timers() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // FAIL returns from this helper only; the calling test carries on with its next line.
  FAIL() << "the monitor did not go to sleep after check " << checks_done;
}

TEST(HealthTest, DefaultsCheckEveryTenSecondsAndFailOnTheFirstFailure) {
  testsupport::FakeClock clock;
  scriptedOrigin origin;
  callbacks cb;
  // Interval and failure limit stay unset to exercise the defaults, and the path lacks its leading
  // slash, which the monitor's url must supply.
  HealthCheckConfig cfg{.Type = "http", .Path = "health"};
  auto m = NewMonitor(base::Background(), cfg, origin.addr, cb.onNormal(), cb.onFailed(), clock);
  EXPECT_EQ(m->url, "http://" + origin.addr + "/health");
  auto checks = [&] { return origin.requests.load(); };
  origin.statuses = {200, 503, 200};
  m->Start();
  waitBetweenChecks(clock, 1, checks);
  EXPECT_EQ(cb.normal, 1);
  // Stops one nanosecond short of the interval. The short real sleep that follows gives a monitor
  // that woke too early time to send its request, which the unchanged count then rules out.
  clock.Advance(base::kSecond * 10 - base::kNanosecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(checks(), 1);
  clock.Advance(base::kNanosecond);
  waitBetweenChecks(clock, 2, checks);
  EXPECT_EQ(cb.failed, 1);
  clock.Advance(base::kSecond * 10);
  waitBetweenChecks(clock, 3, checks);
  EXPECT_EQ(cb.normal, 2);
  m->Stop();
  std::lock_guard lock(origin.mu);
  EXPECT_EQ(origin.paths, std::vector<std::string>(3, "/health"));
}

TEST(HealthTest, ThresholdCountsConsecutiveFailuresOnly) {
  testsupport::FakeClock clock;
  scriptedOrigin origin;
  callbacks cb;
  HealthCheckConfig cfg{.Type = "http", .MaxFailed = 3, .IntervalSeconds = 1, .Path = "/"};
  // Check 2 makes the target healthy. Checks 3 and 4 fail twice, below the limit of 3, and the
  // success of check 5 starts the count again without a second healthy call. Checks 6 to 8 reach
  // the limit, and check 9 adds nothing.
  origin.statuses = {503, 200, 503, 503, 200, 503, 503, 503, 503};
  auto m = NewMonitor(base::Background(), cfg, origin.addr, cb.onNormal(), cb.onFailed(), clock);
  auto checks = [&] { return origin.requests.load(); };
  m->Start();
  std::vector<std::pair<int, int>> seen;
  for (int i = 1; i <= 9; ++i) {
    waitBetweenChecks(clock, i, checks);
    seen.emplace_back(cb.normal.load(), cb.failed.load());
    // The advance after the ninth reading may release a tenth check, but seen is complete by then.
    clock.Advance(base::kSecond);
  }
  m->Stop();
  // Failures before the first success call nothing; the unhealthy callback comes on the third
  // failure in a row, once.
  std::vector<std::pair<int, int>> want = {{0, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0},
                                           {1, 0}, {1, 0}, {1, 1}, {1, 1}};
  EXPECT_EQ(seen, want);
}

TEST(HealthTest, CheckTimesOutOnTheClockAfterThreeSeconds) {
  testsupport::FakeClock clock;
  // Accepts and never answers.
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  HealthCheckConfig cfg{.Type = "http", .Path = "/"};
  auto m = NewMonitor(base::Background(), cfg, (*l)->Addr().String(), nullptr, nullptr, clock);
  m->Start();
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(clock.Timers(), 1u);
  // With one nanosecond left the check must still be pending, which shows as no sleeper.
  clock.Advance(base::kSecond * 3 - base::kNanosecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clock.Sleepers(), 0u);
  clock.Advance(base::kNanosecond);
  // There is no origin to count requests, so zero wanted against zero seen passes at once and the
  // sleeper and timer conditions decide alone.
  waitBetweenChecks(clock, 0, [] { return 0; });
  m->Stop();
  (void)(*l)->Close();
}

TEST(HealthTest, OneCheck) {
  scriptedOrigin origin;
  auto closed = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  // Binding a port and closing it again yields an address where a connection should be refused.
  std::string deadAddr = (*closed)->Addr().String();
  (void)(*closed)->Close();
  struct tc {
    std::string name;
    HealthCheckConfig cfg;
    std::string addr;
    int status;
    std::string wantErr;  // "" for success, "*" for any error
  };
  std::vector<tc> cases = {
      {"tcp up", {.Type = "tcp"}, origin.addr, 0, ""},
      {"tcp down", {.Type = "tcp"}, deadAddr, 0, "*"},
      {"tcp without address", {.Type = "tcp"}, "", 0, ""},
      {"http 204", {.Type = "http", .Path = "/ok"}, origin.addr, 204, ""},
      {"http 503", {.Type = "http", .Path = "/ok"}, origin.addr, 503,
       "do http health check, StatusCode is [503] not 2xx"},
      {"http redirect is not followed", {.Type = "http", .Path = "/ok"}, origin.addr, 302,
       "do http health check, StatusCode is [302] not 2xx"},
      {"http without path", {.Type = "http"}, origin.addr, 0, "*"},
      {"other type", {.Type = "udp"}, origin.addr, 0, "error health check type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status 0 leaves the script empty, for cases where no scripted answer is needed.
    if (c.status) origin.statuses = {c.status};
    auto m = NewMonitor(base::Background(), c.cfg, c.addr, nullptr, nullptr);
    base::Error err = m->doCheck(base::Background());
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.wantErr == "*") {
      EXPECT_TRUE(err);
    } else {
      EXPECT_EQ(err.Message(), c.wantErr);
    }
  }
}

TEST(HealthTest, HeadersAreCanonicalTheLastWinsAndHostSetsTheHost) {
  scriptedOrigin origin;
  HealthCheckConfig cfg{.Type = "http",
                        .Path = "/p",
                        .HTTPHeaders = {{"x-probe", "one"}, {"X-Probe", "two"},
                                        {"host", "app.example"}}};
  auto m = NewMonitor(base::Background(), cfg, origin.addr, nullptr, nullptr);
  ASSERT_FALSE(m->doCheck(base::Background()));
  std::lock_guard lock(origin.mu);
  ASSERT_EQ(origin.probes.size(), 1u);
  // Both spellings fold into one canonical name, and the later value replaces the earlier one, so
  // the origin sees "two" alone rather than both.
  EXPECT_EQ(origin.probes[0], std::vector<std::string>{"two"});
  EXPECT_EQ(origin.hosts[0], "app.example");
}

}  // namespace
}  // namespace tunnel::client::health
