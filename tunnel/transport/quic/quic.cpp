/*
 * Runs QUIC connections, their bidirectional streams and a listener on ngtcp2, with GnuTLS for the
 * handshake. One driver task per connection takes datagrams from an inbox, feeds them to ngtcp2
 * and serves its timers; a socket task fills the inbox of a dialed connection, and a listener's
 * routing task picks the connection by destination connection ID. Callbacks from ngtcp2 put
 * received data into per-stream state, and blocked callers wait for that on one condition
 * variable. Callers also send packets themselves, so the connection's mutex guards ngtcp2 as well
 * as the streams. TLS is set up first, then the ngtcp2 connection, then the driver starts. Where
 * both locks are needed, the connection's comes before the listener's.
 */
#include "tunnel/transport/quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/util/log/log.h"

// The version is packed as 0xMMmmpp, so this admits 0.12.0 (0x000c00) up to, but not including,
// 0.13.0 (0x000d00). Function signatures and structs change between minor releases of ngtcp2.
static_assert(NGTCP2_VERSION_NUM >= 0x000c00 && NGTCP2_VERSION_NUM < 0x000d00,
              "written against the ngtcp2 0.12 API");

namespace tunnel::transport::quic {

namespace {

// Ceilings for ngtcp2's automatic window growth. The two initial windows below are what a
// connection starts with and tells the peer in the transport parameters.
constexpr uint64_t kStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kConnWindow = 15 * 1024 * 1024;
constexpr uint64_t kInitialStreamWindow = 512 * 1024;
constexpr uint64_t kInitialConnWindow = 1024 * 1024;
// Largest UDP payload we send. It must stay within the 1500-byte buffers in which flushLocked and
// sendCloseLocked build packets.
constexpr size_t kMaxUDPPayload = 1452;
// Length of our own connection IDs. A short-header packet does not carry the length of its ID, so
// route() has to decode with the same number that was used to issue the ID.
constexpr size_t kCIDLen = 16;

// Stands in when a connection ends without a more specific error, as after a local CloseWithError.
const base::Kind ErrConnClosed{"quic: connection closed"};

// ngtcp2 needs timestamps that do not go backwards, hence the steady clock. Stream deadlines are
// wall-clock times and are compared with system_clock instead; the two must not be mixed.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// For GnuTLS return codes only: ngtcp2 has its own numbering, which goes through ngtcp2_strerror.
base::Error tlsError(std::string_view what, int rv) {
  return base::Errorf("quic: %s: %s", what, gnutls_strerror(rv));
}

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

sockAddr toSockaddr(const base::net::AddrPort& ap) {
  sockAddr out;
  const base::net::IP ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    auto b = ip.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.Port());
    auto b = ip.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

// A packet connection whose local address is not a UDPAddr gives an empty AddrPort: the pointer
// form of dynamic_cast yields null instead of throwing.
base::net::AddrPort localAddrPort(const base::net::PacketConn& pc) {
  if (auto* u = dynamic_cast<const base::net::UDPAddr*>(&pc.LocalAddr())) return u->AddrPort();
  return {};
}

int randBytes(uint8_t* dest, size_t len) {
  return gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) == 0 ? 0 : -1;
}

// ngtcp2's signature for this callback returns nothing, so a failure cannot be reported here.
// Connection IDs and reset tokens come from get_new_connection_id, which does check.
void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { (void)randBytes(dest, len); }

// The ID's raw bytes, which may include zeros, hence the explicit length. route() and accept()
// build their map keys from the same bytes, so the forms must stay equal.
std::string cidKey(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

// What a TLS alert carried in a QUIC error code (0x100 + alert) means.
std::string alertText(uint8_t alert) {
  // The caller has already taken off the 0x100: error code 0x12a arrives here as 0x2a, which is
  // 42, "bad certificate". An alert not listed is given by number.
  switch (alert) {
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "certificate revoked";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 70: return "protocol version not supported";
    case 80: return "internal error";
    case 109: return "missing extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return base::Sprintf("TLS alert %d", alert);
  }
}

// A zero time means no deadline and becomes nullopt, which the wait loops take as waiting without
// limit.
std::optional<std::chrono::system_clock::time_point> deadlineOf(base::Time t) {
  if (t.IsZero()) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(t.UnixNano())));
}

class quicConn;

// A handle whose state lives under the connection's lock. Stream and connection hold each other by
// shared_ptr; the cycle is broken when stream_close erases the stream or when drive() ends. A
// caller's own pointer keeps the stream usable after that, so bytes already received can still be
// read.
class quicStream final : public Stream, public std::enable_shared_from_this<quicStream> {
 public:
  quicStream(std::shared_ptr<quicConn> conn, int64_t id) : conn_(std::move(conn)), id_(id) {}
  int64_t StreamID() const override { return id_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error CloseWrite() override;
  const base::net::Addr& LocalAddr() const override;
  const base::net::Addr& RemoteAddr() const override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;

  // Guarded by the connection's mutex.
  std::string recv;    // received bytes; those before recv_off have been read
  // At most recv.size(); both go back to zero once everything has been read.
  size_t recv_off = 0;
  // Set by the peer's FIN or by the end of the stream. A reader sees EOF only after the buffered
  // bytes are used up.
  bool recv_fin = false;
  bool reset = false;
  // Each write is a chunk of its own. ngtcp2 keeps pointers into this data for retransmission, so
  // a chunk must neither move nor be freed before it is acknowledged; a deque leaves the other
  // elements in place when one is added at the back or removed at the front.
  std::deque<std::vector<uint8_t>> chunks;  // unacknowledged data, oldest first
  uint64_t chunks_offset = 0;               // stream offset of chunks.front()
  uint64_t queued = 0;                      // offset past the last byte queued
  // Between chunks_offset and queued; queued - sent is what flushLocked still has to offer.
  uint64_t sent = 0;                        // offset past the last byte handed to ngtcp2
  // fin_queued bars further writes, fin_sent stops flushLocked from offering the FIN again, and
  // read_shut turns reads into EOF once the buffer is empty.
  bool fin_queued = false, fin_sent = false, read_shut = false;
  std::optional<std::chrono::system_clock::time_point> read_deadline, write_deadline;

 private:
  std::shared_ptr<quicConn> conn_;
  int64_t id_;
};

// Must be owned by a shared_ptr, because streams and the driver task take shared references to it.
// Call InitTLS, then InitClient or InitServer, then StartDriver. The driver's reference keeps the
// object alive until drive() returns, whatever callers let go of.
class quicConn final : public Connection, public std::enable_shared_from_this<quicConn> {
 public:
  // Members are initialised in the order of their declaration, so pc_ is already set when
  // local_addr_ reads it; moving local_addr_ above pc_ in the class would break this.
  quicConn(std::shared_ptr<base::net::PacketConn> pc, bool owns_pc, base::net::AddrPort remote,
           Config config)
      : pc_(std::move(pc)), owns_pc_(owns_pc), remote_(remote),
        local_addr_(localAddrPort(*pc_)), remote_addr_(remote), config_(std::move(config)) {
    // The TLS glue finds the ngtcp2 connection through this function. It reads conn_ at each call,
    // because InitTLS registers the reference before conn_ exists.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<quicConn*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
  }
  // The null checks cover a set-up that failed half-way. The ngtcp2 connection goes before the
  // session it uses, and the session before its credentials.
  ~quicConn() override {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  }

