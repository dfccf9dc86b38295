/*
 * Admits "http" proxies by the admission token in their session's login, and keeps track of which
 * session serves which resource. Attach hooks the road into the edge and the server: a NewProxy
 * runs through check, which records an accepted proxy in carried_, and a closed proxy or an ended
 * session takes its records out again through dropCarried and reportLost. mu_ guards the tables,
 * switches and counter, serving_mu_ guards carried_ and the serving-lost handler, and neither is
 * taken while the other is held. EnforceExpiry adds a background loop that closes sessions past
 * their time.
 */
#include "standin/tunnelserver/share_road.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/net/deadline.h"
#include "base/net/socket.h"
#include "base/sync.h"

namespace standin::tunnelserver {

base::Result<std::string> UserGet(const std::string& edge_addr, const std::string& host,
                                  const std::string& path, const std::string& extra,
                                  base::Duration timeout) {
  auto c = base::net::Dial("tcp", edge_addr);
  if (!c) return std::unexpected(c.error());
  (void)(*c)->SetDeadline(base::net::DeadlineIn(timeout));
  // extra must bring its own line ends, since the last CRLF here is the blank line that closes the
  // head: "X-A: 1\r\n" adds one header.
  if (base::Error err = (*c)->Write(base::Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n",
                                                  path, host, extra))) {
    (void)(*c)->Close();
    return std::unexpected(err);
  }
  std::string got;
  std::vector<uint8_t> buf(4096);
  // The first failed read ends the loop, be it the end of the stream or the deadline, and what
  // arrived before it is returned as the answer.
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  return got;
}

// The handlers hold the road weakly: the server keeps its handler and the road keeps the server,
// so a strong capture would keep both alive. Once the road is gone the check answers "", which
// accepts. Attach before the first connection, as the server's handlers require.
std::shared_ptr<ShareRoad> ShareRoad::Attach(std::shared_ptr<Server> srv,
                                             std::shared_ptr<Edge> edge,
                                             std::shared_ptr<AdmissionBook> book) {
  auto road = std::shared_ptr<ShareRoad>(new ShareRoad(std::move(srv), std::move(book)));
  std::weak_ptr<ShareRoad> weak = road;
  edge->SetNewProxyCheck([weak](const ControlSession& s, const msg::NewProxy& m) {
    auto self = weak.lock();
    return self ? self->check(s, m) : std::string();
  });
  edge->SetProxyClosed([weak](const ControlSession& s, const std::string& name) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->serving_mu_);
      self->dropCarried(s.RunID(), &name);
    }
  });
  road->srv_->SetSessionEndHandler([weak](const ControlSession& s) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->serving_mu_);
      self->dropCarried(s.RunID(), nullptr);
    }
  });
  return road;
}

void ShareRoad::AddResource(const std::string& resource_id) {
  std::lock_guard lock(mu_);
  resources_.insert(resource_id);
}

void ShareRoad::RemoveResource(const std::string& resource_id) {
  std::lock_guard lock(mu_);
  resources_.erase(resource_id);
}

void ShareRoad::SetRefusal(std::string text) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(text);
}

std::string ShareRoad::check(const ControlSession& session, const msg::NewProxy& m) {
  // Other proxy types pass unchecked and never enter carried_.
  if (m.ProxyType != "http") return "";
  if (auto live = srv_->Session(session.RunID())) {
    std::lock_guard lock(mu_);
    sessions_.emplace(session.RunID(), live);
  }
  std::string token;
  bool found = false;
  // Runs on past a match, so the last login recorded under this run ID counts: one with a token
  // followed by one without leaves found false.
  for (const LoginRecord& rec : srv_->Logins()) {
    if (rec.run_id != session.RunID()) continue;
    auto it = rec.login.Metas.find("zarn_knock_token");
    found = it != rec.login.Metas.end();
    token = found ? it->second : "";
  }
  // Stored before the admission is judged, so EnforceExpiry also reaches sessions whose proxy is
  // refused below.
  if (found) {
    std::lock_guard lock(mu_);
    tokens_[session.RunID()] = token;
  }
  auto admission = found ? book_->Find(token) : std::nullopt;
  if (!admission || admission->state == AdmissionState::kExpired) {
    return "knock_invalid: the admission token is unknown or expired";
  }
  if (admission->state == AdmissionState::kClosed) {
    return "session_stale: the admission's session is closed";
  }
  auto resource = m.Metas.find("resource_id");
  ProxyGate gate;
  {
    std::lock_guard lock(mu_);
    if (resource == m.Metas.end() || !resources_.contains(resource->second)) {
      return base::Sprintf("resource_not_found: no resource %q",
                           resource == m.Metas.end() ? "" : resource->second);
    }
    if (!refusal_.empty()) return refusal_;
    // Copied so that the gate runs without mu_ and may call methods that take it, such as
    // AddResource. It must not call SetServingLost, which takes the serving_mu_ held around it.
    gate = gate_;
  }
  std::lock_guard serving(serving_mu_);
  std::string refusal = gate ? gate(resource->second, m.SubDomain, admission->opened) : std::string();
  if (!refusal.empty()) return refusal;
  // A name registered again by its session carries only its latest resource.
  std::map<std::string, Carried>& proxies = carried_[session.RunID()];
  std::string replaced;
  if (auto it = proxies.find(m.ProxyName); it != proxies.end() && it->second.resource_id != resource->second) {
    replaced = it->second.resource_id;
  }
  // Overwritten before the report, which counts what carried_ holds at that moment. If "web" moves
  // from res-1 to res-2, res-1 is reported with only its other proxies; registering "web" for
  // res-1 again just renews its admission time.
  proxies[m.ProxyName] = Carried{resource->second, admission->opened};
  if (!replaced.empty()) reportLost(replaced);
  return "";
}

