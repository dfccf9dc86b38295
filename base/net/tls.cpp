#include "base/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/relay.h"
#include "base/net/tls_record.h"
#include "base/no_init.h"
#include "base/sync.h"

namespace base::net {
namespace {

// The key log hands us each secret of the handshake as it is made; only the two application
// traffic secrets are kept, for the records after the handshake. Nothing is written anywhere.
void KeepTrafficSecret(const SSL* ssl, const char* line);

// The queued OpenSSL errors as one text (and the queue cleared).
std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

Error TLSError(std::string_view what) {
  return NewError("tls: " + std::string(what) + ": " + OpenSSLErrors());
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr MemBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

Error AddPEMToStore(X509_STORE* store, std::string_view pem) {
  BioPtr bio = MemBio(pem);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (!ok) return TLSError("adding a root certificate");
    added++;
  }
  ERR_clear_error();  // the read that ended the loop
  if (added == 0) return NewError("tls: no certificates found in PEM data");
  return {};
}

Result<std::string> ReadFileText(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return std::unexpected(MakePathError("open", path, ENOENT));
  }
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(bio.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

Error UseCertAndKey(SSL_CTX* ctx, const TLSConfig& c) {
  std::string cert_pem = c.CertPEM;
  if (cert_pem.empty() && !c.CertFile.empty()) {
    auto r = ReadFileText(c.CertFile);
    if (!r) return r.error();
    cert_pem = std::move(*r);
  }
  // The key goes from its source to OpenSSL without a copy of ours.
  const bool has_key = !c.KeyPEM.empty() || !c.KeyFile.empty();
  if (cert_pem.empty() && !has_key) return {};
  if (cert_pem.empty() || !has_key)
    return NewError("tls: a certificate needs its private key and vice versa");
  BioPtr bio = MemBio(cert_pem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return TLSError("reading the certificate");
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (!ok) return TLSError("using the certificate");
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!SSL_CTX_add0_chain_cert(ctx, extra)) {
      X509_free(extra);
      return TLSError("adding a chain certificate");
    }
  }
  ERR_clear_error();
  BioPtr kbio = !c.KeyPEM.empty() ? MemBio(c.KeyPEM) : BioPtr(BIO_new_file(c.KeyFile.c_str(), "r"));
  if (!kbio) {
    ERR_clear_error();
    return MakePathError("open", c.KeyFile, ENOENT);
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return TLSError("reading the private key");
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (!ok || !SSL_CTX_check_private_key(ctx))
    return TLSError("the private key does not match the certificate");
  return {};
}

std::string ALPNWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void* arg) {
  const auto* protos = static_cast<const std::vector<std::string>*>(arg);
  for (const auto& want : *protos) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Go's texts for the common verification failures.
std::string VerifyText(long code, const std::string& name) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: certificate is not valid for " + name;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(code);
  }
}

}  // namespace

struct TLSContext::Impl {
  SSL_CTX* ctx = nullptr;
  std::string alpn_wire;
  ~Impl() { SSL_CTX_free(ctx); }
};

TLSConfig::~TLSConfig() { WipeString(KeyPEM); }

TLSContext::TLSContext(TLSConfig config, std::unique_ptr<Impl> impl, bool server)
    : config_(std::move(config)), impl_(std::move(impl)) {
  WipeString(config_.KeyPEM);  // OpenSSL holds the key now

  if (!config_.NextProtos.empty() && server) {
    SSL_CTX_set_alpn_select_cb(impl_->ctx, SelectALPN, &config_.NextProtos);
  }
}

TLSContext::~TLSContext() = default;

CipherHardware DetectCipherHardware() {
  CipherHardware hw;
#if defined(__x86_64__) || defined(__i386__)
  hw.aesgcm = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  hw.avx512 = __builtin_cpu_supports("avx512f");
#endif
  return hw;
}

const char* TLS13Suites(CipherHardware hw) {
  // A core's 16 KiB records, with the OpenSSL we link: ChaCha20-Poly1305 was measured at about
  // 3.2 GB/s against AES-GCM's 2.4-2.5 on earlier machines, a rate its code reaches with
  // 512-bit vectors only; with AES instructions and no 512-bit vectors AES-GCM leads (2.7-3.6
  // against 1.8-2.2 GB/s); with neither, ChaCha20's plain code is the faster.
  if (hw.aesgcm && !hw.avx512) {
    return "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
  }
  return "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
}

namespace {

Result<std::unique_ptr<TLSContext::Impl>> NewCtx(const TLSConfig& c, bool server) {
  auto impl = std::make_unique<TLSContext::Impl>();
  impl->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (impl->ctx == nullptr) return std::unexpected(TLSError("creating a context"));
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_min_proto_version(ctx, static_cast<int>(c.MinVersion));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  static const char* const suites = TLS13Suites(DetectCipherHardware());
  if (!SSL_CTX_set_ciphersuites(ctx, suites)) {
    return std::unexpected(TLSError("setting the cipher suites"));
  }
  // No session resumption: a server sends no tickets after the handshake, so a handshake over
  // a synchronous transport (a pipe) ends when both sides' flights have been read.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_keylog_callback(ctx, KeepTrafficSecret);
  if (Error err = UseCertAndKey(ctx, c)) return std::unexpected(err);
  if (server) {
    if (c.CertPEM.empty() && c.CertFile.empty()) {
      return std::unexpected(
          NewError("tls: neither Certificates nor GetCertificate set in Config"));
    }
    if (!c.ClientCAPEM.empty()) {
      if (Error err = AddPEMToStore(SSL_CTX_get_cert_store(ctx), c.ClientCAPEM))
        return std::unexpected(err);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  } else {
    if (!c.InsecureSkipVerify) {
      if (!c.RootCAPEM.empty()) {
        if (Error err = AddPEMToStore(SSL_CTX_get_cert_store(ctx), c.RootCAPEM))
          return std::unexpected(err);
      } else if (!c.RootCAFile.empty()) {
        if (!SSL_CTX_load_verify_locations(ctx, c.RootCAFile.c_str(), nullptr)) {
          return std::unexpected(TLSError("loading " + c.RootCAFile));
        }
      } else if (!SSL_CTX_set_default_verify_paths(ctx)) {
        return std::unexpected(TLSError("loading the system roots"));
      }
    }
    impl->alpn_wire = ALPNWire(c.NextProtos);
    if (!impl->alpn_wire.empty() &&
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(impl->alpn_wire.data()),
                                static_cast<unsigned>(impl->alpn_wire.size())) != 0) {
      return std::unexpected(TLSError("setting ALPN"));
    }
  }
  return impl;
}

}  // namespace

Result<std::shared_ptr<TLSContext>> TLSContext::NewClient(const TLSConfig& config) {
  auto impl = NewCtx(config, false);
  if (!impl) return std::unexpected(impl.error());
  return std::shared_ptr<TLSContext>(new TLSContext(config, std::move(*impl), false));
}

