// Relay throughput: bytes copied both ways through two of our Conns (accepted and dialled), as a
// ratio of the same relay built from plain blocking sockets in the same run. A plain one-hop
// transfer is printed for reference.
//
//   bench_relay_bench [MiB per run, default 1024] [runs, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "bench/loopback.h"
#include "bench/stats.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

// Sends total bytes, then shuts down the write side. That end of stream is what lets the
// receiver's read loop finish, so it is sent after a failed send as well, and the receiver's count
// then shows the shortfall.
void RawSend(int fd, uint64_t total) {
  std::vector<char> buf(kChunk, 'r');
  uint64_t sent = 0;
  while (sent < total) {
    // The min trims the last send so that no more than total goes out. MSG_NOSIGNAL makes a closed
    // peer an error return, where SIGPIPE would kill the process.
    ssize_t n = ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

uint64_t RawDrain(int fd) {
  std::vector<char> buf(kChunk);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  return got;
}

// Copies one direction with plain sockets, then half-closes.
void RawCopy(int from, int to) {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) break;
    // send may take only part of the buffer. If 65536 bytes were read and the first call takes
    // 40000, the next one starts at off 40000 and offers the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

// Copies one direction through our Conns, then half-closes.
void ConnCopy(base::net::Conn& from, base::net::Conn& to) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = from.Read(buf);
    // Read reports the end of the stream as a failed result too, so this one test covers both a
    // normal end and an error. Write takes the whole span or fails, hence no inner loop as in
    // RawCopy.
    if (!n) break;
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
  (void)to.CloseWrite();
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// sender -> relay -> sink, with the relay made of plain sockets or of our Conns.
double RunRelay(uint64_t total, bool ours) {
  uint16_t sink_port = 0;
  int sink_l = bench::RawListen(&sink_port);
  uint64_t received = 0;
  std::thread sink([&] {
    int c = ::accept(sink_l, nullptr, nullptr);
    received = RawDrain(c);
    ::close(c);
  });
  std::thread relay;
  uint16_t relay_port = 0;
  std::shared_ptr<base::net::Listener> our_listener;
  int raw_relay_l = -1;
  if (ours) {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
      std::exit(1);
    }
    our_listener = *l;
    relay_port = static_cast<const base::net::TCPAddr&>(our_listener->Addr()).AddrPort().Port();
    // The relay is already listening when its thread starts, so the sender's dial below can
    // connect before Accept has run. sink_port is captured by value, and the listener by
    // reference, which holds because relay is joined before this function returns.
    relay = std::thread([&, sink_port] {
      auto in = our_listener->Accept();
      auto out = base::net::Dial("tcp", "127.0.0.1:" + std::to_string(sink_port));
      if (!in || !out) std::exit(1);
      // No payload flows back from the sink. This direction is still copied, so that the relay
      // does its work both ways and the sink's close reaches the sender.
      std::thread back([&] { ConnCopy(**out, **in); });
      ConnCopy(**in, **out);
      back.join();
      (void)(*in)->Close();
      (void)(*out)->Close();
    });
  } else {
    raw_relay_l = bench::RawListen(&relay_port);
    relay = std::thread([&, sink_port] {
      int in = ::accept(raw_relay_l, nullptr, nullptr);
      int one = 1;
      ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int out = bench::RawDial(sink_port, true);
      std::thread back([&] { RawCopy(out, in); });
      RawCopy(in, out);
      back.join();
      ::close(in);
      ::close(out);
    });
  }
  int sender = bench::RawDial(relay_port, true);
  auto start = std::chrono::steady_clock::now();
  RawSend(sender, total);
  // The clock stops once the sink has seen the end of the stream, so bytes still sitting in socket
  // buffers are not counted as delivered early. The join also makes received readable here without
  // a lock. Taking down the relay comes after the measurement.
  sink.join();
  auto took = std::chrono::steady_clock::now() - start;
  relay.join();
  ::close(sender);
  ::close(sink_l);
  if (raw_relay_l >= 0) ::close(raw_relay_l);
  // The rate below is computed from total, so it holds only if every byte arrived.
  if (received != total) {
    std::fprintf(stderr, "relay lost data: %llu of %llu bytes\n",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
    std::exit(1);
  }
  return static_cast<double>(total) / Seconds(took) / (1 << 20);
}

// One connection with no relay between, timed the same way as RunRelay, from the first send until
// the sink has drained. The rate uses the bytes that arrived.
double RunDirect(uint64_t total) {
  uint16_t port = 0;
  int l = bench::RawListen(&port);
  uint64_t received = 0;
  std::thread sink([&] {
    int c = ::accept(l, nullptr, nullptr);
    received = RawDrain(c);
    ::close(c);
  });
  int s = bench::RawDial(port, true);
  auto start = std::chrono::steady_clock::now();
  RawSend(s, total);
  sink.join();
  auto took = std::chrono::steady_clock::now() - start;
  ::close(s);
  ::close(l);
  return static_cast<double>(received) / Seconds(took) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // At least one run, since text that is not a number gives 0 from atoi and the medians need a
  // sample.
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  uint64_t total = mib << 20;
  std::vector<double> direct, plain, ours;
  // Interleaved, each in turn first.
  for (int i = 0; i < runs; i++) {
    for (int k = 0; k < 3; ++k) {
      // Rotates the order by round: direct, plain, ours for i = 0, then plain, ours, direct, then
      // ours, direct, plain. No variant always runs on a machine that the same predecessor has
      // just warmed up.
      switch ((i + k) % 3) {
        case 0:
          direct.push_back(RunDirect(total));
          break;
        case 1:
          plain.push_back(RunRelay(total, false));
          break;
        case 2:
          ours.push_back(RunRelay(total, true));
          break;
      }
    }
  }
  const bench::Spread d = bench::SpreadOf(direct), p = bench::SpreadOf(plain),
                      o = bench::SpreadOf(ours);
  std::printf("relay of %llu MiB, %d interleaved runs, MiB/s median (min, max):\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("  direct loopback TCP (one hop):     %s\n", bench::Show(d).c_str());
  std::printf("  relay with plain blocking sockets: %s\n", bench::Show(p).c_str());
  std::printf("  relay through two net::Conns:      %s\n", bench::Show(o).c_str());
  // A ratio of the two medians, not a median of per-round ratios. With medians of 1500 and 2000
  // MiB/s it is 0.75, which misses the 0.80 bound. The figure against the direct transfer is only
  // printed, and the outcome of the bound becomes the exit status.
  const double ratio = o.median / p.median;
  std::printf("  relay vs one-hop direct: %.2f\n", o.median / d.median);
  bench::Bounds bounds;
  bounds.Check("relay: net::Conn / plain = " + bench::Fixed(ratio), ratio >= 0.8, ">= 0.80");
  return bounds.Finish();
}
