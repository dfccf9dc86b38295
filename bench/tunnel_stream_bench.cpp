// Tunnel stream throughput over loopback TCP, each figure beside a plain copy in the same run:
// - the join (a relay that splices an accepted and a dialled connection) against a relay of two
//   plain 16 KiB copy loops;
// - the version-1 cipher, the snappy framing and the version-2 record stream, written in 16 KiB
//   writes and read back through their readers, against plain 16 KiB writes.
//
//   bench_tunnel_stream_bench [MiB per run, default 512] [runs, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/util/crypto/crypto.h"
#include "tunnel/util/io/io.h"

namespace {

using ConnPtr = std::shared_ptr<base::net::Conn>;
// The unit of the whole benchmark: the size of each Send write and of PlainCopy's buffer, and the
// multiple that every total has to be.
constexpr size_t kWrite = 16 * 1024;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Also called from the sink and relay threads, so a failure there ends the whole process with
// status 1 instead of leaving main waiting in a join.
[[noreturn]] void Die(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  std::exit(1);
}

std::shared_ptr<base::net::Listener> Listen() {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  if (!l) Die("listen", l.error());
  return *l;
}
std::string AddrOf(const std::shared_ptr<base::net::Listener>& l) { return l->Addr().String(); }
ConnPtr Dial(const std::string& addr) {
  auto c = base::net::Dial("tcp", addr);
  if (!c) Die("dial", c.error());
  return *c;
}
ConnPtr Accept(const std::shared_ptr<base::net::Listener>& l) {
  auto c = l->Accept();
  if (!c) Die("accept", c.error());
  return *c;
}

// One block of pseudo-random bytes, built on first use and shared by all sends. The fixed seed
// makes every run carry the same bytes, and their randomness leaves snappy next to nothing to
// shrink within a block.
const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kWrite);
    std::mt19937 rng(7);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

// Writes whole blocks only, so total must be a multiple of kWrite: a total of 20,000 would put
// 32,768 bytes on the wire and fail the caller's count check.
void Send(base::net::Writer& w, uint64_t total) {
  for (uint64_t sent = 0; sent < total; sent += kWrite) {
    if (base::Error err = w.Write(Payload())) Die("write", err);
  }
}

// The end of the stream arrives as a failed Read, and so does a broken connection. Both just
// return the count so far, which is why callers compare it with what was sent.
uint64_t Drain(base::net::Reader& r) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return got;
    got += *n;
  }
}

// Stops at the first failed read or write, then half-closes the destination so that the end of the
// stream travels on to the next hop. Closing both connections is left to the caller.
void PlainCopy(base::net::Conn& from, base::net::Conn& to) {
  std::vector<uint8_t> buf(kWrite);
  for (;;) {
    auto n = from.Read(buf);
    if (!n) break;
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)to.CloseWrite();
}

// sender -> relay -> sink; MB/s.
double RunRelay(uint64_t total, bool join) {
  // Both listeners exist before any thread starts, so the dials below always have a bound port to
  // reach.
  auto sink_l = Listen();
  auto relay_l = Listen();
  // A plain integer is enough: the sink thread writes it once, and it is read only after
  // sink.join().
  uint64_t received = 0;
  std::thread sink([&] {
    auto c = Accept(sink_l);
    received = Drain(*c);
    (void)c->Close();
  });
  std::thread relay([&] {
    auto in = Accept(relay_l);
    auto out = Dial(AddrOf(sink_l));
    if (join) {
      (void)tunnel::util::io::Join(in, out);
    } else {
      // The sink sends nothing, so this direction carries no bytes and just waits for out to end.
      // It borrows in and out by reference, so it must be joined before they go out of scope.
      std::thread back([&] { PlainCopy(*out, *in); });
      PlainCopy(*in, *out);
      (void)out->Close();
      (void)in->Close();
      back.join();
    }
  });
  auto sender = Dial(AddrOf(relay_l));
  // The sender is already connected here, but the relay may still be accepting and dialling the
  // sink, so that setup can fall inside the measured time.
  const auto start = std::chrono::steady_clock::now();
  Send(*sender, total);
  (void)sender->CloseWrite();
  sink.join();
  // Taken once the sink has read to the end, and before the relay is joined, so the relay's
  // teardown is not counted.
  const auto took = std::chrono::steady_clock::now() - start;
  relay.join();
  (void)sender->Close();
  if (received != total) {
    std::fprintf(stderr, "relay lost data: %llu of %llu\n", (unsigned long long)received,
                 (unsigned long long)total);
    std::exit(1);
  }
  // Decimal megabytes, though the size argument is in MiB: 512 MiB is 536,870,912 bytes, which in
  // 0.5 s gives 1073.7 MB/s.
  return static_cast<double>(total) / Seconds(took) / 1e6;
}

