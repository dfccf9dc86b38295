// Visitor waits that only real time shows: the ten seconds for the server's answer to a visitor
// connection, and the sixty seconds an sudp visitor connection may stay silent.
#include <gtest/gtest.h>

#include "tunnel/client/visitor_env_testing.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::client {
namespace {

using namespace testenv;

size_t countOf(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
  return n;
}

// A server that never answers the visitor connection: the user's connection ends after ten
// seconds, with the deadline in the warning.
TEST(STCPVisitorSlowTest, UnansweredVisitorConnection) {
  echoTCP echo;
  twoClients f;
  auto log = util::log::CaptureLines();
  f.publish(f.common("bob"), {secretProxy<v1::STCPProxyConfig>("stcp", "secret", "sk-1", echo.port)});
  f.edge->SetFaults({.unanswered_visitor_conn = true});
  const int port = freePort("tcp");
  f.visit(f.common("bob"), {visitorOf<v1::STCPVisitorConfig>("stcp", "v", "secret", "sk-1", port)});
  auto conn = dialVisitor(port);
  ASSERT_TRUE(conn);
  const auto start = base::RealClock().Steady();
  (void)conn->SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 20));
  EXPECT_EQ(roundTrip(*conn, "hello"), "");
  const base::Duration took = base::RealClock().Steady() - start;
  EXPECT_GE(took, base::kSecond * 9);
  EXPECT_LT(took, base::kSecond * 15);
  EXPECT_TRUE(Eventually([&] {
    return log->Text().find("[v] dialRawVisitorConn error: read newVisitorConnRespMsg error: i/o timeout") != std::string::npos;
  })) << log->Text();
}

// Sixty seconds without a packet or a ping end the sudp worker; the next datagram opens a new
// visitor connection and travels on it.
TEST(SUDPVisitorSlowTest, SilentConnectionEndsTheWorker) {
  echoUDP echo;
  twoClients f;
  auto log = util::log::CaptureLines();
  f.publish(f.common("bob"), {secretProxy<v1::SUDPProxyConfig>("sudp", "dns", "sk-u", std::stoi(echo.port))});
  const int port = freePort("udp");
  f.visit(f.common("bob"), {visitorOf<v1::SUDPVisitorConfig>("sudp", "u", "dns", "sk-u", port)});
  auto sender = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(sender);
  auto to = base::net::ParseAddrPort(base::Sprintf("127.0.0.1:%d", port));
  std::vector<uint8_t> buf(64);
  auto echoed = [&](const std::string& text) {
    return Eventually([&] {
      (void)(*sender)->WriteTo(base::BytesOf(text), *to);
      (void)(*sender)->SetReadDeadline(base::RealClock().Now().Add(base::kSecond / 5));
      auto got = (*sender)->ReadFrom(buf);
      return got && std::string(buf.begin(), buf.begin() + got->first) == text;
    });
  };
  ASSERT_TRUE(echoed("one"));
  // The proxy's heartbeat (every 30 s, fake clock here) stays still: nothing reaches the visitor.
  const auto start = base::RealClock().Steady();
  while (countOf(log->Text(), "sudp worker is closed") == 0 &&
         base::RealClock().Steady() - start < base::kSecond * 75) {
    (void)base::RealClock().Sleep(base::Background(), base::kSecond / 10);
  }
  const base::Duration took = base::RealClock().Steady() - start;
  EXPECT_GE(took, base::kSecond * 55);
  ASSERT_LT(took, base::kSecond * 75);
  EXPECT_NE(log->Text().find("read from workconn for user udp conn error: "), std::string::npos);
  ASSERT_TRUE(echoed("two"));
  EXPECT_EQ(f.edge->VisitorConnNames().size(), 2u);
}

}  // namespace
}  // namespace tunnel::client
