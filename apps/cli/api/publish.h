// Publishing: a URL, or a local app shared through a connector, becomes a protected resource of
// the service. Nothing in the answer is trusted: no CRID is handed back unless the answer shows
// each setting that was asked for. A refusal because the target is already published with other
// settings is classified, and on request the existing public resource of the target is used
// instead, guarding against a public resource that nobody asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/cli/accessrules/definition.h"
#include "apps/cli/api/preview.h"
#include "apps/cli/api/resource_settings.h"
#include "apps/cli/exitcode/user_message.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/client/consumer_policy.h"

namespace cli::api {

struct ShareLink;

struct PublishOptions {
  // Credits per access: 0 for none, else 1 to 10.
  int64_t CreditPrice = 0;
  std::optional<sdk::zarn::ConsumerAccessPolicy> ConsumerAccess;
  bool Public = false;
  std::vector<std::string> AllowedDeviceKeys;
  bool AllowRequests = false;
  // When the target is already published as public, keep using that resource.
  bool KeepExistingPublic = false;
  // The flags the user named ("--allow-device-key", ...), for conflict messages.
  std::vector<std::string> NamedAccessFlags;
  // Applied by the command afterwards; not read here.
  std::optional<accessrules::Definition> Rule;
  // Set: a tunnel resource of that connector.
  std::string ConnectorID;
  std::string Name;
  std::string Description;
  std::string Alias;
  bool UseHomepageTitle = false;
  std::vector<std::string> Tags;
  std::optional<api::OriginHeader> OriginHeader;
};

// What the service made, as its answer shows it.
struct Published {
  int64_t CreditPrice = 0;
  std::optional<sdk::zarn::ConsumerAccessPolicy> ConsumerAccess;
  std::optional<bool> Private;
  std::string CRID;
  std::string ResourceID;
  std::string TargetURL;
  std::string Name;
  std::string Status;
  std::optional<base::Time> CreatedAt;
  std::optional<base::Time> ExpiresAt;
  // True when the service returned a resource that already existed for the target.
  std::optional<bool> FoundExisting;
  api::Publisher Publisher;
  std::optional<bool> AccessRequests;
  // Publish turned access requests on for an existing resource.
  bool AccessRequestsTurnedOn = false;
  // The existing public resource was kept.
  bool KeptPublic = false;
  std::string OriginHeaderName;
  // Filled by the publish command.
  std::string LinkSiteURL;
  std::shared_ptr<ShareLink> LimitedLink;
  bool OtherSettings = false;
};

// How an existing resource's access differs from what was asked.
enum class ExistingAccess : int {
  kUnknown = 0,
  kPublic = 1,
  kPrivate = 2,
  kDeviceKeys = 3,
};

// The target is already published with other access settings.
class PublishAccessConflictError final : public base::ErrorValue {
 public:
  PublishAccessConflictError(ExistingAccess existing, std::vector<std::string> namedFlags, base::Error problem)
      : Existing(existing), NamedFlags(std::move(namedFlags)), problem(std::move(problem)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  ExistingAccess Existing;
  std::vector<std::string> NamedFlags;
  base::Error problem;
};

// The target is already published with another origin header.
class OriginHeaderMismatchError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  explicit OriginHeaderMismatchError(base::Error problem) : problem(std::move(problem)) {}
  std::string Message() const override;
  std::string UserMessage() const override { return Message(); }
  std::vector<base::Error> Unwrap() const override;
  base::Error problem;
};

// The answer does not confirm the privacy that was asked for.
class publishPrivacyError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  explicit publishPrivacyError(bool wantPublic) : wantPublic(wantPublic) {}
  std::string Message() const override;
  std::string UserMessage() const override { return Message(); }
  std::vector<base::Error> Unwrap() const override;
  bool wantPublic = false;
};

// The keep-existing path met a new public resource that nobody asked for.
class unaskedPublicError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  explicit unaskedPublicError(base::Error notDeleted = {}) : notDeleted(std::move(notDeleted)) {}
  std::string Message() const override;
  std::string UserMessage() const override;
  std::vector<base::Error> Unwrap() const override;
  base::Error notDeleted;
};

// An existing private resource was found, but access requests could not be turned on for it.
class AccessRequestsNotTurnedOnError final : public base::ErrorValue {
 public:
  AccessRequestsNotTurnedOnError(std::string crid, base::Error cause) : CRID(std::move(crid)), cause(std::move(cause)) {}
  std::string Headline() const;
  std::string Reason() const;
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {cause}; }
  std::string CRID;
  base::Error cause;
};

// The checks Publish applies to its options before sending, and to the answer.
base::Error validateTargetURL(std::string_view target);
base::Error validatePublishConsumerPolicy(const PublishOptions& options);
base::Error validatePublishOriginHeader(const PublishOptions& options);
base::Error confirmOriginHeader(const std::optional<api::OriginHeader>& requested, const Published& published);
base::Error confirmPublishConsumerPolicy(const std::optional<sdk::zarn::ConsumerAccessPolicy>& requested,
                                         int64_t requestedCreditPrice, const Published& published);
bool consumerPolicyConfirmed(const std::optional<sdk::zarn::ConsumerAccessPolicy>& requested,
                             const std::optional<sdk::zarn::ConsumerAccessPolicy>& answered,
                             std::optional<bool> foundExisting);
// The body of a publish request; withPrivate false leaves "private" out.
base::Result<std::string> newPublishRequest(std::string_view target, const PublishOptions& options, bool withPrivate);
// Whether a creation time lies within start - 60 s .. end + 60 s.
bool madeDuring(const std::optional<base::Time>& createdAt, base::Time start, base::Time end);

}  // namespace cli::api
