// UDP through a "udp" proxy of the tunnel client, in process with the stand-in's tunnel server
// and edge, beside a direct loopback echo; and the https2http bridge's requests per second with
// HTTP/1.1 and with HTTP/2 beside its origin reached directly.
//
// For each packet form (v1 JSON, v2 binary-v1) it sends datagrams of 1,200 bytes at a paced rate
// (10,000 per second by default) for a few seconds, through the proxy and directly, and prints the
// packets per second echoed back (up to the last echo), their ratio and the datagrams lost (the
// bound: none through the proxy), with the datagrams the kernel dropped at a full socket receive
// buffer of this process.
//
//   bench_tunnel_udp_bench [datagrams per second, default 10000] [seconds, default 3]
//                          [seconds of HTTPS requests, default 2]
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "bench/stats.h"
#include "bench/tunnel_log.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"
#include "tunnel/plugin/client/plugin.h"
#include "tunnel/util/log/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kPayload = 1200;
constexpr char kToken[] = "bench-token";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_udp_bench: %s\n", why.c_str());
  std::exit(2);
}

// The benchmark's own sockets get receive buffers that a busy machine does not overflow, so that
// only the path under test can lose datagrams.
constexpr int kBenchSocketBuffer = 4 << 20;

// Datagrams the kernel dropped at the full receive buffers of this process's UDP sockets so far.
int64_t socketDrops() {
  std::set<std::string> inodes;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  int64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      std::istringstream f(line);
      std::vector<std::string> cols;
      for (std::string c; f >> c;) cols.push_back(c);
      if (cols.size() >= 13 && inodes.count(cols[9]) != 0) drops += std::stoll(cols[12]);
    }
  }
  return drops;
}

std::shared_ptr<base::net::UDPConn> udpEcho() {
  auto s = base::net::ListenUDP("udp", "127.0.0.1:0");
  if (!s) die(s.error().Message());
  (void)(*s)->SetReadBuffer(kBenchSocketBuffer);
  base::Go("echo", [s = *s] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = s->ReadFrom(buf);
      if (!got) return;
      (void)s->WriteTo(std::span(buf.data(), got->first), got->second);
    }
  });
  return *s;
}

struct Figures {
  double pps = 0;
  int64_t sent = 0, received = 0;
  int64_t socketDrops = 0;  // at any receive buffer of this process, during the run
};

