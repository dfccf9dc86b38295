// The QUIC transport's throughput: one QUIC stream on loopback beside one yamux stream over TLS
// over TCP (the default transport's road), interleaved in one run, printed with their ratio.
// There is no bound: TCP stays the default transport.
//
//   bench_quic_bench [MiB per transfer, default 256] [runs, default 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/sync.h"
#include "bench/stats.h"
#include "testsupport/test_ca.h"
#include "tunnel/transport/quic/quic.h"
#include "tunnel/transport/yamux/yamux.h"

namespace {

namespace quic = tunnel::transport::quic;
namespace yamux = tunnel::transport::yamux;
using Clock = std::chrono::steady_clock;
using ConnPtr = std::shared_ptr<base::net::Conn>;
// 64 KiB is the unit of each write and read in Copy. A transfer is a whole number of MiB, so it
// always divides into complete chunks, 16 to the MiB, and the loops need no case for a short last
// one.
constexpr size_t kChunk = 64 * 1024;

// Ends the whole process from whichever thread fails. An error in Copy's writer therefore stops
// the run at once, instead of leaving the reader waiting for bytes that will not come.
[[noreturn]] void Die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "quic_bench: %s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

struct Certs {
  testsupport::TestCA ca{"quic bench CA"};
  testsupport::TestCert leaf = ca.Issue({"127.0.0.1"});
  base::net::TLSConfig Server() const {
    base::net::TLSConfig t;
    t.CertPEM = leaf.CertPEM;
    t.KeyPEM = leaf.KeyPEM;
    return t;
  }
  base::net::TLSConfig Client() const {
    base::net::TLSConfig t;
    t.RootCAPEM = ca.CertPEM();
    t.ServerName = "127.0.0.1";
    return t;
  }
};

// MiB/s of total bytes written on a and read on b, checked as they arrive.
double Copy(base::net::Conn& a, base::net::Conn& b, size_t total) {
  auto start = Clock::now();
  base::WaitGroup wg;
  // The writer needs a thread of its own. Flow control stops a write once the buffers and windows
  // are full, so writing everything before reading would hang.
  wg.Go("writer", [&] {
    std::vector<uint8_t> buf(kChunk);
    for (size_t off = 0; off < total; off += kChunk) {
      // Stamps the first byte of each 4 KiB page with the low byte of the page's number in the
      // stream. At off 65536 and i 4096 that is 69632 >> 12 = 17. The reader can compute the same
      // value from its own offset, and touching 16 bytes per chunk keeps the check cheap beside
      // the copy.
      for (size_t i = 0; i < kChunk; i += 4096) buf[i] = static_cast<uint8_t>((off + i) >> 12);
      if (auto e = a.Write(buf)) Die("write", e);
    }
  });
  std::vector<uint8_t> buf(kChunk);
  for (size_t off = 0; off < total; off += kChunk) {
    // Read may return less than a chunk, so ReadFull fills the buffer completely. This keeps off
    // and i in step with the writer's stamps.
    if (auto e = base::net::ReadFull(b, buf)) Die("read", e);
    for (size_t i = 0; i < kChunk; i += 4096) {
      if (buf[i] != static_cast<uint8_t>((off + i) >> 12)) Die("copy", base::Errorf("corrupt data"));
    }
  }
  wg.Wait();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / s / (1 << 20);
}

double RunQUIC(const Certs& certs, size_t total) {
  auto pc = Must(base::net::ListenUDP("udp", "127.0.0.1:0"), "listen udp");
  // Port 0 lets the system pick a free port, so the address to dial has to be read back from the
  // bound socket.
  const auto addr = dynamic_cast<const base::net::UDPAddr&>(pc->LocalAddr()).AddrPort();
  auto ln = Must(quic::Listen(pc, certs.Server(), quic::Config{}), "quic listen");
  auto client = Must(quic::Dial(base::Background(), addr.String(), certs.Client(), quic::Config{}),
                     "quic dial");
  auto server = Must(ln->Accept(base::Background()), "quic accept");
  auto out = Must(client->OpenStream(base::Background()), "open stream");
  // A QUIC stream becomes visible to the peer only when a frame for it arrives, so AcceptStream
  // would wait for ever without this byte. It is read off again below, which leaves Copy starting
  // at offset 0 and keeps the handshake and stream setup out of its timing.
  if (auto e = out->Write(std::vector<uint8_t>{0})) Die("first byte", e);
  auto in = Must(server->AcceptStream(base::Background()), "accept stream");
  std::vector<uint8_t> one(1);
  if (auto e = base::net::ReadFull(*in, one)) Die("first byte", e);
  const double rate = Copy(*out, *in, total);
  (void)client->CloseWithError(0, "");
  (void)ln->Close();
  return rate;
}

double RunTLSYamux(const Certs& certs, size_t total) {
  auto ln = Must(base::net::Listen("tcp", "127.0.0.1:0"), "listen tcp");
  ConnPtr raw_server;
  base::WaitGroup wg;
  // Accept blocks, so it runs beside the dial. raw_server is written by that task and may be read
  // only after wg.Wait().
  wg.Go("accept", [&] { raw_server = Must(ln->Accept(), "accept tcp"); });
  ConnPtr raw_client = Must(base::net::Dial("tcp", ln->Addr().String()), "dial tcp");
  wg.Wait();
  // Both TLS ends are wrapped on this one thread, client first, so this call has to return without
  // waiting for the server's half of the handshake.
  ConnPtr tls_client = Must(base::net::TLSClient(raw_client, certs.Client()), "tls client");
  ConnPtr tls_server = Must(base::net::TLSServer(raw_server, certs.Server()), "tls server");
  // The connector's multiplexer settings: a 6 MiB stream window.
  yamux::Config mux;
  mux.MaxStreamWindowSize = 6 * 1024 * 1024;
  auto cs = Must(yamux::Client(tls_client, mux), "yamux client");
  auto ss = Must(yamux::Server(tls_server, mux), "yamux server");
  auto out = Must(cs->OpenStream(), "open stream");
  if (auto e = out->Write(std::vector<uint8_t>{0})) Die("first byte", e);
  auto in = Must(ss->AcceptStream(), "accept stream");
  std::vector<uint8_t> one(1);
  if (auto e = base::net::ReadFull(*in, one)) Die("first byte", e);
  const double rate = Copy(*out, *in, total);
  (void)cs->Close();
  (void)ss->Close();
  (void)ln->Close();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Made once and shared by all runs, so issuing certificates is not repeated between transfers.
  const Certs certs;
  std::vector<double> q, t, ratio;
  for (int i = 0; i < runs; ++i) {
    q.push_back(RunQUIC(certs, mib << 20));
    t.push_back(RunTLSYamux(certs, mib << 20));
    // Pairs the two transfers of the same round, so a slow spell of the machine tends to weigh on
    // both. Rates of 300 and 400 MiB/s give 0.75. The spread printed last is taken over these
    // ratios, not from the two medians.
    ratio.push_back(q.back() / t.back());
  }
  std::printf("quic stream           %s MiB/s\n", bench::Show(bench::SpreadOf(q), "%.1f").c_str());
  std::printf("tls + yamux over tcp  %s MiB/s\n", bench::Show(bench::SpreadOf(t), "%.1f").c_str());
  std::printf("quic / (tls + yamux)  %s  (%zu MiB per transfer, %d runs)\n",
              bench::Show(bench::SpreadOf(ratio), "%.3f").c_str(), mib, runs);
  return 0;
}
