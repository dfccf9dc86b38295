#include "tunnel/transport/websocket/websocket.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/sha.h>

#include <sstream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/net/deadline.h"
#include "base/strings.h"
#include "tunnel/transport/websocket/frame.h"
#include "tunnel/util/net/http_head.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::transport::websocket {

// ---- Frames ----

base::Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  FrameHeader h;
  h.Fin = (b[0] & 0x80) != 0;
  if ((b[0] & 0x70) != 0) return std::unexpected(base::Errorf("%w: reserved bits set", ErrProtocol));
  h.Opcode = b[0] & 0x0F;
  switch (h.Opcode) {
    case kOpContinuation:
    case kOpText:
    case kOpBinary:
    case kOpClose:
    case kOpPing:
    case kOpPong:
      break;
    default:
      return std::unexpected(base::Errorf("%w: unknown opcode %d", ErrProtocol, int{h.Opcode}));
  }
  h.Masked = (b[1] & 0x80) != 0;
  uint64_t len = b[1] & 0x7F;
  size_t pos = 2;
  if (len == 126) {
    if (b.size() < 4) return std::nullopt;
    len = uint64_t{b[2]} << 8 | b[3];
    pos = 4;
  } else if (len == 127) {
    if (b.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | b[2 + i];
    pos = 10;
    if ((len >> 63) != 0) return std::unexpected(base::Errorf("%w: length with the top bit set", ErrProtocol));
  }
  if (h.Opcode >= kOpClose) {
    if (!h.Fin) return std::unexpected(base::Errorf("%w: fragmented control frame", ErrProtocol));
    if (len > kMaxControlPayload) return std::unexpected(base::Errorf("%w: control frame too long", ErrProtocol));
  }
  if (len > kMaxFramePayload) {
    return std::unexpected(base::Errorf("%w: frame of %d bytes is too long", ErrProtocol, len));
  }
  if (h.Masked) {
    if (b.size() < pos + 4) return std::nullopt;
    std::memcpy(h.Mask, b.data() + pos, 4);
    pos += 4;
  }
  h.Length = len;
  h.Size = pos;
  return h;
}

size_t PutFrameHeader(const FrameHeader& h, uint8_t* out) {
  out[0] = static_cast<uint8_t>((h.Fin ? 0x80 : 0) | (h.Opcode & 0x0F));
  const uint8_t mask_bit = h.Masked ? 0x80 : 0;
  size_t pos = 2;
  if (h.Length < 126) {
    out[1] = static_cast<uint8_t>(mask_bit | h.Length);
  } else if (h.Length <= 0xFFFF) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<uint8_t>(h.Length >> 8);
    out[3] = static_cast<uint8_t>(h.Length);
    pos = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(h.Length >> (56 - 8 * i));
    pos = 10;
  }
  if (h.Masked) {
    std::memcpy(out + pos, h.Mask, 4);
    pos += 4;
  }
  return pos;
}

void ApplyMask(std::span<uint8_t> data, const uint8_t mask[4], size_t offset) {
  uint8_t m[8];
  for (size_t i = 0; i < 8; ++i) m[i] = mask[(offset + i) % 4];
  uint64_t word;
  std::memcpy(&word, m, 8);
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= word;
    std::memcpy(data.data() + i, &v, 8);
  }
  for (; i < data.size(); ++i) data[i] ^= m[i % 8];
}

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text += kGUID;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return base::EncodeBase64(std::span<const uint8_t>(digest, sizeof digest));
}

// ---- The stream ----

