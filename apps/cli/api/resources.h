// The command line's view of one resource of the service: the row as the service sends it, the
// checks a row must pass before it is shown or acted on, and the validated ResourceSummary the
// commands print and reason about. Also the resource path builder of every per-resource change,
// the device-id form and the error kinds the resource-setting calls share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/api/preview.h"
#include "apps/cli/api/sharing.h"
#include "apps/cli/exitcode/user_message.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/client/consumer_policy.h"

namespace base::json {
class Value;
}  // namespace base::json

namespace cli::api {

// A person approved to open a private resource.
struct AllowedPasskey {
  std::string DeviceID;
  std::string Name;
  std::optional<base::Time> ApprovedAt;
};

// A resource as a checked row describes it. Made only by summarizeResourceRow.
struct ResourceSummary {
  std::optional<bool> SignedIdentity;
  // The policy's credit price; 0 without a policy.
  int64_t CreditPrice = 0;
  std::optional<sdk::zarn::ConsumerAccessPolicy> ConsumerAccess;
  int64_t ConsumerAccessVersion = 0;
  std::vector<std::string> AllowedDeviceKeys;
  std::optional<bool> Private;
  std::string CRID;
  std::string ResourceID;
  std::string TargetURL;
  std::string Type;
  std::string Status;
  api::DesiredState DesiredState;
  uint64_t ServingEpoch = 0;
  std::string Description;
  std::vector<std::string> Tags;
  std::optional<base::Time> CreatedAt;
  std::optional<base::Time> ExpiresAt;
  api::Publisher Publisher;
  // Absent when the service does not report the setting.
  std::optional<bool> AccessRequests;
  // Absent when the service shows no list; empty when nobody is approved.
  std::optional<std::vector<AllowedPasskey>> AllowedPasskeys;
  std::string OriginHeaderName;
};

// One page of the account's resources, in the order of the answer.
struct ResourcePage {
  std::vector<ResourceSummary> Items;
  std::string NextCursor;
  bool HasMore = false;
};

// Limit 0 and empty texts are left out of the query.
struct ListOptions {
  int64_t Limit = 0;
  std::string Cursor;
  std::string Status;
  std::string Type;
};

struct DeleteResult {
  // The service no longer knew the resource (404): gone either way.
  bool AlreadyGone = false;
};

// One approved person as sent.
struct passkeyRow {
  std::string deviceID;
  std::string name;
  std::optional<base::Time> approvedAt;
};

// One resource row as sent.
struct resourceRow {
  std::optional<bool> signedIdentity;
  std::optional<sdk::zarn::ConsumerAccessPolicy> consumerAccess;
  int64_t credits = 0;
  int64_t consumerAccessVersion = 0;
  std::vector<std::string> allowedDeviceKeys;
  std::optional<bool> isPrivate;
  std::string resourceID;
  std::string crid;
  std::string targetURL;
  std::string name;
  std::string type;
  std::string status;
  std::string desiredState;
  uint64_t servingEpoch = 0;
  std::string description;
  std::vector<std::string> tags;
  std::optional<base::Time> createdAt;
  std::optional<base::Time> expiresAt;
  std::optional<bool> accessRequests;
  // Absent (or null) differs from an empty array.
  std::optional<std::vector<passkeyRow>> allowedPasskeys;
  std::string originHeaderName;
  publisherWire publisher;
};

// Reads one row: every member but "publisher" by its exact name (the last of repeated members
// counts, unknown members are ignored, a wrong type fails), then the publisher leniently from the
// row's own text. The parsed input must outlive nothing: the row keeps copies.
base::Error readResourceRow(const base::json::Value& v, resourceRow* out);

// The validated summary of a row; label names the answer in messages ("resource detail", ...).
// Every failure wraps "zarn: invalid API response". A null row is a missing one.
base::Result<ResourceSummary> summarizeResourceRow(const resourceRow* row, std::string_view label);

// The row's approved people: absent stays absent; every device id must have the device-id form.
base::Result<std::optional<std::vector<AllowedPasskey>>> allowedPasskeys(
    const std::optional<std::vector<passkeyRow>>& rows, std::string_view label);

// "xxxx-xxxx-xxxx-xxxx": four groups of four lower-case base32 characters (a-z, 2-7).
bool validDeviceID(std::string_view id);

// "", "a", "a and b", "a, b and c".
std::string wordList(const std::vector<std::string>& items);

// The trimmed identifier and its resource path "/v1/resources/ID", which must pass the
// registered device's route allow-list as a PATCH.
base::Result<std::pair<std::string, std::string>> deviceGrantsPath(std::string_view identifier);

// The service's answer lacks or contradicts what a command needs.
class answerError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  explicit answerError(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return message; }
  std::string UserMessage() const override { return message; }
  std::vector<base::Error> Unwrap() const override;
  std::string message;
};

// The service did not confirm a change of a resource setting.
class resourceSettingUnconfirmedError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  explicit resourceSettingUnconfirmedError(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return message; }
  std::string UserMessage() const override { return message; }
  std::vector<base::Error> Unwrap() const override;
  std::string message;
};

inline constexpr base::Kind ErrAccessRequestsUnsupported{"this service does not offer access requests yet"};
inline constexpr base::Kind ErrNoApprovedPerson{"no approved person has that device id"};
inline constexpr base::Kind ErrPublishedWithOtherAccess{"this target is already published with other access settings"};
inline constexpr base::Kind ErrOriginHeaderMismatch{
    "this target is already published with a different origin header or value, or with none, and publishing again "
    "does not change it. Nothing was changed. Run `zarn list` to find its CRID, then set the header with `zarn "
    "origin-header set <CRID> <name>`, or publish again without --origin-header to keep the one it has"};

}  // namespace cli::api
