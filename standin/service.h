// The whole stand-in service as the zarn-standin program runs it: the HTTPS API with the relay,
// one cell (reached through the relay, and over UDP on a loopback port), an issuer, the resource
// store with the portal that answers link knocks, and the content origin. It writes the
// deployment file the program reads (issuer keys, relay allow-list, CRID-link settings; no cell
// yet, since the program knocks catalog cells on public addresses only) and takes new resources
// on an admin route:
//
//   POST /_standin/resources   a ResourceStore spec (resources.h); needs "X-Standin-Admin"
//                              answers 201 {"id","crid","public_key_der_b64"}
//   POST /_standin/crid-links  the cell's CRID-link answers for a CRID: {"crid","code"} forces
//                              a code, {"crid","answer_as"} answers with another CRID's link,
//                              {"crid"} alone answers normally; needs "X-Standin-Admin"
//   POST /_standin/connectors  {"owner_id","connector_id"} (with the device side): the owner's
//                              Connector resource and a one-time enrolment token for it; answers
//                              201 {"owner_id","enrollment_token","connector_id","resource_id",
//                              "crid","connector_routing_id","knock_resource_id"}, the fields of
//                              a headless configuration; needs "X-Standin-Admin"
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "standin/agent_platform.h"
#include "standin/content.h"
#include "standin/issuer.h"
#include "standin/portal.h"
#include "standin/relay.h"
#include "standin/resources.h"
#include "standin/server.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/share_road.h"
#include "standin/udp_responder.h"

namespace standin {

// What the program adds for a whole `zarn get`: a cell on a public-looking address and one
// public resource.
struct ServiceExtras {
  // When set, the cell also listens on UDP port 443 of this IP address and the deployment names
  // it there as its one catalog cell.
  std::string cell_address;
  // When set, one public resource serves this file's bytes, read from the file as it is served.
  std::string public_file;
  // The largest public_file accepted.
  uint64_t public_file_limit = kMaxServedFile;
  // When set, the tunnel server listens here (TLS or plain, as each client chooses) with the
  // service's certificate, for logins with tunnel_token.
  std::string tunnel_listen;
  std::string tunnel_token;
  // When both are set, the device side: the agent platform's hub and one registration cell on
  // UDP port 443 of these IP addresses, the hub named in the deployment, device credentials the
  // cell commits accepted as bearers (answering /v1/me as a device of the owner they enrolled
  // under), enrolment keys minted by POST /v1/api-keys accepted by the hub, and, with a tunnel
  // server, the cell's admissions recorded for it and its edge.
  std::string hub_address;
  std::string registration_cell_address;
};

class Service {
 public:
  // Starts everything; the deployment file is written to options.dir + "/deployment.json".
  static base::Result<std::unique_ptr<Service>> Start(ServerOptions options,
                                                      ServiceExtras extras = {});
  ~Service();

  void Stop();
  // The server's start line with the relay, the cell's UDP address, the link origin and the
  // deployment file added (and the public resource's CRID and the cell's public UDP address when
  // there are).
  std::string StartLine() const;

  Server& server() { return *server_; }
  ResourceStore& resources() { return *resources_; }
  const std::string& DeploymentPath() const { return deployment_path_; }
  const NHPKey& CellPublicKey() const { return cell_->StaticPub(); }
  const base::net::AddrPort& CellUDPAddr() const { return udp_->Addr(); }
  const Issuer& issuer() const { return *issuer_; }
  // The tunnel server, or null without ServiceExtras::tunnel_listen.
  tunnelserver::Server* tunnel() { return tunnel_.get(); }
  // The tunnel server's edge, or null without a tunnel server.
  tunnelserver::Edge* edge() { return edge_.get(); }
  // The public resource's CRID; empty without one.
  const std::string& PublicCRID() const { return public_crid_; }
  // The device side, or null without ServiceExtras::hub_address.
  AgentPlatform* platform() { return platform_.get(); }

 private:
  Service() = default;
  std::unique_ptr<Server> server_;
  std::shared_ptr<NHPService> cell_;
  std::unique_ptr<UDPResponder> udp_;
  std::unique_ptr<UDPResponder> public_udp_;  // the cell on port 443 of ServiceExtras::cell_address
  std::string public_crid_;
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<const Issuer> issuer_;
  std::shared_ptr<ResourceStore> resources_;
  std::shared_ptr<Portal> portal_;
  std::string deployment_path_;
  std::shared_ptr<tunnelserver::Server> tunnel_;
  std::string tunnel_addr_;
  // The tunnel server's public side: its HTTP edge and the proxies' listeners.
  std::shared_ptr<tunnelserver::Edge> edge_;
  std::unique_ptr<AgentPlatform> platform_;
  std::shared_ptr<tunnelserver::AdmissionBook> book_;
  std::shared_ptr<tunnelserver::ShareRoad> road_;
};

}  // namespace standin
