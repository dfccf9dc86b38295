// Byte-stream interfaces shared by connections, TLS and HTTP bodies.
//
// Read semantics: a successful Read returns at least one byte unless the buffer is empty; the end
// of the stream is the error ErrEOF. Write writes every byte or returns an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::net {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const uint8_t> data) = 0;
  Error Write(std::string_view text) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};

// Reads until ErrEOF. More than `limit` bytes is an error (ErrTooLarge).
inline constexpr Kind ErrTooLarge{"read limit exceeded"};
Result<std::string> ReadAll(Reader& r, size_t limit = SIZE_MAX);

// Fills buf completely; a stream that ends early gives ErrUnexpectedEOF (ErrEOF when nothing was
// read).
Error ReadFull(Reader& r, std::span<uint8_t> buf);

// Copies until ErrEOF and returns the number of bytes copied. A read error other than ErrEOF, or
// any write error, ends the copy with that error.
Result<uint64_t> Copy(Writer& dst, Reader& src);

// A reader over a string it owns.
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override { return {}; }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A writer that appends to a string.
class StringWriter : public Writer {
 public:
  using Writer::Write;
  Error Write(std::span<const uint8_t> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string text;
};

}  // namespace base::net