  base::Error InitTLS(const base::net::TLSConfig& tls, bool server);
  base::Error InitClient();
  base::Error InitServer(const ngtcp2_pkt_hd& hd, std::span<const uint8_t> scid);

  // Packets in: the driver task.
  void StartDriver();
  base::Chan<std::vector<uint8_t>>& Inbox() { return inbox_; }
  // Ends the connection with the error of the socket that fed it.
  void SocketFailed(base::Error err) {
    {
      // The first error is kept. It is stored before the inbox closes, so the driver, woken by the
      // closing, finds the cause already there.
      std::lock_guard lock(mu_);
      if (!socket_err_) socket_err_ = std::move(err);
    }
    inbox_.Close();
  }
  // Waits for the handshake.
  base::Error WaitHandshake(const base::Context& ctx);

  base::Result<std::shared_ptr<Stream>> OpenStream(const base::Context& ctx) override;
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx) override;
  base::Error CloseWithError(uint64_t code, std::string_view reason) override;
  // Closes with the transport error CONNECTION_REFUSED.
  void Refuse();
  const base::net::Addr& LocalAddr() const override { return local_addr_; }
  const base::net::Addr& RemoteAddr() const override { return remote_addr_; }

  // Stream operations (quicStream calls them).
  base::Result<size_t> StreamRead(quicStream& s, std::span<uint8_t> buf);
  base::Error StreamWrite(quicStream& s, std::span<const uint8_t> data);
  base::Error StreamCloseWrite(quicStream& s);
  base::Error StreamClose(quicStream& s);
  // All waiters share one condition variable, so each wakes and looks at its own condition again.
  void Wake() { cv_.notify_all(); }
  std::mutex& Mutex() { return mu_; }

  // Closed when the driver ends.
  base::Chan<bool> Done() { return done_; }
  // Told, under the connection's lock, of each connection ID of ours that ngtcp2 issues (true)
  // or retires (false) after the first; the listener routes by them. Set before InitServer.
  std::function<void(const std::shared_ptr<quicConn>&, const std::string& cid, bool issued)> on_cid;

 private:
  // The user pointer is the `this` given to ngtcp2 when the connection was made.
  static quicConn* of(void* user) { return static_cast<quicConn*>(user); }
  void fillCallbacks(ngtcp2_callbacks& cb, bool server);
  void fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_tstamp now);
  // Writes every packet ngtcp2 has for the peer; false once the connection is unusable.
  bool flushLocked();
  void failLocked(base::Error err);
  void sendCloseLocked(const ngtcp2_connection_close_error& ccerr);
  void drive();
  // Feeds one datagram to ngtcp2; false once the connection has ended.
  bool readPacketLocked(std::span<const uint8_t> d);
  std::shared_ptr<quicStream> streamLocked(int64_t id);

  std::shared_ptr<base::net::PacketConn> pc_;
  // True for a dialed connection, whose driver closes the socket at the end. Connections of a
  // listener share one socket and must leave it open.
  bool owns_pc_;
  base::net::AddrPort remote_;
  base::net::UDPAddr local_addr_, remote_addr_;
  Config config_;
  // ngtcp2_path holds pointers, not addresses; these members are what the paths point to.
  sockAddr local_sa_, remote_sa_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool server_ = false;
  std::vector<std::string> alpn_;
  std::string server_name_;  // the name gnutls verifies, kept alive with the session

  // Once the driver runs, calls into ngtcp2 are made with this held. The callbacks therefore run
  // under it too and must not lock it again, which would deadlock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool handshake_done_ = false;
  base::Error err_;  // set once the connection has ended
  base::Error socket_err_;
  // Once set it stays set, and err_ then holds an error. ngtcp2 must not be asked for more packets
  // after this.
  bool closed_ = false;
  std::map<int64_t, std::shared_ptr<quicStream>> streams_;
  // Streams the peer opened that AcceptStream has not yet handed out. Each is in streams_ as well
  // until it ends.
  std::deque<std::shared_ptr<quicStream>> accept_queue_;
  // Both feeders use TrySend, so with 256 datagrams waiting the next one is dropped. QUIC treats
  // that like a loss on the network, and the peer sends the data again.
  base::Chan<std::vector<uint8_t>> inbox_{256};
  // No value is ever sent on it: its closing is the signal.
  base::Chan<bool> done_{0};

  friend class quicStream;
};

// ---- Streams ----

base::Result<size_t> quicStream::Read(std::span<uint8_t> buf) { return conn_->StreamRead(*this, buf); }
base::Error quicStream::Write(std::span<const uint8_t> data) { return conn_->StreamWrite(*this, data); }
base::Error quicStream::Close() { return conn_->StreamClose(*this); }
base::Error quicStream::CloseWrite() { return conn_->StreamCloseWrite(*this); }
const base::net::Addr& quicStream::LocalAddr() const { return conn_->LocalAddr(); }
const base::net::Addr& quicStream::RemoteAddr() const { return conn_->RemoteAddr(); }
// A read already blocked takes up the new deadline, since StreamRead looks at it afresh after each
// wake.
base::Error quicStream::SetReadDeadline(base::Time t) {
  std::lock_guard lock(conn_->Mutex());
  read_deadline = deadlineOf(t);
  conn_->Wake();
  return {};
}
base::Error quicStream::SetWriteDeadline(base::Time t) {
  std::lock_guard lock(conn_->Mutex());
  write_deadline = deadlineOf(t);
  conn_->Wake();
  return {};
}

