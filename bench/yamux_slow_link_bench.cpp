// The yamux multiplexer on a slow uplink, beside Go's yamux in the same run: one client session
// uploading over N streams (64 KiB writes, as fast as each stream may) to a server session of
// ours that reads everything and pings the client every 0.5 s, both with the tunnel client's
// settings (6 MiB stream windows, a keep-alive every 30 s, 10 s for a ping's answer). The client
// is ours, or the Go peer's yamux client (yamuxpeer -mode client -sink); each runs at the same
// time in a network namespace of its own whose loopback (MTU 1500) sends through one bottleneck
// with a 200 ms queue (tc tbf). A ping's round trip is the time the client takes to answer it
// behind its uploads. Rows: 1 Mbit/s with 4 and with 16 uploads, 10 Mbit/s with 4.
// Bounds: our session lives through every run; at 1 Mbit/s with 4 uploads its median round trip
// is at most half of Go's. Figures outside their bounds are listed at the end and make the exit
// status 1.
//
//   bench_yamux_slow_link_bench [seconds per run, default 60]
//
// Needs root (unshare --net, tc).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "bench/loopback.h"
#include "bench/peers.h"
#include "bench/stats.h"
#include "bench/throttle.h"
#include "tunnel/transport/yamux/go_peer_testing.h"
#include "tunnel/transport/yamux/yamux.h"

extern char** environ;

namespace {

namespace yamux = tunnel::transport::yamux;
using Clock = std::chrono::steady_clock;

constexpr const char* kParentNetns = "ZARN_SLOW_LINK_PARENT_NETNS";
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "yamux_slow_link_bench: %s\n", what.c_str());
  std::exit(2);
}

yamux::Config TunnelConfig() {
  yamux::Config cfg;
  cfg.MaxStreamWindowSize = 6 << 20;
  cfg.KeepAliveInterval = base::kSecond * 30;
  cfg.ConnectionWriteTimeout = base::kSecond * 10;
  return cfg;
}

// One side's run inside its own namespace; prints one line: "survived SECONDS_ALIVE MBIT PINGS
// TIMEOUTS RTT..." (each answered ping's round trip in seconds).
int Inside(const std::string& side, const std::string& rate, int streams, int seconds) {
  const char* parent = std::getenv(kParentNetns);
  if (parent == nullptr) Die("--inside runs only in a network namespace of its own");
  bench::ThrottleLoopback(rate, std::strtoull(parent, nullptr, 10));

  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  if (!ln) Die("listen: " + ln.error().Message());
  const std::string addr = (*ln)->Addr().String();
  std::atomic<bool> stop{false};
  base::WaitGroup wg;

  std::shared_ptr<yamux::Session> ours;
  std::unique_ptr<yamux::peer::GoPeer> go;
  if (side == "ours") {
    auto conn = base::net::Dial("tcp", addr);
    if (!conn) Die("dial: " + conn.error().Message());
    auto session = yamux::Client(*conn, TunnelConfig());
    if (!session) Die("client: " + session.error().Message());
    ours = *session;
    for (int i = 0; i < streams; ++i) {
      auto s = ours->OpenStream();
      if (!s) Die("open: " + s.error().Message());
      wg.Go("upload", [&stop, s = *s] {
        const std::vector<uint8_t> chunk(kChunk, 'u');
        while (!stop.load() && s->Write(chunk).ok()) {
        }
      });
    }
  } else {
    auto peer = yamux::peer::GoPeer::Start(
        {"-mode", "client", "-connect", addr, "-sink", "-streams", std::to_string(streams),
         "-bytes", std::to_string(int64_t{1} << 40), "-chunk", std::to_string(kChunk),
         "-max-window", std::to_string(6 << 20), "-keepalive-interval", "30s", "-write-timeout",
         "10s", "-timeout", std::to_string(seconds + 60) + "s"});
    if (!peer) Die("yamuxpeer: " + peer.error().Message());
    go = std::move(*peer);
  }

  auto conn = (*ln)->Accept();
  if (!conn) Die("accept: " + conn.error().Message());
  auto server = yamux::Server(*conn, TunnelConfig());
  if (!server) Die("server: " + server.error().Message());
  std::atomic<uint64_t> received{0};
  wg.Go("accept", [&, s = *server] {
    for (auto in = s->AcceptStream(); in; in = s->AcceptStream()) {
      wg.Go("sink", [&received, in = *in] {
        std::vector<uint8_t> buf(kChunk);
        for (auto n = in->Read(buf); n; n = in->Read(buf)) received += *n;
      });
    }
  });

  std::mutex mu;
  std::vector<double> rtts;
  int timeouts = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  double alive = seconds;
  for (auto next = start; next < end; next += std::chrono::milliseconds(500)) {
    std::this_thread::sleep_until(next);
    if ((*server)->IsClosed()) {
      alive = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    wg.Go("ping", [&, s = *server] {
      auto rtt = s->Ping();
      std::lock_guard lock(mu);
      if (rtt) {
        rtts.push_back(rtt->Seconds());
      } else if (base::Is(rtt.error(), yamux::ErrTimeout)) {
        ++timeouts;
      }
    });
  }
  const uint64_t bytes = received.load();
  const bool survived = !(*server)->IsClosed();
  stop = true;
  (void)(*server)->Close();
  if (ours) (void)ours->Close();
  if (go) (void)go->Stop(base::kSecond * 10);
  (void)(*ln)->Close();
  wg.Wait();

  std::lock_guard lock(mu);
  std::printf("%d %.1f %.3f %zu %d", survived ? 1 : 0, alive, bytes * 8 / 1e6 / alive,
              rtts.size(), timeouts);
  for (double r : rtts) std::printf(" %.3f", r);
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

struct Result {
  bool survived = false;
  double alive = 0, mbit = 0;
  int timeouts = 0;
  std::vector<double> rtts;
};

// Runs one side in a namespace of its own (this program again, under unshare).
Result RunSide(const std::string& self, const std::string& side, const std::string& rate,
               int streams, int seconds) {
  base::exec::Cmd cmd{.path = "", .std_err = base::exec::Stdio::Inherit()};
  auto unshare = base::exec::LookPath("unshare");
  if (!unshare) Die("unshare: " + unshare.error().Message());
  cmd.path = *unshare;
  cmd.args = {*unshare, "--net", "--", self, "--inside", side, rate, std::to_string(streams),
              std::to_string(seconds)};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kParentNetns) + "=" + std::to_string(bench::NetNamespace()));
  cmd.env = env;
  auto ctx = base::WithTimeout(base::Background(), base::kSecond * (seconds + 120)).first;
  auto out = base::exec::Output(ctx, cmd);
  if (!out || !out->status.Success()) Die(side + " at " + rate + ": the run failed");
  std::istringstream in(out->out);
  Result r;
  int survived = 0;
  size_t pings = 0;
  in >> survived >> r.alive >> r.mbit >> pings >> r.timeouts;
  r.survived = survived == 1;
  for (double x; in >> x;) r.rtts.push_back(x);
  if (!in.eof() || r.rtts.size() != pings) Die(side + " said: " + out->out);
  // A ping that got no answer within the limit counts as the limit in the quantiles.
  r.rtts.insert(r.rtts.end(), static_cast<size_t>(r.timeouts), 10.0);
  std::sort(r.rtts.begin(), r.rtts.end());
  return r;
}

