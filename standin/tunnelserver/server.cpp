/*
 * Accepts client connections over TCP, KCP or QUIC, unwraps TLS, WebSocket and yamux, and answers
 * logins and work connections in two wire versions, with faults and handlers that a test can set.
 * Listener tasks hand connections or QUIC streams to ServeConn; serveStream tells the versions
 * apart, and an accepted login goes on to runControl, which reads control messages until the
 * session ends. Work connections are matched to their session by run ID through sessions_. The
 * tasks share the server's state under mu_; handlers are copied under that lock and called without
 * it. Stop closes what is open and waits for the tasks.
 */
#include "standin/tunnelserver/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/crypto.h"
#include "base/format.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/sync.h"
#include "testsupport/lossy_packet_conn.h"
#include "testsupport/test_ca.h"
#include "tunnel/auth/auth.h"
#include "tunnel/msg/v2_read_writer.h"
#include "tunnel/proto/wire/wire.h"
#include "tunnel/transport/kcp/kcp.h"
#include "tunnel/transport/websocket/websocket.h"
#include "tunnel/transport/yamux/yamux.h"
#include "tunnel/util/crypto/crypto.h"
#include "tunnel/util/net/wrappers.h"
#include "tunnel/util/util.h"

namespace standin::tunnelserver {

namespace {

namespace wire = tunnel::proto::wire;
namespace yamux = tunnel::transport::yamux;
namespace tcrypto = tunnel::util::crypto;

// A client may send this byte ahead of its TLS handshake. tlsStage drops it, since the TLS layer
// must not see it, and then starts TLS whatever follows.
constexpr uint8_t kTLSFirstByte = 0x17;
constexpr uint8_t kTLSHandshakeRecord = 0x16;
constexpr uint32_t kMuxMaxStreamWindow = 6 * 1024 * 1024;
// The client spec whose control stream stays in the clear.
constexpr std::string_view kSSHTunnel = "ssh-tunnel";

// Takes the byte off the connection for good. A caller that only wants to look at it must put it
// back with WithPrefix, or the next layer starts one byte late.
base::Result<uint8_t> readByte(base::net::Conn& conn) {
  uint8_t b = 0;
  auto n = conn.Read(std::span<uint8_t>(&b, 1));
  if (!n) return std::unexpected(n.error());
  return b;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// ---- ControlSession ----

ControlSession::ControlSession(std::string run_id, int wire_version,
                               std::shared_ptr<base::net::Conn> stream,
                               std::shared_ptr<msg::ReadWriter> rw,
                               std::shared_ptr<yamux::Session> mux)
    : run_id_(std::move(run_id)),
      wire_version_(wire_version),
      stream_(std::move(stream)),
      rw_(std::move(rw)),
      mux_(std::move(mux)) {
  // The two halves of one context: runControl calls finish_ when its read loop is over, and
  // workConn uses the done side to refuse a session that has ended but is still in the map.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  done_ = ctx;
  finish_ = cancel;
}

// Answers from runControl and calls from a test share rw_, so writes take turns here. The lock is
// separate from mu_, so a write that blocks does not hold up Received or ClosedProxies.
base::Error ControlSession::Send(const msg::Message& m) {
  std::lock_guard lock(write_mu_);
  return rw_->WriteMsg(m);
}

// Works only for a session that came over yamux; mux_ is null for a login on a bare connection or
// a QUIC stream. Code 0 sends the plain notice, any other code goes out through CloseWithGoAway.
base::Error ControlSession::GoAway(uint32_t code) {
  if (!mux_) return base::NewError("the control stream is not multiplexed");
  if (code == 0) return mux_->GoAway();
  return mux_->CloseWithGoAway(code);
}

// Closes the raw stream beneath any cipher. That makes the pending read in runControl fail, and
// runControl then does the cleanup, so the session may stay registered for a moment after this
// returns.
void ControlSession::Close() { (void)stream_->Close(); }

// The whole history so far, as a copy; calling it uses nothing up. NextMessage draws on a separate
// queue that gets the same messages, so reading one does not shorten the other.
std::vector<msg::Message> ControlSession::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

base::Result<msg::Message> ControlSession::NextMessage(base::Duration timeout) {
  return inbox_.RecvTimeout(timeout);
}

std::vector<std::string> ControlSession::ClosedProxies() {
  std::lock_guard lock(mu_);
  return closed_proxies_;
}

// ---- Server ----

Server::Server(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()) {
  // SetFaults replaces this copy. options_ itself is not changed after construction, which is why
  // other methods read the token and the scopes without taking mu_.
  faults_ = options_.faults;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

// Does nothing more if Stop has already run, because stopped_ makes a second call return at once.
Server::~Server() { Stop(); }

base::Result<std::shared_ptr<Server>> Server::Start(Options options) {
  // A certificate without its key, or a key without its certificate, counts as none: both are
  // replaced by a pair from a new CA, whose certificate goes into ca_pem. A client that checks
  // names must then dial one of the three names issued below.
  if (options.cert_pem.empty() || options.key_pem.empty()) {
    testsupport::TestCA ca("zarn stand-in tunnel CA");
    testsupport::TestCert leaf = ca.Issue({"127.0.0.1", "localhost", "::1"});
    options.cert_pem = leaf.CertPEM;
    options.key_pem = leaf.KeyPEM;
    options.ca_pem = ca.CertPEM();
  }
  base::net::TLSConfig tls;
  tls.CertPEM = options.cert_pem;
  tls.KeyPEM = options.key_pem;
  tls.ClientCAPEM = options.client_ca_pem;
  // Built before options is moved into the server, so a bad certificate or key makes Start fail
  // without a Server ever existing.
  auto ctx = base::net::TLSContext::NewServer(tls);
  if (!ctx) return std::unexpected(base::Errorf("tunnel server: tls: %w", ctx.error()));
  std::shared_ptr<Server> srv(new Server(std::move(options)));
  srv->tls_ctx_ = *ctx;
  return srv;
}

// Returns the address actually bound, so a caller that asked for port 0 learns the real port. The
// UDP transports, if asked for, answer at that same address.
base::Result<std::string> Server::Listen(const ListenOptions& options) {
  // KCP and QUIC listen on UDP at the TCP listener's port. With a port of the system's choice
  // that port may already be taken on UDP by another program: choose again, a few times.
  if (options.kcp && options.quic) {
    return std::unexpected(base::NewError("tunnel server: kcp and quic cannot share one UDP port"));
  }
  const bool wantsUDP = options.kcp || options.quic;
  base::Result<std::shared_ptr<base::net::Listener>> l;
  std::shared_ptr<base::net::UDPConn> udp;
  for (int attempt = 0;; ++attempt) {
    l = base::net::Listen("tcp", options.address);
    if (!l) return std::unexpected(l.error());
    if (!wantsUDP) break;
    // The listener's own address is used, not options.address: with port 0 the latter would give
    // UDP a different port from TCP.
    auto sock = base::net::ListenUDP("udp", (*l)->Addr().String());
    if (sock) {
      udp = *sock;
      break;
    }
    (void)(*l)->Close();
    const bool chosenPort = options.address.ends_with(":0");
    if (!chosenPort || base::ErrnoOf(sock.error()) != EADDRINUSE || attempt == 20) {
      return std::unexpected(sock.error());
    }
  }
  {
    // Stop sets stopped_ and takes the list under this same lock. So either Stop finds the new
    // listener in the list and closes it, or this check sees stopped_ and closes it here.
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)(*l)->Close();
      return std::unexpected(base::NewError("tunnel server: stopped"));
    }
    listeners_.push_back(*l);
  }
  tasks_.Go("tunnel-accept", [this, l = *l, options] { acceptLoop(l, options); });
  std::string addr = (*l)->Addr().String();
  if (options.kcp) {
    (void)udp->SetReadBuffer(4 << 20);
    (void)udp->SetWriteBuffer(4 << 20);
    std::shared_ptr<base::net::PacketConn> pconn = udp;
    // The lossy layer sits between KCP and the socket, so KCP has to recover from the drops
    // itself. The seed is passed along with the drop rate.
    if (options.kcp_loss > 0) {
      pconn = std::make_shared<testsupport::LossyPacketConn>(
          pconn, testsupport::LossOptions{.drop = options.kcp_loss, .seed = options.kcp_loss_seed});
    }
    auto kl = tunnel::transport::kcp::NewListener(std::move(pconn), tunnel::transport::kcp::Options{});
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        (void)kl->Close();
        return std::unexpected(base::NewError("tunnel server: stopped"));
      }
      // Kept in the same list as the TCP listener, so Stop closes both and each accept loop ends
      // the same way.
      listeners_.push_back(kl);
    }
    tasks_.Go("tunnel-accept-kcp", [this, kl, options] { acceptLoop(kl, options); });
  }
  if (options.quic) {
    if (base::Error err = listenQUIC(udp, options)) return std::unexpected(err);
  }
  return addr;
}

