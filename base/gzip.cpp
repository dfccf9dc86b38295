#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace base {

inline constexpr Kind ErrGzipClosed{"gzip: write after close"};

struct GzipWriter::Impl {
  net::Writer& dst;
  z_stream zs{};
  bool ready = false;
  bool closed = false;
  Error err;

  explicit Impl(net::Writer& d) : dst(d) {}

  // Runs deflate with flush until it has taken all input and (for a flush or the finish) has
  // nothing more to give.
  Error Pump(int flush) {
    std::array<uint8_t, 32 * 1024> buf;
    for (;;) {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return Errorf("gzip: deflate failed (%d)", rc);
      size_t n = buf.size() - zs.avail_out;
      if (n > 0) {
        if (Error e = dst.Write(std::span<const uint8_t>(buf.data(), n))) return e;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return {};
        continue;
      }
      if (zs.avail_in == 0 && zs.avail_out != 0) return {};
    }
  }
};

GzipWriter::GzipWriter(net::Writer& dst, int level) : impl_(std::make_unique<Impl>(dst)) {
  if (level < -1 || level > 9) {
    impl_->err = ErrGzipLevel;
    return;
  }
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&impl_->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    impl_->err = Errorf("gzip: cannot start the compressor");
    return;
  }
  impl_->ready = true;
}

GzipWriter::~GzipWriter() {
  if (impl_->ready) deflateEnd(&impl_->zs);
}

Error GzipWriter::Write(std::span<const uint8_t> data) {
  if (impl_->err) return impl_->err;
  if (impl_->closed) return ErrGzipClosed;
  // zlib counts input in uInt; feed larger spans in pieces.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    impl_->zs.next_in = const_cast<Bytef*>(data.data());
    impl_->zs.avail_in = static_cast<uInt>(n);
    if (Error e = impl_->Pump(Z_NO_FLUSH)) return impl_->err = e;
    data = data.subspan(n);
  }
  return {};
}

Error GzipWriter::Flush() {
  if (impl_->err) return impl_->err;
  if (impl_->closed) return {};
  impl_->zs.avail_in = 0;
  if (Error e = impl_->Pump(Z_SYNC_FLUSH)) return impl_->err = e;
  return {};
}

Error GzipWriter::Close() {
  if (impl_->err) return impl_->err;
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->zs.avail_in = 0;
  if (Error e = impl_->Pump(Z_FINISH)) return impl_->err = e;
  return {};
}

}  // namespace base
