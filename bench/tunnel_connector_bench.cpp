// The server connector against the in-process stand-in's tunnel server, each figure beside its
// baseline in the same run:
// - the time from Open to a logged-in control session (TCP, verified TLS, yamux, wire protocol
//   v1) beside a bare TLS handshake to the same listener;
// - one work connection's throughput over "websocket" beside "tcp", both with TLS and yamux.
// No bounds.
//
//   bench_tunnel_connector_bench [MiB per run, default 256] [runs, default 3] [logins, default 40]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "bench/stats.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/session.h"

namespace {

namespace ts = standin::tunnelserver;
namespace v1 = tunnel::config::v1;
using tunnel::client::controlSessionDialer;

// The size of one write. main rounds the stream's total to a multiple of it, so the send loop ends
// exactly on the total.
constexpr size_t kWrite = 16 * 1024;

// Never returns, which lets callers dereference a result right after checking it.
[[noreturn]] void Die(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  std::exit(1);
}

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::shared_ptr<v1::ClientCommonConfig> Config(const std::string& addr, const std::string& ca_file,
                                               const std::string& protocol) {
  auto cfg = std::make_shared<v1::ClientCommonConfig>();
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) Die("address", hp.error());
  cfg->ServerAddr = hp->first;
  cfg->ServerPort = std::stoi(hp->second);
  base::env::MapEnv env;
  if (base::Error err = cfg->Complete(env)) Die("config", err);
  // Set after Complete, so that nothing it fills in can replace the protocol and TLS choices the
  // benchmark depends on.
  cfg->Transport.Protocol = protocol;
  cfg->Transport.TLS.TrustedCaFile = ca_file;
  cfg->Transport.TLS.VerifyServerCertificate = true;
  return cfg;
}

// Makes a new dialer for each call, so every measurement dials its own session. The caller ends
// the session with closeSessionContext.
std::shared_ptr<tunnel::client::SessionContext> Login(std::shared_ptr<v1::ClientCommonConfig> cfg) {
  controlSessionDialer d{.ctx = base::Background(),
                         .common = std::move(cfg),
                         .auth = std::make_shared<tunnel::auth::ClientAuth>(
                             tunnel::auth::NewTokenAuth({}, ""), base::SecretBytes()),
                         .connectorCreator = tunnel::client::NewConnector};
  auto session = d.Dial("");
  if (!session) Die("login", session.error());
  return *session;
}

// The figure covers the TCP connect, the TLS setup and the handshake, but not the close. The
// server's certificate is checked against the same CA that the client's login trusts, so both
// figures include verification.
double BareHandshakeMs(const std::string& addr, const std::string& ca_pem) {
  const auto start = std::chrono::steady_clock::now();
  auto conn = base::net::Dial("tcp", addr);
  if (!conn) Die("dial", conn.error());
  base::net::TLSConfig cfg;
  cfg.ServerName = "127.0.0.1";
  cfg.RootCAPEM = ca_pem;
  auto tls = base::net::TLSClient(*conn, cfg);
  if (!tls) Die("tls", tls.error());
  if (base::Error err = (*tls)->Handshake(base::Background())) Die("handshake", err);
  const double ms = Millis(std::chrono::steady_clock::now() - start);
  (void)(*tls)->Close();
  return ms;
}

// The clock covers building the configuration, dialling and logging in. Closing the session and
// waiting for the server's side of it come after the clock is read, so neither counts.
double LoginMs(ts::Server& srv, const std::string& addr, const std::string& ca_file) {
  const auto start = std::chrono::steady_clock::now();
  auto session = Login(Config(addr, ca_file, "tcp"));
  const double ms = Millis(std::chrono::steady_clock::now() - start);
  tunnel::client::closeSessionContext(*session);
  auto server = srv.WaitSession(base::kSecond * 10);
  if (!server) Die("server session", server.error());
  return ms;
}

