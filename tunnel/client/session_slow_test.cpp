// A server that reads the login and never answers, in real time; one that asks for thousands
// of work connections and answers none.
#include <gtest/gtest.h>

#include <chrono>

#include "base/net/conn.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/control.h"
#include "tunnel/client/login_env_testing.h"
#include "tunnel/client/service_env_testing.h"
#include "tunnel/client/session.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::client {
namespace {

namespace ts = standin::tunnelserver;

TEST(LoginSlowTest, SilentServerTimesOutTenSecondsAfterTheLogin) {
  auto srv = ts::Server::Start({.faults = {.silent_after_login = true}});
  ASSERT_TRUE(srv.has_value());
  auto addr = (*srv)->Listen({.tls = ts::TLSMode::kTLS});
  ASSERT_TRUE(addr.has_value());
  testsupport::TempDir dir("tunnel-silent");
  auto cfg = testenv::configFor(*addr);
  cfg->Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", (*srv)->CACertPEM());
  controlSessionDialer d = testenv::dialerFor(cfg);
  auto start = std::chrono::steady_clock::now();
  auto session = d.Dial("");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(base::net::IsTimeout(session.error())) << session.error().Message();
  EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_EQ((*srv)->Logins().size(), 1u);
  (*srv)->Stop();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Polls cond (in real time) for up to two minutes: thousands of streams take a while under the
// sanitizers.
bool within2Minutes(const std::function<bool()>& cond) {
  for (int i = 0; i < 24000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Past the bound the server's requests for work connections are dropped, with one warning; an
// answer frees a place.
TEST(ServiceSlowTest, UnansweredWorkRequestsAreBounded) {
  testenv::ServiceStand f;
  testenv::UnansweredWorkConns held(*f.srv);
  auto log = util::log::CaptureLines();
  f.make({});
  f.run();
  auto session = f.srv->WaitSession(testenv::kWait);
  ASSERT_TRUE(session);
  const size_t bound = kMaxUnansweredWorkConns + 1;  // and the default pool of one
  const std::string dropped =
      "4097 work connections asked for are still unanswered, dropping further requests";
  for (size_t i = 0; i < bound + 100; ++i) ASSERT_FALSE((*session)->Send(msg::ReqWorkConn{}));
  ASSERT_TRUE(within2Minutes([&] { return held.count() == bound; })) << held.count();
  ASSERT_TRUE(within2Minutes([&] { return countOf(log->Text(), dropped) == 1; }));

  // An answer frees a place (the stream closes: no proxy has that name); the next request is
  // served.
  auto [answered, rw] = held.at(0);
  ASSERT_FALSE(rw->WriteMsg(msg::StartWorkConn{.ProxyName = "nobody"}));
  (void)answered->SetReadDeadline(base::RealClock().Now().Add(testenv::kWait));
  std::vector<uint8_t> buf(1);
  EXPECT_FALSE(answered->Read(buf).has_value()) << "closed by the client";
  // The client gives the place back once it has handed the answer over, which may come just
  // after the end the server saw: the request is made again until one is served (there is one
  // place, so one at most).
  EXPECT_TRUE(within2Minutes([&] {
    if (held.count() > bound) return true;
    EXPECT_FALSE((*session)->Send(msg::ReqWorkConn{}));
    return false;
  }));
  EXPECT_EQ(held.count(), bound + 1);
  EXPECT_EQ(countOf(log->Text(), dropped), 1u);
}

}  // namespace
}  // namespace tunnel::client