// One stream through a wrapper pair: the writer side wraps the dialled connection, the reader
// side the accepted one. MB/s of plaintext.
using Wrap =
    std::function<std::pair<std::shared_ptr<base::net::Writer>, std::shared_ptr<base::net::Reader>>(
        ConnPtr writer_conn, ConnPtr reader_conn)>;

double RunStream(uint64_t total, const Wrap& wrap) {
  auto l = Listen();
  // Dial can finish before Accept is called because the kernel completes the handshake in the
  // listen queue, so one thread can make both ends.
  auto wc = Dial(AddrOf(l));
  auto rc = Accept(l);
  auto [w, r] = wrap(wc, rc);
  uint64_t received = 0;
  std::thread reader([&, r = r] { received = Drain(*r); });
  const auto start = std::chrono::steady_clock::now();
  // The stream is then ended on the TCP connection, not through the wrapper, so bytes a wrapper
  // still held back would show up as a short count.
  Send(*w, total);
  (void)wc->CloseWrite();
  reader.join();
  const auto took = std::chrono::steady_clock::now() - start;
  (void)wc->Close();
  (void)rc->Close();
  if (received != total) {
    std::fprintf(stderr, "stream lost data: %llu of %llu\n", (unsigned long long)received,
                 (unsigned long long)total);
    std::exit(1);
  }
  return static_cast<double>(total) / Seconds(took) / 1e6;
}

// Resident memory in bytes, from /proc/self/statm.
uint64_t Resident() {
  // The first two fields are total and resident size, counted in pages; 2,560 resident pages of
  // 4096 bytes make 10,485,760 bytes.
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, resident = 0;
  if (f == nullptr || std::fscanf(f, "%llu %llu", &size, &resident) != 2) std::exit(1);
  std::fclose(f);
  return resident * 4096;
}

