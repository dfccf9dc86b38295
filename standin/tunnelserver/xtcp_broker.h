// The tunnel server's broker of peer-to-peer (xtcp) tunnels, for tests: it learns the xtcp
// proxies from NewProxy, answers a visitor's pre-check at once, and for a full request (with
// the right sign key and user) asks the proxy's client for a work connection, sends a session
// ID on it, pairs the client's NatHoleClient of that ID with the visitor's request and answers
// both with the other side's addresses and the detect behaviour the test set. It passes on only
// addresses on loopback or in the prefixes a test names, and records every NatHoleReport.
//
//   auto broker = XTCPBroker::Attach(srv);           // takes the server's control and work
//   broker->SetBehaviors(visitor_b, proxy_b);        // handlers; no Edge on the same server
//   auto report = broker->WaitReport(base::kSecond * 10);
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/addr.h"
#include "base/sync.h"
#include "standin/tunnelserver/server.h"

namespace standin::tunnelserver {

class XTCPBroker : public std::enable_shared_from_this<XTCPBroker> {
 public:
  struct Options {
    // Networks besides 127.0.0.0/8 whose addresses may be passed on.
    std::vector<base::net::Prefix> allowed_prefixes;
  };
  static std::shared_ptr<XTCPBroker> Attach(std::shared_ptr<Server> srv, Options options = {});

  // The detect behaviour answered to the visitor and to the proxy's client (by default the
  // visitor sends and the client receives, each waiting 5 s).
  void SetBehaviors(msg::NatHoleDetectBehavior visitor, msg::NatHoleDetectBehavior client);
  std::vector<msg::NatHoleReport> Reports();
  base::Result<msg::NatHoleReport> WaitReport(base::Duration timeout);
  // How many full visitor requests were paired with a proxy's client.
  int Paired();

 private:
  struct Proxy {
    std::string run_id;
    std::string sk;
    std::vector<std::string> allow_users;
    std::deque<std::string> pending_sids;
  };
  struct Session {
    std::string visitor_run_id;
    msg::NatHoleVisitor request;
  };

  XTCPBroker(std::shared_ptr<Server> srv, Options options);
  bool onControl(ControlSession& s, const msg::Message& m);
  bool onWorkConn(const msg::NewWorkConn& m, std::shared_ptr<base::net::Conn> stream,
                  std::shared_ptr<msg::ReadWriter> rw);
  void onVisitor(ControlSession& s, const msg::NatHoleVisitor& m);
  void onClient(ControlSession& s, const msg::NatHoleClient& m);
  std::string loginUser(const std::string& run_id);
  std::vector<std::string> passable(const std::vector<std::string>& addrs) const;

  std::weak_ptr<Server> srv_;
  Options options_;
  std::mutex mu_;
  msg::NatHoleDetectBehavior visitor_behavior_, client_behavior_;
  std::map<std::string, Proxy> proxies_;
  std::map<std::string, Session> sessions_;
  std::vector<std::shared_ptr<base::net::Conn>> held_;
  std::vector<msg::NatHoleReport> reports_;
  base::Chan<msg::NatHoleReport> report_ch_{64};
  int paired_ = 0;
};

}  // namespace standin::tunnelserver
