/*
 * Tracks a session's work connections so that a drain can wait for them to end, and classifies
 * failures of the transport below. An admitted connection gets a wrapper whose close removes its
 * entry from a shared, mutex-guarded state. Waiters re-check that state each time its channel is
 * closed and replaced. Connections are closed after the mutex is released, because closing a
 * wrapper takes it again. The wrappers share ownership of the state, so it outlives the tracker
 * while any wrapper remains.
 */
#include "tunnel/client/tracker.h"

#include <vector>

#include "base/strings.h"

namespace tunnel::client {

workConnTracker::workConnTracker() : s_(std::make_shared<State>()) {}

bool workConnTracker::track(const std::shared_ptr<msg::Conn>& conn, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Draining with admitting set still passes, but forced overrides admitting, so nothing gets in
    // after closeAll.
    if ((!s_->draining || s_->admitting) && !s_->forced && !s_->revoked.contains(name)) {
      auto wrapper = std::make_shared<drainingWorkConn>(conn->NetConn(), s_);
      // The key is the wrapper's own address, which its Close erases. The weak pointer leaves
      // ownership with conn, so dropping conn can still destroy the wrapper and remove the entry.
      s_->active.emplace(wrapper.get(),
                         std::make_pair(name, std::weak_ptr<drainingWorkConn>(wrapper)));
      (void)conn->SwapNetConn(wrapper);
      return true;
    }
  }
  (void)conn->Close();
  return false;
}

void workConnTracker::beginDrain(bool admitting) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->draining = true;
  s_->admitting = admitting;
}

void workConnTracker::stopAdmitting() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->admitting = false;
}

bool workConnTracker::isDraining() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->draining;
}

bool workConnTracker::beginLate() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (!s_->draining || !s_->admitting || s_->forced) return false;
  // Each true result needs exactly one endLate: a missing call keeps late above 0, and an extra
  // one takes it below 0, where waitLate's test for 0 fails.
  ++s_->late;
  return true;
}

void workConnTracker::endLate() {
  std::lock_guard<std::mutex> lock(s_->mu);
  --s_->late;
  s_->changed.Close();
  s_->changed = base::Chan<int>();
}

base::Error workConnTracker::wait(const base::Context& ctx) {
  return waitFor(ctx, [](const State& s) { return s.active.empty(); });
}

base::Error workConnTracker::waitLate(const base::Context& ctx) {
  return waitFor(ctx, [](const State& s) { return s.late == 0; });
}

base::Error workConnTracker::waitFor(const base::Context& ctx,
                                     const std::function<bool(const State&)>& done) {
  for (;;) {
    // An ended context wins over both other outcomes, and forced wins over done: after closeAll
    // the answer is ErrClosed even when active is empty.
    if (base::Error err = ctx.Err()) return err;
    base::Chan<int> changed;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->forced) return base::ErrClosed;
      if (done(*s_)) return {};
      // Taken under the same lock as the failed test, so a change made after unlocking closes this
      // very channel and the wakeup is not lost.
      changed = s_->changed;
    }
    // A close between the read above and this wait has closed the channel waited on.
    std::optional<int> ignored;
    if (base::Select(base::OnRecv(changed, &ignored), ctx.Done()) == 1) return ctx.Err();
  }
}

namespace {
void closeEach(const std::vector<std::shared_ptr<drainingWorkConn>>& conns) {
  for (const auto& c : conns) (void)c->Close();
}
}  // namespace

void workConnTracker::closeAll() {
  // Declared outside the locked block so that these references, possibly the last ones, are
  // released after mu is free; the destructor's Close would otherwise deadlock on it.
  std::vector<std::shared_ptr<drainingWorkConn>> snapshot;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->draining = true;
    s_->forced = true;
    for (auto& [ptr, entry] : s_->active) {
      if (auto c = entry.second.lock()) snapshot.push_back(std::move(c));
    }
  }
  closeEach(snapshot);
}

void workConnTracker::closeProxy(const std::string& name) {
  std::vector<std::shared_ptr<drainingWorkConn>> snapshot;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Revoking and collecting under one lock leaves no gap: a concurrent track either is already
    // in active or sees the revocation, which lasts until clearRevocation.
    s_->revoked.insert(name);
    for (auto& [ptr, entry] : s_->active) {
      if (entry.first != name) continue;
      if (auto c = entry.second.lock()) snapshot.push_back(std::move(c));
    }
  }
  closeEach(snapshot);
}

