// Arbitrary names opened through a directory file system: whatever opens lies inside the
// directory, never the file beside it, whatever links the tree holds.
#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/file_server.h"
#include "testsupport/temp_dir.h"

namespace {

struct Tree {
  Tree() {
    dir.WriteFile("outside.txt", "outside");
    (void)mkdirat(dir.fd(), "root", 0700);
    (void)mkdirat(dir.fd(), "root/sub", 0700);
    dir.WriteFile("root/inside.txt", "inside");
    dir.WriteFile("root/sub/deeper.txt", "deeper");
    // Links that stay inside, and links that lead out: relative, absolute, to a directory.
    (void)symlinkat("inside.txt", dir.fd(), "root/alias");
    (void)symlinkat("../inside.txt", dir.fd(), "root/sub/up");
    (void)symlinkat("../outside.txt", dir.fd(), "root/leak");
    (void)symlinkat(dir.path().c_str(), dir.fd(), "root/parent");
    char real[PATH_MAX];
    if (::realpath(dir.Join("root").c_str(), real) == nullptr) std::abort();
    root = real;
    fsys = base::http::Dir(root);
  }
  testsupport::TempDir dir{"file-server-fuzz"};
  std::string root;
  std::shared_ptr<base::http::FileSystem> fsys;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree* tree = new Tree();
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto f = tree->fsys->Open(name);
  if (!f) return 0;
  char target[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(f->fd.Get());
  ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return 0;
  std::string opened(target, static_cast<size_t>(n));
  if (opened != tree->root && !opened.starts_with(tree->root + "/")) std::abort();
  return 0;
}
