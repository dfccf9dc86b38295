#include "standin/tunnelserver/edge.h"

#include <algorithm>
#include <set>
#include <span>
#include <tuple>

#include "base/backoff.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net/deadline.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "base/strings.h"
#include "tunnel/auth/auth.h"
#include "tunnel/msg/udp_packet_codec.h"
#include "tunnel/util/io/io.h"

namespace standin::tunnelserver {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr base::Duration kWorkConnWait = base::kSecond * 10;
// A "udp" proxy whose work connection ended asks for the next after a pause that doubles up to a
// second while connections end without carrying a message.
constexpr base::Backoff kUDPWorkConnBackoff{.Initial = base::kMillisecond * 5, .Max = base::kSecond};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The host of a Host header value, without its port, in lower case.
std::string hostOnly(std::string_view host) {
  if (auto hp = base::net::SplitHostPort(host)) return lower(hp->first);
  return lower(std::string(host));
}

std::pair<std::string, uint16_t> ipPort(const base::net::Addr* a) {
  if (const auto* t = dynamic_cast<const base::net::TCPAddr*>(a)) {
    return {t->AddrPort().Addr().String(), t->AddrPort().Port()};
  }
  return {"", 0};
}

// Accepts on l until it closes (or the edge is gone), handing each connection to serve on the
// accepting task; serve must not wait.
void acceptLoop(std::weak_ptr<Edge> weak, std::shared_ptr<base::net::Listener> l,
                std::function<void(Edge&, std::shared_ptr<base::net::Conn>)> serve) {
  base::Go("edge-accept", [weak, l, serve] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      auto self = weak.lock();
      if (!self) {
        (void)(*c)->Close();
        return;
      }
      serve(*self, *c);
    }
  });
}

// serve on a task of its own (a waiting thread when there is one), for connections whose serving
// waits (reads a request head, waits for a work connection).
void onTask(Edge& self, std::shared_ptr<base::net::Conn> c,
            std::function<void(Edge&, std::shared_ptr<base::net::Conn>)> serve) {
  if (base::TryGoPooled("edge-conn", [self = self.shared_from_this(), serve, c] { serve(*self, c); })) {
    (void)c->Close();
  }
}

// The answer to an HTTP request that the tunnel could not carry to the published app (no work
// connection came, or the tunnel client closed it before answering, as it does when the app does
// not accept its connection), as an edge gives it; then the user's connection is closed.
void badGateway(base::net::Conn& user) {
  constexpr std::string_view body = "502 Bad Gateway: the tunnel client could not reach the published app\n";
  (void)user.Write(base::Sprintf(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      body.size(), body));
  (void)user.Close();
}

// Says why a user's connection is closed or answered 502 without reaching the published app.
void userDropped(std::string_view why, const std::string& proxy, const base::Error& err) {
  base::log::Warn(std::string("edge: ") + std::string(why), {{"proxy", proxy}, base::log::Err(err)});
}

// Why the first read of an answer on a work connection brought nothing.
base::Error unanswered(const base::Result<size_t>& n) {
  return n ? base::Errorf("the tunnel client ended the request unanswered")
           : base::Errorf("the tunnel client did not answer: %s", n.error().Message());
}

// Copies from one stream to the other until either fails.
void copyAll(base::net::Conn& from, base::net::Conn& to, std::span<uint8_t> buf) {
  for (;;) {
    auto n = from.Read(buf);
    if (!n || to.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) return;
  }
}

}  // namespace

struct Edge::Proxy {
  std::string wire_name;
  std::string run_id;
  std::weak_ptr<ControlSession> session;
  msg::NewProxy m;
  std::shared_ptr<base::net::Listener> listener;
  std::string addr;
  std::shared_ptr<UDPRelay> relay;
};

// The datagram side of a "udp" proxy: its socket and its current work connection.
struct Edge::UDPRelay {
  UDPRelay() { std::tie(closed, cancel) = base::WithCancel(base::Background()); }

  std::shared_ptr<base::net::UDPConn> sock;
  // Ends when the relay is closed.
  base::Context closed;
  base::CancelFunc cancel;
  std::mutex mu;
  std::shared_ptr<base::net::Conn> conn;
  std::shared_ptr<msg::ReadWriter> rw;
  std::mutex write_mu;
  int pings = 0;
  int ended = 0;
  // Told when the current work connection ends (not one replaced by a newer one), with whether
  // it carried a message from the client.
  base::Chan<bool> current_ended{1};

  // Datagrams read and not yet written to the work connection, as a server queues them: the
  // socket is drained at once and the encoding and writing happen on a task of their own.
  static constexpr size_t kQueue = 1024;
  base::Chan<msg::UDPPacket> toClient{kQueue};

