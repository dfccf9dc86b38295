// What the service tests share: the stand-in's tunnel server (with its edge when asked), a
// client configuration for it, and one service on a fake clock whose Run result is kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/net/addr.h"
#include "base/sync.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"

namespace tunnel::client::testenv {

inline constexpr base::Duration kWait = base::kSecond * 10;
inline constexpr char kServiceToken[] = "service-token";

using testsupport::Eventually;

// Work connections the server keeps without answering them; set on the server before the client
// logs in.
struct UnansweredWorkConns {
  explicit UnansweredWorkConns(standin::tunnelserver::Server& srv) {
    srv.SetWorkConnHandler([s = state](const tunnel::msg::NewWorkConn&, std::shared_ptr<base::net::Conn> stream,
                                       std::shared_ptr<tunnel::msg::ReadWriter> rw, int) {
      std::lock_guard lock(s->mu);
      s->held.emplace_back(std::move(stream), std::move(rw));
      return true;
    });
  }
  size_t count() {
    std::lock_guard lock(state->mu);
    return state->held.size();
  }
  std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<tunnel::msg::ReadWriter>> at(size_t i) {
    std::lock_guard lock(state->mu);
    return state->held.at(i);
  }
  struct State {
    std::mutex mu;
    std::vector<std::pair<std::shared_ptr<base::net::Conn>, std::shared_ptr<tunnel::msg::ReadWriter>>> held;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
};

struct ServiceStand {
  explicit ServiceStand(bool withEdge = false) {
    auto s = standin::tunnelserver::Server::Start({.token = kServiceToken});
    EXPECT_TRUE(s);
    srv = *s;
    if (withEdge) {
      auto e = standin::tunnelserver::Edge::Attach(srv);
      EXPECT_TRUE(e);
      edge = *e;
    }
    auto a = srv->Listen({.tls = standin::tunnelserver::TLSMode::kTLS});
    EXPECT_TRUE(a);
    addr = *a;
    caFile = dir.WriteFile("ca.pem", srv->CACertPEM());
  }
  ~ServiceStand() {
    if (svc) {
      svc->Close();
      (void)runResult.RecvTimeout(kWait);
    }
    if (edge) edge->Stop();
    srv->Stop();
  }

  // Verified TLS with yamux; loginFailExit off.
  std::shared_ptr<config::v1::ClientCommonConfig> common(const std::string& user = "",
                                                         const std::string& wire = "") {
    auto cfg = std::make_shared<config::v1::ClientCommonConfig>();
    auto split = base::net::SplitHostPort(addr);
    cfg->ServerAddr = split->first;
    cfg->ServerPort = std::stoi(split->second);
    cfg->Auth.Token = kServiceToken;
    cfg->User = user;
    cfg->LoginFailExit = false;
    cfg->Transport.WireProtocol = wire;
    cfg->Transport.TLS.TrustedCaFile = caFile;
    cfg->Transport.TLS.VerifyServerCertificate = true;
    return cfg;
  }

  // A service on the fake clock over a config source holding proxies and visitors; common() unless the
  // options carry their own.
  std::shared_ptr<Service> make(ServiceOptions opts,
                                std::vector<std::shared_ptr<config::v1::ProxyConfigurer>> proxies = {},
                                std::vector<std::shared_ptr<config::v1::VisitorConfigurer>> visitors = {}) {
    auto source = config::source::NewConfigSource();
    EXPECT_FALSE(source->ReplaceAll(proxies, visitors));
    if (!opts.Common) opts.Common = common();
    opts.ConfigSourceAggregator = config::source::NewAggregator(source);
    opts.Clock = &clock;
    auto s = NewService(std::move(opts));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) svc = *s;
    return svc;
  }

  // Runs the service on a task of its own; its result goes to runResult.
  void run(const base::Context& ctx = base::Background()) {
    base::Go("service-run", [svc = svc, ctx, ch = runResult] { (void)ch.TrySend(svc->Run(ctx)); });
  }

  // The proxy's phase as the service reports it.
  std::string phase(const std::string& name) {
    auto [st, found] = svc->StatusExporter()->GetProxyStatus(name);
    return found ? st->Phase : "(none)";
  }

  testsupport::FakeClock clock;
  testsupport::TempDir dir{"tunnel-service"};
  std::shared_ptr<standin::tunnelserver::Server> srv;
  std::shared_ptr<standin::tunnelserver::Edge> edge;
  std::string addr, caFile;
  std::shared_ptr<Service> svc;
  base::Chan<base::Error> runResult{1};
};

}  // namespace tunnel::client::testenv
