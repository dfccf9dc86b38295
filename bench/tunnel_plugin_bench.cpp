// The proxy plugins' hop: a copy that enters an http_proxy CONNECT tunnel or a socks5 plugin
// over an in-memory work connection and leaves it over loopback TCP to a sink, beside the same copy
// to the same kind of sink through the Go peers' chain (an edge and a client joined by yamux over
// Go's crypto/tls) and through its floor (no TLS, no multiplexer: a fresh work connection and
// io.Copy), interleaved in the same run. Bounds, for each hop: >= 2x the go chain and >= 0.8x the
// floor. A direct loopback copy is reported as the ceiling.
//
//   bench_tunnel_plugin_bench [MiB per run, default 512] [runs, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "bench/peers.h"
#include "bench/stats.h"
#include "testsupport/temp_dir.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/plugin/client/http_proxy.h"
#include "tunnel/plugin/client/socks5.h"
#include "tunnel/util/socks5/socks5.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A loopback listener whose one connection is read to its end; the byte count comes back on
// the channel.
struct Sink {
  Sink() : Sink(listen()) { shared = false; }
  // The next connection of a listener that outlives this sink (one a Go chain forwards to).
  explicit Sink(std::shared_ptr<base::net::Listener> l) : ln(std::move(l)), shared(true) {
    addr = ln->Addr().String();
    thread = std::thread([this] {
      auto c = ln->Accept();
      if (!c) die("accept: " + c.error().Message());
      std::vector<uint8_t> buf(kChunk);
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        received += *n;
      }
      (void)(*c)->Close();
    });
  }
  ~Sink() {
    if (thread.joinable()) thread.join();
    if (!shared) (void)ln->Close();
  }
  static std::shared_ptr<base::net::Listener> listen() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) die("listen: " + l.error().Message());
    return *l;
  }
  std::shared_ptr<base::net::Listener> ln;
  bool shared = false;
  std::string addr;
  std::thread thread;
  uint64_t received = 0;
};

// Sends total bytes on c, ends it (a half-close, or a close where there is none), and waits for
// the sink to have them all; MiB/s.
double send(base::net::Conn& c, Sink& sink, uint64_t total) {
  std::vector<uint8_t> buf(kChunk, 'p');
  auto start = std::chrono::steady_clock::now();
  for (uint64_t sent = 0; sent < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
    if (auto err = c.Write(std::span<const uint8_t>(buf.data(), n))) die("write: " + err.Message());
    sent += n;
  }
  if (c.CloseWrite()) (void)c.Close();
  sink.thread.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink.received != total) die("the copy lost data");
  return static_cast<double>(total) / secs / (1 << 20);
}

double runDirect(uint64_t total) {
  Sink sink;
  auto c = base::net::Dial("tcp", sink.addr);
  if (!c) die("dial: " + c.error().Message());
  double r = send(**c, sink, total);
  (void)(*c)->Close();
  return r;
}

// The same copy through a Go chain's public port, which the chain forwards to the shared sink
// listener.
double runChain(uint16_t port, const std::shared_ptr<base::net::Listener>& origin, uint64_t total) {
  Sink sink(origin);
  auto c = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
  if (!c) die("dial: " + c.error().Message());
  double r = send(**c, sink, total);
  (void)(*c)->Close();
  return r;
}

// The user's end of a work connection that the plugin serves on a task of its own.
double runPlugin(tunnel::plugin::client::Plugin& p, bool socks, uint64_t total) {
  Sink sink;
  auto [work, user] = base::net::Pipe();
  tunnel::plugin::client::ConnectionInfo info;
  info.Conn = work;
  info.UnderlyingConn = work;
  std::thread serve([&p, info] { p.Handle(base::Background(), info); });
  if (socks) {
    if (auto err = tunnel::util::socks5::ClientHandshake(base::Background(), *user, sink.addr, std::nullopt)) {
      die("socks5: " + err.Message());
    }
  } else {
    if (auto err = user->Write("CONNECT " + sink.addr + " HTTP/1.1\r\nHost: " + sink.addr + "\r\n\r\n")) {
      die("connect: " + err.Message());
    }
    std::vector<uint8_t> ok(19);
    if (auto err = base::net::ReadFull(*user, ok)) die("connect answer: " + err.Message());
  }
  double r = send(*user, sink, total);
  (void)user->Close();
  serve.join();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  uint64_t total = mib << 20;
  // Open proxies, made directly rather than through the registry, so that nothing is logged.
  tunnel::plugin::client::HTTPProxy httpProxy(tunnel::config::v1::HTTPProxyPluginOptions{}, "", base::RealClock());
  tunnel::plugin::client::Socks5Plugin socks(tunnel::util::socks5::ServerOptions{});
  // The Go chains' origin: one listener whose connections the runs take one at a time.
  const std::shared_ptr<base::net::Listener> chainOrigin = Sink::listen();
  const uint16_t originPort = static_cast<uint16_t>(std::stoi(base::net::SplitHostPort(chainOrigin->Addr().String())->second));
  testsupport::TempDir scratch("plugin-bench");
  bench::GoChain goChain = bench::StartGoChain("yamux", {originPort}, scratch.Join("gochain-ca.pem"));
  bench::GoChain floorChain = bench::StartGoChain("plain", {originPort}, scratch.Join("floor-ca.pem"));
  std::vector<double> direct, viaHTTP, viaSocks, go, floor;
  // Interleaved, each in turn first.
  constexpr int kSubjects = 5;
  for (int i = 0; i < runs; i++) {
    for (int k = 0; k < kSubjects; ++k) {
      switch ((i + k) % kSubjects) {
        case 0: direct.push_back(runDirect(total)); break;
        case 1: viaHTTP.push_back(runPlugin(httpProxy, false, total)); break;
        case 2: viaSocks.push_back(runPlugin(socks, true, total)); break;
        case 3: go.push_back(runChain(goChain.ports[0], chainOrigin, total)); break;
        case 4: floor.push_back(runChain(floorChain.ports[0], chainOrigin, total)); break;
      }
    }
  }
  (void)httpProxy.Close();
  const bench::Spread d = bench::SpreadOf(direct), h = bench::SpreadOf(viaHTTP), s = bench::SpreadOf(viaSocks),
                      g = bench::SpreadOf(go), f = bench::SpreadOf(floor);
  std::printf("copy of %llu MiB, %d interleaved runs, MiB/s median (min, max):\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("  direct loopback TCP:                 %s\n", bench::Show(d).c_str());
  std::printf("  through http_proxy (CONNECT) hop:    %s\n", bench::Show(h).c_str());
  std::printf("  through socks5 hop:                  %s\n", bench::Show(s).c_str());
  std::printf("  through the go chain:                %s\n", bench::Show(g).c_str());
  std::printf("  through the floor:                   %s\n", bench::Show(f).c_str());
  bench::Bounds bounds;
  for (auto [name, hop] : {std::pair{"http_proxy hop", &h}, {"socks5 hop", &s}}) {
    const double rg = hop->median / g.median, rf = hop->median / f.median;
    bounds.Check(std::string(name) + " / go chain = " + bench::Fixed(rg), rg >= 2.0, ">= 2.00");
    bounds.Check(std::string(name) + " / floor = " + bench::Fixed(rf), rf >= 0.8, ">= 0.80");
  }
  (void)chainOrigin->Close();
  return bounds.Finish();
}
