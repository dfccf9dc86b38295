// What work and visitor connections are built from: the encryption and compression wrappers
// and the join that splices two streams.
//
//   auto enc = io::WithEncryption(work_conn, key);            // version-1 cipher both ways
//   auto [conn, release] = io::WithCompressionFromPool(*enc); // snappy framing both ways
//   auto res = io::Join(local_conn, conn);                    // until either side ends
//   release();
//
// A wrapper is itself a base::net::Conn whose addresses, deadlines and half-close are those of
// the stream it wraps; closing it closes that stream once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/net/conn.h"

namespace tunnel::util::io {

// ---- Encryption ----

// The version-1 stream cipher both ways under the key; fails only when the random source does.
base::Result<std::shared_ptr<base::net::Conn>> WithEncryption(std::shared_ptr<base::net::Conn> rwc,
                                                              base::ByteSpan key);

// ---- Compression: the snappy framing format ----

inline constexpr base::Kind ErrSnappyCorrupt{"snappy: corrupt input"};
inline constexpr base::Kind ErrSnappyUnsupported{"snappy: unsupported input"};
// A read or write of a compressed stream whose release function has run.
inline constexpr base::Kind ErrCompressionReleased{"compression stream released"};

// The largest uncompressed chunk.
inline constexpr size_t kSnappyMaxBlockSize = 65536;

// Compresses each write at once: the stream identifier before the first chunk, then chunks of
// at most 64 KiB (stored uncompressed when compression saves less than an eighth).
class SnappyWriter : public base::net::Writer {
 public:
  SnappyWriter();
  ~SnappyWriter() override;
  // Starts a new stream on w (not owned); nullptr detaches.
  void Reset(base::net::Writer* w);
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override;

 private:
  base::net::Writer* w_ = nullptr;
  bool wroteHeader_ = false;
  base::Error err_;
  std::vector<char> out_;
};

// Reads a snappy-framed stream. A chunk's type, length and (once decoded) checksum are checked
// before anything is decompressed; buffers are sized once, so no chunk allocates.
class SnappyReader : public base::net::Reader {
 public:
  SnappyReader();
  ~SnappyReader() override;
  // Starts a new stream on r (not owned); nullptr detaches.
  void Reset(base::net::Reader* r);
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  base::Error readChunk();
  base::net::Reader* r_ = nullptr;
  bool readHeader_ = false;
  base::Error err_;
  std::vector<char> in_;
  std::vector<char> decoded_;
  size_t pos_ = 0, end_ = 0;
};

struct CompressedConn {
  std::shared_ptr<base::net::Conn> Conn;
  // Hands the compressor and decompressor back to the process-wide pool. A read or write still
  // running keeps its state until it returns; later ones fail with ErrCompressionReleased.
  // Calling it again does nothing, and destroying the connection releases as well.
  std::function<void()> Release;
};

// Snappy framing both ways over rwc, with state taken from the pool on first use.
CompressedConn WithCompressionFromPool(std::shared_ptr<base::net::Conn> rwc);

// ---- Join ----

struct JoinResult {
  // Bytes copied from the second stream to the first, and from the first to the second.
  int64_t InCount = 0;
  int64_t OutCount = 0;
  // The errors of the directions that failed (the end of a stream is not one).
  std::vector<base::Error> Errors;
};

// Copies both ways until either direction ends; that direction then closes both streams, which
// ends the other. When both streams offer non-blocking access (sockets, multiplexed streams)
// the copy runs on the relay pool (base/net/relay.h) and the caller only waits. Otherwise one
// direction runs on the caller's task and one on a new task, each waiting in Read with a 2 KiB
// buffer of its own and using a pooled 64 KiB buffer only while reads come back full.
JoinResult Join(std::shared_ptr<base::net::Conn> c1, std::shared_ptr<base::net::Conn> c2);

// Join without waiting: done runs with the result once both directions have ended, on a relay
// pool thread (it must be short and must not wait for other joins) or, for streams without
// non-blocking access, on a task of the join's own.
void JoinAsync(std::shared_ptr<base::net::Conn> c1, std::shared_ptr<base::net::Conn> c2,
               std::function<void(JoinResult)> done);

}  // namespace tunnel::util::io
