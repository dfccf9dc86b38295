// The settings of a published resource that govern what reaches its target and who may open it:
// the origin header (a header with a secret value that the service adds to every request it
// forwards to a URL resource's target), signed identity, device grants, and the consumer policy
// field rules. Every change re-reads the answer and fails unless it shows the change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/exitcode/user_message.h"
#include "base/error.h"
#include "base/json.h"
#include "sdk/zarn/errors.h"

namespace cli::api {

// The header the service adds to requests to the target. Value is a secret: only
// originHeaderWire writes it.
struct OriginHeader {
  std::string Name;
  std::string Value;

  // Nothing when both the name and the value may be sent.
  base::Error Validate() const;
  // "OriginHeader{Name:X-Api-Key, Value:[redacted]}".
  std::string String() const;
  // {"name": ...}: never the value.
  void MarshalJSON(base::json::Writer& w) const;
};

// {"name": ..., "value": ...}: the form the service receives.
void originHeaderWire(base::json::Writer& w, const OriginHeader& header);

// Plain sentences meant for the user (no sentinel).
base::Error ValidateOriginHeaderName(std::string_view name);
base::Error ValidateOriginHeaderValue(std::string_view value);
// An absent header is "zarn: invalid resource request: origin header is nil".
base::Error validateOriginHeader(const OriginHeader* header);

// The field rules of a consumer access policy as the access commands take them; a failure is
// "zarn: invalid resource request" itself.
base::Error ValidateConsumerPolicyFields(std::string_view mode, std::string_view contractID,
                                         std::string_view emailDomain);

// The answer does not show a single-key device grant edit.
class grantEditError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  std::string Message() const override;
  std::string UserMessage() const override { return Message(); }
  std::vector<base::Error> Unwrap() const override { return {base::Error(sdk::zarn::ErrInvalidAPIResponse)}; }
};

// The service's resource answers say nothing about signed identity.
extern const base::Error ErrSignedIdentityUnsupported;

// Whether the sorted lists are equal, compared by bytes.
bool sameKeySet(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace cli::api
