// Credential recovery on the stand-in's agent platform: the hub's mode "recover" issues grants,
// the cells' "agent_credential_recovery" replaces an agent's device credential against one.
#include <functional>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/client/resource_ids.h"
#include "standin/agent_platform.h"

namespace standin {

namespace json = base::json;

namespace {

// Fifteen minutes, counted from an issue time already cut to the whole second, so a grant can be
// usable for slightly less than 900 seconds.
constexpr base::Duration kGrantLifetime = base::kSecond * 900;

// A missing member and one of the wrong type both come back empty, so callers need only one
// emptiness check.
std::string str(const json::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->Text()) : std::string();
}

// A refusal is still an answer: it carries a non-zero errCode and no "list".
std::string refusal(const std::string& code) {
  json::Writer w;
  w.BeginObject().Member("errCode", code).Member("errMsg", "refused").EndObject();
  return w.Finish().value_or("");
}

// The list is spliced in as raw JSON, so the caller must have closed its object before passing the
// writer.
std::string success(json::Writer& list) {
  json::Writer w;
  w.BeginObject().Member("errCode", "0").Key("list").Raw(list.Finish().value_or("")).EndObject();
  return w.Finish().value_or("");
}

// n counts random bytes, not characters: 32 bytes become 43 characters of unpadded base64url.
std::string randomText(size_t n) {
  auto raw = base::RandomBytes(n);
  return base::EncodeBase64(raw.value_or(std::vector<uint8_t>(n, 0)), base::Base64::kRawURL);
}

// The live-key prefix and the unpadded base64url of 32 bytes.
bool deviceCredentialShape(const std::string& s) {
  // The prefix test must come first: substr throws when the string is shorter than the prefix.
  if (!base::HasPrefix(s, sdk::zarn::kLiveKeyPrefix)) return false;
  auto raw = base::DecodeBase64(std::string_view(s).substr(sdk::zarn::kLiveKeyPrefix.size()),
                                base::Base64::kRawURL);
  return raw && raw->size() == 32;
}

}  // namespace

// A recovery credential is not tied to an agent, and recoverAnswer does not use it up.
void AgentPlatform::AddRecoveryCredential(std::string credential) {
  std::lock_guard lock(mu_);
  recoveryCredentials_.insert(std::move(credential));
}

// Counts grants issued, not replayed answers. Reading an unknown agent adds a zero entry, so this
// needs the lock like a write.
int AgentPlatform::RecoveryGrants(const std::string& agentID) {
  std::lock_guard lock(mu_);
  return recoveryGrants_[agentID];
}

// Rises on the first completion of a grant; a repeat with the same candidate does not count again.
int AgentPlatform::CredentialRecoveries(const std::string& agentID) {
  std::lock_guard lock(mu_);
  return credentialRecoveries_[agentID];
}

