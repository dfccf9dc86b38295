// The tunnel client's data path, each party in a process of its own: zarn-standin (tunnel server
// and edge), an origin, and the client (this program run as "--client"), beside the Go peers'
// gochain with the same driver and origin: the same layout built from Go's crypto/tls and yamux
// ("go chain"), and its floor with no TLS and no multiplexer ("floor"). Every process starts
// through the end-to-end harness, inside a private network namespace. Interleaved runs; bounds:
//   - throughput of copies to the origin with 1 and with 8 connections at once: >= 2x the go
//     chain's, and >= 0.8x (1 connection) and >= 0.6x (8) the floor's;
//   - latency a small request gains over a direct request at 1,000 requests/s (each through a
//     "tcp" proxy, the shape of the peers): p50 <= 1.2x the floor's, p99 <= 1.0x the go chain's;
//     the "http" proxy through the edge is reported beside;
//   - the same for a request on a connection of its own, one every 2 ms, so that each takes a
//     work connection of its own: p50 <= 1.2x the floor's;
//   - the client's peak RSS with 1,000 open connections: <= 0.5x the go chain client's.
// A direct copy to the origin is reported as the ceiling, without a bound; so is what one session
// over one plain TCP connection carries (ours with the client's TLS turned off, and the go chain's
// yamux without TLS), and which threads of our client and zarn-standin a copy keeps busy.
//
//   bench_tunnel_data_path_bench [MiB per copy, default 256] [runs, default 3] [seconds of
//                                 requests per run, default 1]
//
// "slow" runs ours (over TLS) and the go chain, one after the other, over a slow link instead: the
// namespace's lo at MTU 1500 behind one token bucket (tbf, rate given, burst 16kb, latency 200ms),
// which every packet crosses. Under load, 4 visitors downloading 2 MiB each from the origin at
// once, then 4 MiB each (so that the client's session has far more to send than the link
// carries), a small request on a new connection through the edge every 0.5 s. Reported for each:
// whether every download and request completed, the answered requests' p50/p99/max (all, and
// by the downloads they were sent during), why the others went unanswered, and whether the
// session held (ours dials another after a lost one; the go chain's edge and client end with
// theirs). Bounds: ours completes every download and request; its requests' p99 <= the go
// chain's.
//
//   bench_tunnel_data_path_bench slow [rate, default 2mbit]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "bench/loopback.h"
#include "bench/peers.h"
#include "bench/stats.h"
#include "bench/throttle.h"
#include "tests/e2e/harness.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"
#include "tunnel/util/log/log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;
constexpr int kConns = 1000;
constexpr int kManyConns = 8;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_data_path_bench: %s\n", why.c_str());
  std::exit(2);
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

using bench::ReadAll;
using bench::WriteAll;

// ---- the origin: a sink (8-byte length, the bytes, then "k"; the connection stays open), a
// source (8-byte length, then that many bytes back; the connection stays open) and a minimal
// keep-alive HTTP server ----

void sinkConn(int fd) {
  noDelay(fd);
  std::vector<char> buf(kChunk);
  for (;;) {
    uint64_t len = 0;
    if (!ReadAll(fd, reinterpret_cast<char*>(&len), sizeof len)) break;
    while (len > 0) {
      ssize_t r = ::read(fd, buf.data(), std::min<uint64_t>(buf.size(), len));
      if (r <= 0) {
        ::close(fd);
        return;
      }
      len -= static_cast<uint64_t>(r);
    }
    if (!WriteAll(fd, "k", 1)) break;
  }
  ::close(fd);
}

void sourceConn(int fd) {
  noDelay(fd);
  const std::vector<char> buf(kChunk, 's');
  for (;;) {
    uint64_t len = 0;
    if (!ReadAll(fd, reinterpret_cast<char*>(&len), sizeof len)) break;
    bool sent = true;
    while (len > 0 && sent) {
      const size_t n = std::min<uint64_t>(buf.size(), len);
      sent = WriteAll(fd, buf.data(), n);
      len -= n;
    }
    if (!sent) break;
  }
  ::close(fd);
}

void httpConn(int fd) {
  noDelay(fd);
  static const std::string kResp = bench::kOKResponse;
  std::string pending, head;
  while (bench::NextRequestHead(fd, pending, &head)) {
    if (!WriteAll(fd, kResp.data(), kResp.size())) break;
  }
  ::close(fd);
}

[[noreturn]] void runOrigin() {
  uint16_t sinkPort = 0, httpPort = 0, sourcePort = 0;
  int sink = bench::RawListen(&sinkPort);
  int http = bench::RawListen(&httpPort);
  int source = bench::RawListen(&sourcePort);
  ::listen(sink, 4096);
  std::printf("%d %d %d\n", sinkPort, httpPort, sourcePort);
  std::fflush(stdout);
  std::thread([source] {
    for (;;) {
      int c = ::accept(source, nullptr, nullptr);
      if (c >= 0) std::thread(sourceConn, c).detach();
    }
  }).detach();
  std::thread([http] {
    for (;;) {
      // On a waiting thread: a thread started for each connection would put its start on every
      // fresh connection's latency.
      int c = ::accept(http, nullptr, nullptr);
      if (c >= 0 && base::TryGoPooled("origin-http", [c] { httpConn(c); })) ::close(c);
    }
  }).detach();
  for (;;) {
    int c = ::accept(sink, nullptr, nullptr);
    if (c >= 0) std::thread(sinkConn, c).detach();
  }
}

// ---- the client: a "tcp" proxy to the sink and one to the HTTP origin, whose ports the server
// chooses, and an "http" proxy to the HTTP origin; prints "ready SINKPORT WEBPORT" once both tcp
// proxies run. With "plain" the session runs over plain TCP, and its proxies have names (and no
// http proxy) of their own beside the TLS client's. With "slow" (over TLS) its proxies are a tcp
// proxy "source" to the origin port given as the sink's, and the http proxy; it prints
// "session N" as it dials its N-th session (a lost session's client logs in again), its warnings,
// "ready SOURCEPORT", and "source PORT" whenever a later session's tcp proxy has another port. ----

