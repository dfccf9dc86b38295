// The KCP transport's figures, in one run:
//   - one KCP stream's throughput on loopback beside a direct loopback TCP copy, as a ratio;
//   - the round trip of a 100-byte echo, p50 and p99, without loss and with 5% seeded loss;
//   - a 5%-loss transfer checked byte for byte, with its FEC recoveries and retransmissions.
//
//   bench_kcp_bench [MiB per transfer, default 64] [round trips, default 1000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/lossy_packet_conn.h"
#include "tunnel/transport/kcp/kcp.h"

namespace {

namespace kcp = tunnel::transport::kcp;
using Clock = std::chrono::steady_clock;
using ConnPtr = std::shared_ptr<base::net::Conn>;

[[noreturn]] void Die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "kcp_bench: %s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

struct Pair {
  ConnPtr client, server;
  std::shared_ptr<base::net::Listener> listener;
  std::shared_ptr<kcp::Session> session;
};

// A KCP session on loopback with the server-dial settings; loss > 0 drops that share of the
// datagrams each way.
Pair KCPPair(double loss) {
  auto ssock = Must(base::net::ListenUDP("udp4", "127.0.0.1:0"), "listen udp");
  auto csock = Must(base::net::ListenUDP("udp4", "127.0.0.1:0"), "listen udp");
  for (auto& s : {ssock, csock}) {
    (void)s->SetReadBuffer(4 << 20);
    (void)s->SetWriteBuffer(4 << 20);
  }
  std::shared_ptr<base::net::PacketConn> sp = ssock, cp = csock;
  if (loss > 0) {
    sp = std::make_shared<testsupport::LossyPacketConn>(sp, testsupport::LossOptions{.drop = loss, .seed = 5});
    cp = std::make_shared<testsupport::LossyPacketConn>(cp, testsupport::LossOptions{.drop = loss, .seed = 9});
  }
  Pair p;
  p.listener = kcp::NewListener(sp, kcp::Options{});
  auto remote = dynamic_cast<const base::net::UDPAddr&>(ssock->LocalAddr()).AddrPort();
  p.session = Must(kcp::NewConn(cp, 0x1234, remote, true, kcp::Options{}), "kcp session");
  p.client = p.session;
  // The listener sees the session on its first datagram.
  (void)p.client->Write(std::vector<uint8_t>{0});
  p.server = Must(p.listener->Accept(), "accept");
  std::vector<uint8_t> one(1);
  if (auto e = base::net::ReadFull(*p.server, one)) Die("first byte", e);
  return p;
}

// Sends total bytes from a to b; seconds taken, and whether they arrived intact.
std::pair<double, bool> Copy(base::net::Conn& a, base::net::Conn& b, size_t total) {
  constexpr size_t kChunk = 64 * 1024;
  auto start = Clock::now();
  base::WaitGroup wg;
  wg.Go("writer", [&] {
    std::vector<uint8_t> buf(kChunk);
    for (size_t off = 0; off < total; off += kChunk) {
      for (size_t i = 0; i < kChunk; ++i) buf[i] = static_cast<uint8_t>((off + i) * 131 >> 3);
      if (auto e = a.Write(buf)) Die("write", e);
    }
  });
  std::vector<uint8_t> buf(kChunk);
  bool intact = true;
  for (size_t off = 0; off < total; off += kChunk) {
    if (auto e = base::net::ReadFull(b, buf)) Die("read", e);
    for (size_t i = 0; i < kChunk; ++i) intact &= buf[i] == static_cast<uint8_t>((off + i) * 131 >> 3);
  }
  wg.Wait();
  return {std::chrono::duration<double>(Clock::now() - start).count(), intact};
}

// p50 and p99 of n echoed 100-byte requests, in milliseconds.
std::pair<double, double> RoundTrips(Pair& p, int n) {
  base::WaitGroup wg;
  wg.Go("echo", [&] {
    std::vector<uint8_t> buf(100);
    for (int i = 0; i < n; ++i) {
      if (auto e = base::net::ReadFull(*p.server, buf)) Die("echo read", e);
      if (auto e = p.server->Write(buf)) Die("echo write", e);
    }
  });
  std::vector<double> ms;
  std::vector<uint8_t> req(100, 7), resp(100);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    if (auto e = p.client->Write(req)) Die("request", e);
    if (auto e = base::net::ReadFull(*p.client, resp)) Die("response", e);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  wg.Wait();
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 1000;
  const size_t total = mib << 20;

  auto ln = Must(base::net::Listen("tcp", "127.0.0.1:0"), "listen tcp");
  auto tc = Must(base::net::Dial("tcp", ln->Addr().String()), "dial tcp");
  auto ts = Must(ln->Accept(), "accept tcp");
  auto [tcp_s, tcp_ok] = Copy(*tc, *ts, total);
  (void)tc->Close();
  (void)ts->Close();

  Pair clean = KCPPair(0);
  auto [kcp_s, kcp_ok] = Copy(*clean.client, *clean.server, total);
  auto [p50, p99] = RoundTrips(clean, trips);
  (void)clean.client->Close();
  (void)clean.listener->Close();

  Pair lossy = KCPPair(0.05);
  auto [lp50, lp99] = RoundTrips(lossy, trips);
  auto [loss_s, loss_ok] = Copy(*lossy.client, *lossy.server, total);
  kcp::Stats cs = lossy.session->GetStats();
  kcp::Stats ss = dynamic_cast<kcp::Session&>(*lossy.server).GetStats();
  (void)lossy.client->Close();
  (void)lossy.listener->Close();

  auto rate = [&](double s) { return static_cast<double>(mib) / s; };
  std::printf("tcp copy            %8.1f MiB/s%s\n", rate(tcp_s), tcp_ok ? "" : " CORRUPT");
  std::printf("kcp stream          %8.1f MiB/s%s  (%.3f of tcp)\n", rate(kcp_s), kcp_ok ? "" : " CORRUPT",
              tcp_s / kcp_s);
  std::printf("kcp round trip      p50 %.2f ms  p99 %.2f ms\n", p50, p99);
  std::printf("kcp 5%% loss trip    p50 %.2f ms  p99 %.2f ms\n", lp50, lp99);
  std::printf("kcp 5%% loss stream  %8.1f MiB/s%s, %zu MiB\n", rate(loss_s), loss_ok ? " intact" : " CORRUPT", mib);
  std::printf("  fec recoveries    %llu (client) %llu (server)\n", (unsigned long long)cs.fec_recovered,
              (unsigned long long)ss.fec_recovered);
  std::printf("  retransmissions   %llu timeouts, %llu fast (sender)\n", (unsigned long long)cs.retransmits,
              (unsigned long long)cs.fast_resends);
  return tcp_ok && kcp_ok && loss_ok ? 0 : 1;
}
