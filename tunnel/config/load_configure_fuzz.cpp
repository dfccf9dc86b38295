// Loads arbitrary bytes as a client configuration on every road (format word none and "toml",
// so that TOML, JSON and YAML are all reached), strictly and leniently. A failure must leave the
// target untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/config/load.h"

namespace v1 = tunnel::config::v1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view format : {"", "toml"}) {
    for (bool strict : {true, false}) {
      v1::ClientConfig cfg;
      cfg.ServerAddr = "unchanged";
      base::Error err = tunnel::config::LoadConfigure(text, &cfg, strict, format);
      if (err && cfg.ServerAddr != "unchanged") std::abort();
    }
  }
  return 0;
}