[[noreturn]] void runClient(const std::string& server, const std::string& caFile, int sinkPort,
                            int httpPort, const std::string& mode) {
  namespace v1 = tunnel::config::v1;
  const bool plain = mode == "plain", slow = mode == "slow";
  tunnel::util::log::SetLogger(
      std::make_shared<tunnel::util::log::Logger>(tunnel::util::log::Options{
          .level = slow ? tunnel::util::log::Level::kWarn : tunnel::util::log::Level::kError}));
  auto common = std::make_shared<v1::ClientCommonConfig>();
  auto hp = base::net::SplitHostPort(server);
  common->ServerAddr = hp->first;
  common->ServerPort = std::stoi(hp->second);
  common->LoginFailExit = false;
  common->Transport.TLS.TrustedCaFile = caFile;
  common->Transport.TLS.VerifyServerCertificate = !plain;
  if (plain) common->Transport.TLS.Enable = false;
  const std::string suffix = plain ? "-plain" : "";
  auto tcp = [&](const char* name, int localPort) {
    auto p = std::make_shared<v1::TCPProxyConfig>();
    p->Name = name + suffix;
    p->Type = "tcp";
    p->LocalPort = localPort;
    p->RemotePort = 0;
    return p;
  };
  auto app = std::make_shared<v1::HTTPProxyConfig>();
  app->Name = "app";
  app->Type = "http";
  app->LocalPort = httpPort;
  app->CustomDomains = {"app.bench"};
  auto source = tunnel::config::source::NewConfigSource();
  std::vector<tunnel::config::source::ProxyPtr> proxies;
  if (slow) {
    proxies = {tcp("source", sinkPort), app};
  } else {
    proxies = {tcp("bulk", sinkPort), tcp("web", httpPort)};
    if (!plain) proxies.push_back(app);
  }
  if (source->ReplaceAll(proxies, {})) die("config source");
  tunnel::client::ServiceOptions options;
  options.Common = common;
  options.ConfigSourceAggregator = tunnel::config::source::NewAggregator(source);
  if (slow) {
    options.ConnectorCreator = [sessions = std::make_shared<std::atomic<int>>(0)](
                                   const base::Context& ctx,
                                   std::shared_ptr<const v1::ClientCommonConfig> cfg) {
      std::printf("session %d\n", ++*sessions);
      std::fflush(stdout);
      return tunnel::client::NewConnector(ctx, std::move(cfg));
    };
  }
  auto svc = tunnel::client::NewService(std::move(options));
  if (!svc) die(svc.error().Message());
  const std::vector<std::string> published =
      slow ? std::vector<std::string>{"source"} : std::vector<std::string>{"bulk", "web"};
  std::thread([exporter = (*svc)->StatusExporter(), suffix, published, slow] {
    auto port = [&](const std::string& name) {
      auto [status, found] = exporter->GetProxyStatus(name + suffix);
      if (!found || status == nullptr || status->RemoteAddr.empty()) return std::string();
      return status->RemoteAddr.substr(status->RemoteAddr.rfind(':') + 1);
    };
    for (int i = 0; i < 3000; ++i) {
      std::string ready = "ready";
      bool all = true;
      for (const std::string& name : published) {
        const std::string p = port(name);
        all = all && !p.empty();
        ready += " " + p;
      }
      if (all) {
        std::printf("%s\n", ready.c_str());
        std::fflush(stdout);
        for (std::string last = port("source"); slow;
             std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
          const std::string now = port("source");
          if (now.empty() || now == last) continue;
          std::printf("source %s\n", now.c_str());
          std::fflush(stdout);
          last = now;
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    die("the tcp proxies never ran");
  }).detach();
  (void)(*svc)->Run(base::Background());
  std::_Exit(0);
}

// ---- the parent ----

int tryDial(uint16_t port) { return bench::RawTryDial(port, true); }

// Sends len bytes framed for the sink and waits for its "k". On failure, says how far it got.
bool sinkRound(int fd, uint64_t len, const std::vector<char>& buf, std::string* why = nullptr) {
  auto fail = [&](const std::string& what) {
    if (why) *why = what + ": " + (errno != 0 ? std::strerror(errno) : "connection closed");
    return false;
  };
  errno = 0;
  if (!WriteAll(fd, reinterpret_cast<const char*>(&len), sizeof len)) return fail("length");
  uint64_t left = len;
  while (left > 0) {
    size_t n = std::min<uint64_t>(buf.size(), left);
    if (!WriteAll(fd, buf.data(), n)) return fail(std::to_string(len - left) + " bytes sent");
    left -= n;
  }
  char k;
  if (::read(fd, &k, 1) != 1) return fail("all sent, no answer");
  return true;
}

// Waits until a one-byte round through port to the sink succeeds.
void awaitPath(const char* what, uint16_t port) {
  std::vector<char> one(1, 'x');
  for (int i = 0;; ++i) {
    int fd = tryDial(port);
    if (fd >= 0 && sinkRound(fd, 1, one)) {
      ::close(fd);
      return;
    }
    if (fd >= 0) ::close(fd);
    if (i > 1000) die(std::string(what) + " never came up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// MiB/s of conns copies at once, of mib / conns MiB each, to port: the bytes over the time until
// the last one is answered.
double copyRate(const char* what, uint16_t port, uint64_t mib, int conns) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = tryDial(port);
    if (fd < 0) die(std::string("dial for the ") + what + " copy");
    fds.push_back(fd);
  }
  const uint64_t each = (mib << 20) / static_cast<uint64_t>(conns);
  std::atomic<bool> failed{false};
  std::string why;
  auto t0 = Clock::now();
  std::vector<std::thread> copies;
  for (int fd : fds) {
    copies.emplace_back([&, fd] {
      std::vector<char> buf(kChunk, 'c');
      std::string w;
      if (!sinkRound(fd, each, buf, &w) && !failed.exchange(true)) why = w;
    });
  }
  for (auto& t : copies) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int fd : fds) ::close(fd);
  if (failed) die(std::string(what) + " copy failed: " + why);
  return static_cast<double>(each * static_cast<uint64_t>(conns)) / (1 << 20) / s;
}

// A /proc file's text; empty once its process or thread has gone. A thread can end between the
// open and the read, which then fails (ESRCH): a file stream would throw from the sampler's
// thread and end the benchmark.
std::string procText(const std::string& path) {
  auto text = base::fs::ReadFileAt(AT_FDCWD, path, 1 << 20);
  return text ? *text : std::string();
}

long statusKB(pid_t pid, const char* key) {
  std::istringstream f(procText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// The client's peak RSS (KiB) once kConns connections through port are open and answered.
long peakWithOpenConnections(const char* what, uint16_t port, pid_t client) {
  std::vector<char> one(1, 'x');
  std::vector<int> open;
  for (int i = 0; i < kConns; ++i) {
    int fd = tryDial(port);
    std::string why = "dial";
    if (fd < 0 || !sinkRound(fd, 1, one, &why)) {
      die(std::string(what) + ": open connection " + std::to_string(i) + ": " + why);
    }
    open.push_back(fd);
  }
  long hwm = statusKB(client, "VmHWM:");
  std::printf("  %-9s client with %d open connections: RSS %ld KiB, peak %ld KiB\n", what, kConns,
              statusKB(client, "VmRSS:"), hwm);
  for (int fd : open) ::close(fd);
  return hwm;
}

// ---- which threads a copy keeps busy: CPU time per thread from /proc ----

// Per thread of pid: its name and CPU time so far (clock ticks, user and system).
std::map<int, std::pair<std::string, long>> threadTicks(pid_t pid) {
  std::map<int, std::pair<std::string, long>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = procText(dir + "/" + e->d_name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) continue;  // state first: utime and stime are the 12th and 13th
    out[std::atoi(e->d_name)] = {stat.substr(open + 1, close - open - 1),
                                 std::atol(fields[11].c_str()) + std::atol(fields[12].c_str())};
  }
  ::closedir(d);
  return out;
}

// A process's threads while a copy runs, sampled every 20 ms: the busiest names (threads of one
// name together, each one's share of the wall time), and the CPU seconds of all of them. CPU time
// counts under the name its thread had at the end of its 20 ms, so that a pooled task is seen
// under its own name while it runs, whichever thread runs it.
class ThreadUse {
 public:
  void Start(pid_t pid) {
    stop_ = false;
    byName_.clear();
    total_ = 0;
    t0_ = Clock::now();
    sampler_ = std::thread([this, pid] {
      auto last = threadTicks(pid);
      for (bool more = true; more;) {
        more = !stop_.load();
        if (more) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = threadTicks(pid);
        for (const auto& [tid, use] : now) {
          auto was = last.find(tid);
          const long used = use.second - (was == last.end() ? 0 : was->second.second);
          if (used <= 0) continue;
          total_ += used;
          byName_[use.first].first.insert(tid);
          byName_[use.first].second += used;
        }
        last = std::move(now);
      }
    });
  }
  // "CPU 1.23 s/GiB: yamux-recv 78% relay 2x 40% ..." for bytes moved.
  std::string Stop(double bytes) {
    stop_ = true;
    sampler_.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0_).count();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::vector<std::pair<long, std::string>> busiest;
    for (const auto& [name, use] : byName_) {
      const size_t n = use.first.size();
      busiest.emplace_back(use.second, name + (n > 1 ? " " + std::to_string(n) + "x" : ""));
    }
    std::sort(busiest.rbegin(), busiest.rend());
    std::string out = "CPU " + bench::Fixed(static_cast<double>(total_) / tick / (bytes / (1 << 30))) + " s/GiB:";
    for (size_t i = 0; i < busiest.size() && i < 5; ++i) {
      out += " " + busiest[i].second + " " + bench::Fixed(100.0 * static_cast<double>(busiest[i].first) / tick / wall, "%.0f") + "%";
    }
    return out;
  }

 private:
  std::thread sampler_;
  std::atomic<bool> stop_{false};
  std::map<std::string, std::pair<std::set<int>, long>> byName_;  // threads, ticks
  long total_ = 0;
  Clock::time_point t0_;
};

// The subjects: the ports of the sink and of the HTTP origin through each, and its client process.
struct Path {
  const char* name;
  uint16_t sink = 0, web = 0;
  pid_t client = -1;
};

std::vector<double> merged(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

// ---- the slow link: every packet of the private namespace through one token bucket ----

constexpr int kVisitors = 4;
constexpr auto kRequestEvery = std::chrono::milliseconds(500);
// A download that gets no byte for this long, or a request unanswered after it, has failed.
constexpr int kGiveUpSeconds = 60;
// Of about 100 bytes, as a browser's small request.
constexpr char kSmallRequest[] =
    "GET /status HTTP/1.1\r\nHost: app.bench\r\n"
    "User-Agent: zarn-bench slow-link\r\nAccept: */*\r\n\r\n";

// The bottleneck's counters so far: bytes sent and packets dropped.
std::pair<double, unsigned long long> linkCounters() {
  const std::string out = bench::MustRun({"tc", "-s", "qdisc", "show", "dev", "lo"});
  unsigned long long bytes = 0, packets = 0, dropped = 0;
  const size_t at = out.find("Sent ");
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "Sent %llu bytes %llu pkt (dropped %llu", &bytes, &packets,
                  &dropped) != 3) {
    die("tc -s said " + out);
  }
  return {static_cast<double>(bytes), dropped};
}

bool running(pid_t pid) {
  const std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

void giveUpAfter(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() too
}

std::string failure(ssize_t r) {
  if (r == 0) return "closed";
  return errno == EAGAIN || errno == EWOULDBLOCK
             ? "nothing for " + std::to_string(kGiveUpSeconds) + " s"
             : std::strerror(errno);
}

struct Download {
  uint64_t got = 0;
  double seconds = 0;
  std::string why;  // empty when every byte came
};

// A visitor's download of len bytes from the source through port.
Download download(uint16_t port, uint64_t len) {
  Download d;
  const auto t0 = Clock::now();
  const int fd = tryDial(port);
  if (fd < 0) {
    d.why = std::string("dial: ") + std::strerror(errno);
    return d;
  }
  giveUpAfter(fd, kGiveUpSeconds);
  if (!WriteAll(fd, reinterpret_cast<const char*>(&len), sizeof len)) {
    d.why = std::string("asking: ") + std::strerror(errno);
  }
  std::vector<char> buf(kChunk);
  while (d.why.empty() && d.got < len) {
    const ssize_t r = ::read(fd, buf.data(), std::min<uint64_t>(buf.size(), len - d.got));
    if (r <= 0) {
      d.why = failure(r) + " after " + std::to_string(d.got) + " bytes";
      break;
    }
    d.got += static_cast<uint64_t>(r);
  }
  d.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return d;
}

struct Phase {
  int complete = 0;
  uint64_t got = 0;
  double seconds = 0;
  std::string why;  // the first failure's
};

// kVisitors downloads of each bytes at once through port, until the last one ends.
Phase downloads(uint16_t port, uint64_t each) {
  std::vector<Download> got(kVisitors);
  const auto t0 = Clock::now();
  std::vector<std::thread> visitors;
  for (Download& d : got) visitors.emplace_back([&d, port, each] { d = download(port, each); });
  for (auto& t : visitors) t.join();
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const Download& d : got) {
    p.complete += d.got == each && d.why.empty();
    p.got += d.got;
    if (p.why.empty()) p.why = d.why;
  }
  return p;
}

struct Answer {
  double at = 0;  // seconds since the load began
  double ms = 0;
  std::string why;  // empty when answered
};

// A small request on a connection of its own to port, timed from the dial to the whole answer,
// which must be a 200 carrying its body.
Answer request(uint16_t port) {
  Answer a;
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  giveUpAfter(fd, kGiveUpSeconds);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  std::string got;
  size_t head = std::string::npos, want = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
    a.why = std::string("dial: ") + std::strerror(errno);
  } else {
    noDelay(fd);
    if (!WriteAll(fd, kSmallRequest, sizeof kSmallRequest - 1))
      a.why = std::string("sending: ") + std::strerror(errno);
  }
  char buf[4096];
  while (a.why.empty() && (head == std::string::npos || got.size() < want)) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) {
      a.why = failure(r) + (got.empty() ? " before an answer" : " inside the answer");
      break;
    }
    got.append(buf, static_cast<size_t>(r));
    if (head == std::string::npos && (head = got.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = got.substr(0, head);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      const size_t cl = lower.find("\r\ncontent-length:");
      want = head + 4 +
             (cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 17, nullptr, 10));
    }
  }
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(fd);
  if (a.why.empty() && got.rfind("HTTP/1.1 200 ", 0) != 0)
    a.why = "answered " + got.substr(0, got.find('\r'));
  if (a.why.empty() && a.ms > kGiveUpSeconds * 1000.0) a.why = "answered after the give-up time";
  return a;
}

