/*
 * Throttles byte streams by making them wait on a shared token bucket. Reader and Writer cut their
 * work to the burst size and call WaitN for each piece, and limitedConn joins one of each around a
 * connection, so both directions drain the same bucket. Tokens and their timestamp change only
 * under the mutex, which is not held while sleeping.
 */
#include "tunnel/util/limit/limit.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace tunnel::util::limit {

Limiter::Limiter(double limit, int64_t burst, base::Clock& clock)
    : limit_(limit), burst_(burst), clock_(clock), tokens_(static_cast<double>(burst)),
      last_(clock.Steady()) {}

// Expects the caller to hold mu_ and stores nothing itself. A time before last_ counts as no time
// passed, so tokens are never taken away by it.
double Limiter::advance(base::Duration now) {
  if (now < last_) now = last_;
  double elapsed = (now - last_).Seconds();
  return std::min(static_cast<double>(burst_), tokens_ + elapsed * limit_);
}

base::Error Limiter::WaitN(const base::Context& ctx, int64_t n) {
  if (n <= 0) return {};
  // The bucket never holds more than burst_ tokens, so a larger request could never be covered by
  // a full one.
  if (limit_ > 0 && n > burst_)
    return base::Errorf("rate: Wait(n=%d) exceeds limiter's burst %d", n, burst_);
  // Checked before anything is reserved, so a context that has already ended costs no tokens.
  if (auto err = ctx.Err()) return err;
  base::Duration wait;
  {
    // The lock ends with this block, so other callers can reserve and queue up while this one
    // sleeps.
    std::lock_guard lock(mu_);
    base::Duration now = clock_.Steady();
    tokens_ = advance(now) - static_cast<double>(n);
    last_ = std::max(now, last_);
    if (tokens_ < 0 && limit_ > 0) {
      // The debt divided by the rate gives the delay: at 1024 tokens per second, a balance of -512
      // waits 0.5 s, or 500000000 ns. Rounding up keeps the sleep from ending before the tokens
      // are due.
      wait = base::Duration::FromNanoseconds(static_cast<int64_t>(std::ceil(-tokens_ / limit_ * 1e9)));
    }
  }
  if (wait <= base::Duration()) return {};
  if (auto err = clock_.Sleep(ctx, wait)) {
    std::lock_guard lock(mu_);
    tokens_ = std::min(static_cast<double>(burst_), advance(clock_.Steady()) + static_cast<double>(n));
    return err;
  }
  return {};
}

// With burst equal to the rate, a single step moves at most one second's worth of bytes.
std::shared_ptr<Limiter> NewBandwidthLimiter(int64_t bytesPerSecond, base::Clock& clock) {
  return std::make_shared<Limiter>(static_cast<double>(bytesPerSecond), bytesPerSecond, clock);
}

base::Result<size_t> Reader::Read(std::span<uint8_t> buf) {
  int64_t b = limiter_->Burst();
  if (b <= 0) {
    if (buf.empty()) return size_t{0};
    return std::unexpected(base::Errorf("invalid limiter burst: %d", b));
  }
  // WaitN refuses more than the burst, so the read is shortened first: with a burst of 1024, a
  // 4096-byte buffer receives at most 1024 bytes per call.
  if (buf.size() > static_cast<size_t>(b)) buf = buf.first(static_cast<size_t>(b));
  auto n = r_->Read(buf);
  if (!n) return n;
  if (auto err = limiter_->WaitN(base::Background(), static_cast<int64_t>(*n))) {
    return std::unexpected(err);
  }
  return n;
}

// With a burst of 1024, 2500 bytes leave as 1024, 1024 and 452. An error stops the loop, and
// chunks written before it stay written.
base::Error Writer::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  int64_t b = limiter_->Burst();
  if (b <= 0) return base::Errorf("invalid limiter burst: %d", b);
  while (!data.empty()) {
    auto chunk = data.first(std::min(data.size(), static_cast<size_t>(b)));
    if (auto err = limiter_->WaitN(base::Background(), static_cast<int64_t>(chunk.size()))) {
      return err;
    }
    if (auto err = w_->Write(chunk)) return err;
    data = data.subspan(chunk.size());
  }
  return {};
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<base::net::Reader> r,
                                  std::shared_ptr<Limiter> limiter) {
  return std::make_shared<Reader>(std::move(r), std::move(limiter));
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<base::net::Writer> w,
                                  std::shared_ptr<Limiter> limiter) {
  return std::make_shared<Writer>(std::move(w), std::move(limiter));
}

namespace {

class limitedConn final : public base::net::Conn {
 public:
  // Members are initialised in declaration order, so r_ copies the limiter before w_ moves it
  // away; both end up sharing it.
  limitedConn(std::shared_ptr<base::net::Conn> conn, std::shared_ptr<Limiter> limiter)
      : conn_(conn), r_(conn, limiter), w_(conn, std::move(limiter)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r_.Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return w_.Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  const base::net::Addr& LocalAddr() const override { return conn_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<base::net::Conn> conn_;
  limit::Reader r_;
  limit::Writer w_;
};

}  // namespace

std::shared_ptr<base::net::Conn> WrapConn(std::shared_ptr<base::net::Conn> conn,
                                          std::shared_ptr<Limiter> limiter) {
  return std::make_shared<limitedConn>(std::move(conn), std::move(limiter));
}

}  // namespace tunnel::util::limit