  void Close() {
    cancel();
    (void)sock->Close();
    std::lock_guard lock(mu);
    if (conn) (void)conn->Close();
  }
  // Datagrams from users go out on the current work connection (dropped without one, or when
  // the queue is full).
  void Run() {
    // Room for the datagrams that arrive while the reading task is off a core (the kernel caps
    // it at net.core.rmem_max).
    (void)sock->SetReadBuffer(4 << 20);
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto got = sock->ReadFrom(buf);
      if (!got) break;
      msg::UDPPacket packet{.Content = std::vector<uint8_t>(buf.begin(), buf.begin() + got->first),
                            .RemoteAddr = got->second};
      (void)toClient.TrySend(std::move(packet));
    }
    toClient.Close();
  }
  void Write() {
    while (auto packet = toClient.Recv()) {
      // The reader-writer only borrows its connection: the write holds both, or a connection
      // that ends meanwhile is destroyed under it.
      std::shared_ptr<base::net::Conn> c;
      std::shared_ptr<msg::ReadWriter> w;
      {
        std::lock_guard lock(mu);
        c = conn;
        w = rw;
      }
      if (!w) continue;
      std::lock_guard lock(write_mu);
      (void)w->WriteMsg(*packet);
    }
  }
  // Replies from the client are sent to the address they name until the connection ends.
  void Serve(std::shared_ptr<base::net::Conn> c, std::shared_ptr<msg::ReadWriter> r) {
    bool carried = false;
    for (;;) {
      auto m = r->ReadMsg();
      if (!m) break;
      carried = true;
      if (const auto* p = std::get_if<msg::UDPPacket>(&*m)) {
        if (p->RemoteAddr) (void)sock->WriteTo(p->Content, *p->RemoteAddr);
      } else if (std::holds_alternative<msg::Ping>(*m)) {
        std::lock_guard lock(mu);
        ++pings;
      }
    }
    (void)c->Close();
    std::lock_guard lock(mu);
    ++ended;
    if (conn == c) {
      conn = nullptr;
      rw = nullptr;
      (void)current_ended.TrySend(carried);
    }
  }
  // A newer work connection goes to the client, which drops the current one for it: that one's
  // end asks for no other.
  void Supersede() {
    std::lock_guard lock(mu);
    conn = nullptr;
    rw = nullptr;
  }
};

struct Edge::Pending {
  std::shared_ptr<base::net::Conn> stream;
  std::shared_ptr<msg::ReadWriter> rw;
  // Ready once the control session it came with has ended (a later login may take the run ID).
  base::DoneSignal session_done;
  // Taken from the session's pool: another is asked for once this one is started, so that the
  // user it serves does not wait behind the request.
  bool pooled = false;
};

base::Result<std::shared_ptr<Edge>> Edge::Attach(std::shared_ptr<Server> srv) {
  auto e = std::shared_ptr<Edge>(new Edge(srv));
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) return std::unexpected(l.error());
  e->http_ = *l;
  e->http_addr_ = (*l)->Addr().String();
  std::weak_ptr<Edge> weak = e;
  srv->SetControlHandler([weak](ControlSession& s, const msg::Message& m) {
    auto self = weak.lock();
    return self && self->onControl(s, m);
  });
  srv->SetWorkConnHandler([weak](const msg::NewWorkConn& m, std::shared_ptr<base::net::Conn> stream,
                                 std::shared_ptr<msg::ReadWriter> rw, int wire) {
    auto self = weak.lock();
    return self && self->onWorkConn(m, std::move(stream), std::move(rw), wire);
  });
  srv->SetStreamHandler([weak](const msg::Message& first, std::shared_ptr<msg::Conn> conn) {
    auto self = weak.lock();
    if (!self) {
      (void)conn->Close();
      return;
    }
    self->visitorConn(first, std::move(conn));
  });
  acceptLoop(weak, *l, [](Edge& self, std::shared_ptr<base::net::Conn> c) {
    onTask(self, std::move(c), [](Edge& e, std::shared_ptr<base::net::Conn> user) { e.serveHTTP(user); });
  });
  return e;
}

Edge::~Edge() { Stop(); }

