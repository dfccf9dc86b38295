/*
 * Tests the network helpers from the outside: the in-process listener's queue, PROXY headers byte
 * by byte, the choice of DNS server and the HTTP wrappers. The DNS tests change the process-wide
 * resolver, so they must put it back before they can fail. The HTTP tests share a fixture that
 * runs a real server on loopback, with a fake clock behind the delay for refused logins.
 */
#include "tunnel/util/net/net.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/dns_server.h"
#include "testsupport/fake_clock.h"
#include "tunnel/util/net/http.h"

namespace tunnel::util::net {
namespace {

using base::net::ParseIP;

// Dereferences the parse result unchecked, so it is only for literals known to parse.
base::net::IP ip(std::string_view s) { return *ParseIP(s); }

TEST(InternalListener, VisitorQueue) {
  auto l = NewInternalListener();
  EXPECT_EQ(l->Addr().Network(), "internal");
  EXPECT_EQ(l->Addr().String(), "internal");
  std::vector<std::shared_ptr<base::net::Conn>> peers;
  // One connection more than the 128 places. Nothing is accepted meanwhile, so the last one meets
  // a full queue.
  for (int i = 0; i < 129; ++i) {
    auto [a, b] = base::net::Pipe();
    ASSERT_FALSE(l->PutConn(a));  // the 129th is closed, without an error
    peers.push_back(b);
  }
  uint8_t buf[1];
  // The end of stream shows that the listener closed its half of the last pipe.
  EXPECT_TRUE(base::Is(peers.back()->Read(buf).error(), base::ErrEOF));
  ASSERT_FALSE(l->Close());
  auto [late, peer] = base::net::Pipe();
  EXPECT_EQ(l->PutConn(late).Message(), "put conn error: listener is closed");
  // Connections queued before Close are still handed out, all 128 of them; only the next Accept
  // reports the close.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(l->Accept().has_value()) << i;
  auto end = l->Accept();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Message(), "listener closed");
  EXPECT_TRUE(base::Is(end.error(), base::ErrClosed));
}

TEST(ProxyProtocol, GoldenHeaders) {
  using base::net::AddrPort;
  base::net::TCPAddr tcp4a(AddrPort(ip("1.2.3.4"), 1000)), tcp4b(AddrPort(ip("5.6.7.8"), 80));
  base::net::TCPAddr mapped(AddrPort(ip("::ffff:5.6.7.8"), 80)),
      tcp6(AddrPort(ip("2001:db8::1"), 443));
  base::net::UDPAddr udp4a(AddrPort(ip("1.2.3.4"), 1000)), udp4b(AddrPort(ip("5.6.7.8"), 53));
  base::net::UnixAddr unixa("/a"), unixb("/b");
  // The twelve signature bytes and the version and command byte 0x21. The length is given because
  // the text holds a zero byte, at which a plain literal would end.
  const std::string sig("\r\n\r\n\0\r\nQUIT\n\x21", 13);
  struct Case {
    std::string_view name;
    // References, so the addresses above must outlive the table.
    const base::net::Addr &src, &dst;
    std::string_view version;
    std::string want;  // or the error
  };
  // In the binary cases the two bytes after the protocol byte are the body length: 0x000c is 12
  // (two 4-byte addresses and two 2-byte ports), 0x0024 is 36 (two 16-byte addresses and the
  // ports) and 0x00d8 is 216 (two 108-byte paths). Ports are big-endian, so 1000 is 03 e8 and 443
  // is 01 bb.
  const Case cases[] = {
      {"v1 TCP over IPv4", tcp4a, tcp4b, "v1", "PROXY TCP4 1.2.3.4 5.6.7.8 1000 80\r\n"},
      {"a mapped address counts as IPv4", tcp4a, mapped, "v1",
       "PROXY TCP4 1.2.3.4 5.6.7.8 1000 80\r\n"},
      {"IPv4 with IPv6 is IPv6", tcp4a, tcp6, "v1", "PROXY TCP6 1.2.3.4 2001:db8::1 1000 443\r\n"},
      {"mixed kinds are unknown", tcp4a, udp4b, "v1", "PROXY UNKNOWN\r\n"},
      {"v1 has no UDP", udp4a, udp4b, "v1", "error: failed to write proxy protocol header: "},
      {"v1 has no Unix", unixa, unixb, "v1", "error: failed to write proxy protocol header: "},
      {"V1 in capitals is version 2", tcp4a, mapped, "V1",
       sig + std::string("\x11\x00\x0c\x01\x02\x03\x04\x05\x06\x07\x08\x03\xe8\x00\x50", 15)},
      {"v2 UDP over IPv4", udp4a, udp4b, "v2",
       sig + std::string("\x12\x00\x0c\x01\x02\x03\x04\x05\x06\x07\x08\x03\xe8\x00\x35", 15)},
      {"v2 TCP over IPv6 maps IPv4", tcp4a, tcp6, "",
       sig + std::string("\x21\x00\x24", 3) + std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04" +
           std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" +
           std::string("\x03\xe8\x01\xbb", 4)},
      {"v2 unknown", tcp4a, unixb, "v2", sig + std::string("\x00\x00\x00", 3)},
      {"v2 Unix stream", unixa, unixb, "v2",
       sig + std::string("\x31\x00\xd8", 3) + "/a" + std::string(106, '\0') + "/b" +
           std::string(106, '\0')},
  };
  for (const Case& c : cases) {
    auto got = BuildProxyProtocolHeader(c.src, c.dst, c.version);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Skips the 7 characters of "error: " and compares only the start of the message, leaving
      // the cause after it free.
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(7))) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      // Compared as hex so that a failure prints readable bytes.
      EXPECT_EQ(base::EncodeHex(*got), base::EncodeHex(c.want)) << c.name;
    }
  }
  auto h = BuildProxyProtocolHeaderStruct(tcp4a, mapped, "v1");
  EXPECT_EQ(h.Version, 1);
  EXPECT_EQ(h.Protocol, ProxyProtocolHeader::TransportProtocol::kTCPv4);
}

