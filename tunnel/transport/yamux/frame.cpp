/*
 * Lays out header and payload in one contiguous buffer and recycles such buffers by size.
 * MakeFrame draws from Get when given a pool, and Put takes buffers back for later calls. One
 * mutex guards the spares and their counters.
 */
#include "tunnel/transport/yamux/frame.h"

#include <cstring>

#include "base/format.h"

namespace tunnel::transport::yamux {

std::string Header::String() const {
  return base::Sprintf("Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", version, type, flags,
                       streamID, length);
}

Frame BlockPool::Get(size_t n) {
  int k = 0;
  while (k < kBlockSizes && n > BlockSize(k)) ++k;
  // Only the smallest size can fail the half-full test: BlockSize(0) is 16396, so n up to 8198
  // bypasses the pool, uncounted in gets_.
  if (k == kBlockSizes || n <= BlockSize(k) / 2) return Frame(n);
  Frame f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++gets_;
    if (!spare_[k].empty()) {
      f = std::move(spare_[k].back());
      spare_[k].pop_back();
      spareBytes_ -= BlockSize(k);
    }
  }
  // Put recognises blocks by exact capacity, so reserve the whole block, not just n.
  if (f.capacity() < BlockSize(k)) f.reserve(BlockSize(k));
  f.resize(n);
  return f;
}

void BlockPool::Put(Frame&& f) {
  for (int k = 0; k < kBlockSizes; ++k) {
    if (f.capacity() != BlockSize(k)) continue;
    f.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (spareBytes_ + BlockSize(k) > kSpareBytes) return;
    spareBytes_ += BlockSize(k);
    spare_[k].push_back(std::move(f));
    return;
  }
}

void BlockPool::TrimIfIdle() {
  // Declared before the lock, so the buffers are freed after the mutex is released.
  std::vector<Frame> drop[kBlockSizes];
  std::lock_guard<std::mutex> lock(mu_);
  if (gets_ == getsAtTrim_) {
    for (int k = 0; k < kBlockSizes; ++k) drop[k].swap(spare_[k]);
    spareBytes_ = 0;
  }
  getsAtTrim_ = gets_;
}

Frame MakeFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                std::span<const uint8_t> payload, BlockPool* pool) {
  Frame f = pool ? pool->Get(kHeaderSize + payload.size()) : Frame(kHeaderSize + payload.size());
  // length is independent of payload.size(), so a frame without payload can still carry a value.
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, f.data());
  if (!payload.empty()) std::memcpy(f.data() + kHeaderSize, payload.data(), payload.size());
  return f;
}

}  // namespace tunnel::transport::yamux
