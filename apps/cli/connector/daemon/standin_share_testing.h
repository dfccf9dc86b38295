// What a device needs to share through the stand-in, in process: its hub and cell (reached over
// an in-memory UDP route), the tunnel server that admits the cell's tokens and the edge that
// users reach shares through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/net/socket.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "standin/agent_platform.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/share_road.h"
#include "testsupport/map_dialer.h"

namespace cli::local::daemon::testing {

struct StandinShareWorld {
  StandinShareWorld() {
    namespace ts = standin::tunnelserver;
    platform = standin::AgentPlatform::Start().value();
    platform->Route(resolver, dialer);
    platform->AddEnrollmentCredential(sdk::zarn::testing::kStandinEnrollmentToken, "bootstrap",
                                      "key_000000000001");
    platform->SetRecoveryClosesSessions(true);
    srv = ts::Server::Start({}).value();
    edge = ts::Edge::Attach(srv).value();
    road = ts::ShareRoad::Attach(srv, edge, book);
    relay = srv->Listen({.tls = ts::TLSMode::kTLS}).value();
    platform->AttachTunnel(book, road, relay);
    udp = {sdk::zarn::WithAgentRuntimeUDPTransport(&resolver, &dialer),
           sdk::zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 2)};
  }
  ~StandinShareWorld() {
    edge->Stop();
    srv->Stop();
  }
  StandinShareWorld(const StandinShareWorld&) = delete;
  StandinShareWorld& operator=(const StandinShareWorld&) = delete;

  // A first registration of a device of owner_1 in stateDir, with the stand-in's enrolment token.
  connector::share::NativeRuntimeConfig runtimeConfig(const std::string& stateDir) const {
    connector::share::NativeRuntimeConfig cfg;
    cfg.StateDir = stateDir;
    cfg.Hub = {standin::AgentPlatform::HubHost(), 443, platform->HubPublicKeyB64()};
    cfg.Hostname = "laptop";
    cfg.Version = "4.8.0";
    cfg.EnrollmentCredential = sdk::zarn::testing::kStandinEnrollmentToken;
    cfg.UDPOptions = udp;
    cfg.SessionOperations.OwnerID = "owner_1";
    return cfg;
  }

  // The body of a 200 answer through the edge for a share's routing ID, else what came instead.
  std::string get(const std::string& routingID) const {
    namespace ts = standin::tunnelserver;
    auto got = ts::UserGet(edge->HTTPAddr(),
                           routingID + "." + std::string(ts::Edge::kDefaultSubdomainHost), "/", "",
                           base::kSecond * 5);
    if (!got) return "get: " + got.error().Message();
    size_t body = got->find("\r\n\r\n");
    if (!got->starts_with("HTTP/1.1 200 ") || body == std::string::npos) return "answer: " + *got;
    return got->substr(body + 4);
  }

  base::net::StaticResolver resolver;
  testsupport::MapDialer dialer;
  std::vector<connector::share::UDPOptionPtr> udp;
  std::unique_ptr<standin::AgentPlatform> platform;
  std::shared_ptr<standin::tunnelserver::Server> srv;
  std::shared_ptr<standin::tunnelserver::Edge> edge;
  std::shared_ptr<standin::tunnelserver::AdmissionBook> book =
      std::make_shared<standin::tunnelserver::AdmissionBook>();
  std::shared_ptr<standin::tunnelserver::ShareRoad> road;
  std::string relay;
};

}  // namespace cli::local::daemon::testing
