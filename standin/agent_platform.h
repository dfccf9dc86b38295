// The device agent's platform as the stand-in plays it over UDP: the hub and its cells as NHP
// services on loopback ports, named "hub.zarn.example" and "cell-N.zarn.example" on port 443.
// Tests route those names onto the loopback ports with a testsupport::MapDialer (Route), so
// nothing leaves the machine.
//
// The hub answers the "cell_assignment" query in the modes "enroll" and "refresh":
// - enroll: the request's credential must be one the test added; a one-shot token (kinds
//   "bootstrap" and "connector_bootstrap") is spent by its first use and refused afterwards with
//   52108, an unknown one with 52106. The agent is assigned a cell and remembered with the
//   device key that sealed the request; an agent id already held by another device key gets
//   52201. The answer carries the credential's key kind and id, a ticket and a lease.
// - refresh: a known agent asking under its own device key gets a fresh lease on its cell;
//   an unknown agent, or one asking under another key, gets 52201.
// A request repeated with the same nonce gets the same answer again. Ticket and lease lengths
// run on the platform's clock. Scripted faults take the next N requests of a query and mode.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/socket.h"
#include "base/time.h"
#include "standin/udp_responder.h"

namespace testsupport {
class MapDialer;
}

namespace standin {

struct AgentPlatformOptions {
  base::Clock* Clock = nullptr;  // the real clock when null
  int Cells = 1;
  base::Duration TicketLifetime = base::kMinute * 10;
  base::Duration LeaseLifetime = base::kHour;
};

// What the hub does with one request instead of answering it.
struct HubFault {
  enum class Kind { kSilence, kCode, kRawBody };
  Kind kind = Kind::kSilence;
  std::string code;                               // kCode: the errCode
  std::optional<int64_t> retryAfterSeconds;       // kCode: the member, when given
  std::string body;                               // kRawBody: the whole reply body

  static HubFault Silence() { return {}; }
  static HubFault Code(std::string code, std::optional<int64_t> retryAfter = std::nullopt) {
    return {Kind::kCode, std::move(code), retryAfter, {}};
  }
  static HubFault Raw(std::string body) { return {Kind::kRawBody, {}, std::nullopt, std::move(body)}; }
};

class AgentPlatform {
 public:
  static base::Result<std::unique_ptr<AgentPlatform>> Start(AgentPlatformOptions options = {});
  ~AgentPlatform();
  AgentPlatform(const AgentPlatform&) = delete;
  AgentPlatform& operator=(const AgentPlatform&) = delete;

  static constexpr int kPort = 443;
  static std::string HubHost();
  static std::string CellHost(int n);  // n from 1
  static std::string CellID(int n);

  UDPResponder& Hub() { return *hub_; }
  UDPResponder& Cell(int n) { return *cells_.at(static_cast<size_t>(n - 1)); }
  // The padded standard Base64 of the hub's and a cell's static public key.
  std::string HubPublicKeyB64() const;
  std::string CellPublicKeyB64(int n) const;

  // Makes the hub and cell names resolve, through resolver and dialer, to their loopback ports.
  void Route(base::net::StaticResolver& resolver, testsupport::MapDialer& dialer);

  // An enrolment credential the hub accepts, with the key kind and id it reports.
  void AddEnrollmentCredential(std::string credential, std::string keyKind, std::string keyID);
  // An agent the hub knows, registered with that device key on cell n.
  void AddAgent(std::string agentID, const NHPKey& devicePub, int cell = 1);
  // The next count requests of query in mode meet fault.
  void ScriptFault(std::string query, std::string mode, int count, HubFault fault);
  // Hub requests answered so far (faults included), and those per mode.
  int Requests(const std::string& mode);

 private:
  AgentPlatform() = default;
  std::optional<std::string> answer(const NHPRequest& req);
  std::string assignmentJSON(int cell, base::Time lease) const;

  struct Credential {
    std::string keyKind, keyID;
    bool used = false;
  };
  struct Agent {
    NHPKey devicePub{};
    int cell = 1;
  };
  struct Script {
    int remaining = 0;
    HubFault fault;
  };

  AgentPlatformOptions options_;
  base::Clock* clock_ = nullptr;
  std::unique_ptr<UDPResponder> hub_;
  std::vector<std::unique_ptr<UDPResponder>> cells_;

  std::mutex mu_;
  std::map<std::string, Credential> credentials_;
  std::map<std::string, Agent> agents_;
  std::map<std::string, std::deque<Script>> scripts_;  // by "query/mode"
  std::map<std::string, std::string> answered_;        // by "mode/agent/nonce"
  std::map<std::string, int> requests_;
  int nextCell_ = 0;
};

}  // namespace standin
