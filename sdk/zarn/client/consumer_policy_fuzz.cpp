// Feeds arbitrary field texts to the policy checks: the input is split at NUL bytes into the
// mode, the e-mail domain, the approval lifetime, the contract id and mailbox exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "sdk/zarn/client/consumer_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields = base::Split(text, std::string_view("\0", 1));
  auto field = [&](size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };

  sdk::zarn::ConsumerAccessPolicy p;
  p.Mode = field(0);
  p.Version = size % 3 == 0 ? 1 : static_cast<int64_t>(size);
  p.EmailDomain = field(1);
  p.ApprovalExpiresIn = field(2);
  p.ContractID = field(3);
  p.RequirePasskey = size % 2 == 1;
  for (size_t i = 4; i < fields.size(); ++i) p.AllowedEmails.emplace_back(fields[i]);
  (void)p.Validate();
  if (!p.SameDefinition(p) || !p.Equal(p)) std::abort();

  for (std::string_view f : fields) {
    (void)sdk::zarn::validMailbox(f);
    std::string once = sdk::zarn::canonicalApprovalExpiresIn(f);
    if (sdk::zarn::canonicalApprovalExpiresIn(once) != once) std::abort();
    if (sdk::zarn::parseApprovalExpiresIn(f).has_value() !=
        sdk::zarn::parseApprovalExpiresIn(once).has_value()) {
      std::abort();
    }
  }
  (void)sdk::zarn::validMailbox(text);
  return 0;
}
