// The stand-in's HTTPS relay: POST /relay/<fingerprint> with one NHP packet as the body is
// handed to the cell whose static key has that fingerprint, and the cell's reply comes back as
// the body of a 200 answer.
//
//   auto relay = std::make_shared<standin::Relay>();  // always shared
//   relay->AddCell(cell);          // an NHPService
//   relay->Attach(*server);        // serves "/relay/" on the stand-in's HTTPS server
//
// Refusals: 405 for another method, 404 for an unknown fingerprint, 400 for a body that is not
// a packet the relay carries (KNK, RKN, EXT), 502 when the cell gives no answer. The server's
// fault switches (faults.h) arm any other failure answer for a given relay path.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "standin/server.h"
#include "standin/udp_responder.h"

namespace standin {

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  void AddCell(std::shared_ptr<NHPService> cell);
  // The path a cell is reached under: "/relay/" and its key's fingerprint.
  static std::string PathFor(const NHPService& cell);

  Server::RouteAnswer Handle(std::string_view method, std::string_view path, std::string_view body);
  // Serves "/relay/" on server; the server keeps this relay alive.
  void Attach(Server& server);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<NHPService>, std::less<>> cells_;
};

}  // namespace standin
