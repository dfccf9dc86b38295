// Feeds our TLS 1.3 records fuzzer-chosen record sequences, sealed with the peer's own keys after
// a real handshake with a plain OpenSSL peer, so that they reach every check past the MAC.
// Reading never crashes, delivers only the application data that was sent, in order, and ends
// as the records say: everything and ErrEOF for well-formed data, ErrUnexpectedEOF for a cut
// inside a record, ErrEOF with close_notify seen after one; a refusal fails later writes.
//
// An input: a flags byte (bit 0: ours is the server; bits 1-2: the cipher suite), a byte that
// picks the size of our reads, then operations, each a byte whose low three bits say what it
// adds (see Script) and whose top bit changes a byte of the record it seals.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/net/tls.h"
#include "base/net/tls_record.h"
#include "testsupport/test_ca.h"

namespace {

using namespace base;
using namespace base::net;

constexpr const char* kSuites[] = {"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256",
                                   "TLS_AES_256_GCM_SHA384"};
constexpr uint16_t kSuiteIDs[] = {0x1303, 0x1301, 0x1302};
constexpr size_t kReadSizes[] = {1, 2, 5, 16, 17, 100, 1000, 16384, 16402, 65536};

// The plain peer's traffic secrets, from OpenSSL's key log.
struct Secrets {
  std::vector<uint8_t> client, server;
};

void KeepSecret(const SSL* ssl, const char* line) {
  auto* s = static_cast<Secrets*>(SSL_get_app_data(ssl));
  std::string_view text(line);
  auto secret = DecodeHex(text.substr(text.rfind(' ') + 1));
  if (!secret) return;
  if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) s->client = *secret;
  if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) s->server = *secret;
}

struct Fixed {
  testsupport::TestCA ca;
  testsupport::TestCert leaf = ca.Issue({"server.test"});
  std::shared_ptr<TLSContext> ours_client, ours_server;
  SSL_CTX* peer_client = nullptr;
  SSL_CTX* peer_server = nullptr;

  Fixed() {
    TLSConfig c;
    c.InsecureSkipVerify = true;
    ours_client = *TLSContext::NewClient(c);
    TLSConfig s;
    s.CertPEM = leaf.CertPEM;
    s.KeyPEM = leaf.KeyPEM;
    ours_server = *TLSContext::NewServer(s);
    for (bool server : {false, true}) {
      SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      SSL_CTX_set_num_tickets(ctx, 0);
      SSL_CTX_set_keylog_callback(ctx, KeepSecret);
      if (server) {
        BIO* cb = BIO_new_mem_buf(leaf.CertPEM.data(), static_cast<int>(leaf.CertPEM.size()));
        BIO* kb = BIO_new_mem_buf(leaf.KeyPEM.data(), static_cast<int>(leaf.KeyPEM.size()));
        X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        if (SSL_CTX_use_certificate(ctx, x) != 1 || SSL_CTX_use_PrivateKey(ctx, k) != 1) std::abort();
        X509_free(x);
        EVP_PKEY_free(k);
        BIO_free(cb);
        BIO_free(kb);
        peer_server = ctx;
      } else {
        peer_client = ctx;
      }
    }
  }
};

// The connection below ours, in memory and on this thread: what ours writes goes to the peer,
// which answers at once while the handshake runs; ours reads the peer's answers, then the
// script, then ErrEOF.
class Loop : public Conn {
 public:
  Loop(SSL* peer, BIO* to_peer, BIO* from_peer) : peer_(peer), to_(to_peer), from_(from_peer) {}
  std::string script;

  Result<size_t> Read(std::span<uint8_t> buf) override {
    const int pending = BIO_pending(from_);
    if (pending > 0) {
      const int n = BIO_read(from_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), pending)));
      return static_cast<size_t>(n);
    }
    if (off_ < script.size()) {
      const size_t n = std::min(buf.size(), script.size() - off_);
      std::memcpy(buf.data(), script.data() + off_, n);
      off_ += n;
      return n;
    }
    return std::unexpected(Error(ErrEOF));
  }
  Error Write(std::span<const uint8_t> data) override {
    BIO_write(to_, data.data(), static_cast<int>(data.size()));
    if (!SSL_is_init_finished(peer_)) SSL_do_handshake(peer_);
    return {};
  }
  Error Close() override { return {}; }
  const Addr& LocalAddr() const override { return addr_; }
  const Addr& RemoteAddr() const override { return addr_; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }

 private:
  SSL* peer_;
  BIO* to_;
  BIO* from_;
  size_t off_ = 0;
  PipeAddr addr_;
};