void Edge::Stop() {
  std::vector<std::shared_ptr<base::net::Listener>> listeners;
  std::vector<std::weak_ptr<base::net::Conn>> conns;
  std::map<std::string, base::Chan<std::shared_ptr<Pending>>> pools;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (http_) listeners.push_back(http_);
    for (auto& [name, p] : proxies_) {
      if (p->listener) listeners.push_back(p->listener);
      if (p->relay) p->relay->Close();
    }
    proxies_.clear();
    conns.swap(conns_);
    pools.swap(pools_);
  }
  for (auto& l : listeners) (void)l->Close();
  for (auto& w : conns) {
    if (auto c = w.lock()) (void)c->Close();
  }
  for (auto& [id, ch] : pools) {
    ch.Close();
    while (auto p = ch.TryRecv()) {
      if (*p) (void)(*p)->stream->Close();
    }
  }
}

void Edge::track(const std::shared_ptr<base::net::Conn>& c) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    (void)c->Close();
    return;
  }
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  conns_.push_back(c);
}

void Edge::SetFaults(EdgeFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

void Edge::SetNewProxyCheck(NewProxyCheck check) {
  std::lock_guard lock(mu_);
  new_proxy_check_ = std::move(check);
}

void Edge::SetProxyClosed(ProxyClosed closed) {
  std::lock_guard lock(mu_);
  proxy_closed_ = std::move(closed);
}

void Edge::SetSubdomainHost(std::string domain) {
  std::lock_guard lock(mu_);
  subdomain_host_ = lower(std::move(domain));
}

std::vector<size_t> Edge::NewProxySizes() {
  std::lock_guard lock(mu_);
  return new_proxy_sizes_;
}

std::optional<std::string> Edge::ProxyAddr(const std::string& wire_name) {
  std::lock_guard lock(mu_);
  auto it = proxies_.find(wire_name);
  if (it == proxies_.end() || (!it->second->listener && !it->second->relay)) return std::nullopt;
  return it->second->addr;
}

std::vector<std::string> Edge::Proxies() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, p] : proxies_) out.push_back(name);
  return out;
}

void Edge::CloseControls() {
  std::vector<std::shared_ptr<ControlSession>> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : sessions_) {
      if (auto s = w.lock()) sessions.push_back(s);
    }
  }
  for (auto& s : sessions) s->Close();
}

base::Chan<std::shared_ptr<Edge::Pending>> Edge::pool(const std::string& run_id) {
  std::lock_guard lock(mu_);
  auto it = pools_.find(run_id);
  if (it == pools_.end()) it = pools_.emplace(run_id, base::Chan<std::shared_ptr<Pending>>(256)).first;
  return it->second;
}

size_t Edge::IdleWorkConns() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, ch] : pools_) n += ch.Len();
  return n;
}

int Edge::poolSize(const ControlSession& session) {
  // As a server does, a login cannot make it hold more than this many.
  constexpr int64_t kMaxPool = 100;
  std::optional<int> forced;
  {
    std::lock_guard lock(mu_);
    forced = faults_.pool_count;
  }
  return static_cast<int>(std::clamp<int64_t>(forced.value_or(session.PoolCount()), 0, kMaxPool));
}

bool Edge::onControl(ControlSession& session, const msg::Message& m) {
  if (const auto* np = std::get_if<msg::NewProxy>(&m)) {
    newProxy(session, *np);
    return true;
  }
  if (const auto* cp = std::get_if<msg::CloseProxy>(&m)) {
    closeProxy(cp->ProxyName);
    ProxyClosed closed;
    {
      std::lock_guard lock(mu_);
      closed = proxy_closed_;
    }
    if (closed) closed(session, cp->ProxyName);
    return true;
  }
  return false;
}

