/*
 * Passes NHP packets from HTTP requests to registered cells and their replies back. Attach routes
 * requests to Handle, which picks the cell by the fingerprint in the path, checks the packet's
 * type and lets the cell answer. The cell map is locked, so cells can be added while requests are
 * served.
 */
#include "standin/relay.h"

#include "sdk/relayknock/fingerprint.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"

namespace standin {

namespace nw = sdk::relayknock::nhpwire;

namespace {

constexpr std::string_view kPrefix = "/relay/";
// Cookies of packets that come through the relay are bound to the relay, not to a client.
constexpr std::string_view kRelaySource = "relay";

Server::RouteAnswer text(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body) + "\n", {}};
}

}  // namespace

void Relay::AddCell(std::shared_ptr<NHPService> cell) {
  std::lock_guard lock(mu_);
  // A second cell with the same static key replaces the first.
  cells_[sdk::relayknock::PubKeyFingerprint(cell->StaticPub())] = std::move(cell);
}

std::string Relay::PathFor(const NHPService& cell) {
  return std::string(kPrefix) + sdk::relayknock::PubKeyFingerprint(cell.StaticPub());
}

Server::RouteAnswer Relay::Handle(std::string_view method, std::string_view path, std::string_view body) {
  if (method != "POST") return text(405, "method not allowed");
  // The path must begin with the prefix: substr throws when it is shorter than those seven
  // characters.
  std::string_view fp = path.substr(kPrefix.size());
  // The pointer is copied out under the lock, so the cell works without holding up other requests
  // and stays alive meanwhile.
  std::shared_ptr<NHPService> cell;
  {
    std::lock_guard lock(mu_);
    auto it = cells_.find(fp);
    if (it != cells_.end()) cell = it->second;
  }
  if (!cell) return text(404, "unknown cell");
  base::ByteSpan packet(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  base::Result<int> type = nw::PacketType(packet);
  if (!type) return text(400, "not an NHP packet");
  if (*type != nw::TypeKnock && *type != nw::TypeReknock && *type != nw::TypeExit) {
    return text(400, "packet type not relayed");
  }
  std::optional<std::vector<uint8_t>> reply = cell->Handle(packet, kRelaySource);
  if (!reply) return text(502, "cell did not answer");
  return {200, "application/octet-stream", std::string(reply->begin(), reply->end()), {}};
}

void Relay::Attach(Server& server) {
  server.Route(std::string(kPrefix), [self = shared_from_this()](const SeenRequest& req, std::string_view path) {
    return self->Handle(req.method, path, req.body);
  });
}

}  // namespace standin