// Takes bytes off the input; zeros once it is used up.
struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  std::string Bytes(size_t want) {
    want = std::min(want, n);
    std::string s(reinterpret_cast<const char*>(p), want);
    p += want;
    n -= want;
    return s;
  }
};

// The records to send, and what a correct reader makes of them.
struct Script {
  bool ours_server = false;
  std::string wire;
  // The application data a correct reader may deliver, in order: what ours delivers is always
  // a prefix. Nothing is added once a record has been sent that a correct reader refuses, or
  // after which it cannot open what follows (stopped).
  std::string all_data;
  bool stopped = false;
  // The post-handshake message bytes a correct reader holds, not yet a whole message.
  std::string handshake;
  // While every record so far is one ours must accept: the data delivered up to each record's
  // end, by offset in wire.
  bool clean = true;
  std::vector<std::pair<size_t, size_t>> ends;  // (end in wire, data delivered by then)
  size_t clean_data = 0;
  bool close_notify = false;  // a clean script ended by close_notify

  // Takes a handshake record's data as a correct reader does: a server's session tickets are
  // passed over, a key update (alone at the end of its record) turns the keys, and anything
  // else is refused. True when the record's last message is a key update it takes.
  bool Handshake(const std::string& data) {
    handshake += data;
    size_t off = 0;
    while (handshake.size() - off >= 4) {
      const auto* m = reinterpret_cast<const uint8_t*>(handshake.data() + off);
      const size_t len = size_t{m[1]} << 16 | size_t{m[2]} << 8 | m[3];
      if (len > 64 * 1024) return Stop();
      if (handshake.size() - off < 4 + len) break;
      if (m[0] == 24) {
        if (len != 1 || m[4] > 1 || handshake.size() - off != 5) return Stop();
        handshake.clear();
        return true;
      }
      if (m[0] != 4 || ours_server) return Stop();
      off += 4 + len;
    }
    handshake.erase(0, off);
    return false;
  }
  bool Stop() {
    stopped = true;
    return false;
  }

  // Seals data as a record of this content type followed by padding zeros (with a type of 0,
  // the last byte of data that is not 0 is the type). True when a correct reader takes it as
  // application data.
  bool Seal(tlsrecord::Keys& keys, uint8_t type, const std::string& data, size_t padding,
            uint8_t flip, bool* key_update = nullptr) {
    std::string inner = data + static_cast<char>(type);
    inner.append(padding, '\0');
    const size_t last = inner.find_last_not_of('\0');
    std::string rec(tlsrecord::SealedSize(inner.size() - 1), '\0');
    if (keys.Seal(static_cast<uint8_t>(inner.back()),
                  ByteSpan(reinterpret_cast<const uint8_t*>(inner.data()), inner.size() - 1),
                  reinterpret_cast<uint8_t*>(rec.data()))) {
      std::abort();
    }
    if (flip & 0x80) {
      rec[tlsrecord::kHeaderSize + (flip & 0x7f) % (rec.size() - tlsrecord::kHeaderSize)] ^= 1;
    }
    wire += rec;
    if (stopped) return false;
    if (flip || inner.size() > tlsrecord::kMaxInner || last == std::string::npos) return Stop();
    const uint8_t inner_type = static_cast<uint8_t>(inner[last]);
    const std::string content = inner.substr(0, last);
    if (inner_type == tlsrecord::kHandshake) {
      if (content.empty()) return Stop();
      const bool updated = Handshake(content);
      if (key_update != nullptr) *key_update = updated;
      else if (updated) return Stop();  // this side's keys did not turn with the reader's
      return false;
    }
    if (inner_type != tlsrecord::kApplicationData || !handshake.empty()) return Stop();
    all_data += content;
    return true;
  }