// Sends numbered datagrams to `to` at rate per second for seconds, counting the echoes.
Figures measure(const base::net::AddrPort& to, int rate, int seconds) {
  auto u = base::net::ListenUDP("udp", "127.0.0.1:0");
  if (!u) die(u.error().Message());
  std::shared_ptr<base::net::UDPConn> sock = *u;
  (void)sock->SetReadBuffer(kBenchSocketBuffer);
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> lastAt{0};  // nanoseconds after start of the last echo
  base::Chan<int> done(1);
  const int64_t dropsBefore = socketDrops();
  auto start = SteadyClock::now();
  base::Go("receive", [sock, &received, &lastAt, start, done] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = sock->ReadFrom(buf);
      if (!got) break;
      received.fetch_add(1);
      lastAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count());
    }
    done.Send(1);
  });
  std::vector<uint8_t> payload(kPayload, 'u');
  const int64_t total = static_cast<int64_t>(rate) * seconds;
  for (int64_t i = 0; i < total; ++i) {
    auto due = start + std::chrono::nanoseconds(i * 1'000'000'000LL / rate);
    std::this_thread::sleep_until(due);
    std::memcpy(payload.data(), &i, sizeof i);
    (void)sock->WriteTo(payload, to);
  }
  // Stragglers get a moment; the rate counts up to the last echo, not the wait.
  auto until = SteadyClock::now() + std::chrono::seconds(2);
  while (received.load() < total && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int64_t drops = socketDrops() - dropsBefore;
  (void)sock->Close();
  (void)done.Recv();
  double elapsed = std::max(static_cast<double>(lastAt.load()) / 1e9, static_cast<double>(seconds));
  return {received.load() / elapsed, total, received.load(), drops};
}

// The stand-in and one service carrying proxy.
struct Stand {
  Stand(const std::string& wire, std::shared_ptr<tunnel::config::v1::ProxyConfigurer> proxy) {
    auto s = standin::tunnelserver::Server::Start({.token = kToken});
    if (!s) die(s.error().Message());
    srv = *s;
    auto e = standin::tunnelserver::Edge::Attach(srv);
    if (!e) die(e.error().Message());
    edge = *e;
    auto a = srv->Listen({.tls = standin::tunnelserver::TLSMode::kTLS});
    if (!a) die(a.error().Message());
    auto cfg = std::make_shared<tunnel::config::v1::ClientCommonConfig>();
    auto hp = base::net::SplitHostPort(*a);
    cfg->ServerAddr = hp->first;
    cfg->ServerPort = std::stoi(hp->second);
    cfg->Auth.Token = kToken;
    cfg->Transport.WireProtocol = wire;
    cfg->Log.Level = "error";
    auto source = tunnel::config::source::NewConfigSource();
    (void)source->ReplaceAll({proxy}, {});
    auto svc = tunnel::client::NewService(
        {.Common = cfg, .ConfigSourceAggregator = tunnel::config::source::NewAggregator(source)});
    if (!svc) die(svc.error().Message());
    service = *svc;
    base::Go("service", [svc = service] { (void)svc->Run(base::Background()); });
    for (int i = 0; i < 2000; ++i) {
      auto [st, found] = service->StatusExporter()->GetProxyStatus(proxy->GetBaseConfig().Name);
      if (found && st->Phase == "running") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    die("the proxy did not start");
  }
  ~Stand() {
    service->Close();
    edge->Stop();
    srv->Stop();
  }
  std::shared_ptr<standin::tunnelserver::Server> srv;
  std::shared_ptr<standin::tunnelserver::Edge> edge;
  std::shared_ptr<tunnel::client::Service> service;
};

void udpForm(const char* name, const std::string& wire, int rate, int seconds, bench::Bounds& bounds) {
  auto echo = udpEcho();
  auto direct = dynamic_cast<const base::net::UDPAddr&>(echo->LocalAddr()).AddrPort();
  auto proxy = std::make_shared<tunnel::config::v1::UDPProxyConfig>();
  proxy->Name = "echo";
  proxy->Type = "udp";
  proxy->LocalIP = "127.0.0.1";
  proxy->LocalPort = direct.Port();
  Stand st(wire, proxy);
  auto addr = st.edge->ProxyAddr("echo");
  if (!addr) die("no proxy address");
  auto to = base::net::ParseAddrPort(*addr);
  // The edge drops datagrams until its work connection is in place: wait for a first echo.
  for (int i = 0; i < 100; ++i) {
    if (measure(*to, 100, 1).received > 0) break;
  }
  Figures viaProxy = measure(*to, rate, seconds);
  Figures direct_ = measure(direct, rate, seconds);
  std::printf("udp %-13s through proxy %9.0f packets/s (%lld of %lld back, %lld lost, %lld dropped at socket "
              "buffers), direct %9.0f packets/s (%lld lost), ratio %.2f\n",
              name, viaProxy.pps, static_cast<long long>(viaProxy.received), static_cast<long long>(viaProxy.sent),
              static_cast<long long>(viaProxy.sent - viaProxy.received), static_cast<long long>(viaProxy.socketDrops),
              direct_.pps, static_cast<long long>(direct_.sent - direct_.received),
              direct_.pps > 0 ? viaProxy.pps / direct_.pps : 0);
  bounds.Check(std::string("udp ") + name + ": datagrams lost through the proxy = " +
                   std::to_string(viaProxy.sent - viaProxy.received),
               viaProxy.received == viaProxy.sent, "0");
  (void)echo->Close();
}

// Sequential GETs on one client for seconds; requests per second. want names the protocol the
// answers must come in ("HTTP/1.1", "HTTP/2.0").
double requestsPerSecond(const std::string& url, int seconds, const std::string& want) {
  base::http::Client client;
  client.InsecureSkipVerify = true;
  auto until = SteadyClock::now() + std::chrono::seconds(seconds);
  auto start = SteadyClock::now();
  int64_t n = 0;
  while (SteadyClock::now() < until) {
    auto req = base::http::NewRequest(base::Background(), "GET", url);
    if (!req) die("request to " + url + ": " + req.error().Message());
    auto resp = client.Do(*req);
    if (!resp) die("request to " + url + " failed: " + resp.error().Message());
    if (resp->StatusCode != 200) die("request to " + url + " answered " + std::to_string(resp->StatusCode));
    if (resp->Proto != want) die("request to " + url + " answered in " + resp->Proto + ", not " + want);
    (void)base::net::ReadAll(*resp->Body);
    ++n;
  }
  return n / std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// An https2http plugin in front of origin, serving the connections of a listener of its own.
struct Bridge {
  Bridge(const std::string& origin, bool http2) {
    tunnel::config::v1::HTTPS2HTTPPluginOptions opts;
    opts.Type = "https2http";
    opts.LocalAddr = origin;
    opts.EnableHTTP2 = http2;
    opts.Complete();
    auto p = tunnel::plugin::client::Create("https2http", {.Name = "bench"}, opts);
    if (!p) die(p.error().Message());
    plugin = *p;
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) die(l.error().Message());
    listener = *l;
    url = "https://" + listener->Addr().String() + "/";
    accepting.Go("front", [l = listener, plugin = plugin] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        plugin->Handle(base::Background(), {.Conn = *c, .UnderlyingConn = *c});
      }
    });
  }
  ~Bridge() {
    (void)listener->Close();
    accepting.Wait();
    (void)plugin->Close();
  }
  std::shared_ptr<tunnel::plugin::client::Plugin> plugin;
  std::shared_ptr<base::net::Listener> listener;
  base::WaitGroup accepting;
  std::string url;
};

