// A PacketConn that drops, reorders and duplicates the datagrams it sends, from a seed, so that
// a lossy run repeats exactly in what it loses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/net/conn.h"

namespace testsupport {

struct LossOptions {
  double drop = 0;       // share of datagrams never sent
  double reorder = 0;    // share held back and sent after the next one
  double duplicate = 0;  // share sent twice
  uint32_t seed = 1;
};

class LossyPacketConn : public base::net::PacketConn {
 public:
  LossyPacketConn(std::shared_ptr<base::net::PacketConn> inner, LossOptions options);
  base::Result<std::pair<size_t, base::net::AddrPort>> ReadFrom(std::span<uint8_t> buf) override {
    return inner_->ReadFrom(buf);
  }
  base::Error WriteTo(std::span<const uint8_t> data, const base::net::AddrPort& to) override;
  base::Error Close() override { return inner_->Close(); }
  const base::net::Addr& LocalAddr() const override { return inner_->LocalAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  uint64_t Dropped();

 private:
  std::shared_ptr<base::net::PacketConn> inner_;
  LossOptions options_;
  std::mutex mu_;
  std::mt19937 rng_;
  uint64_t dropped_ = 0;
  std::optional<std::pair<std::vector<uint8_t>, base::net::AddrPort>> held_;
};

}  // namespace testsupport
