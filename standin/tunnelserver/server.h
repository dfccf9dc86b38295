// The stand-in's tunnel server: what the tunnel engine logs in to in tests.
//
//   standin::tunnelserver::Options opts{.token = "secret"};
//   auto srv = standin::tunnelserver::Server::Start(opts);
//   auto addr = (*srv)->Listen({.tls = TLSMode::kTLS});      // "127.0.0.1:PORT"
//   ... a client logs in with the CA of (*srv)->CACertPEM() ...
//   auto session = (*srv)->WaitSession(base::kSecond * 5);  // the logged-in control session
//   (void)(*session)->Send(msg::ReqWorkConn{});
//   auto work = (*srv)->WaitWorkConn(base::kSecond * 5);    // answered, then a plain Conn
//
// Every connection accepted runs a yamux server when its first byte is a yamux frame's, or is
// itself a stream otherwise. A stream's first bytes tell the login (version-1 Login, or the
// version-2 magic and a ClientHello) from a work connection (NewWorkConn in either version).
// After the login the control stream is enciphered as the client expects (left in the clear
// for a client spec of type "ssh-tunnel"); the server answers
// Ping with Pong and NewProxy from a table, records CloseProxy and every other message, and
// sends any message on demand. Fault switches (Faults) change what it answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"
#include "tunnel/msg/messages.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/transport/quic/quic.h"

namespace base::net {
class TLSContext;
}
namespace tunnel::transport::yamux {
class Session;
}

namespace standin::tunnelserver {

namespace msg = tunnel::msg;

// What the server does wrong on purpose. Changed with SetFaults; read when a connection or a
// message needs it.
struct Faults {
  // Accept connections and never read or answer.
  bool silent_after_accept = false;
  // Read the Login (and the ClientHello) and never answer.
  bool silent_after_login = false;
  // The LoginResp's error text.
  std::string login_error{};
  // The run ID answered to every login in place of the asked one.
  std::string answer_run_id{};
  // Version 2: the ServerHello's error text.
  std::string server_hello_error{};
  // Version 2: a message frame (type 16) in place of the ServerHello.
  bool message_frame_first = false;
  // Version 2: a bad selection in the ServerHello.
  std::string select_algorithm{};                 // an algorithm of this name, offered or not
  size_t server_random_size = 32;                 // 31 is one short
  std::string select_codec{};                     // the message codec ("json" when empty)
  std::optional<std::string> select_udp_codec{};  // the UDP packet codec, offered or not
  // Wait this long before each answer (ServerHello, LoginResp, Pong, NewProxyResp).
  base::Duration answer_delay{};
  // Read Ping and never answer it.
  bool unanswered_ping = false;
  // Close the control stream after reading this many messages past the login (0: never).
  int close_control_after = 0;
  // Reset every stream the client opens after the control stream.
  bool refuse_streams = false;
};

enum class TLSMode {
  kPlain,
  // TLS with the server's certificate; an optional 0x17 may come before the ClientHello.
  kTLS,
  // TLS when the first byte is 0x17 or a TLS handshake record's, plain otherwise.
  kAny,
};

struct ListenOptions {
  std::string address = "127.0.0.1:0";
  TLSMode tls = TLSMode::kPlain;
  // WebSocket on "/~!kiv". With tls other than kPlain the WebSocket runs inside TLS (the
  // "wss" transport); inside the WebSocket, TLS is taken when the stream starts with 0x17 or a
  // TLS handshake (the "websocket" transport with TLS).
  bool websocket = false;
  // Also a KCP listener on UDP at the same address and port (the client's "kcp" transport),
  // feeding the same TLS, multiplexer and login handling.
  bool kcp = false;
  // Seeded loss on what the KCP listener sends (a share of its datagrams dropped).
  double kcp_loss = 0;
  uint32_t kcp_loss_seed = 1;
  // Also QUIC (ALPN "kiv") on UDP at the TCP listener's port, with the server's certificate;
  // each stream is served as a connection of its own, the first one being the control stream.
  bool quic = false;
};

struct Options {
  // The token of the logins, the ciphers and the keys.
  std::string token{};
  // The token's additional scopes ("HeartBeats", "NewWorkConns").
  std::vector<std::string> auth_scopes{};
  // The server's certificate and key (PEM); a test CA's leaf for 127.0.0.1, localhost and ::1
  // when empty.
  std::string cert_pem{}, key_pem{};
  // The CA of cert_pem, reported by CACertPEM.
  std::string ca_pem{};
  // TLS and QUIC require a client certificate that chains to these roots (PEM) when set.
  std::string client_ca_pem{};
  // Version 2: the algorithm selected (the client's first choice when empty) and the UDP packet
  // codec answered ("binary-v1" when the client offers it and this is true; else none).
  std::string algorithm{};
  bool udp_codec_binary = true;
  Faults faults{};
  // What the answer delay of the faults and the edge's pauses are slept on; the real clock when
  // null.
  base::Clock* clock = nullptr;
};

// What the server saw of one accepted connection.
struct ConnInfo {
  std::string remote_addr{};
  std::string local_addr{};
  bool first_byte_0x17 = false;
  bool tls = false;
  bool websocket = false;
  bool mux = false;
};

// One Login received.
struct LoginRecord {
  msg::Login login{};
  int wire_version = 1;
  // The run ID answered (echoed or assigned).
  std::string run_id{};
  // Version 2: the ClientHello as it travelled.
  std::string client_hello_json{};
};

// A logged-in control session.
class ControlSession {
 public:
  const std::string& RunID() const { return run_id_; }
  int WireVersion() const { return wire_version_; }
  // The user named in the login.
  const std::string& User() const { return user_; }
  // The work connections the login asked to keep ready.
  int64_t PoolCount() const { return pool_count_; }
  // Version 2: the UDP packet codec the ServerHello selected ("" for JSON packets).
  const std::string& UDPPacketCodec() const { return udp_codec_; }
  // Sends m on the enciphered control stream.
  base::Error Send(const msg::Message& m);
  // A go-away on the multiplexer session: code 0 (normal) refuses new streams and keeps the
  // open ones; any other code ends the session after it. An error without a session.
  base::Error GoAway(uint32_t code);
  // Closes the control stream.
  void Close();
  // Ready once the control stream has ended.
  base::DoneSignal Done() const { return done_.Done(); }
  // The messages read past the login, in order (Ping and NewProxy included).
  std::vector<msg::Message> Received();
  // Waits for the next message read (from the first one not yet taken).
  base::Result<msg::Message> NextMessage(base::Duration timeout);
  // The names of the CloseProxy messages read.
  std::vector<std::string> ClosedProxies();

