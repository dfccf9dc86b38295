// The cells' Connector resource lookup ("connector_resource" over LST/LRT).
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "sdk/zarn/client/resource_ids.h"
#include "standin/agent_platform.h"
#include "standin/issuer.h"
#include "standin/resources.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/share_road.h"

namespace standin {

namespace json = base::json;

namespace {

std::string str(const json::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->Text()) : std::string();
}

const std::map<std::string, std::string>& refusalTexts() {
  // Built once on first use, and the language makes that initialisation thread-safe.
  static const std::map<std::string, std::string> texts = {
      {"52500", "connector resource temporarily unavailable"},
      {"52501", "connector resource identity rejected"},
      {"52502", "connector resource entitlement denied"},
      {"52503", "connector resource identity conflict"},
      {"52504", "connector resource quota exceeded"},
      {"52505", "connector resource rate limited"},
      {"52506", "invalid connector resource request"},
  };
  return texts;
}

// For example, refusal("52500", 1) adds "retryAfterSeconds":1 after the text from the table. A
// code that is not in the table gets the text "refused".
std::string refusal(const std::string& code, std::optional<int64_t> retryAfter = std::nullopt) {
  auto text = refusalTexts().find(code);
  json::Writer w;
  w.BeginObject().Member("errCode", code).Member("errMsg", text != refusalTexts().end() ? text->second : "refused");
  if (retryAfter) w.Member("retryAfterSeconds", *retryAfter);
  w.EndObject();
  return w.Finish().value_or("");
}

}  // namespace

// A fresh Connector resource: a P-256 key, its CRID, a routing id and a knock resource id.
std::optional<AgentPlatform::ConnectorResource> AgentPlatform::newConnectorResource() {
  auto priv = base::EcdsaP256PrivateKey::Generate();
  auto routing = base::RandomBytes(32);
  auto knock = base::RandomBytes(16);
  // All the random parts are made before the resource is filled in, so a failure returns none
  // rather than a partly filled resource.
  if (!priv || !routing || !knock) return std::nullopt;
  const std::vector<uint8_t> der = priv->PublicKey().Der();
  ConnectorResource r;
  // The resource id is the DER public key itself in URL-safe base64, which is why connectorAnswer
  // can send it as "resource_public_key". The CRID is made from the same bytes, so the two belong
  // together.
  r.resourceID = base::EncodeBase64(der, base::Base64::kRawURL);
  r.crid = MakeCRID(kStandinCRIDVersion, der);
  r.routingID = std::string(sdk::zarn::kConnectorRoutingIDPrefix) + base::EncodeBase32(*routing);
  r.knockID = "knk_" + base::EncodeHex(*knock);
  return r;
}

// Repeated calls for the same owner and slug return the same resource, each time with a fresh
// token.
base::Result<ProvisionedConnector> AgentPlatform::ProvisionConnector(const std::string& ownerID,
                                                                    const std::string& connectorID) {
  if (ownerID.empty()) return std::unexpected(base::NewError("an owner is required"));
  if (base::Error err = sdk::zarn::validateConnectorSlug(connectorID)) return std::unexpected(err);
  auto token = base::RandomBytes(32);
  // The token is made before the maps are touched, so a failure here leaves nothing provisioned.
  if (!token) return std::unexpected(token.error());
  std::lock_guard lock(mu_);
  auto it = provisioned_.find(ownerID + "/" + connectorID);
  if (it == provisioned_.end()) {
    std::optional<ConnectorResource> r = newConnectorResource();
    if (!r) return std::unexpected(base::NewError("cannot make a Connector resource"));
    it = provisioned_.emplace(ownerID + "/" + connectorID, std::move(*r)).first;
    // Only a new resource is announced to the tunnel, and only if one is attached by now.
    // Otherwise connectorAnswer announces it at an agent's first lookup.
    if (road_) road_->AddResource(it->second.resourceID);
  }
  ProvisionedConnector out;
  out.ownerID = ownerID;
  out.connectorID = connectorID;
  out.token = "omet." + base::EncodeBase64(*token, base::Base64::kRawURL);
  out.resourceID = it->second.resourceID;
  out.crid = it->second.crid;
  out.routingID = it->second.routingID;
  out.knockID = it->second.knockID;
  // Each call adds a credential and leaves the tokens of earlier calls in place. The counter is
  // padded to eleven digits, so 7 gives "key_c00000000007".
  credentials_[out.token] =
      Credential{"bootstrap", base::Sprintf("key_c%011d", nextProvisionedKey_++), false, ownerID};
  return out;
}

