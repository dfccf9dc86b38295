#include "standin/service.h"

#include "base/context.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/net/addr.h"
#include "base/net/io.h"
#include "standin/deployment_writer.h"
#include "standin/tunnel_resources.h"

namespace standin {

namespace {

// Goes into the portal's options, the links minted over the API and the deployment's cell entry,
// so that all three name the cell alike.
constexpr std::string_view kCellID = "cell-standin";

// A spec that does not parse answers 400 and a store that cannot add it answers 500, so a caller
// can tell its own mistake from a failure on this side.
Server::RouteAnswer resourcesRoute(Server& srv, ResourceStore& store, const SeenRequest& req) {
  // Comes before the method and body checks, so a caller without the token gets 403 whatever it
  // sends. The comparison takes constant time, since stopping at the first differing byte would
  // let response times tell how much of a guess is right.
  if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")),
                               base::BytesOf(srv.AdminToken()))) {
    return {403, "text/plain", "admin token required\n", {}};
  }
  if (req.method != "POST") return {405, "text/plain", "method not allowed\n", {}};
  base::Result<ResourceSpec> spec = ResourceStore::ParseSpec(req.body);
  if (!spec) return {400, "text/plain", spec.error().Message() + "\n", {}};
  base::Result<Resource> r = store.Add(*spec, srv.backend().clock->Now());
  if (!r) return {500, "text/plain", r.error().Message() + "\n", {}};
  return {201, "application/json", ResourceStore::ResourceJSON(*r), {}};
}

// {"crid":"...","code":"52601"} forces the code of the cell's CRID-link answers for a CRID;
// {"crid":"...","answer_as":"<CRID>"} answers with another CRID's link; neither member answers
// normally again.
Server::RouteAnswer cridLinkSwitchRoute(Server& srv, ResourceStore& store, const SeenRequest& req) {
  if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")),
                               base::BytesOf(srv.AdminToken()))) {
    return {403, "text/plain", "admin token required\n", {}};
  }
  if (req.method != "POST") return {405, "text/plain", "method not allowed\n", {}};
  base::Result<base::json::Value> v = base::json::Parse(req.body);
  // Catches both text that is not JSON and valid JSON of another kind, such as []. The Find calls
  // below rely on having an object.
  if (!v || !v->IsObject()) return {400, "text/plain", "a JSON object is required\n", {}};
  const base::json::Value* crid = v->Find("crid");
  if (crid == nullptr || !crid->IsString())
    return {400, "text/plain", "\"crid\" is required\n", {}};
  // Each stays empty unless its member is a string. {"crid":"X","code":"52601"} gives code "52601"
  // and an empty other, while the number 52601 leaves code empty as if it were absent.
  std::optional<std::string> code, other;
  if (const base::json::Value* c = v->Find("code"); c != nullptr && c->IsString())
    code = std::string(c->Text());
  if (const base::json::Value* a = v->Find("answer_as"); a != nullptr && a->IsString())
    other = std::string(a->Text());
  // Empty optionals are passed on too, which is how a request with only "crid" brings back the
  // normal answers. When ForceCode returns false, the || skips AnswerAs and the answer is 404.
  if (!store.ForceCode(crid->Text(), code) || !store.AnswerAs(crid->Text(), other)) {
    return {404, "text/plain", "unknown CRID\n", {}};
  }
  return {204, "text/plain", "", {}};
}

// What reached the service so far, admin requests left out: {"requests":["METHOD target",...],
// "knocks":N} (the most recent 256 requests; every knock the cell answered), and with the device
// side "hub_requests":N (every request the hub answered).
Server::RouteAnswer seenRoute(Server& srv, const Portal& portal, AgentPlatform* platform, const SeenRequest& req) {
  if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")),
                               base::BytesOf(srv.AdminToken()))) {
    return {403, "text/plain", "admin token required\n", {}};
  }
  // The body is never read, so GET and POST answer alike.
  if (req.method != "GET" && req.method != "POST")
    return {405, "text/plain", "method not allowed\n", {}};
  base::json::Writer w;
  w.BeginObject().Key("requests").BeginArray();
  for (const SeenRequest& seen : srv.Seen()) {
    // Asking for this list is itself a request under the prefix, so without the skip the act of
    // looking would show up in the result.
    if (seen.target.starts_with("/_standin/")) continue;
    w.String(seen.method + " " + seen.target);
  }
  w.EndArray().Member("knocks", static_cast<int64_t>(portal.Knocks()));
  if (platform != nullptr) {
    // Adds up the platform's counts of three kinds of request: 2 enrolments, 1 refresh and 0
    // recoveries give 3. Without the device side platform is null and the member is left out, not
    // sent as 0.
    w.Member("hub_requests",
             int64_t{platform->Requests("enroll") + platform->Requests("refresh") + platform->Requests("recover")});
  }
  w.EndObject();
  base::Result<std::string> body = w.Finish();
  if (!body) return {500, "text/plain", body.error().Message() + "\n", {}};
  return {200, "application/json", *body, {}};
}