  ControlSession(std::string run_id, int wire_version, std::shared_ptr<base::net::Conn> stream,
                 std::shared_ptr<msg::ReadWriter> rw,
                 std::shared_ptr<tunnel::transport::yamux::Session> mux);

 private:
  friend class Server;
  std::string run_id_;
  int wire_version_;
  std::string user_;
  int64_t pool_count_ = 0;
  std::string udp_codec_;
  std::shared_ptr<base::net::Conn> stream_;
  std::shared_ptr<msg::ReadWriter> rw_;
  std::shared_ptr<tunnel::transport::yamux::Session> mux_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::vector<msg::Message> received_;
  std::vector<std::string> closed_proxies_;
  base::Chan<msg::Message> inbox_{1024};
  base::Context done_;
  base::CancelFunc finish_;
};

// A work connection handed to the test after its StartWorkConn was sent.
struct WorkConn {
  msg::NewWorkConn request{};
  int wire_version = 1;
  // The plain connection past the StartWorkConn.
  std::shared_ptr<base::net::Conn> conn{};
};

class Server {
 public:
  static base::Result<std::shared_ptr<Server>> Start(Options options);
  ~Server();

  // A new listener; returns its address ("127.0.0.1:PORT").
  base::Result<std::string> Listen(const ListenOptions& options);
  // Closes the listeners, every connection and session. Idempotent.
  void Stop();

  const std::string& CACertPEM() const { return options_.ca_pem; }
  const std::string& Token() const { return options_.token; }
  base::Clock& GetClock() const { return clock_; }

  void SetFaults(Faults faults);
  Faults GetFaults();
  // The NewProxyResp for a proxy name (the name echoed with no error when absent).
  void SetNewProxyResp(const std::string& proxy_name, msg::NewProxyResp resp);
  // The StartWorkConn answered to every valid NewWorkConn.
  void SetStartWorkConn(msg::StartWorkConn start);

  // Extension points, set before the first connection. A control handler sees every message
  // read on a control stream first and returns true when it took it. A stream handler gets
  // the first message of a stream that is neither Login nor NewWorkConn, with the message
  // connection over it (in the stream's wire version); it owns the connection.
  using ControlHandler = std::function<bool(ControlSession&, const msg::Message&)>;
  using StreamHandler = std::function<void(const msg::Message&, std::shared_ptr<msg::Conn>)>;
  void SetControlHandler(ControlHandler h);
  void SetStreamHandler(StreamHandler h);
  // A work-connection handler gets every NewWorkConn that passed the run-ID and key checks,
  // before any StartWorkConn is written, with the stream and its message read-writer (which
  // lives as long as the stream), and returns true when it took the stream over.
  using WorkConnHandler = std::function<bool(const msg::NewWorkConn&,
                                             std::shared_ptr<base::net::Conn> stream,
                                             std::shared_ptr<msg::ReadWriter> rw, int wire_version)>;
  void SetWorkConnHandler(WorkConnHandler h);
  // A session-end handler gets every control session that logged in, once its control stream
  // has ended (the client closed it, its connection broke, or the server closed it) and it is no
  // longer the live session of its run ID.
  using SessionEndHandler = std::function<void(const ControlSession&)>;
  void SetSessionEndHandler(SessionEndHandler h);