// ---- Connection set-up ----

base::Error quicConn::InitTLS(const base::net::TLSConfig& tls, bool server) {
  // Makes the credentials, then the session, then ties the session to ngtcp2. On an error,
  // whatever was already made stays in cred_ and session_ for the destructor to free.
  server_ = server;
  alpn_ = config_.NextProtos;
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return tlsError("credentials", rv);
  auto loadKeyPair = [&](const std::string& cert_pem, const std::string& key_pem,
                         const std::string& cert_file, const std::string& key_file) -> int {
    // PEM text wins over file names. With neither, the result is 0, which suits a client without a
    // certificate; a server in that state is turned away by the check below.
    if (!cert_pem.empty()) {
      gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                       static_cast<unsigned>(cert_pem.size())};
      gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                       static_cast<unsigned>(key_pem.size())};
      return gnutls_certificate_set_x509_key_mem(cred_, &c, &k, GNUTLS_X509_FMT_PEM);
    }
    if (!cert_file.empty())
      return gnutls_certificate_set_x509_key_file(cred_, cert_file.c_str(), key_file.c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    return 0;
  };
  if (server && tls.CertPEM.empty() && tls.CertFile.empty())
    return base::Errorf("quic: a listener needs a certificate");
  rv = loadKeyPair(tls.CertPEM, tls.KeyPEM, tls.CertFile, tls.KeyFile);
  if (rv < 0) return tlsError("certificate", rv);
  // The first source given is the one used: PEM text, then a file, then the system's store.
  // Private roots thus replace the system's roots and do not add to them.
  if (!server && !tls.InsecureSkipVerify) {
    if (!tls.RootCAPEM.empty()) {
      gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.RootCAPEM.data())),
                        static_cast<unsigned>(tls.RootCAPEM.size())};
      rv = gnutls_certificate_set_x509_trust_mem(cred_, &ca, GNUTLS_X509_FMT_PEM);
    } else if (!tls.RootCAFile.empty()) {
      rv = gnutls_certificate_set_x509_trust_file(cred_, tls.RootCAFile.c_str(),
                                                  GNUTLS_X509_FMT_PEM);
    } else {
      rv = gnutls_certificate_set_x509_system_trust(cred_);
    }
    // The trust functions return how many certificates they loaded, so a positive value is success
    // and only a negative one an error.
    if (rv < 0) return tlsError("trusted roots", rv);
  }
  // A listener with client roots requires a certificate that chains to them.
  if (server && !tls.ClientCAPEM.empty()) {
    gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.ClientCAPEM.data())),
                      static_cast<unsigned>(tls.ClientCAPEM.size())};
    rv = gnutls_certificate_set_x509_trust_mem(cred_, &ca, GNUTLS_X509_FMT_PEM);
    // Zero counts as a failure here: with no roots loaded, no client certificate could be
    // verified. Two roots give rv 2 and go on.
    if (rv <= 0) return rv < 0 ? tlsError("client roots", rv) : base::Errorf("quic: no client roots");
  }

  // QUIC has no EndOfEarlyData message, so GnuTLS is told to leave it out.
  rv = gnutls_init(&session_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tlsError("session", rv);
  // QUIC needs TLS 1.3 or later, so the other versions are removed. The middlebox compatibility
  // mode is off because QUIC forbids it.
  rv = gnutls_priority_set_direct(
      session_,
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "%DISABLE_TLS13_COMPAT_MODE",
      nullptr);
  if (rv != 0) return tlsError("priority", rv);
  // Makes GnuTLS pass its handshake messages and secrets to ngtcp2 in place of reading and writing
  // a socket.
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
              : ngtcp2_crypto_gnutls_configure_client_session(session_)) != 0)
    return base::Errorf("quic: configure TLS session");
  // GnuTLS keeps this address. It stays valid because conn_ref_ is a member of an object that is
  // not moved.
  gnutls_session_set_ptr(session_, &conn_ref_);
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return tlsError("credentials", rv);
  std::vector<gnutls_datum_t> protos;
  for (auto& p : alpn_)
    protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
  // On the server, a client with no protocol in common fails the handshake with a TLS alert. The
  // client side has no such flag; handshake_completed makes the check there.
  rv = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                 server ? GNUTLS_ALPN_MANDATORY : 0);
  if (rv != 0) return tlsError("ALPN", rv);
  if (server && !tls.ClientCAPEM.empty()) {
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
    // A null host name means that only the chain is verified: a client certificate has no expected
    // host name to compare with.
    gnutls_session_set_verify_cert(session_, nullptr, 0);
  }
  if (!server) {
    // SNI carries DNS names only: not an IP literal, nor an address text with a port (the name
    // of a punched peer), which a listener of this library would refuse as a disallowed name.
    base::Result<base::net::IP> literal = base::net::ParseIP(tls.ServerName);
    if (!tls.ServerName.empty() && !literal &&
        tls.ServerName.find(':') == std::string::npos) {
      rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, tls.ServerName.data(),
                                  tls.ServerName.size());
      if (rv != 0) return tlsError("server name", rv);
    }
    if (!tls.InsecureSkipVerify) {
      // Without a name, any certificate that chains to a trusted root would pass, whoever it was
      // issued to.
      if (tls.ServerName.empty()) return base::Errorf("quic: no server name to verify");
      server_name_ = tls.ServerName;
      gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);
    }
  }
  return {};
}

