// The yamux multiplexer's figures, in one run:
//   - throughput of one and of 8 parallel streams: direct loopback TCP, yamux over TCP and yamux
//     over TLS (the relayed path), in interleaved runs, with the relayed path as a share of the
//     direct copy over one connection and of one TLS connection alone (the most that streams
//     sharing it can get);
//   - our client against the Go peer's sink server beside the Go peer's own client, with 4 long
//     streams and with 8 streams of 8 MiB (median of the ratios of 3 alternating runs per run
//     asked for: each takes a second or so, and one run's ratio swings by a third either way on a
//     machine with other work), and what each client costs per GiB moved: its own CPU (the Go
//     client's whole process, start-up included) and the server's CPU while it serves that
//     client; beside them, in the same rounds, the server's ceiling: ready-made frames written
//     from memory by a client that costs next to nothing (information: the server's CPU, most of
//     it hashing, sets what any client gets on a busy machine, so the clients' own CPU makes most
//     of the difference between them);
//   - the round trip of a 100-byte request at 1,000 requests/s on an open stream, against TCP and
//     a bare relay (a thread per direction copying between two connections);
//   - resident memory with 1,000 open streams that each carried 64 KiB both ways.
// Bounds: the relayed path >= 0.60 of one TLS connection alone; ours >= 1.2x the Go client's rate
// in both shapes, with <= 0.8x its CPU per GiB; the added p50 of a small request <= 1.2x the bare
// relay's. Figures outside their
// bounds are listed at the end and make the exit status 1.
//
//   bench_yamux_bench [MiB per throughput run, default 512] [runs, default 5] [only]
//
// With a third argument ("tcp" or "tls") only the yamux throughput over that connection runs, one
// and 8 streams, after the bare connection; with "go", only the runs against the Go peer.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/sync.h"
#include "bench/peers.h"
#include "bench/stats.h"
#include "testsupport/test_ca.h"
#include "tunnel/transport/yamux/frame.h"
#include "tunnel/transport/yamux/go_peer_testing.h"
#include "tunnel/transport/yamux/yamux.h"

