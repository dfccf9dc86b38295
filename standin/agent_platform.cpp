#include "standin/agent_platform.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "sdk/zarn/agent/assignment.h"
#include "testsupport/map_dialer.h"

namespace standin {

namespace json = base::json;

namespace {

base::Result<std::unique_ptr<UDPResponder>> startService(base::Clock* clock, bool hub) {
  auto key = base::RandomBytes(32);
  if (!key) return std::unexpected(key.error());
  NHPServiceOptions o;
  o.hub = hub;
  o.responder.StaticPriv = *key;
  o.responder.Clock = clock;
  auto svc = NHPService::New(o);
  if (!svc) return std::unexpected(svc.error());
  return UDPResponder::Start(*svc);
}

std::string keyB64(const NHPKey& key) { return base::EncodeBase64(base::ByteSpan(key.data(), key.size())); }

std::string errorEnvelope(const std::string& code, std::optional<int64_t> retryAfter) {
  json::Writer w;
  w.BeginObject().Member("errCode", code).Member("errMsg", "refused");
  if (retryAfter) w.Member("retryAfterSeconds", *retryAfter);
  w.EndObject();
  return w.Finish().value_or("");
}

std::string successEnvelope(const std::string& list) {
  json::Writer w;
  w.BeginObject().Member("errCode", std::string("0")).Key("list").Raw(list).EndObject();
  return w.Finish().value_or("");
}

std::string text(const json::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->Text()) : std::string();
}

// Opens a reply list with the header both modes share.
json::Writer& listHeader(json::Writer& w, const std::string& mode, const std::string& agentID) {
  return w.BeginObject()
      .Member("query", std::string_view("cell_assignment"))
      .Member("version", int64_t{1})
      .Member("mode", mode)
      .Member("agent_id", agentID);
}

bool oneShot(const std::string& kind) { return kind == "bootstrap" || kind == "connector_bootstrap"; }

}  // namespace

std::string AgentPlatform::HubHost() { return "hub." + std::string(sdk::zarn::kAgentEndpointApexDomains[0]); }
std::string AgentPlatform::CellHost(int n) {
  return base::Sprintf("cell-%d.%s", n, sdk::zarn::kAgentEndpointApexDomains[0]);
}
std::string AgentPlatform::CellID(int n) { return base::Sprintf("cell-%d", n); }

base::Result<std::unique_ptr<AgentPlatform>> AgentPlatform::Start(AgentPlatformOptions options) {
  std::unique_ptr<AgentPlatform> p(new AgentPlatform());
  p->options_ = options;
  p->clock_ = options.Clock != nullptr ? options.Clock : &base::RealClock();
  auto hub = startService(options.Clock, true);
  if (!hub) return std::unexpected(hub.error());
  p->hub_ = std::move(*hub);
  for (int i = 0; i < std::max(options.Cells, 1); ++i) {
    auto cell = startService(options.Clock, false);
    if (!cell) return std::unexpected(cell.error());
    p->cells_.push_back(std::move(*cell));
  }
  AgentPlatform* self = p.get();
  p->hub_->Service().SetAnswerBody([self](const NHPRequest& req) { return self->answer(req); });
  return p;
}

AgentPlatform::~AgentPlatform() {
  // The hub's hook points here: stop serving before the state goes.
  if (hub_) hub_->Stop();
  for (auto& c : cells_) c->Stop();
}

std::string AgentPlatform::HubPublicKeyB64() const { return keyB64(hub_->Service().StaticPub()); }
std::string AgentPlatform::CellPublicKeyB64(int n) const {
  return keyB64(cells_.at(static_cast<size_t>(n - 1))->Service().StaticPub());
}

void AgentPlatform::Route(base::net::StaticResolver& resolver, testsupport::MapDialer& dialer) {
  dialer.MapHost(resolver, HubHost(), kPort, hub_->Addr().String());
  for (size_t i = 0; i < cells_.size(); ++i) {
    dialer.MapHost(resolver, CellHost(static_cast<int>(i + 1)), kPort, cells_[i]->Addr().String());
  }
}

void AgentPlatform::AddEnrollmentCredential(std::string credential, std::string keyKind, std::string keyID) {
  std::lock_guard lock(mu_);
  credentials_[std::move(credential)] = Credential{std::move(keyKind), std::move(keyID), false};
}

void AgentPlatform::AddAgent(std::string agentID, const NHPKey& devicePub, int cell) {
  std::lock_guard lock(mu_);
  agents_[std::move(agentID)] = Agent{devicePub, cell};
}

