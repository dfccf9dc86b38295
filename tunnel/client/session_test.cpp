// Logins against the stand-in's tunnel server: the main road, both wire versions, and the
// failures a server can cause.
#include "tunnel/client/session.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/platform.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/login_env_testing.h"
#include "tunnel/msg/dispatcher.h"
#include "tunnel/proto/wire/wire.h"
#include "tunnel/transport/yamux/yamux.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::client {
namespace {

namespace v1 = config::v1;
namespace ts = standin::tunnelserver;
using testenv::configFor;
using testenv::dialerFor;
using testenv::tokenAuth;
namespace wire = proto::wire;

constexpr base::Duration kWait = base::kSecond * 10;

// The stand-in's tunnel server with one listener, and the CA file that trusts it.
struct Stand {
  // Uses EXPECT throughout because the fatal ASSERT macros return from the enclosing function and
  // can't be used in a constructor.
  explicit Stand(ts::Options opts = {}, ts::ListenOptions listen = {.tls = ts::TLSMode::kTLS}) {
    auto s = ts::Server::Start(std::move(opts));
    EXPECT_TRUE(s.has_value());
    srv = *s;
    auto a = srv->Listen(listen);
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    addr = *a;
    caFile = dir.WriteFile("ca.pem", srv->CACertPEM());
  }
  // Tests that loop over cases build a Stand inside the loop, so each case gets its own server,
  // and its login and connection records start empty.
  ~Stand() { srv->Stop(); }

  // The verified TLS road with yamux and wire protocol v1.
  std::shared_ptr<v1::ClientCommonConfig> config() const {
    auto cfg = configFor(addr);
    cfg->Transport.TLS.TrustedCaFile = caFile;
    // Verification has to be on for the foreign-CA case in TransportFailures, which starts from
    // this configuration and swaps just the CA file.
    cfg->Transport.TLS.VerifyServerCertificate = true;
    return cfg;
  }

  // The empty default token matches a Stand started without one; a test that gives the server a
  // token must pass the same one here to log in.
  controlSessionDialer dialer(std::shared_ptr<v1::ClientCommonConfig> cfg,
                              const std::string& token = "") const {
    return dialerFor(std::move(cfg), token);
  }

