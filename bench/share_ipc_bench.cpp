// The share daemon's control socket, in one run:
// - status: IPCClient::Status against a daemon whose manager reports 2,000 resources, in requests
//   per second, against the same call to a bare base::http::Server on the same kind of socket that
//   answers with a fixed document of the same size (at least 0.8 of it): what the daemon adds to
//   a status request (building and encoding the document, the control filter), since the client
//   reads and checks both documents alike;
// - building and encoding the status document of 2,000 resources against 200 (the time per
//   resource at most 1.2 times as long).
// Each pair runs interleaved in rounds, so that a change in the machine's load meets both alike.
//
//   bench_share_ipc_bench [requests per round, default 100] [rounds, default 10]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/connector/daemon/daemon.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "bench/stats.h"
#include "testsupport/temp_dir.h"

namespace {

namespace daemon = cli::local::daemon;
using Clock = std::chrono::steady_clock;

// A manager that reports n serving resources and otherwise waits.
class FixedManager final : public daemon::ShareManager {
 public:
  explicit FixedManager(int n) {
    for (int i = 0; i < n; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "res-%06d", i);
      running_[id] = std::string("crid") + id;
      daemon::ResourceDiagnostic d{.State = "retrying",
                                   .LastTransition = base::Time::FromUnix(1700000000 + i, 123456789),
                                   .FailureCategory = "network",
                                   .FailureCode = "50301",
                                   .RetryAttempt = i % 7,
                                   .NextRetryAt = base::Time::FromUnix(1700000100 + i, 0)};
      diagnostics_[id] = d;
    }
  }
  std::map<std::string, daemon::ResourceDiagnostic> Diagnostics() override {
    std::lock_guard lock(mu_);
    return diagnostics_;
  }
  base::Task<base::Error> Run(base::Context ctx) override {
    co_await base::Blocking([ctx] { ctx.Done().Wait(); });
    co_return base::Error();
  }
  std::map<std::string, std::string> Running() override {
    std::lock_guard lock(mu_);
    return running_;
  }
  void SetOverlay(daemon::Overlay) override {}
  void Trigger() override {}
  // As the daemon's manager does: written from its own maps, under its lock.
  void WriteStatusMembers(base::json::Writer& w) override {
    std::lock_guard lock(mu_);
    daemon::WriteStatusMembers(w, running_, diagnostics_);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> running_;
  std::map<std::string, daemon::ResourceDiagnostic> diagnostics_;
};

// What the daemon does for one GET /status before writing.
std::string buildStatus(daemon::ShareManager& m) { return daemon::encodeIPCStatusOf("6/4.8.0", ::getpid(), m); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  bench::Bounds bounds;
  // The daemon's own allocator policy; the bare server runs in the same process under it.
  daemon::KeepFreedMemoryForReuse();

  // Under /tmp: a socket's path must stay short.
  const testsupport::TempDir scratch("zarn-ipc-bench", "/tmp");
  const std::string& dir = scratch.path();
  const std::string daemonSocket = dir + "/daemon.sock";
  const std::string bareSocket = dir + "/bare/daemon.sock";

  // The daemon.
  auto manager = std::make_shared<FixedManager>(2000);
  daemon::IPCServer server;
  server.StateDir = dir;
  server.SocketPath = daemonSocket;
  server.Manager = manager;
  server.JobVersion = "6/4.8.0";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error served;
  std::thread serving([&, ctx = ctx] { served = server.Run(ctx); });
  daemon::IPCClient client{.StateDir = dir, .SocketPath = daemonSocket, .clock = &base::RealClock()};
  if (base::Error err = client.WaitReady(base::Background())) {
    std::fprintf(stderr, "daemon: %s\n", err.Message().c_str());
    return 2;
  }

  // The bare server with the same document.
  const std::string document = buildStatus(*manager);
  if (base::Error err = daemon::EnsureIPCDir(dir + "/bare")) {
    std::fprintf(stderr, "bare: %s\n", err.Message().c_str());
    return 2;
  }
  auto listener = base::net::ListenUnix(bareSocket, 0600);
  if (!listener) {
    std::fprintf(stderr, "bare: %s\n", listener.error().Message().c_str());
    return 2;
  }
  auto bare = std::make_shared<base::http::Server>(
      base::http::MakeHandler([&document](base::http::ResponseWriter& w, base::http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        w.Header().Set("Content-Length", std::to_string(document.size()));
        w.WriteHeader(base::http::kStatusOK);
        (void)w.Write(document);
      }));
  std::thread bareServing([bare, l = *listener] { (void)bare->Serve(l); });
  daemon::IPCClient bareClient{.SocketPath = bareSocket};

  std::printf("status document: %zu bytes, 2000 resources; %d requests per round, %d rounds\n", document.size(),
              requests, rounds);
  std::vector<double> statusRates, bareRates;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      daemon::IPCClient::StatusResult r = client.Status(base::Background());
      if (r.err || !r.running || r.status.Resources.size() != 2000) {
        std::fprintf(stderr, "status: %s\n", r.err.Message().c_str());
        return 2;
      }
    }
    statusRates.push_back(requests / secondsSince(start));
    start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      daemon::IPCClient::StatusResult r = bareClient.Status(base::Background());
      if (r.err || !r.running || r.status.Resources.size() != 2000) {
        std::fprintf(stderr, "bare: %s\n", r.err.Message().c_str());
        return 2;
      }
    }
    bareRates.push_back(requests / secondsSince(start));
  }
  bench::Spread status = bench::SpreadOf(statusRates), plain = bench::SpreadOf(bareRates);
  std::printf("IPCClient::Status, requests/s:        %s\n", bench::Show(status, "%.2f").c_str());
  std::printf("bare server, fixed document, requests/s: %s\n", bench::Show(plain, "%.2f").c_str());
  const double rateRatio = status.median / plain.median;
  bounds.Check("status rate / bare rate " + bench::Fixed(rateRatio), rateRatio >= 0.8, ">= 0.80");

  // Building and encoding, per resource.
  auto small = std::make_shared<FixedManager>(200);
  std::vector<double> perLarge, perSmall;
  size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 10; ++i) sink += buildStatus(*manager).size();
    perLarge.push_back(secondsSince(start) * 1e9 / (10.0 * 2000));
    start = Clock::now();
    for (int i = 0; i < 100; ++i) sink += buildStatus(*small).size();
    perSmall.push_back(secondsSince(start) * 1e9 / (100.0 * 200));
  }
  bench::Spread large = bench::SpreadOf(perLarge), few = bench::SpreadOf(perSmall);
  std::printf("build and encode, ns per resource, 2000: %s\n", bench::Show(large).c_str());
  std::printf("build and encode, ns per resource, 200:  %s\n", bench::Show(few).c_str());
  const double scale = large.median / few.median;
  bounds.Check("per resource 2000 / 200 " + bench::Fixed(scale), scale <= 1.2, "<= 1.20");
  if (sink == 0) std::printf("\n");

  // The client's share of each request, alike on both sides (no bound).
  std::vector<double> decodes;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    if (!daemon::decodeIPCStatus(document)) return 2;
    decodes.push_back(secondsSince(start) * 1e3);
  }
  std::printf("decoding the 2000-resource document, ms: %s\n", bench::Show(bench::SpreadOf(decodes), "%.2f").c_str());

  cancel();
  serving.join();
  auto [sctx, scancel] = base::WithTimeout(base::Background(), base::kSecond);
  (void)bare->Shutdown(sctx);
  scancel();
  bareServing.join();
  return bounds.Finish();
}