// The lambdas below run inside ngtcp2 calls, under the connection's lock. A non-zero result makes
// the ngtcp2 call that led to it fail, which ends the connection.
void quicConn::fillCallbacks(ngtcp2_callbacks& cb, bool server) {
  // Callbacks not set below must be null, which ngtcp2 takes as not provided.
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    if (randBytes(cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (randBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    quicConn* c = of(user);
    // This runs before the frame that offers the ID can be sent, so the peer cannot use an ID the
    // listener does not know yet. on_cid is empty on a dialed connection, and lock() gives null
    // once the connection is being destroyed.
    if (auto self = c->weak_from_this().lock(); self && c->on_cid) c->on_cid(self, cidKey(*cid), true);
    return 0;
  };
  // The counterpart of the callback above: a retired ID must leave the listener's map, or the map
  // would grow with each ID that is replaced.
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    quicConn* c = of(user);
    if (auto self = c->weak_from_this().lock(); self && c->on_cid) c->on_cid(self, cidKey(*cid), false);
    return 0;
  };
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* user) {
    quicConn* c = of(user);
    // A server that picked no protocol, or one we did not offer, fails the handshake here.
    if (!c->server_) {
      gnutls_datum_t proto{};
      if (gnutls_alpn_get_selected_protocol(c->session_, &proto) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
      const std::string_view got(reinterpret_cast<const char*>(proto.data), proto.size);
      bool offered = false;
      for (const auto& p : c->alpn_) offered = offered || p == got;
      if (!offered) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->handshake_done_ = true;
    c->cv_.notify_all();
    return 0;
  };
  // ngtcp2 delivers a stream's bytes in order and without gaps, so the offset can be ignored and
  // the data appended. No flow-control credit is given back here but only in StreamRead, which
  // keeps the unread backlog within the window. A FIN may come with no data.
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                           size_t len, void* user, void*) {
    quicConn* c = of(user);
    auto s = c->streamLocked(id);
    s->recv.append(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
    c->cv_.notify_all();
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen,
                                   void* user, void*) {
    quicConn* c = of(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    quicStream& s = *it->second;
    const uint64_t acked_to = offset + datalen;
    // Only chunks acknowledged in full are dropped. With chunks of 100 and 50 bytes at offset 0
    // and an acknowledgement up to 120, the first goes and chunks_offset becomes 100; the second
    // ends at 150 and stays.
    while (!s.chunks.empty() && s.chunks_offset + s.chunks.front().size() <= acked_to) {
      s.chunks_offset += s.chunks.front().size();
      s.chunks.pop_front();
    }
    return 0;
  };
  // ngtcp2 calls this for streams the peer opens, not for our own. streamLocked gives the same
  // object that recv_stream_data fills.
  cb.stream_open = [](ngtcp2_conn*, int64_t id, void* user) {
    quicConn* c = of(user);
    c->accept_queue_.push_back(c->streamLocked(id));
    c->cv_.notify_all();
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
    quicConn* c = of(user);
    // The peer may open another stream in place of one of its own that ended.
    if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) {
      it->second->recv_fin = true;
      // If our FIN had not gone out, the stream ended early. Marking it reset frees a writer
      // blocked in StreamWrite: flushLocked no longer sees the stream, so `sent` would never reach
      // what that writer waits for.
      it->second->reset = it->second->fin_sent ? it->second->reset : true;
      c->streams_.erase(it);
    }
    c->cv_.notify_all();
    return 0;
  };
  // Only marks the stream. StreamRead still hands out the bytes that came before the reset.
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    quicConn* c = of(user);
    auto it = c->streams_.find(id);
    if (it != c->streams_.end()) it->second->reset = true;
    c->cv_.notify_all();
    return 0;
  };
  // Wakes an OpenStream that waits for the peer to allow more streams.
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* user) {
    of(user)->cv_.notify_all();
    return 0;
  };
  // Wakes a blocked StreamWrite, which then flushes again with the new credit.
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
    of(user)->cv_.notify_all();
    return 0;
  };
}

// `s` steers our own side; `p` holds the limits announced to the peer.
void quicConn::fillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_tstamp now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = kConnWindow;
  s.max_stream_window = kStreamWindow;
  s.max_tx_udp_payload_size = kMaxUDPPayload;
  ngtcp2_transport_params_default(&p);
  // The starting allowance only. stream_close hands back one stream for each of the peer's that
  // ends, so this also bounds how many are open at a time.
  p.initial_max_streams_bidi = static_cast<uint64_t>(config_.MaxIncomingStreams);
  // The peer may open no unidirectional streams, so the stream code can count on both directions.
  p.initial_max_streams_uni = 0;
  // "local" covers streams we open and "remote" those the peer opens; both start with the same
  // credit.
  p.initial_max_stream_data_bidi_local = kInitialStreamWindow;
  p.initial_max_stream_data_bidi_remote = kInitialStreamWindow;
  // Shared by all streams: two with a full 512 KiB each use up the 1 MiB, and a third waits until
  // reading frees credit.
  p.initial_max_data = kInitialConnWindow;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(config_.MaxIdleTimeout.Nanoseconds());
}

// Makes the client side. The destination ID is a random stand-by until the server chooses its own,
// and the keys of the first packets are derived from it.
base::Error quicConn::InitClient() {
  local_sa_ = toSockaddr(local_addr_.AddrPort());
  remote_sa_ = toSockaddr(remote_);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCIDLen;
  scid.datalen = kCIDLen;
  if (randBytes(dcid.data, kCIDLen) != 0 || randBytes(scid.data, kCIDLen) != 0)
    return base::Errorf("quic: random connection ID");
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_.ss), local_sa_.len},
                   {reinterpret_cast<sockaddr*>(&remote_sa_.ss), remote_sa_.len},
                   nullptr};
  ngtcp2_callbacks cb;
  fillCallbacks(cb, false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillSettings(settings, params, nowTs());
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return base::Errorf("quic: new connection: %s", ngtcp2_strerror(rv));
  // The session is lent, not given: the destructor frees it separately.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (config_.KeepAlivePeriod.Nanoseconds() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(config_.KeepAlivePeriod.Nanoseconds()));
  return {};
}

// hd is the header of the client's first packet, and scid_bytes the ID that we choose for
// ourselves. The ID must fit ngtcp2's fixed-size ngtcp2_cid; the listener passes kCIDLen bytes.
base::Error quicConn::InitServer(const ngtcp2_pkt_hd& hd, std::span<const uint8_t> scid_bytes) {
  local_sa_ = toSockaddr(local_addr_.AddrPort());
  remote_sa_ = toSockaddr(remote_);
  ngtcp2_cid scid;
  scid.datalen = scid_bytes.size();
  std::memcpy(scid.data, scid_bytes.data(), scid_bytes.size());
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_.ss), local_sa_.len},
                   {reinterpret_cast<sockaddr*>(&remote_sa_.ss), remote_sa_.len},
                   nullptr};
  ngtcp2_callbacks cb;
  fillCallbacks(cb, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fillSettings(settings, params, nowTs());
  // The server has to repeat the destination ID of the client's first packet. The client compares
  // it and ends the handshake if it differs.
  params.original_dcid = hd.dcid;
  // The client's source ID is our destination ID, hence hd.scid in the first place and our own ID
  // in the second.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return base::Errorf("quic: new connection: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (config_.KeepAlivePeriod.Nanoseconds() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(config_.KeepAlivePeriod.Nanoseconds()));
  return {};
}

