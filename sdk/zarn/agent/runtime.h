// The device agent runtime's public face: the options every runtime call is built from, their
// constructors, and the error types callers test for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace sdk::zarn {

// ---------------------------------------------------------------------------------------------
// Errors of the exchanges

// An endpoint that stayed silent for a whole exchange: the host resolved and every datagram
// left, but nothing came back. Matches "zarn: endpoint never replied", Last and deadline.
class EndpointNoReplyError : public base::ErrorValue {
 public:
  std::string Endpoint;  // "host:port", an IPv6 host in brackets
  int Attempts = 0;
  base::Duration Elapsed;
  base::Error Last;
  base::Error deadline;  // the caller's context error when the caller's context ended it

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};
// "host:port", a host holding a colon in square brackets.
std::string endpointNoReplyAddress(std::string_view host, int port);

// The hub assignment ran out of attempts or time; the step must be resumed later. Matches
// "zarn: cell assignment recovery required" and Last.
class AssignmentRecoveryRequiredError : public base::ErrorValue {
 public:
  int Attempts = 0;
  base::Duration Elapsed;
  base::Error Last;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A refusal of the hub by application code. Matches its kind.
class AssignmentError : public base::ErrorValue {
 public:
  AssignmentError(std::string code, base::Duration retryAfter, const base::Kind& kind)
      : Code(std::move(code)), RetryAfter(retryAfter), kind_(&kind) {}
  std::string Code;
  base::Duration RetryAfter;

  const base::Kind& kind() const { return *kind_; }
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  const base::Kind* kind_;
};

}  // namespace sdk::zarn
