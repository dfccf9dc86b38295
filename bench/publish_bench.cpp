// `zarn publish` of a local app as a user runs it, against zarn-standin inside a private network
// namespace, the share daemon under external supervision as an operator starts it. It prints:
//   - publish to serving: a first publish on a fresh state directory (enrolment, the daemon's
//     start and the publish) and a second app on the same device, median (min, max) of the
//     runs, with the stand-in's requests of one second publish by kind. Bound: the second exits
//     within a bare start of the same program (`zarn version`), the requests it made to the
//     stand-in each at the time of one bare request, and the readiness wait's poll delays between
//     the sharing reads it made (200 ms, then about 400 ms, 800 ms ..., as the wait computes them
//     for the share), all taken run by run beside it; one bare request is a POST to the
//     stand-in's API over a fresh TLS connection;
//   - readiness overhead: the second publish's exit minus the moment the edge first answered with
//     its app, and the sharing reads per publish. Bound: within the poll delay then in force (the
//     one before the read that found it serving) plus one bare request of the same run;
//   - the edge beside the Go peers' chain (Go's crypto/tls and yamux) and floor (no TLS, no
//     multiplexer) to the same app, and the app directly: the latency each adds at 1,000
//     requests/s, interleaved in rounds of a second (bounds: added p50 <= 1.2x the floor's, added
//     p99 <= 1.0x the go chain's), and a download through each, interleaved (bounds: >= 2x the go
//     chain, >= 0.8x the floor).
//
//   bench_publish_bench [runs, default 10] [seconds of requests, default 10] [MiB, default 256]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/cmd/sharing.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/exec.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/loopback.h"
#include "bench/peers.h"
#include "bench/stats.h"
#include "tests/e2e/harness.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "publish bench: %s\n", what.c_str());
  std::exit(2);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A keep-alive HTTP origin on loopback: GET /big answers bigBytes bytes, anything else a 2-byte
// body (bench::kOKResponse's length), this origin's own.
class Origin {
 public:
  Origin(std::string body2, uint64_t bigBytes) : body_(std::move(body2)), big_(bigBytes) {
    fd_ = bench::RawListen(&port_);
    ::listen(fd_, 1024);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& body() const { return body_; }

 private:
  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + body_;
    const std::string bigHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big_) + "\r\n\r\n";
    static const std::vector<char> chunk(1 << 20, 'd');
    std::string pending, head;
    while (bench::NextRequestHead(fd, pending, &head)) {
      if (!head.starts_with("GET /big ")) {
        if (!bench::WriteAll(fd, small.data(), small.size())) break;
        continue;
      }
      if (!bench::WriteAll(fd, bigHead.data(), bigHead.size())) break;
      uint64_t left = big_;
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        if (!bench::WriteAll(fd, chunk.data(), n)) break;
        left -= n;
      }
      if (left > 0) break;
    }
    ::close(fd);
  }

  std::string body_;
  uint64_t big_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One GET over a fresh connection: the body, or nothing when the exchange fails or is not a 200.
std::optional<std::string> getOnce(uint16_t port, const std::string& host, const std::string& path) {
  const int fd = bench::RawTryDial(port, true);
  if (fd < 0) return std::nullopt;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  // The answer ends at its Content-Length: the edge keeps a spliced connection open for as long as
  // the app does, whatever the request asked. A stalled answer counts as none.
  const timeval wait{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  size_t end = std::string::npos, want = std::string::npos;
  if (bench::WriteAll(fd, req.data(), req.size())) {
    char buf[4096];
    for (ssize_t n; (want == std::string::npos || got.size() < want) && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = got.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end) want = end + 4 + std::stoul(got.substr(at + 18));
      }
    }
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 200") || end == std::string::npos) return std::nullopt;
  if (want != std::string::npos && got.size() < want) return std::nullopt;
  return got.substr(end + 4, want == std::string::npos ? std::string::npos : want - end - 4);
}

// MiB/s of GET /big of mib MiB over a fresh connection.
double downloadRate(uint16_t port, const std::string& host, uint64_t mib) {
  const auto t0 = Clock::now();
  const int fd = bench::RawDial(port, true);
  const std::string req = "GET /big HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (!bench::WriteAll(fd, req.data(), req.size())) fail("download request");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::read(fd, &c, 1) != 1) fail("download answer");
    head.push_back(c);
  }
  if (!head.starts_with("HTTP/1.1 200")) fail("download answer: " + head);
  std::vector<char> buf(1 << 20);
  uint64_t left = mib << 20;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (n <= 0) fail("download cut short");
    left -= static_cast<uint64_t>(n);
  }
  ::close(fd);
  return static_cast<double>(mib) / since(t0);
}