// ---- Driving ----

std::shared_ptr<quicStream> quicConn::streamLocked(int64_t id) {
  // operator[] inserts an empty entry for an unknown ID, which is then filled. Callbacks that must
  // not bring an ended stream back to life use find() instead.
  auto& s = streams_[id];
  if (!s) s = std::make_shared<quicStream>(shared_from_this(), id);
  return s;
}

// The first error wins, and an empty one becomes ErrConnClosed, so callers that see closed_ can
// return err_ and be sure it is an error. Nothing is sent here; a close packet is the caller's
// task.
void quicConn::failLocked(base::Error err) {
  if (!err_) err_ = err ? err : base::Error(ErrConnClosed);
  closed_ = true;
  cv_.notify_all();
}

// Called by the driver after input or a timer, and by the stream methods, so that written data
// leaves without waiting for the driver. Each round offers ngtcp2 one stream and gets back a
// finished packet, a request for more to fill the packet, or a reason to move on.
bool quicConn::flushLocked() {
  if (closed_) return false;
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = nowTs();
  // Streams with data or a FIN to send, in turn, then control frames.
  std::vector<std::shared_ptr<quicStream>> pending;
  // A stream without new bytes still counts while its FIN is unsent: the FIN can go in a frame of
  // its own.
  for (auto& [id, s] : streams_)
    if (s->sent < s->queued || (s->fin_queued && !s->fin_sent)) pending.push_back(s);
  size_t next = 0;
  for (;;) {
    quicStream* s = nullptr;
    while (next < pending.size()) {
      quicStream* c = pending[next].get();
      if (c->sent < c->queued || (c->fin_queued && !c->fin_sent)) {
        s = c;
        break;
      }
      ++next;
    }
    std::vector<ngtcp2_vec> vec;
    // Lets ngtcp2 hold a packet open after taking this stream's data, so that small pieces of
    // several streams share one. Stream ID -1 means no stream, only control frames.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s != nullptr) {
      sid = s->StreamID();
      uint64_t off = s->chunks_offset;
      // One packet takes little: the first unsent bytes, from at most a few chunks.
      size_t offered = 0;
      // Finds the first unsent byte. With chunks of 1000 and 2000 bytes at chunks_offset 5000 and
      // sent 5400, the first chunk ends at 6000, so 400 bytes are skipped and 600 offered. The
      // second adds 2000, and the 2600 offered, being over 1452, end the search.
      for (auto& ch : s->chunks) {
        const uint64_t end = off + ch.size();
        if (end > s->sent) {
          const size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vec.push_back({ch.data() + skip, ch.size() - skip});
          offered += ch.size() - skip;
          if (offered >= kMaxUDPPayload || vec.size() == 4) break;
        }
        off = end;
      }
      if (s->fin_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when the packet holds no data of the stream. Zero is different: a frame that
    // carries only the FIN.
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
        conn_, &ps.path, &pi, buf.data(), buf.size(), &ndatalen, flags, sid, vec.data(),
        vec.size(), ts);
    if (n < 0) {
      // Not a failure: the bytes are in a packet that is still open. They count as sent now, and
      // the loop must call ngtcp2 again to finish that packet, as it does with the next data or
      // with stream -1.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        s->sent += static_cast<uint64_t>(ndatalen);
        if (s->fin_queued && s->sent == s->queued) s->fin_sent = true;
        continue;
      }
      // This stream cannot send at present, for lack of flow-control credit or because its sending
      // side is gone. The others may still go into the packet.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        ++next;
        continue;
      }
      failLocked(base::Errorf("quic: write: %s", ngtcp2_strerror(static_cast<int>(n))));
      return false;
    }
    if (s != nullptr && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if (s->fin_queued && s->sent == s->queued) s->fin_sent = true;
    }
    // Nothing can be sent now, for example because the congestion window is full. The loop ends
    // after the round without a stream, which gives control frames their chance.
    if (n == 0) {
      if (s == nullptr) break;
      ++next;  // this stream is blocked; go on with the others
      continue;
    }
    (void)pc_->WriteTo(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), remote_);
  }
  // Pacing counts from the last write.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // Writers wait for `sent` to advance, which may have happened above.
  cv_.notify_all();
  return true;
}

void quicConn::StartDriver() {
  base::Go("quic conn", [self = shared_from_this()] { self->drive(); });
}

bool quicConn::readPacketLocked(std::span<const uint8_t> d) {
  // Names the fixed pair of addresses the connection was made with.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_.ss), local_sa_.len},
                   {reinterpret_cast<sockaddr*>(&remote_sa_.ss), remote_sa_.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv =
      ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), nowTs());
  if (rv != 0) {
    base::Error err = base::Errorf("quic: %s", ngtcp2_strerror(rv));
    // The peer has sent a close; its code and reason are what the caller should see.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      const bool app = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      // Gives, for example, `quic: closed by peer: transport error 0x178 "" (no application
      // protocol)`, as 0x178 - 0x100 is 120. Application codes get no such suffix, because their
      // meaning belongs to the application.
      err = base::Errorf("quic: closed by peer: %s error 0x%x %q", app ? "application" : "transport",
                         peer.error_code,
                         std::string_view(reinterpret_cast<const char*>(peer.reason), peer.reasonlen));
      // A transport code of 0x100 + n is the peer's TLS alert n: say what it means.
      if (!app && peer.error_code >= NGTCP2_CRYPTO_ERROR && peer.error_code <= NGTCP2_CRYPTO_ERROR + 0xff)
        err = base::Errorf("%w (%s)", err, alertText(static_cast<uint8_t>(peer.error_code - NGTCP2_CRYPTO_ERROR)));
    }
    // Our own TLS side rejected the handshake, so the alert is the one we raise, not one received.
    if (rv == NGTCP2_ERR_CRYPTO) {
      const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      err = base::Errorf("quic: handshake: TLS alert %d (%s)", alert, alertText(alert));
    }
    // Tell the peer why, so that it does not wait for its idle timeout.
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING) {
      // In the draining state QUIC allows no packets at all, hence the condition above.
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      // The alert is sent as such, so the peer can tell a bad certificate from a missing protocol.
      // Other failures are mapped by ngtcp2 to a transport error code.
      if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      sendCloseLocked(ccerr);
    }
    failLocked(err);
    return false;
  }
  return true;
}