void workConnTracker::clearRevocation(const std::string& name) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->revoked.erase(name);
}

drainingWorkConn::drainingWorkConn(std::shared_ptr<base::net::Conn> conn,
                                   std::shared_ptr<workConnTracker::State> tracker)
    : Conn(std::move(conn)), tracker(std::move(tracker)) {}

// A wrapper dropped without a Close still leaves the tracker.
drainingWorkConn::~drainingWorkConn() { (void)Close(); }

base::Error drainingWorkConn::Close() {
  std::call_once(once, [this] {
    // Runs before mu is taken, so a slow close does not block the tracker. Concurrent callers wait
    // in call_once until err is set.
    err = Conn->Close();
    std::lock_guard<std::mutex> lock(tracker->mu);
    tracker->active.erase(this);
    if (tracker->draining) {
      tracker->changed.Close();
      tracker->changed = base::Chan<int>();
    }
  });
  return err;
}

base::Context drainingWorkConn::Context() const {
  if (auto* c = dynamic_cast<util::net::ContextConn*>(Conn.get())) return c->Context();
  return base::Background();
}

void drainingWorkConn::WithContext(const base::Context& ctx) {
  if (auto* c = dynamic_cast<util::net::ContextConn*>(Conn.get())) c->WithContext(ctx);
}

namespace {
// The multiplexer's reports of a broken session, in the order they are tried.
constexpr std::string_view kMuxFailures[] = {
    "keepalive failed:",
    "aborted stream open ",
    "Invalid protocol version:",
    "received protocol error go away",
    "received internal error go away",
    "received unexpected go away",
};
constexpr std::string_view kMuxErrPrefix = "[ERR] yamux: ";

bool isMuxFailure(std::string_view text) {
  // Tries every occurrence of the prefix, since text may precede it or an earlier one may not
  // match. In "x [ERR] yamux: keepalive failed: t" the prefix is found at 2, and rest starts at 15
  // with a listed phrase.
  for (size_t at = text.find(kMuxErrPrefix); at != std::string_view::npos;
       at = text.find(kMuxErrPrefix, at + 1)) {
    std::string_view rest = text.substr(at + kMuxErrPrefix.size());
    for (std::string_view phrase : kMuxFailures) {
      if (rest.starts_with(phrase)) return true;
    }
  }
  return false;
}
}  // namespace

base::Error muxFailureWriter::Write(std::span<const uint8_t> data) {
  std::string text(
      base::TrimSpace(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  if (isMuxFailure(text)) {
    logger->Warnf("%s", text);
  } else {
    logger->Tracef("%s", text);
  }
  return {};
}

base::Result<size_t> transportErrorConn::Read(std::span<uint8_t> buf) {
  auto n = Conn->Read(buf);
  if (!n) observe("read", n.error());
  return n;
}

base::Error transportErrorConn::Write(std::span<const uint8_t> data) {
  base::Error err = Conn->Write(data);
  observe("write", err);
  return err;
}

base::Result<bool> transportErrorConn::WriteNoWait(std::span<const uint8_t> data) {
  auto* w = dynamic_cast<base::net::NoWaitWriter*>(Conn.get());
  if (w == nullptr) return std::unexpected(base::Error(base::net::ErrWouldBlock));
  base::Result<bool> kept = w->WriteNoWait(data);
  // A would-block result is a normal outcome here; observing it would use up the single report.
  if (!kept && !base::Is(kept.error(), base::net::ErrWouldBlock)) observe("write", kept.error());
  return kept;
}

base::Error transportErrorConn::WriteGathered(std::span<const std::span<const uint8_t>> parts) {
  auto* w = dynamic_cast<base::net::GatherWriter*>(Conn.get());
  if (w == nullptr) return base::net::ErrUnsupported;
  base::Error err = w->WriteGathered(parts);
  observe("write", err);
  return err;
}

base::Error transportErrorConn::Close() {
  // Set before closing, so that reads and writes failing because of this close are not reported.
  closed.store(true);
  return Conn->Close();
}

void transportErrorConn::observe(std::string_view op, const base::Error& err) {
  if (!err || closed.load()) return;
  // Reached only by real failures, so successes never use up the report. The atomic exchange lets
  // one thread through when a read and a write fail together.
  if (once.exchange(true)) return;
  if (report) report(op, err);
}

}  // namespace tunnel::client
