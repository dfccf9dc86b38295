// Streaming gzip compression (RFC 1952) over zlib.
//
//   base::GzipWriter gz(out);
//   if (auto err = gz.Write(chunk)) ...
//   if (auto err = gz.Close()) ...   // writes the trailer
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/net/io.h"

namespace base {

// zlib's levels: -1 (the default, 6), 0 (stored) to 9 (best).
inline constexpr int kGzipDefaultCompression = -1;

// The level is outside -1..9.
inline constexpr Kind ErrGzipLevel{"gzip: invalid compression level"};

// Compresses what is written into one gzip member on dst, which it does not own. Output is
// passed to dst as it is produced, in pieces of at most 32 KiB. The first failure (of dst or
// of zlib) is kept and returned by every later call.
class GzipWriter : public net::Writer {
 public:
  explicit GzipWriter(net::Writer& dst, int level = kGzipDefaultCompression);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  using net::Writer::Write;
  Error Write(std::span<const uint8_t> data) override;
  // Hands everything written so far to dst (a zlib sync flush), so that a reader can
  // decompress it before the member ends.
  Error Flush();
  // Ends the member: writes what is pending and the trailer. Later calls do nothing; a
  // Write after it fails.
  Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
