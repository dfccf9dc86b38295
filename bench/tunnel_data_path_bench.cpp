// The tunnel client's data path, each party in a process of its own: zarn-standin (tunnel server
// and edge), an origin, and the client (this program run as "--client"). It prints three figures
// with their bounds:
//   - relayed throughput: a loopback copy through a "tcp" proxy (TLS + yamux) as a share of a
//     direct loopback copy to the same origin (>= 0.60);
//   - latency added per request at 1,000 requests/s over an "http" proxy, against direct: p50
//     (< 100 us) and p99;
//   - the client's peak RSS with 1,000 open tunnelled connections (< 32 MB).
//
//   bench_tunnel_data_path_bench [MiB per copy, default 256] [runs, default 3] [seconds of
//                                 requests, default 3]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/net/addr.h"
#include "bench/loopback.h"
#include "bench/stats.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"
#include "tunnel/util/log/log.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;
constexpr char kToken[] = "bench-token";
constexpr int kConns = 1000;

// What the parent started: stopped when it exits, however it does (before its scratch folder,
// made earlier, is removed).
std::vector<pid_t> children;

void stopChildren() {
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
  children.clear();
}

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

// ---- the origin: a sink (8-byte length, the bytes, then "k"; the connection stays open) and a
// minimal keep-alive HTTP server ----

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
  uint16_t sinkPort = 0, httpPort = 0;
  int sink = bench::RawListen(&sinkPort);
  int http = bench::RawListen(&httpPort);
  ::listen(sink, 4096);
  std::printf("%d %d\n", sinkPort, httpPort);
  std::fflush(stdout);
  std::thread([http] {
    for (;;) {
      int c = ::accept(http, nullptr, nullptr);
      if (c >= 0) std::thread(httpConn, c).detach();
    }
  }).detach();
  for (;;) {
    int c = ::accept(sink, nullptr, nullptr);
    if (c >= 0) std::thread(sinkConn, c).detach();
  }
}

// ---- the client ----

[[noreturn]] void runClient(const std::string& server, const std::string& caFile, int sinkPort,
                            int httpPort, int remotePort) {
  namespace v1 = tunnel::config::v1;
  tunnel::util::log::SetLogger(std::make_shared<tunnel::util::log::Logger>(
      tunnel::util::log::Options{.level = tunnel::util::log::Level::kError}));
  auto common = std::make_shared<v1::ClientCommonConfig>();
  auto hp = base::net::SplitHostPort(server);
  common->ServerAddr = hp->first;
  common->ServerPort = std::stoi(hp->second);
  common->Auth.Token = kToken;
  common->LoginFailExit = false;
  common->Transport.TLS.TrustedCaFile = caFile;
  common->Transport.TLS.VerifyServerCertificate = true;
  auto bulk = std::make_shared<v1::TCPProxyConfig>();
  bulk->Name = "bulk";
  bulk->Type = "tcp";
  bulk->LocalPort = sinkPort;
  bulk->RemotePort = remotePort;
  auto app = std::make_shared<v1::HTTPProxyConfig>();
  app->Name = "app";
  app->Type = "http";
  app->LocalPort = httpPort;
  app->CustomDomains = {"app.bench"};
  auto source = tunnel::config::source::NewConfigSource();
  if (source->ReplaceAll({bulk, app}, {})) die("config source");
  auto svc = tunnel::client::NewService(
      {.Common = common, .ConfigSourceAggregator = tunnel::config::source::NewAggregator(source)});
  if (!svc) die(svc.error().Message());
  (void)(*svc)->Run(base::Background());
  std::_Exit(0);
}

// ---- the parent ----