// Takes over the UDP socket and closes it if QUIC cannot start on it. The certificate comes from
// options_, where Start has already filled in a generated one if none was given.
base::Error Server::listenQUIC(std::shared_ptr<base::net::PacketConn> pc, const ListenOptions& options) {
  base::net::TLSConfig tls;
  tls.CertPEM = options_.cert_pem;
  tls.KeyPEM = options_.key_pem;
  tls.ClientCAPEM = options_.client_ca_pem;
  auto ql = tunnel::transport::quic::Listen(pc, tls, tunnel::transport::quic::Config{});
  if (!ql) {
    (void)pc->Close();
    return ql.error();
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)(*ql)->Close();
      return base::NewError("tunnel server: stopped");
    }
    quic_listeners_.push_back(*ql);
  }
  // QUIC brings its own encryption, so its streams are served with the TLS and WebSocket stages
  // off. Otherwise tlsStage would look for a second handshake inside each stream.
  ListenOptions plain = options;
  plain.tls = TLSMode::kPlain;
  plain.websocket = false;
  plain.quic = false;
  // One task accepts connections, each connection gets a task that accepts its streams, and each
  // stream gets a task of its own. The two accepting loops wait on stop_ctx_, so cancelling it in
  // Stop lets them return.
  tasks_.Go("tunnel-quic-accept", [this, ql = *ql, plain] {
    for (;;) {
      auto conn = ql->Accept(stop_ctx_);
      if (!conn) return;
      tasks_.Go("tunnel-quic-conn", [this, conn = *conn, plain] {
        for (;;) {
          // A failure here means the connection is over; its error text is what WaitQUICEnd hands
          // to a test.
          auto stream = conn->AcceptStream(stop_ctx_);
          if (!stream) {
            (void)quic_ends_.TrySend(stream.error().Message());
            return;
          }
          std::shared_ptr<base::net::Conn> c = *stream;
          track(c);
          tasks_.Go("tunnel-conn", [this, c, plain] { ServeConn(c, plain); });
        }
      });
    }
  });
  return {};
}

