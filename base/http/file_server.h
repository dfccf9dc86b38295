// Serving files: a read-only file system seen through slash paths, one over a directory, one
// that holds nothing, and a handler that serves either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/time.h"

namespace base::http {

// One open entry of a FileSystem.
struct File {
  fs::Fd fd;
  bool is_dir = false;
  int64_t size = 0;
  // The last modification; the zero time when unknown.
  Time mod_time;
};

// A tree of files read through rooted, clean slash paths ("/", "/css/site.css").
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A missing entry fails with a PathError ("open NAME: ...") that Is ErrNotExist.
  virtual Result<File> Open(std::string_view name) const = 0;
};

// The files below root. A name is cleaned as a rooted path before it is looked up below root,
// and the lookup never leaves root: a symbolic link that stays inside the tree is followed, one
// that leads out of it (absolute, climbing with "..", or a /proc magic link) is not found. Where
// the kernel cannot resolve beneath a directory (no openat2), every link is not found. Only
// regular files and directories open; anything else is not found.
std::shared_ptr<FileSystem> Dir(std::string root);

// A file system without files: every Open fails with "open NAME: file does not exist".
std::shared_ptr<FileSystem> EmptyFileSystem();

// Serves GET and HEAD (405 otherwise) from fsys by the request's decoded path, as Go's
// http.FileServer does:
// - a file with its Content-Type chosen by extension, else by sniffing its first 512 bytes,
//   its Last-Modified and Accept-Ranges, and its Content-Length unless the response already
//   has a Content-Encoding (a compressing wrapper set it; the length would be wrong);
// - a directory through its "index.html", else as a listing of its entries sorted by name
//   ("<a href=...>"), names escaped for URLs and for HTML;
// - a directory asked for without its final "/" is redirected to it, a file asked for with
//   one, or ".../index.html", to the plain form;
// - If-Unmodified-Since (412), If-Modified-Since (304) and If-Range by date;
// - Range: one range (206 with Content-Range), several (206 multipart/byteranges), none that
//   overlaps the file (416 with Content-Range "bytes */SIZE"), a malformed one (416); ranges
//   longer together than the file are ignored.
std::shared_ptr<Handler> FileServer(std::shared_ptr<FileSystem> fsys);

// One byte range of a representation.
struct HTTPRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const HTTPRange&) const = default;
};
// "invalid range" and "invalid range: failed to overlap", Go's texts.
inline constexpr Kind ErrInvalidRange{"invalid range"};
inline constexpr Kind ErrNoOverlap{"invalid range: failed to overlap"};
// Go's parseRange: the ranges of a Range header ("bytes=0-4,-3,10-") over a representation of
// size bytes; none for an empty header. ErrNoOverlap when no range starts inside the
// representation, ErrInvalidRange for anything malformed.
Result<std::vector<HTTPRange>> ParseRange(std::string_view header, int64_t size);

// The Content-Type for a file name's extension (letter case ignored), "" when it is not known.
std::string_view TypeByExtension(std::string_view name);

}  // namespace base::http