namespace {

namespace yamux = tunnel::transport::yamux;
using Clock = std::chrono::steady_clock;
using ConnPtr = std::shared_ptr<base::net::Conn>;

constexpr size_t kChunk = 64 * 1024;
constexpr uint32_t k6MiB = 6 << 20;

[[noreturn]] void Die(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "yamux_bench: %s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

std::pair<ConnPtr, ConnPtr> TCPPair() {
  auto ln = Must(base::net::Listen("tcp", "127.0.0.1:0"), "listen");
  auto dialed = Must(base::net::Dial("tcp", ln->Addr().String()), "dial");
  auto accepted = Must(ln->Accept(), "accept");
  (void)ln->Close();
  return {dialed, accepted};
}

// Sends total bytes over each of the pairs at once (writer on the first end, reader on the
// second) and returns MB/s of all of them together.
double Throughput(const std::vector<std::pair<ConnPtr, ConnPtr>>& pairs, uint64_t total) {
  const uint64_t each = total / pairs.size();
  auto start = Clock::now();
  base::WaitGroup wg;
  for (const auto& [w, r] : pairs) {
    wg.Go("send", [w = w, each] {
      std::vector<uint8_t> buf(kChunk, 'y');
      for (uint64_t sent = 0; sent < each; sent += kChunk) {
        if (base::Error err = w->Write(
                std::span<const uint8_t>(buf.data(), std::min<uint64_t>(kChunk, each - sent)))) {
          Die("write", err);
        }
      }
    });
    wg.Go("recv", [r = r, each] {
      std::vector<uint8_t> buf(kChunk);
      for (uint64_t got = 0; got < each;) {
        auto n = r->Read(buf);
        if (!n) Die("read", n.error());
        got += *n;
      }
    });
  }
  wg.Wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(each * pairs.size()) / secs / 1e6;
}

struct Sessions {
  std::shared_ptr<yamux::Session> client, server;
};

Sessions MakeSessions(ConnPtr a, ConnPtr b) {
  yamux::Config cfg;
  cfg.MaxStreamWindowSize = k6MiB;
  return {Must(yamux::Client(std::move(a), cfg), "client"),
          Must(yamux::Server(std::move(b), cfg), "server")};
}

std::vector<std::pair<ConnPtr, ConnPtr>> StreamPairs(Sessions& s, int n) {
  std::vector<std::pair<ConnPtr, ConnPtr>> out;
  for (int i = 0; i < n; ++i) {
    ConnPtr c = Must(s.client->OpenStream(), "open");
    ConnPtr d = Must(s.server->AcceptStream(), "accept");
    out.emplace_back(c, d);
  }
  return out;
}

std::pair<ConnPtr, ConnPtr> TLSPair(const testsupport::TestCA& ca,
                                    const testsupport::TestCert& cert) {
  auto [a, b] = TCPPair();
  base::net::TLSConfig cc;
  cc.ServerName = "127.0.0.1";
  cc.RootCAPEM = ca.CertPEM();
  base::net::TLSConfig sc;
  sc.CertPEM = cert.CertPEM;
  sc.KeyPEM = cert.KeyPEM;
  auto client = Must(base::net::TLSClient(a, cc), "tls client");
  auto server = Must(base::net::TLSServer(b, sc), "tls server");
  base::Chan<base::Error> hs(1);
  base::Go("handshake", [server, hs] { hs.Send(server->Handshake(base::Background())); });
  if (base::Error err = client->Handshake(base::Background())) Die("tls handshake", err);
  if (base::Error err = *hs.Recv()) Die("tls handshake", err);
  return {client, server};
}

size_t RSSBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Round trips of a 100-byte request at 1,000 per second; p50 and p99 in microseconds.
std::pair<double, double> Latency(ConnPtr client, ConnPtr server, int requests) {
  base::Go("echo", [server] {
    std::vector<uint8_t> buf(100);
    while (!base::net::ReadFull(*server, buf)) {
      if (server->Write(buf)) return;
    }
  });
  std::vector<uint8_t> req(100, 'q'), resp(100);
  std::vector<double> rtts;
  auto next = Clock::now();
  for (int i = 0; i < requests; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(1);
    auto t0 = Clock::now();
    if (base::Error err = client->Write(req)) Die("latency write", err);
    if (base::Error err = base::net::ReadFull(*client, resp)) Die("latency read", err);
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(rtts.begin(), rtts.end());
  return {rtts[rtts.size() / 2], rtts[rtts.size() * 99 / 100]};
}

// CPU seconds (user and system) of this process, or of its children that have been waited for.
double RusageSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU seconds another process has used so far (in clock ticks, 10 ms here).
double ProcessSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// About the most a client can get from a yamux server: streams * perStream bytes written as
// ready-made data frames of frame bytes from one buffer, round robin over the streams, several
// frames per gathered write, honouring each stream's send window (and nothing else: no copies, no
// queue, no other task on the path). Mbit/s from the first open to the last write's return, as the
// clients are timed (a client whose last writes return once queued ends its clock a little
// earlier); then each stream is ended and the server's end awaited.
double ReadyFrames(const std::string& addr, int streams, uint64_t perStream, size_t frame) {
  auto conn = Must(base::net::Dial("tcp", addr), "dial go peer");
  auto* gather = dynamic_cast<base::net::GatherWriter*>(conn.get());
  if (gather == nullptr) Die("ready frames", base::NewError("no gathered writes"));
  std::mutex mu;
  std::condition_variable more;
  std::vector<uint64_t> window(streams, yamux::kInitialStreamWindow);
  int ended = 0;
  bool failed = false;
  auto id = [](int i) { return static_cast<uint32_t>(2 * i + 1); };
  // The server's window updates, and its ends of the streams after ours.
  std::thread reader([&] {
    std::vector<uint8_t> head(yamux::kHeaderSize), skip(64 * 1024);
    for (;;) {
      if (base::net::ReadFull(*conn, head)) break;
      const yamux::Header h = yamux::DecodeHeader(head.data());
      if (h.type == yamux::kTypeGoAway) break;
      if (h.type == yamux::kTypeData) {
        for (uint32_t left = h.length; left > 0;) {
          const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(skip.size()));
          if (base::net::ReadFull(*conn, std::span(skip).first(n))) break;
          left -= n;
        }
      }
      if (h.type > yamux::kTypeWindowUpdate || h.streamID == 0 || h.streamID % 2 == 0) continue;
      std::lock_guard<std::mutex> lock(mu);
      const size_t i = h.streamID / 2;
      if (i >= window.size()) continue;
      if (h.type == yamux::kTypeWindowUpdate) window[i] += h.length;
      if (h.flags & (yamux::kFlagFIN | yamux::kFlagRST)) ++ended;
      more.notify_all();
      if (ended == streams) return;
    }
    std::lock_guard<std::mutex> lock(mu);
    failed = true;
    more.notify_all();
  });
  const std::vector<uint8_t> payload(frame, 'r');
  std::vector<uint64_t> left(streams, perStream);
  // Headers of one write: each frame's, then its payload from the buffer.
  constexpr size_t kFramesPerWrite = 32;
  std::vector<std::array<uint8_t, yamux::kHeaderSize>> heads(std::max<size_t>(kFramesPerWrite, streams));
  std::vector<std::span<const uint8_t>> parts;
  auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    yamux::EncodeHeader({yamux::kProtoVersion, yamux::kTypeWindowUpdate, yamux::kFlagSYN, id(i), 0},
                        heads[i].data());
    parts.push_back(heads[i]);
  }
  if (base::Error err = gather->WriteGathered(parts)) Die("ready frames", err);
  for (int next = 0;;) {
    parts.clear();
    {
      std::unique_lock<std::mutex> lock(mu);
      more.wait(lock, [&] {
        if (failed) return true;
        for (int i = 0; i < streams; ++i) {
          if (left[i] > 0 && window[i] > 0) return true;
        }
        return false;
      });
      if (failed) Die("ready frames", base::NewError("the server ended the session"));
      // Round robin from where the previous write stopped, a frame a turn.
      for (int skipped = 0; skipped < streams && parts.size() < 2 * kFramesPerWrite;) {
        const int i = next;
        next = (next + 1) % streams;
        const uint64_t n = std::min<uint64_t>({frame, left[i], window[i]});
        if (n == 0) {
          ++skipped;
          continue;
        }
        skipped = 0;
        window[i] -= n, left[i] -= n;
        auto& h = heads[parts.size() / 2];
        yamux::EncodeHeader({yamux::kProtoVersion, yamux::kTypeData, 0, id(i),
                             static_cast<uint32_t>(n)},
                            h.data());
        parts.push_back(h);
        parts.push_back(std::span(payload).first(n));
      }
    }
    if (base::Error err = gather->WriteGathered(parts)) Die("ready frames", err);
    bool done = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (int i = 0; i < streams; ++i) done = done && left[i] == 0;
    }
    if (done) break;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  parts.clear();
  for (int i = 0; i < streams; ++i) {
    yamux::EncodeHeader({yamux::kProtoVersion, yamux::kTypeWindowUpdate, yamux::kFlagFIN, id(i), 0},
                        heads[i].data());
    parts.push_back(heads[i]);
  }
  if (base::Error err = gather->WriteGathered(parts)) Die("ready frames", err);
  {
    std::unique_lock<std::mutex> lock(mu);
    more.wait(lock, [&] { return failed || ended == streams; });
  }
  (void)conn->Close();
  reader.join();
  return static_cast<double>(perStream * streams) * 8 / secs / 1e6;
}

std::string PeersBin() {
  std::string bin = tunnel::transport::yamux::peer::BinDir();
  if (::access((bin + "/yamuxpeer").c_str(), X_OK) == 0) return bin;
#ifdef ZARN_PEERS_DIR
  if (!bench::BuildPeers(bin)) {
    std::fprintf(stderr, "yamux_bench: building the Go peers failed\n");
    std::exit(1);
  }
#endif
  return bin;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  const uint64_t total = mib << 20;
  std::printf("yamux benchmark: %llu MiB per throughput run; load average %s\n",
              static_cast<unsigned long long>(mib), bench::LoadAverage().c_str());

  // Throughput.
  testsupport::TestCA ca;
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && only != "go") {
    testsupport::TestCert cert = ca.Issue({"127.0.0.1"});
    // The connection alone, as the ceiling of what the streams over it can share.
    {
      auto pair = only == "tls" ? TLSPair(ca, cert) : TCPPair();
      std::printf("%s alone, one connection: %.0f MB/s\n", only.c_str(), Throughput({pair}, total));
      (void)pair.first->Close(), (void)pair.second->Close();
    }
    for (int streams : {1, 8}) {
      auto [a, b] = only == "tls" ? TLSPair(ca, cert) : TCPPair();
      Sessions s = MakeSessions(a, b);
      const double mux = Throughput(StreamPairs(s, streams), total);
      std::printf("yamux over %s, %d stream%s: %.0f MB/s\n", only.c_str(), streams,
                  streams == 1 ? "" : "s", mux);
      (void)s.client->Close();
    }
    return 0;
  }
  testsupport::TestCert cert = ca.Issue({"127.0.0.1"});
  bench::Bounds bounds;
  // Interleaved runs: each run measures every subject once, so that a change of the machine's
  // load during the benchmark reaches all of them alike; the shares are taken within a run.
  if (only != "go") {
    struct Figures {
      std::vector<double> direct, overTCP, overTLS, ofDirect, ofAlone;
    } fig[2];
    std::vector<double> alone;
    for (int run = 0; run < runs; ++run) {
      {
        // One TLS connection carrying one copy: the most that streams sharing it can get.
        auto pair = TLSPair(ca, cert);
        alone.push_back(Throughput({pair}, total));
        (void)pair.first->Close(), (void)pair.second->Close();
      }
      for (int i = 0; i < 2; ++i) {
        const int streams = i == 0 ? 1 : 8;
        std::vector<std::pair<ConnPtr, ConnPtr>> direct;
        for (int k = 0; k < streams; ++k) direct.push_back(TCPPair());
        const double tcp = Throughput(direct, total);
        for (auto& [a, b] : direct) (void)a->Close(), (void)b->Close();
        auto [ta, tb] = TCPPair();
        Sessions overTCP = MakeSessions(ta, tb);
        const double muxTCP = Throughput(StreamPairs(overTCP, streams), total);
        (void)overTCP.client->Close();
        auto [la, lb] = TLSPair(ca, cert);
        Sessions overTLS = MakeSessions(la, lb);
        const double muxTLS = Throughput(StreamPairs(overTLS, streams), total);
        (void)overTLS.client->Close();
        fig[i].direct.push_back(tcp);
        fig[i].overTCP.push_back(muxTCP);
        fig[i].overTLS.push_back(muxTLS);
        // Bounded against one direct connection: 8 streams share one by design (eight are info).
        fig[i].ofDirect.push_back(muxTLS / fig[0].direct.back());
        fig[i].ofAlone.push_back(muxTLS / alone.back());
      }
    }
    std::printf("throughput in MB/s, median (min, max) of %d interleaved runs:\n", runs);
    std::printf("  one TLS connection alone:    %s\n", bench::Show(bench::SpreadOf(alone)).c_str());
    for (int i = 0; i < 2; ++i) {
      const char* n = i == 0 ? "1 stream: " : "8 streams:";
      const bench::Spread ofDirect = bench::SpreadOf(fig[i].ofDirect);
      std::printf("  %s direct TCP           %s%s\n", n,
                  bench::Show(bench::SpreadOf(fig[i].direct)).c_str(),
                  i == 0 ? "" : " (eight connections; information only)");
      std::printf("  %s yamux over TCP       %s\n", n,
                  bench::Show(bench::SpreadOf(fig[i].overTCP)).c_str());
      std::printf("  %s TLS + yamux          %s; of direct (one connection) %s, of the TLS "
                  "connection alone %s\n",
                  n, bench::Show(bench::SpreadOf(fig[i].overTLS)).c_str(),
                  bench::Show(ofDirect, "%.2f").c_str(),
                  bench::Show(bench::SpreadOf(fig[i].ofAlone), "%.2f").c_str());
      // Streams that share one TLS connection can get at most what it carries alone.
      bounds.Check(std::string("yamux: TLS + yamux / one TLS connection alone, ") + (i == 0 ? "1 stream" : "8 streams"),
                   bench::SpreadOf(fig[i].ofAlone).median >= 0.60, ">= 0.60");
    }
  }

