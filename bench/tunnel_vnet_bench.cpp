// The virtual network and the stcp visitor, in process with the stand-in's tunnel server and two
// tunnel clients: client B publishes an stcp proxy, client A reaches it through a visitor. The
// process runs in a private network namespace of its own (as the end-to-end tests make theirs),
// so the visitor's fixed port, below the ephemeral range, is free.
//
// - 1,420-byte packets from A's in-memory device to B's through the virtual network (the visitor
//   plugin on A, the client plugin on B), with a window of packets in flight, beside the same
//   packets carried between two devices of the same kind by a bare pump that writes them, up to
//   16 at a time as the device gives them, on one connection through the Go peers' chain (an
//   edge and a client joined by yamux over Go's crypto/tls) and through its floor (no TLS, no
//   multiplexer) to an origin that hands them to the receiving device: the same work without our
//   engine, interleaved run by run, as ratios of packets per second (bound: >= 1.0x the go chain,
//   the same layout from Go's TLS and yamux; the floor's ratio is printed beside it), and the p50
//   latency of single packets sent one at a time through ours.
// - A copy of MiB bytes through an stcp visitor and its proxy beside the same copy to the same
//   origin through the go chain and through its floor, interleaved, as ratios of throughputs. The
//   visitor's bytes cross two tunnel sessions (the visitor's client to the service, the service to
//   the proxy's client), so the bounds stand against two chains in series (the first chain's
//   origin is the second one's public port): >= 2x the go chains, >= 0.8x the floors; one chain
//   alone is printed beside them, with ours through one session (a tcp proxy of the same client
//   on the stand-in) against it, and a copy straight to the origin as the ceiling.
//
//   bench_tunnel_vnet_bench [packets, default 200000] [MiB, default 256] [runs, default 3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "base/sync.h"
#include "bench/peers.h"
#include "bench/stats.h"
#include "bench/tunnel_log.h"
#include "tests/e2e/harness.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"
#include "tunnel/util/log/log.h"
#include "testsupport/temp_dir.h"
#include "tunnel/vnet/controller.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace v1 = tunnel::config::v1;
constexpr char kToken[] = "bench-token";
constexpr size_t kPacketSize = 1420;
constexpr size_t kWindow = 512;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_vnet_bench: %s\n", why.c_str());
  std::exit(2);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// A device fed by the benchmark; each packet written to it is counted, and the latency from the
// send time stamped in its payload kept.
class benchDevice final : public tunnel::vnet::BatchDevice {
 public:
  base::Chan<std::vector<uint8_t>> in{4096};
  std::atomic<int64_t> received{0};
  std::mutex mu;
  std::vector<int64_t> latencies;
  bool keep = false;

  base::Error Close() override {
    in.Close();
    return {};
  }
  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) override {
    auto p = in.Recv();
    if (!p) return std::unexpected(base::Error(base::ErrClosed));
    size_t n = 0;
    for (;;) {
      std::memcpy(bufs[n].data() + offset, p->data(), p->size());
      sizes[n] = p->size();
      if (++n == bufs.size()) break;
      auto more = in.TryRecv();
      if (!more) break;
      p = std::move(more);
    }
    return n;
  }
  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    const int64_t now = nowNanos();
    for (const auto& b : bufs) {
      int64_t sent = 0;
      std::memcpy(&sent, b.data() + offset + 20, sizeof sent);
      if (keep) {
        std::lock_guard lock(mu);
        latencies.push_back(now - sent);
      }
      received.fetch_add(1);
    }
    return bufs.size();
  }
  base::Result<int> MTU() override { return 1420; }
  size_t BatchSize() override { return 16; }
};

std::vector<uint8_t> packet(const uint8_t src, const uint8_t dst) {
  std::vector<uint8_t> p(kPacketSize);
  p[0] = 0x45;
  p[2] = kPacketSize >> 8;
  p[3] = kPacketSize & 0xff;
  const uint8_t s[] = {100, 86, 0, src}, d[] = {100, 86, 0, dst};
  std::memcpy(p.data() + 12, s, 4);
  std::memcpy(p.data() + 16, d, 4);
  return p;
}

struct stand {
  stand() {
    auto s = standin::tunnelserver::Server::Start({.token = kToken});
    if (!s) die(s.error().Message());
    srv = *s;
    auto e = standin::tunnelserver::Edge::Attach(srv);
    if (!e) die(e.error().Message());
    edge = *e;
    auto a = srv->Listen({.tls = standin::tunnelserver::TLSMode::kTLS});
    if (!a) die(a.error().Message());
    addr = *a;
  }
  ~stand() {
    for (auto& s : services) s->Close();
    edge->Stop();
    srv->Stop();
  }

