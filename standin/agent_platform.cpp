/*
 * Runs a hub and its cells as UDP services whose reply bodies come from hooks into one
 * AgentPlatform object. Start brings up the services and installs the hooks, and Route then maps
 * their host names to the ports they got. A hub request passes through answer in a fixed order:
 * parse, count, scripted stall, scripted fault, stored reply for a repeated nonce, and only then
 * enrolment or refresh. Tests steer this from their own threads by adding credentials, agents and
 * faults, so those maps are shared under mu_. Enrolment writes the agent and ticket entries, and
 * refresh reads the agent entry back.
 */
#include "standin/agent_platform.h"

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/runtime.h"
#include "testsupport/map_dialer.h"

namespace standin {

namespace json = base::json;

namespace {

// Each call draws a new 32-byte private key, so public keys differ between services and between
// runs and have to be read from the running platform. An empty listen picks the Start overload
// that takes no address.
base::Result<std::unique_ptr<UDPResponder>> startService(base::Clock* clock, bool hub, const std::string& listen) {
  auto key = base::RandomBytes(32);
  if (!key) return std::unexpected(key.error());
  NHPServiceOptions o;
  o.hub = hub;
  o.responder.StaticPriv = *key;
  o.responder.Clock = clock;
  auto svc = NHPService::New(o);
  if (!svc) return std::unexpected(svc.error());
  if (listen.empty()) return UDPResponder::Start(*svc);
  return UDPResponder::Start(*svc, listen);
}

std::string keyB64(const NHPKey& key) { return base::EncodeBase64(base::ByteSpan(key.data(), key.size())); }

// retryAfterSeconds is left out entirely when not given, rather than written as zero or null.
std::string errorEnvelope(const std::string& code, std::optional<int64_t> retryAfter) {
  json::Writer w;
  w.BeginObject().Member("errCode", code).Member("errMsg", "refused");
  if (retryAfter) w.Member("retryAfterSeconds", *retryAfter);
  w.EndObject();
  return w.Finish().value_or("");
}

// The refusal body scriptedFault uses when its rak flag is set. It has no retry member, so a code
// fault's retryAfterSeconds is dropped on that path.
std::string rakBody(const std::string& code) {
  json::Writer w;
  w.BeginObject().Member("errCode", code).Member("errMsg", "refused").Member("aspId", "agent").EndObject();
  return w.Finish().value_or("");
}

// list goes in unescaped through Raw, so it must already be a complete JSON value. The success
// code is the string "0", not a number.
std::string successEnvelope(const std::string& list) {
  json::Writer w;
  w.BeginObject().Member("errCode", std::string("0")).Key("list").Raw(list).EndObject();
  return w.Finish().value_or("");
}

// A missing member and one of the wrong type both read as an empty string, so answer needs just
// one check: a numeric request_nonce is refused like an absent one.
std::string text(const json::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->Text()) : std::string();
}

// Opens a reply list with the header both modes share.
json::Writer& listHeader(json::Writer& w, const std::string& mode, const std::string& agentID) {
  // The object is left open on return. The caller adds its own members and must call EndObject
  // before Finish.
  return w.BeginObject()
      .Member("query", std::string_view("cell_assignment"))
      .Member("version", int64_t{1})
      .Member("mode", mode)
      .Member("agent_id", agentID);
}

bool oneShot(const std::string& kind) { return kind == "bootstrap" || kind == "connector_bootstrap"; }

// The anonymous enrolment credential of an agent id and device key, as the device derives it.
std::string anonymousCredential(const std::string& agentID, const NHPKey& devicePub) {
  auto derived = sdk::zarn::AnonymousEnrollmentCredential(
      base::Background(), sdk::zarn::AgentEnrollmentCredentialRequest{agentID, keyB64(devicePub), false});
  return derived.value_or("");
}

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
  auto hub = startService(options.Clock, true, options.HubListen);
  if (!hub) return std::unexpected(hub.error());
  p->hub_ = std::move(*hub);
  // At least one cell is started even when Cells is 0 or negative, since enrolment takes a
  // remainder by cells_.size() and would otherwise divide by zero.
  for (int i = 0; i < std::max(options.Cells, 1); ++i) {
    const std::string listen = static_cast<size_t>(i) < options.CellListen.size() ? options.CellListen[static_cast<size_t>(i)] : "";
    auto cell = startService(options.Clock, false, listen);
    if (!cell) return std::unexpected(cell.error());
    p->cells_.push_back(std::move(*cell));
  }
  // The hooks keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the object itself stays where it is on the heap.
  AgentPlatform* self = p.get();
  p->hub_->Service().SetAnswerBody([self](const NHPRequest& req) { return self->answer(req); });
  // The hooks are set once cells_ is complete, as answer reads its size and the cells' keys. Cell
  // numbers start at 1 while the vector starts at 0, so cells_[0] answers as cell 1.
  for (size_t i = 0; i < p->cells_.size(); ++i) {
    const int cell = static_cast<int>(i + 1);
    p->cells_[i]->Service().SetAnswerBody([self, cell](const NHPRequest& req) { return self->cellAnswer(cell, req); });
  }
  return p;
}