  testsupport::TempDir dir{"tunnel-session"};
  std::shared_ptr<ts::Server> srv;
  std::string addr;
  std::string caFile;
};

// Serves one ReqWorkConn the way a control does: a new message connection, NewWorkConn,
// StartWorkConn, then bytes.
std::shared_ptr<msg::Conn> openWorkConn(SessionContext& session) {
  auto wc = session.Connector->Connect();
  EXPECT_TRUE(wc.has_value()) << wc.error().Message();
  // ASSERT needs a void function, so a failure is reported with EXPECT and a null pointer, which
  // callers check before using the connection.
  if (!wc) return nullptr;
  EXPECT_TRUE((*wc)->WriteMsg(msg::NewWorkConn{.RunID = session.RunID}).ok());
  msg::StartWorkConn start;
  base::Error err = (*wc)->ReadMsgInto(start);
  EXPECT_TRUE(err.ok()) << err.Message();
  // The name comes from the server's SetStartWorkConn, so a test must set "web" there before it
  // calls this helper.
  EXPECT_EQ(start.ProxyName, "web");
  return *wc;
}

// A stream may deliver a text in pieces, so this reads until exactly n bytes have come. On an
// early end the expectation fails and the rest of the string stays zero bytes.
std::string readN(base::net::Conn& c, size_t n) {
  std::string out(n, '\0');
  base::Error err =
      base::net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_TRUE(err.ok()) << err.Message();
  return out;
}

// Writes and reads alternate on one thread, which works because the texts are short enough to be
// buffered on the way. The counts are the text lengths: 11 for "from server", 9 for "to server". A
// failed ASSERT here leaves only this helper, not the calling test.
void relayBothWays(base::net::Conn& client, base::net::Conn& server) {
  ASSERT_TRUE(server.Write(std::string_view("from server")).ok());
  EXPECT_EQ(readN(client, 11), "from server");
  ASSERT_TRUE(client.Write(std::string_view("to server")).ok());
  EXPECT_EQ(readN(server, 9), "to server");
}

TEST(LoginTest, MainRoad) {
  Stand st;
  st.srv->SetStartWorkConn(msg::StartWorkConn{.ProxyName = "web"});
  controlSessionDialer d = st.dialer(st.config());
  auto session = d.Dial("");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  auto server = st.srv->WaitSession(kWait);
  ASSERT_TRUE(server.has_value());
  // The login announced an empty run ID, so the ID both sides now share must have been chosen by
  // the server.
  EXPECT_EQ((*session)->RunID, (*server)->RunID());
  EXPECT_FALSE((*session)->RunID.empty());
  // Version 1 has no ServerHello, hence no codec to select.
  EXPECT_EQ((*session)->UDPPacketCodec, "");

  std::vector<ts::LoginRecord> logins = st.srv->Logins();
  ASSERT_EQ(logins.size(), 1u);
  const msg::Login& login = logins[0].login;
  EXPECT_EQ(logins[0].wire_version, 1);
  EXPECT_EQ(login.Version, "0.71.0");
  EXPECT_EQ(login.Os, "linux");
  EXPECT_EQ(login.Arch, base::GOARCH());
  // The architecture is announced under its Go name, in which x86_64 is called amd64.
  EXPECT_NE(login.Arch, "x86_64");
  EXPECT_EQ(login.RunID, "");
  EXPECT_EQ(login.PoolCount, 1);
  // Recomputed from the timestamp the server recorded, not from the current time, since the key
  // depends on the exact second the client put into the message.
  EXPECT_EQ(login.PrivilegeKey, auth::GetAuthKey("", login.Timestamp));

  std::vector<ts::ConnInfo> conns = st.srv->Connections();
  // Taken before the work connection is opened; the same count at the end shows that the work
  // connection added none.
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].tls);
  EXPECT_TRUE(conns[0].mux);
  EXPECT_FALSE(conns[0].first_byte_0x17);

  // Ping and Pong through a dispatcher on the enciphered control stream.
  auto dispatcher = msg::NewDispatcher((*session)->Conn->MsgReadWriter());
  // The handler uses TrySend so that it can't block the dispatcher. It captures the channel by
  // value, and the copy shares its queue with the one read below.
  base::Chan<msg::Pong> pongs(4);
  dispatcher->RegisterHandler<msg::Pong>(
      [pongs](const msg::Message& m) { (void)pongs.TrySend(std::get<msg::Pong>(m)); });
  // Started after the handler is registered, so the Pong can't arrive while nobody is listening
  // for it.
  dispatcher->Run();
  ASSERT_TRUE(dispatcher->Send(msg::Ping{}).ok());
  auto pong = pongs.RecvTimeout(kWait);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->Error, "");
  auto seen = (*server)->NextMessage(kWait);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(std::holds_alternative<msg::Ping>(*seen));

  // A work connection through the message connector, bytes relayed both ways.
  ASSERT_TRUE((*server)->Send(msg::ReqWorkConn{}).ok());
  // The dispatcher has no handler for ReqWorkConn, so the test itself plays the part of the
  // control that answers it.
  auto wc = openWorkConn(**session);
  ASSERT_TRUE(wc);
  auto work = st.srv->WaitWorkConn(kWait);
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->request.RunID, (*session)->RunID);
  EXPECT_EQ(work->wire_version, 1);
  relayBothWays(*wc, *work->conn);
  // Still one physical connection: the work connection is a stream of the session.
  EXPECT_EQ(st.srv->Connections().size(), 1u);

  closeSessionContext(**session);
  EXPECT_TRUE((*server)->Done().WaitFor(kWait));
  // Closing the session ends the dispatcher's reading; waiting for it here keeps it from running
  // on while the test's objects are destroyed.
  dispatcher->Done().Wait();
}

