// Feeds arbitrary acknowledgement bodies to the CRID-link reply reader under a fixed trust store,
// CRID and link origin. Only a link that begins with the origin may come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/links/crid_link.h"

namespace {

const sdk::zarn::TrustStore& store() {
  // Any valid P-256 key: fuzzed links will not carry its signatures.
  static const sdk::zarn::TrustStore* s = [] {
    base::EcdsaP256PrivateKey k = base::EcdsaP256PrivateKey::Generate().value();
    return new sdk::zarn::TrustStore(sdk::zarn::NewTrustStore({{"kid", k.PublicKey()}}).value());
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kCRID = "ahux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqincljtuq";
  constexpr std::string_view kOrigin = "https://link.test";
  sdk::relayknock::Reply reply;
  reply.Type = sdk::relayknock::nhpwire::TypeAck;
  reply.Body = base::SecretBytes(base::ByteSpan(data, size));
  base::Result<sdk::zarn::CRIDLink> link = sdk::zarn::interpretCRIDLinkReply(&reply, kCRID, kOrigin, &store());
  if (link && !link->Link.starts_with(kOrigin)) std::abort();
  return 0;
}