// {"owner_id","connector_id"}: the owner's Connector resource and a one-time enrolment token,
// as the fields of a headless configuration.
Server::RouteAnswer connectorsRoute(Server& srv, AgentPlatform& platform, const SeenRequest& req) {
  if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")),
                               base::BytesOf(srv.AdminToken()))) {
    return {403, "text/plain", "admin token required\n", {}};
  }
  if (req.method != "POST") return {405, "text/plain", "method not allowed\n", {}};
  std::string owner, connector;
  // Both members are required, so a body with only "owner_id" ends in 400 before anything is
  // provisioned.
  base::Error err =
      base::json::ReadObject(req.body, base::json::Mode::kStrict, [&](base::json::ObjectReader& o) {
        o.Required("owner_id", &owner);
        o.Required("connector_id", &connector);
      });
  if (err) return {400, "text/plain", err.Message() + "\n", {}};
  base::Result<ProvisionedConnector> c = platform.ProvisionConnector(owner, connector);
  if (!c) return {400, "text/plain", c.error().Message() + "\n", {}};
  base::json::Writer w;
  // Some names differ from the struct's: token goes out as "enrollment_token", routingID as
  // "connector_routing_id" and knockID as "knock_resource_id".
  w.BeginObject()
      .Member("owner_id", c->ownerID)
      .Member("enrollment_token", c->token)
      .Member("connector_id", c->connectorID)
      .Member("resource_id", c->resourceID)
      .Member("crid", c->crid)
      .Member("connector_routing_id", c->routingID)
      .Member("knock_resource_id", c->knockID)
      .EndObject();
  base::Result<std::string> body = w.Finish();
  if (!body) return {500, "text/plain", body.error().Message() + "\n", {}};
  return {201, "application/json", *body, {}};
}

// A granted tunnel resource's content: what the edge answers for its route, as a visitor would
// fetch it through the edge.
Server::RouteAnswer edgeGet(const std::string& edgeAddr, const std::string& route, const std::string& path) {
  // Reached from the portal through PortalOptions::edge_get, which Start sets when there is an
  // edge.
  base::http::Client client;
  client.Timeout = base::kSecond * 60;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 60);
  base::Result<base::http::Request> req = base::http::NewRequest(ctx, "GET", "http://" + edgeAddr + path);
  if (!req) return {500, "text/plain", req.error().Message() + "\n", {}};
  // The connection goes to edgeAddr while the Host header names the route: for route "abc" it is
  // "abc." followed by kDefaultSubdomainHost. Without this line nothing in the request would say
  // which route is wanted.
  req->Host = route + "." + std::string(tunnelserver::Edge::kDefaultSubdomainHost);
  base::Result<base::http::Response> resp = client.Do(*req);
  // 502 means no answer came from the edge. An error status the edge itself sends passes through
  // below, so its 404 stays a 404.
  if (!resp) return {502, "text/plain", "tunnel edge: " + resp.error().Message() + "\n", {}};
  base::Result<std::string> body = base::net::ReadAll(*resp->Body);
  // Waits until the body has been read, because the request was built on ctx and the body can
  // still be arriving when Do returns.
  cancel();
  if (!body) return {502, "text/plain", "tunnel edge: " + body.error().Message() + "\n", {}};
  // The third field stays empty because the bytes travel in content instead.
  Server::RouteAnswer a{resp->StatusCode, resp->Header.Get("Content-Type"), "", {}};
  a.content = Content::FromString(std::move(*body));
  return a;
}

}  // namespace

