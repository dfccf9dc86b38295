/*
 * Dials real loopback listeners, directly and through test proxies, then checks the lower pieces
 * on fixed bytes: CONNECT replies, shared TLS contexts and NTLM messages. Serve hands each
 * accepted connection to a task of its own, mostly running Echo, and ExpectEcho then shows that a
 * dialled connection carries data both ways instead of merely being open. Several cases compare
 * error text, so rewording a message in the dialler breaks them. Reports from server tasks come
 * back over channels, and listeners take a port the system picks, so addresses are read from the
 * listener before dialling.
 */
#include "tunnel/util/dial/dial.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/sync.h"
#include "testsupport/proxy.h"
#include "testsupport/script_conn.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"
#include "tunnel/transport/websocket/websocket.h"
#include "tunnel/util/dial/ntlm.h"
#include "tunnel/util/dial/proxy.h"
#include "tunnel/util/net/wrappers.h"
#include "tunnel/util/socks5/socks5.h"

namespace tunnel::util::dial {
namespace {

using ConnPtr = std::shared_ptr<base::net::Conn>;

// Lets digests be compared with, and printed as, the lowercase hex used in the expected values.
std::string Hex(std::span<const uint8_t> b) { return base::EncodeHex(b); }

// Serves each connection with fn on a task of its own.
std::shared_ptr<base::net::Listener> Serve(std::string addr, std::function<void(ConnPtr)> fn) {
  // Callers pass port 0 so the system picks a free port; the real one has to be read back from
  // Addr().
  auto ln = base::net::Listen("tcp", addr);
  // ASSERT macros return void and cannot be used in a function with a result, hence an EXPECT
  // followed by a null return.
  EXPECT_TRUE(ln.has_value()) << ln.error().Message();
  if (!ln) return nullptr;
  // The accept loop holds its own reference to the listener and ends at the first error from
  // Accept.
  base::Go("serve", [ln = *ln, fn] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) return;
      // Each task gets a copy of fn, and several can run at once. Whatever fn captures by
      // reference has to outlive the connections it serves.
      base::Go("serve-conn", [c = *c, fn] {
        fn(c);
        (void)c->Close();
      });
    }
  });
  return *ln;
}

// Returns when the copy ends, by end of stream or by error; Serve then closes the connection.
void Echo(ConnPtr c) { (void)base::net::Copy(*c, *c); }

// Writes text and expects it back.
void ExpectEcho(base::net::Conn& c, std::string_view text = "through the tunnel") {
  // A failed ASSERT leaves only this helper, not the calling test. The read takes exactly as many
  // bytes as were written, since a stream may deliver them in pieces.
  ASSERT_FALSE(c.Write(text));
  std::string got(text.size(), '\0');
  base::Error err = base::net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, text);
}

