/*
 * Drains, fills from or copies between byte streams by looping over Read until ErrEOF or a full
 * buffer, and serves a string as such a stream.
 */
#include "base/net/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace base::net {

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    Result<size_t> n = r.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return std::unexpected(n.error());
    }
    // Subtracting cannot wrap, as out never grows past limit. With limit 10 and 8 bytes held, a
    // read of 2 fits and one of 3 fails.
    if (*n > limit - out.size()) return std::unexpected(Error(ErrTooLarge));
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = r.Read(buf.subspan(got));
    if (!n) {
      // got tells a stream that ended before the first byte from one cut off midway.
      if (Is(n.error(), ErrEOF)) return got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF);
      return n.error();
    }
    got += *n;
  }
  return {};
}

Result<uint64_t> Copy(Writer& dst, Reader& src) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return total;
      return std::unexpected(n.error());
    }
    if (Error err = dst.Write(std::span<const uint8_t>(buf.data(), *n))) return std::unexpected(err);
    total += *n;
  }
}

Result<size_t> StringReader::Read(std::span<uint8_t> buf) {
  // Tested before the end of data, so an empty buffer gives 0 even when nothing remains, not
  // ErrEOF.
  if (buf.empty()) return 0;
  if (pos_ >= data_.size()) return std::unexpected(Error(ErrEOF));
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace base::net