Result<std::shared_ptr<TLSContext>> TLSContext::NewServer(const TLSConfig& config) {
  auto impl = NewCtx(config, true);
  if (!impl) return std::unexpected(impl.error());
  return std::shared_ptr<TLSContext>(new TLSContext(config, std::move(*impl), true));
}

namespace {

// Ciphertext between OpenSSL and the connection below. OpenSSL reads records out of what the
// last read of the connection left in `in`, and writes records into `out`, which a writer takes
// whole (swapping in an emptied buffer) and sends in one write. Guarded by ssl_mu, except that
// the one reader fills in's free tail while it holds read_mu.
struct Wire {
  // Not zeroed when sized: an idle connection keeps only the pages its reads have written.
  std::vector<uint8_t, NoInitAllocator<uint8_t>> in;
  size_t in_off = 0, in_len = 0;  // [in_off, in_len) is not read yet
  std::vector<uint8_t> out;
};

int wireWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  w->out.insert(w->out.end(), data, data + len);
  *written = len;
  return 1;
}

int wireRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const size_t avail = w->in_len - w->in_off;
  if (avail == 0) {
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  const size_t n = std::min(len, avail);
  std::memcpy(data, w->in.data() + w->in_off, n);
  w->in_off += n;
  *got = n;
  return 1;
}

long wireCtrl(BIO* b, int cmd, long, void*) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(w->in_len - w->in_off);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(w->out.size());
    default:
      return 0;
  }
}

int wireCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* wireMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "conn wire");
    BIO_meth_set_write_ex(m, wireWrite);
    BIO_meth_set_read_ex(m, wireRead);
    BIO_meth_set_ctrl(m, wireCtrl);
    BIO_meth_set_create(m, wireCreate);
    return m;
  }();
  return method;
}

// What one read of the connection below may take at first, and at most: a read that fills all
// the room doubles it, so a bulk flow reads (and wakes its reader) less often, and once the
// connection below has nothing ready it is back to its first size, so a quiet connection keeps
// a small buffer. And how much of a write is sealed at a time (our records), or encrypted by one
// SSL_write before the records go out together (OpenSSL's).
constexpr size_t kWireIn = 64 * 1024;
constexpr size_t kWireInMax = 1024 * 1024;
constexpr size_t kWriteChunk = 128 * 1024;
// A buffer of sealed records larger than this, once its records have gone, is let go: a quiet
// connection keeps no burst's worth. It holds what a write of a relay's or a multiplexer's
// usual 256 KiB makes, so their steady flows keep theirs.
constexpr size_t kSealedKeep = 384 * 1024;
// A write of at least this much is sealed by two threads at once (see SealJob): a multiplexer's
// batch of several streams' frames. A single flow's writes (a relay's 256 KiB) stay on one
// thread, where handing half of them over gains less than it costs.
constexpr size_t kSealTogether = 512 * 1024;
// Records a socket refused wait only while the peer is slow to read; once they have gone, a
// buffer larger than this is let go.
constexpr size_t kKeptKeep = 64 * 1024;

// Alert descriptions (RFC 8446 6).
constexpr uint8_t kAlertCloseNotify = 0;
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertBadRecordMAC = 20;
constexpr uint8_t kAlertRecordOverflow = 22;
constexpr uint8_t kAlertIllegalParameter = 47;
constexpr uint8_t kAlertDecodeError = 50;
constexpr uint8_t kAlertInternalError = 80;
// In a refusal: the peer's own alert ended the connection, so none goes back.
constexpr uint8_t kNoAlertOwed = 0;

// A byte buffer that grows without filling what it gains.
struct SealedBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0, cap = 0;
  uint8_t* Grow(size_t n) {
    if (size + n > cap) {
      // Doubling, but not past the size kept between writes while that is enough: a buffer
      // that went past it would be let go of after every write.
      size_t want = std::max(size + n, cap * 2);
      if (size + n <= kSealedKeep) want = std::min(want, kSealedKeep);
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(want);
      if (size > 0) std::memcpy(bigger.get(), data.get(), size);
      data = std::move(bigger);
      cap = want;
    }
    uint8_t* at = data.get() + size;
    size += n;
    return at;
  }
  std::span<const uint8_t> span() const { return {data.get(), size}; }
  // Empties it, letting go of a burst's storage.
  void Reset() {
    size = 0;
    if (cap > kSealedKeep) {
      data.reset();
      cap = 0;
    }
  }
};

// Empties v, letting go of its storage when larger than keep.
void ResetBytes(std::vector<uint8_t>& v, size_t keep = kSealedKeep) {
  v.clear();
  if (v.capacity() > keep) std::vector<uint8_t>().swap(v);
}

// What a reader refuses, and the alert it owes the peer for it (none when the peer's own alert
// ended the connection).
struct Refusal {
  uint8_t alert;
  Error err;
};

Refusal Refuse(uint8_t alert, Error err) { return Refusal{alert, std::move(err)}; }

// The record layer after a TLS 1.3 handshake. Each direction has its own keys, so reading and
// writing never wait for each other, and a record is opened straight into the reader's buffer
// and sealed straight from the writer's.
struct Records {
  tlsrecord::Keys in, out;  // in under read_mu, out under write_mu
  tlsrecord::Suite suite;
  bool server;
  // Under read_mu: a record's data that did not fit the reader's buffer, from plain_off on; the
  // post-handshake message gathered so far; what ends reading (ErrEOF after close_notify).
  std::vector<uint8_t> plain;
  size_t plain_off = 0, plain_len = 0;
  std::vector<uint8_t> handshake;
  Error read_err;
  // The peer asked for a key update: the next write sends ours first.
  std::atomic<bool> update_owed{false};

  Records(tlsrecord::Keys in, tlsrecord::Keys out, tlsrecord::Suite suite, bool server)
      : in(std::move(in)), out(std::move(out)), suite(suite), server(server) {}

  // Seals data into records after those in buf: a key update first when one is owed, or when
  // an AES-GCM key has protected 2^24 records (well inside its safety margin).
  Error Seal(std::span<const uint8_t> data, SealedBytes& buf) {
    if (Error err = TurnIfDue(buf)) return err;
    for (size_t off = 0; off < data.size();) {
      const size_t n = std::min(tlsrecord::kMaxPlaintext, data.size() - off);
      if (Error err = out.Seal(tlsrecord::kApplicationData, data.subspan(off, n),
                               buf.Grow(tlsrecord::SealedSize(n)))) {
        return err;
      }
      off += n;
    }
    return {};
  }