namespace {

// Data frames this side writes carry at most this much, so that a pong or a close can go out
// between the frames of a long write.
constexpr size_t kMaxWriteFrame = 32 * 1024;
// Bytes read from the connection at a time outside a payload.
constexpr size_t kReadBuffer = 16 * 1024;
// How long Close waits for the peer to answer its close frame.
constexpr base::Duration kCloseWait = base::kSecond;

class WsConn : public base::net::Conn {
 public:
  WsConn(std::shared_ptr<base::net::Conn> conn, bool client, std::string pending)
      : conn_(std::move(conn)), client_(client), rbuf_(std::move(pending)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    std::lock_guard lock(rmu_);
    for (;;) {
      if (readErr_) return std::unexpected(readErr_);
      if (remaining_ > 0) break;
      if (base::Error err = nextFrame(); err) return std::unexpected(err);
    }
    auto first = readPayload(buf);
    if (!first) return first;
    // Fill the rest of buf from frames already buffered, without waiting for more; an error
    // met here is returned by the next read.
    size_t total = *first;
    while (total < buf.size() && !readErr_) {
      if (remaining_ == 0) {
        bool needMore = false;
        if (nextFrame(false, &needMore) || needMore) break;
        continue;
      }
      if (rpos_ >= rbuf_.size()) break;
      auto more = readPayload(buf.subspan(total));
      if (!more) break;
      total += *more;
    }
    return total;
  }

  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    base::Error err;
    {
      std::lock_guard lock(wmu_);
      while (!data.empty() && !err) {
        size_t n = std::min(data.size(), kMaxWriteFrame);
        err = writeFrameLocked(kOpBinary, data.first(n));
        data = data.subspan(n);
        if (!err) err = sendPendingLocked();
      }
    }
    flushControl();
    return err;
  }

  // Sends a close frame unless one went out already or a write is under way, waits briefly for
  // the peer's close, then closes the connection below.
  base::Error Close() override {
    if (!closed_.exchange(true)) {
      bool sent = false;
      {
        std::unique_lock lock(wmu_, std::try_to_lock);
        if (lock && !closeSent_ && !writeErr_) {
          (void)conn_->SetWriteDeadline(base::net::DeadlineIn(kCloseWait));
          sent = !writeFrameLocked(kOpClose, closePayload(kCloseNormal));
          closeSent_ = true;
        }
      }
      if (sent) awaitPeerClose();
    }
    return conn_->Close();
  }

  const base::net::Addr& LocalAddr() const override { return conn_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  // The connection's: each message is written to it whole.
  base::Error SetUnsentLimit(size_t bytes) override { return conn_->SetUnsentLimit(bytes); }

 private:
  static std::vector<uint8_t> closePayload(uint16_t code) {
    return {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  }

  // Ends reading with err; the caller holds rmu_.
  void setReadErr(base::Error err) {
    readErr_ = std::move(err);
    std::lock_guard lock(endMu_);
    readEnded_ = true;
    endCv_.notify_all();
  }

  // After our close frame: reads on (dropping data) until the peer's close frame or the end
  // of the stream, for at most kCloseWait, so that the connection is closed with nothing left
  // unread (which would reset it and lose the peer's last frames). A read under way on another
  // task does the reading; this then only waits for it.
  void awaitPeerClose() {
    const base::Time until = base::net::DeadlineIn(kCloseWait);
    std::unique_lock rlock(rmu_, std::try_to_lock);
    if (!rlock) {
      std::unique_lock lock(endMu_);
      endCv_.wait_for(lock, std::chrono::nanoseconds(kCloseWait.Nanoseconds()), [this] { return readEnded_; });
      return;
    }
    (void)conn_->SetReadDeadline(until);
    std::vector<uint8_t> sink(kReadBuffer);
    while (!readErr_) {
      if (remaining_ > 0) {
        if (!readPayload(sink)) break;
      } else if (base::Error err = nextFrame(); err) {
        break;
      }
    }
  }

  // Reads from the connection into rbuf_ once.
  base::Error fill() {
    size_t old = rbuf_.size();
    rbuf_.resize(old + kReadBuffer);
    auto n = conn_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(rbuf_.data()) + old, kReadBuffer));
    rbuf_.resize(old + (n ? *n : 0));
    if (!n) return n.error();
    return {};
  }

  // A protocol violation: the peer is told (best effort), the connection closed, and every later
  // read fails with err.
  base::Error fail(base::Error err) {
    {
      std::unique_lock lock(wmu_, std::try_to_lock);
      if (lock && !closeSent_ && !writeErr_) {
        (void)conn_->SetWriteDeadline(base::net::DeadlineIn(base::kSecond));
        (void)writeFrameLocked(kOpClose, closePayload(kCloseProtocolError));
        closeSent_ = true;
      }
    }
    (void)conn_->Close();
    setReadErr(err);
    return err;
  }

