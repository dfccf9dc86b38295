// A resource's bytes, held once and never changed: every lookup and every answer that serves
// them shares the one copy. In memory, or a file that is read in large pieces as it is served.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace standin {

// The largest file a resource may serve unless a smaller limit is given.
inline constexpr uint64_t kMaxServedFile = uint64_t{16} << 30;

// A file over the limit it was opened with.
inline constexpr base::Kind ErrContentTooLarge{"content over its size limit"};

class Content {
 public:
  static std::shared_ptr<const Content> FromString(std::string bytes);
  // The file at path (a symbolic link followed), its size taken now; the open descriptor is
  // kept, so the file is served as long as the content lives. A file larger than limit is an
  // error that Is ErrContentTooLarge and names both sizes.
  static base::Result<std::shared_ptr<const Content>> FromFile(const std::string& path,
                                                               uint64_t limit);
  ~Content();
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  uint64_t Size() const { return size_; }
  // The bytes of content held in memory; nullptr for a file.
  const std::string* Memory() const { return fd_ < 0 ? &bytes_ : nullptr; }
  // Up to out.size() bytes from offset; short only at the end.
  base::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) const;
  // All of it in one string (for answers that a fault rewrites).
  base::Result<std::string> ReadAll() const;

 private:
  Content() = default;
  std::string bytes_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace standin
