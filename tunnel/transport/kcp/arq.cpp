/*
 * Carries an ordered, reliable byte stream over datagrams in the manner of KCP. Send cuts bytes
 * into snd_queue_; Flush numbers what the window allows, moves it to snd_buf_ and emits it through
 * buffer_ to output_, where it stays until acknowledged. Input applies acknowledgements to
 * snd_buf_ and sorts arriving data through rcv_buf_ into rcv_queue_, which Read drains. Update
 * supplies the clock and must run first, because Flush does nothing before it and Input measures
 * round trips against the time it last stored. No lock is taken, so callers must not overlap
 * calls.
 */
#include "tunnel/transport/kcp/arq.h"

#include <algorithm>
#include <cstring>

namespace tunnel::transport::kcp {
namespace {

// In milliseconds: the ceiling of the retransmission timeout, then the first and the longest wait
// between window probes.
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
// Bits of probe_: ask for the peer's window, and announce our own. Flush sends what is set and
// clears both.
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;

// Signed distance between wrapping 32-bit counters: Diff(2, 0xfffffffe) is 4. It orders correctly
// only while the two are less than 2^31 apart, so plain < must not replace it.
int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// The header is little-endian and 24 bytes long; Input reads the same offsets, so both must change
// together.
void EncodeSegment(const Segment& seg, std::vector<uint8_t>& out) {
  Put32(out, seg.conv);
  out.push_back(seg.cmd);
  out.push_back(seg.frg);
  Put16(out, seg.wnd);
  Put32(out, seg.ts);
  Put32(out, seg.sn);
  Put32(out, seg.una);
  Put32(out, static_cast<uint32_t>(seg.data.size()));
  out.insert(out.end(), seg.data.begin(), seg.data.end());
}

Arq::Arq(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {}

// mss_ is the payload that fits in one datagram beside a header; mtu must be larger than the
// header.
void Arq::SetMtu(size_t mtu) {
  mtu_ = mtu;
  mss_ = mtu - kHeaderSize;
}

void Arq::SetNoDelay(bool nodelay, uint32_t interval_ms, uint32_t resend, bool no_cwnd) {
  nodelay_ = nodelay;
  rx_minrto_ = nodelay ? 30 : 100;
  // A resend of 0 turns fast resends off; see the threshold in Flush.
  interval_ = std::clamp<uint32_t>(interval_ms, 10, 5000);
  fastresend_ = resend;
  nocwnd_ = no_cwnd;
}

void Arq::SetWindows(uint32_t snd, uint32_t rcv) {
  if (snd > 0) snd_wnd_ = snd;
  if (rcv > 0) rcv_wnd_ = rcv;
}

void Arq::Send(std::span<const uint8_t> data) {
  // In stream mode new bytes first fill the last queued segment, which has no number yet and was
  // never sent. With an mss_ of 1000 and 900 bytes queued, 250 new bytes split into 100 here and
  // 150 in a new segment.
  if (stream_ && !snd_queue_.empty()) {
    Segment& last = snd_queue_.back();
    // The inner min keeps room at 0 when the segment is longer than mss_, as after a lowered MTU.
    size_t room = mss_ - std::min(mss_, last.data.size());
    size_t n = std::min(room, data.size());
    last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    data = data.subspan(n);
  }
  while (!data.empty()) {
    size_t n = std::min(mss_, data.size());
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(n);
  }
}

// Releases the unbroken run at the front. With rcv_nxt_ 5 and 5, 6, 8 buffered, 5 and 6 move and 8
// waits for 7. Reading and new data can both unblock it, so both call it.
void Arq::MoveToQueue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

size_t Arq::Read(std::span<uint8_t> buf) {
  bool recover = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (n < buf.size() && !rcv_queue_.empty()) {
    Segment& seg = rcv_queue_.front();
    size_t take = std::min(buf.size() - n, seg.data.size() - read_off_);
    std::memcpy(buf.data() + n, seg.data.data() + read_off_, take);
    n += take;
    read_off_ += take;
    // A partly read segment stays in front, with read_off_ marking the next byte, and still takes
    // a place in the window.
    if (read_off_ == seg.data.size()) {
      rcv_queue_.pop_front();
      read_off_ = 0;
    }
  }
  // Must precede the window test below, since the segments it moves may fill the queue again.
  MoveToQueue();
  // The window reopened: tell the peer at once rather than wait for its probe.
  if (recover && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

// The oldest unacknowledged number, or snd_nxt_ when nothing is in flight. It must follow every
// removal from snd_buf_.
void Arq::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

// Smooths the round trip and its variation. A first sample of 100 gives 100 and 50; a second of
// 140 gives 105 and 47, so the timeout is 105 + 188 = 293 before clamping, if interval_ is not
// above 188.
void Arq::UpdateAck(int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = std::abs(rtt - rx_srtt_);
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    // At least 1, because 0 means that no sample has been taken.
    rx_srtt_ = std::max(1, (7 * rx_srtt_ + rtt) / 8);
  }
  int32_t rto = rx_srtt_ + std::max<int32_t>(static_cast<int32_t>(interval_), 4 * rx_rttval_);
  rx_rto_ = std::clamp<int32_t>(rto, rx_minrto_, kRtoMax);
}

void Arq::ParseAck(uint32_t sn) {
  // Ignores numbers already acknowledged or never sent.
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      break;
    }
    if (Diff(sn, it->sn) < 0) break;
  }
}

// una is the next number the peer expects, so everything before it has arrived, but not una
// itself.
void Arq::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void Arq::ParseFastack(uint32_t sn, uint32_t /*ts*/) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  // Counts segments passed over by a later acknowledgement. Input calls this once per datagram, so
  // acknowledgements of 5 and 6 arriving together count once against a missing 4.
  for (Segment& seg : snd_buf_) {
    if (Diff(sn, seg.sn) < 0) break;
    if (sn != seg.sn) ++seg.fastack;
  }
}

void Arq::ParseData(Segment seg) {
  uint32_t sn = seg.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  auto it = rcv_buf_.end();
  bool repeat = false;
  // Searches from the back for the insertion point. With 5, 7, 9 buffered, 8 passes 9, stops at 7
  // and goes in between; an equal number is a repeat and is dropped.
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (Diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) rcv_buf_.insert(it, std::move(seg));
  MoveToQueue();
}

bool Arq::Input(std::span<const uint8_t> data) {
  uint32_t prev_una = snd_una_;
  bool got_ack = false;
  uint32_t max_ack = 0, latest_ts = 0;
  if (data.size() < kHeaderSize) {
    ++counters_.dropped;
    return false;
  }
  while (data.size() >= kHeaderSize) {
    const uint8_t* p = data.data();
    Segment seg;
    seg.conv = Get32(p);
    seg.cmd = p[4];
    seg.frg = p[5];
    seg.wnd = Get16(p + 6);
    seg.ts = Get32(p + 8);
    seg.sn = Get32(p + 12);
    seg.una = Get32(p + 16);
    uint32_t len = Get32(p + 20);
    data = data.subspan(kHeaderSize);
    // Stops at the first bad segment; those before it in the datagram have already taken effect.
    if (seg.conv != conv_ || len > data.size() ||
        (seg.cmd != kCmdPush && seg.cmd != kCmdAck && seg.cmd != kCmdAsk && seg.cmd != kCmdTell)) {
      ++counters_.dropped;
      return false;
    }
    rmt_wnd_ = seg.wnd;
    ParseUna(seg.una);
    ShrinkBuf();
    switch (seg.cmd) {
      case kCmdAck: {
        // Only the first acknowledgement of a segment is a round-trip sample: a late copy (one
        // that forward error correction rebuilt, say) would measure its own delay.
        size_t before = snd_buf_.size();
        ParseAck(seg.sn);
        if (snd_buf_.size() < before && Diff(current_, seg.ts) >= 0) UpdateAck(Diff(current_, seg.ts));
        ShrinkBuf();
        if (!got_ack || Diff(seg.sn, max_ack) > 0) {
          max_ack = seg.sn;
          latest_ts = seg.ts;
        }
        got_ack = true;
        break;
      }
      case kCmdPush:
        if (Diff(seg.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          // Repeats of delivered data are acknowledged too, since the first acknowledgement may
          // have been lost. Data beyond the window gets none, so the peer sends it again.
          acklist_.emplace_back(seg.sn, seg.ts);
          if (Diff(seg.sn, rcv_nxt_) >= 0) {
            seg.data.assign(data.begin(), data.begin() + len);
            ParseData(std::move(seg));
          }
        }
        break;
      case kCmdAsk:
        probe_ |= kAskTell;
        break;
      default:
        break;
    }
    data = data.subspan(len);
  }
  // Runs after the loop, when everything this datagram acknowledges has left snd_buf_.
  if (got_ack) ParseFastack(max_ack, latest_ts);
  // Congestion window growth (only matters with congestion control on).
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    uint32_t mss = static_cast<uint32_t>(mss_);
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      incr_ = std::max(incr_, mss);
      // Past the threshold growth slows: with mss 1000 and incr_ 10000, this adds 100 + 62 bytes.
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / std::max<uint32_t>(mss, 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  return true;
}

// Counts only segments ready to read; those waiting behind a gap do not shrink the advertised
// window.
uint16_t Arq::FreeRcvWnd() const {
  return rcv_queue_.size() < rcv_wnd_ ? static_cast<uint16_t>(rcv_wnd_ - rcv_queue_.size()) : 0;
}

void Arq::FlushBuffer() {
  if (!buffer_.empty()) output_(buffer_);
  buffer_.clear();
}

void Arq::Emit(const Segment& seg) {
  // Small segments share a datagram until the next one would exceed mtu_.
  if (buffer_.size() + kHeaderSize + seg.data.size() > mtu_) FlushBuffer();
  EncodeSegment(seg, buffer_);
}

void Arq::Update(uint32_t now_ms) {
  current_ = now_ms;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  int32_t slap = Diff(current_, ts_flush_);
  // A clock jump of ten seconds or more, either way, restarts the schedule.
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // A late call skips missed flushes: with interval 10, a flush due at 100 and now 135, the next
    // is due at 145.
    if (Diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    Flush();
  }
}

void Arq::Flush() {
  if (!updated_) return;
  Segment seg;
  seg.conv = conv_;
  seg.wnd = FreeRcvWnd();
  seg.una = rcv_nxt_;

  seg.cmd = kCmdAck;
  for (auto [sn, ts] : acklist_) {
    seg.sn = sn;
    seg.ts = ts;
    Emit(seg);
  }
  acklist_.clear();

  // Probe a closed remote window, backing off.
  if (rmt_wnd_ == 0) {
    // The first sight of a closed window only starts the timer. The waits then grow from 7000 to
    // 10500 to 15750, up to kProbeLimit.
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::min(kProbeLimit, std::max(probe_wait_, kProbeInit) + probe_wait_ / 2);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdAsk;
    Emit(seg);
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdTell;
    Emit(seg);
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // With snd_una_ 10 and cwnd 4, numbers 10 to 13 may be in flight. A window of 0 admits nothing
  // new, yet segments already in snd_buf_ are still resent below.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.sn = snd_nxt_++;
    s.una = rcv_nxt_;
    s.resendts = current_;
    s.rto = static_cast<uint32_t>(rx_rto_);
    s.fastack = 0;
    s.xmit = 0;
    snd_buf_.push_back(std::move(s));
  }

  uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  uint32_t rtomin = nodelay_ ? 0 : static_cast<uint32_t>(rx_rto_ >> 3);
  bool lost = false, change = false;
  for (Segment& s : snd_buf_) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.xmit = 1;
      s.rto = static_cast<uint32_t>(rx_rto_);
      s.resendts = current_ + s.rto + rtomin;
    } else if (Diff(current_, s.resendts) >= 0) {
      send = true;
      ++s.xmit;
      ++counters_.retransmits;
      // From a timeout of 200, nodelay goes to 300 and then 400, while the normal mode doubles to
      // 400 and then 800.
      s.rto += nodelay_ ? static_cast<uint32_t>(rx_rto_) / 2 : std::max(s.rto, static_cast<uint32_t>(rx_rto_));
      s.resendts = current_ + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      send = true;
      ++s.xmit;
      ++counters_.fast_resends;
      s.fastack = 0;
      s.resendts = current_ + s.rto;
      change = true;
    }
    if (send) {
      // Stamped on every transmission, so the echoed time measures the latest copy.
      s.ts = current_;
      s.wnd = seg.wnd;
      s.una = rcv_nxt_;
      Emit(s);
      if (s.xmit >= dead_link_) dead_ = true;
    }
  }
  FlushBuffer();

  if (change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max<uint32_t>(inflight / 2, 2);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * static_cast<uint32_t>(mss_);
  }
  // Comes after the fast-resend case so that a timeout overrides it and restarts from one segment.
  if (lost) {
    ssthresh_ = std::max<uint32_t>(cwnd / 2, 2);
    cwnd_ = 1;
    incr_ = static_cast<uint32_t>(mss_);
  }
  // With congestion control on, a window of 0 would let no new segment out.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = static_cast<uint32_t>(mss_);
  }
}

}  // namespace tunnel::transport::kcp