TEST(LoginTest, VersionTwoNegotiatesCipherAndCodec) {
  struct Case {
    std::string algorithm;
    bool binary;
  };
  // Algorithm and codec vary together, so two logins cover both ciphers as well as both codec
  // outcomes: the binary codec's name, and an empty string when the server doesn't select it.
  const Case cases[] = {
      {std::string(wire::AlgorithmAES256GCM), true},
      {std::string(wire::AlgorithmXChaCha20Poly1305), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    Stand st({.token = "s3cret", .algorithm = c.algorithm, .udp_codec_binary = c.binary});
    st.srv->SetStartWorkConn(msg::StartWorkConn{.ProxyName = "web"});
    auto cfg = st.config();
    cfg->Transport.WireProtocol = "v2";
    controlSessionDialer d = st.dialer(cfg, "s3cret");
    // Unlike the empty ID in MainRoad, a run ID that is announced must come back unchanged, as for
    // a client that logs in again.
    auto session = d.Dial("run-7");
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    EXPECT_EQ((*session)->RunID, "run-7");
    EXPECT_EQ((*session)->UDPPacketCodec, c.binary ? "binary-v1" : "");
    auto server = st.srv->WaitSession(kWait);
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ((*server)->WireVersion(), 2);
    std::vector<ts::LoginRecord> logins = st.srv->Logins();
    ASSERT_EQ(logins.size(), 1u);
    // Compares the raw JSON text, so the order and spelling of the keys count as well as the
    // values. The TLS and multiplexer settings of the configuration must show up as true.
    EXPECT_NE(logins[0].client_hello_json.find(R"("transport":"tcp","tls":true,"tcpMux":true)"),
              std::string::npos)
        << logins[0].client_hello_json;

    // Both directions of the cipher agree.
    ASSERT_TRUE((*session)->Conn->WriteMsg(msg::Ping{}).ok());
    msg::Pong pong;
    ASSERT_TRUE((*session)->Conn->ReadMsgInto(pong).ok());
    ASSERT_TRUE((*server)->Send(msg::ReqWorkConn{}).ok());
    // No dispatcher runs here, so the test reads the stream itself. The Pong was taken off before
    // the server sent its request, which makes ReqWorkConn the next message.
    auto req = (*session)->Conn->ReadMsg();
    ASSERT_TRUE(req.has_value());
    EXPECT_TRUE(std::holds_alternative<msg::ReqWorkConn>(*req));

    // The work connection speaks version 2 from its first byte (the magic).
    auto wc = openWorkConn(**session);
    ASSERT_TRUE(wc);
    auto work = st.srv->WaitWorkConn(kWait);
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->wire_version, 2);
    relayBothWays(*wc, *work->conn);
    closeSessionContext(**session);
  }
}

// A connector that records what was closed, over the real one.
struct Recorder {
  // Atomic because a close may be reported from another thread than the one that checks the
  // counts.
  std::atomic<int> connectorCloses{0};
  std::atomic<int> connCloses{0};
};

