// The stand-in's public side of the tunnel server: what users reach. Attached to a Server, it
// answers NewProxy itself: a "tcp" proxy gets a loopback listener on its remote port (0 picks
// one), an "http" proxy gets Host and location routes on one loopback HTTP edge. Each user
// connection costs one work connection of the proxy's session (from its idle pool, which keeps as
// many as its login's pool count asks for and is filled again at once, else asked for with
// ReqWorkConn), opened with a StartWorkConn that names the user's and the listener's addresses,
// then spliced through the proxy's encryption and compression. An "http" proxy is
// reached by its custom domains or by its subdomain under the edge's domain; the members of one
// load-balancer group (group and group key) share the host and take new requests in turn, a
// closed member none; the proxy's request headers are set on the request it forwards. A "udp"
// proxy gets a loopback UDP socket on its remote port and one work connection at a time, which
// carries each datagram as a UDPPacket in the session's form (version 1 or 2 JSON, or the binary
// codec) and brings back the replies, each sent to the address it names; whenever it ends (or
// none came) another is asked for, after a pause. An "stcp" or "sudp" proxy is secret: it is
// reached only by visitors, whose visitor connections (NewVisitorConn) are accepted when signed
// with the proxy's secret key and sent by its own user, a user it allows or anyone when it
// allows "*"; each costs one work connection, spliced with the visitor's wrappers (keyed by the
// secret key) removed and the proxy's applied. An HTTP request
// that no member of its host answers (no work connection came, or the tunnel client closed it
// before a byte of answer, as it does when it cannot reach its local app) gets a 502 with a
// one-line body.
//
//   auto edge = tunnelserver::Edge::Attach(srv);
//   ... a client registers "tcp" proxy web with remote_port 0 ...
//   auto addr = (*edge)->ProxyAddr("web");           // "127.0.0.1:PORT", where users connect
//   auto work = (*edge)->OpenWorkConn("web", kWait);  // or the server end of one, for a test
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"
#include "standin/tunnelserver/server.h"

namespace standin::tunnelserver {

struct EdgeFaults {
  // Every NewProxy refused with this text.
  std::string refuse_new_proxy;
  // NewProxy read and never answered.
  bool unanswered_new_proxy = false;
  // Each StartWorkConn carries this error (and the work connection is closed).
  std::string start_work_conn_error;
  // Work connections are taken and their StartWorkConn never written.
  bool hold_start_work_conn = false;
  // Idle work connections kept ready per session in place of the count its login asks for.
  std::optional<int> pool_count;
  // Every NewVisitorConn refused with this text.
  std::string refuse_visitor_conn;
  // NewVisitorConn read and never answered.
  bool unanswered_visitor_conn = false;
  // The visitor connection closed right after its (successful) answer.
  bool close_visitor_after_answer = false;
  // A "udp" proxy's NewProxyResp is sent only once its first work connection has ended: that
  // connection reaches the client before the proxy runs there, and the client refuses it.
  bool udp_resp_after_work_conn = false;
};

class Edge : public std::enable_shared_from_this<Edge> {
 public:
  // Installs the edge's handlers on srv (replacing any control and work-connection handler)
  // and starts the HTTP edge on a loopback port.
  static base::Result<std::shared_ptr<Edge>> Attach(std::shared_ptr<Server> srv);
  ~Edge();

  // The HTTP edge's "127.0.0.1:PORT".
  const std::string& HTTPAddr() const { return http_addr_; }
  // Where users reach a registered "tcp" or "udp" proxy (by the name the server sees).
  std::optional<std::string> ProxyAddr(const std::string& wire_name);
  // The registered proxies' names.
  std::vector<std::string> Proxies();

  void SetFaults(EdgeFaults faults);
  // A check of every NewProxy before it is registered: a non-empty answer refuses it with that
  // text.
  using NewProxyCheck = std::function<std::string(const ControlSession&, const msg::NewProxy&)>;
  void SetNewProxyCheck(NewProxyCheck check);
  // Told of every CloseProxy read, with the session that sent it, after the proxy is gone.
  using ProxyClosed = std::function<void(const ControlSession&, const std::string& wire_name)>;
  void SetProxyClosed(ProxyClosed closed);
  // The domain under which an "http" proxy's subdomain is reached: Host SUBDOMAIN.DOMAIN.
  static constexpr std::string_view kDefaultSubdomainHost = "edge.standin.test";
  void SetSubdomainHost(std::string domain);
  // The JSON body size of each NewProxy read, in order.
  std::vector<size_t> NewProxySizes();

  // A "udp" proxy: asks for a new work connection, which replaces the current one.
  base::Error RenewUDPWorkConn(const std::string& wire_name, base::Duration timeout);
  // A "udp" proxy: the Pings read on its work connections, and how many of them have ended.
  int UDPPings(const std::string& wire_name);
  int UDPWorkConnsEnded(const std::string& wire_name);

  // A fresh work connection of the proxy: its server end past the StartWorkConn (which names no
  // user), with the proxy's encryption and compression in place.
  base::Result<std::shared_ptr<base::net::Conn>> OpenWorkConn(const std::string& wire_name,
                                                               base::Duration timeout);
  // The work connections waiting in the sessions' pools.
  size_t IdleWorkConns();
  // The proxy names of the NewVisitorConn messages read, in order.
  std::vector<std::string> VisitorConnNames();
  // The answers' error texts of those messages, in order ("" for an accepted one).
  std::vector<std::string> VisitorConnErrors();

