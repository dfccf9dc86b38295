// The client's check of a server hello over arbitrary JSON: decoding and validation must refuse
// or accept without a crash, and an accepted hello must name an offered algorithm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/proto/wire/wire.h"

namespace wire = tunnel::proto::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wire::ClientHello client =
      wire::clientHelloWithCryptoRandom("tcp", true, true, std::vector<uint8_t>(32, 1));
  static const auto client_payload = *wire::MarshalJSON(client);
  wire::ServerHello server;
  if (wire::UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(data), size), server))
    return 0;
  if (wire::ValidateServerHelloForClient(client, server)) return 0;
  if (!wire::IsSupportedAEADAlgorithm(server.Selected.Crypto.Algorithm)) std::abort();
  auto ctx =
      wire::NewClientCryptoContext(base::BytesOf(client_payload), base::ByteSpan(data, size));
  if (!ctx || ctx->Algorithm != server.Selected.Crypto.Algorithm) std::abort();
  return 0;
}