// Must not be called from a handler that runs on one of the server's tasks: the final wait would
// then wait for the caller itself. A second call returns at once, even if the first is still
// waiting.
void Server::Stop() {
  std::vector<std::shared_ptr<base::net::Listener>> listeners;
  std::vector<std::shared_ptr<tunnel::transport::quic::Listener>> quic_listeners;
  std::vector<std::weak_ptr<base::net::Conn>> conns;
  std::vector<std::weak_ptr<yamux::Session>> muxes;
  std::map<std::string, std::shared_ptr<ControlSession>> sessions;
  {
    // Everything is moved out under the lock and closed after it is released. Tasks that are
    // ending need mu_ to record results and remove their sessions, so holding it through the final
    // wait would hang.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    listeners.swap(listeners_);
    quic_listeners.swap(quic_listeners_);
    conns.swap(conns_);
    muxes.swap(muxes_);
    sessions.swap(sessions_);
  }
  // Wakes work connections that are waiting for a session to be registered; without this they
  // could hold up the final wait for as long as five seconds.
  session_added_.notify_all();
  // Cancelled before the listeners close, so that an accept loop whose Accept fails finds
  // stop_ctx_ done and returns instead of trying again.
  stop_();
  for (auto& l : listeners) (void)l->Close();
  for (auto& l : quic_listeners) (void)l->Close();
  for (auto& [id, s] : sessions) s->Close();
  for (auto& w : muxes) {
    if (auto m = w.lock()) (void)m->Close();
  }
  for (auto& w : conns) {
    if (auto c = w.lock()) (void)c->Close();
  }
  session_ch_.Close();
  work_ch_.Close();
  // Has to come last: many tasks sit in a blocking read and end only because their connection was
  // closed above.
  tasks_.Wait();
}

// Replaces the whole set. A login in progress keeps the copy it took after reading the Login
// message, while runControl fetches a fresh copy for each message, so a change also reaches
// sessions already running.
void Server::SetFaults(Faults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
}

Faults Server::GetFaults() {
  std::lock_guard lock(mu_);
  return faults_;
}

// The stored response is sent exactly as given in place of the default, including its own
// ProxyName, which is not filled in from the key.
void Server::SetNewProxyResp(const std::string& proxy_name, msg::NewProxyResp resp) {
  std::lock_guard lock(mu_);
  proxy_resps_[proxy_name] = std::move(resp);
}

void Server::SetStartWorkConn(msg::StartWorkConn start) {
  std::lock_guard lock(mu_);
  start_work_conn_ = std::move(start);
}

// The handler sees each control message before the built-in answers. Returning true means it has
// dealt with the message, and no Ping or NewProxy answer is sent for it.
void Server::SetControlHandler(ControlHandler h) {
  std::lock_guard lock(mu_);
  control_handler_ = std::move(h);
}

// Returning true hands the stream to the handler for good: no StartWorkConn is written and
// WaitWorkConn does not see it. Returning false leaves the usual course in place.
void Server::SetWorkConnHandler(WorkConnHandler h) {
  std::lock_guard lock(mu_);
  work_conn_handler_ = std::move(h);
}

// Runs once the session is marked done and its own entry is gone from the map, so Session no
// longer returns it for that run ID.
void Server::SetSessionEndHandler(SessionEndHandler h) {
  std::lock_guard lock(mu_);
  session_end_handler_ = std::move(h);
}

void Server::SetStreamHandler(StreamHandler h) {
  std::lock_guard lock(mu_);
  stream_handler_ = std::move(h);
}

base::Result<std::shared_ptr<ControlSession>> Server::WaitSession(base::Duration timeout) {
  return session_ch_.RecvTimeout(timeout);
}

