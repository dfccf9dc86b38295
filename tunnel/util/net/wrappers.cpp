/*
 * Implements the connection wrappers, which pass most calls to a connection they share and change
 * one aspect of it: where addresses and deadlines come from, what the first close does, or which
 * bytes are read first. The handshake guard instead borrows a connection by reference, which must
 * outlive it, and uses its deadline to interrupt blocked calls.
 */
#include "tunnel/util/net/wrappers.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tunnel::util::net {

namespace {

const base::net::TCPAddr& emptyTCPAddr() {
  // Static because callers get a reference, which must stay valid after the return.
  static const base::net::TCPAddr addr;
  return addr;
}

base::Error deadlineNotSupported() {
  return base::MakeError<base::net::OpError>("set", "wrap", "", "",
                                             base::NewError("deadline not supported"));
}

}  // namespace

const base::net::Addr& WrapReadWriteCloserConn::LocalAddr() const {
  return underConn_ ? underConn_->LocalAddr() : emptyTCPAddr();
}

const base::net::Addr& WrapReadWriteCloserConn::RemoteAddr() const {
  if (remoteAddr_) return *remoteAddr_;
  return underConn_ ? underConn_->RemoteAddr() : emptyTCPAddr();
}

base::Error WrapReadWriteCloserConn::SetDeadline(base::Time t) {
  return underConn_ ? underConn_->SetDeadline(t) : deadlineNotSupported();
}
base::Error WrapReadWriteCloserConn::SetReadDeadline(base::Time t) {
  return underConn_ ? underConn_->SetReadDeadline(t) : deadlineNotSupported();
}
base::Error WrapReadWriteCloserConn::SetWriteDeadline(base::Time t) {
  return underConn_ ? underConn_->SetWriteDeadline(t) : deadlineNotSupported();
}

std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(
    std::shared_ptr<base::net::Conn> rwc, std::shared_ptr<base::net::Conn> under_conn) {
  return std::make_shared<WrapReadWriteCloserConn>(std::move(rwc), std::move(under_conn));
}

base::Error CloseNotifyConn::CloseWithError(const base::Error& err) {
  // Only the first caller sees 0. A racing one returns success at once, perhaps before the
  // connection is closed.
  if (closeFlag_.exchange(1) != 0) return {};
  base::Error result = conn_->Close();
  if (closeFn_) closeFn_(err);
  return result;
}

std::shared_ptr<CloseNotifyConn> WrapCloseNotifyConn(std::shared_ptr<base::net::Conn> conn,
                                                     CloseNotifyConn::CloseFn close_fn) {
  return std::make_shared<CloseNotifyConn>(std::move(conn), std::move(close_fn));
}

// With a prefix of 5 bytes and a buffer of 3, calls give 3, 2 and then 0. The lock covers only the
// copy, never a read from the connection.
size_t PrefixConn::takePrefix(std::span<uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (pos_ >= prefix_.size()) return 0;
  size_t n = std::min(buf.size(), prefix_.size() - pos_);
  std::memcpy(buf.data(), prefix_.data() + pos_, n);
  pos_ += n;
  if (pos_ == prefix_.size()) {
    prefix_.clear();
    prefix_.shrink_to_fit();
    pos_ = 0;
  }
  return n;
}

base::Result<size_t> PrefixConn::Read(std::span<uint8_t> buf) {
  // takePrefix would return 0 for an empty buffer, which reads as a used-up prefix and would pass
  // the call on to the connection.
  if (buf.empty()) return size_t{0};
  // Returns a short read and does not top it up, as that could block with bytes already in hand.
  if (size_t n = takePrefix(buf)) return n;
  return conn_->Read(buf);
}

base::Result<size_t> PrefixConn::TryRead(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (size_t n = takePrefix(buf)) return n;
  // Reached through AsPollable, which hands out this object only if the connection is pollable.
  return conn_->AsPollable()->TryRead(buf);
}

HandshakeGuard::HandshakeGuard(const base::Context& ctx, base::net::Conn& conn)
    : ctx_(ctx), conn_(conn), state_(std::make_shared<State>()) {
  state_->conn = &conn;
  // The callback holds the shared state and not the guard, so it may still run while the guard is
  // being destroyed or after; the lock and the null check then keep it off the connection.
  stop_ = base::AfterFunc(ctx, [s = state_] {
    std::lock_guard lock(s->mu);
    if (s->conn != nullptr) (void)s->conn->SetDeadline(base::Time::FromUnix(1, 0));
  });
}

HandshakeGuard::~HandshakeGuard() {
  // True means the callback was stopped before it ran, so the deadline was never touched.
  if (stop_()) return;
  // The context ended: wait for a deadline being set right now, then lift it, so the
  // connection outlives neither the guard's hold on it nor the past deadline.
  {
    std::lock_guard lock(state_->mu);
    state_->conn = nullptr;
  }
  (void)conn_.SetDeadline(base::Time{});
}

base::Error HandshakeGuard::Wrap(base::Error err) const {
  if (!err) return err;
  // Once the context has ended its error wins, whatever made the call fail.
  if (base::Error cerr = ctx_.Err(); cerr) return cerr;
  return err;
}

std::shared_ptr<base::net::Conn> WithPrefix(std::shared_ptr<base::net::Conn> conn, std::string prefix) {
  if (prefix.empty()) return conn;
  return std::make_shared<PrefixConn>(std::move(conn), std::move(prefix));
}

}  // namespace tunnel::util::net