TEST(DNS, ServerAddress) {
  // An address without a port gets 53. The colons of a bare IPv6 address must not be taken for a
  // port separator, hence the brackets.
  EXPECT_EQ(dnsServerHostPort("8.8.8.8"), "8.8.8.8:53");
  EXPECT_EQ(dnsServerHostPort("2001:db8::1"), "[2001:db8::1]:53");
  EXPECT_EQ(dnsServerHostPort("dns.example:5353"), "dns.example:5353");
  EXPECT_EQ(dnsServerHostPort("[::1]:54"), "[::1]:54");
}

TEST(DNS, QueriesGoToTheConfiguredServer) {
  auto dns = testsupport::DNSServer::Start();
  ASSERT_TRUE(dns.has_value()) << dns.error().Message();
  auto& server = **dns;
  server.Add("svc.test", {ip("10.1.2.3"), ip("2001:db8::7")});
  SetDefaultDNSAddress(server.Addr().String());
  // Taken after the server is set, so that it refers to the resolver now in force.
  auto& r = base::net::DefaultResolver();
  auto ctx = base::Background();

  auto both = r.LookupIP(ctx, "ip", "svc.test");
  // Capitals must not matter, and "ip4" must leave out the IPv6 address.
  auto v4 = r.LookupIP(ctx, "ip4", "SVC.test");
  auto none = r.LookupIP(ctx, "ip", "missing.test");
  auto literal = r.LookupIP(ctx, "ip", "192.0.2.1");
  size_t tcp_before = server.TCPQueries();
  // A truncated UDP answer makes the resolver ask again over TCP, so the TCP count must be zero
  // before this and above zero after.
  server.SetTruncateUDP(true);
  auto over_tcp = r.LookupIP(ctx, "ip6", "svc.test");
  size_t tcp_after = server.TCPQueries();
  auto [ended, cancel] = base::WithCancel(ctx);
  // Canceled before the lookup begins, which must then report the cancellation and not an answer.
  cancel();
  auto canceled = r.LookupIP(ended, "ip", "svc.test");
  // Reset before the checks: a failing ASSERT leaves the test at once, and later tests would go on
  // asking this test's server.
  base::net::SetDefaultResolver(nullptr);

  ASSERT_TRUE(both.has_value()) << both.error().Message();
  EXPECT_EQ(both->size(), 2u);
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  EXPECT_EQ(*v4, std::vector<base::net::IP>{ip("10.1.2.3")});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), base::net::ErrNoSuchHost)) << none.error().Message();
  ASSERT_TRUE(literal.has_value());
  EXPECT_GT(server.UDPQueries(), 0u);
  EXPECT_EQ(tcp_before, 0u);
  ASSERT_TRUE(over_tcp.has_value()) << over_tcp.error().Message();
  EXPECT_EQ(*over_tcp, std::vector<base::net::IP>{ip("2001:db8::7")});
  EXPECT_GT(tcp_after, 0u);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled));

  // A server name that does not resolve leaves the system resolver in place.
  SetDefaultDNSAddress("no-such-dns-server.invalid");
  auto lookup = base::net::DefaultResolver().LookupIP(ctx, "ip", "127.0.0.1");
  EXPECT_TRUE(lookup.has_value());
  // typeid looks at the object's real type, so a resolver of a derived class left by the failed
  // call would show here.
  EXPECT_EQ(typeid(base::net::DefaultResolver()), typeid(base::net::Resolver));
}

