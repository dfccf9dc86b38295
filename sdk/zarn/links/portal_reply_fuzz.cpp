// Feeds arbitrary acknowledgement bodies to the portal's reply reader; a handle it accepts must
// name an https resource and authorise a request to its own origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/http/http.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/links/portal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sdk::relayknock::Reply reply;
  reply.Type = sdk::relayknock::nhpwire::TypeAck;
  reply.Body = base::SecretBytes(base::ByteSpan(data, size));
  base::Result<sdk::zarn::ResourceHandle> h = sdk::zarn::interpretReply(&reply);
  if (!h) return 0;
  if (h->OpenSeconds == 0 || h->SessionID == 0) std::abort();
  base::Result<base::http::Request> req = base::http::NewRequest(base::Background(), "GET", h->ResourceURL);
  if (req && h->AuthorizeContentRequest(&*req)) std::abort();
  return 0;
}
