// The service error: what an unexpected answer of the service becomes, and what SDK answer
// errors are turned into, so that every command reads one type to choose its message and
// exit code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli::api {

// A problem reported by the service in a non-successful answer. Callers find it with
// base::As<cli::api::Error>(err).
class Error : public base::ErrorValue {
 public:
  int64_t StatusCode = 0;
  std::string Code;
  std::string Title;
  // A sanitised snippet of the body when the answer carried no code, title or detail.
  std::string Detail;
  std::map<std::string, std::string> InvalidFields;
  // Seconds from a positive decimal Retry-After header, else 0.
  uint64_t RetryAfter = 0;
  std::string RequestID;

  Error() = default;
  // An error made from an SDK error: `cause` stays in the chain.
  explicit Error(base::Error cause) : err_(std::move(cause)) {}

  // "the Zarn service reported a problem: TITLE-OR-DETAIL (HTTP 404)", or without either
  // "the Zarn service reported a problem (HTTP 500)".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  bool AgentEnrollmentScopeRequired() const { return agentEnrollmentScopeRequired_; }
  bool ConnectorEnrollmentScopeRequired() const { return connectorEnrollmentScopeRequired_; }
  bool ShareNotFound() const { return shareNotFound_; }

  // Set while the error is being built, before it is handed out.
  void SetAgentEnrollmentScopeRequired(bool v) { agentEnrollmentScopeRequired_ = v; }
  void SetConnectorEnrollmentScopeRequired(bool v) { connectorEnrollmentScopeRequired_ = v; }
  void SetShareNotFound(bool v) { shareNotFound_ = v; }

 private:
  base::Error err_;
  bool agentEnrollmentScopeRequired_ = false;
  bool connectorEnrollmentScopeRequired_ = false;
  bool shareNotFound_ = false;
};

// The longest body snippet, in bytes, before "..." is appended.
inline constexpr size_t kBodySnippetLimit = 256;

// A body made fit for one line of a message: invalid UTF-8 runs and characters that are
// neither printable nor white space become U+FFFD, white space is trimmed and collapsed to
// single spaces, and a result over 256 bytes is cut (never inside a character) with "..."
// appended.
std::string bodySnippet(std::string_view body);

// Go's strconv.ParseUint(s, 10, 64): decimal digits only, no sign, no overflow.
bool parseUintDecimal(std::string_view s, uint64_t* out);

// The service error for a non-successful answer, from its status, its Retry-After header
// and its body read as a problem document. Never fails: a body that is not JSON or has no
// known members still gives an error with the status and a snippet of the body.
Error problemError(int64_t status, std::string_view retryAfter, std::string_view body);

// mapError: an error that is or wraps an SDK APIError becomes a service error carrying its
// status, code, title and detail, with the given error as its cause (so SDK sentinels are
// still found through it). No error stays no error; any other error is returned unchanged.
base::Error mapError(const base::Error& err);
// mapError, and a service error of status 404 is marked ShareNotFound. For share and
// limited link minting.
base::Error mapShareError(const base::Error& err);

}  // namespace cli::api
