// Bandwidth limits: a token bucket (one token is one byte) and the reader and writer that draw
// on it, so that every work connection of a proxy shares one budget in both directions.
//
//   auto lim = limit::NewBandwidthLimiter(1024);          // 1 KiB/s, bucket full
//   limit::Writer w(conn, lim);                          // writes in steps of at most 1 KiB
//   auto limited = limit::WrapConn(conn, lim);           // both directions limited
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace tunnel::util::limit {

// A token bucket that refills at Limit tokens per second up to Burst tokens. Waits reserve their
// tokens at once, so the bucket may go negative and later waits queue behind earlier ones: a
// full bucket of 10 lets 10 tokens go at once, the next 10 after 1 s and the next 5 after 0.5 s
// more. Safe for concurrent use.
class Limiter {
 public:
  Limiter(double limit, int64_t burst, base::Clock& clock = base::RealClock());

  double Limit() const { return limit_; }
  int64_t Burst() const { return burst_; }

  // Reserves n tokens and sleeps until they are due. More than Burst tokens (with a positive
  // limit) fails at once: "rate: Wait(n=%d) exceeds limiter's burst %d". When ctx ends first,
  // the reservation is given back and ctx's error returned.
  base::Error WaitN(const base::Context& ctx, int64_t n);

 private:
  // Tokens as of now (without a reservation).
  double advance(base::Duration now);

  const double limit_;
  const int64_t burst_;
  base::Clock& clock_;
  std::mutex mu_;
  double tokens_;
  base::Duration last_;
};

// A limiter of bytesPerSecond bytes per second with a burst of the same size and a full bucket.
std::shared_ptr<Limiter> NewBandwidthLimiter(int64_t bytesPerSecond,
                                             base::Clock& clock = base::RealClock());

// Reads at most Burst bytes at a time and pays for them after they arrived.
class Reader : public base::net::Reader {
 public:
  Reader(std::shared_ptr<base::net::Reader> r, std::shared_ptr<Limiter> limiter)
      : r_(std::move(r)), limiter_(std::move(limiter)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<base::net::Reader> r_;
  std::shared_ptr<Limiter> limiter_;
};

// Writes in chunks of at most Burst bytes and pays for each before it leaves.
class Writer : public base::net::Writer {
 public:
  Writer(std::shared_ptr<base::net::Writer> w, std::shared_ptr<Limiter> limiter)
      : w_(std::move(w)), limiter_(std::move(limiter)) {}
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override;

 private:
  std::shared_ptr<base::net::Writer> w_;
  std::shared_ptr<Limiter> limiter_;
};

std::shared_ptr<Reader> NewReader(std::shared_ptr<base::net::Reader> r,
                                  std::shared_ptr<Limiter> limiter);
std::shared_ptr<Writer> NewWriter(std::shared_ptr<base::net::Writer> w,
                                  std::shared_ptr<Limiter> limiter);

// conn read through a Reader and written through a Writer on one limiter; closing it closes
// conn, and addresses, deadlines and half-close are conn's.
std::shared_ptr<base::net::Conn> WrapConn(std::shared_ptr<base::net::Conn> conn,
                                          std::shared_ptr<Limiter> limiter);

}  // namespace tunnel::util::limit
