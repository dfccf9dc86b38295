/*
 * Implements error values as trees: an Error is empty or points to an ErrorValue, whose Unwrap
 * lists its causes. Walk is the one traversal, and both Is overloads and FindValue search through
 * it. Kinds are told apart by address and not by text, and an errno value answers for the kinds
 * that its code stands for.
 */
#include "base/error.h"

#include <cstring>
#include <functional>

namespace base {
namespace {

class KindError : public ErrorValue {
 public:
  explicit KindError(const Kind& kind) : kind_(kind) {}
  std::string Message() const override { return std::string(kind_.Text()); }
  const Kind& kind() const { return kind_; }

 private:
  // A reference, so the Kind must outlive the error, and its address must be kept because Is
  // compares it.
  const Kind& kind_;
};

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class JoinError : public ErrorValue {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Visits err's tree depth-first, pre-order, until visit returns true.
bool Walk(const Error& err, const std::function<bool(const Error&)>& visit) {
  // Empty errors never reach visit, so the callbacks below may use e.Value() without a check.
  if (!err) return false;
  if (visit(err)) return true;
  for (const Error& cause : err.Value()->Unwrap()) {
    if (Walk(cause, visit)) return true;
  }
  return false;
}

}  // namespace

// By default an error is a leaf and claims no likeness to others; subclasses override what they
// need.
std::vector<Error> ErrorValue::Unwrap() const { return {}; }
bool ErrorValue::Is(const Error&) const { return false; }
bool ErrorValue::IsKind(const Kind&) const { return false; }

Error::Error(const Kind& kind) : value_(std::make_shared<const KindError>(kind)) {}

std::string Error::Message() const { return value_ ? value_->Message() : std::string(); }

const Kind* Error::AsKind() const {
  // A cast of a null pointer gives null, so an empty Error simply has no kind.
  auto* k = dynamic_cast<const KindError*>(value_.get());
  return k ? &k->kind() : nullptr;
}

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

// Empty errors are dropped, and if none is left the result is empty too. A single remaining error
// is still wrapped.
Error Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const Error& e : errors) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return MakeError<JoinError>(std::move(kept));
}

Error Join(std::initializer_list<Error> errors) { return Join(std::vector<Error>(errors)); }

std::vector<Error> Unwrap(const Error& err) {
  if (!err) return {};
  return err.Value()->Unwrap();
}

Error UnwrapOne(const Error& err) {
  auto causes = Unwrap(err);
  // An error with several causes, such as a join of two, gives an empty Error, as does a leaf.
  return causes.size() == 1 ? causes[0] : Error();
}

bool Is(const Error& err, const Kind& kind) {
  return Walk(err, [&](const Error& e) {
    const Kind* k = e.AsKind();
    // The address match finds plain kinds; IsKind lets others answer, so Errno(ENOENT) matches
    // ErrNotExist.
    return k == &kind || e.Value()->IsKind(kind);
  });
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  // A target made from a Kind goes to the other overload, so separately built errors of one Kind
  // match.
  if (const Kind* k = target.AsKind()) return Is(err, *k);
  return Walk(err, [&](const Error& e) { return e.SameAs(target) || e.Value()->Is(target); });
}

namespace detail {
// The pointer does not own the value, so err must be kept while it is used.
const ErrorValue* FindValue(const Error& err, bool (*match)(const ErrorValue*)) {
  const ErrorValue* found = nullptr;
  Walk(err, [&](const Error& e) {
    if (match(e.Value())) {
      found = e.Value();
      return true;
    }
    return false;
  });
  return found;
}
}  // namespace detail

std::string ErrnoError::Message() const {
  char buf[256];
  // This form of strerror_r returns the text and may leave buf unused, so only the result is read.
  const char* text = strerror_r(code_, buf, sizeof buf);
  std::string s = text ? text : "errno " + std::to_string(code_);
  // The system's texts start with a capital letter; Go's are lower case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    // "No such file" becomes "no such file", while a text that opens with two capitals, as an
    // acronym does, is left alone.
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

bool ErrnoError::IsKind(const Kind& kind) const {
  // Kinds are compared by address, and several codes may share one: EACCES and EPERM both count as
  // ErrPermission.
  if (&kind == &ErrNotExist) return code_ == ENOENT;
  if (&kind == &ErrExist) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (&kind == &ErrPermission) return code_ == EACCES || code_ == EPERM;
  if (&kind == &ErrTimeout) return code_ == ETIMEDOUT || code_ == EAGAIN;
  if (&kind == &ErrInvalid) return code_ == EINVAL;
  return false;
}

Error Errno(int code) { return MakeError<ErrnoError>(code); }

int ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  // 0 means that no errno value was found.
  return e ? e->Code() : 0;
}

// With op "open", path "a" and ENOENT this reads "open a: no such file or directory".
std::string PathError::Message() const { return op_ + " " + path_ + ": " + err_.Message(); }

Error MakePathError(std::string op, std::string path, int code) {
  return MakeError<PathError>(std::move(op), std::move(path), Errno(code));
}

std::string SyscallError::Message() const { return syscall_ + ": " + err_.Message(); }

Error MakeSyscallError(std::string syscall, int code) {
  return MakeError<SyscallError>(std::move(syscall), code);
}

}  // namespace base
