// libFuzzer target: link decoding and parsing (transport form, compact form, claims and secret
// documents) must never crash, and whatever parses must hold checked documents.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/zarn/links/link_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sdk::zarn::IsCredentialLink(text);
  base::Result<sdk::zarn::Fragment> f = sdk::zarn::fragmentFromLink(text);
  if (f && (!f->Claims || !f->Secret || sdk::zarn::validateClaimValues(*f->Claims))) std::abort();
  (void)sdk::zarn::parseFragment(text);
  (void)sdk::zarn::parseClaims(text);
  (void)sdk::zarn::parseSecret(text);
  return 0;
}
