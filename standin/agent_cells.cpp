// The cells of the stand-in's agent platform: one-time codes, registration (REG/RAK) and
// registration completion.
#include <cstdio>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "standin/agent_platform.h"

namespace standin {

namespace json = base::json;

namespace {

// A missing member and one of another type both read as an empty string, so callers need a single
// check for the two cases.
std::string str(const json::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->Text()) : std::string();
}

// Code "0" gives {"errCode":"0","aspId":"agent"}; any other code also carries the errMsg
// "refused".
std::string rak(const std::string& code) {
  json::Writer w;
  w.BeginObject().Member("errCode", code);
  if (code != "0") w.Member("errMsg", "refused");
  w.Member("aspId", "agent").EndObject();
  return w.Finish().value_or("");
}

std::string completionRefusal(const std::string& code) {
  json::Writer w;
  w.BeginObject().Member("errCode", code).Member("errMsg", "refused").EndObject();
  return w.Finish().value_or("");
}

// Printable ASCII without surrounding spaces, 1 to 255 bytes.
bool printable(const std::string& s) {
  // The empty case is tested first because front() and back() are undefined on an empty string.
  if (s.empty() || s.size() > 255 || s.front() == ' ' || s.back() == ' ') return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string eightDigits() {
  auto raw = base::RandomBytes(8);
  std::string code;
  // Each byte gives one digit, so a byte of 31 becomes '1'. The code is kept as text so leading
  // zeros survive and it stays eight characters long.
  for (size_t i = 0; i < 8; ++i) code += static_cast<char>('0' + (raw ? (*raw)[i] % 10 : 0));
  return code;
}

}  // namespace

std::optional<std::string> AgentPlatform::cellAnswer(int cell, const NHPRequest& req) {
  std::string_view text(reinterpret_cast<const char*>(req.Body.data()), req.Body.size());
  // A body that does not parse is not refused here, because each message type treats it
  // differently: none for a one-time code or a knock, 52109 for a registration, 52304 for a
  // completion.
  auto parsed = json::Parse(text);
  // The lock is held through every handler called below, so those handlers use the maps directly
  // and must not lock mu_ themselves.
  std::lock_guard lock(mu_);
  const bool valid = parsed && parsed->IsObject();
  if (req.Type == sdk::relayknock::nhpwire::TypeOTP) {
    if (!valid) return std::nullopt;
    const json::Value* data = parsed->Find("usrData");
    const std::string agentID = str(parsed->Find("devId"));
    auto t = tickets_.find(
        data != nullptr && data->IsObject() ? str(data->Find("assignment_ticket")) : "");
    // The end() test must stay first, since the others read the ticket. The ticket has to match
    // the cell, the agent, the sender's key and the credential given as "pass". It is already
    // refused at the exact moment it expires, because now must be strictly earlier.
    if (t == tickets_.end() || t->second.cell != cell || t->second.agentID != agentID ||
        t->second.devicePub != req.SenderStaticPub ||
        t->second.credential != str(parsed->Find("pass")) ||
        !clock_->Now().Before(t->second.expires)) {
      return std::nullopt;
    }
    // A repeated request replaces the code, so only the latest one registers. registerAnswer
    // checks the copy in the ticket, while the one in otp_ serves OTPCode.
    t->second.code = eightDigits();
    otp_[agentID] = t->second.code;
    // Success returns none just as a refusal does, so the sender cannot tell them apart from the
    // answer.
    return std::nullopt;
  }
  if (req.Type == sdk::relayknock::nhpwire::TypeRegister) {
    if (auto faulted = scriptedFault("register/", true)) return *faulted;
    if (!valid) return rak("52109");
    return registerAnswer(cell, req, *parsed);
  }
  if (req.Type == sdk::relayknock::nhpwire::TypeKnock || req.Type == sdk::relayknock::nhpwire::TypeReknock) {
    // Counted before the fault and the body are looked at, so Knocks() includes faulted, malformed
    // and refused knocks.
    ++knocks_;
    if (auto faulted = scriptedFault("knock/", false)) return *faulted;
    if (!valid) return std::nullopt;
    return knockAnswer(cell, req, *parsed);
  }
  if (req.Type == sdk::relayknock::nhpwire::TypeListRequest) {
    // An invalid body leaves data null, which skips both query tests and leads to the 52304
    // refusal below.
    const json::Value* data = valid ? parsed->Find("usrData") : nullptr;
    if (data != nullptr && data->IsObject() && str(data->Find("query")) == "connector_resource") {
      // connectorAnswer reads usrData without testing it again, so the object check above is its
      // precondition.
      return connectorAnswer(cell, req, *parsed);
    }
    if (data != nullptr && data->IsObject() && str(data->Find("query")) == "agent_credential_recovery") {
      return recoveryCompletionAnswer(cell, req, *parsed);
    }
    if (auto faulted = scriptedFault("agent_registration_completion/", false)) return *faulted;
    if (!valid) return completionRefusal("52304");
    // Every other query arrives here, and completionAnswer refuses any name but its own.
    return completionAnswer(cell, req, *parsed);
  }
  return std::nullopt;
}

std::optional<std::string> AgentPlatform::registerAnswer(int cell, const NHPRequest& req,
                                                         const json::Value& body) {
  const json::Value* data = body.Find("usrData");
  if (data == nullptr || !data->IsObject() || str(body.Find("aspId")) != "agent")
    return rak("52109");
  const std::string agentID = str(body.Find("devId"));
  for (const char* meta : {"hostname", "version"}) {
    // Both members may be absent, but one that is present must be printable. A value that is not a
    // string reads as empty and is refused too.
    if (data->Find(meta) != nullptr && !printable(str(data->Find(meta)))) return rak("52109");
  }
  auto t = tickets_.find(str(data->Find("assignment_ticket")));
  // The order of the checks decides the code: an unknown or foreign ticket gives 52110, then an
  // expired one 52111, then a wrong device key 52106.
  if (t == tickets_.end() || t->second.cell != cell || t->second.agentID != agentID)
    return rak("52110");
  const Ticket& ticket = t->second;
  if (!clock_->Now().Before(ticket.expires)) return rak("52111");
  if (ticket.devicePub != req.SenderStaticPub) return rak("52106");
  const std::string otp = str(body.Find("otp"));
  if (ticket.keyKind == "account") {
    // The ticket's code is empty until a one-time code was requested. Without the empty test, a
    // registration with no "otp" would match it.
    if (ticket.code.empty() || otp != ticket.code) return rak("52100");
  } else if (otp != ticket.credential) {
    // Tickets of other key kinds have no separate code: the credential itself must be sent as
    // "otp".
    return rak("52106");
  }
  Candidate& c = candidates_[agentID];
  // A non-empty credential means the registration was completed, and from then on only the same
  // device key may register this agent again. Before that, another key that passes the checks
  // simply takes the candidate over.
  if (!c.credential.empty() && c.devicePub != req.SenderStaticPub) return rak("52103");
  c.cell = cell;
  c.devicePub = req.SenderStaticPub;
  ++c.registrations;
  return rak("0");
}

std::optional<std::string> AgentPlatform::completionAnswer(int cell, const NHPRequest& req,
                                                           const json::Value& body) {
  const json::Value* data = body.Find("usrData");
  if (data == nullptr || !data->IsObject() ||
      str(data->Find("query")) != "agent_registration_completion") {
    return completionRefusal("52304");
  }
  const std::string agentID = str(body.Find("devId"));
  const std::string credential = str(data->Find("device_api_key"));
  auto c = candidates_.find(agentID);
  // Completion must come through the cell and from the device key of the latest accepted
  // registration.
  if (c == candidates_.end() || c->second.cell != cell ||
      c->second.devicePub != req.SenderStaticPub) {
    return completionRefusal("52301");
  }
  if (credential.empty()) return completionRefusal("52304");
  std::function<void(const std::string&, const std::string&)> notify;
  // The first completion fixes the credential and the key id. A repeat with the same credential
  // gets the same key id but is neither counted nor reported to the hook, and a different
  // credential is refused with 52303.
  if (c->second.credential.empty()) {
    c->second.credential = credential;
    auto raw = base::RandomBytes(6);
    c->second.keyID = "key_" + base::EncodeHex(raw.value_or(std::vector<uint8_t>(6, 0)));
    ++c->second.completions;
    // The hook is copied while the lock is held, so OnDeviceCredential can replace it during the
    // call without affecting this one.
    notify = onCredential_;
  } else if (c->second.credential != credential) {
    return completionRefusal("52303");
  }
  json::Writer w;
  w.BeginObject()
      .Member("errCode", "0")
      .Key("list")
      .BeginObject()
      .Member("query", "agent_registration_completion")
      .Member("version", int64_t{1})
      .Member("device_api_key_id", c->second.keyID)
      .EndObject()
      .EndObject();
  // The answer is built before the lock is released, because the candidate may change once other
  // threads can get in.
  std::string out = w.Finish().value_or("");
  if (notify) {
    // The hook may reach other locks: run it without holding the platform's.
    mu_.unlock();
    notify(agentID, credential);
    // The caller's lock_guard will unlock the mutex when it returns, so it must be held again by
    // then.
    mu_.lock();
  }
  return out;
}

std::string AgentPlatform::OTPCode(const std::string& agentID) {
  std::lock_guard lock(mu_);
  auto it = otp_.find(agentID);
  return it != otp_.end() ? it->second : std::string();
}

// Looking up with find keeps a question about an unknown agent from creating an empty candidate.
// The count includes repeated registrations by the same device.
int AgentPlatform::Registrations(const std::string& agentID) {
  std::lock_guard lock(mu_);
  auto it = candidates_.find(agentID);
  return it != candidates_.end() ? it->second.registrations : 0;
}

int AgentPlatform::Completions(const std::string& agentID) {
  std::lock_guard lock(mu_);
  auto it = candidates_.find(agentID);
  return it != candidates_.end() ? it->second.completions : 0;
}

// Empty for an unknown agent and also for one that registered but has not completed.
std::string AgentPlatform::DeviceCredential(const std::string& agentID) {
  std::lock_guard lock(mu_);
  auto it = candidates_.find(agentID);
  return it != candidates_.end() ? it->second.credential : std::string();
}

void AgentPlatform::OnDeviceCredential(
    std::function<void(const std::string&, const std::string&)> fn) {
  // The new hook replaces the earlier one and hears only of later first completions; earlier ones
  // are not reported again.
  std::lock_guard lock(mu_);
  onCredential_ = std::move(fn);
}

}  // namespace standin
