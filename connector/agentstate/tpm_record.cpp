// What the TPM provider decides without a TPM: the record's stored form, the storage parents'
// names and preference, and how failures reduce to "unavailable" and "not responding".
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "connector/agentstate/tpm_provider.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

std::string String(tpmParent parent) {
  switch (parent) {
    case tpmParent::kECCSRK:
      return "ECC SRK";
    case tpmParent::kPersistentSRK:
      return "persistent SRK";
    // Values outside the enum can occur, because marshal writes the parent byte unchecked; they
    // print as a number, 9 as "parent 9".
    default:
      return base::Sprintf("parent %d", static_cast<int>(parent));
  }
}

namespace {

// Process-wide memory of the parent to try first. mu guards parent, and both accessors copy the
// value under the lock, so no reference to it gets out.
struct preferredParent {
  std::mutex mu;
  tpmParent parent = tpmParent::kNone;
};

preferredParent& thePreferredParent() {
  static preferredParent* p = new preferredParent();  // never destroyed: late tasks may use it
  return *p;
}

}  // namespace

tpmParent preferredTPMParent() {
  preferredParent& p = thePreferredParent();
  std::lock_guard lock(p.mu);
  return p.parent;
}

void setPreferredTPMParent(tpmParent parent) {
  preferredParent& p = thePreferredParent();
  std::lock_guard lock(p.mu);
  p.parent = parent;
}

// ---- the record

base::Result<std::vector<uint8_t>> marshal(const tpmRecord& record) {
  // Checked before the fields, so a record lacking both reports the ciphertext.
  if (record.sealed.empty()) return std::unexpected(base::NewError("TPM record has no ciphertext"));
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(record.parent));
  for (base::ByteSpan field : {record.parentName, record.publicPart, record.privatePart}) {
    // The limit must match the parser's, or marshal could write records that cannot be read back.
    // It also keeps the size within the two length bytes: 4096 is written as 10 00.
    if (field.empty() || field.size() > kTPMRecordFieldMax) {
      return std::unexpected(Errorf("TPM record field has %d bytes", field.size()));
    }
    out.push_back(static_cast<uint8_t>(field.size() >> 8));
    out.push_back(static_cast<uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
  }
  // Last and without a length: the parser takes whatever remains as the ciphertext.
  out.insert(out.end(), record.sealed.begin(), record.sealed.end());
  return out;
}

base::Result<tpmRecord> parseTPMRecord(base::ByteSpan blob) {
  auto malformed = [] { return std::unexpected(base::NewError("TPM record is malformed")); };
  // The emptiness test comes first because blob[0] may not be read otherwise.
  if (blob.empty() || (blob[0] != 1 && blob[0] != 2)) return malformed();
  tpmRecord record;
  record.parent = static_cast<tpmParent>(blob[0]);
  base::ByteSpan rest = blob.subspan(1);
  // The same order as in marshal. The spans point into blob, so the caller must keep it alive as
  // long as the record.
  for (base::ByteSpan* field : {&record.parentName, &record.publicPart, &record.privatePart}) {
    if (rest.size() < 2) return malformed();
    // High byte first: 01 02 gives 258.
    size_t n = (size_t{rest[0]} << 8) | rest[1];
    rest = rest.subspan(2);
    // n is compared with what is left after the prefix, which keeps first(n) and subspan(n) within
    // bounds.
    if (n == 0 || n > kTPMRecordFieldMax || n > rest.size()) return malformed();
    *field = rest.first(n);
    rest = rest.subspan(n);
  }
  if (rest.size() < kTPMSealedMin) return malformed();
  record.sealed = rest;
  return record;
}

// ---- error classification

std::vector<Error> tpmResponseError::Unwrap() const {
  // Exposes the cause to chain searches, so a transport errno beneath a library code can still be
  // found.
  if (cause_) return {cause_};
  return {};
}

namespace {

// A definite answer of the TPM: an error code that retrying does not change.
bool definiteTPMError(const Error& err) {
  const auto* rc = base::As<tpmResponseError>(err);
  // Codes from the library's own layers are no answer of the TPM. The format-one test is needed
  // beside Warning() because a format-one code is an error whatever its warning bit says.
  return rc != nullptr && rc->FromTPM() && (!rc->Warning() || rc->FormatOne());
}

}  // namespace

Error classifyTPMError(const Error& err) {
  // Returning a classified error unchanged lets several layers call this without stacking
  // prefixes.
  if (!err || base::Is(err, ErrTPMUnavailable) || base::Is(err, ErrTPMNotResponding)) return err;
  if (base::Is(err, errUnusableTPMParent) || definiteTPMError(err)) {
    return Errorf("%w: %w", ErrTPMUnavailable, err);
  }
  return Errorf("%w: %w", ErrTPMNotResponding, err);
}

// For a failed command, not a failed opening: a definite refusal keeps no kind, and anything else,
// an unusable parent included, counts as not responding.
Error tpmCommandError(std::string_view operation, const Error& err) {
  if (definiteTPMError(err)) return Errorf("%s: %w", operation, err);
  return Errorf("%w: %s: %w", ErrTPMNotResponding, operation, err);
}

bool tpmOpenTransient(const Error& err) {
  // Searches the whole chain, since the errno usually sits beneath a path or syscall error.
  return base::detail::FindValue(err, [](const base::ErrorValue* node) {
           const auto* e = dynamic_cast<const base::ErrnoError*>(node);
           return e != nullptr && (e->Code() == EBUSY || e->Code() == EAGAIN || e->Code() == EINTR);
         }) != nullptr;
}

Error tpmOpenError(const Error& err) {
  if (tpmOpenTransient(err)) return Errorf("%w: open TPM: %w", ErrTPMNotResponding, err);
  return Errorf("%w: %w", ErrTPMUnavailable, err);
}

Error tpmCleanup(const Error& primary, std::string_view step, const Error& cleanup) {
  if (!cleanup) return primary;
  // The primary error goes first in the join, and both remain findable in the chain.
  if (primary) return base::Join({primary, Errorf("%s: %w", step, cleanup)});
  // Nothing else failed, so the caller's result stands and the cleanup error is left to the log.
  base::log::Debug("TPM cleanup after a successful operation failed",
                   {{"step", std::string(step)}, {"err", cleanup}});
  return {};
}

}  // namespace connector::agentstate
