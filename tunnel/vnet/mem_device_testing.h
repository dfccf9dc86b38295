// An in-memory batch device for tests of the virtual network and its users.
#pragma once

#include <atomic>
#include <vector>

#include "base/sync.h"
#include "tunnel/vnet/controller.h"

namespace tunnel::vnet {

// A device fed batches by a test, which records what is written to it (batches of up to 4, MTU
// 1500).
class MemDevice final : public BatchDevice {
 public:
  base::Chan<std::vector<std::vector<uint8_t>>> batches{64};
  base::Chan<std::vector<uint8_t>> written{64};
  std::atomic<int> reads{0};

  base::Error Close() override {
    batches.Close();
    return {};
  }
  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) override {
    auto b = batches.Recv();
    if (!b) return std::unexpected(base::Error(base::ErrClosed));
    ++reads;
    size_t i = 0;
    for (; i < b->size() && i < bufs.size(); ++i) {
      std::copy((*b)[i].begin(), (*b)[i].end(), bufs[i].begin() + static_cast<long>(offset));
      sizes[i] = (*b)[i].size();
    }
    return i;
  }
  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (const auto& b : bufs) (void)written.TrySend(std::vector<uint8_t>(b.begin() + static_cast<long>(offset), b.end()));
    return bufs.size();
  }
  base::Result<int> MTU() override { return 1500; }
  size_t BatchSize() override { return 4; }
};

// A controller of address over a new MemDevice, opened; its Run is left to the caller.
inline std::shared_ptr<Controller> NewMemController(const std::string& address, std::shared_ptr<MemDevice> mem) {
  auto c = std::make_shared<Controller>(address, [mem](const base::Context&, std::string_view) {
    return base::Result<std::shared_ptr<TunDevice>>(WrapBatchDevice(mem));
  });
  (void)c->Init();
  return c;
}

}  // namespace tunnel::vnet
