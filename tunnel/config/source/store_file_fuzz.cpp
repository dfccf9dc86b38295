// NewStoreSource over arbitrary file bytes: the input is written to a private file that is read
// back as a store. A refusal must name the file; a store that loads must load its entries.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "tunnel/config/source/source.h"

namespace {

// In memory where there is such a file system: the file is written on every input. It is
// removed after each input, so that nothing is left behind however the process ends.
const std::string& storePath() {
  static const std::string* const path =
      new std::string(std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                      "/zarn-store-fuzz-" + std::to_string(::getpid()) + ".json");
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace source = tunnel::config::source;
  const std::string& path = storePath();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    auto fd = base::fs::OpenAt(base::fs::kCwd, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd || base::fs::WriteAll(fd->Get(), bytes)) std::abort();
  }
  auto store = source::NewStoreSource({.Path = path});
  ::unlink(path.c_str());
  if (!store) {
    if (store.error().Message().find(path) == std::string::npos) __builtin_trap();
    return 0;
  }
  if (!(*store)->Load()) __builtin_trap();
  return 0;
}