std::optional<std::string> AgentPlatform::connectorAnswer(int cell, const NHPRequest& req,
                                                          const json::Value& body) {
  const std::string agentID = str(body.Find("devId"));
  // Counted before any check, so refused, faulted and replayed lookups are included.
  ++connectorLookups_[agentID];
  // A code fault is handled here rather than in scriptedFault so that it carries this lookup's own
  // text and retry delay. Other kinds of fault fall through to the call below.
  if (auto s = scripts_.find("connector_resource/"); s != scripts_.end() && !s->second.empty() &&
                                                      s->second.front().fault.kind == HubFault::Kind::kCode) {
    HubFault fault = s->second.front().fault;
    // A fault with two uses left answers this lookup and the next, then leaves the queue.
    if (--s->second.front().remaining <= 0) s->second.pop_front();
    return refusal(fault.code, fault.retryAfterSeconds);
  }
  if (auto faulted = scriptedFault("connector_resource/", false)) return *faulted;

  const json::Value* data = body.Find("usrData");
  const json::Value* version = data->Find("version");
  const std::string nonce = str(data->Find("request_nonce"));
  const std::string connector = str(data->Find("connector_id"));
  // The slug validator returns an error that counts as true when the slug is bad, so it joins the
  // refusals without a negation.
  if (str(body.Find("usrId")) != agentID || str(body.Find("aspId")) != "agent" || version == nullptr ||
      version->Raw() != "1" || nonce.empty() || sdk::zarn::validateConnectorSlug(connector)) {
    return refusal("52506");
  }
  auto agent = agents_.find(agentID);
  // The agent must ask through its own cell and with the device key on record; an unknown agent
  // gets the same 52501.
  if (agent == agents_.end() || agent->second.cell != cell || agent->second.devicePub != req.SenderStaticPub) {
    return refusal("52501");
  }
  const std::string replayKey = "connector_resource/" + agentID + "/" + nonce;
  // A repeated nonce gets the stored bytes before anything below can change state. Only successful
  // answers are stored, so a nonce that was refused can be tried again.
  if (auto it = answered_.find(replayKey); it != answered_.end()) return it->second;

  const std::string key = agentID + "/" + connector;
  const std::string expected = str(data->Find("expected_crid"));
  auto existing = connectors_.find(key);
  // True when this agent already has a resource recorded for the slug.
  const bool found = existing != connectors_.end();
  // A Connector provisioned for the agent's owner is the one it finds, on every lookup (a
  // restarted device must not be answered the service's own resource of the slug instead).
  auto provisioned = provisioned_.end();
  // An agent with no owner skips this, so it never matches a provisioned Connector.
  if (!agent->second.owner.empty()) provisioned = provisioned_.find(agent->second.owner + "/" + connector);
  bool foundExisting = found || provisioned != provisioned_.end();
  if (connectorSource_ && provisioned == provisioned_.end()) {
    // The service's tunnel resource of the slug, whatever this agent was answered before.
    base::Result<ConnectorRecord> sourced = connectorSource_(connector);
    // A failing source is reported as temporary, with a retry after one second, and nothing is
    // recorded.
    if (!sourced) return refusal("52500", 1);
    // Checked before the map is written, so a CRID conflict leaves the agent's earlier resource in
    // place.
    if (!expected.empty() && sourced->crid != expected) return refusal("52503");
    // From here the answer reports whether the source found the resource, not whether this agent
    // had asked before.
    foundExisting = sourced->found;
    ConnectorResource r{sourced->resourceID, sourced->crid, sourced->routingID, sourced->knockID};
    // The tunnel is told only when the resource is new to this agent or differs from the last one.
    // This has to come before the next line, which moves r away.
    if (road_ && (!found || existing->second.resourceID != r.resourceID)) road_->AddResource(r.resourceID);
    existing = connectors_.insert_or_assign(key, std::move(r)).first;
  } else if (!expected.empty() &&
             (!foundExisting || (found ? existing->second : provisioned->second).crid != expected)) {
    // An expected CRID with no resource behind it is a conflict too, so a caller that names one
    // never gets a newly made resource. The agent's own record is compared before the provisioned
    // one.
    return refusal("52503");
  }
  if (existing == connectors_.end()) {
    if (provisioned != provisioned_.end()) {
      // Copied rather than moved, so the provisioned resource stays available to the owner's other
      // agents.
      existing = connectors_.emplace(key, provisioned->second).first;
    } else {
      // foundExisting was settled earlier, so this answer says false. A later lookup with another
      // nonce finds the stored resource and says true.
      std::optional<ConnectorResource> r = newConnectorResource();
      if (!r) return refusal("52500", 1);
      existing = connectors_.emplace(key, std::move(*r)).first;
    }
    // A provisioned resource is announced here even if ProvisionConnector did so, since the tunnel
    // may have been attached in between and AttachTunnel goes only through connectors_.
    if (road_) road_->AddResource(existing->second.resourceID);
  }
  const ConnectorResource& r = existing->second;
  json::Writer w;
  w.BeginObject()
      .Member("errCode", "0")
      .Key("list")
      .BeginObject()
      .Member("query", "connector_resource")
      .Member("version", int64_t{1})
      .Member("agent_id", agentID)
      .Member("connector_id", connector)
      .Member("resource_public_key", r.resourceID)
      .Member("connector_routing_id", r.routingID)
      .Member("knock_resource_id", r.knockID)
      .Member("found_existing", foundExisting)
      .Member("crid", r.crid)
      .EndObject()
      .EndObject();
  std::string out = w.Finish().value_or("");
  // Stored under the agent and the nonce, so a retry after a lost reply gets the same answer.
  answered_[replayKey] = out;
  return out;
}

