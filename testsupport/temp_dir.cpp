/*
 * Makes a uniquely named directory, keeps a descriptor of it for the object's lifetime and deletes
 * the tree on destruction. Failures while creating the directory or writing a file print the cause
 * and abort, so callers have no error to check. Removal takes two walks: the first restores
 * permissions from the top down, the second deletes from the bottom up.
 */
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

std::string_view defaultParent() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, defaultParent()) {}

TempDir::TempDir(std::string_view prefix, std::string_view parent) {
  std::string tmpl(parent);
  tmpl += "/";
  tmpl += prefix;
  tmpl += "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl holds the real name from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    std::perror(path_.c_str());
    std::abort();
  }
}

TempDir::~TempDir() {
  ::close(fd_);
  // Tests may leave read-only directories behind: make each writable before walking into it.
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // Mode 0500 becomes 0700, for example: deleting an entry needs write permission on its
        // directory.
        if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Join(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

std::string TempDir::WriteFile(std::string_view name, std::string_view content, unsigned mode) const {
  std::string p = Join(name);
  ::unlink(p.c_str());
  // The unlink above lets O_EXCL succeed when the file existed, even read-only. The umask may cut
  // mode here; fchmod below sets it in full.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    std::perror(p.c_str());
    std::abort();
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      std::perror(p.c_str());
      std::abort();
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return p;
}

}  // namespace testsupport
