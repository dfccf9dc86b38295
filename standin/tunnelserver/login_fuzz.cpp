// Whatever a client sends first, the tunnel server answers or closes; it never crashes or hangs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "base/net/addr.h"
#include "base/net/conn.h"
#include "standin/tunnelserver/server.h"

namespace {

// A connection that reads the input, then EOF, and takes every write.
class inputConn final : public base::net::Conn {
 public:
  inputConn(const uint8_t* data, size_t size) : in_(data, data + size) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(base::Error(base::ErrClosed));
    if (off_ == in_.size()) return std::unexpected(base::Error(base::ErrEOF));
    size_t n = std::min(buf.size(), in_.size() - off_);
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    return n;
  }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t>) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  const base::net::Addr& LocalAddr() const override { return addr_; }
  const base::net::Addr& RemoteAddr() const override { return addr_; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::mutex mu_;
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  bool closed_ = false;
  base::net::TCPAddr addr_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<standin::tunnelserver::Server> srv =
      standin::tunnelserver::Server::Start({.token = "fuzz"}).value();
  // A first byte of 0 starts the multiplexer, whose framing has a target of its own; its tasks
  // would only slow this one down.
  if (size > 0 && data[0] == 0) return 0;
  srv->ServeConn(std::make_shared<inputConn>(data, size), {});
  srv->ResetRecords();
  return 0;
}