// Small requests through port, each on a new connection and a thread of its own (a slow answer
// holds up none after it), one every kRequestEvery from t0 until Stop.
class Requests {
 public:
  void Start(uint16_t port, Clock::time_point t0) {
    stop_ = false;
    loop_ = std::thread([this, port, t0] {
      for (auto next = t0;; next += kRequestEvery) {
        std::this_thread::sleep_until(next);
        if (stop_) break;
        answers_.push_back(std::make_unique<Answer>());
        sent_.emplace_back([a = answers_.back().get(), port, t0] {
          const double at = std::chrono::duration<double>(Clock::now() - t0).count();
          *a = request(port);
          a->at = at;
        });
      }
    });
  }
  // Waits for every request's end.
  std::vector<Answer> Stop() {
    stop_ = true;
    loop_.join();
    for (auto& t : sent_) t.join();
    std::vector<Answer> out;
    for (const auto& a : answers_) out.push_back(*a);
    answers_.clear();
    sent_.clear();
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::vector<std::unique_ptr<Answer>> answers_;
  std::vector<std::thread> sent_;
};

// Our client's lines once it is ready, read while the load runs: the sessions it dialled, its
// source's port (the server chooses one in each session), and its warnings shown (the first
// few) as they come.
class ClientLines {
 public:
  void Start(e2e::LineProgram& client, int sessions, uint16_t source) {
    sessions_ = sessions;
    source_ = source;
    reader_ = std::thread([this, &client] {
      int shown = 0;
      while (!stop_) {
        auto l = client.ReadLine(base::kMillisecond * 200);
        if (!l) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // none yet, or its end
          continue;
        }
        int n = 0;
        uint16_t port = 0;
        if (std::sscanf(l->c_str(), "session %d", &n) == 1) sessions_ = n;
        if (std::sscanf(l->c_str(), "source %hu", &port) == 1) source_ = port;
        if (shown++ < 30) std::fprintf(stderr, "  [ours' client] %s\n", l->c_str());
      }
    });
  }
  int Sessions() const { return sessions_; }
  uint16_t Source() const { return source_; }
  void Stop() {
    stop_ = true;
    reader_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::atomic<uint16_t> source_{0};
  std::thread reader_;
};

// What one chain did under the load.
struct SlowRun {
  Phase small, large;
  std::vector<Answer> answers;
  std::vector<double> answered;  // ms, sorted
  int lost = 0;                  // sessions
};

// Whether a download through source() comes through within seconds; how long that took.
std::optional<double> awaitDownloads(const std::function<uint16_t()>& source, int seconds) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    if (download(source(), 1).why.empty())
      return std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

// The answers sent within any of the windows (seconds since the load began).
std::vector<Answer> sentWithin(const std::vector<Answer>& answers,
                               const std::vector<std::pair<double, double>>& windows) {
  std::vector<Answer> out;
  for (const Answer& a : answers) {
    for (const auto& [from, to] : windows) {
      if (a.at >= from && a.at < to) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

// The answered ones' latencies, ms, sorted.
std::vector<double> answeredMs(const std::vector<Answer>& answers) {
  std::vector<double> ms;
  for (const Answer& a : answers) {
    if (a.why.empty()) ms.push_back(a.ms);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// "12/15 answered, of those p50 .. ms, p99 .. ms, max .. ms".
std::string answerFigures(const std::vector<Answer>& answers) {
  const std::vector<double> ms = answeredMs(answers);
  std::string out = std::to_string(ms.size()) + "/" + std::to_string(answers.size()) + " answered";
  if (!ms.empty()) {
    out += ", of those p50 " + bench::Fixed(bench::Quantile(ms, 0.5), "%.0f") + " ms, p99 " +
           bench::Fixed(bench::Quantile(ms, 0.99), "%.0f") + " ms, max " +
           bench::Fixed(ms.back(), "%.0f") + " ms";
  }
  return out;
}

// The load through one chain: kVisitors downloads of 2 MiB each from source(), then of 4 MiB
// each, with small requests on new connections through web meanwhile. lost counts the chain's
// sessions lost so far (howLost says how that shows); with relogs the chain logs in again, and
// the 4 MiB downloads wait for the next session after a lost one.
SlowRun slowLoad(const char* name, const std::function<uint16_t()>& source, uint16_t web,
                 const std::function<int()>& lost, const char* howLost, bool relogs) {
  SlowRun run;
  const auto link0 = linkCounters();
  const auto t0 = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  Requests requests;
  requests.Start(web, t0);
  const auto phase = [&](int mib, Phase& p) {
    const int before = lost();
    p = downloads(source(), static_cast<uint64_t>(mib) << 20);
    const int now = lost() - before;
    std::string session = "held";
    if (now > 0) {
      session = "LOST x" + std::to_string(now) + " (" + howLost + ")";
    } else if (before > 0 && !relogs) {
      session = "none (lost before)";
    }
    std::printf(
        "  %-9s %d x %d MiB: %d/%d complete (%.2f of %d MiB) in %.1f s%s; session %s  [load %s]\n",
        mib == 2 ? name : "", kVisitors, mib, p.complete, kVisitors,
        static_cast<double>(p.got) / (1 << 20), kVisitors * mib, p.seconds,
        p.why.empty() ? "" : (", first failure: " + p.why).c_str(), session.c_str(),
        bench::LoadAverage().c_str());
    std::fflush(stdout);
  };
  phase(2, run.small);
  const std::pair<double, double> small{0, since()};
  const bool awaited = lost() > 0 && relogs;
  if (awaited) {
    const auto back = awaitDownloads(source, 30);
    std::printf("  %-9s the next session carried downloads %s\n", "",
                back ? ("after " + bench::Fixed(*back, "%.1f") + " s").c_str() : "not within 30 s");
  }
  const double largeStart = since();
  phase(4, run.large);
  const std::pair<double, double> large{largeStart, since()};
  run.lost = lost();
  run.answers = requests.Stop();
  // Latencies under load: of the requests sent while downloads ran, not while awaiting a session.
  run.answered = answeredMs(sentWithin(run.answers, {small, large}));
  std::printf("  %-9s requests: %s  [load %s]\n", "", answerFigures(run.answers).c_str(),
              bench::LoadAverage().c_str());
  std::printf("  %-9s   sent during the downloads: %s\n", "",
              answerFigures(sentWithin(run.answers, {small, large})).c_str());
  std::printf("  %-9s     the 2 MiB ones: %s\n", "",
              answerFigures(sentWithin(run.answers, {small})).c_str());
  std::printf("  %-9s     the 4 MiB ones: %s\n", "",
              answerFigures(sentWithin(run.answers, {large})).c_str());
  if (awaited) {
    std::printf("  %-9s   sent while awaiting the next session: %s\n", "",
                answerFigures(sentWithin(run.answers, {{small.second, large.first}})).c_str());
  }
  std::map<std::string, int> unanswered;
  for (const Answer& a : run.answers) {
    if (!a.why.empty()) ++unanswered[a.why];
  }
  for (const auto& [why, count] : unanswered)
    std::printf("  %-9s   unanswered: %d %s\n", "", count, why.c_str());
  const auto link = linkCounters();
  std::printf("  %-9s link: %.1f MB sent, %llu packets dropped\n", "",
              (link.first - link0.first) / 1e6, link.second - link0.second);
  std::fflush(stdout);
  return run;
}

// The processes a run starts, kept until the process ends (statics end in the reverse order of
// their making: the programs before their scratch folder), and the path of this program.
struct Launcher {
  Launcher() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("readlink");
    exe.assign(self, static_cast<size_t>(n));
  }
  e2e::LineProgram& Start(const std::vector<std::string>& args) {
    auto p = e2e::LineProgram::Start(args);
    if (!p) die(p.error().Message());
    programs.push_back(std::move(*p));
    return *programs.back();
  }
  static std::string Line(e2e::LineProgram& p, const char* what) {
    auto l = p.ReadLine();
    if (!l) die(std::string(what) + ": " + l.error().Message());
    return *l;
  }
  std::vector<std::unique_ptr<e2e::LineProgram>> programs;
  std::string exe;
};

// The slow link: ours and the go chain, one after the other, each alone under the same load
// through the same bottleneck. Bounds: ours completes every download and answers every request;
// its requests' p99 <= the go chain's.
int slowLink(const std::string& rate) {
  // Before any thread: every program below runs in this private network namespace.
  const ino_t machineNet = bench::NetNamespace();
  if (base::Error err = e2e::EnterPrivateNetwork()) die("private network: " + err.Message());
  bench::ThrottleLoopback(rate, machineNet);
  static const testsupport::TempDir scratch("tunnel-bench");
  static Launcher launch;
  static std::unique_ptr<e2e::Standin> standin;
  static bench::GoChain goChain;
  auto start = [](const std::vector<std::string>& args) -> e2e::LineProgram& {
    return launch.Start(args);
  };
  auto line = &Launcher::Line;
  const std::string& exe = launch.exe;

  int sinkPort = 0, httpPort = 0, sourcePort = 0;
  e2e::LineProgram& origin = start({exe, "--origin"});
  const std::string ports = line(origin, "origin");
  if (std::sscanf(ports.c_str(), "%d %d %d", &sinkPort, &httpPort, &sourcePort) != 3) die("origin");
  auto s = e2e::Standin::StartTunnelOnly(ZARN_STANDIN_BINARY, scratch.path());
  if (!s) die(s.error().Message());
  standin = std::move(*s);
  const std::string edge = standin->Get("edge");
  if (standin->Get("tunnel").empty() || edge.empty()) die("zarn-standin has no tunnel or edge");
  const uint16_t edgePort =
      static_cast<uint16_t>(std::stoi(base::net::SplitHostPort(edge)->second));
  e2e::LineProgram& client =
      start({exe, "--client", standin->Get("tunnel"), standin->Get("ca_file"),
             std::to_string(sourcePort), std::to_string(httpPort), "slow"});
  uint16_t oursSource = 0;
  int sessions = 0;
  for (;;) {
    const std::string l = line(client, "client");
    if (std::sscanf(l.c_str(), "session %d", &sessions) == 1) continue;
    if (std::sscanf(l.c_str(), "ready %hu", &oursSource) == 1) break;
    std::fprintf(stderr, "  [ours' client] %s\n", l.c_str());
  }
  if (!awaitDownloads([&] { return oursSource; }, 30)) die("ours never carried a download");

  std::printf(
      "tunnel data path over a slow link: lo at MTU 1500 behind tbf rate %s burst 16kb latency "
      "200ms;\n"
      "  %d visitors download 2 MiB each at once, then 4 MiB each; a request on a new connection "
      "every "
      "%lld ms\n",
      rate.c_str(), kVisitors, static_cast<long long>(kRequestEvery.count()));
  std::fflush(stdout);

  // Ours, through zarn-standin's tcp proxy and its HTTP edge; a lost session shows as the client
  // dialling another.
  ClientLines lines;
  lines.Start(client, sessions, oursSource);
  const int first = sessions;
  const SlowRun ours = slowLoad(
      "ours", [&] { return lines.Source(); }, edgePort, [&] { return lines.Sessions() - first; },
      "its client dialled another", true);
  lines.Stop();

  // The go chain, started only now so that it idles through none of ours' load. Its edge and
  // client end once their session ends.
  goChain = bench::StartGoChain(
      "yamux", {static_cast<uint16_t>(httpPort), static_cast<uint16_t>(sourcePort)},
      scratch.Join("gochain-ca.pem"));
  const auto goSource = [&] { return goChain.ports[1]; };
  if (!awaitDownloads(goSource, 30)) die("the go chain never carried a download");
  const SlowRun go = slowLoad(
      "go chain", goSource, goChain.ports[0],
      [&] { return running(goChain.edge->pid()) && running(goChain.client->pid()) ? 0 : 1; },
      "its edge and client ended", false);

  bench::Bounds bounds;
  const int done = ours.small.complete + ours.large.complete;
  bounds.Check(
      "ours: downloads complete " + std::to_string(done) + "/" + std::to_string(2 * kVisitors),
      done == 2 * kVisitors, "all");
  const size_t answered = answeredMs(ours.answers).size();
  bounds.Check("ours: requests answered " + std::to_string(answered) + "/" +
                   std::to_string(ours.answers.size()),
               !ours.answers.empty() && answered == ours.answers.size(), "all");
  // Of the requests answered while downloads ran; a chain that answered none has an endless p99.
  auto p99 = [](const SlowRun& r) {
    return r.answered.empty() ? 1e300 : bench::Quantile(r.answered, 0.99);
  };
  const double ratio = p99(ours) / p99(go);
  bounds.Check("request p99 / go chain's " + bench::Fixed(ratio), ratio <= 1.0, "<= 1.00");
  std::printf("  sessions lost: ours %d, go chain %d\n", ours.lost, go.lost);
  return bounds.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--origin") runOrigin();
  if (argc >= 7 && std::string(argv[1]) == "--client") {
    runClient(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  }
  if (argc >= 2 && std::string(argv[1]) == "slow") return slowLink(argc > 2 ? argv[2] : "2mbit");
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  int seconds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 1);

  // Before any thread: every program below runs in this private network namespace.
  if (base::Error err = e2e::EnterPrivateNetwork()) die("private network: " + err.Message());
  // Statics end in the reverse order of their making: the programs before their scratch folder.
  static const testsupport::TempDir scratch("tunnel-bench");
  static Launcher launch;
  static std::unique_ptr<e2e::Standin> standin;
  static bench::GoChain goChain, floorChain, goPlainChain;
  auto start = [](const std::vector<std::string>& args) -> e2e::LineProgram& {
    return launch.Start(args);
  };
  auto line = &Launcher::Line;
  const std::string& exe = launch.exe;

  int sinkPort = 0, httpPort = 0;
  e2e::LineProgram& origin = start({exe, "--origin"});
  if (std::sscanf(line(origin, "origin").c_str(), "%d %d", &sinkPort, &httpPort) != 2) die("origin");
  auto s = e2e::Standin::StartTunnelOnly(ZARN_STANDIN_BINARY, scratch.path());
  if (!s) die(s.error().Message());
  standin = std::move(*s);
  const std::string edge = standin->Get("edge");
  if (standin->Get("tunnel").empty() || edge.empty()) die("zarn-standin has no tunnel or edge");
  auto startClient = [&](const char* mode, Path& path) {
    e2e::LineProgram& client = start({exe, "--client", standin->Get("tunnel"), standin->Get("ca_file"),
                                      std::to_string(sinkPort), std::to_string(httpPort), mode});
    if (std::sscanf(line(client, "client").c_str(), "ready %hu %hu", &path.sink, &path.web) != 2) die("client");
    path.client = client.pid();
  };
  Path ours{"ours"}, oursPlain{"ours, plain TCP"};
  startClient("tls", ours);
  startClient("plain", oursPlain);
  const uint16_t edgePort = static_cast<uint16_t>(std::stoi(base::net::SplitHostPort(edge)->second));

  const std::vector<uint16_t> originPorts{static_cast<uint16_t>(sinkPort), static_cast<uint16_t>(httpPort)};
  goChain = bench::StartGoChain("yamux", originPorts, scratch.Join("gochain-ca.pem"));
  floorChain = bench::StartGoChain("plain", originPorts, scratch.Join("floor-ca.pem"));
  goPlainChain = bench::StartGoChain("yamux", originPorts, scratch.Join("goplain-ca.pem"), false);
  Path go{"go chain", goChain.ports[0], goChain.ports[1], goChain.client->pid()};
  Path floor{"floor", floorChain.ports[0], floorChain.ports[1], floorChain.client->pid()};
  Path goPlain{"go chain, plain TCP", goPlainChain.ports[0], goPlainChain.ports[1], goPlainChain.client->pid()};
  for (const Path* p : {&ours, &go, &floor, &oursPlain, &goPlain}) awaitPath(p->name, p->sink);

  bench::Bounds bounds;
  std::printf("tunnel data path: %lu MiB per copy, %d runs, %d s of requests at 1000/s per run\n",
              static_cast<unsigned long>(mib), runs, seconds);

  // Peak RSS with 1,000 open tunnelled connections, before the copies raise it.
  const long oursHWM = peakWithOpenConnections(ours.name, ours.sink, ours.client);
  const long goHWM = peakWithOpenConnections(go.name, go.sink, go.client);

  // Throughput, interleaved: per run, each subject with 1 and with 8 connections.
  struct Rates {
    std::vector<double> one, many;
  };
  Rates direct, rOurs, rGo, rFloor, rOursPlain, rGoPlain;
  std::vector<double> goOne, goMany, floorOne, floorMany;  // ours / theirs, per run
  // Ours, per number of connections: the threads the last run's copy kept busy.
  std::string clientUse[2], standinUse[2], plainUse[2];
  std::vector<double> plainOne, plainMany;  // ours / ours over plain TCP, per run
  for (int r = 0; r < runs; ++r) {
    for (int conns : {1, kManyConns}) {
      const bool one = conns == 1;
      double d = copyRate("direct", static_cast<uint16_t>(sinkPort), mib, conns);
      ThreadUse cu, su;
      cu.Start(ours.client);
      su.Start(standin->pid());
      double o = copyRate("ours", ours.sink, mib, conns);
      clientUse[one ? 0 : 1] = cu.Stop(static_cast<double>(mib << 20));
      standinUse[one ? 0 : 1] = su.Stop(static_cast<double>(mib << 20));
      double g = copyRate("go chain", go.sink, mib, conns);
      double f = copyRate("floor", floor.sink, mib, conns);
      cu.Start(oursPlain.client);
      double op = copyRate("ours, plain TCP", oursPlain.sink, mib, conns);
      plainUse[one ? 0 : 1] = cu.Stop(static_cast<double>(mib << 20));
      double gp = copyRate("go chain, plain TCP", goPlain.sink, mib, conns);
      (one ? direct.one : direct.many).push_back(d);
      (one ? rOurs.one : rOurs.many).push_back(o);
      (one ? rGo.one : rGo.many).push_back(g);
      (one ? rFloor.one : rFloor.many).push_back(f);
      (one ? rOursPlain.one : rOursPlain.many).push_back(op);
      (one ? rGoPlain.one : rGoPlain.many).push_back(gp);
      (one ? goOne : goMany).push_back(o / g);
      (one ? floorOne : floorMany).push_back(o / f);
      (one ? plainOne : plainMany).push_back(o / op);
    }
  }
  for (auto [name, rates] : {std::pair{"direct", &direct}, {"ours", &rOurs}, {"go chain", &rGo}, {"floor", &rFloor}}) {
    std::printf("  %-9s MiB/s  1 connection %s, %d connections %s\n", name, bench::Show(bench::SpreadOf(rates->one)).c_str(),
                kManyConns, bench::Show(bench::SpreadOf(rates->many)).c_str());
  }
  // What one session over one TCP connection carries here, TLS aside: the shape's ceiling.
  for (auto [name, rates] : {std::pair{"ours, plain TCP", &rOursPlain}, {"go chain, plain TCP", &rGoPlain}}) {
    std::printf("  %-19s MiB/s  1 connection %s, %d connections %s (one session, no TLS)\n", name,
                bench::Show(bench::SpreadOf(rates->one)).c_str(), kManyConns,
                bench::Show(bench::SpreadOf(rates->many)).c_str());
  }
  std::printf("  ours / ours over plain TCP: 1 connection %s, %d connections %s\n",
              bench::Show(bench::SpreadOf(plainOne), "%.2f").c_str(), kManyConns,
              bench::Show(bench::SpreadOf(plainMany), "%.2f").c_str());
  for (int i : {0, 1}) {
    std::printf("  ours, %d connection%s: client %s\n", i == 0 ? 1 : kManyConns, i == 0 ? "" : "s", clientUse[i].c_str());
    std::printf("  %*s zarn-standin %s\n", i == 0 ? 15 : 16, "", standinUse[i].c_str());
    std::printf("  %*s plain TCP client %s\n", i == 0 ? 15 : 16, "", plainUse[i].c_str());
  }

  // Latency at a fixed rate, interleaved: direct, then through each path.
  std::vector<double> dl, ol, hl, gl, fl;
  for (int r = 0; r < runs; ++r) {
    dl = merged(std::move(dl), bench::FixedRate(static_cast<uint16_t>(httpPort), "app.bench", seconds));
    ol = merged(std::move(ol), bench::FixedRate(ours.web, "app.bench", seconds));
    hl = merged(std::move(hl), bench::FixedRate(edgePort, "app.bench", seconds));
    gl = merged(std::move(gl), bench::FixedRate(go.web, "app.bench", seconds));
    fl = merged(std::move(fl), bench::FixedRate(floor.web, "app.bench", seconds));
  }
  const double d50 = bench::Quantile(dl, 0.5), d99 = bench::Quantile(dl, 0.99);
  auto added = [&](const char* name, const std::vector<double>& l) {
    const double a50 = bench::Quantile(l, 0.5) - d50, a99 = bench::Quantile(l, 0.99) - d99;
    std::printf("  %-22s p50 %5.0f us  p99 %5.0f us  added p50 %5.0f us  p99 %5.0f us\n", name,
                bench::Quantile(l, 0.5), bench::Quantile(l, 0.99), a50, a99);
    return std::pair{a50, a99};
  };
  std::printf("  %-22s p50 %5.0f us  p99 %5.0f us\n", "direct", d50, d99);
  const auto [o50, o99] = added("ours (tcp proxy)", ol);
  (void)added("ours (http proxy, edge)", hl);
  const auto [g50, g99] = added("go chain", gl);
  const auto [f50, f99] = added("floor", fl);
  (void)g50;
  (void)f99;

  // A request on a connection of its own, interleaved the same way: each public connection takes
  // a work connection of its own, in every path.
  std::vector<double> fd, fo, fh, fg, ff;
  for (int r = 0; r < runs; ++r) {
    fd = merged(std::move(fd), bench::FreshConnections(static_cast<uint16_t>(httpPort), "app.bench", 500 * seconds));
    fo = merged(std::move(fo), bench::FreshConnections(ours.web, "app.bench", 500 * seconds));
    fh = merged(std::move(fh), bench::FreshConnections(edgePort, "app.bench", 500 * seconds));
    fg = merged(std::move(fg), bench::FreshConnections(go.web, "app.bench", 500 * seconds));
    ff = merged(std::move(ff), bench::FreshConnections(floor.web, "app.bench", 500 * seconds));
  }
  const double fd50 = bench::Quantile(fd, 0.5), fd99 = bench::Quantile(fd, 0.99);
  auto freshAdded = [&](const char* name, const std::vector<double>& l) {
    const double a50 = bench::Quantile(l, 0.5) - fd50, a99 = bench::Quantile(l, 0.99) - fd99;
    std::printf("  fresh %-16s p50 %5.0f us  p99 %5.0f us  added p50 %5.0f us  p99 %5.0f us\n", name,
                bench::Quantile(l, 0.5), bench::Quantile(l, 0.99), a50, a99);
    return a50;
  };
  std::printf("  fresh %-16s p50 %5.0f us  p99 %5.0f us\n", "direct", fd50, fd99);
  const double fo50 = freshAdded("ours (tcp proxy)", fo);
  (void)freshAdded("ours (http, edge)", fh);
  (void)freshAdded("go chain", fg);
  const double ff50 = freshAdded("floor", ff);

  auto ratio = [](const std::vector<double>& v) { return bench::SpreadOf(v).median; };
  bounds.Check("throughput / go chain, 1 connection " + bench::Fixed(ratio(goOne)), ratio(goOne) >= 2.0, ">= 2.00");
  bounds.Check("throughput / go chain, 8 connections " + bench::Fixed(ratio(goMany)), ratio(goMany) >= 2.0,
               ">= 2.00");
  bounds.Check("throughput / floor, 1 connection " + bench::Fixed(ratio(floorOne)), ratio(floorOne) >= 0.8,
               ">= 0.80");
  bounds.Check("throughput / floor, 8 connections " + bench::Fixed(ratio(floorMany)), ratio(floorMany) >= 0.6,
               ">= 0.60");
  // An added latency at or below zero is within any bound.
  const double p50Ratio = f50 > 0 ? o50 / f50 : (o50 <= 0 ? 0 : 1e9);
  const double p99Ratio = g99 > 0 ? o99 / g99 : (o99 <= 0 ? 0 : 1e9);
  bounds.Check("added p50 / floor's " + bench::Fixed(p50Ratio), p50Ratio <= 1.2, "<= 1.20");
  bounds.Check("added p99 / go chain's " + bench::Fixed(p99Ratio), p99Ratio <= 1.0, "<= 1.00");
  const double freshRatio = ff50 > 0 ? fo50 / ff50 : (fo50 <= 0 ? 0 : 1e9);
  bounds.Check("fresh connection added p50 / floor's " + bench::Fixed(freshRatio), freshRatio <= 1.2, "<= 1.20");
  const double rssRatio = goHWM > 0 ? static_cast<double>(oursHWM) / static_cast<double>(goHWM) : 1e9;
  bounds.Check("client peak RSS / go chain's, " + std::to_string(kConns) + " connections " + bench::Fixed(rssRatio),
               oursHWM > 0 && rssRatio <= 0.5, "<= 0.50");
  return bounds.Finish();
}
