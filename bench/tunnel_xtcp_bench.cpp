// Peer-to-peer tunnels on loopback, in one run, for kcp and quic: an xtcp proxy and an xtcp
// visitor on two tunnel clients of the stand-in's tunnel server (with its broker and STUN
// responder).
//   - the time from the visitor's first local connection to its first byte back through the
//     tunnel (the hole is made on demand; the connection polls for the tunnel every 500 ms);
//   - one stream's throughput through the tunnel beside a direct loopback TCP copy, as a ratio.
//
//   bench_tunnel_xtcp_bench [MiB per transfer, default 64]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/stun_responder.h"
#include "standin/tunnelserver/xtcp_broker.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"
#include "tunnel/util/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using ConnPtr = std::shared_ptr<base::net::Conn>;

// Leaves through std::exit, which does not unwind the stack, so a caller's locals, such as running
// clients, are not destroyed on the way out.
[[noreturn]] void Die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "tunnel_xtcp_bench: %s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

// Unwraps a result by moving its value out. A failure ends the process in Die, so callers use the
// return value without a check.
template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

// Gives the port the system picked for a listener opened on port 0. The cast to a reference throws
// if the address is not a TCP one, so pass TCP listeners only.
uint16_t PortOf(const base::net::Listener& l) {
  return dynamic_cast<const base::net::TCPAddr&>(l.Addr()).AddrPort().Port();
}

// The origin: the first byte of a connection is echoed; then it reads the announced number of
// bytes (8 bytes, big-endian, then the data) and answers one byte.
void Origin(std::shared_ptr<base::net::Listener> l) {
  while (auto c = l->Accept()) {
    base::Go("origin", [c = *c] {
      std::vector<uint8_t> b(64 * 1024);
      // A failed read short-circuits the write, so nothing is echoed for a connection that closed
      // before sending its byte.
      if (base::net::ReadFull(*c, std::span(b).first(1)) || c->Write(std::span(b).first(1))) return (void)c->Close();
      std::vector<uint8_t> len(8);
      if (base::net::ReadFull(*c, len)) return (void)c->Close();
      uint64_t total = 0;
      // Folds the bytes from the highest down: for 64 MiB they are 0 0 0 0 4 0 0 0, so total is 4
      // after the fifth byte and 67,108,864 after the eighth.
      for (uint8_t x : len) total = total << 8 | x;
      while (total > 0) {
        auto n = c->Read(std::span(b).first(std::min<uint64_t>(total, b.size())));
        if (!n) return (void)c->Close();
        total -= *n;
      }
      (void)c->Write(std::span(b).first(1));
      (void)c->Close();
    });
  }
}

