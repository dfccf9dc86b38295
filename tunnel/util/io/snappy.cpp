// The snappy framing format over libsnappy blocks, and the pooled compression wrapper.
#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "tunnel/util/io/io.h"

namespace tunnel::util::io {

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkPadding = 0xfe;
constexpr uint8_t kChunkStreamIdentifier = 0xff;
// The whole identifier chunk: type 0xff, length 6 in three bytes, low byte first, then the
// six-byte name. The reader compares only the part after the 4-byte header.
constexpr std::string_view kStreamIdentifier{"\xff\x06\x00\x00sNaPpY", 10};
constexpr size_t kChecksumSize = 4;
constexpr size_t kChunkHeaderSize = 4;

// Asked of the library when a stream is first made, not while the program starts: the library
// opens on first use, and most runs of the program never frame anything.
size_t maxEncodedBlock() {
  static const size_t n = snappy::MaxCompressedLength(kSnappyMaxBlockSize);
  return n;
}

// Rotates the CRC right by 15 bits and adds a constant, wrapping at 32 bits; for example a CRC of
// 0x8000 becomes 1 + 0xa282ead8 = 0xa282ead9. Writer and reader both apply it to the uncompressed
// bytes.
uint32_t maskedCrc(const char* data, size_t n) {
  const uint32_t c = base::Crc32c(base::ByteSpan(reinterpret_cast<const uint8_t*>(data), n));
  return ((c >> 15) | (c << 17)) + 0xa282ead8;
}

void putLE24(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
}
void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t getLE32(const char* p) {
  uint32_t v = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
  // bits.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

std::span<uint8_t> bytes(char* p, size_t n) { return {reinterpret_cast<uint8_t*>(p), n}; }

}  // namespace

// ---- Writer ----

SnappyWriter::SnappyWriter() : out_(kChunkHeaderSize + kChecksumSize + maxEncodedBlock()) {}
SnappyWriter::~SnappyWriter() = default;

// The buffer keeps its size, so a pooled writer starts its next stream without allocating.
void SnappyWriter::Reset(base::net::Writer* w) {
  w_ = w;
  wroteHeader_ = false;
  err_ = {};
}

// Each block is built in out_, laid out as header, checksum and body, and sent with one write.
// Nothing here locks, so calls on one writer must not overlap.
base::Error SnappyWriter::Write(std::span<const uint8_t> data) {
  // A failed write may have left part of a chunk on the stream, so later output could not be
  // framed correctly; the first error stands until Reset.
  if (err_) return err_;
  if (!wroteHeader_) {
    if (base::Error err = w_->Write(kStreamIdentifier)) return err_ = err;
    wroteHeader_ = true;
  }
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kSnappyMaxBlockSize);
    const char* src = reinterpret_cast<const char*>(data.data());
    char* body = out_.data() + kChunkHeaderSize + kChecksumSize;
    size_t encoded = 0;
    snappy::RawCompress(src, n, body, &encoded);
    uint8_t type = kChunkCompressed;
    // At n = 65536 the threshold is 57344, so a block that saves exactly an eighth is stored too.
    // Below 8 bytes n / 8 is 0, and compression has to save at least one byte.
    if (encoded >= n - n / 8) {
      type = kChunkUncompressed;
      std::memcpy(body, src, n);
      encoded = n;
    }
    // The length field counts the checksum but not the 4-byte header: 7 stored bytes give a length
    // of 11 and a write of 15 bytes.
    const auto chunk_len = static_cast<uint32_t>(kChecksumSize + encoded);
    out_[0] = static_cast<char>(type);
    putLE24(out_.data() + 1, chunk_len);
    putLE32(out_.data() + kChunkHeaderSize, maskedCrc(src, n));
    if (base::Error err = w_->Write(bytes(out_.data(), kChunkHeaderSize + chunk_len)))
      return err_ = err;
    data = data.subspan(n);
  }
  return {};
}

// ---- Reader ----

SnappyReader::SnappyReader()
    : in_(std::max(maxEncodedBlock(), kSnappyMaxBlockSize) + kChecksumSize),
      decoded_(kSnappyMaxBlockSize) {}
SnappyReader::~SnappyReader() = default;