  // Against the Go peer's sink server: ours and its client, alternating, in two shapes: a few
  // long streams, and many short ones (where opening streams, the first window updates and the
  // first frames' buffers weigh more). Beside the rates, what each client costs: its own CPU, and
  // the server's CPU while it serves that client, per GiB moved.
  {
    PeersBin();
    using tunnel::transport::yamux::peer::GoPeer;
    auto server = Must(GoPeer::Start({"-mode", "server", "-sink", "-max-window", "6291456",
                                      "-stream-events=false"}),
                       "go peer");
    auto listening = server->Wait("listening");
    if (!listening) Die("go peer", base::NewError("no listening line"));
    const std::string addr = listening->Get("addr");
    const int serverPid = server->Pid();
    struct Cost {
      double client = 0, server = 0;  // CPU seconds
    };
    struct Shape {
      int streams;
      uint64_t perStream;
      std::vector<double> ours, theirs, ratio, ready, readyRatio;
      Cost oursCost, theirCost, readyCost;
    };
    std::vector<Shape> shapes(2);
    shapes[0].streams = 4, shapes[0].perStream = std::min<uint64_t>(total, 256 << 20) / 4;
    shapes[1].streams = 8, shapes[1].perStream = 8 << 20;
    const int goRuns = 3 * runs;
    // The server's first session grows its heap (and the collector works hard while the heap is
    // small): a round that came first paid for that, by a third or more of its rate. One session of
    // the first shape's size, unmeasured, takes that cost.
    (void)ReadyFrames(addr, shapes[0].streams, shapes[0].perStream, yamux::kMaxFramePayload);
    for (int run = 0; run < goRuns; ++run) {
      for (Shape& shape : shapes) {
        const int kStreams = shape.streams;
        const uint64_t perStream = shape.perStream;
        const double cpu0 = RusageSeconds(RUSAGE_SELF), server0 = ProcessSeconds(serverPid);
        auto conn = Must(base::net::Dial("tcp", addr), "dial go peer");
        yamux::Config cfg;
        cfg.MaxStreamWindowSize = k6MiB;
        auto s = Must(yamux::Client(conn, cfg), "client");
        // Timed as the Go client times itself: from the first open to the last write's return
        // (its sink streams are closed after the clock stops). Each stream still waits for the
        // server's end after our FIN, outside the timing, so that every run is complete.
        auto start = Clock::now();
        base::WaitGroup wg;
        std::vector<std::shared_ptr<yamux::Stream>> streams(kStreams);
        for (int i = 0; i < kStreams; ++i) {
          wg.Go("sink", [&, i] {
            streams[i] = Must(s->OpenStream(), "open");
            std::vector<uint8_t> buf(16 * 1024, 's');  // the Go client's chunk
            for (uint64_t sent = 0; sent < perStream; sent += buf.size()) {
              if (base::Error err = streams[i]->Write(buf)) Die("write to go peer", err);
            }
          });
        }
        wg.Wait();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        shape.ours.push_back(static_cast<double>(perStream * kStreams) * 8 / secs / 1e6);
        for (auto& st : streams) {
          (void)st->CloseWrite();
          (void)base::net::ReadAll(*st);  // its end follows our FIN once all was read
        }
        (void)s->Close();
        shape.oursCost.client += RusageSeconds(RUSAGE_SELF) - cpu0;
        shape.oursCost.server += ProcessSeconds(serverPid) - server0;

        // The Go client's CPU is its whole process's, start-up included.
        const double children0 = RusageSeconds(RUSAGE_CHILDREN);
        const double server1 = ProcessSeconds(serverPid);
        auto client = Must(GoPeer::Start({"-mode", "client", "-sink", "-connect", addr, "-streams",
                                          std::to_string(kStreams), "-bytes",
                                          std::to_string(perStream), "-max-window", "6291456"}),
                           "go client");
        auto result = client->Wait("result");
        if (!result || result->Get("ok") != "true")
          Die("go client", base::NewError(result ? result->line : "no result"));
        shape.theirs.push_back(std::strtod(result->Get("mbit_per_s").c_str(), nullptr));
        (void)client->Wait();
        shape.theirCost.client += RusageSeconds(RUSAGE_CHILDREN) - children0;
        shape.theirCost.server += ProcessSeconds(serverPid) - server1;
        shape.ratio.push_back(shape.ours.back() / shape.theirs.back());

        const double cpu2 = RusageSeconds(RUSAGE_SELF), server2 = ProcessSeconds(serverPid);
        shape.ready.push_back(ReadyFrames(addr, kStreams, perStream, yamux::kMaxFramePayload));
        shape.readyRatio.push_back(shape.ready.back() / shape.theirs.back());
        shape.readyCost.client += RusageSeconds(RUSAGE_SELF) - cpu2;
        shape.readyCost.server += ProcessSeconds(serverPid) - server2;
      }
    }
    std::printf("against the Go peer's sink server, Mbit/s, median (min, max) of %d alternating "
                "runs; CPU seconds per GiB moved (all runs):\n",
                goRuns);
    for (const Shape& shape : shapes) {
      const std::string name = std::to_string(shape.streams) + " streams x " +
                               std::to_string(shape.perStream >> 20) + " MiB";
      const bench::Spread ratio = bench::SpreadOf(shape.ratio);
      std::printf("  %-20s ours %s, Go client %s; ours/Go %s\n", name.c_str(),
                  bench::Show(bench::SpreadOf(shape.ours)).c_str(),
                  bench::Show(bench::SpreadOf(shape.theirs)).c_str(),
                  bench::Show(ratio, "%.2f").c_str());
      const double gib = static_cast<double>(shape.perStream * shape.streams * goRuns) / (1 << 30);
      std::printf("  %-20s client CPU/GiB ours %.2f, Go %.2f (ours/Go %.2f); the server's CPU/GiB "
                  "under ours %.2f, under Go %.2f (ours/Go %.2f)\n",
                  "", shape.oursCost.client / gib, shape.theirCost.client / gib,
                  shape.oursCost.client / shape.theirCost.client, shape.oursCost.server / gib,
                  shape.theirCost.server / gib, shape.oursCost.server / shape.theirCost.server);
      // Information: what a client of next to no cost gets (see ReadyFrames), and what it costs.
      std::printf("  %-20s the server's ceiling, ready-made frames: %s, / Go %s; its CPU/GiB %.2f "
                  "(the server's %.2f)\n",
                  "", bench::Show(bench::SpreadOf(shape.ready)).c_str(),
                  bench::Show(bench::SpreadOf(shape.readyRatio), "%.2f").c_str(),
                  shape.readyCost.client / gib, shape.readyCost.server / gib);
      bounds.Check("yamux: ours / Go client, " + name, ratio.median >= 1.2, ">= 1.20");
      const double cpu = shape.oursCost.client / shape.theirCost.client;
      bounds.Check("yamux: client CPU per GiB, ours / Go, " + name + " " + bench::Fixed(cpu),
                   cpu <= 0.8, "<= 0.80");
    }
    const bool clean = server->Stop() == 0 && server->Events("protocol_error").empty();
    bounds.Check("yamux: the Go peer saw no protocol error", clean, "none");
  }