// Every row dials the same echo server through one proxy URL and either exchanges text or fails
// with the given words.
TEST(DialTest, ProxiesCarryTheTunnel) {
  testsupport::TestCA ca;
  auto leaf = ca.Issue({"127.0.0.1"});
  auto echo = Serve("127.0.0.1:0", Echo);
  const std::string target = echo->Addr().String();

  auto http = testsupport::TestProxy::StartHTTP({});
  auto httpAuth = testsupport::TestProxy::StartHTTP({.User = "u", .Password = "p w"});
  auto https = testsupport::TestProxy::StartHTTP({.User = "u", .Password = "pw", .CertPEM = leaf.CertPEM, .KeyPEM = leaf.KeyPEM});
  auto ntlmDomain = testsupport::TestProxy::StartNTLM({.User = "CORP\\alice", .Password = "Secret1"});
  auto ntlmPlain = testsupport::TestProxy::StartNTLM({.User = "bob", .Password = "pw"});
  auto socksLn = base::net::Listen("tcp", "127.0.0.1:0");
  const socks5::Server socks({.Auth = socks5::Credentials{"su", "sp"}});
  base::Go("socks", [socks, ln = *socksLn] { (void)socks.Serve(base::Background(), ln); });
  const std::string socksAddr = (*socksLn)->Addr().String();

  struct Case {
    std::string name;
    std::string url;
    std::string err;  // empty: the tunnel works
  };
  // Escapes in the URLs are decoded before use: p%20w has to reach the proxy as "p w", and
  // CORP%5Calice becomes CORP\alice, which the NTLM code splits into domain CORP and user alice.
  const Case cases[] = {
      {"http", "http://" + http->Addr(), ""},
      {"http with Basic credentials", "http://u:p%20w@" + httpAuth->Addr(), ""},
      {"http proxy answers 407", "http://u:wrong@" + httpAuth->Addr(), "DialTcpByHttpProxy error, StatusCode [407]"},
      {"https", "https://u:pw@" + https->Addr(), ""},
      {"https proxy with an untrusted certificate", "https://u:pw@" + https->Addr(), "TLS handshake with HTTPS proxy: "},
      {"socks5 with credentials", "socks5://su:sp@" + socksAddr, ""},
      {"socks5 with a wrong password", "socks5://su:no@" + socksAddr, "username/password authentication failed"},
      {"ntlm with DOMAIN\\name", "ntlm://CORP%5Calice:Secret1@" + ntlmDomain->Addr(), ""},
      {"ntlm without domain", "ntlm://bob:pw@" + ntlmPlain->Addr(), ""},
      {"ntlm with a wrong password", "ntlm://bob:nope@" + ntlmPlain->Addr(), "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"ntlm without credentials", "ntlm://" + ntlmPlain->Addr(), "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"ftp", "ftp://" + http->Addr(), "ProxyType must be http, https, socks5 or ntlm, not [ftp]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = ParseProxyURL(c.url);
    // Parsing succeeds for the ftp row too; an unknown scheme is refused only by the dial.
    ASSERT_TRUE(proxy.has_value() && proxy->has_value());
    // Both https rows have the same URL and differ in the roots they trust, picked here by row
    // name. A renamed row would get no configuration and be checked against the system roots.
    if (c.name == "https") (*proxy)->TLS = base::net::TLSConfig{.RootCAPEM = ca.CertPEM()};
    if (c.name.starts_with("https proxy with an untrusted")) {
      testsupport::TestCA other;
      (*proxy)->TLS = base::net::TLSConfig{.RootCAPEM = other.CertPEM()};
    }
    auto conn = DialContext(base::Background(), "tcp", target, {.Proxy = *proxy});
    if (!c.err.empty()) {
      ASSERT_FALSE(conn.has_value());
      // A substring match leaves room for text that other steps put around the message.
      EXPECT_NE(conn.error().Message().find(c.err), std::string::npos) << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    ExpectEcho(**conn);
  }
  // The HTTP CONNECT carries the User-Agent and the credentials; the NTLM one no User-Agent.
  ASSERT_FALSE(httpAuth->Requests().empty());
  // Index 0 is the request of the row with the right password, because that row comes before the
  // 407 one. Reordering the rows changes what is checked here.
  EXPECT_NE(httpAuth->Requests()[0].find("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n"),
            std::string::npos);
  // The credentials are encoded after URL decoding, so the Base64 covers "u:p w" with a real
  // space.
  EXPECT_NE(httpAuth->Requests()[0].find("Proxy-Authorization: Basic " + base::EncodeBase64("u:p w")),
            std::string::npos);
  ASSERT_FALSE(ntlmPlain->Requests().empty());
  EXPECT_EQ(ntlmPlain->Requests()[0].find("User-Agent"), std::string::npos);
  // One row uses this proxy, and its NTLM exchange of several requests has to end in a single
  // tunnel.
  EXPECT_EQ(ntlmDomain->Tunnels(), 1);
  (void)(*socksLn)->Close();
}

TEST(DialTest, ProxyURLs) {
  // Escaping keeps separators inside the credentials: us%3Aer:p%40ss splits at the bare colon into
  // "us:er" and "p@ss". The address keeps its brackets, without which the port could not be told
  // from the IPv6 address.
  auto p = ParseProxyURL("socks5://us%3Aer:p%40ss@[::1]:1080");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->Type, "socks5");
  EXPECT_EQ((*p)->Address, "[::1]:1080");
  EXPECT_TRUE((*p)->HasAuth);
  EXPECT_EQ((*p)->Username, "us:er");
  EXPECT_EQ((*p)->Password, "p@ss");
  // There are two levels here: the outer result says that parsing worked, the inner optional that
  // no proxy is configured.
  p = ParseProxyURL("");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());
  // An unparsable URL's error does not show the password.
  p = ParseProxyURL("http://user:hunter2@[::1:80");
  ASSERT_FALSE(p.has_value());
  // The user name is masked along with the password, while the rest of the URL stays readable for
  // finding the mistake.
  EXPECT_EQ(p.error().Message(), "parse \"http://xxxxx@[::1:80\": missing ']' in host");
}