void quicConn::drive() {
  {
    // On a client this first flush sends the packet that opens the handshake; nothing has arrived
    // that could prompt it otherwise.
    std::lock_guard lock(mu_);
    flushLocked();
  }
  for (;;) {
    base::Duration wait;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
      const ngtcp2_tstamp now = nowTs();
      // An expiry 5 ms ahead gives 5,000,000 ns, and one already past gives 0. Without a timer
      // ngtcp2 reports the largest 64-bit value, so the wait is capped at an hour to fit the
      // signed type.
      wait = base::Duration::FromNanoseconds(
          expiry <= now ? 0 : static_cast<int64_t>(std::min<ngtcp2_tstamp>(expiry - now, 3600ULL * 1000000000ULL)));
    }
    // A timer is armed only when no datagram waits; a due expiry goes first.
    std::optional<std::vector<uint8_t>> ready;
    // The lock is free while the driver waits, so that callers can read, write and close
    // meanwhile.
    if (wait.Nanoseconds() > 0) ready = inbox_.TryRecv();
    // With no time to wait, a time-out is made up on the spot, which leads straight to
    // ngtcp2_conn_handle_expiry below.
    auto datagram = ready ? base::Result<std::vector<uint8_t>>(std::move(*ready))
                    : wait.Nanoseconds() > 0
                        ? inbox_.RecvTimeout(wait)
                        : base::Result<std::vector<uint8_t>>(
                              std::unexpected(base::Error(base::ErrDeadlineExceeded)));
    std::lock_guard lock(mu_);
    // Looked at again because CloseWithError or Refuse may have run while the lock was free.
    if (closed_) break;
    if (datagram) {
      if (!readPacketLocked(*datagram)) break;
      // Whatever else has arrived goes in before the answer is written.
      bool ended = false;
      // Bounded, so that a steady flow of datagrams cannot hold up sending and timers: at most 17
      // go in per round, counting the one above.
      for (int i = 0; i < 16 && !ended; ++i) {
        auto more = inbox_.TryRecv();
        if (!more) break;
        ended = !readPacketLocked(*more);
      }
      if (ended) break;
    } else if (base::Is(datagram.error(), base::ErrChanClosed)) {
      // The inbox was closed by its feeder. A local close also closes it, but that sets closed_
      // first and is caught above.
      failLocked(socket_err_ ? base::Errorf("quic: %w", socket_err_) : base::Error(ErrConnClosed));
      break;
    } else {
      // Handles whatever is due, such as loss detection, keep-alive or the idle timeout; the flush
      // below sends what comes of it.
      const int rv = ngtcp2_conn_handle_expiry(conn_, nowTs());
      if (rv != 0) {
        failLocked(rv == NGTCP2_ERR_IDLE_CLOSE ? base::Errorf("quic: idle timeout")
                                               : base::Errorf("quic: %s", ngtcp2_strerror(rv)));
        break;
      }
    }
    if (!flushLocked()) break;
  }
  // Streams hold the connection; let them go so that the last holder frees both.
  std::map<int64_t, std::shared_ptr<quicStream>> streams;
  std::deque<std::shared_ptr<quicStream>> queued;
  {
    // Swapped out, not cleared, so that the streams are destroyed after the lock is released.
    std::lock_guard lock(mu_);
    streams.swap(streams_);
    queued.swap(accept_queue_);
  }
  // Closing the inbox stops whoever feeds it, and closing done_ lets the listener forget this
  // connection. Closing an owned socket ends the socket task's blocked read.
  inbox_.Close();
  done_.Close();
  if (owns_pc_) (void)pc_->Close();
}

// Succeeds only if the connection is still open when the caller looks: one that finished its
// handshake and then closed gives its error.
base::Error quicConn::WaitHandshake(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!handshake_done_ && !closed_) {
    if (ctx.Err()) return ctx.Err();
    // Nothing signals cv_ when ctx ends, so the short wait bounds how late that is noticed.
    // OpenStream and AcceptStream do the same.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (handshake_done_ && !closed_) return {};
  return err_;
}

// ---- Streams on the connection ----

base::Result<std::shared_ptr<Stream>> quicConn::OpenStream(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(err_);
    int64_t id = -1;
    // Opening sends nothing: the peer learns of the stream with its first data or FIN. When the
    // peer's stream limit is reached, the loop tries again until the limit rises, ctx ends or the
    // connection closes.
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) return std::shared_ptr<Stream>(streamLocked(id));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return std::unexpected(base::Errorf("quic: open stream: %s", ngtcp2_strerror(rv)));
    if (ctx.Err()) return std::unexpected(ctx.Err());
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

base::Result<std::shared_ptr<Stream>> quicConn::AcceptStream(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked before closed_, so streams that arrived before the end can still be accepted until
    // the driver drops the queue.
    if (!accept_queue_.empty()) {
      auto s = accept_queue_.front();
      accept_queue_.pop_front();
      return std::shared_ptr<Stream>(s);
    }
    if (closed_) return std::unexpected(err_);
    if (ctx.Err()) return std::unexpected(ctx.Err());
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// Builds and sends one close packet but leaves closed_ alone; callers follow it with failLocked.
// The packet is not repeated, so if it is lost the peer has to wait for its idle timeout.
void quicConn::sendCloseLocked(const ngtcp2_connection_close_error& ccerr) {
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                            buf.size(), &ccerr, nowTs());
  if (n > 0)
    (void)pc_->WriteTo(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), remote_);
}

// A second call does nothing and reports success. Data still queued on streams is not flushed or
// waited for, so a caller that needs it delivered has to see to that first.
base::Error quicConn::CloseWithError(uint64_t code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  sendCloseLocked(ccerr);
  failLocked(base::Error(ErrConnClosed));
  // Wakes the driver, which finds closed_ set and cleans up.
  inbox_.Close();
  return {};
}

// Like CloseWithError, but with a transport error, as no application has taken the connection on
// our side.
void quicConn::Refuse() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  sendCloseLocked(ccerr);
  failLocked(base::Errorf("quic: connection refused: the listener's backlog is full or closed"));
  inbox_.Close();
}