// The CRID of the local share of stateDir whose target is url.
std::string cridOf(const std::string& stateDir, const std::string& url) {
  base::Result<std::pair<std::vector<cli::local::state::LocalShare>, bool>> shares =
      cli::local::state::ReadLocalSharesIfPresent(base::Background(), stateDir);
  if (!shares) fail("registry: " + shares.error().Message());
  for (const cli::local::state::LocalShare& s : shares->first) {
    if (s.TargetURL == url) return s.CRID;
  }
  fail("no local share for " + url);
}

std::string member(const std::string& json, const std::string& name) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
  return "";
}

// A user of the bench: a home of their own, externally supervised (the state's wrapping key
// handed to each zarn on descriptor 3), and the daemon an operator started for it.
struct User {
  testsupport::TempDir home{"zarn-publish-bench-home"};
  std::vector<std::string> env;
  std::optional<base::exec::Process> daemon;

  std::string stateDir() const { return home.path() + "/.local/state/zarn/connector-v2"; }

  base::exec::Process start(const std::vector<std::string>& args, const std::string& name) const {
    int key[2];
    if (::pipe2(key, O_CLOEXEC) != 0) fail("pipe");
    const std::string bytes(32, 'k');
    if (::write(key[1], bytes.data(), bytes.size()) != 32) fail("write the key");
    ::close(key[1]);
    const std::string out = home.path() + "/" + name + ".out", err = home.path() + "/" + name + ".err";
    const int outFd = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    base::exec::Cmd cmd;
    cmd.path = ZARN_BINARY;
    cmd.args = {ZARN_BINARY};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = env;
    cmd.extra_fds = {{key[0], 3}};
    cmd.std_out = base::exec::Stdio::Fd(outFd);
    cmd.std_err = base::exec::Stdio::Fd(errFd);
    base::Result<base::exec::Process> p = base::exec::Start(base::Background(), cmd);
    ::close(key[0]);
    ::close(outFd);
    ::close(errFd);
    if (!p) fail("start zarn: " + p.error().Message());
    return std::move(*p);
  }
  // Runs zarn to its end; its output. Any failure ends the bench.
  std::string zarn(const std::vector<std::string>& args) const {
    base::exec::Process p = start(args, "zarn");
    base::Result<base::exec::ExitStatus> ended = p.Wait();
    if (!ended || !ended->Success()) {
      fail(base::Sprintf("zarn %s: %s: %s", args[0], ended ? ended->String() : ended.error().Message(),
                         testsupport::ReadFile(home.path() + "/zarn.err")));
    }
    return testsupport::ReadFile(home.path() + "/zarn.out");
  }
  // Starts the daemon and waits for its socket.
  void startDaemon() {
    daemon.emplace(start({"daemon", "run", "--supervision", "external"}, "daemon"));
    const std::string socket = stateDir() + "/daemon.sock";
    for (int i = 0; ::access(socket.c_str(), F_OK) != 0; ++i) {
      if (i > 20000) fail("the daemon's socket never appeared: " + testsupport::ReadFile(home.path() + "/daemon.err"));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  ~User() {
    if (daemon) {
      (void)daemon->Signal(SIGTERM);
      (void)daemon->Wait();
    }
  }
};

// The stand-in's request log: the requests it saw, oldest first (the most recent 256).
std::vector<std::string> seen(const e2e::Standin& s) {
  base::Result<std::string> answer = s.Admin("/_standin/seen", "");
  if (!answer) fail("seen: " + answer.error().Message());
  base::Result<base::json::Value> doc = base::json::Parse(std::string_view(*answer));
  const base::json::Value* reqs = doc ? doc->Find("requests") : nullptr;
  if (reqs == nullptr) fail("seen: " + *answer);
  std::vector<std::string> out;
  for (const base::json::Value& v : reqs->Elements()) out.emplace_back(v.Text());
  return out;
}

// The requests after the last of `before` still in `after` (the log keeps the most recent 256).
std::vector<std::string> newRequests(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  // The longest suffix of before that starts after: what came since follows it.
  for (size_t start = 0; start <= before.size(); ++start) {
    const size_t n = before.size() - start;
    if (n > after.size()) continue;
    if (std::equal(before.begin() + static_cast<std::ptrdiff_t>(start), before.end(), after.begin())) {
      return {after.begin() + static_cast<std::ptrdiff_t>(n), after.end()};
    }
  }
  return after;
}

// "GET /v1/resources/{id}/sharing": ids and CRIDs replaced by their kind.
std::string kindOf(const std::string& request, const std::string& crid) {
  std::string k = request.substr(0, request.find('?'));
  for (size_t at; !crid.empty() && (at = k.find(crid)) != std::string::npos;) k.replace(at, crid.size(), "{crid}");
  return std::regex_replace(k, std::regex("/v1/resources/[A-Za-z0-9_-]{20,}"), "/v1/resources/{id}");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  if (runs < 1 || seconds < 1 || mib < 1) fail("usage: bench_publish_bench [runs] [seconds] [MiB]");
  if (base::Error err = e2e::EnterPrivateNetwork()) fail("private network: " + err.Message());
  testsupport::TempDir dir("zarn-publish-bench");
  const std::string served = dir.path() + "/served.txt";
  if (FILE* f = std::fopen(served.c_str(), "w")) {
    std::fputs("served\n", f);
    std::fclose(f);
  }
  base::Result<std::unique_ptr<e2e::Standin>> started = e2e::Standin::Start(ZARN_STANDIN_BINARY, dir.path(), served);
  if (!started) fail("zarn-standin: " + started.error().Message());
  const e2e::Standin& standin = **started;
  const uint16_t edgePort = static_cast<uint16_t>(std::stoi(standin.Get("edge").substr(standin.Get("edge").rfind(':') + 1)));

  Origin latency("ok", mib << 20);
  std::printf("publish: %d runs, %d s of requests at 1000/s, %lu MiB downloads\n", runs, seconds,
              static_cast<unsigned long>(mib));

  auto newUser = [&] {
    auto u = std::make_unique<User>();
    u->env = standin.UserEnv(u->home.path());
    u->env.insert(u->env.end(), {"ZARN_DAEMON_SUPERVISION=external", "OMBRIX_KEY_PROVIDER=local-key",
                                 "OMBRIX_LOCAL_KEY_FD=3"});
    return u;
  };

  // First publishes: each on a fresh device, from its enrolment and the daemon's start to publish's
  // exit.
  std::vector<double> first;
  std::unique_ptr<User> user;
  for (int i = 0; i < runs; ++i) {
    user = newUser();
    const auto t0 = Clock::now();
    (void)user->zarn({"login", "--anonymous", "--supervision", "external"});
    user->startDaemon();
    (void)user->zarn({"publish", latency.url(), "--name", "Bench", "-o", "json"});
    first.push_back(since(t0));
  }
  const std::string crid = member(testsupport::ReadFile(user->stateDir() + "/local_shares.json"), "crid");
  const std::string route = member(testsupport::ReadFile(user->stateDir() + "/local_shares.json"), "connector_routing_id");
  if (crid.empty() || route.empty()) fail("no published share recorded");
  const std::string host = route + ".edge.standin.test";

  // Second apps on the last device, each an app of its own; a watcher notes when the edge first
  // answers on the new share's route (recorded before the daemon takes it) with that app.
  std::vector<std::unique_ptr<Origin>> apps;
  for (int i = 0; i < runs; ++i) {
    const char c = static_cast<char>('a' + i % 26), d = static_cast<char>('A' + i / 26 % 26);
    apps.push_back(std::make_unique<Origin>(std::string{c, d}, 0));
  }
  std::vector<double> secondRuns, overhead, overheadLimits, reads, secondLimits, versionRuns, requestRuns;
  std::map<std::string, int> kinds;
  const std::string registry = user->stateDir() + "/local_shares.json";
  for (int i = 0; i < runs; ++i) {
    const Origin& app = *apps[static_cast<size_t>(i)];
    auto t = Clock::now();
    (void)user->zarn({"version"});
    versionRuns.push_back(since(t));
    t = Clock::now();
    const std::vector<std::string> before = seen(standin);
    requestRuns.push_back(since(t));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> servedAt{-1};
    const auto t0 = Clock::now();
    std::thread watcher([&] {
      std::string appRoute;
      const std::regex entry("\"connector_routing_id\"\\s*:\\s*\"([^\"]+)\"[^}]*\"target_url\"\\s*:\\s*\"" +
                             app.url() + "\"");
      while (!stop.load()) {
        if (appRoute.empty()) {
          std::smatch m;
          const std::string shares = testsupport::ReadFile(registry);
          if (std::regex_search(shares, m, entry)) appRoute = m[1];
        } else {
          // The edge began serving between this request's sending and its answer. Dating it by the
          // sending keeps the overhead an upper bound; the answer's time would add the request's
          // own duration, which can end after publish has exited.
          const auto sent = Clock::now();
          if (std::optional<std::string> body = getOnce(edgePort, appRoute + ".edge.standin.test", "/");
              body && *body == app.body()) {
            servedAt = std::chrono::duration_cast<std::chrono::microseconds>(sent - t0).count();
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    (void)user->zarn({"publish", app.url(), "--name", "Bench " + std::to_string(i), "-o", "json"});
    const double exited = since(t0);
    stop = true;
    watcher.join();
    secondRuns.push_back(exited);
    const std::vector<std::string> made = newRequests(before, seen(standin));
    int n = 0;
    for (const std::string& r : made) {
      if (r.starts_with("GET ") && r.find("/sharing") != std::string::npos) ++n;
      if (i == runs - 1) ++kinds[kindOf(r, crid)];
    }
    reads.push_back(n);
    // The readiness wait's delays between its reads, as it computes them for this share.
    const std::string appCRID = cridOf(user->stateDir(), app.url());
    double waited = 0, lastDelay = 0;
    for (int attempt = 0; attempt + 1 < n; ++attempt) {
      lastDelay = std::chrono::duration<double>(
                      std::chrono::nanoseconds(cli::cmd::sharingPollDelay(appCRID, attempt).Nanoseconds()))
                      .count();
      waited += lastDelay;
    }
    if (servedAt.load() >= 0) {
      overhead.push_back(exited - static_cast<double>(servedAt.load()) / 1e6);
      overheadLimits.push_back(lastDelay + requestRuns.back());
    }
    const auto own = std::count_if(made.begin(), made.end(),
                                   [](const std::string& r) { return r.find(" /_standin/") == std::string::npos; });
    secondLimits.push_back(versionRuns.back() + static_cast<double>(own) * requestRuns.back() + waited);
  }

  bench::Bounds bounds;
  std::printf("  first publish (daemon start, enrolment)  s %s\n", bench::Show(bench::SpreadOf(first), "%.3f").c_str());
  std::printf("  second app on the same device             s %s\n",
              bench::Show(bench::SpreadOf(secondRuns), "%.3f").c_str());
  std::printf("  the stand-in's requests of the last second publish:\n");
  for (const auto& [kind, n] : kinds) std::printf("    %3d  %s\n", n, kind.c_str());
  const bench::Spread secondSpread = bench::SpreadOf(secondRuns), request = bench::SpreadOf(requestRuns);
  const double secondLimit = bench::SpreadOf(secondLimits).median;
  std::printf("  bare zarn version                         s %s\n",
              bench::Show(bench::SpreadOf(versionRuns), "%.3f").c_str());
  std::printf("  one bare request to the stand-in          ms %s\n",
              bench::Show({request.min * 1e3, request.median * 1e3, request.max * 1e3}).c_str());
  bounds.Check("second publish exits " + bench::Fixed(secondSpread.median, "%.3f") + " s",
               secondSpread.median <= secondLimit,
               "<= zarn version + its requests + its poll delays = " + bench::Fixed(secondLimit, "%.3f") + " s");
  if (overhead.empty()) fail("the edge never answered with a published app before publish exited");
  const bench::Spread over = bench::SpreadOf(overhead);
  std::printf("  readiness overhead (exit - edge serving)  ms %s, measured in %zu of %d runs\n",
              bench::Show({over.min * 1e3, over.median * 1e3, over.max * 1e3}).c_str(), overhead.size(), runs);
  std::printf("  sharing reads per publish                 %s\n", bench::Show(bench::SpreadOf(reads)).c_str());
  const double readinessLimit = bench::SpreadOf(overheadLimits).median;
  bounds.Check("readiness overhead " + bench::Fixed(over.median * 1e3, "%.0f") + " ms", over.median <= readinessLimit,
               "<= the poll delay in force + one request = " + bench::Fixed(readinessLimit * 1e3, "%.0f") + " ms");

  // Back on the latency origin; the edge against direct.
  (void)user->zarn({"publish", latency.url(), "--name", "Bench", "-o", "json"});
  for (int i = 0;; ++i) {
    std::optional<std::string> body = getOnce(edgePort, host, "/");
    if (body && *body == latency.body()) break;
    if (i > 5000) fail("the edge never reached the latency origin");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The Go peers beside the edge, to the same origin: the go chain (Go's crypto/tls and yamux)
  // and the floor (no TLS, no multiplexer).
  bench::GoChain goChain = bench::StartGoChain("yamux", {latency.port()}, dir.Join("gochain-ca.pem"));
  bench::GoChain floorChain = bench::StartGoChain("plain", {latency.port()}, dir.Join("floor-ca.pem"));
  for (uint16_t port : {goChain.ports[0], floorChain.ports[0]}) {
    for (int i = 0;; ++i) {
      std::optional<std::string> body = getOnce(port, "127.0.0.1", "/");
      if (body && *body == latency.body()) break;
      if (i > 5000) fail("a Go chain never reached the latency origin");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Latency, interleaved in rounds of one second.
  std::vector<double> direct, edge, go, floor;
  auto more = [](std::vector<double>& all, const std::vector<double>& got) {
    all.insert(all.end(), got.begin(), got.end());
    std::sort(all.begin(), all.end());
  };
  for (int r = 0; r < seconds; ++r) {
    more(direct, bench::FixedRate(latency.port(), "127.0.0.1", 1));
    more(edge, bench::FixedRate(edgePort, host, 1));
    more(go, bench::FixedRate(goChain.ports[0], "127.0.0.1", 1));
    more(floor, bench::FixedRate(floorChain.ports[0], "127.0.0.1", 1));
  }
  const double d50 = bench::Quantile(direct, 0.5), d99 = bench::Quantile(direct, 0.99);
  std::printf("  direct    p50 %4.0f us  p99 %5.0f us\n", d50, d99);
  auto added = [&](const char* name, const std::vector<double>& l) {
    const double a50 = bench::Quantile(l, 0.5) - d50, a99 = bench::Quantile(l, 0.99) - d99;
    std::printf("  %-9s p50 %4.0f us  p99 %5.0f us  added p50 %4.0f us  p99 %5.0f us\n", name, bench::Quantile(l, 0.5),
                bench::Quantile(l, 0.99), a50, a99);
    return std::pair{a50, a99};
  };
  const auto [e50, e99] = added("edge", edge);
  const auto [g50, g99] = added("go chain", go);
  const auto [f50, f99] = added("floor", floor);
  (void)g50;
  (void)f99;
  // An added latency at or below zero is within any bound.
  const double p50Ratio = f50 > 0 ? e50 / f50 : (e50 <= 0 ? 0 : 1e9);
  const double p99Ratio = g99 > 0 ? e99 / g99 : (e99 <= 0 ? 0 : 1e9);
  bounds.Check("edge added p50 / floor's " + bench::Fixed(p50Ratio), p50Ratio <= 1.2, "<= 1.20");
  bounds.Check("edge added p99 / go chain's " + bench::Fixed(p99Ratio), p99Ratio <= 1.0, "<= 1.00");

  std::vector<double> directRate, edgeRate, goRate, floorRate, goRatio, floorRatio;
  for (int r = 0; r < 3; ++r) {
    const double d = downloadRate(latency.port(), "127.0.0.1", mib);
    const double e = downloadRate(edgePort, host, mib);
    const double g = downloadRate(goChain.ports[0], "127.0.0.1", mib);
    const double f = downloadRate(floorChain.ports[0], "127.0.0.1", mib);
    directRate.push_back(d);
    edgeRate.push_back(e);
    goRate.push_back(g);
    floorRate.push_back(f);
    goRatio.push_back(e / g);
    floorRatio.push_back(e / f);
  }
  std::printf("  direct download    MiB/s %s\n", bench::Show(bench::SpreadOf(directRate)).c_str());
  std::printf("  edge download      MiB/s %s\n", bench::Show(bench::SpreadOf(edgeRate)).c_str());
  std::printf("  go chain download  MiB/s %s\n", bench::Show(bench::SpreadOf(goRate)).c_str());
  std::printf("  floor download     MiB/s %s\n", bench::Show(bench::SpreadOf(floorRate)).c_str());
  const double gr = bench::SpreadOf(goRatio).median, fr = bench::SpreadOf(floorRatio).median;
  bounds.Check("edge / go chain download " + bench::Fixed(gr), gr >= 2.0, ">= 2.00");
  bounds.Check("edge / floor download " + bench::Fixed(fr), fr >= 0.8, ">= 0.80");
  user.reset();
  return bounds.Finish();
}