void ShareRoad::SetProxyGate(ProxyGate gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

void ShareRoad::SetServingLost(ServingLost lost) {
  std::lock_guard serving(serving_mu_);
  lost_ = std::move(lost);
}

// Removes the records first and reports afterwards, so the dropped proxies are not counted as
// still serving. The set gives one report per resource: a session ending with two proxies on res-1
// and one on res-2 causes two. A name that was never accepted reports nothing.
void ShareRoad::dropCarried(const std::string& run_id, const std::string* proxy_name) {
  auto session = carried_.find(run_id);
  if (session == carried_.end()) return;
  std::set<std::string> resources;
  if (proxy_name == nullptr) {
    for (const auto& [name, c] : session->second) resources.insert(c.resource_id);
    session->second.clear();
  } else if (auto it = session->second.find(*proxy_name); it != session->second.end()) {
    resources.insert(it->second.resource_id);
    session->second.erase(it);
  }
  if (session->second.empty()) carried_.erase(session);
  for (const std::string& resource : resources) reportLost(resource);
}

// Adds one time per proxy, not per session, in run ID and proxy name order, so a session with two
// proxies on the resource appears twice.
void ShareRoad::reportLost(const std::string& resource_id) {
  if (!lost_) return;
  std::vector<base::Time> still;
  for (const auto& [run_id, proxies] : carried_) {
    for (const auto& [name, c] : proxies) {
      if (c.resource_id == resource_id) still.push_back(c.admitted);
    }
  }
  lost_(resource_id, still);
}

void ShareRoad::EnforceExpiry(base::Duration grace) {
  std::weak_ptr<ShareRoad> weak = weak_from_this();
  base::Go("share-road-expiry", [weak, grace] {
    for (;;) {
      // Sleeps before taking the strong reference, so the loop does not keep the road alive
      // between passes and ends at the first pass after it is gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::pair<std::string, std::string>> live;
      {
        std::lock_guard lock(self->mu_);
        for (const auto& [run_id, token] : self->tokens_) live.emplace_back(run_id, token);
      }
      const base::Time now = self->book_->clock().Now();
      for (const auto& [run_id, token] : live) {
        auto admission = self->book_->Find(token);
        // Measured on the book's clock, while the pause above is real time. Opened at 0 s with 60
        // s of open time and 2 s of grace, a session is closed from 62 s on.
        if (!admission || now < admission->opened.Add(admission->open_time + grace)) continue;
        std::shared_ptr<ControlSession> session;
        {
          std::lock_guard lock(self->mu_);
          // Dropping the token makes this happen once per registration; the session itself stays
          // in sessions_ for ClosedProxies.
          self->tokens_.erase(run_id);
          auto it = self->sessions_.find(run_id);
          if (it != self->sessions_.end()) session = it->second;
        }
        // Sessions that ended by themselves are not counted as expired.
        if (!session || session->Done().Ready()) continue;
        session->Close();
        std::lock_guard lock(self->mu_);
        ++self->expiredClosed_;
      }
    }
  });
}

int ShareRoad::ExpiredClosed() {
  std::lock_guard lock(mu_);
  return expiredClosed_;
}

std::vector<std::set<std::string>> ShareRoad::LoginMetadataKeys() {
  std::vector<std::set<std::string>> out;
  for (const LoginRecord& rec : srv_->Logins()) {
    std::set<std::string> keys;
    for (const auto& [k, v] : rec.login.Metas) keys.insert(k);
    out.push_back(std::move(keys));
  }
  return out;
}

// Covers sessions that sent an "http" NewProxy while live, including those that have ended since.
std::map<std::string, int> ShareRoad::ClosedProxies() {
  std::map<std::string, int> out;
  std::lock_guard lock(mu_);
  for (const auto& [run_id, s] : sessions_) {
    for (const std::string& name : s->ClosedProxies()) ++out[name];
  }
  return out;
}

}  // namespace standin::tunnelserver
