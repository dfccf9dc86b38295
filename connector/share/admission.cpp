/*
 * Guards an admission's token text and checks that an admission is the one asked for. Each token
 * owns its own text, which is wiped on overwrite, move and destruction, and the printed form has a
 * fixed mark in its place. validateAdmission compares the request first, then runs
 * validateExactSessionReceipt and the remaining field checks, and returns the first failure.
 */
#include "connector/share/admission.h"

#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/net/addr.h"

namespace connector::share {

AdmissionToken::AdmissionToken(std::string value) : value_(std::move(value)) {}

AdmissionToken::AdmissionToken(const AdmissionToken& other) {
  value_.reserve(other.value_.size());
  value_ = other.value_;
}

AdmissionToken::AdmissionToken(AdmissionToken&& other) noexcept : value_(std::move(other.value_)) {
  // A short string is moved by copying its characters, so the source still holds them until they
  // are wiped here.
  base::WipeString(other.value_);
}

AdmissionToken& AdmissionToken::operator=(const AdmissionToken& other) {
  if (this != &other) {
    // Wiped before reserve, which may free the old buffer. The self-assignment test keeps this
    // from erasing the text about to be copied.
    base::WipeString(value_);
    value_.reserve(other.value_.size());
    value_ = other.value_;
  }
  return *this;
}

AdmissionToken& AdmissionToken::operator=(AdmissionToken&& other) noexcept {
  if (this != &other) {
    base::WipeString(value_);
    value_ = std::move(other.value_);
    base::WipeString(other.value_);
  }
  return *this;
}

AdmissionToken::~AdmissionToken() { base::WipeString(value_); }

std::string Admission::String() const {
  const sdk::zarn::NativeSessionReceipt& r = SessionReceipt;
  return base::Sprintf(
      "share.Admission{KnockResourceID:%q, ResourcePublicKey:%q, RunID:%q, RunAttempt:%d, "
      "Token:[REDACTED], ResourceHost:%q, SessionID:%d, SessionReceipt:{CellID:%q, SessionID:%d, "
      "SessionIssuedAtMillis:%d, RunID:%q, RunAttempt:%d}, OpenTime:%s}",
      KnockResourceID, ResourcePublicKey, RunID, RunAttempt, ResourceHost, SessionID, r.CellID,
      r.SessionID, r.SessionIssuedAtMillis, r.RunID, r.RunAttempt, OpenTime.String());
}

base::Error validateExactSessionReceipt(const Admission& admission) {
  const sdk::zarn::NativeSessionReceipt& r = admission.SessionReceipt;
  // The equality tests carry the non-zero rule over to the admission: a SessionID of 0 fails
  // because the receipt's own must be non-zero and equal to it.
  if (admission.RunAttempt == 0 || r.CellID.empty() || r.SessionID == 0 ||
      r.SessionIssuedAtMillis <= 0 || r.RunID.empty() || r.RunAttempt == 0 ||
      r.SessionID != admission.SessionID || r.RunID != admission.RunID ||
      r.RunAttempt != admission.RunAttempt) {
    return base::NewError("NHP admission has an invalid exact-session receipt");
  }
  return base::Error();
}

base::Error validateAdmission(std::string_view k, std::string_view p, const Admission& admission) {
  if (admission.KnockResourceID != k) {
    return base::Errorf("NHP admission knock resource %q does not match requested %q",
                        admission.KnockResourceID, k);
  }
  if (admission.ResourcePublicKey != p) {
    return base::Errorf("NHP admission public resource %q does not match requested %q",
                        admission.ResourcePublicKey, p);
  }
  if (admission.RunID.empty() || admission.Token.empty()) {
    return base::NewError("NHP admission is missing run ID or token");
  }
  if (base::Error err = validateExactSessionReceipt(admission)) return err;
  if (admission.OpenTime <= base::Duration()) {
    return base::NewError("NHP admission open time is not positive");
  }
  // Only the split's success matters; the parts are dropped. An IPv6 host without brackets, such
  // as 2001:db8::1:443, fails for its many colons.
  if (auto split = base::net::SplitHostPort(admission.ResourceHost); !split) {
    return base::Errorf("NHP admission resource host is not canonical host:port: %w",
                        split.error());
  }
  return base::Error();
}

}  // namespace connector::share
