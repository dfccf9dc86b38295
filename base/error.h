// Errors are values: a nullable, copyable handle to an immutable error node.
//
//   inline constexpr base::Kind ErrChecksumMismatch{"crid: checksum mismatch"};
//   return base::Errorf("parse %q: %w", text, ErrChecksumMismatch);
//   if (base::Is(err, ErrChecksumMismatch)) ...
#pragma once

#include <cerrno>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

class Error;

// A fixed error value compared by identity (its address). Declare kinds as
// `inline constexpr Kind` so that every translation unit sees one object.
class Kind {
 public:
  constexpr explicit Kind(const char* text) : text_(text) {}
  Kind(const Kind&) = delete;
  Kind& operator=(const Kind&) = delete;

  constexpr std::string_view Text() const { return text_; }

 private:
  const char* text_;
};

// The node type behind an Error. Typed errors derive from it.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps (Go's Unwrap() []error; one element for a single wrap).
  virtual std::vector<Error> Unwrap() const;
  // Custom matching against a target error or kind, beyond identity.
  virtual bool Is(const Error& target) const;
  virtual bool IsKind(const Kind& kind) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(const Kind& kind);  // NOLINT: a kind is an error
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }

  // The error's text; empty for success.
  std::string Message() const;
  const ErrorValue* Value() const { return value_.get(); }
  // The kind this error is, when it was made directly from a Kind.
  const Kind* AsKind() const;
  // Identity of the node (two copies of one Error are the same error).
  bool SameAs(const Error& other) const { return value_ == other.value_; }
  std::string String() const { return Message(); }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

template <class T>
using Result = std::expected<T, Error>;

// A plain error with a text (Go's errors.New); each call makes a distinct error.
Error NewError(std::string text);

// Makes a typed error node.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Go's errors.Join: empty members dropped, texts one per line, matches every member.
Error Join(std::initializer_list<Error> errors);
Error Join(const std::vector<Error>& errors);

// The direct causes of err (empty when it wraps nothing).
std::vector<Error> Unwrap(const Error& err);
// The single cause of err when it wraps exactly one error, else an empty Error.
Error UnwrapOne(const Error& err);

// Whole-tree, depth-first, pre-order search.
bool Is(const Error& err, const Kind& kind);
bool Is(const Error& err, const Error& target);

namespace detail {
const ErrorValue* FindValue(const Error& err, bool (*match)(const ErrorValue*));
}

// The first node of type T in the tree, or nullptr.
template <class T>
const T* As(const Error& err) {
  const ErrorValue* v =
      detail::FindValue(err, [](const ErrorValue* n) { return dynamic_cast<const T*>(n) != nullptr; });
  return dynamic_cast<const T*>(v);
}

// Platform kinds.
inline constexpr Kind ErrCanceled{"context canceled"};
inline constexpr Kind ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr Kind ErrEOF{"EOF"};
inline constexpr Kind ErrUnexpectedEOF{"unexpected EOF"};
inline constexpr Kind ErrClosed{"use of closed network connection"};
inline constexpr Kind ErrNotExist{"file does not exist"};
inline constexpr Kind ErrExist{"file already exists"};
inline constexpr Kind ErrPermission{"permission denied"};
inline constexpr Kind ErrInvalid{"invalid argument"};
inline constexpr Kind ErrTimeout{"i/o timeout"};

// An errno value as an error. Its text is the system's, in lower case ("no such file or
// directory"); it matches ErrNotExist, ErrExist, ErrPermission and ErrTimeout where Go's
// syscall.Errno does.
class ErrnoError : public ErrorValue {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int Code() const { return code_; }
  std::string Message() const override;
  bool IsKind(const Kind& kind) const override;

 private:
  int code_;
};
Error Errno(int code);
// The errno an error carries anywhere in its tree, or 0.
int ErrnoOf(const Error& err);

// "open NAME: no such file or directory".
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  const Error& Err() const { return err_; }
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string op_, path_;
  Error err_;
};
Error MakePathError(std::string op, std::string path, int code);

// "connect: connection refused".
class SyscallError : public ErrorValue {
 public:
  SyscallError(std::string syscall, int code) : syscall_(std::move(syscall)), err_(Errno(code)) {}
  const std::string& Syscall() const { return syscall_; }
  int Code() const { return ErrnoOf(err_); }
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string syscall_;
  Error err_;
};
Error MakeSyscallError(std::string syscall, int code);

// An error with a message and any number of causes (what Errorf builds).
class WrapError : public ErrorValue {
 public:
  WrapError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

}  // namespace base

// Errorf lives with Sprintf.
#include "base/format.h"  // IWYU pragma: export