std::shared_ptr<ControlSession> Server::Session(const std::string& run_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(run_id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Yields only work connections that passed the checks, were not taken by a handler and have
// already been sent StartWorkConn. The receiver can use the stream for user traffic straight away.
base::Result<WorkConn> Server::WaitWorkConn(base::Duration timeout) {
  return work_ch_.RecvTimeout(timeout);
}

std::vector<LoginRecord> Server::Logins() {
  std::lock_guard lock(mu_);
  return logins_;
}

base::Result<std::string> Server::WaitQUICEnd(base::Duration timeout) {
  return quic_ends_.RecvTimeout(timeout);
}

std::vector<ConnInfo> Server::Connections() {
  std::lock_guard lock(mu_);
  return conn_infos_;
}

std::vector<std::string> Server::Rejections() {
  std::lock_guard lock(mu_);
  return rejections_;
}

// Sessions and queued items stay. Clearing logins_ has a side effect: workConn looks there to
// decide whether to wait for a session, so a work connection that races a login from before the
// reset is refused at once.
void Server::ResetRecords() {
  std::lock_guard lock(mu_);
  logins_.clear();
  conn_infos_.clear();
  rejections_.clear();
}

void Server::reject(std::string why) {
  std::lock_guard lock(mu_);
  rejections_.push_back(std::move(why));
}

// Sleeps on clock_, so a test that supplied its own clock controls the wait, and Stop cuts it
// short through stop_ctx_.
void Server::delay() {
  base::Duration d = GetFaults().answer_delay;
  if (d > base::Duration{}) (void)clock_.Sleep(stop_ctx_, d);
}

// Only weak references are kept, so tracking does not prolong a connection's life, and expired
// entries are dropped on each call to keep the list from growing. A connection that arrives after
// Stop took the list is closed here, since nothing else would close it.
void Server::track(const std::shared_ptr<base::net::Conn>& conn) {
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
    if (!stopped) {
      std::erase_if(conns_, [](const std::weak_ptr<base::net::Conn>& w) { return w.expired(); });
      conns_.push_back(conn);
    }
  }
  if (stopped) (void)conn->Close();
}

// Keeps reading and throwing away the input, so the client sees an open connection that gives no
// answer. It ends when the client hangs up or Stop closes the connection.
void Server::holdSilently(const std::shared_ptr<base::net::Conn>& conn) {
  std::vector<uint8_t> buf(4096);
  while (conn->Read(buf)) {
  }
  (void)conn->Close();
}

void Server::acceptLoop(std::shared_ptr<base::net::Listener> l, ListenOptions options) {
  for (;;) {
    auto conn = l->Accept();
    if (!conn) {
      // A closed listener or a stopping server ends the loop; after any other error it goes on, so
      // one failed accept does not end listening.
      if (stop_ctx_.Err()) return;
      if (base::Is(conn.error(), base::ErrClosed)) return;
      continue;
    }
    track(*conn);
    tasks_.Go("tunnel-conn", [this, c = *conn, options] { ServeConn(c, options); });
  }
}

// The TLS stage of a connection: TLS when mode asks for it (kAny: when the first byte is 0x17 or
// a handshake record's), after a first byte 0x17 if there is one. Null when the connection ended
// or failed; then it is closed.
std::shared_ptr<base::net::Conn> Server::tlsStage(std::shared_ptr<base::net::Conn> c, TLSMode mode,
                                                  ConnInfo& info) {
  // Returns before reading anything, so the next stage still finds the first byte in place.
  if (mode == TLSMode::kPlain) return c;
  auto first = readByte(*c);
  if (!first) {
    (void)c->Close();
    return nullptr;
  }
  std::string prefix;
  bool tls = true;
  if (*first == kTLSFirstByte) {
    info.first_byte_0x17 = true;
  } else {
    prefix.push_back(static_cast<char>(*first));
    // In kAny mode a first byte 0x16 is put back and TLS starts, while 0x00 is put back and the
    // connection stays plain. In kTLS mode TLS starts in both cases, and a client that does not
    // speak it fails in the handshake.
    tls = mode == TLSMode::kTLS || *first == kTLSHandshakeRecord;
  }
  c = tunnel::util::net::WithPrefix(std::move(c), std::move(prefix));
  if (!tls) return c;
  info.tls = true;
  return base::net::TLSServer(std::move(c), tls_ctx_);
}

void Server::ServeConn(std::shared_ptr<base::net::Conn> conn, const ListenOptions& options) {
  ConnInfo info{.remote_addr = conn->RemoteAddr().String(),
                .local_addr = conn->LocalAddr().String()};
  // Stores a copy of info as it stands, so it is called once on each path, after the last field
  // that path sets. On the multiplexed path it runs before the stream loop, so a test sees the
  // connection while it is still open.
  auto record = [&] {
    std::lock_guard lock(mu_);
    conn_infos_.push_back(info);
  };
  if (GetFaults().silent_after_accept) {
    record();
    holdSilently(conn);
    return;
  }

  std::shared_ptr<base::net::Conn> c = conn;
  if (!options.websocket) {
    c = tlsStage(std::move(c), options.tls, info);
  } else {
    // "wss" runs the WebSocket inside TLS; "websocket" with TLS runs TLS inside the WebSocket.
    if (options.tls != TLSMode::kPlain) c = tlsStage(std::move(c), TLSMode::kTLS, info);
    if (c) {
      auto ws = tunnel::transport::websocket::ServerHandshake(stop_ctx_, c, {});
      if (!ws) {
        reject(base::Sprintf("websocket: %v", ws.error()));
        (void)c->Close();
        // A null c leads to the shared exit below, which still records the connection even though
        // the handshake failed.
        c = nullptr;
      } else {
        info.websocket = true;
        // The client decides whether TLS runs inside the WebSocket, so the first byte is examined
        // here even when an outer TLS layer was already removed.
        c = tlsStage(*ws, TLSMode::kAny, info);
      }
    }
  }
  if (!c) {
    record();
    return;
  }

  auto first = readByte(*c);
  if (!first) {
    record();
    (void)c->Close();
    return;
  }
  // The byte was only read to choose between yamux, whose frames start with version 0, and a bare
  // stream. Both readers need it back as the start of their first header.
  c = tunnel::util::net::WithPrefix(c, std::string(1, static_cast<char>(*first)));
  track(c);
  if (*first != 0) {
    record();
    // With a null multiplexer the connection carries just this one stream, and GoAway on a
    // resulting session reports an error.
    serveStream(c, nullptr);
    return;
  }

  info.mux = true;
  record();
  yamux::Config cfg;
  cfg.MaxStreamWindowSize = kMuxMaxStreamWindow;
  auto session = yamux::Server(c, cfg);
  if (!session) {
    reject(base::Sprintf("yamux: %v", session.error()));
    (void)c->Close();
    return;
  }
  std::shared_ptr<yamux::Session> mux = *session;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)mux->Close();
      return;
    }
    std::erase_if(muxes_, [](const std::weak_ptr<yamux::Session>& w) { return w.expired(); });
    muxes_.push_back(mux);
  }
  bool first_stream = true;
  for (;;) {
    auto stream = mux->AcceptStream(stop_ctx_);
    if (!stream) break;
    // The first stream is let through even with the fault on, so a client can still log in over it
    // and only its later streams are reset. The fault is read again for each stream and can be
    // switched on in mid-session.
    if (!first_stream && GetFaults().refuse_streams) {
      (void)(*stream)->Reset();
      continue;
    }
    first_stream = false;
    // Streams come with each user's work connection: served on a waiting thread when there is
    // one.
    tasks_.Add(1);
    // Capturing mux keeps the yamux session object alive for as long as one of its streams is
    // being served, even after the loop here has ended.
    std::function<void()> serve = [this, s = *stream, mux] {
      std::shared_ptr<base::net::Conn> conn = s;
      serveStream(conn, mux);
    };
    if (base::TryGoPooled("tunnel-stream", [this, serve]() mutable {
          serve();
          serve = nullptr;  // what it captured goes before the waiter is told
          tasks_.Done();
        })) {
      (void)(*stream)->Close();
      // The task was not started, so its own Done will not run. The count added above is given
      // back here, or Stop would wait for ever.
      tasks_.Done();
    }
  }
  (void)mux->Close();
}