void Edge::newProxy(ControlSession& session, const msg::NewProxy& m) {
  EdgeFaults faults;
  NewProxyCheck check;
  bool first = false;
  std::shared_ptr<ControlSession> live = srv_->Session(session.RunID());
  {
    std::lock_guard lock(mu_);
    new_proxy_sizes_.push_back(msg::EncodedBodyLength(msg::Message(m)));
    faults = faults_;
    check = new_proxy_check_;
    // A login again under the same run ID is a new session, with a pool of its own.
    auto known = sessions_.find(session.RunID());
    first = known == sessions_.end() || known->second.lock() != live;
    if (live) sessions_[session.RunID()] = live;
  }
  if (faults.unanswered_new_proxy) return;
  msg::NewProxyResp resp{.ProxyName = m.ProxyName};
  if (!faults.refuse_new_proxy.empty()) {
    resp.Error = faults.refuse_new_proxy;
    (void)session.Send(resp);
    return;
  }
  if (check) {
    resp.Error = check(session, m);
    if (!resp.Error.empty()) {
      (void)session.Send(resp);
      return;
    }
  }
  closeProxy(m.ProxyName);
  auto p = std::make_shared<Proxy>();
  p->wire_name = m.ProxyName;
  p->run_id = session.RunID();
  p->session = live;
  p->m = m;
  if (m.ProxyType == "tcp") {
    auto l = base::net::Listen("tcp", base::Sprintf("127.0.0.1:%d", m.RemotePort));
    if (!l) {
      resp.Error = base::Sprintf("port unavailable: %v", l.error());
      (void)session.Send(resp);
      return;
    }
    p->listener = *l;
    p->addr = (*l)->Addr().String();
    resp.RemoteAddr = ":" + base::net::SplitHostPort(p->addr)->second;
    acceptLoop(weak_from_this(), *l, [p](Edge& self, std::shared_ptr<base::net::Conn> c) {
      self.acceptUser(p, std::move(c));
    });
  } else if (m.ProxyType == "http") {
    resp.RemoteAddr = "http://" + http_addr_;
  } else if (m.ProxyType == "udp") {
    auto sock = base::net::ListenUDP("udp", base::Sprintf("127.0.0.1:%d", m.RemotePort));
    if (!sock) {
      resp.Error = base::Sprintf("port unavailable: %v", sock.error());
      (void)session.Send(resp);
      return;
    }
    p->relay = std::make_shared<UDPRelay>();
    p->relay->sock = *sock;
    p->addr = (*sock)->LocalAddr().String();
    resp.RemoteAddr = ":" + base::net::SplitHostPort(p->addr)->second;
    base::Go("edge-udp", [relay = p->relay] { relay->Run(); });
    base::Go("edge-udp-writer", [relay = p->relay] { relay->Write(); });
  }
  {
    std::lock_guard lock(mu_);
    proxies_[p->wire_name] = p;
  }
  std::function<void()> answerLater;
  if (p->relay && faults.udp_resp_after_work_conn && live) {
    answerLater = [live, resp] { (void)live->Send(resp); };
  } else {
    (void)session.Send(resp);
  }
  if (p->relay) {
    base::Go("edge-udp-work",
             [weak = weak_from_this(), p, answerLater] { keepUDPWorkConn(weak, p, answerLater); });
  }
  if (first && live) {
    for (int i = poolSize(*live); i > 0; --i) (void)live->Send(msg::ReqWorkConn{});
  }
}

void Edge::closeProxy(const std::string& wire_name) {
  std::shared_ptr<Proxy> p;
  {
    std::lock_guard lock(mu_);
    auto it = proxies_.find(wire_name);
    if (it == proxies_.end()) return;
    p = it->second;
    proxies_.erase(it);
  }
  if (p->listener) (void)p->listener->Close();
  if (p->relay) p->relay->Close();
}

std::shared_ptr<Edge::Proxy> Edge::find(const std::string& wire_name) {
  std::lock_guard lock(mu_);
  auto it = proxies_.find(wire_name);
  return it == proxies_.end() ? nullptr : it->second;
}

base::Error Edge::attachUDPWorkConn(const std::shared_ptr<Proxy>& p, base::Duration timeout) {
  auto session = p->session.lock();
  if (!session || !p->relay) return base::Errorf("no udp proxy %s", p->wire_name);
  auto work = takeWorkConn(p, timeout);
  if (!work) return work.error();
  auto conn = startWorkConn(p, *work, nullptr, nullptr);
  if (!conn) return conn.error();
  auto rw = msg::NewUDPPacketReadWriter(**conn, **conn, session->WireVersion() == 2 ? "v2" : "v1",
                                        session->UDPPacketCodec());
  if (!rw) {
    (void)(*conn)->Close();
    return rw.error();
  }
  std::shared_ptr<base::net::Conn> old;
  {
    std::lock_guard lock(p->relay->mu);
    old = std::exchange(p->relay->conn, *conn);
    p->relay->rw = *rw;
  }
  if (old) (void)old->Close();
  base::Go("edge-udp-reader", [relay = p->relay, c = *conn, r = *rw] { relay->Serve(c, r); });
  return {};
}

