/*
 * Matches a visitor's request with the client that registered the proxy, in steps driven by the
 * server's control and work-connection handlers. NewProxy fills proxies_; a full visitor request
 * that passes its checks adds an entry to sessions_ and queues its sid on the proxy; the client's
 * next work connection takes that sid, and the NatHoleClient that names it takes the session and
 * triggers both answers. The maps, behaviours and reports are guarded by mu_, which is released
 * before a call into the server or a write to a work connection.
 */
#include "standin/tunnelserver/xtcp_broker.h"

#include <algorithm>

#include "base/format.h"
#include "tunnel/auth/auth.h"
#include "tunnel/util/util.h"

namespace standin::tunnelserver {

XTCPBroker::XTCPBroker(std::shared_ptr<Server> srv, Options options) : srv_(srv), options_(std::move(options)) {
  visitor_behavior_.Role = "sender";
  visitor_behavior_.ReadTimeoutMs = 5000;
  client_behavior_.Role = "receiver";
  client_behavior_.ReadTimeoutMs = 5000;
}

// The handlers capture a weak pointer and srv_ is weak too, so server and broker do not keep each
// other alive. Once the caller drops the returned pointer, both handlers return false. The
// constructor is private, hence new rather than make_shared.
std::shared_ptr<XTCPBroker> XTCPBroker::Attach(std::shared_ptr<Server> srv, Options options) {
  std::shared_ptr<XTCPBroker> b(new XTCPBroker(srv, std::move(options)));
  std::weak_ptr<XTCPBroker> weak = b;
  srv->SetControlHandler([weak](ControlSession& s, const msg::Message& m) {
    auto self = weak.lock();
    return self && self->onControl(s, m);
  });
  srv->SetWorkConnHandler([weak](const msg::NewWorkConn& m, std::shared_ptr<base::net::Conn> stream,
                                 std::shared_ptr<msg::ReadWriter> rw, int) {
    auto self = weak.lock();
    return self && self->onWorkConn(m, std::move(stream), std::move(rw));
  });
  return b;
}

void XTCPBroker::SetBehaviors(msg::NatHoleDetectBehavior visitor, msg::NatHoleDetectBehavior client) {
  std::lock_guard lock(mu_);
  visitor_behavior_ = std::move(visitor);
  client_behavior_ = std::move(client);
}

std::vector<msg::NatHoleReport> XTCPBroker::Reports() {
  std::lock_guard lock(mu_);
  return reports_;
}

// Takes from the channel, not from reports_, so a report received here still appears in Reports().
base::Result<msg::NatHoleReport> XTCPBroker::WaitReport(base::Duration timeout) { return report_ch_.RecvTimeout(timeout); }

int XTCPBroker::Paired() {
  std::lock_guard lock(mu_);
  return paired_;
}

bool XTCPBroker::onControl(ControlSession& s, const msg::Message& m) {
  if (const auto* np = std::get_if<msg::NewProxy>(&m)) {
    if (np->ProxyType == "xtcp") {
      std::lock_guard lock(mu_);
      // Registering a name again replaces the whole entry, and sids still queued under the old one
      // are dropped with it.
      proxies_[np->ProxyName] = Proxy{s.RunID(), np->Sk, np->AllowUsers, {}};
    }
    return false;  // the server answers it as usual
  }
  if (const auto* v = std::get_if<msg::NatHoleVisitor>(&m)) {
    onVisitor(s, *v);
    return true;
  }
  if (const auto* c = std::get_if<msg::NatHoleClient>(&m)) {
    onClient(s, *c);
    return true;
  }
  if (const auto* r = std::get_if<msg::NatHoleReport>(&m)) {
    std::lock_guard lock(mu_);
    reports_.push_back(*r);
    (void)report_ch_.TrySend(*r);
    return true;
  }
  return false;
}

std::string XTCPBroker::loginUser(const std::string& run_id) {
  auto srv = srv_.lock();
  if (!srv) return "";
  for (const auto& l : srv->Logins())
    if (l.run_id == run_id) return l.login.User;
  return "";
}

std::vector<std::string> XTCPBroker::passable(const std::vector<std::string>& addrs) const {
  static const base::net::Prefix loopback = *base::net::ParsePrefix("127.0.0.0/8");
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    auto ap = base::net::ParseAddrPort(a);
    if (!ap) continue;
    const base::net::IP ip = ap->Addr().Unmap();
    bool ok = loopback.Contains(ip);
    for (const auto& p : options_.allowed_prefixes) ok = ok || p.Contains(ip);
    if (ok) out.push_back(a);
  }
  return out;
}

