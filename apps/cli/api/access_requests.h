// Access requests to a private resource: a person's device asks, the service shows the person a
// six-digit code, and the publisher approves or denies the request. Approved people are listed on
// the resource and can be removed again; a removal re-reads the resource and reports exactly how
// far it got. A service that does not offer access requests is told apart from a refusal by
// probing it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/cli/api/resources.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/exitcode/user_message.h"
#include "base/error.h"
#include "base/time.h"

namespace cli::api {

// One waiting request.
struct AccessRequest {
  std::string Name;
  std::string DeviceID;
  std::optional<base::Time> RequestedAt;
  std::optional<base::Time> ExpiresAt;
  std::string CRID;
  std::string ResourceID;
};

struct AccessRequestList {
  std::vector<AccessRequest> Requests;
  bool HasMore = false;
};

// One waiting request as sent.
struct accessRequestRow {
  std::string name;
  std::string deviceID;
  std::optional<base::Time> requestedAt;
  std::optional<base::Time> expiresAt;
  std::string resourceID;
  std::string crid;
};

// The access-request listing answer ("data" rows and "meta"), read leniently.
base::Error readAccessRequestListing(std::string_view body, std::vector<accessRequestRow>* rows, bool* hasMore);

// "xxx yyy": how a code is shown in messages.
std::string splitRequestCode(std::string_view code);

// The first sentence meant for the user along err's chain, else the service problem's detail,
// else its title, else err's text.
std::string serviceReason(const base::Error& err);

// The service has no access requests (yet).
class accessRequestsUnsupportedError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  explicit accessRequestsUnsupportedError(std::string detail = "") : detail(std::move(detail)) {}
  std::string Message() const override;
  std::string UserMessage() const override { return Message(); }
  std::vector<base::Error> Unwrap() const override;
  std::string detail;
};

// Access requests were turned on, but the answer does not show a private resource.
class accessRequestsNotPrivateError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  explicit accessRequestsNotPrivateError(bool isPublic) : isPublic(isPublic) {}
  std::string Message() const override;
  std::string UserMessage() const override { return Message(); }
  std::vector<base::Error> Unwrap() const override;
  bool isPublic = false;
};

// A request or person the service did not find, on a service that offers access requests.
class accessNotFoundError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  accessNotFoundError(std::string message, base::Error problem)
      : message(std::move(message)), problem(std::move(problem)) {}
  std::string Message() const override { return message; }
  std::string UserMessage() const override { return message; }
  std::vector<base::Error> Unwrap() const override { return {problem}; }
  std::string message;
  base::Error problem;
};

// The service answered an approval or denial by code with 429.
class RequestCodeLimitError final : public base::ErrorValue {
 public:
  explicit RequestCodeLimitError(base::Error problem) : Problem(std::move(problem)) {}
  std::string Message() const override { return Problem.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Problem}; }
  base::Error Problem;
};

// Where a removal report stopped.
enum class removalStop : int {
  kAtID = 0,            // one id failed or was not found, or ids were missing from the first list
  kUnexplained404 = 1,  // a later 404 whose probe failed or found no access requests
  kRereadFailed = 2,    // all answered; the re-read failed
  kStillListed = 3,     // all answered; the list still shows some of them
  kListVanished = 4,    // all answered; the re-read has no list although the first read had one
  kNoList = 5,          // all answered; neither read showed a list
};

// How far a removal of approved people got.
class PasskeyRemovalError final : public base::ErrorValue {
 public:
  std::string ID;
  std::vector<std::string> Removed;
  std::vector<std::string> NotFound;
  std::vector<std::string> NotRemoved;
  // Set by the grants command when it also changes device keys.
  bool KeysNotChanged = false;
  base::Error KeyChange;
  std::string KeyChangeCommand;

  std::string failed;
  base::Error cause;
  removalStop stop = removalStop::kAtID;
  // The service Error, when one explains the stop.
  base::Error problem;

  std::string Headline() const;
  std::string Reason() const;
  std::string NextStep() const;
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

}  // namespace cli::api
