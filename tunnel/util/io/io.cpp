/*
 * Splices two connections so that bytes flow both ways until one side ends, and wraps a connection
 * in the version-1 cipher. Join and JoinAsync first offer the pair to the relay and translate its
 * result with fromRelay; if StartRelay declines, joinOnThreads runs copyStream once for each
 * direction. In and Out are seen from the first connection: In is what was written to it, Out what
 * was read from it. Large copy buffers come from one process-wide pool shared by the thread joins.
 */
#include "tunnel/util/io/io.h"

#include <array>
#include <condition_variable>
#include <optional>
#include <mutex>

#include "base/net/relay.h"
#include "base/sync.h"
#include "tunnel/util/crypto/crypto.h"

namespace tunnel::util::io {

base::Result<std::shared_ptr<base::net::Conn>> WithEncryption(std::shared_ptr<base::net::Conn> rwc,
                                                              base::ByteSpan key) {
  auto rw = crypto::NewCryptoReadWriter(std::move(rwc), key);
  if (!rw) return std::unexpected(rw.error());
  return std::shared_ptr<base::net::Conn>(std::move(*rw));
}

namespace {

constexpr size_t kSmallBuffer = 2 * 1024;
constexpr size_t kLargeBuffer = 64 * 1024;
// Idle large buffers kept for reuse; more are freed when returned.
constexpr size_t kMaxIdleBuffers = 64;

using LargeBuffer = std::array<uint8_t, kLargeBuffer>;

class BufferPool {
 public:
  std::unique_ptr<LargeBuffer> Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto b = std::move(idle_.back());
        idle_.pop_back();
        return b;
      }
    }
    return std::make_unique<LargeBuffer>();
  }
  void Put(std::unique_ptr<LargeBuffer> b) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleBuffers) idle_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<LargeBuffer>> idle_;
};

BufferPool& bufferPool() {
  static auto* pool = new BufferPool();  // never destroyed: tasks may outlive static teardown
  return *pool;
}

// Copies src to dst until either fails or src ends; the count and the failure (none at the end
// of src).
std::pair<int64_t, base::Error> copyStream(base::net::Conn& dst, base::net::Conn& src) {
  std::array<uint8_t, kSmallBuffer> small;
  std::unique_ptr<LargeBuffer> large;
  int64_t count = 0;
  base::Error err;
  for (;;) {
    std::span<uint8_t> buf = large ? std::span<uint8_t>(*large) : std::span<uint8_t>(small);
    auto n = src.Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    if (*n > 0) {
      if (base::Error werr = dst.Write(buf.first(*n))) {
        err = werr;
        break;
      }
      count += static_cast<int64_t>(*n);
    }
    // A full read suggests more is waiting, so the size follows the traffic: a read of 2048 bytes
    // switches to the 64 KiB buffer, one of 65536 keeps it, and one of 65535 gives it back, so the
    // next wait in Read holds only the small one.
    if (*n == buf.size()) {
      if (!large) large = bufferPool().Get();
    } else if (large) {
      // The move leaves large null, which sends the next round back to small and keeps the Put
      // after the loop from returning it twice.
      bufferPool().Put(std::move(large));
    }
  }
  if (large) bufferPool().Put(std::move(large));
  return {count, err};
}

JoinResult fromRelay(const base::net::RelayResult& r) {
  JoinResult res;
  // Join passes c1 as the relay's A and c2 as its B, so B to A is the inbound count.
  res.InCount = r.BToA;
  res.OutCount = r.AToB;
  if (r.BToAErr) res.Errors.push_back(r.BToAErr);
  if (r.AToBErr) res.Errors.push_back(r.AToBErr);
  return res;
}

// Both directions on threads: one on the caller's task, one on a new task.
JoinResult joinOnThreads(std::shared_ptr<base::net::Conn> c1, std::shared_ptr<base::net::Conn> c2) {
  JoinResult res;
  base::Error in_err, out_err;
  auto pipe = [](base::net::Conn& to, base::net::Conn& from, int64_t* count, base::Error* err) {
    std::tie(*count, *err) = copyStream(to, from);
    (void)to.Close();
    (void)from.Close();
  };
  base::WaitGroup wg;
  wg.Go("join", [&] { pipe(*c1, *c2, &res.InCount, &in_err); });
  pipe(*c2, *c1, &res.OutCount, &out_err);
  // The other task writes InCount and in_err without a lock, so neither may be read before this
  // wait.
  wg.Wait();
  if (in_err) res.Errors.push_back(in_err);
  if (out_err) res.Errors.push_back(out_err);
  return res;
}

}  // namespace

JoinResult Join(std::shared_ptr<base::net::Conn> c1, std::shared_ptr<base::net::Conn> c2) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<JoinResult> out;
  bool relayed = base::net::StartRelay(c1, c2, [&](base::net::RelayResult r) {
    // The lock is held through notify_all because mu, cv and out live on the waiting caller's
    // stack: the waiter cannot return and destroy cv during the call.
    std::lock_guard lock(mu);
    out = fromRelay(r);
    cv.notify_all();
  });
  if (!relayed) return joinOnThreads(std::move(c1), std::move(c2));
  std::unique_lock lock(mu);
  // The predicate also covers a relay that finishes before this wait begins.
  cv.wait(lock, [&] { return out.has_value(); });
  return std::move(*out);
}

void JoinAsync(std::shared_ptr<base::net::Conn> c1, std::shared_ptr<base::net::Conn> c2,
               std::function<void(JoinResult)> done) {
  // Shared because two closures need it: the relay callback and, if the relay declines, the
  // fallback task.
  auto shared = std::make_shared<std::function<void(JoinResult)>>(std::move(done));
  if (base::net::StartRelay(c1, c2, [shared](base::net::RelayResult r) { (*shared)(fromRelay(r)); })) {
    return;
  }
  base::Go("join", [c1 = std::move(c1), c2 = std::move(c2), shared]() mutable {
    (*shared)(joinOnThreads(std::move(c1), std::move(c2)));
  });
}

}  // namespace tunnel::util::io
