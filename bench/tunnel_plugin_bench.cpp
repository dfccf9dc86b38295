// The proxy plugins' hop: a copy that enters an http_proxy CONNECT tunnel or a socks5 plugin
// over an in-memory work connection and leaves it over loopback TCP to a sink, as a ratio of a
// direct loopback TCP copy to the same kind of sink in the same run.
//
//   bench_tunnel_plugin_bench [MiB per run, default 512] [runs, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "base/net/socket.h"
#include "bench/stats.h"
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
  Sink() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) die("listen: " + l.error().Message());
    ln = *l;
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
    (void)ln->Close();
  }
  std::shared_ptr<base::net::Listener> ln;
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
  tunnel::plugin::client::HTTPProxy httpProxy(tunnel::config::v1::HTTPProxyPluginOptions{}, "");
  tunnel::plugin::client::Socks5Plugin socks(tunnel::util::socks5::ServerOptions{});
  std::vector<double> direct, viaHTTP, viaSocks;
  // Interleaved, each in turn first.
  for (int i = 0; i < runs; i++) {
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: direct.push_back(runDirect(total)); break;
        case 1: viaHTTP.push_back(runPlugin(httpProxy, false, total)); break;
        case 2: viaSocks.push_back(runPlugin(socks, true, total)); break;
      }
    }
  }
  (void)httpProxy.Close();
  const bench::Spread d = bench::SpreadOf(direct), h = bench::SpreadOf(viaHTTP), s = bench::SpreadOf(viaSocks);
  std::printf("copy of %llu MiB, %d interleaved runs, MiB/s median (min, max):\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("  direct loopback TCP:                 %s\n", bench::Show(d).c_str());
  std::printf("  through http_proxy (CONNECT) hop:    %s\n", bench::Show(h).c_str());
  std::printf("  through socks5 hop:                  %s\n", bench::Show(s).c_str());
  bench::Bounds bounds;
  const double rh = h.median / d.median, rs = s.median / d.median;
  bounds.Check("http_proxy hop / direct = " + bench::Fixed(rh), rh >= 0.6, ">= 0.60");
  bounds.Check("socks5 hop / direct = " + bench::Fixed(rs), rs >= 0.6, ">= 0.60");
  return bounds.Finish();
}