AgentPlatform::~AgentPlatform() {
  {
    // stopped_ is set under mu_ so that a stall about to wait in answer can't miss the wake-up.
    // Without this step, stopping the hub could have to sit out the whole stall.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopping_.notify_all();
  // The hub's hook points here: stop serving before the state goes.
  if (hub_) hub_->Stop();
  for (auto& c : cells_) c->Stop();
}

std::string AgentPlatform::HubPublicKeyB64() const { return keyB64(hub_->Service().StaticPub()); }
std::string AgentPlatform::CellPublicKeyB64(int n) const {
  // n counts from 1. Anything outside the running cells, 0 included, makes at() throw
  // std::out_of_range.
  return keyB64(cells_.at(static_cast<size_t>(n - 1))->Service().StaticPub());
}

void AgentPlatform::Route(base::net::StaticResolver& resolver, testsupport::MapDialer& dialer) {
  dialer.MapHost(resolver, HubHost(), kPort, hub_->Addr().String());
  for (size_t i = 0; i < cells_.size(); ++i) {
    dialer.MapHost(resolver, CellHost(static_cast<int>(i + 1)), kPort, cells_[i]->Addr().String());
  }
}

void AgentPlatform::AddEnrollmentCredential(std::string credential, std::string keyKind, std::string keyID,
                                            std::string ownerID) {
  std::lock_guard lock(mu_);
  // Adding a credential again replaces its entry, which also makes a spent one-shot token usable
  // once more.
  credentials_[std::move(credential)] = Credential{std::move(keyKind), std::move(keyID), false, std::move(ownerID)};
}

std::string AgentPlatform::AgentOwner(const std::string& agentID) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(agentID);
  return it == agents_.end() ? std::string() : it->second.owner;
}

void AgentPlatform::AddAgent(std::string agentID, const NHPKey& devicePub, int cell) {
  std::lock_guard lock(mu_);
  // Replaces an existing entry whole: generation and revision go back to 1, the endpoint to the
  // agent's own cell, and the owner to none.
  agents_[std::move(agentID)] = Agent{devicePub, cell};
}

void AgentPlatform::ScriptFault(std::string query, std::string mode, int count, HubFault fault) {
  std::lock_guard lock(mu_);
  // Scripts for one key queue up and are used in the order added. The slash is there even when
  // mode is empty, so query "knock" is stored under "knock/".
  scripts_[query + "/" + mode].push_back(Script{count, std::move(fault)});
}

int AgentPlatform::Requests(const std::string& mode) {
  std::lock_guard lock(mu_);
  return requests_[mode];
}

void AgentPlatform::MoveAgent(const std::string& agentID, int cell, int64_t generation, int64_t revision,
                              int endpointCell) {
  std::lock_guard lock(mu_);
  auto it = agents_.find(agentID);
  // An unknown agent is ignored without a sign to the caller. For a known one, replies already
  // stored for a nonce keep the old assignment, so the move shows only in a request with a new
  // nonce.
  if (it == agents_.end()) return;
  it->second.cell = cell;
  it->second.generation = generation;
  it->second.revision = revision;
  it->second.endpointCell = endpointCell;
}

