// Parses arbitrary bytes as an NTLM challenge and answers the ones that parse.
#include <cstddef>
#include <cstdint>

#include "tunnel/util/dial/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ntlm = tunnel::util::dial::ntlm;
  auto c = ntlm::ParseChallenge(std::span<const uint8_t>(data, size));
  if (c) (void)ntlm::AuthenticateMessage(*c, {"DOMAIN\\user", "password"}, {.ClientChallenge = std::array<uint8_t, 8>{}});
  return 0;
}