void Server::serveStream(std::shared_ptr<base::net::Conn> stream,
                         std::shared_ptr<yamux::Session> mux) {
  auto first = readByte(*stream);
  if (!first) {
    (void)stream->Close();
    return;
  }
  // The first byte alone decides the version. Once it matches the magic there is no way back to
  // version 1: if the other six bytes differ, the stream is refused.
  if (*first == static_cast<uint8_t>(wire::kMagic[0])) {
    uint8_t rest[6];
    if (base::Error err = base::net::ReadFull(*stream, rest)) {
      reject(base::Sprintf("read magic: %v", err));
      (void)stream->Close();
      return;
    }
    if (std::memcmp(rest, wire::kMagic.data() + 1, sizeof rest) != 0) {
      reject("bad magic");
      (void)stream->Close();
      return;
    }
    loginV2(stream, mux);
    return;
  }

  // In version 1 the byte just read belongs to the first message, so it goes back in front before
  // ReadMsg.
  auto c = tunnel::util::net::WithPrefix(stream, std::string(1, static_cast<char>(*first)));
  auto m = msg::ReadMsg(*c);
  if (!m) {
    reject(base::Sprintf("read first message: %v", m.error()));
    (void)c->Close();
    return;
  }
  if (auto* login = std::get_if<msg::Login>(&*m)) {
    loginV1(c, std::move(*login), mux);
    return;
  }
  if (auto* nwc = std::get_if<msg::NewWorkConn>(&*m)) {
    auto rw = msg::NewV1ReadWriter(*c, *c);
    workConn(c, rw, *nwc, 1);
    return;
  }
  otherStream(*m, msg::NewConn(c, nullptr));
}

