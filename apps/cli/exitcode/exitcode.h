// The process exit status for the error a command returns, for the whole program, and the four
// error kinds through which commands choose a status without a sentinel of their own.
//
//   return exitcode::UsageError(base::Errorf("--limit must be positive"));   // exits 2
//   int status = exitcode::FromError(err);
//
// Every test looks through the whole wrap chain (wrapped and joined errors alike) and the first
// test that matches decides, so the order of the checks is part of the contract.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/cli/exitcode/user_message.h"
#include "base/error.h"

namespace cli::exitcode {

// Statuses that scripts and supervising applications rely on.
inline constexpr int kOK = 0;
inline constexpr int kGeneral = 1;
inline constexpr int kUsage = 2;
inline constexpr int kConfig = 3;
inline constexpr int kCredentials = 4;
inline constexpr int kNotFound = 5;
inline constexpr int kRefused = 6;
inline constexpr int kConflict = 7;
inline constexpr int kInvalidInput = 8;
inline constexpr int kRateLimited = 9;
inline constexpr int kBadAnswer = 10;
inline constexpr int kUnavailable = 11;
inline constexpr int kVerification = 12;
inline constexpr int kCanceled = 130;

// Wrong arguments, flag errors, invalid setting values, refused combinations (2). Its text is
// the text of the error it wraps.
class usageError final : public base::ErrorValue {
 public:
  explicit usageError(base::Error err) : err(std::move(err)) {}
  std::string Message() const override { return err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  base::Error err;
};

// Invalid input with a chosen sentence for the user; the technical cause stays in the chain (8).
class invalidInputError final : public base::ErrorValue, public UserMessenger {
 public:
  invalidInputError(std::string message, base::Error cause) : message(std::move(message)), cause(std::move(cause)) {}
  std::string Message() const override { return message; }
  std::vector<base::Error> Unwrap() const override { return {cause}; }
  std::string UserMessage() const override { return message; }
  std::string message;
  base::Error cause;
};

// Something this build cannot do (1).
class notImplementedError final : public base::ErrorValue {
 public:
  explicit notImplementedError(std::string msg) : msg(std::move(msg)) {}
  std::string Message() const override { return msg; }
  std::string msg;
};

// A link or answer that failed its safety check (12).
class verificationError final : public base::ErrorValue {
 public:
  verificationError(std::string msg, base::Error err) : msg(std::move(msg)), err(std::move(err)) {}
  std::string Message() const override { return msg; }
  std::vector<base::Error> Unwrap() const override { return {err}; }
  std::string msg;
  base::Error err;
};

// err wrapped as a usageError; no error stays no error.
base::Error UsageError(base::Error err);

// The exit status for err: 0 for no error, 1 for anything nothing recognises.
int FromError(const base::Error& err);

// One row of a lookup table: an error kind (or, where a module declares one as a value, an
// error value matched by identity) and its status. A row whose kind is not declared in this
// build yet matches nothing; it keeps its place (and its text, for the issue that declares it)
// so that the order stays the contract's.
struct Row {
  constexpr Row(const base::Kind& kind, int status) : kind(&kind), status(status) {}
  constexpr Row(const base::Error& value, int status) : value(&value), status(status) {}
  static constexpr Row Pending(const char* text, int status) {
    Row row(status);
    row.pending = text;
    return row;
  }

  bool Declared() const { return kind != nullptr || value != nullptr; }
  bool Matches(const base::Error& err) const {
    if (kind != nullptr) return base::Is(err, *kind);
    return value != nullptr && base::Is(err, *value);
  }
  // The text of the error the row names.
  std::string Text() const;

  const base::Kind* kind = nullptr;
  const base::Error* value = nullptr;
  int status;
  const char* pending = nullptr;  // the text of a kind not declared yet

 private:
  constexpr explicit Row(int status) : status(status) {}
};

// The tables FromError consults, each answering a status and whether it matched.
std::pair<int, bool> hostConditionCode(const base::Error& err);
std::pair<int, bool> cliSentinelCode(const base::Error& err);
std::pair<int, bool> connectorSentinelCode(const base::Error& err);
std::pair<int, bool> connectorResourceSentinelCode(const base::Error& err);
std::pair<int, bool> apiErrorCode(const base::Error& err);
bool isLocalCRIDReject(const base::Error& err);

// The rows of every table, in the order they are consulted (for checks over the whole table).
std::vector<Row> allRows();

}  // namespace cli::exitcode