// A step that fails returns its error at once; the half-built Service then goes out of scope, and
// its destructor stops whatever had already started. Steps that read server_, cell_, tunnel_,
// edge_ or platform_ must stay below the ones that set them.
base::Result<std::unique_ptr<Service>> Service::Start(ServerOptions options, ServiceExtras extras) {
  // Overrides the caller's choice, since ContentURL supplies the link origin for the portal, the
  // minted links and the deployment.
  options.content_origin = true;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Service> s(new Service());
  base::Result<std::unique_ptr<Server>> srv = Server::Start(options);
  if (!srv) return std::unexpected(srv.error());
  s->server_ = std::move(*srv);
  // Borrowed from the server's backend. The cell, tunnel server, platform and portal are all given
  // this pointer, so they share one notion of time and depend on the server staying alive.
  base::Clock* clock = s->server_->backend().clock;

  // A new key is made at each start, so whoever holds the cell's public key from an earlier run
  // must fetch it again.
  base::Result<base::SecretBytes> cellKey = base::X25519NewPrivateKey();
  if (!cellKey) return std::unexpected(cellKey.error());
  NHPServiceOptions co;
  co.responder.StaticPriv = *cellKey;
  co.responder.Clock = clock;
  base::Result<std::shared_ptr<NHPService>> cell = NHPService::New(co);
  if (!cell) return std::unexpected(cell.error());
  s->cell_ = *cell;
  base::Result<std::unique_ptr<UDPResponder>> udp = UDPResponder::Start(s->cell_);
  if (!udp) return std::unexpected(udp.error());
  s->udp_ = std::move(*udp);
  if (!extras.cell_address.empty()) {
    base::Result<base::net::IP> ip = base::net::ParseIP(extras.cell_address);
    if (!ip) return std::unexpected(ip.error());
    // A second socket in front of the same NHPService, so both addresses answer with one key. The
    // port is fixed, and Start fails if the socket cannot be opened there.
    base::Result<std::unique_ptr<UDPResponder>> pub =
        UDPResponder::Start(s->cell_, base::net::AddrPort(*ip, 443).String());
    if (!pub) return std::unexpected(pub.error());
    s->public_udp_ = std::move(*pub);
  }
  if (!extras.tunnel_listen.empty()) {
    tunnelserver::Options to;
    to.token = extras.tunnel_token;
    // Reuses the HTTPS server's certificate and CA, so a client that trusts the service's CA can
    // verify the tunnel server as well.
    to.cert_pem = s->server_->TLSLeaf().CertPEM;
    to.key_pem = s->server_->TLSLeaf().KeyPEM;
    to.ca_pem = s->server_->CACertPEM();
    to.clock = clock;
    auto tunnel = tunnelserver::Server::Start(std::move(to));
    if (!tunnel) return std::unexpected(tunnel.error());
    s->tunnel_ = *tunnel;
    auto addr = s->tunnel_->Listen(
        {.address = extras.tunnel_listen, .tls = tunnelserver::TLSMode::kAny});
    if (!addr) return std::unexpected(base::Errorf("standin: tunnel listen: %w", addr.error()));
    // Keeps the address Listen returned, not the one asked for; the knock host below and the start
    // line are built from it.
    s->tunnel_addr_ = *addr;
    auto edge = tunnelserver::Edge::Attach(s->tunnel_);
    if (!edge) return std::unexpected(base::Errorf("standin: tunnel edge: %w", edge.error()));
    s->edge_ = *edge;
  }
  // Either address is enough to enter this block, but both must parse, so a half-configured device
  // side stops Start with an error instead of being ignored.
  if (!extras.hub_address.empty() || !extras.registration_cell_address.empty()) {
    base::Result<base::net::IP> hubIP = base::net::ParseIP(extras.hub_address);
    base::Result<base::net::IP> cellIP = base::net::ParseIP(extras.registration_cell_address);
    if (!hubIP || !cellIP) {
      return std::unexpected(base::NewError("standin: the hub and the registration cell need an IP address each"));
    }
    AgentPlatformOptions po;
    po.HubListen = base::net::AddrPort(*hubIP, AgentPlatform::kPort).String();
    po.CellListen = {base::net::AddrPort(*cellIP, AgentPlatform::kPort).String()};
    po.Clock = clock;
    auto platform = AgentPlatform::Start(po);
    if (!platform) return std::unexpected(base::Errorf("standin: agent platform: %w", platform.error()));
    s->platform_ = std::move(*platform);
    // A daemon retiring a session it no longer serves finds it closed, as the service closes it.
    s->platform_->SetRecoveryClosesSessions(true);
    Backend* backend = &s->server_->backend();
    AgentPlatform* p = s->platform_.get();
    // Turns a credential the platform reports into a bearer the API accepts, looking up the
    // agent's owner at that moment.
    p->OnDeviceCredential([backend, p](const std::string& agent, const std::string& credential) {
      backend->AddDeviceBearer(agent, credential, p->AgentOwner(agent));
    });
    // A local publish finds or makes the tunnel resource by slug, then resolves it through its
    // cell: both must answer the same resource.
    ServeConnectorsFrom(*p, *backend);
    // The callback receives keyID before kind, but the call passes kind before keyID. Both are
    // strings, so the compiler would not notice a swap.
    backend->on_enrollment_key = [p](const std::string& key, const std::string& keyID, const std::string& kind,
                                     const std::string& owner) { p->AddEnrollmentCredential(key, kind, keyID, owner); };
    if (s->tunnel_) {
      // The road and the platform are handed the same book. With separate books, admissions
      // recorded on one side would not be seen on the other.
      s->book_ = std::make_shared<tunnelserver::AdmissionBook>(*clock);
      s->road_ = tunnelserver::ShareRoad::Attach(s->tunnel_, s->edge_, s->book_);
      // Knocks name the tunnel server by a host name its certificate carries, as the service's
      // relay hosts are named, so that a device needs no server-name override to reach it.
      std::string relayHost = s->tunnel_addr_;
      if (relayHost.starts_with("127.0.0.1:")) relayHost = "localhost" + relayHost.substr(relayHost.find(':'));
      p->AttachTunnel(s->book_, s->road_, relayHost);
      // A share serves once the tunnel server accepts its proxy from a session of its epoch.
      s->road_->SetProxyGate([backend](const std::string& resource, const std::string& subdomain, base::Time admitted) {
        return AdmitServingProxy(backend->store, resource, subdomain, admitted);
      });
      // And stops serving when no session of its epoch carries it any more.
      s->road_->SetServingLost([backend](const std::string& resource, const std::vector<base::Time>& still) {
        WithdrawServingProxy(backend->store, resource, still);
      });
    }
    Server* server = s->server_.get();
    // Registered only with the device side, because the handler dereferences p.
    s->server_->Route("/_standin/connectors", [server, p](const SeenRequest& req, std::string_view) {
      return connectorsRoute(*server, *p, req);
    });
  }
  s->relay_ = std::make_shared<Relay>();
  // The relay gets the same cell object the UDP sockets serve, so a knock meets the same cell by
  // either way.
  s->relay_->AddCell(s->cell_);
  s->relay_->Attach(*s->server_);

  // The API's resource families and the cell share one store and one issuer.
  s->issuer_ = s->server_->backend().issuer;
  s->resources_ = s->server_->backend().resources;

  PortalOptions po;
  po.issuer = s->issuer_.get();
  po.clock = clock;
  po.resources = s->resources_;
  po.cell_id = std::string(kCellID);
  po.cell_public_key = s->cell_->StaticPub();
  po.relay_url = s->server_->BaseURL();
  po.link_origin = s->server_->ContentURL();
  po.content_origin = s->server_->ContentURL();
  po.more_resources = [backend = &s->server_->backend()](std::string_view id) { return IssuableResource(*backend, id); };
  // The closure copies the edge's address and holds no pointer to the edge. Without a tunnel
  // server edge_get is left unset.
  if (s->edge_) po.edge_get = [addr = s->edge_->HTTPAddr()](const std::string& route, const std::string& path) {
    return edgeGet(addr, route, path);
  };
  s->portal_ = std::make_shared<Portal>(po);
  // The portal is hooked in at two ends: the cell, for knocks, and the HTTPS server, for content.
  s->portal_->Install(*s->cell_);
  s->portal_->AttachContent(*s->server_);
  // Links minted over the API name the cell and open on the content origin, as the cell's own do.
  s->server_->backend().mint_link = [issuer = s->issuer_, po, clock](
                                        const Resource& r,
                                        base::Duration ttl) -> base::Result<std::string> {
    // The closure holds its own copy of po, a local of Start, so it stays valid after Start
    // returns and uses the same relay, cell and origin values as the portal.
    LinkRequest lr;
    lr.resource_public_key = r.public_key_der;
    lr.relay_url = po.relay_url;
    lr.cell_public_key = po.cell_public_key;
    lr.cell_id = po.cell_id;
    // Read on each call, so a link's time starts when it is minted and not when the service
    // started.
    lr.now = clock->Now();
    lr.ttl = ttl;
    base::Result<IssuedLink> link = issuer->NewLink(lr);
    if (!link) return std::unexpected(link.error());
    return link->Link(po.link_origin);
  };

  if (!extras.public_file.empty()) {
    base::Result<std::shared_ptr<const Content>> content =
        Content::FromFile(extras.public_file, extras.public_file_limit);
    if (!content)
      return std::unexpected(base::Errorf("serve %s: %w", extras.public_file, content.error()));
    ResourceSpec spec;
    spec.body = std::move(*content);
    // Goes into the same store the admin route and the API use, so the file's resource is found by
    // its CRID like the others.
    base::Result<Resource> r = s->resources_->Add(spec, clock->Now());
    if (!r) return std::unexpected(r.error());
    s->public_crid_ = r->crid;
  }

  Server* server = s->server_.get();
  std::shared_ptr<ResourceStore> store = s->resources_;
  // The closure shares ownership of the store but holds the server by raw pointer, as the server
  // is what keeps the route.
  s->server_->Route("/_standin/resources",
                    [server, store](const SeenRequest& req, std::string_view) {
                      return resourcesRoute(*server, *store, req);
                    });
  s->server_->Route("/_standin/crid-links",
                    [server, store](const SeenRequest& req, std::string_view) {
                      return cridLinkSwitchRoute(*server, *store, req);
                    });
  // platform is null without the device side, which seenRoute allows for. The pointer is taken
  // here, so this must stay after the block that starts the platform.
  s->server_->Route("/_standin/seen",
                    [server, portal = s->portal_, platform = s->platform_.get()](const SeenRequest& req,
                                                                                std::string_view) {
                      return seenRoute(*server, *portal, platform, req);
                    });

  DeploymentParams dp;
  dp.issuers = {s->issuer_.get()};
  dp.relay_allowlist = {s->server_->BaseURL().substr(std::string_view("https://").size())};
  dp.crid_link_relay_url = s->server_->BaseURL();
  dp.crid_link_origin = s->server_->ContentURL();
  // Without a public address no cell is listed. The entry carries the bare IP address, without the
  // port.
  if (s->public_udp_) {
    DeploymentParams::Cell cell;
    cell.id = std::string(kCellID);
    cell.host = extras.cell_address;
    cell.public_key = s->cell_->StaticPub();
    dp.cells.push_back(cell);
  }
  if (s->platform_) {
    DeploymentParams::Cell hub;
    hub.host = AgentPlatform::HubHost();
    hub.public_key = s->platform_->Hub().Service().StaticPub();
    dp.hub = hub;
  }
  // Without a directory no deployment file is written and DeploymentPath() stays empty.
  s->deployment_path_ = options.dir.empty() ? "" : options.dir + "/deployment.json";
  if (!s->deployment_path_.empty()) {
    // Done last, so the file appears only once everything it names is running.
    if (base::Error err = WriteDeployment(s->deployment_path_, NewDeployment(dp)))
      return std::unexpected(err);
  }
  return s;
}