  // Seals a key update after the records in buf and turns our keys, when one is owed or the
  // keys are worn.
  Error TurnIfDue(SealedBytes& buf) {
    const bool worn = suite.aead != AeadAlgorithm::kChaCha20Poly1305 && out.Seq() >= (1u << 24);
    if (update_owed.exchange(false) || worn) {
      if (Error err = out.Seal(tlsrecord::kHandshake, kKeyUpdate,
                               buf.Grow(tlsrecord::SealedSize(sizeof kKeyUpdate)))) {
        return err;
      }
      if (Error err = out.Update()) return err;
    }
    return {};
  }
  static constexpr uint8_t kKeyUpdate[] = {24, 0, 0, 1, 0};  // update_not_requested

  // close_notify, or a fatal alert.
  Error SealAlert(uint8_t description, SealedBytes& buf) {
    const uint8_t alert[] = {description == kAlertCloseNotify ? uint8_t{1} : uint8_t{2},
                             description};
    return out.Seal(tlsrecord::kAlert, alert, buf.Grow(tlsrecord::SealedSize(sizeof alert)));
  }

  // Takes in one handshake record's post-handshake messages: a server's session tickets are
  // passed over, and a key update turns the reading keys (and, when asked, ours at the next
  // write). A message may span records, with nothing else between them.
  std::optional<Refusal> Handshake(std::span<const uint8_t> data) {
    handshake.insert(handshake.end(), data.begin(), data.end());
    size_t off = 0;
    while (handshake.size() - off >= 4) {
      const uint8_t* m = handshake.data() + off;
      const size_t len = size_t{m[1]} << 16 | size_t{m[2]} << 8 | m[3];
      if (len > 64 * 1024)
        return Refuse(kAlertUnexpectedMessage, NewError("tls: post-handshake message too long"));
      if (handshake.size() - off < 4 + len) break;
      if (m[0] == 24) {  // key_update
        if (len != 1) return Refuse(kAlertDecodeError, NewError("tls: malformed key update"));
        if (m[4] > 1) return Refuse(kAlertIllegalParameter, NewError("tls: malformed key update"));
        // New keys start with the next record: nothing of this one may follow.
        if (handshake.size() - off != 5) {
          return Refuse(kAlertUnexpectedMessage,
                        NewError("tls: key update not at the end of its record"));
        }
        if (Error err = in.Update()) return Refuse(kAlertInternalError, err);
        if (m[4] == 1) update_owed = true;
      } else if (m[0] != 4 || server) {  // only a server sends new_session_ticket
        return Refuse(kAlertUnexpectedMessage,
                      Errorf("tls: unexpected post-handshake message %d", int{m[0]}));
      }
      off += 4 + len;
    }
    handshake.erase(handshake.begin(), handshake.begin() + static_cast<ptrdiff_t>(off));
    return std::nullopt;
  }
};

}  // namespace

struct TLSConn::Impl {
  SSL* ssl = nullptr;
  Wire wire;            // owned by us, the BIO over it by ssl
  std::mutex ssl_mu;    // guards ssl and wire
  std::mutex read_mu;   // one reader of the connection below at a time
  std::mutex write_mu;  // ciphertext leaves in the order it was made
  std::mutex hs_mu;
  std::atomic<bool> hs_done{false};
  Error hs_err;
  std::atomic<int> active_writes{0};
  std::atomic<bool> closed{false};
  bool closing_alert_sent = false;  // under write_mu: close_notify or a fatal alert
  std::vector<uint8_t> sending;     // under write_mu: the records being sent
  // Under write_mu: records WriteNoWait made that the connection below has not taken yet, from
  // kept_off on; they leave before anything else.
  std::vector<uint8_t> kept;
  size_t kept_off = 0;
  // Sends the kept records (call with write_mu held).
  Error SendKept(Conn& conn) {
    if (kept_off == kept.size()) return {};
    Error err = conn.Write(std::span<const uint8_t>(kept).subspan(kept_off));
    ResetBytes(kept, kKeptKeep);
    kept_off = 0;
    return err;
  }
  std::string verify_name;

  // The peer's close_notify has been read.
  std::atomic<bool> close_notify_received{false};
  // Set once when our records refuse what the peer sent, the peer's fatal alert ends the
  // connection, or a write fails: every later write fails with the first error, and the alert
  // owed (none after the peer's alert or a failed write) goes out in place of close_notify.
  std::atomic<bool> failed{false};
  std::mutex fail_mu;
  Error fail_err;
  uint8_t fail_alert = 0;
  void Fail(Refusal r) {
    std::lock_guard lock(fail_mu);
    if (failed) return;
    fail_err = std::move(r.err);
    fail_alert = r.alert;
    failed = true;
  }
  // A write that failed may have left part of its records on the wire, under sequence numbers
  // the peer has taken or would take for the next records: nothing more is sent, not even an
  // alert. Call with write_mu held.
  void FailWrite(Error err) {
    std::lock_guard lock(fail_mu);
    fail_alert = kNoAlertOwed;
    if (failed) return;
    fail_err = std::move(err);
    failed = true;
  }
  Error Failure() {
    if (!failed) return {};
    std::lock_guard lock(fail_mu);
    return fail_err;
  }

  // The application traffic secrets, as the handshake makes them, until the records are taken.
  SecretBytes client_secret, server_secret;
  // Once a TLS 1.3 handshake is done the records are ours (see TakeRecords), set before hs_done.
  std::unique_ptr<Records> records;
  // Under write_mu: the records a write has sealed, sent whole.
  SealedBytes sealed;

  ~Impl() { SSL_free(ssl); }

  // The record of the alert that ends our side: close_notify, or the fatal alert a refusal owes
  // (none when the peer's alert ended the connection or a write failed). Call with write_mu held.
  std::vector<uint8_t> ClosingAlert() {
    std::vector<uint8_t> out;
    uint8_t alert = kAlertCloseNotify;
    if (failed) {
      std::lock_guard lock(fail_mu);
      if (fail_alert == kNoAlertOwed) return out;
      alert = fail_alert;
    }
    if (records) {
      sealed.Reset();
      if (!records->SealAlert(alert, sealed)) out.assign(sealed.span().begin(), sealed.span().end());
      return out;
    }
    std::lock_guard lock(ssl_mu);
    SSL_shutdown(ssl);
    TakeOutput(out);
    return out;
  }

  // Takes the ciphertext OpenSSL has produced into out, whose storage serves the next records
  // (call with ssl_mu held).
  void TakeOutput(std::vector<uint8_t>& out) {
    ResetBytes(out);
    out.swap(wire.out);
  }

  // The connection below has ended: a cut inside a record (or its header) is an unexpected
  // EOF; at a record boundary, ErrEOF whether or not close_notify came (CloseNotifyReceived
  // tells). Call with read_mu held.
  Error EndOfStream() {
    std::lock_guard lock(ssl_mu);
    bool cut = wire.in_len > wire.in_off;
    if (records) {
      cut = cut || !records->handshake.empty();
    } else {
      cut = cut || SSL_has_pending(ssl);
    }
    return cut ? Error(ErrUnexpectedEOF) : Error(ErrEOF);
  }

