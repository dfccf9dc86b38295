// What the visitor tests share: local echo servers, secret proxies and visitors, and two
// clients of one stand-in (a publishing one and a visiting one).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/net/socket.h"
#include "tunnel/client/service_env_testing.h"
#include "tunnel/vnet/controller.h"

namespace tunnel::client::testenv {

namespace v1 = config::v1;

// A TCP server that echoes every connection.
struct echoTCP {
  echoTCP() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = *l;
    port = std::stoi(base::net::SplitHostPort(ln->Addr().String())->second);
    base::Go("echo", [l = ln] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        base::Go("echo-conn", [c = *c] {
          (void)base::net::Copy(*c, *c);
          (void)c->Close();
        });
      }
    });
  }
  ~echoTCP() { (void)ln->Close(); }
  std::shared_ptr<base::net::Listener> ln;
  int port = 0;
};

// A UDP server that echoes every datagram.
struct echoUDP {
  echoUDP() {
    auto s = base::net::ListenUDP("udp", "127.0.0.1:0");
    EXPECT_TRUE(s);
    sock = *s;
    port = sock->LocalAddr().String().substr(sock->LocalAddr().String().rfind(':') + 1);
    base::Go("echo-udp", [s = sock] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        auto got = s->ReadFrom(buf);
        if (!got) return;
        (void)s->WriteTo(std::span<const uint8_t>(buf.data(), got->first), got->second);
      }
    });
  }
  ~echoUDP() { (void)sock->Close(); }
  std::shared_ptr<base::net::UDPConn> sock;
  std::string port;
};

inline int freePort(const char* network) {
  std::string a;
  if (std::string_view(network) == "udp") {
    auto s = base::net::ListenUDP("udp", "127.0.0.1:0");
    a = (*s)->LocalAddr().String();
    (void)(*s)->Close();
  } else {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    a = (*l)->Addr().String();
    (void)(*l)->Close();
  }
  return std::stoi(a.substr(a.rfind(':') + 1));
}

template <class T>
std::shared_ptr<T> secretProxy(const std::string& type, const std::string& name, const std::string& sk,
                               int localPort) {
  auto p = std::make_shared<T>();
  p->Name = name;
  p->Type = type;
  p->Secretkey = sk;
  p->LocalIP = "127.0.0.1";
  p->LocalPort = localPort;
  return p;
}

template <class T>
std::shared_ptr<T> visitorOf(const std::string& type, const std::string& name, const std::string& serverName,
                             const std::string& sk, int bindPort) {
  auto v = std::make_shared<T>();
  v->Name = name;
  v->Type = type;
  v->ServerName = serverName;
  v->SecretKey = sk;
  v->BindAddr = "127.0.0.1";
  v->BindPort = bindPort;
  return v;
}

// The stand-in with its edge, the svc of ServiceStand as the visiting client A and a second
// service as the publishing client B.
struct twoClients : ServiceStand {
  twoClients() : ServiceStand(true) {}
  ~twoClients() {
    if (publisher) {
      publisher->Close();
      (void)publisherResult.RecvTimeout(kWait);
    }
  }

  // Starts B with proxies and waits until they run.
  void publish(std::shared_ptr<v1::ClientCommonConfig> cfg,
               std::vector<std::shared_ptr<v1::ProxyConfigurer>> proxies, ServiceOptions opts = {}) {
    auto source = config::source::NewConfigSource();
    ASSERT_FALSE(source->ReplaceAll(proxies, {}));
    opts.Common = std::move(cfg);
    opts.ConfigSourceAggregator = config::source::NewAggregator(source);
    opts.Clock = &clock;
    auto s = NewService(std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    publisher = *s;
    base::Go("publisher-run", [p = publisher, ch = publisherResult] { (void)ch.TrySend(p->Run(base::Background())); });
    for (const auto& p : proxies) {
      const std::string name = p->GetBaseConfig().Name;
      ASSERT_TRUE(Eventually([&] {
        auto [st, found] = publisher->StatusExporter()->GetProxyStatus(name);
        return found && st->Phase == "running";
      })) << name;
    }
  }

  // Starts A with visitors.
  void visit(std::shared_ptr<v1::ClientCommonConfig> cfg, std::vector<std::shared_ptr<v1::VisitorConfigurer>> visitors,
             ServiceOptions opts = {}) {
    opts.Common = std::move(cfg);
    make(std::move(opts), {}, std::move(visitors));
    run();
  }

  std::shared_ptr<Service> publisher;
  base::Chan<base::Error> publisherResult{1};
};

// The virtual network over a visitor: B publishes an stcp proxy with the client plugin on a
// device of address b, A reaches it with an stcp visitor whose plugin routes b's host to it, on a
// device of address a (both CIDR). openA and openB open the devices.
inline void linkVirtualNet(twoClients& f, const std::string& a, vnet::TunOpener openA, const std::string& b,
                           vnet::TunOpener openB) {
  auto cfgB = f.common("bob");
  cfgB->VirtualNet.Address = b;
  auto proxy = secretProxy<v1::STCPProxyConfig>("stcp", "vnet", "sk-v", 1);
  proxy->Plugin = v1::TypedClientPluginOptions("virtual_net", v1::NewClientPluginOptionsByType("virtual_net"));
  f.publish(cfgB, {proxy}, {.TunOpener = std::move(openB)});

  auto cfgA = f.common("bob");
  cfgA->VirtualNet.Address = a;
  auto v = visitorOf<v1::STCPVisitorConfig>("stcp", "to-b", "vnet", "sk-v", -1);
  auto plugin = std::make_unique<v1::VirtualNetVisitorPluginOptions>();
  plugin->Type = "virtual_net";
  plugin->DestinationIP = b.substr(0, b.find('/'));
  v->Plugin = v1::TypedVisitorPluginOptions("virtual_net", std::move(plugin));
  f.visit(cfgA, {v}, {.TunOpener = std::move(openA)});
}

// Dials the visitor's port until it listens; the connection. A visitor that could not listen
// yet (the port of the one it replaced not yet released) is tried again on the next check: with
// a clock, each failed dial moves it on to that check.
inline std::shared_ptr<base::net::Conn> dialVisitor(int port, testsupport::FakeClock* clock = nullptr) {
  std::shared_ptr<base::net::Conn> c;
  Eventually([&] {
    auto d = base::net::Dial("tcp", base::Sprintf("127.0.0.1:%d", port));
    if (d) c = *d;
    if (!c && clock) clock->Advance(base::kSecond * 10);
    return c != nullptr;
  });
  return c;
}

// Sends text on c and reads the echo; "" when the connection ended first.
inline std::string roundTrip(base::net::Conn& c, const std::string& text) {
  (void)c.SetReadDeadline(base::RealClock().Now().Add(kWait));
  if (c.Write(text)) return "";
  std::vector<uint8_t> buf(text.size());
  if (base::net::ReadFull(c, buf)) return "";
  return std::string(buf.begin(), buf.end());
}

}  // namespace tunnel::client::testenv
