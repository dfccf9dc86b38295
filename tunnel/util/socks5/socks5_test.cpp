/*
 * Tests the SOCKS5 client and server together over loopback sockets, then the server's negotiation
 * alone on scripted bytes. In the first test data runs from the client through the proxy to an
 * echo server and back, and the proxy's Dial records the addresses it was asked for. The second
 * compares both the parsed request and the exact bytes the server wrote.
 */
#include "tunnel/util/socks5/socks5.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/script_conn.h"

namespace tunnel::util::socks5 {
namespace {

using ConnPtr = std::shared_ptr<base::net::Conn>;

// A TCP server that echoes each connection until it ends.
std::shared_ptr<base::net::Listener> EchoServer() {
  // Port 0 lets the system pick a free port, which callers read back through Addr.
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  base::Go("echo", [ln = *ln] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) return;
      base::Go("echo-conn", [c = *c] {
        (void)base::net::Copy(*c, *c);
        (void)c->Close();
      });
    }
  });
  return *ln;
}

// The log and its mutex are held by shared pointer because the Dial function keeps using them on
// server tasks after StartProxy has returned its Proxy.
struct Proxy {
  std::shared_ptr<base::net::Listener> ln;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};

// A SOCKS5 server whose dials of "tunnel.example:7000" reach to instead.
Proxy StartProxy(std::optional<Credentials> auth, std::string to) {
  Proxy p;
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln.has_value());
  p.ln = *ln;
  ServerOptions opts{.Auth = auth};
  opts.Dial = [asked = p.asked, mu = p.mu, to](const base::Context& ctx, const std::string& addr)
      -> base::Result<ConnPtr> {
    {
      std::lock_guard lock(*mu);
      // The address is logged before it is redirected, so a test can see that the name arrived
      // unresolved. The lock ends before the dial, which may block.
      asked->push_back(addr);
    }
    base::net::Dialer d;
    return d.DialContext(ctx, "tcp", addr == "tunnel.example:7000" ? to : addr);
  };
  // The background context never ends, so Serve runs until the test closes the listener.
  base::Go("socks5", [srv = Server(opts), ln = p.ln] { (void)srv.Serve(base::Background(), ln); });
  return p;
}

TEST(Socks5Test, ConnectThroughTheServer) {
  auto echo = EchoServer();
  const std::string echoAddr = echo->Addr().String();
  // Listening and closing at once gives a port on which nothing should be listening, so a dial to
  // it is refused.
  auto refused = base::net::Listen("tcp", "127.0.0.1:0");
  const std::string refusedAddr = (*refused)->Addr().String();
  (void)(*refused)->Close();
  const Credentials good{"alice", "s3cret"};
  struct Case {
    std::string name;
    std::optional<Credentials> server, client;
    std::string target;
    const base::Kind* want;  // null: success
  };
  const Case cases[] = {
      {"name sent as a domain name", std::nullopt, std::nullopt, "tunnel.example:7000", nullptr},
      {"IP target with credentials", good, good, echoAddr, nullptr},
      {"wrong password", good, Credentials{"alice", "nope"}, echoAddr, &ErrAuthFailed},
      {"credentials required but not offered", good, std::nullopt, echoAddr, &ErrAuthFailed},
      {"target refuses", std::nullopt, std::nullopt, refusedAddr, &ErrConnectRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy p = StartProxy(c.server, echoAddr);
    auto conn = base::net::Dial("tcp", p.ln->Addr().String());
    ASSERT_TRUE(conn.has_value());
    base::Error err = ClientHandshake(base::Background(), **conn, c.target, c.client);
    if (c.want != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
      // Follows the cause across the wire: the server's ECONNREFUSED becomes reply 0x05, which the
      // client turns back into this text.
      if (c.name == "target refuses") EXPECT_NE(err.Message().find("connection refused"), std::string::npos);
    } else {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_FALSE((*conn)->Write(std::string_view("ping")));
      char buf[4];
      // Getting "ping" back exactly also shows that the handshake left no reply bytes unread in
      // the stream.
      ASSERT_FALSE(base::net::ReadFull(**conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), 4)));
      EXPECT_EQ(std::string(buf, 4), "ping");
      // The dial ran on a server task, hence the lock. The log cannot be empty, since a successful
      // handshake means that Dial was called.
      std::lock_guard lock(*p.mu);
      EXPECT_EQ(p.asked->back(), c.target);
    }
    (void)(*conn)->Close();
    (void)p.ln->Close();
  }
  (void)echo->Close();
}

TEST(Socks5Test, NegotiationReadsEveryAddressTypeInPiecesAndRefusesOthers) {
  struct Case {
    std::string name;
    std::string input;
    std::string host;  // empty: negotiation fails
    uint16_t port;
    std::string reply;  // what the server wrote
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"IPv4", "\x05\x01\x00"s "\x05\x01\x00\x01\x7f\x00\x00\x01\x1b\x58"s, "127.0.0.1", 7000, "\x05\x00"s},
      {"IPv6", "\x05\x01\x00"s "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s, "::1", 80, "\x05\x00"s},
      {"domain", "\x05\x02\x02\x00"s "\x05\x01\x00\x03\x03" "a.b\x00\x50"s, "a.b", 80, "\x05\x00"s},
      {"bind is refused", "\x05\x01\x00"s "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, "", 0,
       "\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"unknown address type", "\x05\x01\x00"s "\x05\x01\x00\x09"s, "", 0,
       "\x05\x00\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"SOCKS4", "\x04\x01\x00\x50"s, "", 0, ""},
      {"no acceptable method", "\x05\x01\x02"s, "", 0, "\x05\xff"s},
      {"cut short", "\x05\x01\x00\x05\x01\x00\x01\x7f"s, "", 0, "\x05\x00"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces this small split fields across reads, so code that trusted a single read to fill its
    // buffer would fail here.
    testsupport::ScriptConn conn(c.input, {1, 2, 3});
    auto req = Server({}).Negotiate(conn);
    // A successful negotiation has written only the method choice, 05 00. A wrong version writes
    // nothing, and input cut off inside the request adds nothing after the choice.
    EXPECT_EQ(conn.written, c.reply);
    if (c.host.empty()) {
      EXPECT_FALSE(req.has_value());
      continue;
    }
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    EXPECT_EQ(req->Host, c.host);
    EXPECT_EQ(req->Port, c.port);
  }
}

}  // namespace
}  // namespace tunnel::util::socks5
