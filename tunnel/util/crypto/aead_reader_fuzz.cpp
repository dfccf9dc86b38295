// The version-2 record reader under a fixed key. The first input byte picks the mode: 0 reads
// the rest as an untrusted stream until the first error; otherwise the rest is written through
// a writer in pieces of that byte's size and must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/net/io.h"
#include "tunnel/util/crypto/crypto.h"

namespace crypto = tunnel::util::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<uint8_t> key(32, 0x42);
  const std::string_view alg = (data[0] & 1) ? "aes-256-gcm" : "xchacha20-poly1305";
  std::vector<uint8_t> buf(4096);
  if (data[0] < 2) {
    base::net::StringReader in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    auto r = crypto::AEADReader::New(in, key, alg);
    if (!r) std::abort();
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) {
        // Errors are final.
        if ((*r)->Read(buf).has_value()) std::abort();
        return 0;
      }
    }
  }
  const size_t piece = data[0];
  base::net::StringWriter out;
  auto w = crypto::AEADWriter::New(out, key, alg, /*max_payload=*/piece);
  if (!w) std::abort();
  for (size_t i = 1; i < size; i += piece) {
    if ((*w)->Write(std::span(data + i, std::min(piece, size - i)))) std::abort();
  }
  base::net::StringReader in(out.text);
  auto r = crypto::AEADReader::New(in, key, alg, piece);
  if (!r) std::abort();
  std::string back;
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) break;
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (back != std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)) std::abort();
  return 0;
}