  // Waits for the next control session that logged in.
  base::Result<std::shared_ptr<ControlSession>> WaitSession(base::Duration timeout);
  // The live session of a run ID, or null.
  std::shared_ptr<ControlSession> Session(const std::string& run_id);
  // Waits for the next work connection.
  base::Result<WorkConn> WaitWorkConn(base::Duration timeout);

  std::vector<LoginRecord> Logins();
  std::vector<ConnInfo> Connections();
  // Waits for the next QUIC connection to end; its error text ("quic: closed by peer: ...").
  base::Result<std::string> WaitQUICEnd(base::Duration timeout);
  // Streams refused or connections closed because of bad input, with why.
  std::vector<std::string> Rejections();
  // Forgets the logins, connections and rejections recorded so far.
  void ResetRecords();

  // Serves one accepted connection as a listener with these options would (tests and fuzzing
  // feed pipes through it). Returns when the connection has been handed on or has ended.
  void ServeConn(std::shared_ptr<base::net::Conn> conn, const ListenOptions& options);

 private:
  explicit Server(Options options);
  void acceptLoop(std::shared_ptr<base::net::Listener> l, ListenOptions options);
  base::Error listenQUIC(std::shared_ptr<base::net::PacketConn> pc, const ListenOptions& options);
  std::shared_ptr<base::net::Conn> tlsStage(std::shared_ptr<base::net::Conn> c, TLSMode mode,
                                            ConnInfo& info);
  void serveStream(std::shared_ptr<base::net::Conn> stream,
                   std::shared_ptr<tunnel::transport::yamux::Session> mux);
  void loginV1(std::shared_ptr<base::net::Conn> stream, msg::Login login,
               std::shared_ptr<tunnel::transport::yamux::Session> mux);
  void loginV2(std::shared_ptr<base::net::Conn> stream,
               std::shared_ptr<tunnel::transport::yamux::Session> mux);
  void workConn(std::shared_ptr<base::net::Conn> stream, std::shared_ptr<msg::ReadWriter> rw,
                const msg::NewWorkConn& m, int wire_version);
  void runControl(std::shared_ptr<ControlSession> session);
  // Hands a stream that is neither a login nor a work connection to the stream handler.
  void otherStream(const msg::Message& first, std::shared_ptr<msg::Conn> conn);
  base::Error checkLogin(const msg::Login& login);
  std::string assignRunID(const std::string& asked);
  void reject(std::string why);
  void delay();
  void holdSilently(const std::shared_ptr<base::net::Conn>& conn);
  void track(const std::shared_ptr<base::net::Conn>& conn);

  Options options_;
  base::Clock& clock_;
  std::shared_ptr<base::net::TLSContext> tls_ctx_;
  base::Context stop_ctx_;
  base::CancelFunc stop_;
  base::WaitGroup tasks_;

  std::mutex mu_;
  Faults faults_;
  std::map<std::string, msg::NewProxyResp> proxy_resps_;
  msg::StartWorkConn start_work_conn_;
  ControlHandler control_handler_;
  StreamHandler stream_handler_;
  WorkConnHandler work_conn_handler_;
  SessionEndHandler session_end_handler_;
  std::vector<std::shared_ptr<base::net::Listener>> listeners_;
  std::vector<std::shared_ptr<tunnel::transport::quic::Listener>> quic_listeners_;
  std::vector<std::weak_ptr<base::net::Conn>> conns_;
  std::vector<std::weak_ptr<tunnel::transport::yamux::Session>> muxes_;
  std::map<std::string, std::shared_ptr<ControlSession>> sessions_;
  // Signalled when a control session is registered: the client may send a work connection as
  // soon as it reads its login answer, before the session is in sessions_.
  std::condition_variable session_added_;
  std::vector<LoginRecord> logins_;
  std::vector<ConnInfo> conn_infos_;
  base::Chan<std::string> quic_ends_{64};
  std::vector<std::string> rejections_;
  base::Chan<std::shared_ptr<ControlSession>> session_ch_{256};
  base::Chan<WorkConn> work_ch_{256};
  bool stopped_ = false;
};

}  // namespace standin::tunnelserver