// The handler receives the connection along with the message already read from it, and from then
// on has to close it. With no handler set, the stream counts as a rejection.
void Server::otherStream(const msg::Message& first, std::shared_ptr<msg::Conn> conn) {
  StreamHandler h;
  {
    std::lock_guard lock(mu_);
    h = stream_handler_;
  }
  if (!h) {
    reject("unexpected first message");
    (void)conn->Close();
    return;
  }
  h(first, std::move(conn));
}

base::Error Server::checkLogin(const msg::Login& login) {
  tunnel::auth::TokenAuthSetterVerifier verifier(options_.auth_scopes, options_.token);
  return verifier.VerifyLogin(login);
}

// A client that names a run ID keeps it, so one that reconnects can take up its old identity. The
// fixed ID is used only if no random one can be made.
std::string Server::assignRunID(const std::string& asked) {
  if (!asked.empty()) return asked;
  return tunnel::util::RandID().value_or("standinrunid0000");
}

void Server::loginV1(std::shared_ptr<base::net::Conn> stream, msg::Login login,
                     std::shared_ptr<yamux::Session> mux) {
  Faults faults = GetFaults();
  LoginRecord rec{.login = login, .wire_version = 1, .run_id = (faults.answer_run_id.empty() ? assignRunID(login.RunID) : faults.answer_run_id)};
  {
    std::lock_guard lock(mu_);
    // Stored before the answer goes out, and even if the login is then refused. workConn depends
    // on this: a client may open a work connection as soon as it has the answer, and the record
    // tells workConn that a session may be on its way.
    logins_.push_back(rec);
  }
  if (faults.silent_after_login) {
    holdSilently(stream);
    return;
  }
  msg::LoginResp resp{.Version = std::string(tunnel::util::kVersion), .RunID = rec.run_id};
  if (base::Error err = checkLogin(login)) resp.Error = err.Message();
  // The fault wins over the real check, so a login with the right token can be refused with a
  // chosen text.
  if (!faults.login_error.empty()) resp.Error = faults.login_error;
  delay();
  // A refusal is still written, so the client learns the reason, and then the stream is closed.
  // Only a refusal is added to the rejections; a failed write is not.
  if (base::Error err = msg::WriteMsg(*stream, resp); err || !resp.Error.empty()) {
    if (!resp.Error.empty()) reject("login refused: " + resp.Error);
    (void)stream->Close();
    return;
  }
  std::shared_ptr<base::net::Conn> control = stream;
  // The answer above went out in the clear; encryption keyed by the token starts only after it.
  // Wrapping the stream earlier would make the answer unreadable to the client.
  if (login.ClientSpec.Type != kSSHTunnel) {
    auto cipher = tcrypto::NewCryptoReadWriter(stream, base::BytesOf(options_.token));
    if (!cipher) {
      (void)stream->Close();
      return;
    }
    control = *cipher;
  }
  // The session gets both the raw stream, which Close uses, and the possibly encrypted reader and
  // writer, which carries its messages.
  auto session = std::make_shared<ControlSession>(rec.run_id, 1, stream,
                                                  msg::NewOwningReadWriter(control, "v1"), mux);
  session->user_ = login.User;
  session->pool_count_ = login.PoolCount;
  runControl(std::move(session));
}

