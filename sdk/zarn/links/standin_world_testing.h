// One stand-in service for the link tests: the HTTPS server with its relay and content origin,
// one cell served both through the relay and over UDP, an issuer, a resource store and the
// portal that answers link knocks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/net/socket.h"
#include "sdk/relayknock/message.h"
#include "sdk/zarn/links/opener_config.h"
#include "standin/issuer.h"
#include "standin/portal.h"
#include "standin/relay.h"
#include "standin/resources.h"
#include "standin/server.h"
#include "standin/udp_responder.h"
#include "testsupport/map_dialer.h"

namespace sdk::zarn::testworld {

// The cell ID goes into the portal options, the links and the catalog entry, so all three name the
// same cell. The host name is made up and resolves through World's own resolver.
inline constexpr std::string_view kCellID = "cell-a";
inline constexpr std::string_view kCellHost = "cell.test";
inline constexpr std::string_view kLinkOrigin = "https://link.test";

// A decrypted reply of the given type and body.
inline relayknock::Reply ReplyOf(int type, std::string_view body) {
  relayknock::Reply r;
  r.Type = type;
  r.Body = base::SecretBytes(base::BytesOf(body));
  return r;
}

// By default the resource is public and lists no device keys. Empty content does not stay empty if
// the spec goes through World::AddResource, which fills in a default text.
inline standin::ResourceSpec Spec(std::string content, bool isPrivate = false,
                                  std::vector<std::array<uint8_t, 32>> allowed = {}) {
  standin::ResourceSpec s;
  s.content = std::move(content);
  s.is_private = isPrivate;
  s.allowed_device_keys = std::move(allowed);
  return s;
}

// Construction order follows the dependencies: the relay and UDP responder need the cell, and the
// portal options need the issuer, resource store, cell key and server URLs. A member added here
// must be built after whatever it reads.
struct World {
  World() {
    standin::ServerOptions so;
    so.content_origin = true;
    server = standin::Server::Start(so).value();
    standin::NHPServiceOptions o;
    std::vector<uint8_t> cellKey = base::RandomBytes(32).value();
    o.responder.StaticPriv = cellKey;
    cell = standin::NHPService::New(o).value();
    // The UDP responder and the relay are handed the same cell object, which lets one Knocks()
    // count cover both ways in.
    udp = standin::UDPResponder::Start(cell).value();
    relay = std::make_shared<standin::Relay>();
    relay->AddCell(cell);
    relay->Attach(*server);
    issuer = std::make_unique<standin::Issuer>(standin::Issuer::Generate("kid-test").value());
    resources = std::make_shared<standin::ResourceStore>();
    standin::PortalOptions po;
    // The portal gets a borrowed pointer while World keeps ownership, so issuer must not be reset
    // or replaced while the portal can still use it.
    po.issuer = issuer.get();
    po.resources = resources;
    po.cell_id = std::string(kCellID);
    po.cell_public_key = cell->StaticPub();
    po.relay_url = server->BaseURL();
    po.link_origin = std::string(kLinkOrigin);
    po.content_origin = server->ContentURL();
    portal = std::make_shared<standin::Portal>(po);
    portal->Install(*cell);
    portal->AttachContent(*server);

    resolver.Add(std::string(kCellHost), {base::net::ParseIP("1.2.3.4").value()});
    dialer.Map("1.2.3.4:443", udp->Addr().String());
    auto c = std::make_shared<base::http::Client>();
    c->CAFile = server->CAFile();
    http = c;
  }
  ~World() {
    // Both services are stopped before any member is destroyed, so the cell, portal and issuer
    // still exist while they shut down.
    udp->Stop();
    server->Stop();
  }

  standin::Resource AddResource(standin::ResourceSpec spec = standin::ResourceSpec()) {
    if (spec.content.empty()) spec.content = "hello from the stand-in";
    return resources->Add(spec, base::RealClock().Now()).value();
  }

  // With no relayURL the link names this world's server. Passing another URL gives a properly
  // signed link whose relay is not the one RelayConfig() allows.
  std::string LinkTo(const standin::Resource& r, std::string relayURL = "") {
    standin::LinkRequest lr;
    lr.resource_public_key = r.public_key_der;
    lr.relay_url = relayURL.empty() ? server->BaseURL() : relayURL;
    lr.cell_public_key = cell->StaticPub();
    lr.cell_id = std::string(kCellID);
    lr.now = base::RealClock().Now();
    return issuer->NewLink(lr).value().Link("https://open.test/l");
  }

  std::shared_ptr<const CellCatalog> Catalog() {
    // The entry carries the same cell ID and static key that LinkTo() writes into links, which is
    // what ties a link to this catalog cell.
    CellEntry e{base::EncodeBase64(cell->StaticPub()), std::string(kCellID), std::string(kCellHost), 443};
    return std::make_shared<const CellCatalog>(NewCellCatalog({e}).value());
  }

  // Opens links through the relay.
  Config RelayConfig() {
    Config c;
    c.Trust = std::make_shared<const TrustStore>(issuer->TrustStore().value());
    std::string host = server->BaseURL().substr(std::string_view("https://").size());
    c.Relays = std::make_shared<const RelayAllowlist>(NewRelayAllowlist({host}));
    c.HTTPClient = http;
    return c;
  }

  // Opens links over UDP to the catalog cell, and requests CRID links through the relay.
  Config CellConfig() {
    Config c = RelayConfig();
    c.Cells = Catalog();
    auto opts = std::make_shared<relayknock::nativeudp::Options>();
    // These are raw pointers to members of this World, so the returned Config must not be used
    // after the World is gone.
    opts->Resolver = &resolver;
    opts->Dialer = &dialer;
    opts->Timeout = base::kSecond * 5;
    c.NativeUDP = opts;
    c.CRIDLink = std::make_shared<const CRIDLinkConfig>(
        CRIDLinkConfig{server->BaseURL(), std::string(kLinkOrigin), "zarn-test/1.0"});
    return c;
  }

  size_t Knocks() {
    size_t n = 0;
    // Seen() may hold other message types, and those add 0. To test one action, compare the count
    // before and after it.
    for (const auto& s : cell->Seen()) n += s.type == 1 ? 1 : 0;
    return n;
  }

  std::unique_ptr<standin::Server> server;
  std::shared_ptr<standin::NHPService> cell;
  std::unique_ptr<standin::UDPResponder> udp;
  std::shared_ptr<standin::Relay> relay;
  std::unique_ptr<standin::Issuer> issuer;
  std::shared_ptr<standin::ResourceStore> resources;
  std::shared_ptr<standin::Portal> portal;
  base::net::StaticResolver resolver{nullptr};
  testsupport::MapDialer dialer;
  std::shared_ptr<base::http::Client> http;
};

}  // namespace sdk::zarn::testworld