  void Add(Input& in, tlsrecord::Keys& keys) {
    const uint8_t op = in.Byte();
    const uint8_t flip = op & 0x80 ? static_cast<uint8_t>(0x80 | in.Byte()) : 0;
    bool accepted = false;  // a record ours must take in
    switch (op & 7) {
      case 0:  // application data from the input
        accepted = Seal(keys, tlsrecord::kApplicationData, in.Bytes(in.Byte()), 0, flip);
        break;
      case 1: {  // application data near the largest, with padding
        const size_t len = tlsrecord::kMaxPlaintext - 4 + in.Byte() % 8;
        const size_t padding = in.Byte() % 4;
        const std::string data(len, static_cast<char>('a' + all_data.size() % 26));
        accepted = Seal(keys, tlsrecord::kApplicationData, data, padding, flip);
        break;
      }
      case 2:  // a handshake record
        Seal(keys, tlsrecord::kHandshake, in.Bytes(in.Byte()), 0, flip);
        break;
      case 3: {  // an alert record: close_notify ends the stream, anything else is refused
        const std::string alert = in.Bytes(in.Byte() % 4);
        const bool was_stopped = stopped;
        Seal(keys, tlsrecord::kAlert, alert, 0, flip);
        if (clean && !was_stopped && !flip && alert.size() == 2 && alert[1] == 0) {
          ends.emplace_back(wire.size(), clean_data);
          close_notify = true;
          clean = false;
        }
        stopped = true;
        break;
      }
      case 4: {  // a key update, after which this side seals with the next keys
        const uint8_t request = in.Byte() % 3;
        bool taken = false;
        Seal(keys, tlsrecord::kHandshake, std::string("\x18\x00\x00\x01", 4) + char(request), 0,
             flip, &taken);
        if (request <= 1) {
          if (keys.Update()) std::abort();
          // A reader that did not turn its keys with ours opens nothing more.
          if (!taken) stopped = true;
        }
        accepted = taken;
        break;
      }
      case 5: {  // any content type, padding and data
        const uint8_t type = in.Byte();
        const size_t padding = in.Byte();
        accepted = Seal(keys, type, in.Bytes(in.Byte()), padding, flip);
        break;
      }
      case 6: {  // bytes as they are
        const std::string raw = in.Bytes(in.Byte());
        wire += raw;
        if (!raw.empty()) stopped = true;
        break;
      }
      default: {  // the end, with the last bytes cut off
        const size_t cut = std::min<size_t>(in.Byte(), wire.size());
        wire.resize(wire.size() - cut);
        in.n = 0;
        return;
      }
    }
    if (clean && accepted) {
      clean_data = all_data.size();
      ends.emplace_back(wire.size(), clean_data);
    } else if (!close_notify) {
      clean = false;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixed* fixed = new Fixed;
  if (size < 2) return 0;
  Input in{data, size};
  const uint8_t flags = in.Byte();
  const bool ours_server = flags & 1;
  const size_t suite_index = ((flags >> 1) & 3) % 3;
  const size_t read_size = kReadSizes[in.Byte() % std::size(kReadSizes)];

  Secrets secrets;
  SSL* peer = SSL_new(ours_server ? fixed->peer_client : fixed->peer_server);
  SSL_set_app_data(peer, &secrets);
  SSL_set_ciphersuites(peer, kSuites[suite_index]);
  BIO* to_peer = BIO_new(BIO_s_mem());
  BIO* from_peer = BIO_new(BIO_s_mem());
  SSL_set_bio(peer, to_peer, from_peer);
  if (ours_server) {
    SSL_set_connect_state(peer);
    SSL_do_handshake(peer);  // the ClientHello
  } else {
    SSL_set_accept_state(peer);
  }
  auto loop = std::make_shared<Loop>(peer, to_peer, from_peer);
  std::shared_ptr<TLSConn> ours = ours_server ? TLSServer(loop, fixed->ours_server)
                                              : TLSClient(loop, fixed->ours_client);
  if (ours->Handshake(Background()) || !SSL_is_init_finished(peer) ||
      ours->CipherSuite() != kSuites[suite_index]) {
    std::abort();
  }

  auto suite = tlsrecord::SuiteFor(kSuiteIDs[suite_index]);
  auto keys = tlsrecord::Keys::New(*suite, SecretBytes(ours_server ? secrets.client : secrets.server));
  if (!keys) std::abort();
  Script script;
  script.ours_server = ours_server;
  while (!in.empty()) script.Add(in, *keys);
  loop->script = script.wire;

  std::string got;
  std::vector<uint8_t> buf(read_size);
  Error err;
  for (;;) {
    auto n = ours->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0 || *n > buf.size()) std::abort();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (got.size() > script.all_data.size() || script.all_data.compare(0, got.size(), got) != 0) {
    std::abort();
  }
  // Where every record up to the end is one ours must take: all of their data, and the end the
  // script's last bytes make.
  if (script.clean || script.close_notify) {
    size_t whole = 0, end = 0;
    for (auto [at, delivered] : script.ends) {
      if (at > script.wire.size()) break;
      whole = delivered;
      end = at;
    }
    const bool closed = script.close_notify && script.ends.back().first <= script.wire.size();
    const bool cut = !closed && end != script.wire.size();
    if (got.size() != whole) std::abort();
    if (!Is(err, cut ? ErrUnexpectedEOF : ErrEOF)) std::abort();
    if (ours->CloseNotifyReceived() != closed) std::abort();
  }
  if (!Is(err, ErrEOF) && !Is(err, ErrUnexpectedEOF) && !ours->Write("x")) std::abort();
  (void)ours->Close();
  ours.reset();
  loop.reset();
  SSL_free(peer);
  return 0;
}
