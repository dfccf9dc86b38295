// Serving files: a read-only file system seen through slash paths, one over a directory, one
// that holds nothing, and a handler that serves either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/http/http.h"

namespace base::http {

// One open entry of a FileSystem.
struct File {
  fs::Fd fd;
  bool is_dir = false;
  int64_t size = 0;
};

// A tree of files read through rooted, clean slash paths ("/", "/css/site.css").
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A missing entry fails with a PathError ("open NAME: ...") that Is ErrNotExist.
  virtual Result<File> Open(std::string_view name) const = 0;
};

// The files below root. A name is cleaned as a rooted path before it is joined to root, so no
// name reaches above it; links inside the tree are followed. Only regular files and directories
// open; anything else is not found.
std::shared_ptr<FileSystem> Dir(std::string root);

// A file system without files: every Open fails with "open NAME: file does not exist".
std::shared_ptr<FileSystem> EmptyFileSystem();

// Serves GET and HEAD (405 otherwise) from fsys by the request's decoded path: a file with its
// Content-Type chosen by extension and its Content-Length, a directory through its
// "index.html" (no listings; 404 without one). A directory asked for without its final "/" is
// redirected to it, a file asked for with one, or ".../index.html", to the plain form.
std::shared_ptr<Handler> FileServer(std::shared_ptr<FileSystem> fsys);

// The Content-Type for a file name's extension (letter case ignored), "" when it is not known.
std::string_view TypeByExtension(std::string_view name);

}  // namespace base::http