// The greeter speaks before the client does, so its bytes can arrive in the same read as the
// proxy's reply. A handshake that dropped what follows the reply head would lose "hello".
TEST(DialTest, BytesAfterTheProxyReplyComeFirst) {
  auto greeter = Serve("127.0.0.1:0", [](ConnPtr c) {
    (void)c->Write(std::string_view("hello"));
    Echo(c);
  });
  auto proxy = testsupport::TestProxy::StartHTTP({.CoalesceFirstBytes = true});
  auto p = ParseProxyURL("http://" + proxy->Addr());
  auto conn = DialContext(base::Background(), "tcp", greeter->Addr().String(), {.Proxy = **p});
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  std::string got(5, '\0');
  ASSERT_FALSE(base::net::ReadFull(**conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 5)));
  EXPECT_EQ(got, "hello");
  // Once the five held-back bytes are used up, reads have to continue on the live connection.
  ExpectEcho(**conn);
}

TEST(DialTest, LayersRunInPriorityOrderAfterTheProxy) {
  auto echo = Serve("127.0.0.1:0", Echo);
  auto proxy = testsupport::TestProxy::StartHTTP({});
  std::vector<std::string> order;
  // Makes a layer that logs its name and the address it was given, then passes the connection on
  // unchanged. Logging the address shows that layers receive the target, not the proxy's address.
  auto mark = [&order](std::string name) -> Layer {
    return [&order, name](const base::Context&, ConnPtr c, const std::string& addr) -> base::Result<ConnPtr> {
      order.push_back(name + "@" + addr);
      return c;
    };
  };
  const std::string target = echo->Addr().String();
  Options opts{.Proxy = **ParseProxyURL("http://" + proxy->Addr())};
  // The list is deliberately out of order. The two layers of priority 10 have to stay in the order
  // a, b, so sorting must be stable, and p shares priority 0 with the proxy handshake, which still
  // goes first.
  opts.Layers = {{10, mark("a")}, {kLastPriority, mark("z")}, {0, mark("p")}, {10, mark("b")}};
  opts.Layers.push_back({5, [&order](const base::Context&, ConnPtr c, const std::string&) -> base::Result<ConnPtr> {
                           // The proxy has already run: the tunnel is open.
                           order.push_back(base::net::ReadFull(*c, std::span<uint8_t>()) ? "?" : "tunnel");
                           return c;
                         }});
  auto conn = DialContext(base::Background(), "tcp", target, opts);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // Sorted by priority this is p at 0, the tunnel check at 5, a and b at 10, and z at the last
  // priority.
  EXPECT_EQ(order, (std::vector<std::string>{"p@" + target, "tunnel", "a@" + target, "b@" + target, "z@" + target}));
  EXPECT_EQ(proxy->Tunnels(), 1);

  // A failing layer closes the connection below it and fails the dial.
  ConnPtr seen;
  // Keeping a second reference lets the test look at the connection after the dial has given up
  // its own. The options still hold the proxy, so this dial goes through it as well.
  opts.Layers = {{1, [&seen](const base::Context&, ConnPtr c, const std::string&) -> base::Result<ConnPtr> {
                    seen = c;
                    return c;
                  }},
                 {2, [](const base::Context&, ConnPtr, const std::string&) -> base::Result<ConnPtr> {
                    return std::unexpected(base::NewError("layer failed"));
                  }}};
  conn = DialContext(base::Background(), "tcp", target, opts);
  ASSERT_FALSE(conn.has_value());
  // An exact comparison: the layer's error comes back without added text.
  EXPECT_EQ(conn.error().Message(), "layer failed");
  // An error converts to true, so this expects the write to fail. The reference in seen keeps the
  // object alive, which means the failure comes from an explicit close and not from destruction.
  EXPECT_TRUE(seen->Write(std::string_view("x")));
}

