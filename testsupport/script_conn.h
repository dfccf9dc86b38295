// A connection that reads a fixed script in pieces and keeps what is written to it: for feeding
// a protocol reader arbitrary bytes (fuzz targets, parser tests) without sockets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/net/addr.h"
#include "base/net/conn.h"

namespace testsupport {

class ScriptConn : public base::net::Conn {
 public:
  // Each read returns at most the next of pieces (cycling through them; 0 counts as 1), then
  // ErrEOF at the end of data.
  ScriptConn(std::string data, std::vector<size_t> pieces) : data_(std::move(data)), pieces_(std::move(pieces)) {}
  explicit ScriptConn(std::string data) : ScriptConn(std::move(data), {SIZE_MAX}) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return std::unexpected(base::Error(base::ErrEOF));
    size_t piece = pieces_.empty() ? SIZE_MAX : std::max<size_t>(1, pieces_[next_++ % pieces_.size()]);
    size_t n = std::min({buf.size(), piece, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  base::Error Close() override { return {}; }
  const base::net::Addr& LocalAddr() const override { return addr_; }
  const base::net::Addr& RemoteAddr() const override { return addr_; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }

  std::string written;

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0;
  size_t next_ = 0;
  base::net::TCPAddr addr_;
};

}  // namespace testsupport
