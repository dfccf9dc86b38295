// A server that reads the login and never answers, in real time.
#include <gtest/gtest.h>

#include <chrono>

#include "base/env.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/session.h"

namespace tunnel::client {
namespace {

namespace ts = standin::tunnelserver;

TEST(LoginSlowTest, SilentServerTimesOutTenSecondsAfterTheLogin) {
  auto srv = ts::Server::Start({.faults = {.silent_after_login = true}});
  ASSERT_TRUE(srv.has_value());
  auto addr = (*srv)->Listen({.tls = ts::TLSMode::kTLS});
  ASSERT_TRUE(addr.has_value());
  testsupport::TempDir dir("tunnel-silent");
  auto cfg = std::make_shared<config::v1::ClientCommonConfig>();
  auto hp = base::net::SplitHostPort(*addr);
  ASSERT_TRUE(hp.has_value());
  cfg->ServerAddr = hp->first;
  cfg->ServerPort = std::stoi(hp->second);
  base::env::MapEnv env;
  ASSERT_TRUE(cfg->Complete(env).ok());
  cfg->Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", (*srv)->CACertPEM());

  controlSessionDialer d{.ctx = base::Background(),
                         .common = cfg,
                         .auth = std::make_shared<auth::ClientAuth>(auth::NewTokenAuth({}, ""),
                                                                    base::SecretBytes()),
                         .connectorCreator = NewConnector};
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

}  // namespace
}  // namespace tunnel::client
