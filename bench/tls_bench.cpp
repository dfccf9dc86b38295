// TLS throughput over loopback: one stream of bytes copied through a pair of our TLSConns (over
// our TCP Conns), through a plain OpenSSL SSL_write/SSL_read pair on blocking sockets with the
// same protocol version and cipher suite, and through plain TCP, interleaved in one run. Our TLS
// must reach 90 % of plain OpenSSL's median.
//
//   bench_tls_bench [MiB per run, default 1024] [runs, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "base/net/tls.h"
#include "bench/loopback.h"
#include "bench/stats.h"
#include "testsupport/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;
// All three copies write and read through buffers of this size, so they make calls of like size. A
// full chunk is 16 TLS records of at most 16 KiB each.
constexpr size_t kChunk = 256 * 1024;

// Also called from the sink threads, where std::exit still ends the whole process. Status 2 keeps
// a broken run apart from the 1 that a missed bound returns. The OpenSSL errors printed are those
// queued on the calling thread.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tls bench: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

// Dividing by 1 << 20 turns bytes into MiB: 1073741824 bytes in half a second gives 2048.
double mibPerSecond(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(d).count() / (1 << 20);
}

// The time runs from the first send until the sink has seen the end of the stream, so bytes still
// in socket buffers when the last send returns are paid for too.
double runTCP(uint64_t total) {
  uint16_t port = 0;
  int l = bench::RawListen(&port);
  uint64_t got = 0;
  std::thread sink([&] {
    int c = ::accept(l, nullptr, nullptr);
    std::vector<char> buf(kChunk);
    // End of stream (0) and a read error (negative) both end the loop; the comparison of got with
    // total tells them apart afterwards.
    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(n);
    ::close(c);
  });
  int s = bench::RawDial(port, false);
  std::vector<char> buf(kChunk, 't');
  auto t0 = Clock::now();
  for (uint64_t sent = 0; sent < total;) {
    // The min trims the last chunk so that exactly total bytes go out. MSG_NOSIGNAL makes a closed
    // peer an error return instead of a SIGPIPE that would kill the process.
    ssize_t n = ::send(s, buf.data(), std::min<uint64_t>(buf.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) die("send");
    sent += static_cast<uint64_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  // got is a plain integer written by the sink, so it may be read only after this join.
  sink.join();
  auto took = Clock::now() - t0;
  ::close(s);
  ::close(l);
  if (got != total) die("tcp lost data");
  return mibPerSecond(total, took);
}

// Members are initialised in declaration order, and leaf is issued by ca, so ca must stay first.
struct Certs {
  testsupport::TestCA ca{"tls bench CA"};
  testsupport::TestCert leaf = ca.Issue({"127.0.0.1"});
};

// suite: the TLS 1.3 suite ours negotiates, the only one this pair offers.
SSL_CTX* plainContext(const Certs& certs, bool server, const std::string& suite) {
  // The caller owns the returned context and must free it.
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // This sets the TLS 1.3 suites only; OpenSSL keeps the TLS 1.2 cipher list as a separate
  // setting.
  if (!SSL_CTX_set_ciphersuites(ctx, suite.c_str())) die("SSL_CTX_set_ciphersuites " + suite);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (server) {
    BIO* cb =
        BIO_new_mem_buf(certs.leaf.CertPEM.data(), static_cast<int>(certs.leaf.CertPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(certs.leaf.KeyPEM.data(), static_cast<int>(certs.leaf.KeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!SSL_CTX_use_certificate(ctx, cert) || !SSL_CTX_use_PrivateKey(ctx, key))
      die("server certificate");
    // The context took its own references to the certificate and key, so these frees drop only the
    // local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    BIO* cb =
        BIO_new_mem_buf(certs.ca.CertPEM().data(), static_cast<int>(certs.ca.CertPEM().size()));
    X509* root = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
    X509_free(root);
    // Makes the handshake fail unless the server's chain verifies against the root just added, so
    // SSL_connect succeeding also proves the certificates fit.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// Plain OpenSSL on blocking sockets with the given TLS 1.3 suite; cipher names what it negotiated.
double runPlainTLS(const Certs& certs, uint64_t total, const std::string& suite,
                   std::string* cipher) {
  uint16_t port = 0;
  int l = bench::RawListen(&port);
  SSL_CTX* sctx = plainContext(certs, true, suite);
  SSL_CTX* cctx = plainContext(certs, false, suite);
  uint64_t got = 0;
  std::thread sink([&] {
    int c = ::accept(l, nullptr, nullptr);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) != 1) die("SSL_accept");
    std::vector<char> buf(kChunk);
    // SSL_read typically hands over at most one record, so this loop turns more often than the
    // buffer size suggests.
    for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;)
      got += static_cast<uint64_t>(n);
    SSL_free(ssl);
    ::close(c);
  });
  int s = bench::RawDial(port, false);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, s);
  // Must come before SSL_connect, which checks the certificate against this name; the leaf was
  // issued for the same address.
  SSL_set1_host(ssl, "127.0.0.1");
  if (SSL_connect(ssl) != 1) die("SSL_connect");
  *cipher = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  std::vector<char> buf(kChunk, 't');
  // Contexts, connection and handshake are already done, so only the copy and its shutdown are
  // timed.
  auto t0 = Clock::now();
  for (uint64_t sent = 0; sent < total;) {
    int n =
        SSL_write(ssl, buf.data(), static_cast<int>(std::min<uint64_t>(buf.size(), total - sent)));
    if (n <= 0) die("SSL_write");
    sent += static_cast<uint64_t>(n);
  }
  // Sends close_notify without waiting for the peer's, which ends the sink's SSL_read loop.
  SSL_shutdown(ssl);
  ::shutdown(s, SHUT_WR);
  sink.join();
  auto took = Clock::now() - t0;
  // SSL_set_fd leaves the socket's ownership with the caller, so s still needs its own close.
  SSL_free(ssl);
  ::close(s);
  ::close(l);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  if (got != total) die("plain TLS lost data");
  return mibPerSecond(total, took);
}

double runOurs(const Certs& certs, uint64_t total, std::string* cipher) {
  base::net::TLSConfig server;
  server.CertPEM = certs.leaf.CertPEM;
  server.KeyPEM = certs.leaf.KeyPEM;
  auto tcp = base::net::Listen("tcp", "127.0.0.1:0");
  if (!tcp) die("listen: " + tcp.error().Message());
  auto l = base::net::NewTLSListener(*tcp, server);
  if (!l) die("tls listener: " + l.error().Message());
  uint64_t got = 0;
  std::thread sink([&] {
    auto c = (*l)->Accept();
    if (!c) die("accept: " + c.error().Message());
    std::vector<uint8_t> buf(kChunk);
    for (;;) {
      // A Read without a value ends the loop, whether at end of stream or on failure; lost bytes
      // show up in the total check.
      auto n = (*c)->Read(buf);
      if (!n) break;
      got += *n;
    }
    (void)(*c)->Close();
  });
  base::net::TLSConfig client;
  client.RootCAPEM = certs.ca.CertPEM();
  base::net::Dialer dialer;
  auto conn =
      base::net::DialTLS(base::Background(), dialer, "tcp", (*tcp)->Addr().String(), client);
  if (!conn) die("dial: " + conn.error().Message());
  *cipher = (*conn)->Version() + " " + (*conn)->CipherSuite();
  std::vector<uint8_t> buf(kChunk, 't');
  auto t0 = Clock::now();
  for (uint64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
    if (base::Error err = (*conn)->Write(std::span<const uint8_t>(buf.data(), n)))
      die("write: " + err.Message());
    // Write reports no count, so success is taken to mean that the whole span was accepted.
    sent += n;
  }
  (void)(*conn)->CloseWrite();
  sink.join();
  auto took = Clock::now() - t0;
  (void)(*conn)->Close();
  (void)(*l)->Close();
  if (got != total) die("our TLS lost data");
  return mibPerSecond(total, took);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const uint64_t total = mib << 20;
  // Made once and shared by all runs, so key generation never falls within a timed copy.
  Certs certs;
  std::vector<double> tcp, plain, ours;
  std::string plainCipher, ourCipher;
  // A short copy of ours first: the plain pair offers only the suite ours negotiates.
  (void)runOurs(certs, 1 << 20, &ourCipher);
  // Keeps what follows the first space of "version suite". Without a space, npos + 1 wraps to 0
  // and the whole string is kept.
  const std::string suite = ourCipher.substr(ourCipher.find(' ') + 1);
  // Each run goes through all three, each time in another order.
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < 3; ++k) {
      // With i = 0 the order is 0, 1, 2; with i = 1 it is 1, 2, 0; with i = 2 it is 2, 0, 1; then
      // it repeats.
      switch ((i + k) % 3) {
        case 0:
          tcp.push_back(runTCP(total));
          break;
        case 1:
          plain.push_back(runPlainTLS(certs, total, suite, &plainCipher));
          break;
        case 2:
          ours.push_back(runOurs(certs, total, &ourCipher));
          break;
      }
    }
  }
  const bench::Spread t = bench::SpreadOf(tcp), p = bench::SpreadOf(plain),
                      o = bench::SpreadOf(ours);
  std::printf("TLS copy of %llu MiB over loopback, %d interleaved runs, MiB/s median (min, max):\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("  plain TCP:                       %s\n", bench::Show(t).c_str());
  std::printf("  plain OpenSSL (%s): %s\n", plainCipher.c_str(), bench::Show(p).c_str());
  std::printf("  our TLSConn  (%s): %s\n", ourCipher.c_str(), bench::Show(o).c_str());
  // A ratio of two medians, not a median of per-run ratios: 1900 against 2000 MiB/s gives 0.95 and
  // meets the bound.
  const double ratio = o.median / p.median;
  std::printf("  ours / plain OpenSSL: %.2f; ours / plain TCP: %.2f\n", ratio, o.median / t.median);
  bench::Bounds bounds;
  bounds.Check("TLS: our TLSConn / plain OpenSSL", ratio >= 0.9, ">= 0.90");
  // The strings hold version and suite from the last run of each, so a differing protocol version
  // misses this bound as well.
  bounds.Check("TLS: same suite on both", plainCipher == ourCipher, plainCipher);
  return bounds.Finish();
}
