#include "base/http/file_server.h"

#include <array>
#include <string>

#include "base/strings.h"

namespace base::http {

namespace {

Error notFound(std::string_view name) {
  return Error(std::make_shared<const PathError>("open", std::string(name), Error(ErrNotExist)));
}

class dirFS final : public FileSystem {
 public:
  explicit dirFS(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  Result<File> Open(std::string_view name) const override {
    if (name.find('\0') != std::string_view::npos) return std::unexpected(notFound(name));
    std::string clean = CleanPath(std::string("/") + std::string(name));
    std::string full = root_;
    if (!full.ends_with('/')) full += '/';
    full += clean.substr(1);
    // O_NONBLOCK keeps a FIFO in the tree from stalling the open; it changes nothing for
    // regular files.
    auto fd = fs::OpenAt(fs::kCwd, full, O_RDONLY | O_NONBLOCK, 0, fs::Follow::kYes);
    if (!fd) return std::unexpected(fd.error());
    auto st = fs::Fstat(fd->Get());
    if (!st) return std::unexpected(st.error());
    File f;
    f.is_dir = S_ISDIR(st->st_mode);
    if (!f.is_dir && !S_ISREG(st->st_mode)) return std::unexpected(notFound(name));
    f.size = st->st_size;
    f.fd = std::move(*fd);
    return f;
  }

 private:
  std::string root_;
};

class emptyFS final : public FileSystem {
 public:
  Result<File> Open(std::string_view name) const override {
    return std::unexpected(notFound(name));
  }
};

// The last element of a slash path ("" for "/").
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(kStatusMovedPermanently);
}

void writeOpenError(ResponseWriter& w, const Error& err) {
  if (Is(err, ErrNotExist)) return WriteError(w, "404 page not found", kStatusNotFound);
  if (Is(err, ErrPermission)) return WriteError(w, "403 Forbidden", kStatusForbidden);
  WriteError(w, "500 Internal Server Error", kStatusInternalServerError);
}

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, File& f) {
  std::string_view type = TypeByExtension(name);
  w.Header().Set("Content-Type", std::string(type.empty() ? "application/octet-stream" : type));
  w.Header().Set("Content-Length", std::to_string(f.size));
  w.WriteHeader(kStatusOK);
  if (r.Method == "HEAD") return;
  std::array<uint8_t, 32 * 1024> buf;
  while (true) {
    auto n = fs::Read(f.fd.Get(), buf);
    if (!n || *n == 0) return;
    if (w.Write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

class fileHandler final : public Handler {
 public:
  explicit fileHandler(std::shared_ptr<FileSystem> fsys) : fs_(std::move(fsys)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return WriteError(w, "Method Not Allowed", kStatusMethodNotAllowed);
    }
    std::string upath = r.URL.Path;
    if (!upath.starts_with('/')) upath.insert(0, "/");
    if (upath.ends_with("/index.html")) return localRedirect(w, r, "./");
    std::string name = CleanPath(upath);
    auto f = fs_->Open(name);
    if (!f) return writeOpenError(w, f.error());
    if (f->is_dir) {
      if (!upath.ends_with('/')) return localRedirect(w, r, std::string(baseName(upath)) + "/");
      std::string index = (name == "/" ? std::string() : name) + "/index.html";
      auto idx = fs_->Open(index);
      if (!idx || idx->is_dir) return WriteError(w, "404 page not found", kStatusNotFound);
      return serveContent(w, r, index, *idx);
    }
    if (upath.ends_with('/')) return localRedirect(w, r, "../" + std::string(baseName(upath)));
    serveContent(w, r, name, *f);
  }

 private:
  std::shared_ptr<FileSystem> fs_;
};

}  // namespace

std::shared_ptr<FileSystem> Dir(std::string root) { return std::make_shared<dirFS>(std::move(root)); }

std::shared_ptr<FileSystem> EmptyFileSystem() { return std::make_shared<emptyFS>(); }

std::shared_ptr<Handler> FileServer(std::shared_ptr<FileSystem> fsys) {
  return std::make_shared<fileHandler>(std::move(fsys));
}

std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string_view base = baseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = ToLowerASCII(base.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return {};
}

}  // namespace base::http