// As a server does, a "udp" proxy asks for a work connection again whenever its current one ends:
// the client refuses one that reaches it before it has handled the proxy's NewProxyResp (the two
// travel on different streams, and a pooled connection is started at once), and without another
// every datagram would be dropped until the next login.
void Edge::keepUDPWorkConn(std::weak_ptr<Edge> weak, std::shared_ptr<Proxy> p,
                           std::function<void()> first_ended) {
  base::DoneSignal sessionDone;
  if (auto session = p->session.lock()) {
    sessionDone = session->Done();
  } else {
    if (first_ended) first_ended();
    return;
  }
  UDPRelay& relay = *p->relay;
  base::Duration pause;
  for (;;) {
    while (relay.current_ended.TryRecv()) {
    }
    base::Clock* clock = nullptr;
    base::Error err;
    {
      auto self = weak.lock();
      if (!self) return;
      clock = &self->srv_->GetClock();
      err = self->attachUDPWorkConn(p, kWorkConnWait);
    }
    bool carried = false;
    if (!err) {
      std::optional<bool> ended;
      if (base::Select(base::OnRecv(relay.current_ended, &ended), relay.closed.Done(),
                       sessionDone) != 0) {
        return;
      }
      carried = ended.value_or(false);
    }
    if (first_ended) std::exchange(first_ended, nullptr)();
    pause = kUDPWorkConnBackoff.Next(carried ? base::Duration() : pause);
    auto [paused, stop] = base::WithClockTimeout(relay.closed, *clock, pause);
    (void)base::Select(paused.Done(), sessionDone);
    stop();
    if (relay.closed.Err() || sessionDone.Ready()) return;
  }
}

base::Error Edge::RenewUDPWorkConn(const std::string& wire_name, base::Duration timeout) {
  auto p = find(wire_name);
  if (!p) return base::Errorf("no proxy %s", wire_name);
  return attachUDPWorkConn(p, timeout);
}

int Edge::UDPPings(const std::string& wire_name) {
  auto p = find(wire_name);
  if (!p || !p->relay) return 0;
  std::lock_guard lock(p->relay->mu);
  return p->relay->pings;
}

int Edge::UDPWorkConnsEnded(const std::string& wire_name) {
  auto p = find(wire_name);
  if (!p || !p->relay) return 0;
  std::lock_guard lock(p->relay->mu);
  return p->relay->ended;
}

bool Edge::onWorkConn(const msg::NewWorkConn& m, std::shared_ptr<base::net::Conn> stream,
                      std::shared_ptr<msg::ReadWriter> rw, int) {
  auto ch = pool(m.RunID);
  base::DoneSignal done;
  if (auto session = srv_->Session(m.RunID)) done = session->Done();
  if (ch.TrySend(std::make_shared<Pending>(Pending{stream, std::move(rw), done})) !=
      base::SendStatus::kSent) {
    (void)stream->Close();
  }
  return true;
}

std::shared_ptr<Edge::Pending> Edge::readyWorkConn(const std::shared_ptr<Proxy>& p) {
  auto ch = pool(p->run_id);
  // What waits in the pool is ready at once; one left by an ended session is let go.
  for (;;) {
    auto ready = ch.TryRecv();
    if (!ready || !*ready) return nullptr;
    if ((**ready).session_done.Ready()) {
      (void)(**ready).stream->Close();
      continue;
    }
    (**ready).pooled = true;
    return *ready;
  }
}

base::Result<std::shared_ptr<Edge::Pending>> Edge::takeWorkConn(const std::shared_ptr<Proxy>& p,
                                                                base::Duration timeout) {
  if (auto ready = readyWorkConn(p)) return ready;
  auto ch = pool(p->run_id);
  auto session = p->session.lock();
  if (!session) return std::unexpected(base::Errorf("no control session for %s", p->wire_name));
  if (auto err = session->Send(msg::ReqWorkConn{})) return std::unexpected(err);
  // A session that ends sends no work connection: waiting on stops with it, as a server's does.
  std::optional<std::shared_ptr<Pending>> got;
  switch (base::Select(base::OnRecv(ch, &got), session->Done(), base::After(timeout))) {
    case 0:
      if (!got || !*got) return std::unexpected(base::Error(base::ErrChanClosed));
      return *got;
    case 1:
      return std::unexpected(base::Errorf("control session of %s ended", p->wire_name));
    default:
      return std::unexpected(base::Error(base::ErrDeadlineExceeded));
  }
}