void AgentPlatform::ScriptFault(std::string query, std::string mode, int count, HubFault fault) {
  std::lock_guard lock(mu_);
  scripts_[query + "/" + mode].push_back(Script{count, std::move(fault)});
}

int AgentPlatform::Requests(const std::string& mode) {
  std::lock_guard lock(mu_);
  return requests_[mode];
}

std::string AgentPlatform::assignmentJSON(int cell, base::Time lease) const {
  json::Writer w;
  w.BeginObject()
      .Member("cell_id", CellID(cell))
      .Member("assignment_generation", int64_t{1})
      .Member("endpoint_revision", int64_t{1})
      .Member("lease_expires_at", lease.FormatRFC3339())
      .Key("nhp_udp_endpoint")
      .BeginObject()
      .Member("host", CellHost(cell))
      .Member("port", int64_t{kPort})
      .Member("server_public_key_b64", CellPublicKeyB64(cell))
      .EndObject()
      .EndObject();
  return w.Finish().value_or("");
}

std::optional<std::string> AgentPlatform::answer(const NHPRequest& req) {
  std::string_view body(reinterpret_cast<const char*>(req.Body.data()), req.Body.size());
  auto parsed = json::Parse(body);
  std::lock_guard lock(mu_);
  if (!parsed || !parsed->IsObject()) return errorEnvelope("52205", std::nullopt);
  const json::Value* data = parsed->Find("usrData");
  if (data == nullptr || !data->IsObject()) return errorEnvelope("52205", std::nullopt);
  const std::string agentID = text(parsed->Find("devId"));
  const std::string query = text(data->Find("query"));
  const std::string mode = text(data->Find("mode"));
  const std::string nonce = text(data->Find("request_nonce"));
  ++requests_[mode];

  auto script = scripts_.find(query + "/" + mode);
  if (script != scripts_.end() && !script->second.empty()) {
    Script& s = script->second.front();
    HubFault fault = s.fault;
    if (--s.remaining <= 0) script->second.pop_front();
    switch (fault.kind) {
      case HubFault::Kind::kSilence:
        return std::nullopt;
      case HubFault::Kind::kCode:
        return errorEnvelope(fault.code, fault.retryAfterSeconds);
      case HubFault::Kind::kRawBody:
        return fault.body;
    }
  }
  if (query != "cell_assignment" || (mode != "enroll" && mode != "refresh") || nonce.empty()) {
    return errorEnvelope("52205", std::nullopt);
  }
  const std::string replayKey = mode + "/" + agentID + "/" + nonce;
  if (auto it = answered_.find(replayKey); it != answered_.end()) return it->second;

  const base::Time now = clock_->Now().Truncate(base::kSecond);
  const base::Time lease = now.Add(options_.LeaseLifetime);
  std::string out;
  auto agent = agents_.find(agentID);
  if (mode == "refresh") {
    if (agent == agents_.end() || agent->second.devicePub != req.SenderStaticPub) {
      out = errorEnvelope("52201", std::nullopt);
    } else {
      json::Writer w;
      listHeader(w, mode, agentID).Key("assignment").Raw(assignmentJSON(agent->second.cell, lease)).EndObject();
      out = successEnvelope(w.Finish().value_or(""));
    }
  } else {
    auto cred = credentials_.find(text(data->Find("credential")));
    if (cred == credentials_.end()) {
      out = errorEnvelope("52106", std::nullopt);
    } else if (cred->second.used) {
      out = errorEnvelope("52108", std::nullopt);
    } else if (agent != agents_.end() && agent->second.devicePub != req.SenderStaticPub) {
      out = errorEnvelope("52201", std::nullopt);
    } else {
      if (oneShot(cred->second.keyKind)) cred->second.used = true;
      int cell = agent != agents_.end() ? agent->second.cell : nextCell_++ % static_cast<int>(cells_.size()) + 1;
      agents_[agentID] = Agent{req.SenderStaticPub, cell};
      auto ticket = base::RandomBytes(24);
      json::Writer w;
      listHeader(w, mode, agentID)
          .Key("registration")
          .BeginObject()
          .Member("key_id", cred->second.keyID)
          .Member("key_kind", cred->second.keyKind)
          .EndObject()
          .Key("assignment")
          .Raw(assignmentJSON(cell, lease))
          .Member("assignment_ticket", "omat." + base::EncodeBase64(ticket.value_or(std::vector<uint8_t>{}), base::Base64::kRawURL))
          .Member("assignment_ticket_expires_at", now.Add(options_.TicketLifetime).FormatRFC3339())
          .EndObject();
      out = successEnvelope(w.Finish().value_or(""));
    }
  }
  answered_[replayKey] = out;
  return out;
}

}  // namespace standin