std::string AgentPlatform::assignmentJSON(int cell, base::Time lease, int64_t generation, int64_t revision,
                                          int endpointCell) const {
  // The identity and the endpoint can name different cells. With cell 1 and endpointCell 2,
  // cell_id is "cell-1" while host and public key are those of cell 2. Only the served cell has to
  // be running.
  const int served = endpointCell > 0 ? endpointCell : cell;
  json::Writer w;
  w.BeginObject()
      .Member("cell_id", CellID(cell))
      .Member("assignment_generation", generation)
      .Member("endpoint_revision", revision)
      .Member("lease_expires_at", lease.FormatRFC3339())
      .Key("nhp_udp_endpoint")
      .BeginObject()
      .Member("host", CellHost(served))
      .Member("port", int64_t{kPort})
      .Member("server_public_key_b64", CellPublicKeyB64(served))
      .EndObject()
      .EndObject();
  return w.Finish().value_or("");
}

std::optional<std::string> AgentPlatform::answer(const NHPRequest& req) {
  // Runs before mu_ is taken, so the callback may call the platform's locking methods without
  // deadlock, and before the clock is read below, so a clock it moves counts for this very
  // request.
  if (options_.OnHubRequest) options_.OnHubRequest();
  std::string_view body(reinterpret_cast<const char*>(req.Body.data()), req.Body.size());
  auto parsed = json::Parse(body);
  std::unique_lock lock(mu_);
  if (!parsed || !parsed->IsObject()) return errorEnvelope("52205", std::nullopt);
  const json::Value* data = parsed->Find("usrData");
  if (data == nullptr || !data->IsObject()) return errorEnvelope("52205", std::nullopt);
  const std::string agentID = text(parsed->Find("devId"));
  const std::string query = text(data->Find("query"));
  const std::string mode = text(data->Find("mode"));
  const std::string nonce = text(data->Find("request_nonce"));
  // Counted by mode alone, whatever the query, and before stalls and faults. Bodies refused above
  // as malformed are not counted.
  ++requests_[mode];

  if (const base::Duration stall = scriptedStall(query + "/" + mode); stall > base::Duration()) {
    // The wait releases mu_ for its duration, so tests can still use the platform and the
    // destructor can set stopped_.
    stopping_.wait_for(lock, std::chrono::nanoseconds(stall.Nanoseconds()), [this] { return stopped_; });
  }
  // The outer optional says whether a fault was taken, the inner one what to send, with none
  // meaning no reply. Faulted replies return before anything is stored, so a retry with the same
  // nonce is handled as a new request.
  if (auto faulted = scriptedFault(query + "/" + mode, false)) return *faulted;
  if (query == "cell_assignment" && mode == "recover") return recoverAnswer(req, *data, agentID, nonce);
  if (query != "cell_assignment" || (mode != "enroll" && mode != "refresh") || nonce.empty()) {
    return errorEnvelope("52205", std::nullopt);
  }
  const std::string replayKey = mode + "/" + agentID + "/" + nonce;
  // Must come before the credential checks: a device that lost the reply to its enrolment repeats
  // the nonce and gets the stored success, where a second evaluation would refuse its spent token
  // with 52108.
  if (auto it = answered_.find(replayKey); it != answered_.end()) return it->second;

  // Whole seconds keep the stored expiry equal to the printed one. With the default lifetimes, a
  // request at 10:00:00.7 gets a lease until 11:00:00 and a ticket until 10:10:00.
  const base::Time now = clock_->Now().Truncate(base::kSecond);
  const base::Time lease = now.Add(options_.LeaseLifetime);
  std::string out;
  auto agent = agents_.find(agentID);
  if (mode == "refresh") {
    if (agent == agents_.end() || agent->second.devicePub != req.SenderStaticPub) {
      out = errorEnvelope("52201", std::nullopt);
    } else {
      json::Writer w;
      const Agent& a = agent->second;
      listHeader(w, mode, agentID)
          .Key("assignment")
          .Raw(assignmentJSON(a.cell, lease, a.generation, a.revision, a.endpointCell))
          .EndObject();
      out = successEnvelope(w.Finish().value_or(""));
    }
  } else {
    const std::string credential = text(data->Find("credential"));
    // The anonymous credential derives from public inputs: the key that sealed the request is
    // what it binds to, so it is never spent.
    Credential anonymous{"bootstrap", "key_anonymous000", false};
    // A pointer rather than a copy, so that marking the credential used changes the entry in
    // credentials_.
    Credential* cred = nullptr;
    if (auto it = credentials_.find(credential); it != credentials_.end()) {
      cred = &it->second;
    } else if (!agentID.empty() && credential == anonymousCredential(agentID, req.SenderStaticPub)) {
      cred = &anonymous;
    }
    if (cred == nullptr) {
      out = errorEnvelope("52106", std::nullopt);
    } else if (cred->used) {
      out = errorEnvelope("52108", std::nullopt);
    } else if (agent != agents_.end() && agent->second.devicePub != req.SenderStaticPub) {
      out = errorEnvelope("52201", std::nullopt);
    } else {
      // Spent only after all refusals have been passed, so a device turned away with 52201 leaves
      // the token usable.
      if (oneShot(cred->keyKind) && cred != &anonymous) cred->used = true;
      // A known agent keeps its cell and new ones are dealt out in turn: with two cells, nextCell_
      // values 0, 1, 2 give cells 1, 2, 1.
      int cell = agent != agents_.end() ? agent->second.cell : nextCell_++ % static_cast<int>(cells_.size()) + 1;
      // Built afresh, so generation and revision are 1, matching the defaults assignmentJSON uses
      // for the reply below.
      Agent enrolled{req.SenderStaticPub, cell};
      enrolled.owner = cred->owner;
      agents_[agentID] = enrolled;
      auto ticketBytes = base::RandomBytes(24);
      const std::string ticket =
          "omat." + base::EncodeBase64(ticketBytes.value_or(std::vector<uint8_t>{}), base::Base64::kRawURL);
      const base::Time ticketExpiry = now.Add(options_.TicketLifetime);
      // Copies what the ticket is bound to, so later changes to the agent's entry don't alter a
      // ticket already issued. The one-time code starts empty.
      tickets_[ticket] = Ticket{agentID, credential, cred->keyKind, cell, req.SenderStaticPub, ticketExpiry, {}};
      json::Writer w;
      listHeader(w, mode, agentID)
          .Key("registration")
          .BeginObject()
          .Member("key_id", cred->keyID)
          .Member("key_kind", cred->keyKind)
          .EndObject()
          .Key("assignment")
          .Raw(assignmentJSON(cell, lease))
          .Member("assignment_ticket", ticket)
          .Member("assignment_ticket_expires_at", ticketExpiry.FormatRFC3339())
          .EndObject();
      out = successEnvelope(w.Finish().value_or(""));
    }
  }
  // Refusals are stored as well: after a 52106, adding the credential helps only a request with a
  // new nonce.
  answered_[replayKey] = out;
  return out;
}