// The q-quantile of a side's round trips (sorted), 0 when it has none.
double Quantile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0 : bench::Quantile(sorted, q);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--inside") {
    return Inside(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) Die("usage: bench_yamux_slow_link_bench [seconds per run]");
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) Die("readlink /proc/self/exe failed");
  const std::string me(self, static_cast<size_t>(len));
  // The runs inside find the Go peer here.
  ::setenv("ZARN_PEERS_BIN", bench::PeersBin().c_str(), 1);

  struct Row {
    const char* rate;
    int streams;
  };
  bench::Bounds bounds;
  std::printf("yamux on a slow uplink, %d s a run, ours and Go's yamux client at once\n", seconds);
  for (const Row& row : {Row{"1mbit", 4}, Row{"1mbit", 16}, Row{"10mbit", 4}}) {
    std::printf("%s, %d uploads (load average %s):\n", row.rate, row.streams,
                bench::LoadAverage().c_str());
    std::fflush(stdout);
    std::map<std::string, Result> got;
    std::mutex mu;
    base::WaitGroup wg;
    for (const char* side : {"ours", "go"}) {
      wg.Go("side", [&, side] {
        Result r = RunSide(me, side, row.rate, row.streams, seconds);
        std::lock_guard lock(mu);
        got[side] = std::move(r);
      });
    }
    wg.Wait();
    for (const char* side : {"ours", "go"}) {
      const Result& r = got[side];
      std::printf("  %-4s %s, %.2f Mbit/s, ping round trip p50 %.2f s, p90 %.2f s, max %.2f s "
                  "(%zu pings, %d unanswered within 10 s, counted as 10 s)\n",
                  side, r.survived ? "lived through the run" : "ended early", r.mbit,
                  Quantile(r.rtts, 0.5), Quantile(r.rtts, 0.9), Quantile(r.rtts, 1.0),
                  r.rtts.size(), r.timeouts);
      if (!r.survived) std::printf("       (its session ended %.1f s in)\n", r.alive);
    }
    const std::string name = std::string(row.rate) + " x" + std::to_string(row.streams);
    bounds.Check(name + ": our session lives", got["ours"].survived, "every run");
    if (std::string(row.rate) == "1mbit" && row.streams == 4) {
      const double ours = Quantile(got["ours"].rtts, 0.5), theirs = Quantile(got["go"].rtts, 0.5);
      bounds.Check(name + ": ping p50 ours / Go " + bench::Fixed(theirs > 0 ? ours / theirs : 0),
                   theirs > 0 && ours <= theirs / 2, "<= 0.50");
    }
  }
  return bounds.Finish();
}