TEST(DialTest, NetworksAddressesAndCancellation) {
  // Unknown networks name themselves; another network is asked first.
  for (std::string network : {"kcp", "WSS"}) {
    // No OtherNetwork is set, so neither name can be dialled. "WSS" shows that case counts:
    // NetworkFor maps "wss" to tcp, but the dial itself gets no such help.
    auto conn = DialContext(base::Background(), network, "127.0.0.1:1", {});
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), "unsupport protocol: " + network);
  }
  Options other;
  // The hook knows kcp alone. For quic2 it returns the error kind, which the dial has to turn into
  // its own message naming the network.
  other.OtherNetwork = [](const base::Context&, std::string_view network, std::string_view) -> base::Result<ConnPtr> {
    if (network == "kcp") return base::net::Pipe().first;
    return std::unexpected(base::Error(ErrUnsupportedNetwork));
  };
  EXPECT_TRUE(DialContext(base::Background(), "kcp", "127.0.0.1:1", other).has_value());
  EXPECT_EQ(DialContext(base::Background(), "quic2", "127.0.0.1:1", other).error().Message(), "unsupport protocol: quic2");

  // The local address is bound; IPv6 targets are dialled in brackets.
  base::Chan<std::string> peers(4);
  // The server reports the peer address it sees, so the bind is confirmed from the far end. The
  // channel is captured by value, and the copy feeds the same queue that the test reads.
  auto v4 = Serve("127.0.0.1:0", [peers](ConnPtr c) { peers.Send(c->RemoteAddr().String()); });
  auto conn = DialContext(base::Background(), "tcp", v4->Addr().String(),
                          {.LocalAddr = base::net::AddrPort(*base::net::ParseIP("127.0.0.2"), 0)});
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_TRUE(peers.Recv()->starts_with("127.0.0.2:"));
  // On a machine without IPv6 loopback the listen fails and this part is skipped.
  if (auto v6 = base::net::Listen("tcp", "[::1]:0"); v6) {
    const std::string addr = (*v6)->Addr().String();
    EXPECT_TRUE(addr.starts_with("[::1]:"));
    EXPECT_TRUE(DialContext(base::Background(), "tcp", addr, {}).has_value());
    (void)(*v6)->Close();
  }

  // A proxy that never answers: the context ends the handshake.
  auto silent = Serve("127.0.0.1:0", [](ConnPtr c) { (void)base::net::ReadAll(*c); });
  // The silent server reads without replying and the options set no timeout, so the 100 ms context
  // is the one thing that can end this dial.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 100);
  conn = DialContext(ctx, "tcp", "example.test:7000", {.Proxy = **ParseProxyURL("http://" + silent->Addr().String())});
  cancel();
  ASSERT_FALSE(conn.has_value());
  // Checking the kind tells a deadline from other failures, such as a connection the proxy closed.
  EXPECT_TRUE(base::Is(conn.error(), base::ErrDeadlineExceeded)) << conn.error().Message();
}

