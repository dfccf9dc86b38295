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
//   A device without a credential may enrol with the anonymous enrolment credential derived from
//   its agent id and the static key that sealed the request; it gets the key kind "bootstrap"
//   and is not spent. Derived under another device key it is unknown (52106).
// A request repeated with the same nonce gets the same answer again. Ticket and lease lengths
// run on the platform's clock. Scripted faults take the next N requests of a query and mode.
//
// The cells answer what a device sends its assigned cell while it registers:
// - OTP: for a live ticket of this cell, sealed by the ticket's device and carrying the ticket's
//   credential, a fresh 8-digit code is recorded (read by OTPCode as the account holder reads it
//   from the e-mail). Nothing is answered.
// - REG: the ticket must be one the hub issued to this agent on this cell and still live (52110
//   unknown, 52111 expired), sealed by the ticket's device key (52106); the registration
//   credential must be the ticket's enrolment credential, or for an account key its latest code
//   (52100); hostname and version, when given, must be printable (52109). An accepted REG makes
//   the agent a registration candidate; REG replayed for the same ticket is accepted again.
// - "agent_registration_completion": the candidate's device credential is committed on first
//   use and its identifier answered; the same credential again gets the same identifier, another
//   one 52303; an agent that is no candidate here, or another device key, 52301.
// Faults scripted for the query "register" (mode "") or "agent_registration_completion" (mode
// "") take a cell's next requests of that kind.
// - "connector_resource": a registered agent asking its own cell under its own device key gets
//   the resource of the named Connector, made on first use (a P-256 key per agent and Connector,
//   its CRID, a "c-" routing id and a knock resource id) with found_existing false, and true
//   afterwards; for an agent enrolled with a ProvisionConnector token, its owner's provisioned
//   resource, found_existing true. A request repeated with the same nonce gets the same answer. An unknown agent,
//   another cell or another device key gets 52501; an expected CRID other than the resource's
//   52503; a malformed request 52506. UseConnectorSource makes the resources of Connectors that
//   were not provisioned those of the service's tunnel resources. Faults scripted for "connector_resource" (mode "") take
//   the next lookups; a code fault answers with the code's own errMsg text.
// - knocks (KNK/RKN) of a registered agent on its own cell under its own device key are admitted:
//   a token and host (the ResourceHost option) for the knock resource, a fresh session id, the
//   OpenTime option (120 s by default), the packet's source as agentAddr and the run echoed; a
//   resource marked gone gets 52004. An unknown agent gets the deny 52001. Faults scripted
//   for "knock" (mode "") take the next knocks. A recovery knock for a session operation that an
//   admission carried gets 52029 (still open), for any other 52030 (complete), with the
//   operation's identifier and binding hash echoed as sent. With SetRecoveryClosesSessions on,
//   the first recovery knock of an admitted operation also closes its session (it still answers
//   52029); later ones get 52030.
//
// Credential recovery:
// - the hub's mode "recover": a known agent asking under its own device key with a recovery
//   credential the test added (AddRecoveryCredential) gets a grant ("omrg." and 32 random bytes)
//   valid for 900 s from issue and ending before the lease it answers with; an unknown credential
//   gets 52401, an unknown agent or another device key 52402, a request without nonce or
//   credential 52405. The same nonce gets the same answer again. Faults: query
//   "cell_assignment", mode "recover".
// - the cells' "agent_credential_recovery": a live grant of this agent, cell and device key
//   installs the candidate as the agent's device credential (the old one stops being a bearer
//   through OnDeviceCredential) and answers its new identifier; the same grant and candidate again
//   get the same identifier, the grant with another candidate 52413; an unknown or expired grant
//   52411, another agent, cell or device key 52412, a malformed request 52414. Faults: query
//   "agent_credential_recovery", mode "".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/socket.h"
#include "base/time.h"
#include "standin/udp_responder.h"

namespace standin::tunnelserver {
class AdmissionBook;
class ShareRoad;
}  // namespace standin::tunnelserver

namespace testsupport {
class MapDialer;
}

namespace standin {

struct AgentPlatformOptions {
  base::Clock* Clock = nullptr;  // the real clock when null
  int Cells = 1;
  // What an admission knock answers: the relay host and how long the admission stays open.
  std::string ResourceHost = "relay.zarn.example:443";
  base::Duration OpenTime = base::kSecond * 120;
  base::Duration TicketLifetime = base::kMinute * 10;
  base::Duration LeaseLifetime = base::kHour;
  // Where the hub and the cells listen ("IP:port"); a loopback port of their own when empty.
  // Cells beyond CellListen's length get loopback ports too.
  std::string HubListen;
  std::vector<std::string> CellListen;
  // Runs for every request the hub reads, before it is answered: a test on a fake clock moves
  // the clock here, so that the device's next packet is stamped later than its last one.
  std::function<void()> OnHubRequest;
};

// A Connector resource provisioned for an owner ahead of any device, with the one-time
// enrolment token that makes a device of that owner.
struct ProvisionedConnector {
  std::string ownerID, connectorID;
  std::string token;
  std::string resourceID, crid, routingID, knockID;
};

// What the hub does with one request instead of answering it.
struct HubFault {
  enum class Kind { kSilence, kCode, kRawBody, kStall };
  Kind kind = Kind::kSilence;
  std::string code;                               // kCode: the errCode
  std::optional<int64_t> retryAfterSeconds;       // kCode: the member, when given
  std::string body;                               // kRawBody: the whole reply body
  base::Duration stall;                           // kStall: real time held before answering