base::Result<std::shared_ptr<base::net::Conn>> Edge::startWorkConn(
    const std::shared_ptr<Proxy>& p, const std::shared_ptr<Pending>& work,
    const base::net::Addr* user, const base::net::Addr* listener) {
  EdgeFaults faults;
  {
    std::lock_guard lock(mu_);
    faults = faults_;
  }
  // A connection taken from the pool is replaced once its StartWorkConn is out (or held back).
  struct Refill {
    Edge& edge;
    const std::shared_ptr<Proxy>& p;
    bool pooled;
    ~Refill() {
      if (!pooled) return;
      auto session = p->session.lock();
      if (session && edge.poolSize(*session) > 0) (void)session->Send(msg::ReqWorkConn{});
    }
  } refill{*this, p, work->pooled};
  track(work->stream);
  if (faults.hold_start_work_conn) return std::unexpected(base::Errorf("StartWorkConn held back"));
  msg::StartWorkConn start{.ProxyName = p->wire_name};
  if (user != nullptr) {
    auto [src, sport] = ipPort(user);
    auto [dst, dport] = ipPort(listener);
    start.SrcAddr = src;
    start.SrcPort = sport;
    start.DstAddr = dst;
    start.DstPort = dport;
  }
  if (!faults.start_work_conn_error.empty()) {
    start.Error = faults.start_work_conn_error;
    (void)work->rw->WriteMsg(start);
    (void)work->stream->Close();
    return std::unexpected(base::Errorf("%s", start.Error));
  }
  if (auto err = work->rw->WriteMsg(start)) {
    (void)work->stream->Close();
    return std::unexpected(err);
  }
  std::shared_ptr<base::net::Conn> conn = work->stream;
  if (p->m.UseEncryption) {
    auto enc = tunnel::util::io::WithEncryption(conn, base::BytesOf(srv_->Token()));
    if (!enc) {
      (void)conn->Close();
      return std::unexpected(enc.error());
    }
    conn = *enc;
  }
  if (p->m.UseCompression) {
    auto cc = tunnel::util::io::WithCompressionFromPool(conn);
    conn = cc.Conn;  // destroying it hands the state back
  }
  return conn;
}

base::Result<std::shared_ptr<base::net::Conn>> Edge::openHTTPWorkConn(
    const std::shared_ptr<Proxy>& p, base::net::Conn& user, const std::string& head) {
  auto work = takeWorkConn(p, kWorkConnWait);
  if (!work) return std::unexpected(work.error());
  auto conn = startWorkConn(p, *work, &user.RemoteAddr(), &user.LocalAddr());
  if (!conn) return conn;
  if (base::Error err = (*conn)->Write(head)) {
    (void)(*conn)->Close();
    return std::unexpected(err);
  }
  return conn;
}

base::Result<std::shared_ptr<base::net::Conn>> Edge::OpenWorkConn(const std::string& wire_name,
                                                                  base::Duration timeout) {
  std::shared_ptr<Proxy> p;
  {
    std::lock_guard lock(mu_);
    auto it = proxies_.find(wire_name);
    if (it != proxies_.end()) p = it->second;
  }
  if (!p) return std::unexpected(base::Errorf("no proxy %s", wire_name));
  auto work = takeWorkConn(p, timeout);
  if (!work) return std::unexpected(work.error());
  if (p->relay) p->relay->Supersede();
  return startWorkConn(p, *work, nullptr, nullptr);
}

void Edge::acceptUser(std::shared_ptr<Proxy> p, std::shared_ptr<base::net::Conn> user) {
  bool hold;
  {
    std::lock_guard lock(mu_);
    hold = faults_.hold_start_work_conn;
  }
  // With a work connection ready, the user is spliced to it here and no task waits for either.
  auto ready = hold ? nullptr : readyWorkConn(p);
  if (!ready) {
    onTask(*this, std::move(user), [p](Edge& self, std::shared_ptr<base::net::Conn> c) {
      self.serveUser(p, std::move(c), "");
    });
    return;
  }
  track(user);
  serveWith(p, user, "", ready);
}

void Edge::serveUser(std::shared_ptr<Proxy> p, std::shared_ptr<base::net::Conn> user,
                     std::string head) {
  track(user);
  auto work = takeWorkConn(p, kWorkConnWait);
  if (!work) {
    userDropped("no work connection came; the user's connection is closed", p->wire_name,
                work.error());
    (void)user->Close();
    return;
  }
  serveWith(p, user, head, *work);
}

void Edge::serveWith(const std::shared_ptr<Proxy>& p, const std::shared_ptr<base::net::Conn>& user,
                     const std::string& head, const std::shared_ptr<Pending>& work) {
  auto conn = startWorkConn(p, work, &user->RemoteAddr(), &user->LocalAddr());
  if (!conn) {
    // A held StartWorkConn keeps the user waiting; any other failure ends the user's side.
    EdgeFaults faults;
    {
      std::lock_guard lock(mu_);
      faults = faults_;
    }
    if (!faults.hold_start_work_conn) {
      userDropped("the work connection could not start; the user's connection is closed",
                  p->wire_name, conn.error());
      (void)user->Close();
    }
    return;
  }
  if (!head.empty()) {
    if ((*conn)->Write(head)) {
      (void)user->Close();
      (void)(*conn)->Close();
      return;
    }
  }
  tunnel::util::io::JoinAsync(user, *conn, [](tunnel::util::io::JoinResult) {});
}