// A tunnel server endpoint of each transport that reports whether the TLS first byte came and
// echoes.
TEST(DialTest, ServerLayersOfEachTransport) {
  testsupport::TestCA ca;
  auto leaf = ca.Issue({"127.0.0.1", "tunnel.test"});
  base::net::TLSConfig serverTLS{.CertPEM = leaf.CertPEM, .KeyPEM = leaf.KeyPEM};
  // The dial goes to an IP address but verification uses this server name, so the certificate
  // above has to list tunnel.test.
  const base::net::TLSConfig clientTLS{.ServerName = "tunnel.test", .RootCAPEM = ca.CertPEM()};
  struct Case {
    std::string protocol;
    bool tls, firstByte;
    bool wantFirstByte;
  };
  // firstByte is what the client is asked to send and wantFirstByte what has to arrive. They
  // differ for tcp without TLS, where no marker is needed, and for wss, whose layers do not
  // include one.
  const Case cases[] = {
      {"tcp", true, false, false},   {"tcp", true, true, true},       {"tcp", false, true, false},
      {"websocket", false, false, false}, {"websocket", true, true, true}, {"wss", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + (c.tls ? " tls" : "") + (c.firstByte ? " first byte" : ""));
    // Room for one report lets the server task go on to echo before the test collects it.
    base::Chan<std::string> seen(1);
    // Undoes the client's layers from the outside in. For wss that is TLS and then WebSocket; for
    // websocket it is WebSocket, then the marker byte, then TLS carried inside the frames.
    auto srv = Serve("127.0.0.1:0", [&c, &serverTLS, seen](ConnPtr conn) {
      const bool wsOutside = c.protocol == "websocket";
      if (c.protocol == "wss") conn = *base::net::TLSServer(conn, serverTLS);
      if (c.protocol != "tcp") {
        auto ws = transport::websocket::ServerHandshake(base::Background(), conn, {});
        if (!ws) {
          (void)seen.Send("ws: " + ws.error().Message());
          return;
        }
        conn = *ws;
      }
      uint8_t b;
      if (base::net::ReadFull(*conn, std::span<uint8_t>(&b, 1))) {
        (void)seen.Send("nothing");
        return;
      }
      // Without the marker this byte belongs to the stream: 't' (0x74) of the echoed text, or
      // 0x16, which opens a TLS handshake record. Neither equals 0x17, so one byte is enough to
      // decide.
      const bool first = b == kTLSFirstByte;
      (void)seen.Send(first ? "first byte" : "no first byte");
      // The marker is dropped, but any other byte goes back in front of the stream; otherwise the
      // TLS handshake or the echo would start one byte late.
      conn = util::net::WithPrefix(conn, first ? std::string() : std::string(1, static_cast<char>(b)));
      // For wss, TLS was already taken off before the WebSocket handshake, so it must not be
      // applied again.
      if (c.tls && (c.protocol == "tcp" || wsOutside)) conn = *base::net::TLSServer(conn, serverTLS);
      Echo(conn);
    });
    auto layers = ServerLayers({.Protocol = c.protocol,
                                .TLS = c.tls ? &clientTLS : nullptr,
                                .DisableTLSFirstByte = !c.firstByte,
                                .TargetAddress = srv->Addr().String(),
                                .TLSServerName = "tunnel.test"});
    ASSERT_TRUE(layers.has_value());
    auto conn = DialContext(base::Background(), NetworkFor(c.protocol), srv->Addr().String(), {.Layers = *layers});
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    // Plain streams must speak first for the server to see a byte.
    ExpectEcho(**conn);
    EXPECT_EQ(*seen.Recv(), c.wantFirstByte ? "first byte" : "no first byte");
    // The outermost wrapper reveals the layer order. For tcp and websocket TLS runs last and is
    // what the dial returns; for wss the WebSocket lies on top, so the cast gives null.
    EXPECT_EQ(dynamic_cast<base::net::TLSConn*>(conn->get()) != nullptr, c.tls && c.protocol != "wss");
    (void)srv->Close();
  }

  // An untrusted server certificate fails the first use, not the dial.
  testsupport::TestCA other;
  const base::net::TLSConfig wrongCA{.ServerName = "tunnel.test", .RootCAPEM = other.CertPEM()};
  auto srv = Serve("127.0.0.1:0", [&serverTLS](ConnPtr conn) { Echo(*base::net::TLSServer(conn, serverTLS)); });
  // DisableTLSFirstByte defaults to true, so no marker is sent and the server can start TLS at
  // once.
  auto layers = ServerLayers({.Protocol = "tcp", .TLS = &wrongCA});
  auto conn = DialContext(base::Background(), "tcp", srv->Addr().String(), {.Layers = *layers});
  ASSERT_TRUE(conn.has_value());
  base::Error err = (*conn)->Write(std::string_view("x"));
  EXPECT_TRUE(base::Is(err, base::net::ErrCertificateVerification)) << err.Message();
}

