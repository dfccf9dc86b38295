/*
 * Turns the URLs of one service request into a path, with a Base64 bookmark when sandboxed, or
 * into a refusal message. The checks run in a fixed order, count, URL form, file on disk,
 * bookmark, and the first to fail picks the message.
 */
#include "addons/pickbridge/selection.h"

#include <sys/stat.h>

#include <cstring>

namespace pickbridge {
namespace {

// Stops security-scoped access on every way out of the checks that follow its start.
class ScopedAccess {
 public:
  // `start` is tested first, so an unsandboxed call never asks for access, and a refused start is
  // remembered so that it is not stopped later.
  ScopedAccess(const FileURL& url, bool start)
      : url_(url), started_(start && platform::StartAccessingSecurityScopedResource(url)) {}
  ~ScopedAccess() {
    if (started_) platform::StopAccessingSecurityScopedResource(url_);
  }
  ScopedAccess(const ScopedAccess&) = delete;
  ScopedAccess& operator=(const ScopedAccess&) = delete;

 private:
  // Only a reference, so the URL must outlive this object.
  const FileURL& url_;
  bool started_;
};

bool isLocalFileURL(const FileURL& url) {
  if (!url.isFileURL || !(url.host.empty() || url.host == "localhost")) return false;
  if (!url.path) return false;
  const std::string& path = *url.path;
  // lstat stops at the first NUL, so a path with one inside would be checked as one file and
  // handed on as another.
  return !path.empty() && path.front() == '/' && path.size() <= kMaxPathBytes &&
         std::memchr(path.data(), '\0', path.size()) == nullptr;
}

}  // namespace

std::string Base64(const unsigned char* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "foo" gives 25, 38, 61, 47, which is
    // "Zm9v".
    unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    unsigned v = unsigned(data[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (size - i == 2) {
    unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<SelectionDictionary> ZARNFinderSelection(const std::vector<FileURL>& urls,
                                                       bool sandboxed, const char** error) {
  if (urls.size() != 1) {
    *error = kChooseOneFile;
    return std::nullopt;
  }
  const FileURL& url = urls.front();
  if (!isLocalFileURL(url)) {
    *error = kChooseLocalFile;
    return std::nullopt;
  }

  ScopedAccess access(url, sandboxed);
  const std::string& onDisk = url.fileSystemPath ? *url.fileSystemPath : *url.path;
  struct stat st;
  // lstat does not follow a link in the last component, so a link is refused even when it leads to
  // a regular file.
  if (::lstat(onDisk.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = kChooseAvailableFile;
    return std::nullopt;
  }
  if (!sandboxed) return SelectionDictionary{*url.path, std::nullopt};

  std::vector<unsigned char> bookmark;
  // The limit is on the raw bytes; 786432 of them become 1048576 Base64 characters.
  if (!platform::BookmarkData(url, &bookmark) || bookmark.size() > kMaxBookmarkBytes) {
    *error = kCannotKeepAccess;
    return std::nullopt;
  }
  return SelectionDictionary{*url.path, Base64(bookmark.data(), bookmark.size())};
}

}  // namespace pickbridge