// Takes no lock although it changes shared maps, so the caller must hold mu_.
std::optional<std::string> AgentPlatform::recoverAnswer(const NHPRequest& req,
                                                        const json::Value& data,
                                                        const std::string& agentID,
                                                        const std::string& nonce) {
  const std::string credential = str(data.Find("credential"));
  if (nonce.empty() || credential.empty()) return refusal("52405");
  const std::string replayKey = "recover/" + agentID + "/" + nonce;
  // The replay lookup precedes every other check that reads state, so a repeated nonce returns the
  // same text and grant without issuing or counting a second one.
  if (auto it = answered_.find(replayKey); it != answered_.end()) return it->second;

  std::string out;
  auto agent = agents_.find(agentID);
  if (!recoveryCredentials_.contains(credential)) {
    out = refusal("52401");
  } else if (agent == agents_.end() || agent->second.devicePub != req.SenderStaticPub) {
    // An unknown agent and a sender key that differs from the agent's share one code, so the
    // answer does not tell which it was.
    out = refusal("52402");
  } else {
    const base::Time issued = clock_->Now().Truncate(base::kSecond);
    const base::Time expires = issued.Add(kGrantLifetime);
    base::Time lease = issued.Add(options_.LeaseLifetime);
    // The lease must outlast the grant. With a 600-second lease and a 900-second grant it becomes
    // 901 seconds; a lease of exactly 900 is raised too.
    if (!expires.Before(lease)) lease = expires.Add(base::kSecond);
    const std::string grant = "omrg." + randomText(32);
    // The grant is bound to the agent, the sender's key and the agent's present cell. The two
    // empty fields are the candidate and key id, filled at first use.
    grants_[grant] =
        RecoveryGrant{agentID, req.SenderStaticPub, agent->second.cell, expires, {}, {}};
    ++recoveryGrants_[agentID];
    json::Writer w;
    w.BeginObject()
        .Member("query", "cell_assignment")
        .Member("version", int64_t{1})
        .Member("mode", "recover")
        .Member("agent_id", agentID)
        .Key("assignment")
        .Raw(assignmentJSON(agent->second.cell, lease, agent->second.generation,
                            agent->second.revision, agent->second.endpointCell))
        .Member("recovery_grant", grant)
        .Member("recovery_grant_issued_at", issued.FormatRFC3339())
        .Member("recovery_grant_expires_at", expires.FormatRFC3339())
        .EndObject();
    out = success(w);
  }
  // Refusals decided above are remembered as well, so a changed request needs a new nonce.
  answered_[replayKey] = out;
  return out;
}

// Must be entered with mu_ held by this thread: it is released around the hook and taken again
// before returning.
std::optional<std::string> AgentPlatform::recoveryCompletionAnswer(int cell, const NHPRequest& req,
                                                                   const json::Value& body) {
  // A scripted fault is answered before the request is read, so it leaves the grant unused.
  if (auto faulted = scriptedFault("agent_credential_recovery/", false)) return *faulted;
  const json::Value* data = body.Find("usrData");
  const std::string agentID = str(body.Find("devId"));
  const std::string candidate = data != nullptr ? str(data->Find("device_api_key")) : std::string();
  if (data == nullptr || !data->IsObject() || agentID.empty() ||
      !deviceCredentialShape(candidate)) {
    return refusal("52414");
  }
  auto g = grants_.find(str(data->Find("recovery_grant")));
  // The expiry moment itself is already too late, and a repeat of a completed recovery is refused
  // after it too.
  if (g == grants_.end() || !clock_->Now().Before(g->second.expires)) return refusal("52411");
  RecoveryGrant& grant = g->second;
  if (grant.agentID != agentID || grant.cell != cell || grant.devicePub != req.SenderStaticPub) {
    return refusal("52412");
  }
  std::function<void(const std::string&, const std::string&)> notify;
  // An empty candidate marks an unused grant. The first use fixes the candidate and key id; a
  // retry with the same candidate gets the same id, a different one gets 52413.
  if (grant.candidate.empty()) {
    grant.candidate = candidate;
    grant.keyID =
        "key_" + base::EncodeHex(base::RandomBytes(6).value_or(std::vector<uint8_t>(6, 0)));
    // There is one candidate per agent, so a recovery under a later grant overwrites these fields.
    Candidate& c = candidates_[agentID];
    c.cell = cell;
    c.devicePub = req.SenderStaticPub;
    c.credential = candidate;
    c.keyID = grant.keyID;
    ++credentialRecoveries_[agentID];
    // Copied while the lock is held, and only on first use, so a retry does not notify again.
    notify = onCredential_;
  } else if (grant.candidate != candidate) {
    return refusal("52413");
  }
  json::Writer w;
  w.BeginObject()
      .Member("query", "agent_credential_recovery")
      .Member("version", int64_t{1})
      .Member("device_api_key_id", grant.keyID)
      .EndObject();
  // The answer is finished before the unlock because grant refers into a map that other threads
  // may change once mu_ is free.
  std::string out = success(w);
  if (notify) {
    // The hook may reach other locks: run it without holding the platform's.
    mu_.unlock();
    notify(agentID, candidate);
    mu_.lock();
  }
  return out;
}

}  // namespace standin