std::optional<std::string> AgentPlatform::knockAnswer(int cell, const NHPRequest& req, const json::Value& body) {
  const std::string agentID = str(body.Find("devId"));
  const std::string resID = str(body.Find("resId"));
  auto agent = agents_.find(agentID);
  json::Writer w;
  w.BeginObject();
  // An unknown agent, a wrong cell, a wrong device key and a missing resource id all get the same
  // 52001.
  if (agent == agents_.end() || agent->second.cell != cell || agent->second.devicePub != req.SenderStaticPub ||
      resID.empty()) {
    w.Member("errCode", "52001").Member("errMsg", "access denied").Member("opnTime", int64_t{0}).EndObject();
    return w.Finish().value_or("");
  }
  const std::string operation = str(body.Find("operation_id"));
  const std::string protectedID = str(body.Find("protected_resource_id"));
  const json::Value* data = body.Find("usrData");
  // Recovery is handled before the check for gone resources and returns without minting a token,
  // so it neither counts as an admission nor opens a session.
  if (data != nullptr && data->IsObject() && str(data->Find("native_session_operation_action")) == "recover") {
    // With recovery closing sessions, the first recovery knock closes the session and still
    // answers open; later ones find it complete.
    const bool open = admittedOperations_.count(operation) > 0;
    // open was read before this erase. With closing on, the first recovery of an admitted
    // operation therefore answers 52029 and the second 52030.
    if (open && recoveryClosesSessions_) {
      admittedOperations_.erase(operation);
      // An operation has a token only if a book was attached when it was admitted, so the token
      // may be missing here.
      if (auto t = operationTokens_.find(operation); t != operationTokens_.end()) {
        if (book_) book_->SetState(t->second, tunnelserver::AdmissionState::kClosed);
        operationTokens_.erase(t);
      }
    }
    const std::string code = open ? "52029" : "52030";
    w.Member("errCode", code)
        .Member("errMsg", code == "52029" ? "operation open" : "operation complete")
        .Member("opnTime", int64_t{0})
        .Member("operation_id", operation)
        .Member("binding_sha256", str(body.Find("binding_sha256")))
        .EndObject();
    return w.Finish().value_or("");
  }
  // Either id is enough to refuse the knock. The protected id is optional and is tested only when
  // present.
  if (gone_.count(resID) > 0 || (!protectedID.empty() && gone_.count(protectedID) > 0)) {
    w.Member("errCode", "52004").Member("errMsg", "resource unavailable").Member("opnTime", int64_t{0}).EndObject();
    return w.Finish().value_or("");
  }
  // Remembered even without a book, so recovery can report the operation as open when no tunnel is
  // attached.
  if (!operation.empty()) admittedOperations_.insert(operation);
  const std::string token = "act_" + base::EncodeHex(base::RandomBytes(16).value_or(std::vector<uint8_t>(16, 0)));
  const uint64_t session = nextSession_++;
  const std::string runID = str(body.Find("runId"));
  // Counts granted knocks only, so it can be lower than knocks_.
  ++admissions_;
  if (book_) {
    tunnelserver::BookAdmission a;
    a.token = token;
    a.knock_resource = resID;
    a.protected_resource = protectedID;
    a.session_id = session;
    a.run_id = runID;
    a.opened = clock_->Now();
    a.open_time = options_.OpenTime;
    // The book learns of the token before the answer goes out, so the agent cannot present one
    // that the book has not yet recorded.
    book_->Record(a);
    // A further knock for the same operation replaces the token, so recovery closes the admission
    // granted last.
    if (!operation.empty()) operationTokens_[operation] = token;
  }
  const json::Value* attempt = body.Find("runAttempt");
  // The host and the token are both keyed by the knocked resource id, so the agent can pair them.
  // The open time goes out in seconds: 15 seconds is sent as 15, while the book keeps the duration
  // as it is. A missing run attempt is sent as 0.
  w.Member("errCode", "0")
      .Key("resHost")
      .BeginObject()
      .Member(resID, options_.ResourceHost)
      .EndObject()
      .Member("sessId", session)
      .Member("opnTime", options_.OpenTime / base::kSecond)
      .Member("agentAddr", req.Source)
      .Key("acTokens")
      .BeginObject()
      .Member(resID, token)
      .EndObject()
      .Member("cellId", CellID(cell))
      .Member("sessIssuedAtMillis", clock_->Now().UnixMilli())
      .Member("runId", runID)
      .Key("runAttempt")
      .Raw(attempt != nullptr ? attempt->Raw() : "0")
      .EndObject();
  return w.Finish().value_or("");
}