  // Reads and handles one frame header (and a control frame's payload). Without mayFill it uses
  // only buffered bytes, and sets needMore (consuming nothing) when they do not hold the header,
  // or a control frame's payload.
  base::Error nextFrame(bool mayFill = true, bool* needMore = nullptr) {
    std::optional<FrameHeader> h;
    for (;;) {
      auto parsed = ParseFrameHeader(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(rbuf_.data()) + rpos_, rbuf_.size() - rpos_));
      if (!parsed) return fail(parsed.error());
      if (*parsed) {
        h = **parsed;
        break;
      }
      if (!mayFill) {
        *needMore = true;
        return {};
      }
      compact();
      if (base::Error err = fill(); err) return endOfStream(err, rbuf_.size() > rpos_);
    }
    if (h->Masked == client_) {
      return fail(base::Errorf(client_ ? "%w: masked frame from the server" : "%w: unmasked frame from the client",
                               ErrProtocol));
    }
    if (!mayFill && h->Opcode >= kOpClose && rbuf_.size() - rpos_ < h->Size + h->Length) {
      *needMore = true;
      return {};
    }
    rpos_ += h->Size;
    if (h->Opcode < kOpClose) {
      if (h->Opcode == kOpContinuation && !inMessage_) {
        return fail(base::Errorf("%w: continuation frame without a message", ErrProtocol));
      }
      if (h->Opcode != kOpContinuation && inMessage_) {
        return fail(base::Errorf("%w: new message inside a fragmented one", ErrProtocol));
      }
      inMessage_ = !h->Fin;
      remaining_ = h->Length;
      maskOffset_ = 0;
      masked_ = h->Masked;
      std::memcpy(mask_, h->Mask, 4);
      return {};
    }
    // A control frame: its whole payload, at most 125 bytes.
    while (rbuf_.size() - rpos_ < h->Length) {
      compact();
      if (base::Error err = fill(); err) return endOfStream(err, true);
    }
    std::vector<uint8_t> payload(rbuf_.begin() + static_cast<ptrdiff_t>(rpos_),
                                 rbuf_.begin() + static_cast<ptrdiff_t>(rpos_ + h->Length));
    rpos_ += h->Length;
    if (h->Masked) ApplyMask(payload, h->Mask, 0);
    switch (h->Opcode) {
      case kOpPing: {
        std::lock_guard lock(pmu_);
        pong_ = std::move(payload);
        pendingPong_ = true;
        pending_.store(true);
        break;
      }
      case kOpPong:
        break;
      case kOpClose: {
        if (payload.size() == 1) return fail(base::Errorf("%w: close frame of one byte", ErrProtocol));
        {
          std::lock_guard lock(pmu_);
          pendingClose_ = true;
          pending_.store(true);
        }
        flushControl();
        setReadErr(base::ErrEOF);
        return base::ErrEOF;
      }
      default:
        break;
    }
    flushControl();
    return {};
  }

  // The connection below ended or failed while a frame was expected. A time-out leaves the
  // stream as it was; the end of the stream between frames is the stream's end.
  base::Error endOfStream(base::Error err, bool midFrame) {
    if (base::net::IsTimeout(err)) return err;
    if (base::Is(err, base::ErrEOF)) {
      setReadErr((midFrame || remaining_ > 0) ? base::Error(base::ErrUnexpectedEOF) : base::Error(base::ErrEOF));
      return readErr_;
    }
    return err;
  }

  base::Result<size_t> readPayload(std::span<uint8_t> buf) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
    size_t n = 0;
    if (rpos_ < rbuf_.size()) {
      n = std::min(want, rbuf_.size() - rpos_);
      std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
      rpos_ += n;
    } else {
      auto got = conn_->Read(buf.first(want));
      if (!got) {
        base::Error err = got.error();
        if (base::Is(err, base::ErrEOF)) err = base::ErrUnexpectedEOF;
        if (!base::net::IsTimeout(err)) setReadErr(err);
        return std::unexpected(err);
      }
      n = *got;
    }
    if (masked_) ApplyMask(buf.first(n), mask_, maskOffset_);
    maskOffset_ += n;
    remaining_ -= n;
    return n;
  }

  void compact() {
    if (rpos_ > 0) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
  }

  // Writes one frame while holding wmu_; a failed write ends all writing.
  base::Error writeFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) {
    if (writeErr_) return writeErr_;
    if (closeSent_) return base::Errorf("websocket: write after close: %w", base::ErrClosed);
    FrameHeader h;
    h.Opcode = opcode;
    h.Length = payload.size();
    h.Masked = client_;
    if (client_) {
      if (base::Error err = nextMask(h.Mask); err) return err;
    }
    wbuf_.resize(kMaxFrameHeader + payload.size());
    size_t hs = PutFrameHeader(h, wbuf_.data());
    if (!payload.empty()) std::memcpy(wbuf_.data() + hs, payload.data(), payload.size());
    if (client_) ApplyMask(std::span<uint8_t>(wbuf_.data() + hs, payload.size()), h.Mask, 0);
    base::Error err = conn_->Write(std::span<const uint8_t>(wbuf_.data(), hs + payload.size()));
    if (err) writeErr_ = err;
    return err;
  }

  // A fresh masking key from the system's generator, taken in batches.
  base::Error nextMask(uint8_t out[4]) {
    if (keyPos_ + 4 > keys_.size()) {
      keys_.resize(256);
      if (base::Error err = base::RandomBytes(keys_); err) return err;
      keyPos_ = 0;
    }
    std::memcpy(out, keys_.data() + keyPos_, 4);
    keyPos_ += 4;
    return {};
  }

  // Sends a pending pong or close; the caller holds wmu_.
  base::Error sendPendingLocked() {
    if (!pending_.load()) return {};
    std::vector<uint8_t> pong;
    bool sendPong = false, sendClose = false;
    {
      std::lock_guard lock(pmu_);
      sendPong = pendingPong_;
      sendClose = pendingClose_;
      pong = std::move(pong_);
      pendingPong_ = pendingClose_ = false;
      pending_.store(false);
    }
    base::Error err;
    if (sendPong && !closeSent_) err = writeFrameLocked(kOpPong, pong);
    if (sendClose && !closeSent_ && !err) {
      err = writeFrameLocked(kOpClose, closePayload(kCloseNormal));
      closeSent_ = true;
    }
    return err;
  }

  // Sends pending control frames unless a writer holds wmu_, which then sends them after its
  // frame (and checks again once it lets go).
  void flushControl() {
    while (pending_.load()) {
      std::unique_lock lock(wmu_, std::try_to_lock);
      if (!lock) return;
      (void)sendPendingLocked();
    }
  }

  std::shared_ptr<base::net::Conn> conn_;
  const bool client_;

  // Reading, under rmu_.
  std::mutex rmu_;
  std::string rbuf_;
  size_t rpos_ = 0;
  uint64_t remaining_ = 0;
  bool inMessage_ = false;
  bool masked_ = false;
  uint8_t mask_[4] = {};
  size_t maskOffset_ = 0;
  base::Error readErr_;
  // Set once reading has ended for good, for a Close waiting on another task's read.
  std::mutex endMu_;
  std::condition_variable endCv_;
  bool readEnded_ = false;

  // Writing, under wmu_.
  std::mutex wmu_;
  std::vector<uint8_t> wbuf_;
  std::vector<uint8_t> keys_;
  size_t keyPos_ = 0;
  bool closeSent_ = false;
  base::Error writeErr_;
  std::atomic<bool> closed_{false};

  // Control frames the reader owes the peer, under pmu_.
  std::mutex pmu_;
  std::atomic<bool> pending_{false};
  bool pendingPong_ = false;
  bool pendingClose_ = false;
  std::vector<uint8_t> pong_;
};