void XTCPBroker::onVisitor(ControlSession& s, const msg::NatHoleVisitor& m) {
  auto srv = srv_.lock();
  if (!srv) return;
  msg::NatHoleResp answer;
  answer.TransactionID = m.TransactionID;
  std::string client_run_id;
  {
    std::lock_guard lock(mu_);
    auto it = proxies_.find(m.ProxyName);
    if (it == proxies_.end()) {
      answer.Error = base::Sprintf("xtcp proxy [%s] not found", m.ProxyName);
    } else {
      client_run_id = it->second.run_id;
    }
  }
  if (answer.Error.empty()) {
    auto client = srv->Session(client_run_id);
    if (!client || client->Done().Ready()) answer.Error = base::Sprintf("xtcp proxy [%s] is offline", m.ProxyName);
  }
  // A pre-check ends here, before the sign key and user are looked at: an empty Error says only
  // that the proxy is registered and its client online.
  if (!answer.Error.empty() || m.PreCheck) {
    (void)s.Send(answer);
    return;
  }
  const std::string visitor_user = loginUser(s.RunID());
  const std::string proxy_user = loginUser(client_run_id);
  std::string sid;
  {
    std::lock_guard lock(mu_);
    // Entries are never erased from proxies_, so the name found under the earlier lock is still
    // there and operator[] does not create one.
    auto& p = proxies_[m.ProxyName];
    // The expected key is derived from the proxy's secret and the visitor's own timestamp, so both
    // sides must hold the same secret.
    if (tunnel::auth::GetAuthKey(p.sk, m.Timestamp) != m.SignKey) {
      answer.Error = "invalid sign key";
    } else if (visitor_user != proxy_user &&
               std::find(p.allow_users.begin(), p.allow_users.end(), "*") == p.allow_users.end() &&
               std::find(p.allow_users.begin(), p.allow_users.end(), visitor_user) == p.allow_users.end()) {
      answer.Error = base::Sprintf("xtcp visitor user [%s] not allowed for proxy [%s]", visitor_user, m.ProxyName);
    } else {
      sid = tunnel::util::RandID().value_or("sid");
      // The session and its queued sid must exist before ReqWorkConn goes out, because the
      // client's work connection is matched against them. The visitor gets no answer yet; onClient
      // sends it.
      sessions_[sid] = Session{s.RunID(), m};
      p.pending_sids.push_back(sid);
    }
  }
  if (!answer.Error.empty()) {
    (void)s.Send(answer);
    return;
  }
  if (auto client = srv->Session(client_run_id)) (void)client->Send(msg::ReqWorkConn{});
}

bool XTCPBroker::onWorkConn(const msg::NewWorkConn& m, std::shared_ptr<base::net::Conn> stream,
                            std::shared_ptr<msg::ReadWriter> rw) {
  std::string name, sid;
  {
    std::lock_guard lock(mu_);
    // A work connection carries only a run ID, so it goes to the first proxy in name order of that
    // client with a sid waiting, oldest sid first. If none waits, the connection is declined.
    for (auto& [n, p] : proxies_) {
      if (p.run_id == m.RunID && !p.pending_sids.empty()) {
        name = n;
        sid = p.pending_sids.front();
        p.pending_sids.pop_front();
        break;
      }
    }
    if (sid.empty()) return false;
    // Keeps the stream referenced after this handler returns, for as long as the broker lives.
    held_.push_back(stream);
  }
  // The client must learn the proxy's name before the sid. WriteMsg yields true on failure, so a
  // failed first write skips the second, and either failure closes the stream.
  if (rw->WriteMsg(msg::StartWorkConn{.ProxyName = name}) || rw->WriteMsg(msg::NatHoleSid{.Sid = sid}))
    (void)stream->Close();
  return true;
}

void XTCPBroker::onClient(ControlSession& s, const msg::NatHoleClient& m) {
  auto srv = srv_.lock();
  if (!srv) return;
  Session session;
  msg::NatHoleDetectBehavior vb, cb;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(m.Sid);
    if (it == sessions_.end()) {
      (void)s.Send(msg::NatHoleResp{.TransactionID = m.TransactionID, .Error = "unknown sid"});
      return;
    }
    session = it->second;
    // A sid works once: a second NatHoleClient with it gets "unknown sid".
    sessions_.erase(it);
    vb = visitor_behavior_;
    cb = client_behavior_;
    // Counted before the addresses are filtered, so a pair that ends in "no usable addresses"
    // counts too.
    ++paired_;
  }
  const auto& v = session.request;
  // The addresses cross over: the visitor gets the client's and the client the visitor's. Each
  // answer keeps its receiver's transaction ID, while the protocol is the visitor's choice for
  // both.
  msg::NatHoleResp to_visitor{.TransactionID = v.TransactionID,
                              .Sid = m.Sid,
                              .Protocol = v.Protocol,
                              .CandidateAddrs = passable(m.MappedAddrs),
                              .AssistedAddrs = passable(m.AssistedAddrs),
                              .DetectBehavior = vb};
  msg::NatHoleResp to_client{.TransactionID = m.TransactionID,
                             .Sid = m.Sid,
                             .Protocol = v.Protocol,
                             .CandidateAddrs = passable(v.MappedAddrs),
                             .AssistedAddrs = passable(v.AssistedAddrs),
                             .DetectBehavior = cb};
  // One side without a candidate fails both, since a single peer cannot connect alone. Assisted
  // addresses do not make up for missing candidates.
  if (to_visitor.CandidateAddrs.empty() || to_client.CandidateAddrs.empty()) {
    to_visitor = msg::NatHoleResp{.TransactionID = v.TransactionID, .Error = "no usable addresses"};
    to_client = msg::NatHoleResp{.TransactionID = m.TransactionID, .Error = "no usable addresses"};
  }
  if (auto visitor = srv->Session(session.visitor_run_id)) (void)visitor->Send(to_visitor);
  (void)s.Send(to_client);
}

}  // namespace standin::tunnelserver