  if (only == "go") return bounds.Finish();

  // Latency added by yamux on an open stream, beside a bare relay: a thread per direction that
  // copies between two connections, the one hand-off per direction that a stream's frames take
  // from the session's reader to the stream's.
  {
    auto [a, b] = TCPPair();
    auto [p50, p99] = Latency(a, b, 2000);
    auto [ra, rb] = TCPPair();
    auto [rc, rd] = TCPPair();
    auto copy = [](ConnPtr from, ConnPtr to) {
      base::Go("relay", [from, to] {
        std::vector<uint8_t> buf(16 * 1024);
        for (;;) {
          auto n = from->Read(buf);
          if (!n || to->Write(std::span<const uint8_t>(buf.data(), *n))) return;
        }
      });
    };
    copy(rb, rc);
    copy(rc, rb);
    auto [r50, r99] = Latency(ra, rd, 2000);
    auto [ma, mb] = TCPPair();
    Sessions s = MakeSessions(ma, mb);
    auto pair = StreamPairs(s, 1).front();
    auto [m50, m99] = Latency(pair.first, pair.second, 2000);
    std::printf(
        "100-byte request at 1,000/s: direct TCP p50 %.0f us p99 %.0f us; bare relay p50 %.0f us p99 %.0f us; "
        "yamux p50 %.0f us p99 %.0f us; added p50: relay %.0f us, yamux %.0f us\n",
        p50, p99, r50, r99, m50, m99, r50 - p50, m50 - p50);
    const double ratio = r50 > p50 ? (m50 - p50) / (r50 - p50) : (m50 <= p50 ? 0 : 1e9);
    bounds.Check("yamux: added p50 of a 100-byte request / the bare relay's " + bench::Fixed(ratio), ratio <= 1.2,
                 "<= 1.20");
    for (ConnPtr c : {a, b, ra, rb, rc, rd}) (void)c->Close();
    (void)s.client->Close();
  }

