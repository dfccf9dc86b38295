// The server connector's dial choices against the stand-in's tunnel server and raw listeners.
#include "tunnel/client/connector.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/net/addr.h"
#include "base/net/socket.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/proxy.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"
#include "tunnel/client/login_env_testing.h"
#include "tunnel/client/session.h"
#include "tunnel/proto/wire/wire.h"
#include "tunnel/transport/yamux/yamux.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/socks5/socks5.h"

namespace tunnel::client {
namespace {

namespace v1 = config::v1;
namespace ts = standin::tunnelserver;
using testenv::configFor;

// An upper bound for events that are expected to happen; a passing test does not wait this long.
constexpr base::Duration kWait = base::kSecond * 10;

// Runs a whole login and not just a dial, so the tests see errors from the handshake and the
// server's refusal as well as from the connector.
base::Result<std::shared_ptr<SessionContext>> login(std::shared_ptr<v1::ClientCommonConfig> cfg) {
  return testenv::dialerFor(std::move(cfg)).Dial("");
}

// Lines of the engine's log while it lives.
struct LogCapture {
  // Replaces the logger of the whole process. The default initializer of out has run before this
  // body, so the logger and the test share one writer.
  LogCapture() {
    util::log::SetLogger(std::make_shared<util::log::Logger>(
        util::log::Options{.output = out, .level = util::log::Level::kInfo, .caller = false}));
  }
  // Installs a logger with default options, not the one that was set before. Captures therefore
  // must not nest: the end of the inner one would cut off the outer.
  ~LogCapture() { util::log::SetLogger(std::make_shared<util::log::Logger>(util::log::Options{})); }
  // The search resumes one character after the last hit, so overlapping matches count too. The
  // text is read without a lock, so call this once the logging of interest is done.
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (size_t at = out->text.find(needle); at != std::string::npos;
         at = out->text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  std::shared_ptr<base::net::StringWriter> out = std::make_shared<base::net::StringWriter>();
};

// Each row starts its own server, logs in with one changed setting and compares what the server
// recorded of the connection with what the setting should cause. A null tweak tests the
// configuration as configFor makes it.
TEST(ConnectorTest, DialTable) {
  testsupport::TempDir dir("tunnel-connector");
  struct Case {
    std::string name;
    ts::ListenOptions listen;
    std::function<void(v1::ClientCommonConfig&)> tweak;
    std::function<void(const ts::ConnInfo&)> check;
  };
  const Case cases[] = {
      {"TLS with the first byte",
       {.tls = ts::TLSMode::kTLS},
       [](v1::ClientCommonConfig& c) { c.Transport.TLS.DisableCustomTLSFirstByte = false; },
       [](const ts::ConnInfo& i) {
         EXPECT_TRUE(i.tls);
         EXPECT_TRUE(i.first_byte_0x17);
       }},
      {"TLS without the first byte",
       {.tls = ts::TLSMode::kTLS},
       nullptr,
       [](const ts::ConnInfo& i) {
         // With no tweak the marker byte is absent, so configFor leaves it disabled; that is why
         // the row before has to clear DisableCustomTLSFirstByte.
         EXPECT_TRUE(i.tls);
         EXPECT_FALSE(i.first_byte_0x17);
       }},
      {"plain without the multiplexer",
       {},
       [](v1::ClientCommonConfig& c) {
         // With TLS and the multiplexer both off, the login runs directly on the TCP connection
         // and the further Connect in the loop has to dial again.
         c.Transport.TLS.Enable = false;
         c.Transport.TCPMux = false;
       },
       [](const ts::ConnInfo& i) {
         EXPECT_FALSE(i.tls);
         EXPECT_FALSE(i.mux);
       }},
      {"local IP 127.0.0.2",
       {.tls = ts::TLSMode::kAny},
       [](v1::ClientCommonConfig& c) { c.Transport.ConnectServerLocalIP = "127.0.0.2"; },
       [](const ts::ConnInfo& i) { EXPECT_TRUE(i.remote_addr.starts_with("127.0.0.2:")); }},
      {"a local name that is no IP binds nothing",
       {.tls = ts::TLSMode::kAny},
       [](v1::ClientCommonConfig& c) { c.Transport.ConnectServerLocalIP = "localhost"; },
       [](const ts::ConnInfo& i) { EXPECT_TRUE(i.remote_addr.starts_with("127.0.0.1:")); }},
      {"IPv6 literal",
       {.address = "[::1]:0", .tls = ts::TLSMode::kAny},
       nullptr,
       [](const ts::ConnInfo& i) { EXPECT_TRUE(i.remote_addr.starts_with("[::1]:")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = ts::Server::Start({});
    ASSERT_TRUE(srv.has_value());
    auto addr = (*srv)->Listen(c.listen);
    // Just the IPv6 row may fail to listen, on a machine without ::1; for the other rows a failure
    // is caught by the assertion below.
    if (!addr && c.listen.address.starts_with("[::1]")) {
      (*srv)->Stop();
      continue;  // no IPv6 loopback here
    }
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    auto cfg = configFor(*addr);
    // The file is written again in each round because it has to hold the CA of the server just
    // started.
    cfg->Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", (*srv)->CACertPEM());
    // The listener's address has brackets but ServerAddr does not, so this row also shows that
    // serverAddress puts them back for the dial.
    if (c.listen.address.starts_with("[::1]")) EXPECT_EQ(cfg->ServerAddr, "::1");
    if (c.tweak) c.tweak(*cfg);
    auto session = login(cfg);
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    // Every further connection works the same way.
    auto more = (*session)->Connector->Connect();
    ASSERT_TRUE(more.has_value()) << more.error().Message();
    (void)(*more)->Close();
    // Without the multiplexer the further connection is a second dial, which the server
    // records once it has seen it end.
    const size_t want = cfg->Transport.TCPMux.value_or(false) ? 1u : 2u;
    std::vector<ts::ConnInfo> conns = (*srv)->Connections();
    // At most 500 rounds of 10 ms, so about 5 seconds, before the count is checked.
    for (int i = 0; i < 500 && conns.size() < want; ++i) {
      (void)base::RealClock().Sleep(base::Background(), base::kMillisecond * 10);
      conns = (*srv)->Connections();
    }
    ASSERT_EQ(conns.size(), want);
    c.check(conns[0]);
    closeSessionContext(**session);
    (*srv)->Stop();
  }
}

// Logs in over each transport and through each kind of proxy, with verification on unless a row
// turns it off. Rows with an error text must fail with exactly that text.
TEST(ConnectorTest, TransportsAndProxies) {
  testsupport::TempDir dir("tunnel-connector");
  auto http = testsupport::TestProxy::StartHTTP({});
  // This proxy wants a password and serves the row that sends a wrong one, apart from the open
  // proxy, whose tunnels are counted at the end.
  auto httpAuth = testsupport::TestProxy::StartHTTP({.User = "u", .Password = "pw"});
  auto ntlm = testsupport::TestProxy::StartNTLM({.User = "bob", .Password = "pw"});
  auto socksLn = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(socksLn.has_value());
  const util::socks5::Server socks({.Auth = util::socks5::Credentials{"su", "sp"}});
  // The task holds copies of the server and of the listener's pointer, so it does not reach into
  // the test's locals while it winds down.
  base::Go("socks", [socks, ln = *socksLn] { (void)socks.Serve(base::Background(), ln); });
  const std::string socksAddr = (*socksLn)->Addr().String();

  struct Case {
    std::string name;
    ts::ListenOptions listen;
    std::function<void(v1::ClientCommonConfig&)> tweak;
    std::function<void(const ts::ConnInfo&)> check;
    std::string err;  // empty: the login works
  };
  const Case cases[] = {
      {"websocket in the clear",
       {.websocket = true},
       [](v1::ClientCommonConfig& c) {
         c.Transport.Protocol = "websocket";
         c.Transport.TLS.Enable = false;
         // The loop turns verification on before the tweak, and realConnect refuses verification
         // without TLS, so this row has to turn it off again.
         c.Transport.TLS.VerifyServerCertificate = false;
       },
       [](const ts::ConnInfo& i) {
         EXPECT_TRUE(i.websocket);
         EXPECT_FALSE(i.tls);
         EXPECT_TRUE(i.mux);
       }},
      {"websocket carrying the first byte and TLS",
       {.websocket = true},
       [](v1::ClientCommonConfig& c) {
         c.Transport.Protocol = "websocket";
         c.Transport.TLS.DisableCustomTLSFirstByte = false;
       },
       [](const ts::ConnInfo& i) {
         EXPECT_TRUE(i.websocket);
         EXPECT_TRUE(i.tls);
         EXPECT_TRUE(i.first_byte_0x17);
       }},
      {"wss uses TLS even when it is off",
       {.tls = ts::TLSMode::kTLS, .websocket = true},
       [](v1::ClientCommonConfig& c) {
         c.Transport.Protocol = "wss";
         // Verification stays on here although Enable is false; that is no conflict, because "wss"
         // by itself makes realConnect use TLS.
         c.Transport.TLS.Enable = false;
         c.Transport.TCPMux = false;
       },
       [](const ts::ConnInfo& i) {
         EXPECT_TRUE(i.websocket);
         EXPECT_TRUE(i.tls);
         EXPECT_FALSE(i.mux);
       }},
      {"kcp carrying TLS and the multiplexer",
       {.tls = ts::TLSMode::kTLS, .kcp = true},
       [](v1::ClientCommonConfig& c) { c.Transport.Protocol = "kcp"; },
       [](const ts::ConnInfo& i) {
         EXPECT_TRUE(i.tls);
         EXPECT_TRUE(i.mux);
       }},
      {"kcp with a tenth of the server's datagrams lost",
       {.tls = ts::TLSMode::kTLS, .kcp = true, .kcp_loss = 0.1, .kcp_loss_seed = 3},
       [](v1::ClientCommonConfig& c) { c.Transport.Protocol = "kcp"; },
       [](const ts::ConnInfo& i) { EXPECT_TRUE(i.tls); }},
      {"quic",
       {.quic = true},
       [](v1::ClientCommonConfig& c) { c.Transport.Protocol = "quic"; },
       [](const ts::ConnInfo& i) {
         EXPECT_FALSE(i.tls);  // the QUIC handshake is the TLS
         // Open takes the QUIC path before it looks at TCPMux, so no yamux session is started
         // whatever that setting says.
         EXPECT_FALSE(i.mux);
       },
       ""},
      {"QUIC in capitals with wire protocol v2",
       {.quic = true},
       [](v1::ClientCommonConfig& c) {
         // Open compares the protocol name without regard to case. With "v2" the magic is written
         // at the start of the QUIC stream.
         c.Transport.Protocol = "QUIC";
         c.Transport.WireProtocol = "v2";
       },
       [](const ts::ConnInfo& i) { EXPECT_FALSE(i.mux); },
       ""},
      {"quic with an untrusted server",
       {.quic = true},
       [&](v1::ClientCommonConfig& c) {
         c.Transport.Protocol = "quic";
         // A newly made CA that did not issue the server's certificate. It goes into a file of its
         // own and replaces the path the loop has set, so the client itself rejects the server.
         c.Transport.TLS.TrustedCaFile = dir.WriteFile("other-ca.pem", testsupport::TestCA().CertPEM());
       },
       nullptr,
       "quic: handshake: TLS alert 42 (bad certificate)"},
      {"http proxy",
       {.tls = ts::TLSMode::kTLS},
       [&](v1::ClientCommonConfig& c) { c.Transport.ProxyURL = "http://" + http->Addr(); },
       [](const ts::ConnInfo& i) { EXPECT_TRUE(i.tls); }},
      {"socks5 proxy with a user and password",
       {.tls = ts::TLSMode::kTLS},
       [&](v1::ClientCommonConfig& c) { c.Transport.ProxyURL = "socks5://su:sp@" + socksAddr; },
       [](const ts::ConnInfo& i) { EXPECT_TRUE(i.tls); }},
      {"ntlm proxy",
       {.tls = ts::TLSMode::kTLS},
       [&](v1::ClientCommonConfig& c) { c.Transport.ProxyURL = "ntlm://bob:pw@" + ntlm->Addr(); },
       [](const ts::ConnInfo& i) { EXPECT_TRUE(i.tls); }},
      {"http proxy answering 407",
       {.tls = ts::TLSMode::kTLS},
       [&](v1::ClientCommonConfig& c) {
         // The user is right and the password wrong, so the proxy answers 407 and no tunnel to the
         // server is opened.
         c.Transport.ProxyURL = "http://u:wrong@" + httpAuth->Addr();
       },
       nullptr,
       "DialTcpByHttpProxy error, StatusCode [407]"},
      {"ftp proxy",
       {.tls = ts::TLSMode::kTLS},
       [&](v1::ClientCommonConfig& c) { c.Transport.ProxyURL = "ftp://" + http->Addr(); },
       nullptr,
       "ProxyType must be http, https, socks5 or ntlm, not [ftp]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = ts::Server::Start({});
    ASSERT_TRUE(srv.has_value());
    auto addr = (*srv)->Listen(c.listen);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    auto cfg = configFor(*addr);
    cfg->Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", (*srv)->CACertPEM());
    cfg->Transport.TLS.VerifyServerCertificate = true;
    // The tweak comes last so that a row can override the CA file and the verification set just
    // above.
    c.tweak(*cfg);
    auto session = login(cfg);
    if (!c.err.empty()) {
      ASSERT_FALSE(session.has_value());
      // The whole text is compared, so the login must hand on the connector's error without adding
      // to it.
      EXPECT_EQ(session.error().Message(), c.err);
      (*srv)->Stop();
      continue;
    }
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    // A ping and its answer show that the connection carries messages both ways after the login,
    // which matters most for the row that loses datagrams.
    ASSERT_TRUE((*session)->Conn->WriteMsg(msg::Ping{}).ok());
    msg::Pong pong;
    ASSERT_TRUE((*session)->Conn->ReadMsgInto(pong).ok());
    std::vector<ts::ConnInfo> conns = (*srv)->Connections();
    ASSERT_EQ(conns.size(), 1u);
    c.check(conns[0]);
    closeSessionContext(**session);
    (*srv)->Stop();
  }
  // One row tunnels through this proxy. The ftp row names the same address but is refused for its
  // scheme, so it adds nothing to the count.
  EXPECT_EQ(http->Tunnels(), 1);
  EXPECT_EQ(ntlm->Tunnels(), 1);
  (void)(*socksLn)->Close();

  // A proxy URL that does not parse is logged and returned before anything is dialled.
  LogCapture logs;
  auto cfg = configFor("127.0.0.1:1");
  // The bracket is never closed, so parsing fails. No server is needed at the address, because
  // realConnect parses the proxy URL before it dials.
  cfg->Transport.ProxyURL = "http://[::1";
  auto session = login(cfg);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(logs.count("[E] fail to parse proxy url"), 1u) << logs.out->text;
}

// Closing a QUIC session's connector ends the connection with application error 0 and no reason,
// once; a later Connect fails with the transport's error.
TEST(ConnectorTest, QUICCloseSendsCodeZero) {
  testsupport::TempDir dir("tunnel-connector");
  auto srv = ts::Server::Start({});
  ASSERT_TRUE(srv.has_value());
  auto addr = (*srv)->Listen({.quic = true});
  ASSERT_TRUE(addr.has_value()) << addr.error().Message();
  auto cfg = configFor(*addr);
  cfg->Transport.Protocol = "quic";
  cfg->Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", (*srv)->CACertPEM());
  // A login, so that the server has taken the connection before it ends.
  auto session = login(cfg);
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  closeSessionContext(**session);
  auto end = (*srv)->WaitQUICEnd(kWait);
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_EQ(*end, "quic: closed by peer: application error 0x0 \"\"");
  // Close leaves quicConn_ set, so this Connect tries a stream of the ended connection and returns
  // its error; it does not dial again.
  auto after = (*session)->Connector->Connect();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "quic: connection closed");
  EXPECT_TRUE((*session)->Connector->Close().ok());
  // A second ending would show up here. Nothing is expected, so the full wait is spent, and it is
  // kept to 200 ms for that reason.
  auto none = (*srv)->WaitQUICEnd(base::kMillisecond * 200);
  EXPECT_FALSE(none.has_value());
  (*srv)->Stop();
}

// A server that requires client certificates logs in a client configured with a certificate of
// its CA, over TLS and over QUIC, and refuses one without.
TEST(ConnectorTest, ClientCertificates) {
  testsupport::TempDir dir("tunnel-connector");
  // This CA is separate from the server's own: the server checks clients against it, while the
  // client checks the server against the file written from CACertPEM.
  testsupport::TestCA client_ca("client CA");
  auto leaf = client_ca.Issue({"client.test"});
  const std::string cert = dir.WriteFile("client.pem", leaf.CertPEM);
  const std::string key = dir.WriteFile("client.key", leaf.KeyPEM);
  auto srv = ts::Server::Start({.client_ca_pem = client_ca.CertPEM()});
  ASSERT_TRUE(srv.has_value());
  // TCP and UDP ports are separate, so one address serves both TLS over TCP and QUIC, and the loop
  // below uses it for both protocols.
  auto addr = (*srv)->Listen({.tls = ts::TLSMode::kTLS, .quic = true});
  ASSERT_TRUE(addr.has_value()) << addr.error().Message();
  const std::string ca = dir.WriteFile("ca.pem", (*srv)->CACertPEM());
  for (const std::string protocol : {"tcp", "quic"}) {
    for (bool with_cert : {true, false}) {
      SCOPED_TRACE(protocol + (with_cert ? " with a certificate" : " without one"));
      auto cfg = configFor(*addr);
      cfg->Transport.Protocol = protocol;
      cfg->Transport.TLS.TrustedCaFile = ca;
      // openQUIC reads these files only if TLS is enabled or verification is asked for. Neither is
      // set here, so the QUIC case rests on configFor leaving TLS enabled.
      if (with_cert) {
        cfg->Transport.TLS.CertFile = cert;
        cfg->Transport.TLS.KeyFile = key;
      }
      auto session = login(cfg);
      // In TLS 1.3 a client can finish its handshake before the server has judged its certificate,
      // so the refusal is looked for in the login as a whole, not in the dial alone.
      ASSERT_EQ(session.has_value(), with_cert)
          << (session ? std::string("logged in") : session.error().Message());
      if (session) closeSessionContext(**session);
    }
  }
  (*srv)->Stop();
}

// Configurations that must fail, each tried with and without the multiplexer, and with the same
// error text both times. No server runs; the QUIC row needs the closed port for its refusal.
TEST(ConnectorTest, RefusedConfigurations) {
  testsupport::TempDir dir("tunnel-connector");
  struct Case {
    std::string name;
    std::function<void(v1::ClientCommonConfig&)> tweak;
    std::string want;
  };
  const Case cases[] = {
      {"WSS in capitals is a network of that name",
       [](v1::ClientCommonConfig& c) { c.Transport.Protocol = "WSS"; }, "unsupport protocol: WSS"},
      {"QUIC in any case dials QUIC",
       [](v1::ClientCommonConfig& c) { c.Transport.Protocol = "QUIC"; },
       // the socket's error, naming its local port
       "recvfrom: connection refused"},
      {"verification without TLS",
       [](v1::ClientCommonConfig& c) {
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.VerifyServerCertificate = true;
       },
       "server certificate verification requires TLS"},
  };
  for (bool mux : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (mux ? " (tcpMux)" : ""));
      auto cfg = configFor("127.0.0.1:1");
      cfg->Transport.TCPMux = mux;
      c.tweak(*cfg);
      auto connector = NewConnector(base::Background(), cfg);
      base::Error err = connector->Open();
      // Without tcpMux, Open returns success having dialled nothing, so the error has to come from
      // Connect. With tcpMux, or with QUIC, Open reports it already.
      if (!err) {
        auto conn = connector->Connect();
        ASSERT_FALSE(conn.has_value());
        err = conn.error();
      }
      // The local port differs from run to run, so just the start and the end of the text are
      // compared. UDP has no connection set-up of its own, so the refusal surfaces when the socket
      // is read.
      if (c.want.starts_with("recvfrom")) {
        EXPECT_TRUE(err.Message().starts_with("quic: read udp 127.0.0.1:")) << err.Message();
        EXPECT_TRUE(err.Message().ends_with(c.want)) << err.Message();
      } else {
        EXPECT_EQ(err.Message(), c.want);
      }
      // After a failed Open neither session is set, and Close still has to succeed.
      EXPECT_TRUE(connector->Close().ok());
    }
  }

  // A CA file that does not load is logged before anything is dialled.
  LogCapture logs;
  auto cfg = configFor("127.0.0.1:1");
  cfg->Transport.TLS.TrustedCaFile = dir.WriteFile("bad.pem", "not a certificate");
  auto connector = NewConnector(base::Background(), cfg);
  // Open must fail here, which relies on configFor leaving tcpMux on; without it Open would return
  // success and leave the CA file unread.
  base::Error err = connector->Open();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("no valid PEM certificates found"), std::string::npos)
      << err.Message();
  EXPECT_EQ(logs.count("[W] fail to build tls configuration, err: "), 1u) << logs.out->text;
}

TEST(ConnectorTest, UnverifiedServerWarnsOncePerProcess) {
  auto srv = ts::Server::Start({});
  ASSERT_TRUE(srv.has_value());
  auto addr = (*srv)->Listen({.tls = ts::TLSMode::kTLS});
  ASSERT_TRUE(addr.has_value());
  LogCapture logs;
  // The flag belongs to the process, so an earlier test may have used up the warning; without the
  // reset the count could be 0.
  resetServerCertWarningForTest();
  // Not verified by default: the stand-in's own CA is unknown here, and the login works.
  for (int i = 0; i < 2; ++i) {
    // No CA file and no verification flag are set, so both logins reach the warning and the second
    // must stay silent.
    auto session = login(configFor(*addr));
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    closeSessionContext(**session);
  }
  EXPECT_EQ(logs.count(std::string("[W] ") + std::string(kServerCertNotVerified)), 1u)
      << logs.out->text;
  (*srv)->Stop();
}

TEST(ConnectorTest, CloseTwiceClosesOnce) {
  auto srv = ts::Server::Start({});
  ASSERT_TRUE(srv.has_value());
  auto addr = (*srv)->Listen({});
  ASSERT_TRUE(addr.has_value());
  auto cfg = configFor(*addr);
  cfg->Transport.TLS.Enable = false;
  // The connector is used without a login here: Open starts the yamux session and Connect opens a
  // stream, with no message exchanged.
  auto connector = NewConnector(base::Background(), cfg);
  ASSERT_TRUE(connector->Open().ok());
  auto stream = connector->Connect();
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(connector->Close().ok());
  EXPECT_TRUE(connector->Close().ok());
  // The session ended with every stream of it.
  uint8_t b;
  EXPECT_FALSE((*stream)->Read(std::span<uint8_t>(&b, 1)).has_value());
  auto late = connector->Connect();
  ASSERT_FALSE(late.has_value());
  // The kind shows that Connect asked the ended session for a stream. A fresh dial would have
  // succeeded, since the server is still running.
  EXPECT_TRUE(base::Is(late.error(), transport::yamux::ErrSessionShutdown))
      << late.error().Message();
  (*srv)->Stop();
}

// What the message connector writes before the first message, seen on a raw listener.
TEST(ConnectorTest, MagicOnEveryVersionTwoConnection) {
  auto l = base::net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // "V2" is tried to pin down that the name is matched exactly: it must behave like "v1".
  for (std::string wireProtocol : {"v2", "v1", "V2"}) {
    SCOPED_TRACE(wireProtocol);
    auto cfg = configFor((*l)->Addr().String());
    cfg->Transport.TLS.Enable = false;
    // With TLS and the multiplexer off, the listener sees the message connector's own bytes, with
    // no handshake or yamux frames before them. Open would do nothing in this setting, so it is
    // not called.
    cfg->Transport.TCPMux = false;
    auto mc = newMessageConnector(NewConnector(base::Background(), cfg), wireProtocol);
    const bool v2 = wireProtocol == "v2";
    // Version 2 connects twice to show that the magic is sent for each connection and not once per
    // connector.
    for (int i = 0; i < (v2 ? 2 : 1); ++i) {
      auto conn = mc->Connect();
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      // Connect can return before this Accept, because the system completes the TCP handshake for
      // a listening socket by itself.
      auto peer = (*l)->Accept();
      ASSERT_TRUE(peer.has_value());
      // Version 2 has written the magic already; version 1 writes nothing at all.
      (void)(*peer)->SetReadDeadline(
          base::RealClock().Now().Add(v2 ? kWait : base::kMillisecond * 50));
      uint8_t got[7] = {};
      base::Error err = base::net::ReadFull(**peer, got);
      if (v2) {
        ASSERT_TRUE(err.ok()) << err.Message();
        EXPECT_EQ(std::string_view(reinterpret_cast<char*>(got), 7), proto::wire::kMagic);
      } else {
        // For version 1 the timeout is the result wanted: no full seven bytes came within the 50
        // ms.
        EXPECT_TRUE(base::net::IsTimeout(err)) << err.Message();
      }
      (void)(*conn)->Close();
      (void)(*peer)->Close();
    }
    EXPECT_TRUE(mc->Close().ok());
  }
}

// Covers a server that ends or refuses streams while the client is logged in, with a go-away of
// three different codes and with resets of new streams.
TEST(ConnectorTest, GoAwayAndRefusedStreams) {
  struct Case {
    std::string name;
    uint32_t goAway = 0;
    bool refuse = false;
  };
  const Case cases[] = {
      {"normal go-away", 0, false},
      {"protocol error go-away", 1, false},
      {"internal error go-away", 2, false},
      {"refused streams", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = ts::Server::Start({.faults = {.refuse_streams = c.refuse}});
    ASSERT_TRUE(srv.has_value());
    auto addr = (*srv)->Listen({});
    ASSERT_TRUE(addr.has_value());
    auto cfg = configFor(*addr);
    cfg->Transport.TLS.Enable = false;
    auto session = login(cfg);
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    // The server's side of the session, which the go-away and the control message below are sent
    // through.
    auto server = (*srv)->WaitSession(kWait);
    ASSERT_TRUE(server.has_value());
    if (c.refuse) {
      // The stream opens; the server resets it before any answer, which may be before the
      // write too.
      auto wc = (*session)->Connector->Connect();
      ASSERT_TRUE(wc.has_value());
      base::Error err = (*wc)->WriteMsg(msg::NewWorkConn{.RunID = (*session)->RunID});
      if (!err) {
        auto answer = (*wc)->ReadMsg();
        ASSERT_FALSE(answer.has_value());
        err = answer.error();
      }
      EXPECT_TRUE(base::Is(err, transport::yamux::ErrConnectionReset)) << err.Message();
    } else {
      ASSERT_TRUE((*server)->GoAway(c.goAway).ok());
      // The go-away arrives with the next control message (or the session's end).
      if (c.goAway == 0) {
        // A normal go-away leaves open streams working. Frames on one connection are handled in
        // order, so once this message has been read the go-away has been taken in as well;
        // otherwise the Connect below could overtake it.
        ASSERT_TRUE((*server)->Send(msg::ReqWorkConn{}).ok());
        ASSERT_TRUE((*session)->Conn->ReadMsg().has_value());
      } else {
        // A code other than 0 ends the whole session, so the read on the control stream fails.
        EXPECT_FALSE((*session)->Conn->ReadMsg().has_value());
      }
      auto wc = (*session)->Connector->Connect();
      ASSERT_FALSE(wc.has_value());
      // New streams are refused after each of the three codes, but the kind of the error is
      // checked just for the normal one.
      if (c.goAway == 0) {
        EXPECT_TRUE(base::Is(wc.error(), transport::yamux::ErrRemoteGoAway))
            << wc.error().Message();
      }
    }
    closeSessionContext(**session);
    (*srv)->Stop();
  }
}

}  // namespace
}  // namespace tunnel::client