// MB/s of one work connection from the client to the server.
double StreamMBs(ts::Server& srv, const std::string& addr, const std::string& ca_file,
                 const std::string& protocol, uint64_t total) {
  auto session = Login(Config(addr, ca_file, protocol));
  if (auto s = srv.WaitSession(base::kSecond * 10); !s) Die("server session", s.error());
  auto wc = session->Connector->Connect();
  if (!wc) Die("work connection", wc.error());
  // The order matters: the client names its session by RunID, then reads StartWorkConn, and only
  // then does the connection carry raw bytes. Payload sent or read earlier would mix with these
  // messages.
  if (base::Error err = (*wc)->WriteMsg(tunnel::msg::NewWorkConn{.RunID = session->RunID})) {
    Die("NewWorkConn", err);
  }
  tunnel::msg::StartWorkConn start;
  if (base::Error err = (*wc)->ReadMsgInto(start)) Die("StartWorkConn", err);
  auto work = srv.WaitWorkConn(base::kSecond * 10);
  if (!work) Die("server work connection", work.error());

  std::vector<uint8_t> payload(kWrite);
  // The fixed seed gives every run and both protocols the same bytes, and random content leaves
  // nothing for a layer to compress.
  std::mt19937 rng(7);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  // A plain integer is enough: only the sink touches it while it runs, and this thread reads it
  // after the join.
  uint64_t received = 0;
  // The reader needs its own thread, since a large write loop with nobody reading would stall once
  // the flow-control window and buffers are full. A failed read ends the loop early and shows up
  // below as lost data.
  std::thread sink([&] {
    std::vector<uint8_t> buf(64 * 1024);
    while (received < total) {
      auto n = work->conn->Read(buf);
      if (!n) break;
      received += *n;
    }
  });
  const auto began = std::chrono::steady_clock::now();
  for (uint64_t sent = 0; sent < total; sent += kWrite) {
    if (base::Error err = (*wc)->Write(payload)) Die("write", err);
  }
  // Joining before the clock is read makes the time run until the last byte has arrived, not until
  // the last write has been accepted into a buffer.
  sink.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (received != total) {
    std::fprintf(stderr, "lost data: %llu of %llu\n", (unsigned long long)received,
                 (unsigned long long)total);
    std::exit(1);
  }
  (void)work->conn->Close();
  tunnel::client::closeSessionContext(*session);
  // Decimal megabytes, although the argument is in MiB: 256 MiB is 268,435,456 bytes, so half a
  // second gives about 537 MB/s.
  return static_cast<double>(total) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int logins = argc > 3 ? std::atoi(argv[3]) : 40;
  // For 256 MiB this is 16,384 writes of 16 KiB. Whole MiB already divide evenly; the rounding
  // matters if kWrite becomes a size that does not divide them, when the sent and received totals
  // would otherwise disagree.
  const uint64_t total = (mib << 20) / kWrite * kWrite;

  auto srv = ts::Server::Start({});
  if (!srv) Die("stand-in", srv.error());
  auto tcp = (*srv)->Listen({.tls = ts::TLSMode::kTLS});
  if (!tcp) Die("listen", tcp.error());
  auto ws = (*srv)->Listen({.websocket = true});
  if (!ws) Die("listen", ws.error());
  testsupport::TempDir dir("tunnel-connector-bench");
  // The client's configuration takes the CA as a file path, while the bare handshake takes the PEM
  // text itself. The directory has to outlive every login, as each one is given this path again.
  const std::string ca_file = dir.WriteFile("ca.pem", (*srv)->CACertPEM());

  // Interleaved, after one warm-up of each.
  (void)BareHandshakeMs(*tcp, (*srv)->CACertPEM());
  (void)LoginMs(**srv, *tcp, ca_file);
  std::vector<double> bare, login;
  for (int i = 0; i < logins; ++i) {
    bare.push_back(BareHandshakeMs(*tcp, (*srv)->CACertPEM()));
    login.push_back(LoginMs(**srv, *tcp, ca_file));
  }
  std::vector<double> over_tcp, over_ws;
  for (int i = 0; i < runs; ++i) {
    // The two protocols alternate within each run, so a change in the machine's load falls on both
    // and disturbs their ratio less.
    over_tcp.push_back(StreamMBs(**srv, *tcp, ca_file, "tcp", total));
    over_ws.push_back(StreamMBs(**srv, *ws, ca_file, "websocket", total));
  }
  (*srv)->Stop();

  const bench::Spread b = bench::SpreadOf(bare), l = bench::SpreadOf(login);
  const bench::Spread t = bench::SpreadOf(over_tcp), w = bench::SpreadOf(over_ws);
  std::printf("login: %d of each, interleaved; stream: %llu MiB, %d runs of each\n", logins,
              (unsigned long long)mib, runs);
  std::printf("  bare TLS handshake               %s ms\n", bench::Show(b, "%.2f").c_str());
  std::printf("  Open to logged-in control        %s ms  (%s x the handshake)\n",
              bench::Show(l, "%.2f").c_str(), bench::Fixed(l.median / b.median).c_str());
  std::printf("  one stream over tcp (TLS, yamux)        %s MB/s\n", bench::Show(t).c_str());
  std::printf("  one stream over websocket (TLS, yamux)  %s MB/s  (%s of tcp)\n",
              bench::Show(w).c_str(), bench::Fixed(w.median / t.median).c_str());
  std::fflush(stdout);
  return 0;
}
