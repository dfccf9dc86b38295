// What the plugin tests share: "tcp" proxies with a plugin behind the stand-in's edge, curl as
// the user's client, and small local services to reach.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/run.h"
#include "tunnel/client/service_env_testing.h"
#include "tunnel/plugin/client/limits.h"

namespace tunnel::plugin::client::testenv {

using testsupport::Eventually;
using tunnel::client::testenv::kWait;
namespace v1 = config::v1;

// A "tcp" proxy named name whose work connections go to a plugin with these options.
template <class Options>
std::shared_ptr<v1::TCPProxyConfig> pluginProxy(const std::string& name, const Options& opts) {
  auto c = std::make_shared<v1::TCPProxyConfig>();
  c->Name = name;
  c->Type = "tcp";
  c->Plugin = v1::TypedClientPluginOptions(opts.Type, opts.Clone());
  return c;
}

// The stand-in with its edge and one service carrying the proxies; limits apply to the
// plugins it creates and are restored afterwards.
struct PluginStand : tunnel::client::testenv::ServiceStand {
  explicit PluginStand(std::vector<std::shared_ptr<v1::ProxyConfigurer>> proxies, Limits limits = {},
                       const std::function<void(v1::ClientCommonConfig&)>& tweak = nullptr)
      : ServiceStand(true) {
    SetLimitsForTest(limits);
    std::vector<std::string> names;
    for (const auto& p : proxies) names.push_back(p->GetBaseConfig().Name);
    auto cfg = common();
    if (tweak) tweak(*cfg);
    make({.Common = cfg}, std::move(proxies));
    run();
    bool up = Eventually([&] {
      for (const auto& n : names) {
        if (phase(n) != "running") return false;
      }
      return true;
    });
    EXPECT_TRUE(up);
  }
  ~PluginStand() { SetLimitsForTest({}); }

  // Where users reach the proxy: "127.0.0.1:PORT".
  std::string addr(const std::string& name) {
    auto a = edge->ProxyAddr(name);
    EXPECT_TRUE(a) << name;
    return a ? *a : "";
  }
};

// curl with the arguments, without proxies from the environment; "-s" is added.
inline testsupport::RunResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::RunOptions o;
  o.clearEnv = true;
  o.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  return testsupport::RunProgram(argv, o);
}

// A local HTTP app that answers "<method> <path> ae=<Accept-Encoding>".
struct HTTPApp {
  HTTPApp() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    addr = (*l)->Addr().String();
    server.Handler = base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
      (void)w.Write(r.Method + " " + r.URL.Path + " ae=" + r.Header.Get("Accept-Encoding"));
    });
    base::Go("app", [this, l = *l] { (void)server.Serve(l); });
  }
  ~HTTPApp() { (void)server.Close(); }
  base::http::Server server;
  std::string addr;
};

// A TCP server that echoes every connection.
struct EchoServer {
  EchoServer() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = *l;
    addr = ln->Addr().String();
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
  ~EchoServer() { (void)ln->Close(); }
  std::shared_ptr<base::net::Listener> ln;
  std::string addr;
};

// A loopback address nobody listens on now.
inline std::string closedAddr() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  std::string a = (*l)->Addr().String();
  (void)(*l)->Close();
  return a;
}

inline std::string portOf(const std::string& hostport) { return hostport.substr(hostport.rfind(':') + 1); }

// Reads from c until it ends or n bytes have come.
inline std::string readUpTo(base::net::Conn& c, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(n);
  while (out.size() < n) {
    auto got = c.Read(std::span<uint8_t>(buf.data(), n - out.size()));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  return out;
}

// Connects to addr, sends sent, and expects the connection to end before kWait without a byte
// of answer.
inline void expectCutWithoutAnswer(const std::string& addr, const std::string& sent = "") {
  auto c = base::net::Dial("tcp", addr);
  ASSERT_TRUE(c);
  if (!sent.empty()) ASSERT_FALSE((*c)->Write(sent));
  (void)(*c)->SetReadDeadline(base::RealClock().Now().Add(kWait));
  std::vector<uint8_t> b(1);
  auto n = (*c)->Read(b);
  ASSERT_FALSE(n) << "answered after " << sent;
  EXPECT_FALSE(base::net::IsTimeout(n.error())) << n.error().Message();
}

}  // namespace tunnel::plugin::client::testenv