// Forwards each call to the real connector, so the failure cases run over a real transport while
// the closes are counted. The Recorder is shared with the test, which reads it after Dial has let
// go of the connector.
class recordingConnector final : public Connector {
 public:
  recordingConnector(std::shared_ptr<Connector> inner, std::shared_ptr<Recorder> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  base::Error Close() override {
    // Counts the call before forwarding it, so a Close that returns an error is counted too.
    rec_->connectorCloses++;
    return inner_->Close();
  }
  base::Result<std::shared_ptr<base::net::Conn>> Connect() override {
    auto c = inner_->Connect();
    if (!c) return c;
    // The callback captures this copy rather than the connector itself, because the connection may
    // outlive the connector that made it.
    auto rec = rec_;
    return std::shared_ptr<base::net::Conn>(
        util::net::WrapCloseNotifyConn(*c, [rec](const base::Error&) { rec->connCloses++; }));
  }
  base::Error Open() override { return inner_->Open(); }

 private:
  std::shared_ptr<Connector> inner_;
  std::shared_ptr<Recorder> rec_;
};

// Fails in SetLogin alone, which makes buildLoginMsg return an error before a byte of the login is
// written; by then the connection is already open and has to be closed.
class failingSetter final : public auth::Setter {
 public:
  base::Error SetLogin(msg::Login&) override { return base::NewError("no token today"); }
  base::Error SetNewWorkConn(msg::NewWorkConn&) override { return {}; }
  base::Error SetPing(msg::Ping&) override { return {}; }
};

TEST(LoginTest, Failures) {
  struct Case {
    std::string name;
    // Rows name only what differs from a plain v1 login. An empty clientToken matches the server's
    // empty token, while "guess" does not.
    std::string wire = "v1";
    ts::Faults faults;
    std::string clientToken;
    bool failingAuth = false;
    std::string want;  // the error text
  };
  // The rows stop the login at different steps: filling in the message, reading the ServerHello,
  // checking its selections, and reading the LoginResp. Some sit just past a limit: a server
  // random of 31 bytes is one short of the 32 wanted, and a first frame of type 16 arrives where
  // type 2 is due.
  const Case cases[] = {
      {.name = "LoginResp error",
       .faults = {.login_error = "quota exceeded"},
       .want = "quota exceeded"},
      {.name = "wrong token",
       .clientToken = "guess",
       .want = "token in login doesn't match token from configuration"},
      {.name = "wrong token v2",
       .wire = "v2",
       .clientToken = "guess",
       .want = "token in login doesn't match token from configuration"},
      {.name = "auth setter", .failingAuth = true, .want = "no token today"},
      {.name = "ServerHello error",
       .wire = "v2",
       .faults = {.server_hello_error = "v2 is switched off"},
       .want = "v2 is switched off"},
      {.name = "type-16 first frame",
       .wire = "v2",
       .faults = {.message_frame_first = true},
       .want = "unexpected frame type 16, want 2"},
      {.name = "algorithm not offered",
       .wire = "v2",
       .faults = {.select_algorithm = "rot13"},
       .want = "unknown selected crypto algorithm: rot13"},
      {.name = "short server random",
       .wire = "v2",
       .faults = {.server_random_size = 31},
       .want = "invalid crypto server random length 31, want 32"},
      {.name = "codec",
       .wire = "v2",
       .faults = {.select_codec = "protobuf"},
       .want = "unsupported selected message codec: protobuf"},
      {.name = "UDP codec",
       .wire = "v2",
       .faults = {.select_udp_codec = "lz4"},
       .want = "unsupported selected UDP packet codec: lz4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stand st({.faults = c.faults});
    auto cfg = st.config();
    cfg->Transport.WireProtocol = c.wire;
    controlSessionDialer d = st.dialer(cfg, c.clientToken);
    if (c.failingAuth) {
      // The empty encryption key is never used, since the login fails before the cipher is built.
      d.auth = std::make_shared<auth::ClientAuth>(std::make_shared<failingSetter>(),
                                                  base::SecretBytes());
    }
    auto rec = std::make_shared<Recorder>();
    d.connectorCreator = [rec](const base::Context& ctx,
                               std::shared_ptr<const v1::ClientCommonConfig> cfg) {
      return std::make_shared<recordingConnector>(NewConnector(ctx, std::move(cfg)), rec);
    };
    auto session = d.Dial("");
    ASSERT_FALSE(session.has_value());
    // Compared in full, so these texts must reach the caller without a prefix. The one prefix Dial
    // adds, for a cipher that can't be built, doesn't occur here.
    EXPECT_EQ(session.error().Message(), c.want);
    // The connection must be reported closed exactly once; for the connector, at least one Close
    // is enough.
    EXPECT_EQ(rec->connCloses.load(), 1);
    EXPECT_GE(rec->connectorCloses.load(), 1);
  }
}

TEST(LoginTest, TransportFailures) {
  Stand st;
  // Nothing listens: Open fails with the dial's error.
  {
    // Port 0 lets the system pick a free port. Closing the listener again leaves an address that
    // refuses connections.
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    std::string gone = (*l)->Addr().String();
    (void)(*l)->Close();
    auto cfg = configFor(gone);
    auto session = st.dialer(cfg).Dial("");
    ASSERT_FALSE(session.has_value());
    // Matches only the stable part of the text, as the port changes from run to run.
    EXPECT_NE(session.error().Message().find("connection refused"), std::string::npos)
        << session.error().Message();
  }
  // The server's certificate does not chain to the configured CA: without the multiplexer the
  // handshake fails the first write, the login's.
  {
    testsupport::TempDir other("tunnel-other-ca");
    // Started just for its CA certificate; the client still dials the server of st, whose
    // certificate that CA did not sign.
    auto strange = ts::Server::Start({});
    ASSERT_TRUE(strange.has_value());
    auto cfg = st.config();
    cfg->Transport.TLS.TrustedCaFile = other.WriteFile("ca.pem", (*strange)->CACertPEM());
    cfg->Transport.TCPMux = false;
    auto session = st.dialer(cfg).Dial("");
    ASSERT_FALSE(session.has_value());
    // Looks for the cause within the error, so context added on the way up doesn't matter.
    EXPECT_TRUE(base::Is(session.error(), base::net::ErrCertificateVerification))
        << session.error().Message();
  }
  // Without the multiplexer Open dials nothing and Connect fails instead.
  {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    std::string gone = (*l)->Addr().String();
    (void)(*l)->Close();
    auto cfg = configFor(gone);
    cfg->Transport.TCPMux = false;
    controlSessionDialer d = st.dialer(cfg);
    auto rec = std::make_shared<Recorder>();
    d.connectorCreator = [rec](const base::Context& ctx,
                               std::shared_ptr<const v1::ClientCommonConfig> cfg) {
      return std::make_shared<recordingConnector>(NewConnector(ctx, std::move(cfg)), rec);
    };
    auto session = d.Dial("");
    ASSERT_FALSE(session.has_value());
    EXPECT_NE(session.error().Message().find("connection refused"), std::string::npos)
        << session.error().Message();
    // Dial has no connection to close in this case and must still close the connector, exactly
    // once.
    EXPECT_EQ(rec->connectorCloses.load(), 1);
  }
  // A slow answer well inside the time allowed is fine.
  {
    // 300 milliseconds against the ten seconds of kLoginReadTimeout. This block comes last because
    // the delay stays set on the shared server.
    st.srv->SetFaults({.answer_delay = base::kMillisecond * 300});
    auto session = st.dialer(st.config()).Dial("");
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    closeSessionContext(**session);
  }
}

// The stand-in's control answers and the switches that change them.
TEST(LoginTest, ControlAnswers) {
  struct Case {
    std::string name;
    ts::Faults faults;
  };
  // The default of zero for close_control_after leaves the control stream open. With 2, the server
  // answers the Ping and the NewProxy, then closes without handling the CloseProxy.
  const Case cases[] = {{"answers", {}},
                        {"unanswered Ping", {.unanswered_ping = true}},
                        {"closed after two messages", {.close_control_after = 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stand st({.faults = c.faults});
    st.srv->SetNewProxyResp("web", msg::NewProxyResp{.ProxyName = "web", .RemoteAddr = ":8080"});
    auto session = st.dialer(st.config()).Dial("");
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    auto server = st.srv->WaitSession(kWait);
    ASSERT_TRUE(server.has_value());
    msg::Conn& ctl = *(*session)->Conn;
    ASSERT_TRUE(ctl.WriteMsg(msg::Ping{}).ok());
    ASSERT_TRUE(ctl.WriteMsg(msg::NewProxy{.ProxyName = "web", .ProxyType = "tcp"}).ok());
    ASSERT_TRUE(ctl.WriteMsg(msg::CloseProxy{.ProxyName = "web"}).ok());
    std::vector<std::string> got;
    // With the stream left open, the NewProxyResp ends the loop, since nothing further is due and
    // another read would block. In the closing case the loop reads on until ReadMsg fails, which
    // shows that the server did hang up.
    for (;;) {
      auto m = ctl.ReadMsg();
      if (!m) break;
      if (std::holds_alternative<msg::Pong>(*m)) got.push_back("Pong");
      if (auto* r = std::get_if<msg::NewProxyResp>(&*m)) {
        got.push_back("NewProxyResp " + r->ProxyName + " " + r->RemoteAddr);
        if (c.faults.close_control_after == 0) break;
      }
    }
    const std::vector<std::string> want =
        c.faults.unanswered_ping ? std::vector<std::string>{"NewProxyResp web :8080"}
                                 : std::vector<std::string>{"Pong", "NewProxyResp web :8080"};
    EXPECT_EQ(got, want);
    if (c.faults.close_control_after == 0) {
      // Three messages were sent, and CloseProxy is the third. Waiting for it makes sure the
      // server has received it before its list of closed proxies is checked.
      for (int i = 0; i < 3; ++i) ASSERT_TRUE((*server)->NextMessage(kWait).has_value());
      EXPECT_EQ((*server)->ClosedProxies(), std::vector<std::string>{"web"});
    } else {
      EXPECT_TRUE((*server)->Done().WaitFor(kWait));
      EXPECT_TRUE((*server)->ClosedProxies().empty());
    }
    closeSessionContext(**session);
  }
}

// A work connection must name a live run ID, and carry a valid key when the token is scoped.
TEST(LoginTest, WorkConnectionChecks) {
  // The scope makes the server check the key on work connections as well as on the login; without
  // it the row with no key would not be refused.
  Stand st({.token = "tk", .auth_scopes = {"NewWorkConns"}});
  auto session = st.dialer(st.config(), "tk").Dial("");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  struct Case {
    std::string name;
    msg::NewWorkConn m;
    bool ok;
  };
  // The key is computed from the token and this timestamp, so the message has to carry the same
  // value for the server to arrive at the same key.
  const int64_t now = base::RealClock().Now().Unix();
  const Case cases[] = {
      {"live run ID and key",
       {.RunID = (*session)->RunID, .PrivilegeKey = auth::GetAuthKey("tk", now), .Timestamp = now},
       true},
      {"unknown run ID",
       {.RunID = "nobody", .PrivilegeKey = auth::GetAuthKey("tk", now), .Timestamp = now},
       false},
      {"no key", {.RunID = (*session)->RunID}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens a new connection from the same session, so the last row also shows that
    // refusing the second one left the session usable.
    auto wc = (*session)->Connector->Connect();
    ASSERT_TRUE(wc.has_value());
    ASSERT_TRUE((*wc)->WriteMsg(c.m).ok());
    auto answer = (*wc)->ReadMsg();
    // A refused connection yields a read error instead of a message; an accepted one yields
    // StartWorkConn.
    EXPECT_EQ(answer.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(std::holds_alternative<msg::StartWorkConn>(*answer));
      ASSERT_TRUE(st.srv->WaitWorkConn(kWait).has_value());
    }
    (void)(*wc)->Close();
  }
  // Two of the three rows are refused: the unknown run ID and the missing key.
  EXPECT_EQ(st.srv->Rejections().size(), 2u);
  closeSessionContext(**session);
}

TEST(LoginTest, SilentAfterAcceptAnswersNothing) {
  // The empty listen options replace Stand's TLS default, so the test can write a bare version 1
  // Login to a plain TCP connection, with no TLS and no multiplexer.
  Stand st({.faults = {.silent_after_accept = true}}, {});
  auto conn = base::net::Dial("tcp", st.addr);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(msg::WriteMsg(**conn, msg::Login{}).ok());
  (void)(*conn)->SetReadDeadline(base::RealClock().Now().Add(base::kMillisecond * 100));
  uint8_t b;
  auto n = (*conn)->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(n.has_value());
  // A timeout, not an end of stream, tells a server that stays silent from one that hangs up. A
  // single answered byte would make the Read succeed and fail the test.
  EXPECT_TRUE(base::net::IsTimeout(n.error())) << n.error().Message();
  EXPECT_TRUE(st.srv->Logins().empty());
}

TEST(LoginTest, ControlCipherNeedsNegotiationInVersionTwo) {
  // This address is never dialed: the test calls newControlReadWriter directly over a pipe, so the
  // dialer needs no connectorCreator.
  auto cfg = configFor("127.0.0.1:7000");
  cfg->Transport.WireProtocol = "v2";
  controlSessionDialer d{.ctx = base::Background(), .common = cfg, .auth = tokenAuth("t")};
  auto [a, b] = base::net::Pipe();
  auto rw = d.newControlReadWriter(a, std::nullopt);
  ASSERT_FALSE(rw.has_value());
  EXPECT_EQ(rw.error().Message(), "missing v2 crypto negotiation");
}

TEST(LoginTest, SSHTunnelClientSpecLeavesTheControlStreamInTheClear) {
  // In v2 the hellos still negotiate a cipher, but Dial leaves the result unused for this client
  // type, so both versions must end up in the clear.
  for (std::string wireProtocol : {"v1", "v2"}) {
    SCOPED_TRACE(wireProtocol);
    Stand st;
    auto cfg = st.config();
    cfg->Transport.WireProtocol = wireProtocol;
    controlSessionDialer d = st.dialer(cfg);
    // The type alone switches the cipher off; AlwaysAuthPass is merely carried to the server in
    // the Login.
    d.clientSpec = msg::ClientSpec{.Type = "ssh-tunnel", .AlwaysAuthPass = true};
    auto session = d.Dial("");
    ASSERT_TRUE(session.has_value()) << session.error().Message();
    auto logins = st.srv->Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].login.ClientSpec.Type, "ssh-tunnel");
    EXPECT_TRUE(logins[0].login.ClientSpec.AlwaysAuthPass);
    // The stand-in leaves such a session in the clear too: Ping and Pong only pass when both
    // sides agree.
    ASSERT_TRUE((*session)->Conn->WriteMsg(msg::Ping{}).ok());
    msg::Pong pong;
    base::Error err = (*session)->Conn->ReadMsgInto(pong);
    EXPECT_TRUE(err.ok()) << err.Message();
    closeSessionContext(**session);
  }
}

}  // namespace
}  // namespace tunnel::client