  // The HTTP requests sent again to another member of their group because the chosen one gave
  // no work connection, or closed it before answering a byte.
  int Retried();
  // Closes every session's control stream.
  void CloseControls();
  // Closes the listeners and every spliced connection.
  void Stop();

  struct Proxy;
  struct Pending;
  struct UDPRelay;

 private:
  explicit Edge(std::shared_ptr<Server> srv) : srv_(std::move(srv)) {}
  bool onControl(ControlSession& session, const msg::Message& m);
  bool onWorkConn(const msg::NewWorkConn& m, std::shared_ptr<base::net::Conn> stream,
                  std::shared_ptr<msg::ReadWriter> rw, int wire_version);
  void newProxy(ControlSession& session, const msg::NewProxy& m);
  void visitorConn(const msg::Message& first, std::shared_ptr<msg::Conn> conn);
  // The refusal's text for a visitor connection, or "" when it may reach the proxy.
  std::string checkVisitor(const msg::NewVisitorConn& m, const std::shared_ptr<Proxy>& p);
  void closeProxy(const std::string& wire_name);
  base::Chan<std::shared_ptr<Pending>> pool(const std::string& run_id);
  // How many idle work connections the session keeps ready.
  int poolSize(const ControlSession& session);
  // A work connection of the proxy's session ready in its pool, or none.
  std::shared_ptr<Pending> readyWorkConn(const std::shared_ptr<Proxy>& p);
  base::Result<std::shared_ptr<Pending>> takeWorkConn(const std::shared_ptr<Proxy>& p,
                                                      base::Duration timeout);
  // Writes the StartWorkConn and applies the proxy's wrappers; none when a fault keeps it.
  base::Result<std::shared_ptr<base::net::Conn>> startWorkConn(
      const std::shared_ptr<Proxy>& p, const std::shared_ptr<Pending>& work,
      const base::net::Addr* user, const base::net::Addr* listener);
  // A work connection started for an HTTP user, with the request's head written on it.
  base::Result<std::shared_ptr<base::net::Conn>> openHTTPWorkConn(const std::shared_ptr<Proxy>& p,
                                                                  base::net::Conn& user,
                                                                  const std::string& head);
  // A user of a "tcp" proxy, just accepted: served at once when a work connection is ready,
  // else on a task of its own.
  void acceptUser(std::shared_ptr<Proxy> p, std::shared_ptr<base::net::Conn> user);
  void serveUser(std::shared_ptr<Proxy> p, std::shared_ptr<base::net::Conn> user,
                 std::string head);
  // Starts work for user, sends head first, and splices the two without waiting.
  void serveWith(const std::shared_ptr<Proxy>& p, const std::shared_ptr<base::net::Conn>& user,
                 const std::string& head, const std::shared_ptr<Pending>& work);
  void serveHTTP(std::shared_ptr<base::net::Conn> user);
  // An HTTP request with a body, sent on while the answer's first bytes are awaited.
  void serveHTTPWithBody(std::shared_ptr<Proxy> p, std::shared_ptr<base::net::Conn> user,
                         const std::string& head);
  // An HTTP request without a body, tried on each member of the host's group in turn until one
  // answers a byte.
  void serveHTTPRetrying(std::shared_ptr<Proxy> p, const std::string& host,
                         const std::string& path, std::shared_ptr<base::net::Conn> user,
                         const std::string& head);
  std::shared_ptr<Proxy> route(const std::string& host, const std::string& path);
  void track(const std::shared_ptr<base::net::Conn>& c);
  std::shared_ptr<Proxy> find(const std::string& wire_name);
  base::Error attachUDPWorkConn(const std::shared_ptr<Proxy>& p, base::Duration timeout);
  // Keeps a "udp" proxy's work connection in place until the proxy or its session ends;
  // first_ended, when set, runs once the first one has ended or could not be had.
  static void keepUDPWorkConn(std::weak_ptr<Edge> weak, std::shared_ptr<Proxy> p,
                              std::function<void()> first_ended);

  std::shared_ptr<Server> srv_;
  std::shared_ptr<base::net::Listener> http_;
  std::string http_addr_;
  std::mutex mu_;
  EdgeFaults faults_;
  NewProxyCheck new_proxy_check_;
  ProxyClosed proxy_closed_;
  std::string subdomain_host_{kDefaultSubdomainHost};
  // Requests of a load-balancer group go round-robin over its members.
  std::map<std::string, size_t> group_turns_;
  std::map<std::string, std::shared_ptr<Proxy>> proxies_;
  std::map<std::string, base::Chan<std::shared_ptr<Pending>>> pools_;
  std::map<std::string, std::weak_ptr<ControlSession>> sessions_;
  std::vector<size_t> new_proxy_sizes_;
  std::vector<std::string> visitor_conn_names_;
  std::vector<std::string> visitor_conn_errors_;
  int retried_ = 0;
  std::vector<std::weak_ptr<base::net::Conn>> conns_;
  bool stopped_ = false;
};

}  // namespace standin::tunnelserver
