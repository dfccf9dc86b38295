/*
 * Each datagram is dropped, held back, or sent once or twice, as rolls of one seeded generator
 * decide under one lock.
 */
#include "testsupport/lossy_packet_conn.h"

namespace testsupport {

LossyPacketConn::LossyPacketConn(std::shared_ptr<base::net::PacketConn> inner, LossOptions options)
    : inner_(std::move(inner)), options_(options), rng_(options.seed) {}

uint64_t LossyPacketConn::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

base::Error LossyPacketConn::WriteTo(std::span<const uint8_t> data, const base::net::AddrPort& to) {
  std::lock_guard lock(mu_);
  std::uniform_real_distribution<double> roll(0, 1);
  if (roll(rng_) < options_.drop) {
    ++dropped_;
    return {};
  }
  // While one datagram is held this roll is skipped, so the next one not dropped releases it: A
  // held, then B, sends B, A.
  if (!held_ && roll(rng_) < options_.reorder) {
    held_.emplace(std::vector<uint8_t>(data.begin(), data.end()), to);
    return {};
  }
  base::Error err = inner_->WriteTo(data, to);
  if (!err && roll(rng_) < options_.duplicate) err = inner_->WriteTo(data, to);
  if (held_) {
    auto held = std::move(*held_);
    held_.reset();
    if (!err) err = inner_->WriteTo(held.first, held.second);
  }
  return err;
}

}  // namespace testsupport