// Also discards decoded bytes not yet handed out, so none of them leak into the next stream.
void SnappyReader::Reset(base::net::Reader* r) {
  r_ = r;
  readHeader_ = false;
  err_ = {};
  pos_ = end_ = 0;
}

base::Result<size_t> SnappyReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  // Loops because a chunk may yield no data: identifiers, padding and chunks that decode to
  // nothing all leave pos_ equal to end_.
  for (;;) {
    if (pos_ < end_) {
      const size_t n = std::min(buf.size(), end_ - pos_);
      std::memcpy(buf.data(), decoded_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (err_) return std::unexpected(err_);
    if (base::Error err = readChunk()) {
      err_ = err;
      return std::unexpected(err);
    }
  }
}

// Consumes exactly one chunk. A data chunk fills decoded_ and sets pos_ and end_; the others leave
// them alone. It is called only once the previous chunk has been handed out in full, since
// decoded_ is overwritten.
base::Error SnappyReader::readChunk() {
  char header[kChunkHeaderSize];
  if (base::Error err = base::net::ReadFull(*r_, bytes(header, sizeof header))) {
    // A stream may end only between chunks.
    return err;
  }
  const auto type = static_cast<uint8_t>(header[0]);
  // Low byte first: 05 00 01 gives 5 + 65536 = 65541.
  const size_t len = static_cast<uint8_t>(header[1]) | static_cast<uint8_t>(header[2]) << 8 |
                     static_cast<size_t>(static_cast<uint8_t>(header[3])) << 16;
  // The caller must keep n within in_. The header has promised a body, so a stream that ends here
  // was cut short and must not look like a clean end.
  auto readBody = [&](size_t n) -> base::Error {
    base::Error err = base::net::ReadFull(*r_, bytes(in_.data(), n));
    if (base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
    return err;
  };
  // A repeated identifier later in the stream is accepted as long as it matches.
  if (type == kChunkStreamIdentifier) {
    if (len != kStreamIdentifier.size() - kChunkHeaderSize) return ErrSnappyCorrupt;
    if (base::Error err = readBody(len)) return err;
    if (std::string_view(in_.data(), len) != kStreamIdentifier.substr(kChunkHeaderSize))
      return ErrSnappyCorrupt;
    readHeader_ = true;
    return {};
  }
  // Until the identifier has been seen, every other chunk type is refused, padding included.
  if (!readHeader_) return ErrSnappyCorrupt;
  if (type == kChunkCompressed || type == kChunkUncompressed) {
    const size_t limit =
        kChecksumSize + (type == kChunkCompressed ? maxEncodedBlock() : kSnappyMaxBlockSize);
    // The lower bound keeps body_len from wrapping below zero, and the upper one keeps the body
    // within in_.
    if (len < kChecksumSize || len > limit) return ErrSnappyCorrupt;
    if (base::Error err = readBody(len)) return err;
    const uint32_t want = getLE32(in_.data());
    const char* body = in_.data() + kChecksumSize;
    const size_t body_len = len - kChecksumSize;
    size_t n = body_len;
    if (type == kChunkCompressed) {
      // The order matters: RawUncompress is not told how large its output buffer is, so the
      // declared size must be held to the 65536 bytes of decoded_ first.
      if (!snappy::GetUncompressedLength(body, body_len, &n) || n > kSnappyMaxBlockSize ||
          !snappy::RawUncompress(body, body_len, decoded_.data())) {
        return ErrSnappyCorrupt;
      }
    } else {
      std::memcpy(decoded_.data(), body, n);
    }
    // Checked before pos_ and end_ move, so Read does not hand out bytes that fail the checksum.
    if (maskedCrc(decoded_.data(), n) != want) return ErrSnappyCorrupt;
    pos_ = 0;
    end_ = n;
    return {};
  }
  if (type < 0x80) return ErrSnappyUnsupported;  // reserved and not skippable
  // Padding and reserved skippable chunks: read and dropped through the same buffer.
  (void)kChunkPadding;
  // The length field can reach 16777215, more than in_ holds, so a long chunk is dropped in
  // pieces.
  for (size_t left = len; left > 0;) {
    const size_t n = std::min(left, in_.size());
    if (base::Error err = readBody(n)) return err;
    left -= n;
  }
  return {};
}

// ---- The pooled wrapper ----

namespace {

constexpr size_t kMaxIdleStates = 64;

template <class T>
class StatePool {
 public:
  // A state that returns here when its last user lets go.
  std::shared_ptr<T> Get() {
    std::unique_ptr<T> s;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        s = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    // A new state allocates its buffers here, outside the lock, so other users of the pool need
    // not wait for it.
    if (!s) s = std::make_unique<T>();
    // The deleter runs when the last reference goes and captures this, so the pool must outlive
    // the states it hands out.
    return std::shared_ptr<T>(s.release(), [this](T* p) {
      // Detaches the state first, since an idle one must not keep a pointer to a stream that may
      // be gone.
      p->Reset(nullptr);
      // Declared before the lock, so when the pool is full the state is freed after the mutex is
      // released.
      std::unique_ptr<T> back(p);
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleStates) idle_.push_back(std::move(back));
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// Never destroyed: connections may be released after static teardown has begun.
StatePool<SnappyWriter>& writerPool() {
  static auto* pool = new StatePool<SnappyWriter>();
  return *pool;
}
StatePool<SnappyReader>& readerPool() {
  static auto* pool = new StatePool<SnappyReader>();
  return *pool;
}

class CompressionConn : public base::net::Conn {
 public:
  explicit CompressionConn(std::shared_ptr<base::net::Conn> rwc) : rwc_(std::move(rwc)) {}

  // The lock covers only picking up the reader. The read itself may wait a long time, and Write
  // and Release must still get through; the local reference keeps the state out of the pool until
  // the read returns.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::shared_ptr<SnappyReader> r;
    {
      std::lock_guard lock(mu_);
      if (released_) return std::unexpected(base::Error(ErrCompressionReleased));
      if (!reader_) {
        reader_ = readerPool().Get();
        reader_->Reset(rwc_.get());
      }
      r = reader_;
    }
    return r->Read(buf);
  }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    std::shared_ptr<SnappyWriter> w;
    {
      std::lock_guard lock(mu_);
      if (released_) return ErrCompressionReleased;
      if (!writer_) {
        writer_ = writerPool().Get();
        // The writer holds a plain pointer, which stays good because rwc_ is kept for the life of
        // this connection.
        writer_->Reset(rwc_.get());
      }
      w = writer_;
    }
    return w->Write(data);
  }
  base::Error Close() override {
    // The exchange lets one caller through even when several close at once; the others return
    // success without waiting for it.
    if (closed_.exchange(true)) return {};
    return rwc_->Close();
  }
  base::Error CloseWrite() override { return rwc_->CloseWrite(); }
  const base::net::Addr& LocalAddr() const override { return rwc_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return rwc_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return rwc_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return rwc_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return rwc_->SetWriteDeadline(t); }

  void Release() {
    std::shared_ptr<SnappyReader> r;
    std::shared_ptr<SnappyWriter> w;
    {
      std::lock_guard lock(mu_);
      // Set under the same lock that Read and Write take, so neither can fetch a fresh state from
      // the pool after the release.
      released_ = true;
      r = std::move(reader_);
      w = std::move(writer_);
    }
    // Dropped outside the lock; a read or write in progress keeps its own reference.
  }

 private:
  std::shared_ptr<base::net::Conn> rwc_;
  std::mutex mu_;
  bool released_ = false;
  std::shared_ptr<SnappyReader> reader_;
  std::shared_ptr<SnappyWriter> writer_;
  std::atomic<bool> closed_{false};
};

}  // namespace

CompressedConn WithCompressionFromPool(std::shared_ptr<base::net::Conn> rwc) {
  auto conn = std::make_shared<CompressionConn>(std::move(rwc));
  // A weak reference, so holding on to the release function does not keep the connection and its
  // stream alive. Once the connection is gone the call does nothing, its states having been
  // returned by its destruction.
  std::weak_ptr<CompressionConn> weak = conn;
  return {conn, [weak] {
            if (auto c = weak.lock()) c->Release();
          }};
}

}  // namespace tunnel::util::io
