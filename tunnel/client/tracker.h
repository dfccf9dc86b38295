// Work connections of a control session and the multiplexer's connection-level helpers:
//   - workConnTracker knows every live work connection and the proxy it serves, refuses new ones
//     while the session drains (past its admitting phase), after it was closed, or for proxies
//     whose connections were revoked, closes all of them or one proxy's, and lets a drain wait
//     until none is left;
//   - muxFailureWriter takes the multiplexer's diagnostic lines and raises those that report a
//     broken session to warn level;
//   - transportErrorConn reports the first read or write failure of the connection under the
//     multiplexer, once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/util/net/conn.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::client {

class drainingWorkConn;

// Lock order: a control's update lock, then mu. No network operation runs under mu.
class workConnTracker {
 public:
  workConnTracker();

  // Admits conn for the proxy name, putting a drainingWorkConn in place of its network
  // connection so that every later close goes through the tracker; or closes it and answers
  // false while draining, once closed, or when the name is revoked.
  bool track(const std::shared_ptr<msg::Conn>& conn, const std::string& name);
  // Draining: admitting still lets new connections in (those the server sent before it read
  // the withdrawal), until stopAdmitting.
  void beginDrain(bool admitting = false);
  void stopAdmitting();
  // A work connection asked for while admitting: counted (true) from the request until
  // endLate, when it was tracked or failed.
  bool beginLate();
  void endLate();
  // Waits until no connection asked for while admitting is still on its way, or ctx ends.
  base::Error waitLate(const base::Context& ctx);
  bool isDraining();
  // Waits until no tracked connection is left: none at once when nothing is tracked, the
  // closed-connection error after closeAll, the context's error when it ends first. Closes
  // wake waiters only while draining, so call it after beginDrain.
  base::Error wait(const base::Context& ctx);
  // Sets draining and forced and closes every tracked connection.
  void closeAll();
  // Revokes name and closes its tracked connections.
  void closeProxy(const std::string& name);
  void clearRevocation(const std::string& name);

  struct State {
    std::mutex mu;
    std::unordered_map<drainingWorkConn*, std::pair<std::string, std::weak_ptr<drainingWorkConn>>>
        active;
    std::set<std::string, std::less<>> revoked;
    // Closed, and replaced, whenever a tracked connection ends during a drain.
    base::Chan<int> changed;
    bool draining = false;
    bool admitting = false;
    int late = 0;
    bool forced = false;
  };

 private:
  // Waits until done(state) holds under mu (ErrClosed once closed), or ctx ends.
  base::Error waitFor(const base::Context& ctx, const std::function<bool(const State&)>& done);

  std::shared_ptr<State> s_;
};

// A tracked work connection: its first Close closes the connection and leaves the tracker.
class drainingWorkConn final : public base::net::Conn, public util::net::ContextConn {
 public:
  drainingWorkConn(std::shared_ptr<base::net::Conn> conn,
                   std::shared_ptr<workConnTracker::State> tracker);
  ~drainingWorkConn() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return Conn->Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return Conn->Write(data); }
  // The first call closes the connection; every call returns that result.
  base::Error Close() override;
  base::Error CloseWrite() override { return Conn->CloseWrite(); }
  base::Error SetUnsentLimit(size_t bytes) override { return Conn->SetUnsentLimit(bytes); }
  // Non-blocking reads and writes go to the connection; closes still come here.
  base::net::Pollable* AsPollable() override { return Conn->AsPollable(); }
  const base::net::Addr& LocalAddr() const override { return Conn->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return Conn->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return Conn->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return Conn->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return Conn->SetWriteDeadline(t); }
  // The wrapped connection's context when it carries one; otherwise a background context.
  base::Context Context() const override;
  // Hands ctx to the wrapped connection when it carries a context; otherwise does nothing.
  void WithContext(const base::Context& ctx) override;

  const std::shared_ptr<base::net::Conn> Conn;

 private:
  std::shared_ptr<workConnTracker::State> tracker;
  std::once_flag once;
  base::Error err;
};

// The multiplexer's log output: a line that reports a broken session is logged at warn level,
// any other at trace level. Every write succeeds.
class muxFailureWriter final : public base::net::Writer {
 public:
  explicit muxFailureWriter(std::shared_ptr<util::xlog::Logger> logger)
      : logger(std::move(logger)) {}
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override;

 private:
  std::shared_ptr<util::xlog::Logger> logger;
};

// Reports the first read or write failure of the connection (operation "read" or "write"),
// unless it follows this wrapper's own Close.
class transportErrorConn final : public base::net::Conn,
                                 public base::net::NoWaitWriter,
                                 public base::net::GatherWriter,
                                 public base::net::ReadAwaiter {
 public:
  using ReportFunc = std::function<void(std::string_view op, const base::Error& err)>;
  transportErrorConn(std::shared_ptr<base::net::Conn> conn, ReportFunc report)
      : Conn(std::move(conn)), report(std::move(report)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override;
  // The connection's, when it has them (ErrWouldBlock otherwise).
  base::Result<bool> WriteNoWait(std::span<const uint8_t> data) override;
  // The connection's, when it has them (ErrUnsupported, writing nothing, otherwise).
  base::Error WriteGathered(std::span<const std::span<const uint8_t>> parts) override;
  base::Error Close() override;
  base::Error CloseWrite() override { return Conn->CloseWrite(); }
  base::Error SetUnsentLimit(size_t bytes) override { return Conn->SetUnsentLimit(bytes); }
  // Non-blocking reads and writes go to the connection; closes still come here.
  base::net::Pollable* AsPollable() override { return Conn->AsPollable(); }
  // The connection's wait for its next bytes (a TLS connection's), when it has one.
  bool AwaitReadable(std::function<void()> ready) override {
    auto* below = dynamic_cast<base::net::ReadAwaiter*>(Conn.get());
    return below != nullptr && below->AwaitReadable(std::move(ready));
  }
  bool WaitReadable(base::Duration d) override {
    auto* below = dynamic_cast<base::net::ReadAwaiter*>(Conn.get());
    return below != nullptr && below->WaitReadable(d);
  }
  const base::net::Addr& LocalAddr() const override { return Conn->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return Conn->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return Conn->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return Conn->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return Conn->SetWriteDeadline(t); }

  const std::shared_ptr<base::net::Conn> Conn;

 private:
  void observe(std::string_view op, const base::Error& err);

  ReportFunc report;
  std::atomic<bool> once{false};
  std::atomic<bool> closed{false};
};

}  // namespace tunnel::client