// The order of the checks matters: buffered bytes first, then EOF, reset, connection error and
// deadline. Data that has arrived is thus handed out even after a reset, a close or an expired
// deadline.
base::Result<size_t> quicConn::StreamRead(quicStream& s, std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (s.recv_off < s.recv.size()) {
      const size_t n = std::min(buf.size(), s.recv.size() - s.recv_off);
      std::memcpy(buf.data(), s.recv.data() + s.recv_off, n);
      s.recv_off += n;
      // Read bytes go at once when all are read, else once they are the larger half.
      if (s.recv_off == s.recv.size()) {
        s.recv.clear();
        s.recv_off = 0;
      } else if (s.recv_off > s.recv.size() / 2) {
        // With 100 bytes buffered, a read of 40 leaves them in place; 20 more make the offset 60,
        // over half, and the 40 left move to the front. Each erase moves fewer bytes than it
        // drops, so the copying stays in proportion to the data.
        s.recv.erase(0, s.recv_off);
        s.recv_off = 0;
      }
      if (!closed_) {
        (void)ngtcp2_conn_extend_max_stream_offset(conn_, s.StreamID(), n);
        // The bytes count against both the stream's and the connection's window, so both get
        // credit back. Leaving out this one would stall all streams once the connection's window
        // was used up. The flush sends the new limits.
        ngtcp2_conn_extend_max_offset(conn_, n);
        flushLocked();
      }
      return n;
    }
    if (s.recv_fin || s.read_shut) return std::unexpected(base::Error(base::ErrEOF));
    if (s.reset) return std::unexpected(base::Errorf("quic: stream reset by peer"));
    if (closed_) return std::unexpected(err_);
    if (s.read_deadline) {
      if (std::chrono::system_clock::now() >= *s.read_deadline)
        return std::unexpected(base::net::NewTimeoutError());
      // Wakes at the deadline or after 50 ms, whichever comes first.
      cv_.wait_until(lock, std::min(*s.read_deadline, std::chrono::system_clock::now() +
                                                          std::chrono::milliseconds(50)));
    } else {
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}

// Returns once ngtcp2 has taken all the bytes, which does not mean that the peer has acknowledged
// them. The data is copied, so the caller may reuse its buffer.
base::Error quicConn::StreamWrite(quicStream& s, std::span<const uint8_t> data) {
  if (data.empty()) return {};
  std::unique_lock lock(mu_);
  if (closed_) return err_;
  if (s.fin_queued) return base::Errorf("quic: write on closed stream");
  s.chunks.emplace_back(data.begin(), data.end());
  s.queued += data.size();
  // The end of this call's own data. With 300 bytes already queued, a write of 200 waits for
  // offset 500, even if another writer queues more behind it.
  const uint64_t want = s.queued;
  flushLocked();
  while (s.sent < want) {
    if (closed_) return err_;
    if (s.reset) return base::Errorf("quic: stream reset by peer");
    if (s.write_deadline && std::chrono::system_clock::now() >= *s.write_deadline)
      return base::net::NewTimeoutError();
    cv_.wait_for(lock, std::chrono::milliseconds(20));
    // Tries again on each wake, since congestion control or the peer's credit may have held back
    // part of the data.
    flushLocked();
  }
  return {};
}

// Marks the end of our data and returns without waiting for it to be sent. Later writes fail,
// reading goes on, and a repeated call does nothing.
base::Error quicConn::StreamCloseWrite(quicStream& s) {
  std::lock_guard lock(mu_);
  if (closed_ || s.fin_queued) return {};
  s.fin_queued = true;
  flushLocked();
  return {};
}

// Ends both directions: the peer is asked to stop sending, and our side ends with a FIN, not a
// reset, so data already queued still goes out.
base::Error quicConn::StreamClose(quicStream& s) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  if (!s.read_shut) {
    s.read_shut = true;
    (void)ngtcp2_conn_shutdown_stream_read(conn_, s.StreamID(), 0);
  }
  if (!s.fin_queued) s.fin_queued = true;
  flushLocked();
  cv_.notify_all();
  return {};
}

// ---- Listener ----

class quicListener final : public Listener, public std::enable_shared_from_this<quicListener> {
 public:
  quicListener(std::shared_ptr<base::net::PacketConn> pc, base::net::TLSConfig tls, Config config)
      : pc_(std::move(pc)), tls_(std::move(tls)), config_(std::move(config)),
        addr_(localAddrPort(*pc_)) {}

  // Apart from the constructor because shared_from_this needs an owning shared_ptr. The task holds
  // the listener until its read fails or it sees closed_, so dropping the last outside pointer
  // does not stop it; Close does.
  void Start() {
    base::Go("quic listener", [self = shared_from_this()] { self->route(); });
  }

  // Hands out connections whose handshake is complete; the others never enter accepted_.
  base::Result<std::shared_ptr<Connection>> Accept(const base::Context& ctx) override {
    auto c = accepted_.Recv(ctx);
    if (!c) {
      if (base::Is(c.error(), base::ErrChanClosed))
        return std::unexpected(base::Errorf("quic: listener closed"));
      return std::unexpected(c.error());
    }
    return std::shared_ptr<Connection>(*c);
  }