  std::shared_ptr<v1::ClientCommonConfig> common(const std::string& vnet) {
    auto cfg = std::make_shared<v1::ClientCommonConfig>();
    auto hp = base::net::SplitHostPort(addr);
    cfg->ServerAddr = hp->first;
    cfg->ServerPort = std::stoi(hp->second);
    cfg->Auth.Token = kToken;
    cfg->User = "bench";
    cfg->VirtualNet.Address = vnet;
    cfg->Log.Level = "error";
    return cfg;
  }

  std::shared_ptr<tunnel::client::Service> start(std::shared_ptr<v1::ClientCommonConfig> cfg,
                                                 std::vector<std::shared_ptr<v1::ProxyConfigurer>> proxies,
                                                 std::vector<std::shared_ptr<v1::VisitorConfigurer>> visitors,
                                                 std::shared_ptr<benchDevice> dev) {
    auto source = tunnel::config::source::NewConfigSource();
    (void)source->ReplaceAll(proxies, visitors);
    tunnel::client::ServiceOptions opts{.Common = cfg, .ConfigSourceAggregator = tunnel::config::source::NewAggregator(source)};
    if (dev) {
      opts.TunOpener = [dev](const base::Context&, std::string_view) {
        return base::Result<std::shared_ptr<tunnel::vnet::TunDevice>>(tunnel::vnet::WrapBatchDevice(dev));
      };
    }
    auto svc = tunnel::client::NewService(std::move(opts));
    if (!svc) die(svc.error().Message());
    services.push_back(*svc);
    base::Go("service", [svc = *svc] { (void)svc->Run(base::Background()); });
    for (const auto& p : proxies) {
      for (int i = 0;; ++i) {
        auto [st, found] = (*svc)->StatusExporter()->GetProxyStatus(p->GetBaseConfig().Name);
        if (found && st->Phase == "running") break;
        if (i == 2000) die("the proxy did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return *svc;
  }

  std::shared_ptr<standin::tunnelserver::Server> srv;
  std::shared_ptr<standin::tunnelserver::Edge> edge;
  std::string addr;
  std::vector<std::shared_ptr<tunnel::client::Service>> services;
};

template <class T>
std::shared_ptr<T> secretProxy(const std::string& name, int localPort) {
  auto p = std::make_shared<T>();
  p->Name = name;
  p->Type = "stcp";
  p->Secretkey = "bench-sk";
  p->LocalIP = "127.0.0.1";
  p->LocalPort = localPort;
  return p;
}

std::shared_ptr<v1::STCPVisitorConfig> visitorOf(const std::string& name, const std::string& serverName, int bindPort) {
  auto v = std::make_shared<v1::STCPVisitorConfig>();
  v->Name = name;
  v->Type = "stcp";
  v->ServerName = serverName;
  v->SecretKey = "bench-sk";
  v->BindAddr = "127.0.0.1";
  v->BindPort = bindPort;
  return v;
}

// A path that packets are sent into and counted out of: the sending side as a function, the
// receiving device's count.
struct packetPath {
  std::function<void(std::vector<uint8_t>)> send;
  benchDevice* out;
};

// Packets per second of total packets through path, with at most kWindow in flight.
double packetRate(const packetPath& path, const std::vector<uint8_t>& p, int64_t total) {
  const int64_t start = path.out->received.load();
  auto t0 = SteadyClock::now();
  for (int64_t i = 0; i < total; ++i) {
    while (i - (path.out->received.load() - start) >= static_cast<int64_t>(kWindow)) std::this_thread::yield();
    path.send(p);
  }
  while (path.out->received.load() - start < total) {
    if (SteadyClock::now() - t0 > std::chrono::seconds(120)) die("packets lost");
    std::this_thread::yield();
  }
  return total / std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Sends p through path until a first packet comes out.
void awaitLink(const packetPath& path, const std::vector<uint8_t>& p) {
  for (int i = 0; path.out->received.load() == 0; ++i) {
    if (i == 4000) die("no packet reached the peer");
    path.send(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The send time stamped into a packet, as the receiving device reads it.
std::vector<uint8_t> stamped(std::vector<uint8_t> p) {
  const int64_t t = nowNanos();
  std::memcpy(p.data() + 20, &t, sizeof t);
  return p;
}

// An origin that reads 1,420-byte packets from each connection and writes them to dev, as many
// at a time as one read gives whole.
std::shared_ptr<base::net::Listener> packetOrigin(std::shared_ptr<benchDevice> dev) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) die(l.error().Message());
  base::Go("packet-origin", [l = *l, dev] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      base::Go("packet-origin-conn", [c = *c, dev] {
        std::vector<uint8_t> buf(dev->BatchSize() * kPacketSize);
        size_t have = 0;
        for (;;) {
          auto got = c->Read(std::span(buf.data() + have, buf.size() - have));
          if (!got || *got == 0) return;
          have += *got;
          std::vector<std::span<uint8_t>> whole;
          for (size_t at = 0; at + kPacketSize <= have; at += kPacketSize) whole.emplace_back(buf.data() + at, kPacketSize);
          if (whole.empty()) continue;
          (void)dev->WriteBatch(whole, 0);
          const size_t used = whole.size() * kPacketSize;
          std::memmove(buf.data(), buf.data() + used, have - used);
          have -= used;
        }
      });
    }
  });
  return *l;
}

// A bare pump from an in-memory device to one connection to port: each batch the device gives is
// written in one write.
packetPath pumpTo(int port, std::shared_ptr<benchDevice> in, benchDevice* out) {
  auto c = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
  if (!c) die(c.error().Message());
  base::Go("packet-pump", [c = *c, in] {
    const size_t batch = in->BatchSize();
    std::vector<uint8_t> buf(batch * kPacketSize);
    std::vector<std::span<uint8_t>> bufs;
    for (size_t i = 0; i < batch; ++i) bufs.emplace_back(buf.data() + i * kPacketSize, kPacketSize);
    std::vector<size_t> sizes(batch);
    for (;;) {
      auto n = in->ReadBatch(bufs, sizes, 0);
      if (!n) return;
      if (c->Write(std::span(buf.data(), *n * kPacketSize))) return;
    }
  });
  return {[in](std::vector<uint8_t> p) {
            if (!in->in.Send(stamped(std::move(p)))) die("device closed");
          },
          out};
}

void vnetFigures(int64_t total, int runs, bench::Bounds& bounds) {
  stand st;
  auto devA = std::make_shared<benchDevice>(), devB = std::make_shared<benchDevice>();
  auto proxy = secretProxy<v1::STCPProxyConfig>("vnet", 1);
  proxy->Plugin = v1::TypedClientPluginOptions("virtual_net", v1::NewClientPluginOptionsByType("virtual_net"));
  st.start(st.common("100.86.0.2/24"), {proxy}, {}, devB);
  auto v = visitorOf("to-b", "vnet", -1);
  auto plugin = std::make_unique<v1::VirtualNetVisitorPluginOptions>();
  plugin->Type = "virtual_net";
  plugin->DestinationIP = "100.86.0.2";
  v->Plugin = v1::TypedVisitorPluginOptions("virtual_net", std::move(plugin));
  st.start(st.common("100.86.0.1/24"), {}, {v}, devA);
  const packetPath ours{[&](std::vector<uint8_t> p) {
                          if (!devA->in.Send(stamped(std::move(p)))) die("device closed");
                        },
                        devB.get()};

  // The same packets between two devices through the go chain and the floor.
  auto goIn = std::make_shared<benchDevice>(), goOut = std::make_shared<benchDevice>();
  auto floorIn = std::make_shared<benchDevice>(), floorOut = std::make_shared<benchDevice>();
  auto goOrigin = packetOrigin(goOut), floorOrigin = packetOrigin(floorOut);
  auto portOf = [](const std::shared_ptr<base::net::Listener>& l) {
    return static_cast<uint16_t>(std::stoi(base::net::SplitHostPort(l->Addr().String())->second));
  };
  testsupport::TempDir scratch("vnet-bench-packets");
  bench::GoChain goChain = bench::StartGoChain("yamux", {portOf(goOrigin)}, scratch.Join("gochain-ca.pem"));
  bench::GoChain floorChain = bench::StartGoChain("plain", {portOf(floorOrigin)}, scratch.Join("floor-ca.pem"));
  const packetPath go = pumpTo(goChain.ports[0], goIn, goOut.get());
  const packetPath floor = pumpTo(floorChain.ports[0], floorIn, floorOut.get());

  const auto pkt = packet(1, 2);
  for (const packetPath* path : {&ours, &go, &floor}) awaitLink(*path, pkt);
  std::vector<double> oursPPS, goPPS, floorPPS, goRatio, floorRatio;
  for (int r = 0; r < runs; ++r) {
    const double o = packetRate(ours, pkt, total), g = packetRate(go, pkt, total), f = packetRate(floor, pkt, total);
    oursPPS.push_back(o);
    goPPS.push_back(g);
    floorPPS.push_back(f);
    goRatio.push_back(o / g);
    floorRatio.push_back(o / f);
  }
  // Latency: one packet at a time.
  devB->keep = true;
  const int64_t start = devB->received.load();
  for (int i = 0; i < 2000; ++i) {
    ours.send(pkt);
    while (devB->received.load() - start <= i) std::this_thread::yield();
  }
  std::vector<double> lat;
  {
    std::lock_guard lock(devB->mu);
    for (int64_t l : devB->latencies) lat.push_back(l / 1000.0);
  }
  auto spread = bench::SpreadOf(lat);
  std::printf("vnet 1,420-byte packets A -> B, %lld a run, %d runs, packets/s: vnet %s; go chain %s; floor %s\n",
              static_cast<long long>(total), runs, bench::Show(bench::SpreadOf(oursPPS)).c_str(),
              bench::Show(bench::SpreadOf(goPPS)).c_str(), bench::Show(bench::SpreadOf(floorPPS)).c_str());
  std::printf("vnet single-packet latency A -> B: p50 %.1f us (min %.1f, max %.1f)\n", spread.median, spread.min,
              spread.max);
  const double rg = bench::SpreadOf(goRatio).median, rf = bench::SpreadOf(floorRatio).median;
  std::printf("vnet packets/s / floor %s\n", bench::Fixed(rf).c_str());
  bounds.Check("vnet packets/s / go chain " + bench::Fixed(rg), rg >= 1.0, ">= 1.00");
  devA->in.Close();
  goIn->in.Close();
  floorIn->in.Close();
  (void)goOrigin->Close();
  (void)floorOrigin->Close();
}

// An origin that reads an 8-byte length, then that many bytes, and answers one byte.
std::shared_ptr<base::net::Listener> sinkOrigin() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) die(l.error().Message());
  base::Go("sink", [l = *l] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      base::Go("sink-conn", [c = *c] {
        uint64_t n = 0;
        if (base::net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(&n), sizeof n))) return;
        std::vector<uint8_t> buf(256 * 1024);
        while (n > 0) {
          auto got = c->Read(std::span(buf.data(), std::min<uint64_t>(n, buf.size())));
          if (!got || *got == 0) return;
          n -= *got;
        }
        (void)c->Write("k");
        (void)c->Close();
      });
    }
  });
  return *l;
}

