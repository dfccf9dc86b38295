#include "standin/tunnelserver/share_road.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/sync.h"

namespace standin::tunnelserver {

base::Result<std::string> UserGet(const std::string& edge_addr, const std::string& host,
                                  const std::string& path, const std::string& extra,
                                  base::Duration timeout) {
  auto c = base::net::Dial("tcp", edge_addr);
  if (!c) return std::unexpected(c.error());
  (void)(*c)->SetDeadline(base::RealClock().Now().Add(timeout));
  if (base::Error err = (*c)->Write(base::Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n",
                                                  path, host, extra))) {
    (void)(*c)->Close();
    return std::unexpected(err);
  }
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  return got;
}

std::shared_ptr<ShareRoad> ShareRoad::Attach(std::shared_ptr<Server> srv,
                                             std::shared_ptr<Edge> edge,
                                             std::shared_ptr<AdmissionBook> book) {
  auto road = std::shared_ptr<ShareRoad>(new ShareRoad(std::move(srv), std::move(book)));
  std::weak_ptr<ShareRoad> weak = road;
  edge->SetNewProxyCheck([weak](const ControlSession& s, const msg::NewProxy& m) {
    auto self = weak.lock();
    return self ? self->check(s, m) : std::string();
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
  if (m.ProxyType != "http") return "";
  if (auto live = srv_->Session(session.RunID())) {
    std::lock_guard lock(mu_);
    sessions_.emplace(session.RunID(), live);
  }
  std::string token;
  bool found = false;
  for (const LoginRecord& rec : srv_->Logins()) {
    if (rec.run_id != session.RunID()) continue;
    auto it = rec.login.Metas.find("zarn_knock_token");
    found = it != rec.login.Metas.end();
    token = found ? it->second : "";
  }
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
    gate = gate_;
  }
  return gate ? gate(resource->second, m.SubDomain, admission->opened) : std::string();
}

void ShareRoad::SetProxyGate(ProxyGate gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

void ShareRoad::EnforceExpiry(base::Duration grace) {
  std::weak_ptr<ShareRoad> weak = weak_from_this();
  base::Go("share-road-expiry", [weak, grace] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::pair<std::string, std::string>> live;
      {
        std::lock_guard lock(self->mu_);
        for (const auto& [run_id, token] : self->tokens_) live.emplace_back(run_id, token);
      }
      const base::Time now = base::RealClock().Now();
      for (const auto& [run_id, token] : live) {
        auto admission = self->book_->Find(token);
        if (!admission || now < admission->opened.Add(admission->open_time + grace)) continue;
        std::shared_ptr<ControlSession> session;
        {
          std::lock_guard lock(self->mu_);
          self->tokens_.erase(run_id);
          auto it = self->sessions_.find(run_id);
          if (it != self->sessions_.end()) session = it->second;
        }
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

std::map<std::string, int> ShareRoad::ClosedProxies() {
  std::map<std::string, int> out;
  std::lock_guard lock(mu_);
  for (const auto& [run_id, s] : sessions_) {
    for (const std::string& name : s->ClosedProxies()) ++out[name];
  }
  return out;
}

}  // namespace standin::tunnelserver