// Server connections made with the same TLS configuration share one context while it is in
// use; another setting, or new content in a file it names, gives another.
TEST(DialTest, ServerConnectionsShareTheirTLSContext) {
  testsupport::TempDir dir("dial-tls");
  static const testsupport::TestCA ca, other;
  base::net::TLSConfig cfg;
  cfg.ServerName = "tunnel.test";
  cfg.RootCAFile = dir.WriteFile("ca.pem", ca.CertPEM());
  // Both results stay held to the end of the test. Sharing lasts only while a context is in use,
  // and a freed one could have its address reused, which would make the pointer comparisons
  // meaningless.
  auto first = SharedClientTLSContext(cfg);
  auto again = SharedClientTLSContext(cfg);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  base::net::TLSConfig renamed = cfg;
  renamed.ServerName = "other.test";
  auto otherName = SharedClientTLSContext(renamed);
  ASSERT_TRUE(otherName);
  EXPECT_NE(otherName->get(), first->get());
  // The path and all fields of cfg stay the same, so only the file's content can tell the two
  // configurations apart.
  dir.WriteFile("ca.pem", other.CertPEM());
  auto replaced = SharedClientTLSContext(cfg);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->get(), first->get()) << "the roots' file has new content";
  base::net::TLSConfig missing = cfg;
  missing.RootCAFile = dir.Join("none.pem");
  // A missing roots file fails the call even while contexts for the other configurations are
  // alive.
  EXPECT_FALSE(SharedClientTLSContext(missing));
}

TEST(DialTest, ConnectReplyIsReadWithinBounds) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string input;
    // With drain set, the reply's body is consumed too, so that rest begins after it.
    bool drain;
    int status;  // 0: an error
    std::string rest;
  };
  // In the 407 row Content-Length 4 removes "body" and leaves "NEXT"; in the chunked row a 3-byte
  // chunk and the zero chunk are consumed, leaving nothing. The endless head has 40000 filler
  // bytes, above the limit of 16384, and so has to fail instead of growing the buffer.
  const Case cases[] = {
      {"200 and the first tunnel bytes", "HTTP/1.1 200 Connection established\r\n\r\nTUNNEL", false, 200, "TUNNEL"},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\nX: y\r\n\r\n", false, 200, ""},
      {"407 body drained before a second request",
       "HTTP/1.1 407 No\r\nProxy-Authenticate: Negotiate abc\r\nContent-Length: 4\r\n\r\nbodyNEXT", true, 407, "NEXT"},
      {"chunked 407 body drained", "HTTP/1.1 407 No\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true,
       407, ""},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(40000, 'a'), false, 0, ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", false, 0, ""},
      {"cut short", "HTTP/1.1 200 OK\r\nX: ", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptConn conn(c.input, {7, 4096});
    auto reply = ReadConnectReply(conn, c.drain);
    if (c.status == 0) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->StatusCode, c.status);
    EXPECT_EQ(reply->Rest, c.rest);
  }
}