std::optional<std::optional<std::string>> AgentPlatform::scriptedFault(const std::string& key, bool rak) {
  auto script = scripts_.find(key);
  if (script == scripts_.end() || script->second.empty()) return std::nullopt;
  Script& s = script->second.front();
  // Copied because pop_front may destroy the script that s refers to. A code fault with count 2
  // goes from 2 to 1 on the first request and is removed on the second.
  HubFault fault = s.fault;
  if (--s.remaining <= 0) script->second.pop_front();
  switch (fault.kind) {
    case HubFault::Kind::kSilence:
      ++silenced_;
      // An engaged result holding an empty optional, which tells the caller to stay silent.
      // Returning std::nullopt here would mean no fault, and the request would be answered.
      return std::optional<std::string>();
    case HubFault::Kind::kCode:
      if (rak) return std::optional<std::string>(rakBody(fault.code));
      return std::optional<std::string>(errorEnvelope(fault.code, fault.retryAfterSeconds));
    case HubFault::Kind::kRawBody:
      return std::optional<std::string>(fault.body);
    case HubFault::Kind::kStall:
      break;  // taken by scriptedStall; answered as usual
  }
  return std::nullopt;
}

base::Duration AgentPlatform::scriptedStall(const std::string& key) {
  auto script = scripts_.find(key);
  if (script == scripts_.end() || script->second.empty()) return {};
  Script& s = script->second.front();
  // Only the front script is looked at. A fault of another kind is left uncounted for
  // scriptedFault, and a stall queued behind it waits its turn.
  if (s.fault.kind != HubFault::Kind::kStall) return {};
  const base::Duration d = s.fault.stall;
  if (--s.remaining <= 0) script->second.pop_front();
  return d;
}

}  // namespace standin