  // Reads the connection below once, after what OpenSSL has not consumed yet (call with
  // read_mu held, ssl_mu not).
  Error Fill(Conn& conn) {
    size_t start;
    {
      std::lock_guard lock(ssl_mu);
      const size_t rest = wire.in_len - wire.in_off;
      if (wire.in.empty()) wire.in.resize(kWireIn);
      if (rest > 0 && wire.in_off > 0)
        std::memmove(wire.in.data(), wire.in.data() + wire.in_off, rest);
      wire.in_off = 0;
      wire.in_len = start = rest;
    }
    Result<size_t> n = std::unexpected(Error(ErrWouldBlock));
    // After a burst: while bytes keep coming the grown buffer takes them; once the connection
    // below has none ready, it goes back to its first size before the read waits.
    Pollable* below = wire.in.size() > kWireIn ? conn.AsPollable() : nullptr;
    if (below != nullptr) {
      n = below->TryRead(std::span<uint8_t>(wire.in.data() + start, wire.in.size() - start));
      if (!n && start <= kWireIn / 2) {
        std::lock_guard lock(ssl_mu);
        decltype(wire.in)(wire.in.begin(), wire.in.begin() + kWireIn).swap(wire.in);
      }
      if (!n && !Is(n.error(), ErrWouldBlock)) return n.error();
    }
    const size_t room = wire.in.size() - start;
    if (!n) n = conn.Read(std::span<uint8_t>(wire.in.data() + start, room));
    if (!n) return n.error();
    std::lock_guard lock(ssl_mu);
    wire.in_len += *n;
    if (*n == room && wire.in.size() < kWireInMax) wire.in.resize(wire.in.size() * 2);
    return {};
  }
};

namespace {

void KeepTrafficSecret(const SSL* ssl, const char* line) {
  auto* impl = static_cast<TLSConn::Impl*>(SSL_get_app_data(ssl));
  if (impl == nullptr) return;
  // "<label> <client random> <secret>", in hex.
  std::string_view text(line);
  const size_t a = text.find(' ');
  const size_t b = a == std::string_view::npos ? a : text.find(' ', a + 1);
  if (b == std::string_view::npos) return;
  const std::string_view label = text.substr(0, a), hex = text.substr(b + 1);
  SecretBytes* into = label == "CLIENT_TRAFFIC_SECRET_0"   ? &impl->client_secret
                      : label == "SERVER_TRAFFIC_SECRET_0" ? &impl->server_secret
                                                           : nullptr;
  if (into == nullptr || hex.size() > 2 * kSha384Size) return;
  auto raw = DecodeHex(hex);
  if (!raw) return;
  SecretBytes secret(*raw);
  Wipe(*raw);
  *into = std::move(secret);
}

// After a TLS 1.3 handshake, the records become ours when OpenSSL has agreed a suite we know,
// the key log gave both traffic secrets, and OpenSSL holds no record it has read but not
// handled (every byte after the handshake is still in the wire). Otherwise OpenSSL keeps them.
// Call with read_mu held.
Error TakeRecords(TLSConn::Impl& impl, bool server) {
  std::lock_guard lock(impl.ssl_mu);
  SecretBytes client = std::move(impl.client_secret), srv = std::move(impl.server_secret);
  if (SSL_version(impl.ssl) != TLS1_3_VERSION || SSL_has_pending(impl.ssl) || client.empty() ||
      srv.empty()) {
    return {};
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(impl.ssl);
  auto suite = tlsrecord::SuiteFor(cipher == nullptr ? 0 : SSL_CIPHER_get_protocol_id(cipher));
  if (!suite) return {};
  auto in = tlsrecord::Keys::New(*suite, server ? std::move(client) : std::move(srv));
  if (!in) return in.error();
  auto out = tlsrecord::Keys::New(*suite, server ? std::move(srv) : std::move(client));
  if (!out) return out.error();
  impl.records = std::make_unique<Records>(std::move(*in), std::move(*out), *suite, server);
  // OpenSSL reads and writes no more records here: its record buffers go now, not with the
  // connection.
  (void)SSL_free_buffers(impl.ssl);
  return {};
}

}  // namespace

TLSConn::TLSConn(std::shared_ptr<Conn> conn, std::shared_ptr<TLSContext> ctx, bool server,
                 std::unique_ptr<Impl> impl)
    : conn_(std::move(conn)), ctx_(std::move(ctx)), server_(server), impl_(std::move(impl)) {}

TLSConn::~TLSConn() { (void)conn_->Close(); }

namespace {

std::shared_ptr<TLSConn> NewConn(std::shared_ptr<Conn> conn, std::shared_ptr<TLSContext> ctx,
                                 bool server, SSL_CTX* sslctx) {
  auto impl = std::make_unique<TLSConn::Impl>();
  impl->ssl = SSL_new(sslctx);
  SSL_set_app_data(impl->ssl, impl.get());
  BIO* bio = BIO_new(wireMethod());
  BIO_set_data(bio, &impl->wire);
  SSL_set_bio(impl->ssl, bio, bio);
  const TLSConfig& c = ctx->Config();
  if (server) {
    SSL_set_accept_state(impl->ssl);
  } else {
    SSL_set_connect_state(impl->ssl);
    bool is_ip = ParseIP(c.ServerName).has_value();
    if (!c.ServerName.empty() && !is_ip) SSL_set_tlsext_host_name(impl->ssl, c.ServerName.c_str());
    if (!c.InsecureSkipVerify) {
      SSL_set_verify(impl->ssl, SSL_VERIFY_PEER, nullptr);
      impl->verify_name = c.ServerName;
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), c.ServerName.c_str());
      } else {
        SSL_set1_host(impl->ssl, c.ServerName.c_str());
      }
    } else {
      SSL_set_verify(impl->ssl, SSL_VERIFY_NONE, nullptr);
    }
  }
  return std::make_shared<TLSConn>(std::move(conn), std::move(ctx), server, std::move(impl));
}

}  // namespace

std::shared_ptr<TLSConn> TLSClient(std::shared_ptr<Conn> conn, std::shared_ptr<TLSContext> ctx) {
  SSL_CTX* sslctx = ctx->impl().ctx;
  return NewConn(std::move(conn), std::move(ctx), false, sslctx);
}

std::shared_ptr<TLSConn> TLSServer(std::shared_ptr<Conn> conn, std::shared_ptr<TLSContext> ctx) {
  SSL_CTX* sslctx = ctx->impl().ctx;
  return NewConn(std::move(conn), std::move(ctx), true, sslctx);
}

