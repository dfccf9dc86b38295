// NewStoreSource over arbitrary file bytes: the input is written to a private file that is read
// back as a store. A refusal must name the file; a store that loads must load its entries.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "tunnel/config/source/source.h"

namespace {

const std::string& storeDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zarn-store-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace source = tunnel::config::source;
  const std::string path = storeDir() + "/store.json";
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (base::fs::WriteFileAtomic(path, bytes, 0600, {.sync_dir = false})) std::abort();
  auto store = source::NewStoreSource({.Path = path});
  if (!store) {
    // A refusal names the file and leaves it alone.
    if (store.error().Message().find(path) == std::string::npos) __builtin_trap();
    return 0;
  }
  auto loaded = (*store)->Load();
  if (!loaded) __builtin_trap();
  return 0;
}
