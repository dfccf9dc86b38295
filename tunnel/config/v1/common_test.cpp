/*
 * Checks how a client's common settings are completed with defaults and how the completed record
 * looks as JSON. Records start empty, are set in code or are read from JSON text, then go through
 * Complete, with a MapEnv supplying environment variables where they matter. Reading comes before
 * completion, because completion decides what to fill from what the text left unset.
 */
#include "tunnel/config/v1/common.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {
namespace {

using base::env::MapEnv;

// The whole text is compared, so a changed default, a renamed key or a different field order fails
// here even when the values are otherwise right.
TEST(ClientCommonConfig, EmptyRecordCompletesToTheDefaults) {
  ClientCommonConfig c;
  MapEnv env;
  ASSERT_EQ(c.Complete(env).Message(), "");
  EXPECT_EQ(jsonx::Marshal(c),
            R"({"version":"","auth":{"method":"token","oidc":{}},"serverAddr":"0.0.0.0",)"
            R"("serverPort":7000,"natHoleStunServer":"stun.stunprotocol.org:3478",)"
            R"("loginFailExit":true,"log":{"to":"console","level":"info","maxDays":3},)"
            R"("webServer":{"addr":"127.0.0.1"},"transport":{"protocol":"tcp",)"
            R"("wireProtocol":"v1","dialServerTimeout":10,"dialServerKeepalive":7200,)"
            R"("poolCount":1,"tcpMux":true,"tcpMuxKeepaliveInterval":30,)"
            R"("quic":{"keepalivePeriod":10,"maxIdleTimeout":30,"maxIncomingStreams":100000},)"
            R"("heartbeatInterval":-1,"heartbeatTimeout":-1,)"
            R"("tls":{"enable":true,"disableCustomTLSFirstByte":true}},"virtualNet":{},)"
            R"("udpPacketSize":1500,"store":{}})");
  // Completing again changes nothing, and the text reads back to the same record.
  ClientCommonConfig again = c;
  // The second pass sees the values that the first one filled in, such as a heartbeatInterval of
  // -1, and has to treat them as set.
  ASSERT_EQ(again.Complete(env).Message(), "");
  EXPECT_EQ(again, c);
  ClientCommonConfig back;
  // Fields left out of the text must come back equal to those of a fresh record, or the comparison
  // below fails.
  ASSERT_EQ(jsonx::UnmarshalWithOptions(jsonx::Marshal(c), &back, {.Strict = true}).Message(), "");
  EXPECT_EQ(back, c);
}

TEST(ClientCommonConfig, CompletionFillsOnlyUnsetFields) {
  struct Case {
    std::string_view name;
    std::string_view json;  // the record before completion
    // Each case has its own environment, so a proxy variable set for one cannot leak into another.
    MapEnv env;
    std::function<void(const ClientCommonConfig&)> check;
  } cases[] = {
      {"tcpMux off gives heartbeats 30/90",
       R"({"transport":{"tcpMux":false}})",
       {},
       [](const ClientCommonConfig& c) {
         // An explicit false switches the pair to 30 and 90. With tcpMux absent it defaults to
         // true and both become -1, as in the full default text above.
         EXPECT_EQ(c.Transport.HeartbeatInterval, 30);
         EXPECT_EQ(c.Transport.HeartbeatTimeout, 90);
         EXPECT_EQ(c.Transport.TCPMux, false);
       }},
      {"tcpMux absent keeps a set interval",
       R"({"transport":{"heartbeatInterval":15}})",
       {},
       [](const ClientCommonConfig& c) {
         // The two heartbeat fields are filled independently: 15 stays, while the absent timeout
         // still gets -1.
         EXPECT_EQ(c.Transport.HeartbeatInterval, 15);
         EXPECT_EQ(c.Transport.HeartbeatTimeout, -1);
       }},
      {"zeros are unset, negatives are kept",
       R"({"serverPort":0,"log":{"maxDays":0},"transport":{"dialServerTimeout":-5}})",
       {},
       [](const ClientCommonConfig& c) {
         // A zero counts as unset even when written out, so port 0 becomes 7000 and maxDays 0
         // becomes 3, but -5 is kept.
         EXPECT_EQ(c.ServerPort, 7000);
         EXPECT_EQ(c.Log.MaxDays, 3);
         EXPECT_EQ(c.Transport.DialServerTimeout, -5);
       }},
      {"explicit false flags stay false",
       R"({"loginFailExit":false,"transport":{"tls":{"enable":false}}})",
       {},
       [](const ClientCommonConfig& c) {
         EXPECT_EQ(c.LoginFailExit, false);
         EXPECT_EQ(c.Transport.TLS.Enable, false);
         // This flag is absent from the same tls object that sets enable to false, so it still
         // gets its own default.
         EXPECT_EQ(c.Transport.TLS.DisableCustomTLSFirstByte, true);
       }},
      {"http_proxy fills an empty proxy URL",
       "{}",
       {{"http_proxy", "http://proxy.local:3128"}},
       [](const ClientCommonConfig& c) {
         EXPECT_EQ(c.Transport.ProxyURL, "http://proxy.local:3128");
       }},
      {"HTTP_PROXY alone is not read",
       "{}",
       {{"HTTP_PROXY", "http://upper.local:3128"}},
       [](const ClientCommonConfig& c) { EXPECT_EQ(c.Transport.ProxyURL, ""); }},
      {"a configured proxy URL wins",
       R"({"transport":{"proxyURL":"http://mine.local"}})",
       {{"http_proxy", "http://proxy.local:3128"}},
       [](const ClientCommonConfig& c) { EXPECT_EQ(c.Transport.ProxyURL, "http://mine.local"); }},
      {"other sections are left alone",
       R"({"auth":{"method":"oidc","token":"t"},"webServer":{"port":7400},"store":{}})",
       {},
       [](const ClientCommonConfig& c) {
         EXPECT_EQ(c.Auth.Method, "oidc");
         EXPECT_EQ(c.Auth.Token, "t");
         EXPECT_EQ(c.WebServer.Port, 7400);
         // Setting only the port does not stop the address beside it from being filled.
         EXPECT_EQ(c.WebServer.Addr, "127.0.0.1");
         EXPECT_FALSE(c.Store.IsEnabled());
         EXPECT_TRUE(c.FeatureGates.empty());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientCommonConfig cfg;
    // A failed ASSERT here leaves the whole test, skipping later cases; a failed EXPECT inside
    // check lets the loop go on.
    ASSERT_EQ(jsonx::UnmarshalWithOptions(c.json, &cfg, {.Strict = true}).Message(), "");
    ASSERT_EQ(cfg.Complete(c.env).Message(), "");
    c.check(cfg);
  }
}

TEST(ClientCommonConfig, SectionCompletion) {
  ClientTransportConfig t;
  // Set before Complete, because the heartbeat defaults depend on it.
  t.TCPMux = false;
  t.Complete(MapEnv{});
  EXPECT_EQ(t.HeartbeatInterval, 30);
  EXPECT_EQ(t.QUIC.MaxIncomingStreams, 100000);
  EXPECT_EQ(t.TLS.Enable, true);

  AuthClientConfig a;
  EXPECT_EQ(a.Complete().Message(), "");
  EXPECT_EQ(a.Method, "token");

  StoreConfig s{.Path = "/var/lib/store.json"};
  EXPECT_TRUE(s.IsEnabled());
}

}  // namespace
}  // namespace tunnel::config::v1