Result<std::shared_ptr<TLSConn>> TLSClient(std::shared_ptr<Conn> conn, const TLSConfig& config) {
  if (config.ServerName.empty() && !config.InsecureSkipVerify) {
    return std::unexpected(NewError(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  }
  auto ctx = TLSContext::NewClient(config);
  if (!ctx) return std::unexpected(ctx.error());
  return TLSClient(std::move(conn), std::move(*ctx));
}

Result<std::shared_ptr<TLSConn>> TLSServer(std::shared_ptr<Conn> conn, const TLSConfig& config) {
  auto ctx = TLSContext::NewServer(config);
  if (!ctx) return std::unexpected(ctx.error());
  return TLSServer(std::move(conn), std::move(*ctx));
}

// A failed write ends writing for good (Impl::FailWrite). Returns err.
Error TLSConn::Fail(Error err) {
  if (err) impl_->FailWrite(err);
  return err;
}

// Sends whatever OpenSSL has produced, in order.
Error TLSConn::Flush() {
  std::lock_guard wlock(impl_->write_mu);
  {
    std::lock_guard lock(impl_->ssl_mu);
    impl_->TakeOutput(impl_->sending);
  }
  if (impl_->sending.empty()) return {};
  if (Error err = impl_->SendKept(*conn_)) return err;
  return conn_->Write(impl_->sending);
}

Error TLSConn::Handshake(const Context& ctx) {
  if (impl_->hs_done) return impl_->hs_err;
  std::lock_guard lock(impl_->hs_mu);
  if (impl_->hs_done) return impl_->hs_err;
  StopFunc stop = AfterFunc(ctx, [conn = conn_] { (void)conn->Close(); });
  Error err = HandshakeLocked();
  if (!stop()) {
    // The context ended while the handshake ran: its error is the one that matters.
    if (Error cerr = ctx.Err()) err = cerr;
  }
  impl_->hs_err = err;
  impl_->hs_done = true;
  return err;
}

Error TLSConn::HandshakeLocked() {
  std::lock_guard rlock(impl_->read_mu);
  for (;;) {
    int r, e;
    {
      std::lock_guard lock(impl_->ssl_mu);
      ERR_clear_error();
      r = SSL_do_handshake(impl_->ssl);
      e = SSL_get_error(impl_->ssl, r);
    }
    if (Error err = Flush()) return err;
    if (r == 1) return TakeRecords(*impl_, server_);
    if (e == SSL_ERROR_WANT_READ) {
      if (Error err = impl_->Fill(*conn_)) return err;
      continue;
    }
    std::lock_guard lock(impl_->ssl_mu);
    long verify = SSL_get_verify_result(impl_->ssl);
    if (!server_ && verify != X509_V_OK) {
      ERR_clear_error();
      return Errorf("%w: %s", ErrCertificateVerification, VerifyText(verify, impl_->verify_name));
    }
    if (server_ && verify != X509_V_OK && !ctx_->Config().ClientCAPEM.empty()) {
      ERR_clear_error();
      return Errorf("tls: failed to verify client certificate: %s", VerifyText(verify, ""));
    }
    return TLSError("handshake failure");
  }
}

Result<size_t> TLSConn::Read(std::span<uint8_t> buf) {
  if (!impl_->hs_done || impl_->hs_err) {
    if (Error err = Handshake(Background())) return std::unexpected(err);
  }
  std::lock_guard rlock(impl_->read_mu);
  if (buf.empty()) return 0;
  if (impl_->records) return ReadRecords(buf);
  for (;;) {
    int r, e;
    bool output;
    {
      std::lock_guard lock(impl_->ssl_mu);
      ERR_clear_error();
      r = SSL_read(impl_->ssl, buf.data(),
                   static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
      e = SSL_get_error(impl_->ssl, r);
      output = !impl_->wire.out.empty();
    }
    // Reading may answer the peer (a key update); that goes out before anything else is read.
    if (output) {
      if (Error err = Flush(); err && r <= 0) return std::unexpected(err);
    }
    if (r > 0) return static_cast<size_t>(r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      impl_->close_notify_received = true;
      return std::unexpected(Error(ErrEOF));
    }
    if (e != SSL_ERROR_WANT_READ) return std::unexpected(TLSError("read"));
    if (Error err = impl_->Fill(*conn_)) {
      if (Is(err, ErrEOF)) err = impl_->EndOfStream();
      return std::unexpected(err);
    }
  }
}

// Opens as many whole records as the wire holds and buf takes (at least one byte's worth),
// reading the connection below only when it holds none. Call with read_mu held.
Result<size_t> TLSConn::ReadRecords(std::span<uint8_t> buf) {
  Records& rec = *impl_->records;
  Wire& wire = impl_->wire;  // only this reader touches it now
  // What the peer sent that RFC 8446 forbids ends reading, fails later writes and is answered
  // with its alert.
  auto refuse = [&](Refusal r) {
    rec.read_err = r.err;
    impl_->Fail(std::move(r));
  };
  for (;;) {
    if (rec.plain_off < rec.plain_len) {
      const size_t n = std::min(buf.size(), rec.plain_len - rec.plain_off);
      std::memcpy(buf.data(), rec.plain.data() + rec.plain_off, n);
      rec.plain_off += n;
      return n;
    }
    size_t got = 0;
    while (!rec.read_err && wire.in_len - wire.in_off >= tlsrecord::kHeaderSize) {
      const uint8_t* h = wire.in.data() + wire.in_off;
      const size_t len = size_t{h[3]} << 8 | h[4];
      if (h[0] != tlsrecord::kApplicationData) {
        refuse(Refuse(kAlertUnexpectedMessage,
                      Errorf("tls: unexpected record type %d after the handshake", int{h[0]})));
        break;
      }
      if (len > tlsrecord::kMaxSealed) {
        refuse(Refuse(kAlertRecordOverflow, Error(tlsrecord::ErrRecordOverflow)));
        break;
      }
      if (len < 1 + AeadInPlace::kTagSize) {  // no room for a tag and a content type
        refuse(Refuse(kAlertBadRecordMAC, Error(tlsrecord::ErrBadRecordMAC)));
        break;
      }
      if (wire.in_len - wire.in_off < tlsrecord::kHeaderSize + len) break;
      // The record's data is at most this long (its content type follows it): it goes straight
      // into buf when buf has room for that much.
      const size_t most = len - AeadInPlace::kTagSize - 1;
      const bool direct = buf.size() - got >= most;
      if (!direct && got > 0) break;
      std::span<uint8_t> into = buf.subspan(got, std::min(buf.size() - got, most + 1));
      if (!direct) {
        if (rec.plain.size() < most + 1) rec.plain.resize(tlsrecord::kMaxSealed);
        into = std::span(rec.plain);
      }
      auto r = rec.in.Open(ByteSpan(h, tlsrecord::kHeaderSize + len), into);
      wire.in_off += tlsrecord::kHeaderSize + len;
      if (!r) {
        const uint8_t alert = Is(r.error(), tlsrecord::ErrBadRecordMAC)     ? kAlertBadRecordMAC
                              : Is(r.error(), tlsrecord::ErrRecordOverflow) ? kAlertRecordOverflow
                              : Is(r.error(), tlsrecord::ErrNoContentType)
                                  ? kAlertUnexpectedMessage
                                  : kAlertInternalError;
        refuse(Refuse(alert, r.error()));
        break;
      }
      // A handshake message split over records has nothing else between its parts.
      if (r->type != tlsrecord::kHandshake && !rec.handshake.empty()) {
        refuse(Refuse(kAlertUnexpectedMessage,
                      Errorf("tls: record of type %d inside a handshake message", int{r->type})));
        break;
      }
      if (r->type == tlsrecord::kApplicationData) {
        if (direct) {
          got += r->size;
          continue;
        }
        rec.plain_off = 0;
        rec.plain_len = r->size;
        if (r->size == 0) continue;  // all padding: the next record may fit buf
        break;
      }
      if (r->size == 0) {
        refuse(Refuse(kAlertUnexpectedMessage,
                      Errorf("tls: empty record of type %d", int{r->type})));
      } else if (r->type == tlsrecord::kHandshake) {
        if (auto refused = rec.Handshake(std::span<const uint8_t>(into.data(), r->size))) {
          refuse(std::move(*refused));
        }
      } else if (r->type == tlsrecord::kAlert && r->size == 2 && into[1] == kAlertCloseNotify) {
        rec.read_err = Error(ErrEOF);
        impl_->close_notify_received = true;
      } else if (r->type == tlsrecord::kAlert && r->size == 2) {
        // The peer's alert ends the connection; nothing is owed back.
        refuse(Refuse(kNoAlertOwed, Errorf("tls: remote error: alert %d", int{into[1]})));
      } else if (r->type == tlsrecord::kAlert) {
        refuse(Refuse(kAlertDecodeError, NewError("tls: malformed alert")));
      } else {
        refuse(Refuse(kAlertUnexpectedMessage,
                      Errorf("tls: unexpected record content type %d", int{r->type})));
      }
    }
    if (got > 0) return got;
    if (rec.plain_off < rec.plain_len) continue;
    if (rec.read_err) return std::unexpected(rec.read_err);
    if (Error err = impl_->Fill(*conn_)) {
      if (Is(err, ErrEOF)) err = impl_->EndOfStream();
      return std::unexpected(err);
    }
  }
}

bool TLSConn::AwaitReadable(std::function<void()> ready) {
  if (!impl_->hs_done || impl_->hs_err || impl_->closed) return false;
  {
    std::lock_guard rlock(impl_->read_mu);
    if (!impl_->records) return false;
    Records& rec = *impl_->records;
    if (rec.plain_off < rec.plain_len || rec.read_err) return false;
    std::lock_guard lock(impl_->ssl_mu);
    Wire& wire = impl_->wire;
    if (wire.in_len > wire.in_off) return false;
    // A waiting connection keeps no read buffers: the next bytes bring them back.
    decltype(wire.in)().swap(wire.in);
    wire.in_off = wire.in_len = 0;
    std::vector<uint8_t>().swap(rec.plain);
    rec.plain_off = rec.plain_len = 0;
  }
  // The byte the pool takes to learn that the connection has some is the ciphertext's next:
  // it goes into the wire buffer, where the next Read finds it before reading on.
  return AwaitByte(conn_, [impl = impl_.get(), ready = std::move(ready)](Result<uint8_t> b) {
    if (b) {
      std::lock_guard lock(impl->ssl_mu);
      Wire& wire = impl->wire;
      if (wire.in.empty()) wire.in.resize(kWireIn);
      if (wire.in_off == wire.in_len) wire.in_off = wire.in_len = 0;
      wire.in[wire.in_len++] = *b;
    }
    ready();
  });
}

bool TLSConn::WaitReadable(Duration d) {
  if (!impl_->hs_done || impl_->hs_err || impl_->closed) return false;
  int fd = -1;
  {
    std::lock_guard rlock(impl_->read_mu);
    if (!impl_->records) return false;
    const Records& rec = *impl_->records;
    if (rec.plain_off < rec.plain_len || rec.read_err) return true;
    std::lock_guard lock(impl_->ssl_mu);
    if (impl_->wire.in_len > impl_->wire.in_off) return true;
    Pollable* below = conn_->AsPollable();
    if (below == nullptr) return false;
    fd = below->PollFD();
  }
  return PollReadable(fd, d);
}

namespace {

// Counts a write in progress for as long as it lives.
class CountedWrite {
 public:
  explicit CountedWrite(std::atomic<int>& n) : n_(n) { n_++; }
  ~CountedWrite() { n_--; }
  CountedWrite(const CountedWrite&) = delete;
  CountedWrite& operator=(const CountedWrite&) = delete;

 private:
  std::atomic<int>& n_;
};

}  // namespace

// Whether a write may go ahead: the connection open and its handshake done (run now if not
// yet). The caller counts its write in active_writes first, and checks for a failure kept once
// it holds write_mu, after any write it waited for.
Error TLSConn::CheckWritable() {
  if (impl_->closed) return MakeError<OpError>("write", "tls", "", "", ErrClosed);
  if (!impl_->hs_done || impl_->hs_err) {
    if (Error err = Handshake(Background())) return err;
  }
  return {};
}

Error TLSConn::Write(std::span<const uint8_t> data) {
  const CountedWrite counted(impl_->active_writes);
  if (Error err = CheckWritable()) return err;
  std::lock_guard wlock(impl_->write_mu);
  if (Error err = impl_->Failure()) return err;
  if (Error err = impl_->SendKept(*conn_)) return Fail(err);
  if (impl_->records) {
    const std::span<const uint8_t> parts[] = {data};
    if (Error err = WriteRecordsLocked(parts)) return Fail(err);
    return {};
  }
  std::vector<uint8_t>& out = impl_->sending;
  for (size_t off = 0; off < data.size() || data.empty(); off += kWriteChunk) {
    {
      std::lock_guard lock(impl_->ssl_mu);
      if (!data.empty()) {
        ERR_clear_error();
        size_t len = std::min(kWriteChunk, data.size() - off);
        int r = SSL_write(impl_->ssl, data.data() + off, static_cast<int>(len));
        if (r <= 0) return Fail(TLSError("write"));
      }
      impl_->TakeOutput(out);
    }
    if (!out.empty()) {
      if (Error err = conn_->Write(out)) return Fail(err);
    }
    if (data.empty()) break;
  }
  return {};
}

// Seals the parts, each from a record boundary on, and sends the records in writes of up to
// kSealedKeep bytes. Call with write_mu held, the handshake done and our records in use.
Error TLSConn::WriteRecordsLocked(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (std::span<const uint8_t> part : parts) total += part.size();
  if (total >= kSealTogether) return WriteRecordsTogether(parts);
  SealedBytes& out = impl_->sealed;
  out.Reset();
  for (std::span<const uint8_t> part : parts) {
    for (size_t off = 0; off < part.size(); off += kWriteChunk) {
      const size_t len = std::min(kWriteChunk, part.size() - off);
      const size_t records = (len + tlsrecord::kMaxPlaintext - 1) / tlsrecord::kMaxPlaintext;
      const size_t sealed = len + records * tlsrecord::SealedSize(0);
      if (out.size > 0 && out.size + sealed > kSealedKeep) {
        if (Error err = conn_->Write(out.span())) return err;
        out.Reset();
      }
      if (Error err = impl_->records->Seal(part.subspan(off, len), out)) return err;
    }
  }
  if (out.size == 0) return {};
  return conn_->Write(out.span());
}

namespace {

// The records of one large write, sealed by two threads at once: the writer and a pooled helper
// take turns of a few records each, in order, the sequence numbers given out up front, each on
// a cipher context of its own. The helper holds the job; it touches the records only for a turn
// it took, and the writer waits for every turn taken before it lets go of them.
struct SealJob {
  struct Record {
    const uint8_t* text;
    size_t size;
    size_t at;  // in out
  };
  std::vector<Record> records;
  uint8_t* out = nullptr;
  tlsrecord::Keys* keys = nullptr;
  uint64_t seq = 0;  // of the first record
  size_t turns = 0;
  std::atomic<size_t> next{0};
  // Per turn: 0 while it is sealed, then 1, or 2 when sealing failed (err says why).
  std::unique_ptr<std::atomic<uint32_t>[]> done;
  std::mutex err_mu;
  Error err;

  static constexpr size_t kTurn = 4;  // records

  bool Turn(int lane) {
    const size_t t = next.fetch_add(1);
    if (t >= turns) return false;
    uint32_t state = 1;
    for (size_t i = t * kTurn; i < std::min(records.size(), (t + 1) * kTurn); ++i) {
      const Record& r = records[i];
      if (Error e = keys->SealAt(lane, seq + i, tlsrecord::kApplicationData,
                                 ByteSpan(r.text, r.size), out + r.at)) {
        std::lock_guard lock(err_mu);
        err = e;
        state = 2;
        break;
      }
    }
    done[t].store(state, std::memory_order_release);
    done[t].notify_all();
    return true;
  }
};

}  // namespace

// WriteRecordsLocked for a large write: the same records in the same writes below, sealed by
// this thread and a helper, this one sending each write's records as soon as they are all sealed.
Error TLSConn::WriteRecordsTogether(std::span<const std::span<const uint8_t>> parts) {
  SealedBytes& out = impl_->sealed;
  out.Reset();
  Records& rec = *impl_->records;
  if (Error err = rec.TurnIfDue(out)) return err;
  auto job = std::make_shared<SealJob>();
  // The writes below end after these records, cut where WriteRecordsLocked cuts them.
  std::vector<size_t> writeEnds;
  size_t size = out.size, writeSize = out.size;
  for (std::span<const uint8_t> part : parts) {
    for (size_t off = 0; off < part.size(); off += kWriteChunk) {
      const size_t len = std::min(kWriteChunk, part.size() - off);
      const size_t records = (len + tlsrecord::kMaxPlaintext - 1) / tlsrecord::kMaxPlaintext;
      const size_t sealed = len + records * tlsrecord::SealedSize(0);
      if (writeSize > 0 && writeSize + sealed > kSealedKeep) {
        writeEnds.push_back(job->records.size());
        writeSize = 0;
      }
      for (size_t r = 0; r < len; r += tlsrecord::kMaxPlaintext) {
        const size_t n = std::min(tlsrecord::kMaxPlaintext, len - r);
        job->records.push_back({part.data() + off + r, n, size});
        size += tlsrecord::SealedSize(n);
      }
      writeSize += sealed;
    }
  }
  writeEnds.push_back(job->records.size());
  const size_t head = out.size;  // the key update, if any
  out.Grow(size - head);
  job->out = out.data.get();
  job->keys = &rec.out;
  job->seq = rec.out.Seq();
  job->turns = (job->records.size() + SealJob::kTurn - 1) / SealJob::kTurn;
  job->done = std::make_unique<std::atomic<uint32_t>[]>(job->turns);
  // Without a helper (no thread to be had), this thread seals every turn itself.
  (void)TryGoPooled("tls-seal", [job] {
    while (job->Turn(1)) {
    }
  });
  // Turns sealed in order so far, and writes sent.
  size_t sealed = 0, sent = 0;
  size_t from = 0;  // bytes of out sent
  Error err;
  while (sent < writeEnds.size()) {
    while (sealed < job->turns) {
      const uint32_t state = job->done[sealed].load(std::memory_order_acquire);
      if (state == 0) break;
      if (state == 2) {
        std::lock_guard lock(job->err_mu);
        err = job->err;
        break;
      }
      ++sealed;
    }
    if (err) break;
    const size_t ready = std::min(sealed * SealJob::kTurn, job->records.size());
    if (writeEnds[sent] <= ready) {
      const size_t end = writeEnds[sent] == job->records.size() ? size
                                                                : job->records[writeEnds[sent]].at;
      if ((err = conn_->Write(out.span().subspan(from, end - from)))) break;
      from = end;
      ++sent;
      continue;
    }
    // Seal a turn here, or wait for the one the helper is sealing.
    if (!job->Turn(0)) job->done[sealed].wait(0, std::memory_order_acquire);
  }
  // Whatever happened, the helper is done with the records before they go.
  const size_t taken = std::min(job->next.exchange(job->turns), job->turns);
  for (size_t t = 0; t < taken; ++t) job->done[t].wait(0, std::memory_order_acquire);
  // Past every record numbered here: after a failure some of those not sent whole may still
  // have reached the wire.
  rec.out.Skip(job->records.size());
  out.Reset();  // a burst's storage is not kept
  return err;
}

Error TLSConn::WriteGathered(std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  for (std::span<const uint8_t> part : parts) total += part.size();
  if (total == 0) return Write(std::span<const uint8_t>());
  const CountedWrite counted(impl_->active_writes);
  if (Error err = CheckWritable()) return err;
  if (!impl_->records) {
    // OpenSSL's records (TLS 1.2): one Write of the parts together.
    std::vector<uint8_t> joined;
    joined.reserve(total);
    for (std::span<const uint8_t> part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return Write(joined);
  }
  std::lock_guard wlock(impl_->write_mu);
  if (Error err = impl_->Failure()) return err;
  if (Error err = impl_->SendKept(*conn_)) return Fail(err);
  if (Error err = WriteRecordsLocked(parts)) return Fail(err);
  return {};
}

Result<bool> TLSConn::WriteNoWait(std::span<const uint8_t> data) {
  const Error wouldBlock(ErrWouldBlock);
  const CountedWrite counted(impl_->active_writes);
  if (impl_->closed) return std::unexpected(MakeError<OpError>("write", "tls", "", "", ErrClosed));
  Pollable* below = conn_->AsPollable();
  if (!impl_->hs_done || impl_->hs_err || below == nullptr) return std::unexpected(wouldBlock);
  std::unique_lock wlock(impl_->write_mu, std::try_to_lock);
  if (!wlock.owns_lock()) return std::unexpected(wouldBlock);
  if (Error err = impl_->Failure()) return std::unexpected(err);
  if (impl_->kept_off != impl_->kept.size()) return std::unexpected(wouldBlock);
  if (impl_->records) {
    SealedBytes& sealed = impl_->sealed;
    sealed.Reset();
    struct Done {
      SealedBytes& b;
      ~Done() { b.Reset(); }  // a large write's storage is not kept
    } reset{sealed};
    if (Error err = impl_->records->Seal(data, sealed)) return std::unexpected(Fail(err));
    size_t off = 0;
    while (off < sealed.size) {
      auto n = below->TryWrite(sealed.span().subspan(off));
      if (!n) {
        if (Is(n.error(), ErrWouldBlock)) break;
        return std::unexpected(Fail(n.error()));
      }
      off += *n;
    }
    if (off == sealed.size) return false;
    impl_->kept.assign(sealed.span().begin() + static_cast<ptrdiff_t>(off), sealed.span().end());
    impl_->kept_off = 0;
    return true;
  }
  std::vector<uint8_t>& out = impl_->kept;
  impl_->kept_off = 0;
  {
    std::lock_guard lock(impl_->ssl_mu);
    // The records gather behind any made before (a read answering the peer), which go first.
    for (size_t off = 0; off < data.size(); off += kWriteChunk) {
      ERR_clear_error();
      size_t len = std::min(kWriteChunk, data.size() - off);
      int r = SSL_write(impl_->ssl, data.data() + off, static_cast<int>(len));
      if (r <= 0) return std::unexpected(Fail(TLSError("write")));
    }
    impl_->TakeOutput(out);
  }
  while (impl_->kept_off < out.size()) {
    auto n = below->TryWrite(std::span<const uint8_t>(out).subspan(impl_->kept_off));
    if (!n) {
      if (Is(n.error(), ErrWouldBlock)) break;
      ResetBytes(out, kKeptKeep);
      impl_->kept_off = 0;
      return std::unexpected(Fail(n.error()));
    }
    impl_->kept_off += *n;
  }
  if (impl_->kept_off < out.size()) return true;
  ResetBytes(out, kKeptKeep);
  impl_->kept_off = 0;
  return false;
}

Error TLSConn::Close() {
  if (impl_->closed.exchange(true)) return {};
  // A Close during a Write is there to break the Write: no close_notify then.
  if (impl_->active_writes == 0 && impl_->hs_done && !impl_->hs_err) {
    std::unique_lock wlock(impl_->write_mu, std::try_to_lock);
    if (wlock.owns_lock() && !impl_->closing_alert_sent) {
      std::vector<uint8_t> out = impl_->ClosingAlert();
      impl_->closing_alert_sent = true;
      if (!out.empty()) {
        (void)conn_->SetWriteDeadline(
            Time::FromSystem(std::chrono::system_clock::now() + std::chrono::seconds(5)));
        if (!impl_->SendKept(*conn_)) (void)conn_->Write(out);
      }
    }
  }
  return conn_->Close();
}

Error TLSConn::CloseWrite() {
  if (!impl_->hs_done || impl_->hs_err)
    return NewError("tls: CloseWrite called before handshake complete");
  {
    std::lock_guard wlock(impl_->write_mu);
    if (!impl_->closing_alert_sent) {
      std::vector<uint8_t> out = impl_->ClosingAlert();
      impl_->closing_alert_sent = true;
      if (Error err = impl_->SendKept(*conn_)) return Fail(err);
      if (!out.empty()) {
        if (Error err = conn_->Write(out)) return Fail(err);
      }
    }
  }
  return impl_->Failure();
}

const Addr& TLSConn::LocalAddr() const { return conn_->LocalAddr(); }
const Addr& TLSConn::RemoteAddr() const { return conn_->RemoteAddr(); }
Error TLSConn::SetDeadline(Time t) { return conn_->SetDeadline(t); }
Error TLSConn::SetReadDeadline(Time t) { return conn_->SetReadDeadline(t); }
Error TLSConn::SetWriteDeadline(Time t) { return conn_->SetWriteDeadline(t); }

bool TLSConn::CloseNotifyReceived() const { return impl_->close_notify_received; }

std::string TLSConn::NegotiatedProtocol() const {
  std::lock_guard lock(impl_->ssl_mu);
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(impl_->ssl, &p, &len);
  return p == nullptr ? "" : std::string(reinterpret_cast<const char*>(p), len);
}

std::string TLSConn::ServerName() const {
  std::lock_guard lock(impl_->ssl_mu);
  const char* name = SSL_get_servername(impl_->ssl, TLSEXT_NAMETYPE_host_name);
  return name == nullptr ? "" : name;
}

std::string TLSConn::Version() const {
  std::lock_guard lock(impl_->ssl_mu);
  return SSL_get_version(impl_->ssl);
}

std::string TLSConn::CipherSuite() const {
  std::lock_guard lock(impl_->ssl_mu);
  return SSL_get_cipher_name(impl_->ssl);
}

Result<std::shared_ptr<TLSConn>> DialTLS(const Context& ctx, Dialer& dialer,
                                         std::string_view network, std::string_view address,
                                         TLSConfig config) {
  if (config.ServerName.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp) return std::unexpected(hp.error());
    config.ServerName = hp->first;
  }
  auto conn = dialer.DialContext(ctx, network, address);
  if (!conn) return std::unexpected(conn.error());
  auto tls = TLSClient(std::move(*conn), config);
  if (!tls) return std::unexpected(tls.error());
  if (Error err = (*tls)->Handshake(ctx)) {
    (void)(*tls)->Close();
    return std::unexpected(err);
  }
  return tls;
}

namespace {

class TLSListener : public Listener {
 public:
  TLSListener(std::shared_ptr<Listener> inner, std::shared_ptr<TLSContext> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  Result<std::shared_ptr<Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return std::unexpected(c.error());
    return std::shared_ptr<Conn>(TLSServer(std::move(*c), ctx_));
  }
  Error Close() override { return inner_->Close(); }
  const net::Addr& Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<TLSContext> ctx_;
};

}  // namespace

Result<std::shared_ptr<Listener>> NewTLSListener(std::shared_ptr<Listener> inner,
                                                 const TLSConfig& config) {
  auto ctx = TLSContext::NewServer(config);
  if (!ctx) return std::unexpected(ctx.error());
  return std::shared_ptr<Listener>(
      std::make_shared<TLSListener>(std::move(inner), std::move(*ctx)));
}

}  // namespace base::net