  // Memory with 1,000 open streams that each carried 64 KiB both ways (both ends in this process).
  {
    auto [a, b] = TCPPair();
    Sessions s = MakeSessions(a, b);
    constexpr int kOpen = 1000;
    const size_t before = RSSBytes();
    std::vector<std::shared_ptr<yamux::Stream>> keep;
    auto held = std::make_shared<std::vector<std::shared_ptr<yamux::Stream>>>();
    base::Go("mem-server", [server = s.server, held] {
      std::vector<uint8_t> buf(kChunk);
      for (int i = 0; i < kOpen; ++i) {
        auto st = Must(server->AcceptStream(), "accept");
        if (base::Error err = base::net::ReadFull(*st, buf)) Die("read", err);
        if (base::Error err = st->Write(buf)) Die("write", err);
        held->push_back(st);
      }
    });
    std::vector<uint8_t> buf(kChunk, 'm');
    for (int i = 0; i < kOpen; ++i) {
      auto st = Must(s.client->OpenStream(), "open");
      if (base::Error err = st->Write(buf)) Die("write", err);
      if (base::Error err = base::net::ReadFull(*st, buf)) Die("read", err);
      keep.push_back(st);
    }
    // Signed: memory the earlier parts freed may leave the process meanwhile.
    const double grew = static_cast<double>(RSSBytes()) - static_cast<double>(before);
    std::printf(
        "1,000 open streams after 64 KiB each way: resident memory %+.1f MiB for both ends "
        "(%.1f KiB per stream per end)\n",
        grew / (1 << 20), grew / 1024 / kOpen / 2);
    (void)s.client->Close();
  }
  return bounds.Finish();
}
