// Feeds arbitrary bytes to a client stream as the frames of a server, in pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net/conn.h"
#include "tunnel/transport/websocket/websocket.h"

namespace {

// Serves data as reads of at most `piece` bytes and swallows writes.
class ScriptConn : public base::net::Conn {
 public:
  ScriptConn(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return std::unexpected(base::Error(base::ErrEOF));
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
  const base::net::Addr& LocalAddr() const override { return addr_; }
  const base::net::Addr& RemoteAddr() const override { return addr_; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
  base::net::TCPAddr addr_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] % 16 + 1;
  const bool client = (data[1] & 1) != 0;
  auto conn = std::make_shared<ScriptConn>(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), piece);
  auto ws = tunnel::transport::websocket::NewConn(conn, client);
  uint8_t buf[7];
  for (int i = 0; i < 100000; ++i) {
    if (!ws->Read(buf)) break;
  }
  return 0;
}