// A server on 127.0.0.1 with the gzip wrapper behind the auth middleware.
class HTTPWrappers : public ::testing::Test {
 protected:
  // Authentication is the outer layer, so a refused request never reaches the gzip wrapper or the
  // handler. Call it first in each test, as get needs url_.
  void start(std::string user, std::string passwd) {
    auto inner = base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request&) {
      std::string body;
      for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + "\n";
      w.Header().Set("Content-Type", "text/plain");
      // States the plain size, which does not fit a compressed body, so the gzip test also covers
      // a handler that sets its own length.
      w.Header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    });
    auto auth = NewHTTPAuthMiddleware(std::move(user), std::move(passwd), clock_);
    auth->SetAuthFailDelay(base::kMillisecond * 200);
    server_.Handler = auth->Middleware(MakeHTTPGzipHandler(inner));
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    url_ = "http://" + (*l)->Addr().String() + "/";
    // The task takes its own copy of the listener pointer, since the local one ends with start.
    base::Go("serve", [this, l = *l] { (void)server_.Serve(l); });
  }
  void TearDown() override { (void)server_.Close(); }

  // An empty authorization sends no header at all. The call changes the shared client_, so calls
  // must not overlap.
  base::Result<base::http::Response> get(std::string_view authorization, bool gzip) {
    auto req = base::http::NewRequest(base::Background(), "GET", url_);
    if (!req) return std::unexpected(req.error());
    if (!authorization.empty()) req->Header.Set("Authorization", std::string(authorization));
    client_.DisableCompression = !gzip;
    return client_.Do(*req);
  }
  static std::string basic(std::string_view user_pass) {
    return "Basic " + base::EncodeBase64(user_pass);
  }

  testsupport::FakeClock clock_;
  base::http::Server server_;
  base::http::Client client_;
  std::string url_;
};

TEST_F(HTTPWrappers, GzipWhenAskedFor) {
  // With user and password both empty, a request without credentials is served.
  start("", "");
  auto zipped = get("", true);
  ASSERT_TRUE(zipped.has_value()) << zipped.error().Message();
  // Set when the client itself unpacked the body, so what is read below is already plain text.
  EXPECT_TRUE(zipped->Uncompressed);
  auto text = base::net::ReadAll(*zipped->Body);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_TRUE(text->starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(text->ends_with("line 1999\n"));

  auto plain = get("", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Header.Get("Content-Encoding"), "");
  EXPECT_EQ(base::net::ReadAll(*plain->Body).value_or(""), *text);
}

TEST_F(HTTPWrappers, BasicAuthentication) {
  start("", "pw");
  struct Case {
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {basic(":pw"), 200},  // an empty user name must still be sent
      {basic("admin:pw"), 401},
      {basic(":wrong"), 401},
      {"", 401},
  };
  for (const Case& c : cases) {
    // Room for one result lets the request task finish even if the test has stopped waiting.
    base::Chan<base::Result<base::http::Response>> done(1);
    base::Go("get", [&, done] { done.Send(get(c.authorization, false)); });
    if (c.status == 401) {
      // A refusal waits out the fail delay first.
      ASSERT_TRUE(clock_.BlockUntil(1));
      // The request is known to be waiting on the fake clock here, so no answer can have come and
      // the advance below cannot be too early.
      EXPECT_FALSE(done.TryRecv().has_value());
      clock_.Advance(base::kMillisecond * 200);
    }
    // This limit runs in real time, unlike the fail delay.
    auto resp = done.RecvTimeout(base::kSecond * 10);
    ASSERT_TRUE(resp.has_value() && resp->has_value());
    EXPECT_EQ((*resp)->StatusCode, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ((*resp)->Header.Get("WWW-Authenticate"), "Basic realm=\"Restricted\"");
      EXPECT_EQ(base::net::ReadAll(*(*resp)->Body).value_or(""), "Unauthorized\n");
    }
  }
}

}  // namespace
}  // namespace tunnel::util::net