// Seconds to push total bytes through c to the origin (after the first-byte exchange).
double Push(base::net::Conn& c, size_t total) {
  std::vector<uint8_t> buf(256 * 1024, 0x5a);
  std::vector<uint8_t> len(8);
  // The shift runs from 56 down to 0, the order the origin folds back; for 64 MiB only byte 4
  // (shift 24) is non-zero, with value 4.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(uint64_t(total) >> (56 - 8 * i));
  // Both buffers are filled before the clock starts, so only the transfer is timed.
  auto start = Clock::now();
  if (auto e = c.Write(len)) Die("write length", e);
  for (size_t off = 0; off < total; off += buf.size())
    if (auto e = c.Write(std::span(buf).first(std::min(buf.size(), total - off)))) Die("write", e);
  std::vector<uint8_t> one(1);
  // Written bytes may still sit in buffers along the path. The origin answers only after reading
  // the last one, so waiting here makes the time cover delivery.
  if (auto e = base::net::ReadFull(c, one)) Die("read the origin's answer", e);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Must run once on a new connection before Push: without it the origin would echo the first length
// byte and read the rest of the length one byte off.
void FirstByte(base::net::Conn& c) {
  std::vector<uint8_t> one{1};
  if (auto e = c.Write(one)) Die("write first byte", e);
  if (auto e = base::net::ReadFull(c, one)) Die("read first byte", e);
}

// The channel has room for one error, so the result of Run can be left there before anyone waits
// for it.
struct Client {
  std::shared_ptr<tunnel::client::Service> svc;
  base::Chan<base::Error> done{1};
};

// Returns as soon as the service's task is launched, so callers must poll for the proxy or the
// visitor's listener before relying on it.
std::unique_ptr<Client> StartClient(const std::string& server, const std::string& stun,
                                    std::vector<std::shared_ptr<tunnel::config::v1::ProxyConfigurer>> proxies,
                                    std::vector<std::shared_ptr<tunnel::config::v1::VisitorConfigurer>> visitors) {
  auto source = tunnel::config::source::NewConfigSource();
  if (auto e = source->ReplaceAll(proxies, visitors)) Die("config", e);
  auto common = std::make_shared<tunnel::config::v1::ClientCommonConfig>();
  auto hp = *base::net::SplitHostPort(server);
  common->ServerAddr = hp.first;
  common->ServerPort = std::stoi(hp.second);
  common->Auth.Token = "bench-token";
  common->LoginFailExit = false;
  common->NatHoleSTUNServer = stun;
  tunnel::client::ServiceOptions opts;
  opts.Common = common;
  opts.ConfigSourceAggregator = tunnel::config::source::NewAggregator(source);
  auto c = std::make_unique<Client>();
  c->svc = Must(tunnel::client::NewService(std::move(opts)), "service");
  // Captures the service pointer and the channel, not the Client, so the task does not depend on
  // the Client object staying alive.
  base::Go("service", [svc = c->svc, ch = c->done] { (void)ch.TrySend(svc->Run(base::Background())); });
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const size_t total = mib << 20;
  tunnel::util::log::SetLogger(std::make_shared<tunnel::util::log::Logger>(
      tunnel::util::log::Options{.level = tunnel::util::log::Level::kError}));

  auto srv = Must(standin::tunnelserver::Server::Start({.token = "bench-token"}), "tunnel server");
  // Attached before the server listens, so no client can connect ahead of it.
  auto broker = standin::tunnelserver::XTCPBroker::Attach(srv);
  auto addr = Must(srv->Listen({.tls = standin::tunnelserver::TLSMode::kAny}), "listen");
  auto stun = Must(standin::tunnelserver::StunResponder::Start({}), "stun");
  auto origin = Must(base::net::Listen("tcp", "127.0.0.1:0"), "origin");
  base::Go("origin-accept", [origin] { Origin(origin); });

  // Direct loopback copy for the ratio.
  ConnPtr direct = Must(base::net::Dial("tcp", "127.0.0.1:" + std::to_string(PortOf(*origin))), "dial origin");
  FirstByte(*direct);
  // Measured before any tunnel client starts, so none competes with it; this one time is the
  // baseline for both protocols.
  const double direct_s = Push(*direct, total);
  (void)direct->Close();
  auto rate = [&](double s) { return static_cast<double>(mib) / s; };
  std::printf("direct tcp copy      %8.1f MiB/s (%zu MiB)\n", rate(direct_s), mib);

  auto proxy = std::make_shared<tunnel::config::v1::XTCPProxyConfig>();
  proxy->Name = "desk";
  proxy->Type = "xtcp";
  proxy->Secretkey = "bench-secret";
  proxy->LocalIP = "127.0.0.1";
  proxy->LocalPort = PortOf(*origin);
  auto proxyClient = StartClient(addr, stun->Addr(), {proxy}, {});
  // Polls every 10 ms, at most 1000 times (about 10 s), so that the proxy is up before a visitor
  // asks for it.
  for (int i = 0; i < 1000; ++i) {
    auto [st, found] = proxyClient->svc->StatusExporter()->GetProxyStatus("desk");
    if (found && st->Phase == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  for (const std::string protocol : {"kcp", "quic"}) {
    // The visitor's config needs a port number in advance: the system picks a free one for this
    // listener, which is closed so that the visitor can bind it.
    auto probe = Must(base::net::Listen("tcp", "127.0.0.1:0"), "free port");
    const uint16_t port = PortOf(*probe);
    (void)probe->Close();
    auto v = std::make_shared<tunnel::config::v1::XTCPVisitorConfig>();
    v->Name = "to-desk";
    v->Type = "xtcp";
    // Name and secret match the proxy registered above. The protocol is set on the visitor alone,
    // so one proxy serves both rounds.
    v->ServerName = "desk";
    v->SecretKey = "bench-secret";
    v->BindAddr = "127.0.0.1";
    v->BindPort = port;
    v->Protocol = protocol;
    v->MaxRetriesAnHour = 8;
    v->MinRetryInterval = 90;
    v->FallbackTimeoutMs = 1000;
    auto visitorClient = StartClient(addr, stun->Addr(), {}, {v});
    ConnPtr c;
    // The visitor's listener opens some time after StartClient returns, so refused dials are
    // retried for about 5 s. The first connection that succeeds is kept and measured.
    for (int i = 0; i < 1000 && !c; ++i) {
      auto d = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(port));
      if (d) c = *d; else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!c) Die("dial visitor", base::Errorf("no listener"));
    // Started after the dial, so the wait for the listener is not counted.
    auto start = Clock::now();
    FirstByte(*c);
    const double first = std::chrono::duration<double>(Clock::now() - start).count();
    // Reuses the connection whose tunnel is already open, which keeps the setup time out of the
    // throughput.
    const double s = Push(*c, total);
    (void)c->Close();
    std::printf("%-4s first byte       %8.0f ms (hole made on demand; up to 500 ms is the open-retry step)\n",
                protocol.c_str(), first * 1000);
    // Both pushes carry the same bytes, so the ratio of rates is the inverse ratio of times: 0.1 s
    // direct against 0.4 s here prints 0.250.
    std::printf("%-4s stream           %8.1f MiB/s  (%.3f of direct)\n", protocol.c_str(), rate(s), direct_s / s);
    // Closed, with up to 10 s for Run to return, before the next round starts a visitor of the
    // same name.
    visitorClient->svc->Close();
    (void)visitorClient->done.RecvTimeout(base::kSecond * 10);
  }
  proxyClient->svc->Close();
  (void)proxyClient->done.RecvTimeout(base::kSecond * 10);
  srv->Stop();
  // _Exit does not flush stdio, so without this, figures still buffered for a pipe or file would
  // be lost. It also skips destructors and does not wait for the origin's accept loop, whose
  // listener is still open.
  std::fflush(stdout);
  std::_Exit(0);
}