std::shared_ptr<Edge::Proxy> Edge::route(const std::string& host, const std::string& path) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Proxy>> best;
  size_t bestLen = 0;
  for (const auto& [name, p] : proxies_) {
    if (p->m.ProxyType != "http") continue;
    // A member whose control session has ended is not live.
    auto session = p->session.lock();
    if (!session || session->Done().Ready()) continue;
    bool hostMatch = !p->m.SubDomain.empty() &&
                     host == lower(p->m.SubDomain) + "." + subdomain_host_;
    for (const auto& d : p->m.CustomDomains) hostMatch = hostMatch || lower(d) == host;
    if (!hostMatch) continue;
    std::vector<std::string> locations = p->m.Locations;
    if (locations.empty()) locations.push_back("/");
    for (const auto& loc : locations) {
      if (!path.starts_with(loc)) continue;
      if (best.empty() || loc.size() > bestLen) {
        best = {p};
        bestLen = loc.size();
      } else if (loc.size() == bestLen && !p->m.Group.empty() &&
                 p->m.Group == best.front()->m.Group &&
                 p->m.GroupKey == best.front()->m.GroupKey) {
        best.push_back(p);
      }
    }
  }
  if (best.empty()) return nullptr;
  size_t& turn = group_turns_[best.front()->m.Group + "\n" + host];
  return best[turn++ % best.size()];
}

namespace {

// The request head with each of headers set: lines of the same name (in any case) replaced.
std::string setHeaders(const std::string& head, const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return head;
  size_t end = head.find("\r\n\r\n");
  size_t lineEnd = head.find("\r\n");
  std::string out = head.substr(0, lineEnd + 2);
  size_t pos = lineEnd + 2;
  while (pos < end + 2) {
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    bool replaced = colon != std::string::npos &&
                    std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
                      return lower(h.first) == lower(line.substr(0, colon));
                    });
    if (!replaced) out += line + "\r\n";
    pos = next + 2;
  }
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n" + head.substr(end + 4);
}

}  // namespace

void Edge::serveHTTP(std::shared_ptr<base::net::Conn> user) {
  track(user);
  (void)user->SetReadDeadline(base::net::DeadlineIn(base::kSecond * 10));
  std::string head;
  std::vector<uint8_t> buf(4096);
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHead) {
      (void)user->Close();
      return;
    }
    auto n = user->Read(buf);
    if (!n) {
      (void)user->Close();
      return;
    }
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)user->SetReadDeadline(base::Time());
  std::string path = "/";
  std::string host;
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  auto first = base::Split(requestLine, " ");
  if (first.size() >= 2) path = std::string(first[1]);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "host") {
      host = hostOnly(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
    pos = end + 2;
  }
  auto p = route(host, path);
  if (!p) {
    (void)user->Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    (void)user->Close();
    return;
  }
  const std::string lowerHead = lower(head.substr(0, head.find("\r\n\r\n")));
  bool hold;
  {
    std::lock_guard lock(mu_);
    hold = faults_.hold_start_work_conn;
  }
  if (hold) {
    serveUser(p, user, setHeaders(head, p->m.Headers));
  } else if (lowerHead.find("\r\ncontent-length:") == std::string::npos &&
             lowerHead.find("\r\ntransfer-encoding:") == std::string::npos) {
    serveHTTPRetrying(p, host, path, user, head);
  } else {
    serveHTTPWithBody(p, user, setHeaders(head, p->m.Headers));
  }
}

void Edge::serveHTTPWithBody(std::shared_ptr<Proxy> p, std::shared_ptr<base::net::Conn> user,
                             const std::string& head) {
  auto conn = openHTTPWorkConn(p, *user, head);
  if (!conn) {
    userDropped("the request did not reach the tunnel client; answered 502", p->wire_name,
                conn.error());
    badGateway(*user);
    return;
  }
  // The rest of the body goes on while the answer is awaited: the app may read all of it first.
  base::Go("edge-http-body", [user, conn = *conn] {
    std::vector<uint8_t> buf(32 * 1024);
    copyAll(*user, *conn, buf);
  });
  std::vector<uint8_t> buf(32 * 1024);
  auto n = (*conn)->Read(buf);
  if (!n || *n == 0) {
    userDropped("the request was not answered; answered 502", p->wire_name, unanswered(n));
    (void)(*conn)->Close();
    badGateway(*user);
    return;
  }
  if (!user->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) copyAll(**conn, *user, buf);
  (void)user->Close();
  (void)(*conn)->Close();
}