  static HubFault Silence() { return {}; }
  static HubFault Code(std::string code, std::optional<int64_t> retryAfter = std::nullopt) {
    return {Kind::kCode, std::move(code), retryAfter, {}, {}};
  }
  static HubFault Raw(std::string body) { return {Kind::kRawBody, {}, std::nullopt, std::move(body), {}}; }
  // (hub only) The request is held, and the hub with it, for d of real time (less when the
  // platform stops), then answered as usual.
  static HubFault Stall(base::Duration d) { return {Kind::kStall, {}, std::nullopt, {}, d}; }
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

  // An enrolment credential the hub accepts, with the key kind and id it reports; a device enrolled
  // with it belongs to ownerID (none when empty).
  void AddEnrollmentCredential(std::string credential, std::string keyKind, std::string keyID,
                               std::string ownerID = "");
  // Makes the owner's Connector resource and a one-time "bootstrap" token for it: a
  // device enrolled with the token belongs to the owner, and its cell's "connector_resource"
  // lookup for connectorID answers this resource, found. The same owner and Connector again get
  // the same resource and a fresh token.
  base::Result<ProvisionedConnector> ProvisionConnector(const std::string& ownerID, const std::string& connectorID);
  // The owner of an enrolled agent's credential; empty when none.
  std::string AgentOwner(const std::string& agentID);
  // An agent the hub knows, registered with that device key on cell n.
  void AddAgent(std::string agentID, const NHPKey& devicePub, int cell = 1);
  // Moves a known agent: later hub answers assign it the id of cell at that generation and
  // endpoint revision, reached at the endpoint of endpointCell (cell itself when 0).
  void MoveAgent(const std::string& agentID, int cell, int64_t generation, int64_t revision, int endpointCell = 0);
  // The next count requests of query in mode meet fault.
  void ScriptFault(std::string query, std::string mode, int count, HubFault fault);
  // Hub requests answered so far (faults included), and those per mode.
  int Requests(const std::string& mode);
  // Requests (hub and cells) dropped unanswered by a silence fault so far.
  int Silenced() const { return silenced_.load(); }

  // The latest one-time code a cell sent for the agent; empty when none.
  std::string OTPCode(const std::string& agentID);
  // REGs the cells accepted for the agent (replays included), and completions they committed.
  int Registrations(const std::string& agentID);
  int Completions(const std::string& agentID);
  // The committed device credential of the agent; empty when none.
  std::string DeviceCredential(const std::string& agentID);
  // Called (outside the platform's lock) with the agent id and the device credential whenever a
  // completion commits, so that a REST stand-in can accept it as a bearer.
  void OnDeviceCredential(std::function<void(const std::string&, const std::string&)> fn);
  // The CRID the cells gave the agent's Connector; empty when none yet. Lookups answered (replays
  // and refusals included).
  std::string ConnectorCRID(const std::string& agentID, const std::string& connectorID);
  int ConnectorLookups(const std::string& agentID);
  // Where the cells' "connector_resource" lookups find a Connector's resource. Without a source
  // the cells keep their own resource per agent and Connector; with one, the source finds or
  // makes the resource of the Connector ID (the service's tunnel resource of that slug, so that
  // the cells and the resource API answer one resource with one CRID), and found_existing is
  // what the source says.
  struct ConnectorRecord {
    std::string resourceID, crid, routingID, knockID;
    bool found = false;
  };
  void UseConnectorSource(std::function<base::Result<ConnectorRecord>(const std::string& connectorID)> source);
  // Knocks answered so far (faults included).
  int Knocks();
  // Whether a recovery knock closes the session an admission opened (off: it stays open).
  void SetRecoveryClosesSessions(bool on);
  // From now on every admission goes into book, a session a recovery knock closes is closed
  // there too, and road knows the Connector resources the cells hand out (those made earlier
  // included); knocks answer resHost as the relay (the tunnel server's address).
  void AttachTunnel(std::shared_ptr<tunnelserver::AdmissionBook> book, std::shared_ptr<tunnelserver::ShareRoad> road,
                    std::string resHost);
  // The resource is gone: knocks for it (as knock or protected resource) are refused with 52004
  // and the tunnel road refuses its proxies with resource_not_found.
  void MarkResourceGone(const std::string& resourceID);
  // Admission knocks answered (recovery knocks and refusals not counted).
  int Admissions();