// Memory that n idle joined connections hold: each join waits in Read on both directions.
double IdleJoinsMB(int n) {
  // Holds the far ends open, so the joins stay idle until the loop below closes them.
  std::vector<std::pair<ConnPtr, ConnPtr>> outer;
  base::WaitGroup wg;
  const uint64_t before = Resident();
  for (int i = 0; i < n; ++i) {
    auto [a, a_peer] = base::net::Pipe();
    auto [b, b_peer] = base::net::Pipe();
    outer.emplace_back(a, b_peer);
    wg.Go("idle-join", [a_peer = a_peer, b = b] { (void)tunnel::util::io::Join(a_peer, b); });
  }
  // Gives the tasks time to start and settle into their reads before memory is sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t during = Resident();
  // Closing both far ends ends the reads of each join, which lets Wait return.
  for (auto& [a, b] : outer) {
    (void)a->Close();
    (void)b->Close();
  }
  wg.Wait();
  return static_cast<double>(during - before) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // A whole MiB is already 64 blocks, so the rounding changes nothing here; it states the multiple
  // that Send depends on.
  const uint64_t total = (mib << 20) / kWrite * kWrite;
  const std::vector<uint8_t> key(32, 9);

  const Wrap plain = [](ConnPtr w, ConnPtr r) {
    return std::pair<std::shared_ptr<base::net::Writer>, std::shared_ptr<base::net::Reader>>(w, r);
  };
  const Wrap v1 = [&](ConnPtr w, ConnPtr r) {
    auto ew = tunnel::util::io::WithEncryption(w, key);
    auto er = tunnel::util::io::WithEncryption(r, key);
    if (!ew || !er) Die("encryption", ew ? er.error() : ew.error());
    return std::pair<std::shared_ptr<base::net::Writer>, std::shared_ptr<base::net::Reader>>(*ew,
                                                                                             *er);
  };
  const Wrap snappy = [](ConnPtr w, ConnPtr r) {
    auto cw = tunnel::util::io::WithCompressionFromPool(w);
    auto cr = tunnel::util::io::WithCompressionFromPool(r);
    return std::pair<std::shared_ptr<base::net::Writer>, std::shared_ptr<base::net::Reader>>(
        cw.Conn, cr.Conn);
  };
  auto aead = [&](std::string alg) {
    // alg is copied because the returned Wrap outlives this call; key is borrowed from main, which
    // outlives them all.
    return Wrap([&, alg](ConnPtr w, ConnPtr r) {
      const std::vector<uint8_t> hash(32, 1);
      // The two ends take opposite roles but share key, algorithm and hash.
      auto client = tunnel::util::crypto::NewAEADCryptoReadWriter(
          w, key, tunnel::util::crypto::AEADRoleClient, alg, hash);
      auto server = tunnel::util::crypto::NewAEADCryptoReadWriter(
          r, key, tunnel::util::crypto::AEADRoleServer, alg, hash);
      if (!client || !server) Die("aead", client ? server.error() : client.error());
      return std::pair<std::shared_ptr<base::net::Writer>, std::shared_ptr<base::net::Reader>>(
          *client, *server);
    });
  };

  double relay_plain = 0, relay_join = 0, s_plain = 0, s_v1 = 0, s_snappy = 0, s_gcm = 0,
         s_chacha = 0;
  // Each round runs every subject once, and the best rate of each is kept.
  for (int i = 0; i < runs; ++i) {
    relay_plain = std::max(relay_plain, RunRelay(total, false));
    relay_join = std::max(relay_join, RunRelay(total, true));
    s_plain = std::max(s_plain, RunStream(total, plain));
    s_v1 = std::max(s_v1, RunStream(total, v1));
    s_snappy = std::max(s_snappy, RunStream(total, snappy));
    s_gcm = std::max(s_gcm, RunStream(total, aead("aes-256-gcm")));
    s_chacha = std::max(s_chacha, RunStream(total, aead("xchacha20-poly1305")));
  }
  // Run last, so memory the streams left resident is already in its baseline.
  const double idle = IdleJoinsMB(1000);
  std::printf("relay, plain 16 KiB copy loops   %9.1f MB/s\n", relay_plain);
  std::printf("relay, join                      %9.1f MB/s  (%.2f of plain)\n", relay_join,
              relay_join / relay_plain);
  std::printf("stream, plain 16 KiB writes      %9.1f MB/s\n", s_plain);
  std::printf("stream, v1 cipher                %9.1f MB/s  (%.2f of plain)\n", s_v1,
              s_v1 / s_plain);
  std::printf("stream, snappy (random data)     %9.1f MB/s  (%.2f of plain)\n", s_snappy,
              s_snappy / s_plain);
  std::printf("stream, aead aes-256-gcm         %9.1f MB/s  (%.2f of plain)\n", s_gcm,
              s_gcm / s_plain);
  std::printf("stream, aead xchacha20-poly1305  %9.1f MB/s  (%.2f of plain)\n", s_chacha,
              s_chacha / s_plain);
  std::printf("1000 idle joins hold              %9.1f MB (both tasks' stacks included)\n", idle);
  return 0;
}