void httpsBridge(int seconds) {
  auto ol = base::net::Listen("tcp", "127.0.0.1:0");
  if (!ol) die(ol.error().Message());
  std::string origin = (*ol)->Addr().String();
  base::http::Server server(base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request&) {
    (void)w.Write("hello");
  }));
  base::WaitGroup serving;
  serving.Go("origin", [&server, l = *ol] { (void)server.Serve(l); });

  tunnel::plugin::client::RegisterBuiltinPlugins();
  double direct = requestsPerSecond("http://" + origin + "/", seconds, "HTTP/1.1");
  double h1 = 0, h2 = 0;
  {
    Bridge b(origin, false);
    h1 = requestsPerSecond(b.url, seconds, "HTTP/1.1");
  }
  {
    Bridge b(origin, true);
    h2 = requestsPerSecond(b.url, seconds, "HTTP/2.0");
  }
  std::printf("https2http origin directly (HTTP/1.1) %8.0f requests/s\n", direct);
  std::printf("https2http HTTP/1.1 %8.0f requests/s, ratio to the origin %.2f\n", h1, direct > 0 ? h1 / direct : 0);
  std::printf("https2http HTTP/2   %8.0f requests/s, ratio to the origin %.2f\n", h2, direct > 0 ? h2 / direct : 0);
  (void)server.Close();
  serving.Wait();
}

}  // namespace

int main(int argc, char** argv) {
  int rate = argc > 1 ? std::atoi(argv[1]) : 10000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  int httpSeconds = argc > 3 ? std::atoi(argv[3]) : 2;
  if (rate <= 0 || seconds <= 0 || httpSeconds <= 0) die("usage: bench_tunnel_udp_bench [rate] [seconds] [http seconds]");
  bench::LogTunnelWarningsToStderr();
  bench::Bounds bounds;
  udpForm("v1", "v1", rate, seconds, bounds);
  udpForm("v2 binary-v1", "v2", rate, seconds, bounds);
  httpsBridge(httpSeconds);
  const int rc = bounds.Finish();
  std::fflush(stdout);
  std::_Exit(rc);
}
