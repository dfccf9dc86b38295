// A QUIC listener fed arbitrary datagrams from one peer never crashes, hangs or leaks. The input
// is a list of datagrams, each a two-byte big-endian length and that many bytes; when the first
// byte of the input is odd, a genuine client Initial (made once by our own dialer) goes first,
// so that later datagrams reach a connection in its handshake.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "testsupport/test_ca.h"
#include "tunnel/transport/quic/quic.h"

namespace {

namespace quic = tunnel::transport::quic;

const base::net::AddrPort kPeer = *base::net::ParseAddrPort("127.0.0.1:40000");
const base::net::AddrPort kSelf = *base::net::ParseAddrPort("127.0.0.1:4433");

// A packet connection that reads the queued datagrams, then blocks until closed; what is written
// is counted and, when asked, kept.
class feedConn final : public base::net::PacketConn {
 public:
  explicit feedConn(std::deque<std::vector<uint8_t>> in, bool keep = false)
      : in_(std::move(in)), keep_(keep), addr_(kSelf) {}
  base::Result<std::pair<size_t, base::net::AddrPort>> ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    if (in_.empty()) {
      drained_ = true;
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) return std::unexpected(base::Error(base::ErrClosed));
    std::vector<uint8_t> d = std::move(in_.front());
    in_.pop_front();
    const size_t n = std::min(buf.size(), d.size());
    std::copy_n(d.begin(), n, buf.begin());
    return std::pair{n, kPeer};
  }
  base::Error WriteTo(std::span<const uint8_t> data, const base::net::AddrPort&) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
    ++written_;
    if (keep_) kept_.emplace_back(data.begin(), data.end());
    cv_.notify_all();
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  const base::net::Addr& LocalAddr() const override { return addr_; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

  // Waits until every datagram has been read and, with want_write, one datagram written (at most
  // a second for that).
  void WaitDrained(bool want_write) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return drained_ || closed_; });
    if (want_write) cv_.wait_for(lock, std::chrono::seconds(1), [&] { return written_ > 0 || closed_; });
  }
  std::vector<uint8_t> FirstWritten() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !kept_.empty(); });
    return kept_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  bool keep_;
  bool drained_ = false, closed_ = false;
  size_t written_ = 0;
  std::vector<std::vector<uint8_t>> kept_;
  base::net::UDPAddr addr_;
};

struct Setup {
  testsupport::TestCA ca{"quic fuzz CA"};
  testsupport::TestCert leaf = ca.Issue({"127.0.0.1"});
  base::net::TLSConfig server;
  std::vector<uint8_t> initial;

  Setup() {
    server.CertPEM = leaf.CertPEM;
    server.KeyPEM = leaf.KeyPEM;
    // Our dialer's first datagram, taken from a dial that gets no answer.
    base::net::TLSConfig client;
    client.RootCAPEM = ca.CertPEM();
    client.ServerName = "127.0.0.1";
    auto pc = std::make_shared<feedConn>(std::deque<std::vector<uint8_t>>{}, true);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread dial([&, ctx = ctx] { (void)quic::DialPacketConn(ctx, pc, kSelf, client, quic::Config{}); });
    initial = pc->FirstWritten();
    cancel();
    dial.join();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  if (size == 0) return 0;
  std::deque<std::vector<uint8_t>> in;
  const bool genuine = (data[0] & 1) != 0;
  if (genuine) in.push_back(setup->initial);
  // At most 32 datagrams, so that one input cannot start an unbounded number of handshakes.
  for (size_t at = 1; at + 2 <= size && in.size() < 32;) {
    const size_t len = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    in.emplace_back(data + at + 2, data + at + 2 + len);
    at += 2 + len;
  }
  auto pc = std::make_shared<feedConn>(std::move(in));
  auto ln = quic::Listen(pc, setup->server, quic::Config{});
  if (!ln) return 0;
  pc->WaitDrained(genuine);
  (void)(*ln)->Close();
  return 0;
}