// The NTLMv2 example of the protocol's documentation (user "User", domain "Domain", password
// "Password").
TEST(NTLMTest, NTLMv2MatchesTheReferenceExample) {
  // Challenges and time are fixed below as well, which makes each response reproducible down to
  // the byte.
  auto key = ntlm::NTOWFv2("User", "Password", "Domain");
  EXPECT_EQ(Hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  const std::array<uint8_t, 8> server = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::array<uint8_t, 8> client;
  client.fill(0xaa);
  std::vector<uint8_t> info;
  // Appends one entry: id and length as two little-endian bytes each, then UTF-16 text. "Domain"
  // gives id 2 and length 12. The high bytes are written as zero, so the text must stay under 256
  // encoded bytes.
  auto av = [&info](uint16_t id, const std::string& text) {
    auto v = ntlm::UTF16LE(text);
    info.insert(info.end(), {static_cast<uint8_t>(id), 0, static_cast<uint8_t>(v.size()), 0});
    info.insert(info.end(), v.begin(), v.end());
  };
  av(2, "Domain");
  av(1, "Server");
  // An entry with id 0 and length 0 ends the list.
  info.insert(info.end(), {0, 0, 0, 0});
  auto resp = ntlm::NTLMv2Response(key, server, client, 0, info);
  // The first 16 bytes are the proof; the input it was computed over follows.
  EXPECT_EQ(Hex(std::span<const uint8_t>(resp).first(16)), "68cd0ab851e51c96aabc927bebef6a1c");

  // The authenticate message: LMv2 without a server time, names in UTF-16, the domain split off.
  ntlm::Challenge ch{.Flags = ntlm::kNegotiateUnicode | ntlm::kNegotiateNTLM, .ServerChallenge = server, .TargetInfo = info};
  // The challenge has no timestamp, so the fixed time is used and the LMv2 response is filled in.
  auto msg = ntlm::AuthenticateMessage(ch, {"Domain\\User", "Password"}, {.ClientChallenge = client, .Time = 0});
  // Follows a header field to its data: length at the start, offset four bytes on. The low 16 bits
  // of the offset are enough for a message this small.
  auto fieldAt = [&msg](size_t at) {
    size_t len = msg[at] | msg[at + 1] << 8;
    size_t off = msg[at + 4] | msg[at + 5] << 8;
    return std::vector<uint8_t>(msg.begin() + static_cast<ptrdiff_t>(off), msg.begin() + static_cast<ptrdiff_t>(off + len));
  };
  // A 16-byte MAC followed by the client challenge, seen as the eight trailing aa bytes.
  EXPECT_EQ(Hex(fieldAt(12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(fieldAt(20), resp);
  EXPECT_EQ(fieldAt(28), ntlm::UTF16LE("Domain"));
  EXPECT_EQ(fieldAt(36), ntlm::UTF16LE("User"));
}

TEST(NTLMTest, ChallengeParsing) {
  // Builds a 48-byte header with the target information right behind it, at offset 48. The target
  // name field stays zero, which counts as empty; another infoOffset makes the field point
  // elsewhere.
  auto make = [](std::vector<uint8_t> info, uint32_t infoOffset = 48) {
    std::vector<uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
    m.resize(48, 0);
    m[20] = 0x01;
    m[24] = 0x11;
    m[40] = static_cast<uint8_t>(info.size());
    m[42] = static_cast<uint8_t>(info.size());
    m[44] = static_cast<uint8_t>(infoOffset);
    m.insert(m.end(), info.begin(), info.end());
    return m;
  };
  const std::vector<uint8_t> eol = {0, 0, 0, 0};
  // A timestamp entry (id 7, length 8) and the end entry. Its bytes 1 to 8 are little-endian, so
  // they read back as 0x0807060504030201.
  const std::vector<uint8_t> withTime = {7, 0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  auto good = ntlm::ParseChallenge(make(withTime));
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ(good->ServerChallenge[0], 0x11);
  EXPECT_EQ(good->Timestamp, 0x0807060504030201ULL);
  EXPECT_EQ(good->TargetInfo, withTime);

  auto wrongType = make(eol);
  wrongType[8] = 3;
  auto badSig = make(eol);
  badSig[0] = 'X';
  auto cut = make(eol);
  cut.resize(40);
  // After the wrong type and signature come an offset of 200 in a 52-byte message, an entry
  // claiming nine bytes where one is left, and a list without an end entry. The cut message has a
  // valid start but stops at 40 bytes, before the target information field.
  const std::vector<uint8_t> bad[] = {
      wrongType, badSig, make(eol, 200), make({2, 0, 9, 0, 'a'}), make({2, 0, 0, 0}),
      cut,
  };
  for (const auto& m : bad) {
    auto c = ntlm::ParseChallenge(m);
    ASSERT_FALSE(c.has_value()) << Hex(m);
    EXPECT_TRUE(base::Is(c.error(), ntlm::ErrBadChallenge)) << c.error().Message();
  }
}

}  // namespace
}  // namespace tunnel::util::dial
