// A connection that forwards every call to another but offers no non-blocking access, so that
// code which prefers the relay pool takes its threaded path.
#pragma once

#include <memory>

#include "base/net/conn.h"

namespace testsupport {

class BlockingConn : public base::net::Conn {
 public:
  explicit BlockingConn(std::shared_ptr<base::net::Conn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  const base::net::Addr& LocalAddr() const override { return c_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<base::net::Conn> c_;
};

}  // namespace testsupport