pid_t spawn(const std::vector<std::string>& argv, int* outFd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("spawn " + argv[0]);
  children.push_back(pid);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  *outFd = p[0];
  return pid;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

uint16_t freePort() {
  uint16_t port = 0;
  int fd = bench::RawListen(&port);
  ::close(fd);
  return port;
}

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

// MiB/s of one copy of mib MiB to port.
double copyRate(const char* what, uint16_t port, uint64_t mib) {
  int fd = tryDial(port);
  if (fd < 0) die(std::string("dial for the ") + what + " copy");
  std::vector<char> buf(kChunk, 'c');
  auto t0 = Clock::now();
  std::string why;
  if (!sinkRound(fd, mib << 20, buf, &why)) die(std::string(what) + " copy failed: " + why);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return static_cast<double>(mib) / s;
}

long statusKB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--origin") runOrigin();
  if (argc >= 7 && std::string(argv[1]) == "--client") {
    runClient(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  }
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 3;

  // A static goes after the exit handlers registered later, so the children are stopped first.
  static const testsupport::TempDir scratch("tunnel-bench");
  std::atexit(stopChildren);
  std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
  if (n <= 0) die("readlink");
  exe[n] = 0;

  int originOut = -1, standinOut = -1, clientOut = -1;
  spawn({exe, "--origin"}, &originOut);
  int sinkPort = 0, httpPort = 0;
  if (std::sscanf(readLine(originOut).c_str(), "%d %d", &sinkPort, &httpPort) != 2) die("origin");
  spawn({ZARN_STANDIN_BINARY, "--dir", scratch.path(), "--tunnel-listen", "127.0.0.1:0",
         "--tunnel-token", kToken},
        &standinOut);
  std::string startLine = readLine(standinOut);
  auto doc = base::json::Parse(startLine);
  if (!doc) die("zarn-standin start line");
  auto member = [&](const char* key) {
    const base::json::Value* v = doc->Find(key);
    return v && v->IsString() ? std::string(v->Text()) : std::string();
  };
  std::string tunnelAddr = member("tunnel"), edge = member("edge"), caFile = member("ca_file");
  if (tunnelAddr.empty() || edge.empty()) die("zarn-standin has no tunnel or edge");
  uint16_t remotePort = freePort();
  pid_t client = spawn({exe, "--client", tunnelAddr, caFile, std::to_string(sinkPort),
                        std::to_string(httpPort), std::to_string(remotePort)},
                       &clientOut);
  uint16_t edgePort = static_cast<uint16_t>(std::stoi(base::net::SplitHostPort(edge)->second));

  // Wait for the tcp proxy to be registered.
  std::vector<char> one(1, 'x');
  for (int i = 0;; ++i) {
    int fd = tryDial(remotePort);
    if (fd >= 0 && sinkRound(fd, 1, one)) {
      ::close(fd);
      break;
    }
    if (fd >= 0) ::close(fd);
    if (i > 1000) die("the tcp proxy never came up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  bench::Bounds bounds;
  std::printf("tunnel data path: %lu MiB per copy, %d runs, %d s of requests at 1000/s\n",
              static_cast<unsigned long>(mib), runs, seconds);

  // Peak RSS with 1,000 open tunnelled connections.
  std::vector<int> open;
  for (int i = 0; i < kConns; ++i) {
    int fd = tryDial(remotePort);
    std::string why = "dial";
    if (fd < 0 || !sinkRound(fd, 1, one, &why)) {
      die("open connection " + std::to_string(i) + ": " + why);
    }
    open.push_back(fd);
  }
  long hwm = statusKB(client, "VmHWM:");
  long rss = statusKB(client, "VmRSS:");
  std::printf("  client with %d open connections: RSS %ld KiB, peak %ld KiB\n", kConns, rss, hwm);
  for (int fd : open) ::close(fd);

  // Throughput, interleaved.
  std::vector<double> direct, relayed, ratio;
  for (int r = 0; r < runs; ++r) {
    double d = copyRate("direct", static_cast<uint16_t>(sinkPort), mib);
    double t = copyRate("relayed", remotePort, mib);
    direct.push_back(d);
    relayed.push_back(t);
    ratio.push_back(t / d);
  }
  std::printf("  direct copy   MiB/s %s\n", bench::Show(bench::SpreadOf(direct)).c_str());
  std::printf("  relayed copy  MiB/s %s\n", bench::Show(bench::SpreadOf(relayed)).c_str());

  // Latency at a fixed rate: direct, then through the edge.
  auto dl = bench::FixedRate(static_cast<uint16_t>(httpPort), "app.bench", seconds);
  auto tl = bench::FixedRate(edgePort, "app.bench", seconds);
  std::printf("  direct  p50 %.0f us  p99 %.0f us\n", bench::Quantile(dl, 0.5),
              bench::Quantile(dl, 0.99));
  std::printf("  tunnel  p50 %.0f us  p99 %.0f us\n", bench::Quantile(tl, 0.5),
              bench::Quantile(tl, 0.99));
  double added50 = bench::Quantile(tl, 0.5) - bench::Quantile(dl, 0.5);
  double added99 = bench::Quantile(tl, 0.99) - bench::Quantile(dl, 0.99);

  auto spread = bench::SpreadOf(ratio);
  bounds.Check("relayed / direct throughput " + bench::Fixed(spread.median), spread.median >= 0.60,
               ">= 0.60");
  bounds.Check("added latency p50 " + bench::Fixed(added50, "%.0f") + " us", added50 < 100,
               "< 100 us");
  std::printf("  %-44s %s\n",
              ("added latency p99 " + bench::Fixed(added99, "%.0f") + " us").c_str(), "(reported)");
  bounds.Check(
      "client peak RSS " + bench::Fixed(static_cast<double>(hwm) / 1024.0, "%.1f") + " MiB",
      hwm > 0 && hwm < 32 * 1024, "< 32 MiB");

  return bounds.Finish();
}
