/*
 * Serves bytes from a string in memory or from an open file through one read interface. A
 * descriptor of -1 marks the in-memory form, and the reads branch on it. The size is fixed at
 * creation, and reads are checked against it, not against the file's present length.
 */
#include "standin/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/fs.h"

namespace standin {

std::shared_ptr<const Content> Content::FromString(std::string bytes) {
  std::shared_ptr<Content> c(new Content());
  // The size must be read before the string is moved away.
  c->size_ = bytes.size();
  c->bytes_ = std::move(bytes);
  return c;
}

base::Result<std::shared_ptr<const Content>> Content::FromFile(const std::string& path,
                                                               uint64_t limit) {
  base::Result<base::fs::Fd> fd =
      base::fs::OpenAt(base::fs::kCwd, path, O_RDONLY, 0, base::fs::Follow::kYes);
  if (!fd) return std::unexpected(fd.error());
  base::Result<struct stat> st = base::fs::Fstat(fd->Get());
  if (!st) return std::unexpected(st.error());
  // Only a regular file has a size that can be promised up front.
  if (!S_ISREG(st->st_mode)) return std::unexpected(base::Errorf("%s is not a regular file", path));
  const auto size = static_cast<uint64_t>(st->st_size);
  // A file of exactly limit bytes is accepted.
  if (size > limit) {
    return std::unexpected(
        base::Errorf("%w: %d bytes, the limit is %d bytes", ErrContentTooLarge, size, limit));
  }
  std::shared_ptr<Content> c(new Content());
  c->size_ = size;
  // From here the destructor closes the descriptor.
  c->fd_ = fd->Release();
  return std::shared_ptr<const Content>(std::move(c));
}

Content::~Content() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> Content::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  // Also keeps size_ - offset below from wrapping around.
  if (offset >= size_) return 0;
  // With size 10, offset 8 and room for 5, this reads 2 bytes.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  if (fd_ < 0) {
    std::memcpy(out.data(), bytes_.data() + offset, want);
    return want;
  }
  size_t got = 0;
  while (got < want) {
    // pread may return less than asked, hence the loop. It leaves the file position alone, so
    // readers can share the descriptor.
    ssize_t n = ::pread(fd_, out.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::MakeSyscallError("pread", errno));
    // End of file before want means the file was cut since it was opened; an error is given
    // instead of short data.
    if (n == 0)
      return std::unexpected(base::Errorf("the served file shrank below %d bytes", size_));
    got += static_cast<size_t>(n);
  }
  return got;
}

base::Result<std::string> Content::ReadAll() const {
  if (fd_ < 0) return bytes_;
  std::string out(size_, '\0');
  base::Result<size_t> n =
      ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!n) return std::unexpected(n.error());
  return out;
}

}  // namespace standin