void Edge::serveHTTPRetrying(std::shared_ptr<Proxy> p, const std::string& host,
                             const std::string& path, std::shared_ptr<base::net::Conn> user,
                             const std::string& head) {
  std::set<Proxy*> tried;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    tried.insert(p.get());
    auto conn = openHTTPWorkConn(p, *user, setHeaders(head, p->m.Headers));
    base::Error why = conn ? base::Error() : conn.error();
    if (conn) {
      auto n = (*conn)->Read(buf);
      if (n && *n > 0) {
        if (user->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) {
          (void)user->Close();
          (void)(*conn)->Close();
          return;
        }
        (void)tunnel::util::io::Join(user, *conn);
        return;
      }
      (void)(*conn)->Close();
      why = unanswered(n);
    }
    userDropped("the request did not reach the app through this proxy", p->wire_name, why);
    // Another member of the group that was not tried yet, if any.
    std::shared_ptr<Proxy> next;
    for (size_t i = 0; i < 8 && !next; ++i) {
      auto q = route(host, path);
      if (q && !tried.contains(q.get())) next = q;
    }
    if (!next) {
      badGateway(*user);
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++retried_;
    }
    p = next;
  }
}

std::vector<std::string> Edge::VisitorConnNames() {
  std::lock_guard lock(mu_);
  return visitor_conn_names_;
}

std::vector<std::string> Edge::VisitorConnErrors() {
  std::lock_guard lock(mu_);
  return visitor_conn_errors_;
}

std::string Edge::checkVisitor(const msg::NewVisitorConn& m, const std::shared_ptr<Proxy>& p) {
  if (!p || (p->m.ProxyType != "stcp" && p->m.ProxyType != "sudp")) {
    return base::Sprintf("specified proxy [%s] not found", m.ProxyName);
  }
  const std::string want = tunnel::auth::GetAuthKey(p->m.Sk, m.Timestamp);
  if (!base::ConstantTimeEqual(base::BytesOf(want), base::BytesOf(m.SignKey))) {
    return base::Sprintf("authorization failed for proxy [%s]", m.ProxyName);
  }
  auto visitor = srv_->Session(m.RunID);
  auto owner = p->session.lock();
  if (!visitor || !owner) return base::Sprintf("no control session for visitor of [%s]", m.ProxyName);
  const std::string& user = visitor->User();
  bool allowed = user == owner->User();
  for (const auto& u : p->m.AllowUsers) allowed = allowed || u == "*" || u == user;
  if (!allowed) return base::Sprintf("proxy [%s] does not allow user [%s]", m.ProxyName, user);
  return "";
}

void Edge::visitorConn(const msg::Message& first, std::shared_ptr<msg::Conn> conn) {
  track(conn);
  const auto* m = std::get_if<msg::NewVisitorConn>(&first);
  if (m == nullptr) {
    (void)conn->Close();
    return;
  }
  EdgeFaults faults;
  {
    std::lock_guard lock(mu_);
    faults = faults_;
    visitor_conn_names_.push_back(m->ProxyName);
  }
  if (faults.unanswered_visitor_conn) {
    std::vector<uint8_t> buf(4096);
    while (conn->Read(buf)) {
    }
    (void)conn->Close();
    return;
  }
  auto p = find(m->ProxyName);
  std::string refusal = faults.refuse_visitor_conn.empty() ? checkVisitor(*m, p) : faults.refuse_visitor_conn;
  {
    std::lock_guard lock(mu_);
    visitor_conn_errors_.push_back(refusal);
  }
  if (conn->WriteMsg(msg::NewVisitorConnResp{.ProxyName = m->ProxyName, .Error = refusal}) || !refusal.empty() ||
      faults.close_visitor_after_answer) {
    (void)conn->Close();
    return;
  }
  std::shared_ptr<base::net::Conn> visitor = conn;
  if (m->UseEncryption) {
    auto enc = tunnel::util::io::WithEncryption(visitor, base::BytesOf(p->m.Sk));
    if (!enc) {
      (void)conn->Close();
      return;
    }
    visitor = *enc;
  }
  if (m->UseCompression) visitor = tunnel::util::io::WithCompressionFromPool(visitor).Conn;
  auto work = takeWorkConn(p, kWorkConnWait);
  if (!work) {
    (void)conn->Close();
    return;
  }
  auto proxySide = startWorkConn(p, *work, nullptr, nullptr);
  if (!proxySide) {
    (void)conn->Close();
    return;
  }
  (void)tunnel::util::io::Join(visitor, *proxySide);
}

int Edge::Retried() {
  std::lock_guard lock(mu_);
  return retried_;
}

}  // namespace standin::tunnelserver
