// The reliable-stream layer of a KCP session: segments, the send and receive windows,
// retransmission, fast resend and window probes. Not thread-safe; the session locks around it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace tunnel::transport::kcp {

inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdAsk = 83;   // window probe
inline constexpr uint8_t kCmdTell = 84;  // window answer
inline constexpr size_t kHeaderSize = 24;

struct Segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  std::vector<uint8_t> data;
  // Sender's bookkeeping, not on the wire.
  uint32_t resendts = 0;
  uint32_t rto = 0;
  uint32_t fastack = 0;
  uint32_t xmit = 0;
};

// Appends the 24-byte header (with len = data.size()) and the data.
void EncodeSegment(const Segment& seg, std::vector<uint8_t>& out);

struct ArqCounters {
  uint64_t retransmits = 0;
  uint64_t fast_resends = 0;
  uint64_t dropped = 0;  // malformed or out-of-window input
};

class Arq {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;
  Arq(uint32_t conv, Output output);

  void SetMtu(size_t mtu);
  void SetNoDelay(bool nodelay, uint32_t interval_ms, uint32_t resend, bool no_cwnd);
  void SetWindows(uint32_t snd, uint32_t rcv);
  void SetStream(bool stream) { stream_ = stream; }
  size_t Mss() const { return mss_; }

  // Queues data for sending; in stream mode it tops up the last unsent segment.
  void Send(std::span<const uint8_t> data);
  // Takes up to buf.size() bytes of received stream data; 0 when none is ready.
  size_t Read(std::span<uint8_t> buf);
  bool Readable() const { return !rcv_queue_.empty(); }
  // Feeds one datagram's KCP bytes; false when it was malformed (counted as dropped).
  bool Input(std::span<const uint8_t> data);
  // Advances the clock (milliseconds) and sends what is due.
  void Update(uint32_t now_ms);
  void Flush();
  // Moves the clock (milliseconds) without sending, so that input between flushes measures
  // round trips against the time it arrived.
  void SetClock(uint32_t now_ms) {
    if (updated_ && static_cast<int32_t>(now_ms - current_) > 0) current_ = now_ms;
  }
  // Segments queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  uint32_t SndWnd() const { return snd_wnd_; }
  // True once a segment has been sent dead_link times without an acknowledgement.
  bool Dead() const { return dead_; }
  uint32_t Conv() const { return conv_; }
  const ArqCounters& Counters() const { return counters_; }

 private:
  uint16_t FreeRcvWnd() const;
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastack(uint32_t sn, uint32_t ts);
  void ParseData(Segment seg);
  void MoveToQueue();
  void Emit(const Segment& seg);
  void FlushBuffer();

  uint32_t conv_;
  Output output_;
  size_t mtu_ = 1400, mss_ = 1400 - kHeaderSize;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  int32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, incr_ = 0;
  uint32_t probe_ = 0;
  uint32_t current_ = 0, interval_ = 100, ts_flush_ = 100;
  bool nodelay_ = false, updated_ = false;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  uint32_t dead_link_ = 20;
  uint32_t fastresend_ = 0;
  bool nocwnd_ = false, stream_ = false, dead_ = false;
  size_t read_off_ = 0;  // bytes already read from rcv_queue_.front()
  std::deque<Segment> snd_queue_, rcv_queue_, snd_buf_, rcv_buf_;
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;
  std::vector<uint8_t> buffer_;
  ArqCounters counters_;
};

}  // namespace tunnel::transport::kcp