void Server::loginV2(std::shared_ptr<base::net::Conn> stream, std::shared_ptr<yamux::Session> mux) {
  wire::Conn fc(*stream, *stream);
  auto frame = fc.ReadFrame();
  if (!frame) {
    reject(base::Sprintf("read first frame: %v", frame.error()));
    (void)stream->Close();
    return;
  }
  // A message with no hello before it is not a login: it opens a work connection or goes to the
  // stream handler. Login is accepted only after ClientHello.
  if (frame->Type == wire::FrameTypeMessage) {
    auto m = msg::DecodeV2MessageFrame(*frame);
    if (!m) {
      reject(base::Sprintf("decode first message: %v", m.error()));
      (void)stream->Close();
      return;
    }
    auto rw = msg::NewV2ReadWriterWithConn(fc);
    if (auto* nwc = std::get_if<msg::NewWorkConn>(&*m)) {
      workConn(stream, rw, *nwc, 2);
      return;
    }
    otherStream(*m, msg::NewConn(stream, msg::NewV2ReadWriter(*stream, *stream)));
    return;
  }
  if (frame->Type != wire::FrameTypeClientHello) {
    reject(base::Sprintf("unexpected first frame type %d", frame->Type));
    (void)stream->Close();
    return;
  }
  // Keeps the exact bytes received. They go into the transcript hash below, and encoding the
  // parsed hello again could give different bytes and so a different hash.
  const std::vector<uint8_t> helloPayload = frame->Payload;
  wire::ClientHello hello;
  if (base::Error err = wire::UnmarshalFrame(*frame, hello)) {
    reject(base::Sprintf("decode ClientHello: %v", err));
    (void)stream->Close();
    return;
  }
  auto rw = msg::NewV2ReadWriterWithConn(fc);
  msg::Login login;
  if (base::Error err = rw->ReadMsgInto(login)) {
    reject(base::Sprintf("read Login: %v", err));
    (void)stream->Close();
    return;
  }
  Faults faults = GetFaults();
  LoginRecord rec{.login = login,
                  .wire_version = 2,
                  .run_id = (faults.answer_run_id.empty() ? assignRunID(login.RunID) : faults.answer_run_id),
                  .client_hello_json = std::string(helloPayload.begin(), helloPayload.end())};
  {
    std::lock_guard lock(mu_);
    logins_.push_back(rec);
  }
  if (faults.silent_after_login) {
    holdSilently(stream);
    return;
  }

  wire::ServerHello sh;
  const auto& offered = hello.Capabilities.Crypto.Algorithms;
  // The fault comes first, then the server's option, then the first offered algorithm that is
  // supported: from an offer of A and B with only B supported, B is chosen. The first two are not
  // compared with the offer, so a test can select something the client never proposed.
  if (!faults.select_algorithm.empty()) {
    sh.Selected.Crypto.Algorithm = faults.select_algorithm;
  } else if (!options_.algorithm.empty()) {
    sh.Selected.Crypto.Algorithm = options_.algorithm;
  } else {
    for (const std::string& a : offered) {
      if (wire::IsSupportedAEADAlgorithm(a)) {
        sh.Selected.Crypto.Algorithm = a;
        break;
      }
    }
  }
  auto random = base::RandomBytes(faults.server_random_size);
  if (!random) {
    (void)stream->Close();
    return;
  }
  sh.Selected.Crypto.ServerRandom = std::move(*random);
  sh.Selected.Message.Codec =
      faults.select_codec.empty() ? std::string(wire::MessageCodecJSON) : faults.select_codec;
  if (faults.select_udp_codec) {
    sh.Selected.Message.UDPPacketCodec = *faults.select_udp_codec;
  } else if (options_.udp_codec_binary &&
             contains(hello.Capabilities.Message.UDPPacketCodecs, wire::UDPPacketCodecBinaryV1)) {
    sh.Selected.Message.UDPPacketCodec = std::string(wire::UDPPacketCodecBinaryV1);
  }
  sh.Error = faults.server_hello_error;
  // An error text set by the fault is kept; this one fills in only when there is neither an
  // algorithm nor an error yet.
  if (sh.Selected.Crypto.Algorithm.empty() && sh.Error.empty()) {
    sh.Error = "no supported crypto algorithm";
  }

  msg::LoginResp resp{.Version = std::string(tunnel::util::kVersion), .RunID = rec.run_id};
  if (base::Error err = checkLogin(login)) resp.Error = err.Message();
  if (!faults.login_error.empty()) resp.Error = faults.login_error;

  delay();
  // Sends the login answer where the client expects ServerHello, to test how it takes frames in
  // the wrong order.
  if (faults.message_frame_first) {
    (void)rw->WriteMsg(resp);
    (void)stream->Close();
    return;
  }
  auto shFrame = wire::NewJSONFrame(wire::FrameTypeServerHello, sh);
  // A ServerHello that carries an error is still written before the stream is closed, so the
  // client can read why. The LoginResp is then not sent.
  if (!shFrame || fc.WriteFrame(*shFrame) || !sh.Error.empty()) {
    if (!sh.Error.empty()) reject("hello refused: " + sh.Error);
    (void)stream->Close();
    return;
  }
  if (rw->WriteMsg(resp) || !resp.Error.empty()) {
    if (!resp.Error.empty()) reject("login refused: " + resp.Error);
    (void)stream->Close();
    return;
  }
  std::shared_ptr<base::net::Conn> control = stream;
  if (login.ClientSpec.Type != kSSHTunnel) {
    // Covers the hello payloads exactly as they crossed the wire, in the order client, server.
    // Both ends must hash the same bytes, so this uses the frame that was sent and not a new
    // encoding of sh.
    auto hash = wire::HashCryptoTranscript(helloPayload, shFrame->Payload);
    auto cipher = tcrypto::NewAEADCryptoReadWriter(stream, base::BytesOf(options_.token),
                                                   tcrypto::AEADRoleServer,
                                                   sh.Selected.Crypto.Algorithm, hash);
    if (!cipher) {
      reject(base::Sprintf("control cipher: %v", cipher.error()));
      (void)stream->Close();
      return;
    }
    control = *cipher;
  }
  auto session = std::make_shared<ControlSession>(rec.run_id, 2, stream,
                                                  msg::NewOwningReadWriter(control, "v2"), mux);
  session->udp_codec_ = sh.Selected.Message.UDPPacketCodec;
  session->user_ = login.User;
  session->pool_count_ = login.PoolCount;
  runControl(std::move(session));
}