// Also runs after an explicit Stop. Apart from platform_ the members are not reset, so their own
// Stop methods get called a second time.
Service::~Service() { Stop(); }

// The null checks let this run on a Service that Start gave up on halfway. The edge goes before
// the tunnel server it is attached to.
void Service::Stop() {
  if (edge_) edge_->Stop();
  if (tunnel_) tunnel_->Stop();
  if (public_udp_) public_udp_->Stop();
  if (udp_) udp_->Stop();
  if (server_) server_->Stop();
  // Its hub and cell stop with it; the routes that read it are stopped by now.
  platform_.reset();
}

// Parses the server's own line and writes its members out again with this service's added after
// them. If the line is not a JSON object, or the writer fails, the server's line is returned as it
// was.
std::string Service::StartLine() const {
  std::string line = server_->StartLine();
  base::Result<base::json::Value> v = base::json::Parse(line);
  if (!v || !v->IsObject()) return line;
  base::json::Writer w;
  w.BeginObject();
  // Raw copies each value's JSON text, so nested values and numbers need no handling by type.
  for (const base::json::Member& m : v->Members()) w.Key(m.key).Raw(m.value.Raw());
  w.Member("relay", server_->BaseURL())
      .Member("cell_udp", udp_->Addr().String())
      .Member("link_origin", server_->ContentURL())
      .Member("deployment", deployment_path_);
  // Keys for optional parts are left out when the part is absent, so a reader must test for the
  // key and not for an empty value.
  if (public_udp_) w.Member("cell_public_udp", public_udp_->Addr().String());
  if (!public_crid_.empty()) w.Member("crid", public_crid_);
  if (tunnel_) w.Member("tunnel", tunnel_addr_);
  if (edge_) w.Member("edge", edge_->HTTPAddr());
  if (platform_) {
    w.Member("hub_host", AgentPlatform::HubHost())
        .Member("hub_port", int64_t{AgentPlatform::kPort})
        .Member("hub_key", platform_->HubPublicKeyB64())
        .Member("hub_udp", platform_->Hub().Addr().String())
        .Member("registration_cell_host", AgentPlatform::CellHost(1))
        .Member("registration_cell_udp", platform_->Cell(1).Addr().String());
  }
  w.EndObject();
  return w.Finish().value_or(line);
}

}  // namespace standin