namespace bhttp = boost::beast::http;

template <bool isRequest>
std::string serialize(const bhttp::message<isRequest, bhttp::empty_body>& msg) {
  std::ostringstream out;
  out << msg;
  return std::move(out).str();
}

bool hasToken(const std::string& value, std::string_view token) {
  for (std::string_view part : base::Split(value, ",")) {
    if (base::EqualFold(base::TrimSpace(part), token)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<base::net::Conn> NewConn(std::shared_ptr<base::net::Conn> conn, bool client, std::string pending) {
  return std::make_shared<WsConn>(std::move(conn), client, std::move(pending));
}

base::Result<std::shared_ptr<base::net::Conn>> Client(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn,
                                                      std::string_view host, std::string_view path) {
  if (base::Error err = ctx.Err(); err) return std::unexpected(err);
  uint8_t raw[16];
  if (base::Error err = base::RandomBytes(raw); err) return std::unexpected(err);
  const std::string key = base::EncodeBase64(std::span<const uint8_t>(raw, sizeof raw));
  bhttp::request<bhttp::empty_body> msg{bhttp::verb::get, std::string(path), 11};
  msg.set(bhttp::field::host, std::string(host));
  msg.set(bhttp::field::upgrade, "websocket");
  msg.set(bhttp::field::connection, "Upgrade");
  msg.set(bhttp::field::sec_websocket_key, key);
  msg.set(bhttp::field::sec_websocket_version, "13");
  msg.set(bhttp::field::origin, "http://" + std::string(host));
  const std::string req = serialize(msg);
  util::net::HandshakeGuard guard(ctx, *conn);
  if (base::Error err = conn->Write(req); err) return std::unexpected(guard.Wrap(err));
  auto resp = util::net::ReadResponseHead(*conn, {.HeadLimit = kMaxHandshakeHead});
  if (!resp) return std::unexpected(guard.Wrap(resp.error()));
  if (resp->StatusCode != 101) {
    return std::unexpected(base::Errorf("%w: status %d", ErrBadHandshake, resp->StatusCode));
  }
  if (!base::EqualFold(resp->Header.Get("Upgrade"), "websocket") ||
      !hasToken(resp->Header.Get("Connection"), "upgrade")) {
    return std::unexpected(base::Errorf("%w: no upgrade to websocket", ErrBadHandshake));
  }
  if (resp->Header.Get("Sec-WebSocket-Accept") != AcceptKey(key)) {
    return std::unexpected(base::Errorf("%w: wrong Sec-WebSocket-Accept", ErrBadHandshake));
  }
  return NewConn(std::move(conn), true, std::move(resp->Rest));
}

base::Result<std::shared_ptr<base::net::Conn>> ServerHandshake(const base::Context& ctx,
                                                               std::shared_ptr<base::net::Conn> conn,
                                                               const ServerOptions& opts) {
  if (base::Error err = ctx.Err(); err) return std::unexpected(err);
  util::net::HandshakeGuard guard(ctx, *conn);
  auto req = util::net::ReadRequestHead(*conn, {.HeadLimit = kMaxHandshakeHead});
  if (!req) return std::unexpected(guard.Wrap(req.error()));
  auto refuse = [&](int status, std::string_view why) -> base::Result<std::shared_ptr<base::net::Conn>> {
    bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(status), 11};
    msg.set(bhttp::field::connection, "close");
    msg.content_length(0);
    (void)conn->Write(serialize(msg));
    return std::unexpected(base::Errorf("%w: %s", ErrBadHandshake, why));
  };
  auto uri = base::http::ParseRequestURI(req->Target);
  if (!uri || uri->Path != opts.Path) return refuse(base::http::kStatusNotFound, "unknown path " + req->Target);
  if (req->Method != "GET" || req->Version < 11) return refuse(base::http::kStatusBadRequest, "not a GET over HTTP/1.1");
  if (!base::EqualFold(req->Header.Get("Upgrade"), "websocket") || !hasToken(req->Header.Get("Connection"), "upgrade")) {
    return refuse(base::http::kStatusBadRequest, "no upgrade to websocket");
  }
  if (req->Header.Get("Sec-WebSocket-Version") != "13") return refuse(base::http::kStatusBadRequest, "unsupported version");
  const std::string key(base::TrimSpace(req->Header.Get("Sec-WebSocket-Key")));
  auto decoded = base::DecodeBase64(key);
  if (!decoded || decoded->size() != 16) return refuse(base::http::kStatusBadRequest, "bad Sec-WebSocket-Key");
  bhttp::response<bhttp::empty_body> msg{bhttp::status::switching_protocols, 11};
  msg.set(bhttp::field::upgrade, "websocket");
  msg.set(bhttp::field::connection, "Upgrade");
  msg.set(bhttp::field::sec_websocket_accept, AcceptKey(key));
  if (base::Error err = conn->Write(serialize(msg)); err) return std::unexpected(guard.Wrap(err));
  return NewConn(std::move(conn), false, std::move(req->Rest));
}

}  // namespace tunnel::transport::websocket