  base::Error Close() override {
    std::map<std::string, std::shared_ptr<quicConn>> conns;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      // Taken out so that the connections are closed without mu_. CloseWithError locks the
      // connection, while on_cid locks the listener with the connection's lock held; holding mu_
      // here would reverse that order and could deadlock.
      conns.swap(conns_);
    }
    // A connection is in the map once for each of its IDs; after the first call the rest return at
    // once. This comes before the socket is closed, because the close packets go through it.
    for (auto& [cid, c] : conns) (void)c->CloseWithError(0, "");
    accepted_.Close();
    return pc_->Close();
  }

  const base::net::Addr& Addr() const override { return addr_; }

 private:
  void route() {
    // Large enough for any UDP datagram, so none is cut short.
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = pc_->ReadFrom(buf);
      if (!got) break;
      // ngtcp2 asserts on an empty packet: a zero-length datagram is dropped here.
      if (got->first == 0) continue;
      std::span<const uint8_t> d(buf.data(), got->first);
      ngtcp2_version_cid vc;
      // Drops what has no readable QUIC header or a version ngtcp2 does not support. The length is
      // for short headers, as those do not state it.
      if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCIDLen) != 0) continue;
      const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
      std::shared_ptr<quicConn> conn;
      {
        std::lock_guard lock(mu_);
        if (closed_) break;
        auto it = conns_.find(dcid);
        if (it != conns_.end()) conn = it->second;
      }
      // An unknown ID is either a new client or a stray packet; accept() tells them apart and
      // gives null for a stray.
      if (!conn) conn = accept(d, got->second);
      if (!conn) continue;
      (void)conn->Inbox().TrySend(std::vector<uint8_t>(d.begin(), d.end()));
    }
    (void)Close();
  }

  std::shared_ptr<quicConn> accept(std::span<const uint8_t> d, const base::net::AddrPort& from) {
    ngtcp2_pkt_hd hd;
    // Passes only a packet that can open a connection, so a late packet for one already forgotten
    // ends here.
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return nullptr;
    auto conn = std::make_shared<quicConn>(pc_, false, from, config_);
    std::array<uint8_t, kCIDLen> scid;
    if (randBytes(scid.data(), scid.size()) != 0) return nullptr;
    // Every connection ID the connection issues later routes to it until it is retired; a
    // peer may move to one as soon as the handshake is done.
    conn->on_cid = [weak = weak_from_this()](const std::shared_ptr<quicConn>& c, const std::string& cid,
                                             bool issued) {
      // The reference is weak because the listener's map holds the connection: a strong one would
      // keep both alive in a circle.
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu_);
      if (self->closed_) return;
      if (issued) {
        // emplace leaves an existing entry alone, and the erase below checks the owner, so a
        // connection cannot take over or remove the entry of another.
        self->conns_.emplace(cid, c);
      } else if (auto it = self->conns_.find(cid); it != self->conns_.end() && it->second == c) {
        self->conns_.erase(it);
      }
    };
    if (conn->InitTLS(tls_, true) || conn->InitServer(hd, scid)) return nullptr;
    {
      std::lock_guard lock(mu_);
      // Two keys from the start: the client uses the ID it made up until it has our answer, then
      // ours. Without the first, a repeated opening packet would create a second connection.
      // on_cid does not report our first ID, so it is entered here.
      conns_[std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen)] = conn;
      conns_[std::string(reinterpret_cast<const char*>(scid.data()), scid.size())] = conn;
    }
    conn->StartDriver();
    // One task per connection, which stays until the connection ends. The routing task must not
    // wait for a handshake, since it delivers the packets that complete it.
    base::Go("quic handshake", [self = shared_from_this(), conn, from] {
      // A connection nobody will accept (the backlog is full, or the listener closed) is
      // refused at once rather than left to the peer's idle timeout.
      if (base::Error err = conn->WaitHandshake(base::Background())) {
        util::log::Debugf("quic listener: handshake with %s failed: %v", from.String(), err);
      } else if (self->accepted_.TrySend(conn) != base::SendStatus::kSent) {
        conn->Refuse();
      }
      // Forget the connection when it ends.
      (void)conn->Done().Recv();
      std::lock_guard lock(self->mu_);
      // Removes every ID the connection still has. Close may have emptied the map already, which
      // is fine.
      for (auto it = self->conns_.begin(); it != self->conns_.end();)
        it = it->second == conn ? self->conns_.erase(it) : std::next(it);
    });
    return conn;
  }

  std::shared_ptr<base::net::PacketConn> pc_;
  base::net::TLSConfig tls_;
  Config config_;
  base::net::UDPAddr addr_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<quicConn>> conns_;
  // Up to 64 finished connections wait for Accept; the next one is refused.
  base::Chan<std::shared_ptr<quicConn>> accepted_{64};
};

}  // namespace

base::Result<std::shared_ptr<Connection>> DialPacketConn(
    const base::Context& ctx, std::shared_ptr<base::net::PacketConn> pc,
    const base::net::AddrPort& remote, const base::net::TLSConfig& tls, const Config& config) {
  // `true` hands the socket to the connection, whose driver closes it at the end.
  auto conn = std::make_shared<quicConn>(pc, true, remote, config);
  if (base::Error err = conn->InitTLS(tls, false)) return std::unexpected(err);
  if (base::Error err = conn->InitClient()) return std::unexpected(err);
  // The socket task: every datagram from the peer goes to the driver.
  base::Go("quic socket", [pc, remote, weak = std::weak_ptr<quicConn>(conn), inbox = conn->Inbox()] {
    // The task holds the connection weakly and the inbox directly, so a blocked read does not keep
    // the connection alive.
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = pc->ReadFrom(buf);
      if (!got) {
        // Passes the socket's error on, so callers see the cause and not just that the connection
        // closed.
        if (auto c = weak.lock()) c->SocketFailed(got.error());
        break;
      }
      if (got->first == 0 || got->second.Addr().Unmap() != remote.Addr().Unmap() ||
          got->second.Port() != remote.Port())
        continue;
      // A full inbox drops the datagram and the loop goes on; a closed one means the connection is
      // over.
      if (inbox.TrySend(std::vector<uint8_t>(buf.begin(), buf.begin() + got->first)) ==
          base::SendStatus::kClosed)
        break;
    }
    inbox.Close();
  });
  // Has to come before the wait, as the driver sends the first packet and takes in the answers.
  conn->StartDriver();
  // The connection may still be live here, when ctx ended before the handshake did, so it is
  // closed explicitly to let its tasks finish.
  if (base::Error err = conn->WaitHandshake(ctx)) {
    (void)conn->CloseWithError(0, "");
    (void)pc->Close();
    return std::unexpected(err);
  }
  return std::shared_ptr<Connection>(conn);
}

base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx, std::string_view address,
                                               const base::net::TLSConfig& tls,
                                               const Config& config) {
  auto raw = base::net::Dial("udp", address);
  if (!raw) return std::unexpected(raw.error());
  auto* udp = dynamic_cast<base::net::UDPConn*>(raw->get());
  if (udp == nullptr) return std::unexpected(base::Errorf("quic: dial %s: not a UDP socket", address));
  // Taken from the socket because `address` may be a host name; the socket task compares senders
  // with this resolved address.
  const base::net::AddrPort remote =
      dynamic_cast<const base::net::UDPAddr&>(udp->RemoteAddr()).AddrPort();
  auto pc = std::dynamic_pointer_cast<base::net::UDPConn>(*raw);
  return DialPacketConn(ctx, pc, remote, tls, config);
}

base::Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<base::net::PacketConn> pc,
                                               const base::net::TLSConfig& tls,
                                               const Config& config) {
  // InitTLS makes the same check, but only once a client connects, and accept() would then drop
  // each client without a word. Here the caller learns of it at once.
  if (tls.CertPEM.empty() && tls.CertFile.empty())
    return std::unexpected(base::Errorf("quic: a listener needs a certificate"));
  auto ln = std::make_shared<quicListener>(std::move(pc), tls, config);
  ln->Start();
  return std::shared_ptr<Listener>(ln);
}

}  // namespace tunnel::transport::quic