// Seconds to send bytes to port and have them acknowledged.
double copyOnce(int port, uint64_t bytes) {
  auto c = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
  if (!c) die(c.error().Message());
  std::vector<uint8_t> buf(256 * 1024, 'x');
  auto t0 = SteadyClock::now();
  if ((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(&bytes), sizeof bytes))) die("write");
  for (uint64_t left = bytes; left > 0;) {
    size_t n = std::min<uint64_t>(left, buf.size());
    if ((*c)->Write(std::span(buf.data(), n))) die("write failed");
    left -= n;
  }
  uint8_t ack = 0;
  if (base::net::ReadFull(**c, std::span(&ack, 1))) die("no acknowledgement");
  double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  (void)(*c)->Close();
  return s;
}

void stcpFigures(int mib, int runs, bench::Bounds& bounds) {
  stand st;
  auto origin = sinkOrigin();
  const int originPort = std::stoi(base::net::SplitHostPort(origin->Addr().String())->second);
  // Inside the private namespace nothing else listens, and a port below the ephemeral range is
  // never given to an outgoing connection.
  constexpr int port = 7002, onePort = 7003;
  // Beside the stcp proxy, client B publishes the origin as a tcp proxy on the stand-in: our
  // copy through one session, to set the visitor's two against.
  auto direct1 = std::make_shared<v1::TCPProxyConfig>();
  direct1->Name = "sink-tcp";
  direct1->Type = "tcp";
  direct1->LocalIP = "127.0.0.1";
  direct1->LocalPort = originPort;
  direct1->RemotePort = onePort;
  st.start(st.common(""), {secretProxy<v1::STCPProxyConfig>("sink", originPort), direct1}, {}, nullptr);
  st.start(st.common(""), {}, {visitorOf("sink", "sink", port)}, nullptr);
  for (int i = 0;; ++i) {
    if (base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port))) break;
    if (i == 2000) die("the visitor did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  testsupport::TempDir scratch("vnet-bench");
  // The visitor's bytes cross two tunnel sessions (the visitor's client to the service, the
  // service to the proxy's client), so the peers are also run as two chains in series, the first
  // one's origin being the second one's public port; one chain alone is printed beside them.
  const auto origin16 = static_cast<uint16_t>(originPort);
  bench::GoChain goChain = bench::StartGoChain("yamux", {origin16}, scratch.Join("gochain-ca.pem"));
  bench::GoChain floorChain = bench::StartGoChain("plain", {origin16}, scratch.Join("floor-ca.pem"));
  bench::GoChain goFirst = bench::StartGoChain("yamux", {goChain.ports[0]}, scratch.Join("gochain-first-ca.pem"));
  bench::GoChain floorFirst = bench::StartGoChain("plain", {floorChain.ports[0]}, scratch.Join("floor-first-ca.pem"));
  const int goPort = goChain.ports[0], floorPort = floorChain.ports[0];
  const int go2Port = goFirst.ports[0], floor2Port = floorFirst.ports[0];
  const uint64_t bytes = static_cast<uint64_t>(mib) << 20;
  for (int p : {port, onePort, goPort, floorPort, go2Port, floor2Port}) (void)copyOnce(p, 1 << 20);
  std::vector<double> via, one, direct, go, floor, go2, floor2, goRatio, floorRatio, oneRatio;
  for (int r = 0; r < runs; ++r) {
    double d = bytes / copyOnce(originPort, bytes) / 1e6;
    double v = bytes / copyOnce(port, bytes) / 1e6;
    double g2 = bytes / copyOnce(go2Port, bytes) / 1e6;
    double f2 = bytes / copyOnce(floor2Port, bytes) / 1e6;
    direct.push_back(d);
    via.push_back(v);
    go2.push_back(g2);
    floor2.push_back(f2);
    double o = bytes / copyOnce(onePort, bytes) / 1e6;
    double f1 = bytes / copyOnce(floorPort, bytes) / 1e6;
    one.push_back(o);
    go.push_back(bytes / copyOnce(goPort, bytes) / 1e6);
    floor.push_back(f1);
    goRatio.push_back(v / g2);
    floorRatio.push_back(v / f2);
    oneRatio.push_back(o / f1);
  }
  std::printf("copy of %d MiB, MB/s: stcp visitor %s; two sessions in series: go chain %s, floor %s; one: ours "
              "(tcp proxy) %s, go chain %s, floor %s; direct loopback %s\n",
              mib, bench::Show(bench::SpreadOf(via)).c_str(), bench::Show(bench::SpreadOf(go2)).c_str(),
              bench::Show(bench::SpreadOf(floor2)).c_str(), bench::Show(bench::SpreadOf(one)).c_str(),
              bench::Show(bench::SpreadOf(go)).c_str(), bench::Show(bench::SpreadOf(floor)).c_str(),
              bench::Show(bench::SpreadOf(direct)).c_str());
  const double rg = bench::SpreadOf(goRatio).median, rf = bench::SpreadOf(floorRatio).median;
  // Not bounded here (the data-path bench bounds one session): it tells whether the second
  // session costs more than the first.
  std::printf("ours through one session / one floor %s, stcp visitor / ours through one session %s\n",
              bench::Fixed(bench::SpreadOf(oneRatio).median).c_str(),
              bench::Fixed(bench::SpreadOf(via).median / bench::SpreadOf(one).median).c_str());
  bounds.Check("stcp visitor / two go chains in series " + bench::Fixed(rg), rg >= 2.0, ">= 2.00");
  bounds.Check("stcp visitor / two floors in series " + bench::Fixed(rf), rf >= 0.8, ">= 0.80");
  (void)origin->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t packets = argc > 1 ? std::atoll(argv[1]) : 200000;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 256;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (packets <= 0 || mib <= 0 || runs <= 0) die("usage: bench_tunnel_vnet_bench [packets] [MiB] [runs]");
  // Before any thread starts.
  if (base::Error err = e2e::EnterPrivateNetwork()) die("private network namespace: " + err.Message());
  bench::LogTunnelWarningsToStderr();
  bench::Bounds bounds;
  vnetFigures(packets, runs, bounds);
  stcpFigures(mib, runs, bounds);
  int rc = bounds.Finish();
  std::fflush(stdout);
  std::_Exit(rc);
}