  // An account API key the hub accepts as a recovery credential.
  void AddRecoveryCredential(std::string credential);
  // Recovery grants the hub issued for the agent (replays not counted), and device credentials
  // the cells replaced through recovery.
  int RecoveryGrants(const std::string& agentID);
  int CredentialRecoveries(const std::string& agentID);

 private:
  AgentPlatform() = default;
  std::optional<std::string> answer(const NHPRequest& req);
  std::optional<std::string> cellAnswer(int cell, const NHPRequest& req);
  std::optional<std::string> registerAnswer(int cell, const NHPRequest& req, const base::json::Value& body);
  std::optional<std::string> completionAnswer(int cell, const NHPRequest& req, const base::json::Value& body);
  std::optional<std::string> connectorAnswer(int cell, const NHPRequest& req, const base::json::Value& body);
  std::optional<std::string> knockAnswer(int cell, const NHPRequest& req, const base::json::Value& body);
  // Credential recovery at the hub and at a cell (both under mu_).
  std::optional<std::string> recoverAnswer(const NHPRequest& req, const base::json::Value& data,
                                           const std::string& agentID, const std::string& nonce);
  std::optional<std::string> recoveryCompletionAnswer(int cell, const NHPRequest& req, const base::json::Value& body);
  // A scripted fault for key: none when nothing is scripted; else the body to answer, or none
  // for silence. Under mu_.
  std::optional<std::optional<std::string>> scriptedFault(const std::string& key, bool rak);
  // Takes a scripted stall for key when one is next; zero when none. Under mu_.
  base::Duration scriptedStall(const std::string& key);
  // Under mu_ or before serving; none when the randomness fails.
  struct ConnectorResource;
  std::optional<ConnectorResource> newConnectorResource();
  std::string assignmentJSON(int cell, base::Time lease, int64_t generation = 1, int64_t revision = 1,
                             int endpointCell = 0) const;

  struct Credential {
    std::string keyKind, keyID;
    bool used = false;
    std::string owner;
  };
  struct Agent {
    NHPKey devicePub{};
    int cell = 1;
    int64_t generation = 1;
    int64_t revision = 1;
    int endpointCell = 0;  // the cell whose endpoint serves it; its own when 0
    std::string owner;     // the owner of the credential it enrolled with
  };
  struct Script {
    int remaining = 0;
    HubFault fault;
  };
  struct Ticket {
    std::string agentID, credential, keyKind;
    int cell = 1;
    NHPKey devicePub{};
    base::Time expires;
    std::string code;  // the latest one-time code sent for it
  };
  struct Candidate {
    int cell = 1;
    NHPKey devicePub{};
    int registrations = 0;
    std::string credential;  // committed device credential
    std::string keyID;
    int completions = 0;
  };

  AgentPlatformOptions options_;
  base::Clock* clock_ = nullptr;
  std::unique_ptr<UDPResponder> hub_;
  std::vector<std::unique_ptr<UDPResponder>> cells_;

  std::mutex mu_;
  std::condition_variable stopping_;  // ends a stall early
  bool stopped_ = false;
  std::map<std::string, Credential> credentials_;
  std::map<std::string, Agent> agents_;
  std::map<std::string, std::deque<Script>> scripts_;  // by "query/mode"
  std::map<std::string, std::string> answered_;        // by "mode/agent/nonce"
  std::map<std::string, int> requests_;
  std::atomic<int> silenced_{0};
  std::map<std::string, Ticket> tickets_;        // by ticket
  std::map<std::string, std::string> otp_;       // latest code by agent
  std::map<std::string, Candidate> candidates_;  // by agent
  std::function<void(const std::string&, const std::string&)> onCredential_;
  struct ConnectorResource {
    std::string resourceID, crid, routingID, knockID;
  };
  std::map<std::string, ConnectorResource> connectors_;  // by "agent/connector"
  std::function<base::Result<ConnectorRecord>(const std::string&)> connectorSource_;
  std::map<std::string, ConnectorResource> provisioned_;  // by "owner/connector"
  int nextProvisionedKey_ = 1;
  std::map<std::string, int> connectorLookups_;          // by agent
  int knocks_ = 0;
  struct RecoveryGrant {
    std::string agentID;
    NHPKey devicePub{};
    int cell = 1;
    base::Time expires;
    std::string candidate, keyID;  // the credential it installed
  };
  std::set<std::string> recoveryCredentials_;
  std::map<std::string, RecoveryGrant> grants_;  // by grant
  std::map<std::string, int> recoveryGrants_;    // by agent
  std::map<std::string, int> credentialRecoveries_;
  std::set<std::string> admittedOperations_;  // session operations an admission carried
  bool recoveryClosesSessions_ = false;
  std::shared_ptr<tunnelserver::AdmissionBook> book_;
  std::shared_ptr<tunnelserver::ShareRoad> road_;
  std::map<std::string, std::string> operationTokens_;  // the admission token of each operation
  std::set<std::string> gone_;
  int admissions_ = 0;
  uint64_t nextSession_ = 1000;
  int nextCell_ = 0;
};

}  // namespace standin
