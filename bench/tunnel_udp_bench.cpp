// UDP through a "udp" proxy of the tunnel client, in process with the stand-in's tunnel server
// and edge, beside a direct loopback echo; and the https2http bridge's requests per second beside
// its origin reached directly (HTTP/1.1; the benchmark client has no HTTP/2).
//
// For each packet form (v1 JSON, v2 binary-v1) it sends datagrams of 1,200 bytes at a paced rate
// (10,000 per second by default) for a few seconds, through the proxy and directly, and prints the
// packets per second echoed back, their ratio and the datagrams lost (the goal: none).
//
//   bench_tunnel_udp_bench [datagrams per second, default 10000] [seconds, default 3]
//                          [seconds of HTTPS requests, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"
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

std::shared_ptr<base::net::UDPConn> udpEcho() {
  auto s = base::net::ListenUDP("udp", "127.0.0.1:0");
  if (!s) die(s.error().Message());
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
};

// Sends numbered datagrams to `to` at rate per second for seconds, counting the echoes.
Figures measure(const base::net::AddrPort& to, int rate, int seconds) {
  auto u = base::net::ListenUDP("udp", "127.0.0.1:0");
  if (!u) die(u.error().Message());
  std::shared_ptr<base::net::UDPConn> sock = *u;
  std::atomic<int64_t> received{0};
  base::Chan<int> done(1);
  base::Go("receive", [sock, &received, done] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = sock->ReadFrom(buf);
      if (!got) break;
      received.fetch_add(1);
    }
    done.Send(1);
  });
  std::vector<uint8_t> payload(kPayload, 'u');
  const int64_t total = static_cast<int64_t>(rate) * seconds;
  auto start = SteadyClock::now();
  for (int64_t i = 0; i < total; ++i) {
    auto due = start + std::chrono::nanoseconds(i * 1'000'000'000LL / rate);
    std::this_thread::sleep_until(due);
    std::memcpy(payload.data(), &i, sizeof i);
    (void)sock->WriteTo(payload, to);
  }
  // Stragglers get a moment.
  auto until = SteadyClock::now() + std::chrono::seconds(2);
  while (received.load() < total && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  (void)sock->Close();
  (void)done.Recv();
  return {received.load() / elapsed, total, received.load()};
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

void udpForm(const char* name, const std::string& wire, int rate, int seconds) {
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
  std::printf("udp %-13s through proxy %9.0f packets/s (%lld of %lld back, %lld lost), direct %9.0f packets/s "
              "(%lld lost), ratio %.2f\n",
              name, viaProxy.pps, static_cast<long long>(viaProxy.received), static_cast<long long>(viaProxy.sent),
              static_cast<long long>(viaProxy.sent - viaProxy.received), direct_.pps,
              static_cast<long long>(direct_.sent - direct_.received), direct_.pps > 0 ? viaProxy.pps / direct_.pps : 0);
  (void)echo->Close();
}

// Sequential GETs on one client for seconds; requests per second.
double requestsPerSecond(const std::string& url, int seconds) {
  base::http::Client client;
  client.InsecureSkipVerify = true;
  auto until = SteadyClock::now() + std::chrono::seconds(seconds);
  auto start = SteadyClock::now();
  int64_t n = 0;
  while (SteadyClock::now() < until) {
    auto req = base::http::NewRequest(base::Background(), "GET", url);
    auto resp = client.Do(*req);
    if (!resp || resp->StatusCode != 200) die("request failed: " + url);
    (void)base::net::ReadAll(*resp->Body);
    ++n;
  }
  return n / std::chrono::duration<double>(SteadyClock::now() - start).count();
}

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
  tunnel::config::v1::HTTPS2HTTPPluginOptions opts;
  opts.Type = "https2http";
  opts.LocalAddr = origin;
  opts.Complete();
  auto p = tunnel::plugin::client::Create("https2http", {.Name = "bench"}, opts);
  if (!p) die(p.error().Message());
  auto fl = base::net::Listen("tcp", "127.0.0.1:0");
  if (!fl) die(fl.error().Message());
  std::string front = (*fl)->Addr().String();
  base::WaitGroup accepting;
  accepting.Go("front", [l = *fl, plugin = *p] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      plugin->Handle(base::Background(), {.Conn = *c, .UnderlyingConn = *c});
    }
  });
  double direct = requestsPerSecond("http://" + origin + "/", seconds);
  double h1 = requestsPerSecond("https://" + front + "/", seconds);
  std::printf("https2http HTTP/1.1 %8.0f requests/s, origin directly %8.0f requests/s, ratio %.2f\n", h1, direct,
              direct > 0 ? h1 / direct : 0);
  std::printf("https2http HTTP/2   not measured: the benchmark client speaks HTTP/1.1 only\n");
  (void)(*fl)->Close();
  accepting.Wait();
  (void)(*p)->Close();
  (void)server.Close();
  serving.Wait();
}

}  // namespace

int main(int argc, char** argv) {
  int rate = argc > 1 ? std::atoi(argv[1]) : 10000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
  int httpSeconds = argc > 3 ? std::atoi(argv[3]) : 2;
  if (rate <= 0 || seconds <= 0 || httpSeconds <= 0) die("usage: bench_tunnel_udp_bench [rate] [seconds] [http seconds]");
  // Warnings and errors only, on standard error, so the figures stand alone.
  struct stderrWriter : base::net::Writer {
    using base::net::Writer::Write;
    base::Error Write(std::span<const uint8_t> d) override {
      std::fwrite(d.data(), 1, d.size(), stderr);
      return {};
    }
  };
  tunnel::util::log::SetLogger(std::make_shared<tunnel::util::log::Logger>(
      tunnel::util::log::Options{.output = std::make_shared<stderrWriter>(), .level = tunnel::util::log::Level::kWarn}));
  udpForm("v1", "v1", rate, seconds);
  udpForm("v2 binary-v1", "v2", rate, seconds);
  httpsBridge(httpSeconds);
  std::fflush(stdout);
  std::_Exit(0);
}