// connectorAnswer calls the source with the platform's mutex held, so the source must not call
// back into methods that lock it, such as Knocks().
void AgentPlatform::UseConnectorSource(
    std::function<base::Result<ConnectorRecord>(const std::string& connectorID)> source) {
  std::lock_guard lock(mu_);
  connectorSource_ = std::move(source);
}

int AgentPlatform::Knocks() {
  std::lock_guard lock(mu_);
  return knocks_;
}

void AgentPlatform::SetRecoveryClosesSessions(bool on) {
  std::lock_guard lock(mu_);
  // While this is off, recovery changes nothing, and an admitted operation answers 52029 however
  // often it is asked.
  recoveryClosesSessions_ = on;
}

void AgentPlatform::AttachTunnel(std::shared_ptr<tunnelserver::AdmissionBook> book,
                                 std::shared_ptr<tunnelserver::ShareRoad> road, std::string resHost) {
  // The book, the road and the host change under one lock, so a knock cannot get a token from one
  // tunnel and the host of another.
  std::lock_guard lock(mu_);
  book_ = std::move(book);
  road_ = std::move(road);
  options_.ResourceHost = std::move(resHost);
  if (road_) {
    // Catches up on resources that agents were given before the tunnel was attached.
    for (const auto& [key, r] : connectors_) road_->AddResource(r.resourceID);
  }
}

void AgentPlatform::MarkResourceGone(const std::string& resourceID) {
  std::lock_guard lock(mu_);
  // Later knocks naming this id as the resource or the protected resource are refused with 52004.
  // The agent's record in connectors_ stays, so a lookup can still return the resource.
  gone_.insert(resourceID);
  if (road_) road_->RemoveResource(resourceID);
}

int AgentPlatform::Admissions() {
  std::lock_guard lock(mu_);
  return admissions_;
}

std::string AgentPlatform::ConnectorCRID(const std::string& agentID, const std::string& connectorID) {
  std::lock_guard lock(mu_);
  // Empty until the agent has had a successful lookup of the slug; provisioning a Connector for
  // its owner is not enough.
  auto it = connectors_.find(agentID + "/" + connectorID);
  return it == connectors_.end() ? std::string() : it->second.crid;
}

int AgentPlatform::ConnectorLookups(const std::string& agentID) {
  std::lock_guard lock(mu_);
  // Uses find so that asking about an unknown agent does not add a zero entry.
  auto it = connectorLookups_.find(agentID);
  return it == connectorLookups_.end() ? 0 : it->second;
}

}  // namespace standin
