// Feeds service answers to the row readers: the resource row (with its publisher walk and its
// summary), the strict sharing row, the access-request listing and the payment-account answer. Whatever the bytes, a reader that accepts a row must have
// been given one well-formed JSON object, and an accepted summary lists only well-formed device ids.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "apps/cli/api/access_requests.h"
#include "apps/cli/api/consumer_management.h"
#include "apps/cli/api/preview.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/api/sharing.h"
#include "base/json.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

bool isObject(std::string_view text) {
  auto v = base::json::Parse(text);
  return v.has_value() && v->IsObject();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  cli::api::sharingRow sharing;
  if (!cli::api::readSharingRow(text, &sharing)) {
    check(isObject(text), "sharing row accepted from something that is not one JSON object");
    (void)cli::api::validateSharingRow(sharing);
  }

  bool walked = cli::api::objectMembers(text, [](std::string_view, std::string_view) {});
  if (walked) check(isObject(text), "member walk accepted something that is not one JSON object");
  (void)cli::api::parsePublisherWire(text);

  std::vector<cli::api::accessRequestRow> requests;
  bool more = false;
  if (!cli::api::readAccessRequestListing(text, &requests, &more)) {
    check(isObject(text), "access-request listing accepted from something that is not one JSON object");
  }
  if (auto account = cli::api::decodeStripeStatus(text)) {
    check(isObject(text), "payment account accepted from something that is not one JSON object");
    check(account->RenewingSubscriptions >= 0, "payment account kept a negative subscription count");
    check(!cli::api::stripeSetupURL(account->SetupURL), "payment account kept a foreign setup address");
  }

  auto v = base::json::Parse(text);
  if (!v) return 0;
  cli::api::resourceRow row;
  if (cli::api::readResourceRow(*v, &row)) return 0;
  auto summary = cli::api::summarizeResourceRow(&row, "resource detail");
  if (summary && summary->AllowedPasskeys) {
    for (const auto& p : *summary->AllowedPasskeys) check(cli::api::validDeviceID(p.DeviceID), "summary kept a bad device id");
  }
  return 0;
}