void Server::workConn(std::shared_ptr<base::net::Conn> stream, std::shared_ptr<msg::ReadWriter> rw,
                      const msg::NewWorkConn& m, int wire_version) {
  msg::StartWorkConn start;
  bool live = false;
  {
    std::unique_lock lock(mu_);
    // A run ID whose login is answered but whose session is not registered yet gets a moment.
    const bool logging_in = std::any_of(logins_.begin(), logins_.end(),
                                        [&](const LoginRecord& r) { return r.run_id == m.RunID; });
    // The wait gives up mu_, so runControl can register the session meanwhile. A run ID with no
    // recorded login is not waited for, which lets a wrong ID be refused at once.
    if (logging_in) {
      session_added_.wait_for(lock, std::chrono::seconds(5),
                              [&] { return stopped_ || sessions_.contains(m.RunID); });
    }
    auto it = sessions_.find(m.RunID);
    // A session that is ending is marked done before it leaves the map, so finding an entry is not
    // enough.
    live = it != sessions_.end() && !it->second->Done().Ready();
    start = start_work_conn_;
  }
  if (!live) {
    reject("work connection for unknown run ID " + m.RunID);
    (void)stream->Close();
    return;
  }
  tunnel::auth::TokenAuthSetterVerifier verifier(options_.auth_scopes, options_.token);
  if (base::Error err = verifier.VerifyNewWorkConn(m)) {
    reject(base::Sprintf("work connection: %v", err));
    (void)stream->Close();
    return;
  }
  WorkConnHandler h;
  {
    std::lock_guard lock(mu_);
    h = work_conn_handler_;
  }
  if (h && h(m, stream, rw, wire_version)) return;
  if (base::Error err = rw->WriteMsg(start)) {
    (void)stream->Close();
    return;
  }
  // If the channel does not take the connection, nobody would ever receive it, so it is closed
  // here.
  if (work_ch_.TrySend(WorkConn{.request = m, .wire_version = wire_version, .conn = stream}) !=
      base::SendStatus::kSent) {
    (void)stream->Close();
  }
}

void Server::runControl(std::shared_ptr<ControlSession> session) {
  {
    std::lock_guard lock(mu_);
    // Stop has already emptied sessions_ by then, so a session added now would not be closed and
    // its read loop could keep Stop waiting.
    if (stopped_) {
      session->Close();
      return;
    }
    // A new login with the same run ID takes over the entry. The earlier session is not closed by
    // this and goes on until its own stream ends.
    sessions_[session->RunID()] = session;
  }
  session_added_.notify_all();
  (void)session_ch_.TrySend(session);
  tunnel::auth::TokenAuthSetterVerifier verifier(options_.auth_scopes, options_.token);
  int count = 0;
  for (;;) {
    auto m = session->rw_->ReadMsg();
    if (!m) break;
    ++count;
    {
      // The session's own lock, held just for the two lists; the server's mu_ is not held here, so
      // one session's messages do not hold up the others.
      std::lock_guard lock(session->mu_);
      session->received_.push_back(*m);
      if (auto* cp = std::get_if<msg::CloseProxy>(&*m)) {
        session->closed_proxies_.push_back(cp->ProxyName);
      }
    }
    (void)session->inbox_.TrySend(*m);
    Faults faults = GetFaults();
    ControlHandler h;
    {
      std::lock_guard lock(mu_);
      h = control_handler_;
    }
    if (h && h(*session, *m)) {
      // taken by the extension
    } else if (auto* ping = std::get_if<msg::Ping>(&*m)) {
      if (!faults.unanswered_ping) {
        msg::Pong pong;
        if (base::Error err = verifier.VerifyPing(*ping)) pong.Error = err.Message();
        delay();
        (void)session->Send(pong);
      }
    } else if (auto* np = std::get_if<msg::NewProxy>(&*m)) {
      msg::NewProxyResp resp{.ProxyName = np->ProxyName};
      {
        std::lock_guard lock(mu_);
        auto it = proxy_resps_.find(np->ProxyName);
        if (it != proxy_resps_.end()) resp = it->second;
      }
      delay();
      (void)session->Send(resp);
    }
    // The current message is counted and already answered when this is checked: with a value of 3
    // the third message still gets its reply and then the control stream closes. Zero turns the
    // fault off.
    if (faults.close_control_after > 0 && count >= faults.close_control_after) break;
  }
  session->Close();
  // Comes before the entry is removed, so a work connection that finds the session in between sees
  // it as done and is refused.
  session->finish_();
  session->inbox_.Close();
  SessionEndHandler ended;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session->RunID());
    // Removes the entry only if it is still this session's. After a reconnect under the same run
    // ID it belongs to the newer session, which must stay reachable.
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
    ended = session_end_handler_;
  }
  if (ended) ended(*session);
}

}  // namespace standin::tunnelserver
