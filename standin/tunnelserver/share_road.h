// The tunnel server's share road: tunnel sessions that log in with a relay admission's token
// ("zarn_knock_token" in the login metadata) and register one "http" proxy per route of a
// protected resource ("resource_id" in the proxy metadata).
//
//   auto book = std::make_shared<AdmissionBook>();
//   auto road = ShareRoad::Attach(srv, edge, book);
//   road->AddResource("res-1");
//   auto a = book->Issue("knock-1", "res-1", base::kMinute);
//
// A NewProxy of type "http" is refused with "knock_invalid: …" when the session's token is
// unknown or expired, "session_stale: …" when its admission is closed, "resource_not_found: …"
// when its resource is not in the table, and with the refusal switch's text when one is set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"

namespace standin::tunnelserver {

// One user request through the HTTP edge: "GET path" for host on a connection of its own
// (extra lines are added to the head as they are), read to its end. The whole answer.
base::Result<std::string> UserGet(const std::string& edge_addr, const std::string& host,
                                  const std::string& path = "/", const std::string& extra = "",
                                  base::Duration timeout = base::kSecond * 20);

class ShareRoad : public std::enable_shared_from_this<ShareRoad> {
 public:
  static std::shared_ptr<ShareRoad> Attach(std::shared_ptr<Server> srv, std::shared_ptr<Edge> edge,
                                           std::shared_ptr<AdmissionBook> book);

  void AddResource(const std::string& resource_id);
  // Later registrations of the resource's proxies are refused with resource_not_found.
  void RemoveResource(const std::string& resource_id);
  // Every "http" NewProxy of an admitted session refused with text (none when empty), e.g.
  // "owner_missing: the resource has no owner".
  void SetRefusal(std::string text);

  // Asked, once a proxy passed every check above, with its resource, its subdomain and the time
  // its session's admission was opened: "" accepts it, any other text refuses it with that text.
  using ProxyGate = std::function<std::string(const std::string& resource_id, const std::string& subdomain,
                                              base::Time admitted)>;
  void SetProxyGate(ProxyGate gate);

  // Told when a proxy that passed every check above (and the gate) goes: its CloseProxy was read,
  // or its session ended, as it does at once when the client's connection drops. With its
  // resource and the open times of the admissions of the sessions whose proxies still carry that
  // resource; none means nothing serves it any more. Calls and gate decisions never overlap.
  using ServingLost = std::function<void(const std::string& resource_id,
                                         const std::vector<base::Time>& still_admitted)>;
  void SetServingLost(ServingLost lost);

  // From now on, closes the control stream of every session whose admission's open time plus
  // grace has passed, checked every 20 ms while the road lives.
  void EnforceExpiry(base::Duration grace = base::kSecond * 2);
  // The sessions closed that way.
  int ExpiredClosed();

  // The metadata keys of each login, in order; the values are never kept.
  std::vector<std::set<std::string>> LoginMetadataKeys();
  // The CloseProxy messages read per proxy name, over every session.
  std::map<std::string, int> ClosedProxies();

 private:
  ShareRoad(std::shared_ptr<Server> srv, std::shared_ptr<AdmissionBook> book)
      : srv_(std::move(srv)), book_(std::move(book)) {}
  std::string check(const ControlSession& session, const msg::NewProxy& m);
  // Forgets what a session's proxy (or, with none named, every proxy of it) carried, and tells
  // the serving-lost handler. serving_mu_ held.
  void dropCarried(const std::string& run_id, const std::string* proxy_name);
  // Tells the serving-lost handler of resource_id with what still carries it. serving_mu_ held.
  void reportLost(const std::string& resource_id);

  std::shared_ptr<Server> srv_;
  std::shared_ptr<AdmissionBook> book_;
  std::mutex mu_;
  std::set<std::string> resources_;
  std::string refusal_;
  ProxyGate gate_;
  // The sessions that registered proxies, kept for their CloseProxy records.
  std::map<std::string, std::shared_ptr<ControlSession>> sessions_;
  // The admission token of each of those sessions, by run ID.
  std::map<std::string, std::string> tokens_;
  int expiredClosed_ = 0;

  // Held over each gate decision with its record below, and over each serving-lost call, so that
  // a resource served anew is never reported lost by an older drop.
  std::mutex serving_mu_;
  ServingLost lost_;
  struct Carried {
    std::string resource_id;
    base::Time admitted;
  };
  // The accepted "http" proxies of the live sessions: run ID → proxy name → what it carries.
  std::map<std::string, std::map<std::string, Carried>> carried_;
};

}  // namespace standin::tunnelserver
