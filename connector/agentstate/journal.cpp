// The journal's records, names, rules and canonical form.
#include "connector/agentstate/journal.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/net/addr.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "connector/agentstate/internal.h"

namespace connector::agentstate {

namespace json = base::json;
using base::Errorf;
using sdk::zarn::NativeSessionOperation;
using sdk::zarn::NHPUDPEndpoint;

namespace {

// The length must match exactly and upper-case digits are refused, so a given digest has only one
// accepted spelling in a file name.
bool isLowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// These are the statuses in which a record must carry an admission. validSessionOperationRecord
// refuses an admission in the other three, so a status added here changes what stored records must
// contain.
bool admissionRequired(std::string_view status) {
  return status == kSessionOperationMapped || status == kSessionOperationClosing || status == kSessionOperationClosed;
}

bool knownStatus(std::string_view status) {
  return admissionRequired(status) || status == kSessionOperationPrepared || status == kSessionOperationDispatching ||
         status == kSessionOperationCanceled;
}

// One step of the status order, with no going back. DISPATCHING and CLOSING may also repeat
// themselves, which lets a record raise its recovery counters without changing status; the other
// four refuse even an unchanged status.
bool allowedStep(std::string_view from, std::string_view to) {
  if (from == kSessionOperationPrepared) return to == kSessionOperationDispatching || to == kSessionOperationCanceled;
  if (from == kSessionOperationDispatching) return to != kSessionOperationPrepared && knownStatus(to);
  if (from == kSessionOperationMapped) return to == kSessionOperationClosing || to == kSessionOperationClosed;
  if (from == kSessionOperationClosing) return to == kSessionOperationClosing || to == kSessionOperationClosed;
  return false;  // CLOSED and CANCELED are final
}

// The order of members here is part of the canonical form. decodeSessionOperationJournal encodes
// what it read and compares bytes, so reordering or renaming a member would make journals already
// on disk unreadable.
void writeRecord(json::Writer& w, const SessionOperationRecord& r) {
  w.BeginObject().Member("schema", r.Schema).Key("operation").BeginObject();
  sdk::zarn::writeNativeSessionOperationMembers(w, r.Operation);
  w.EndObject()
      .Key("recovery_endpoint")
      .BeginObject()
      .Member("host", r.RecoveryEndpoint.Host)
      .Member("port", r.RecoveryEndpoint.Port)
      .Member("server_public_key_b64", r.RecoveryEndpoint.ServerPublicKeyB64)
      .EndObject()
      .Member("status", r.Status);
  if (r.Admission) {
    const SessionOperationAdmission& a = *r.Admission;
    w.Key("admission")
        .BeginObject()
        .Member("cell_id", a.CellID)
        .Member("session_id", a.SessionID)
        .Member("session_issued_at_ms", a.SessionIssuedAtMillis)
        .Member("run_id", a.RunID)
        .Member("run_attempt", a.RunAttempt)
        .EndObject();
  }
  // Zero counters are left out, so a stored journal that spells out a zero does not match its own
  // encoding and is refused.
  w.MemberOmitEmpty("recovery_attempt", r.RecoveryAttempt)
      .MemberOmitEmpty("recovery_not_before_ms", r.RecoveryNotBeforeMilli)
      .MemberOmitEmpty("post_expiry_no_reply_attempts", r.PostExpiryNoReplyAttempts)
      .EndObject();
}

// Mirrors writeRecord: what that always writes is required here, what it may omit is optional. It
// only fills fields; a missing or mistyped member surfaces when the caller finishes the reader,
// and the rules on values are checked later.
void readRecord(json::ObjectReader& r, SessionOperationRecord& rec) {
  r.Required("schema", &rec.Schema);
  r.Required("operation", [&](json::ObjectReader& o) { sdk::zarn::readNativeSessionOperationMembers(o, rec.Operation); });
  r.Required("recovery_endpoint", [&](json::ObjectReader& e) {
    e.Required("host", &rec.RecoveryEndpoint.Host);
    e.Required("port", &rec.RecoveryEndpoint.Port);
    e.Required("server_public_key_b64", &rec.RecoveryEndpoint.ServerPublicKeyB64);
  });
  r.Required("status", &rec.Status);
  r.Optional("admission", [&](json::ObjectReader& a) {
    // Filled apart and then moved in, so that rec.Admission has a value only when the member was
    // present.
    SessionOperationAdmission adm;
    a.Required("cell_id", &adm.CellID);
    a.Required("session_id", &adm.SessionID);
    a.Required("session_issued_at_ms", &adm.SessionIssuedAtMillis);
    a.Required("run_id", &adm.RunID);
    a.Required("run_attempt", &adm.RunAttempt);
    rec.Admission = std::move(adm);
  });
  r.Optional("recovery_attempt", &rec.RecoveryAttempt);
  r.Optional("recovery_not_before_ms", &rec.RecoveryNotBeforeMilli);
  r.Optional("post_expiry_no_reply_attempts", &rec.PostExpiryNoReplyAttempts);
}

// Compares the encodings, so every member the JSON form carries counts towards equality without a
// list of fields to maintain here.
bool sameOperation(const NativeSessionOperation& a, const NativeSessionOperation& b) {
  return a.MarshalJSON() == b.MarshalJSON();
}

}  // namespace

// Accepts a lower-case DNS name in one spelling only: no upper case, no trailing dot, no empty
// label as in "a..b". A single label without a dot passes.
bool validRecoveryEndpointHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.back() == '.') return false;
  // A dotted IPv4 address would pass the label rules below, since digits are allowed, so it has to
  // be refused here.
  if (base::net::ParseIP(host)) return false;
  for (std::string_view label : base::Split(host, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// 32 bytes take 44 Base64 characters, but so do 31 and 33, hence the second size check. The last
// group of a 32-byte key has two unused bits; encoding again and comparing refuses a text that
// sets them, so each key has one accepted form.
bool validRecoveryEndpoint(std::string_view host, int64_t port, std::string_view keyB64) {
  if (!validRecoveryEndpointHost(host) || port != 443 || keyB64.size() != 44) return false;
  auto key = base::DecodeBase64(keyB64);
  return key && key->size() == 32 && base::EncodeBase64(*key) == keyB64;
}

// Checks only that the operation has an ID and survives being written and read back; the other
// fields' contents are not judged. A string field added to the operation must also join texts, or
// invalid UTF-8 in it would skip the round trip.
bool validOperation(const NativeSessionOperation& op) {
  if (op.OperationID.empty()) return false;
  // The record is strings and integers only: integers always come back as they were written,
  // and so does every string that is valid UTF-8 (the writer escapes what JSON requires and the
  // reader undoes exactly that). Only a string with invalid UTF-8 can come back changed (the
  // writer puts U+FFFD in its place), so the whole round trip is run for such an operation alone.
  const std::string_view texts[] = {op.AgentID,     op.AgentPublicKeyB64, op.AuthServiceID,       op.BindingSHA256,
                                    op.CellID,      op.ConnectorIDClaim,  op.CredentialKind,      op.OperationID,
                                    op.OwnerID,     op.ProtectedResourceID, op.ResourceID,        op.RunID};
  if (std::ranges::all_of(texts, [](std::string_view s) { return base::unicode::ValidString(s); })) return true;
  std::string text = op.MarshalJSON();
  auto tree = json::Parse(text);
  if (!tree) return false;
  NativeSessionOperation back;
  json::ObjectReader r(*tree, json::Mode::kStrict);
  sdk::zarn::readNativeSessionOperationMembers(r, back);
  return !r.Finish() && back.MarshalJSON() == text;
}

bool validSessionOperationRecord(const SessionOperationRecord& r) {
  if (r.Schema != kSessionOperationSchema || !validOperation(r.Operation)) return false;
  const NHPUDPEndpoint& e = r.RecoveryEndpoint;
  if (!validRecoveryEndpoint(e.Host, e.Port, e.ServerPublicKeyB64)) return false;
  // The attempt count and its not-before time are either both zero or both set; a count of 2 with
  // time 0 is refused.
  if ((r.RecoveryAttempt == 0) != (r.RecoveryNotBeforeMilli == 0) || r.RecoveryNotBeforeMilli < 0) return false;
  // No-reply attempts are a subset of the recovery attempts, so they can equal that count but not
  // exceed it.
  if (r.PostExpiryNoReplyAttempts > r.RecoveryAttempt || !knownStatus(r.Status)) return false;
  if (!admissionRequired(r.Status)) return !r.Admission.has_value();
  if (!r.Admission) return false;
  const SessionOperationAdmission& a = *r.Admission;
  // The admission repeats the operation's cell, run and run attempt, which ties it to this
  // operation and keeps another run's admission from being attached.
  return a.CellID == r.Operation.CellID && a.SessionID != 0 && a.SessionIssuedAtMillis > 0 &&
         a.RunID == r.Operation.RunID && a.RunAttempt == r.Operation.RunAttempt;
}

// A journal belongs to one protected resource and holds at least one record, so an empty record
// list is invalid rather than a journal with nothing to do. Operation IDs are unique within it.
bool validSessionOperationJournal(const sessionOperationJournal& j) {
  if (j.Schema != kSessionOperationSchema || j.ProtectedResourceID.empty()) return false;
  if (j.Records.empty() || j.Records.size() > kSessionOperationJournalMaxRecords) return false;
  std::set<std::string, std::less<>> ids;
  for (const SessionOperationRecord& r : j.Records) {
    if (!validSessionOperationRecord(r) || r.Operation.ProtectedResourceID != j.ProtectedResourceID) return false;
    if (!ids.insert(r.Operation.OperationID).second) return false;
  }
  return true;
}

// Both records must be valid on their own before they are compared. A step then moves the status
// and at most one of the two counters, and nothing that counts or dates an attempt may go down.
bool validSessionOperationTransition(const SessionOperationRecord& prev, const SessionOperationRecord& next) {
  if (!validSessionOperationRecord(prev) || !validSessionOperationRecord(next)) return false;
  if (prev.Schema != next.Schema || !sameOperation(prev.Operation, next.Operation)) return false;
  // An admission can be gained in a step, but once present it can be neither altered nor dropped.
  if (prev.Admission && next.Admission != prev.Admission) return false;
  if (next.RecoveryAttempt < prev.RecoveryAttempt || next.RecoveryNotBeforeMilli < prev.RecoveryNotBeforeMilli ||
      next.PostExpiryNoReplyAttempts < prev.PostExpiryNoReplyAttempts) {
    return false;
  }
  const bool attemptUp = next.RecoveryAttempt == prev.RecoveryAttempt + 1;
  const bool attemptSame = next.RecoveryAttempt == prev.RecoveryAttempt;
  const bool noReplyUp = next.PostExpiryNoReplyAttempts == prev.PostExpiryNoReplyAttempts + 1;
  const bool noReplySame = next.PostExpiryNoReplyAttempts == prev.PostExpiryNoReplyAttempts;
  // From attempts 2, no-reply 1, time 5000, the steps to (3, 1, 6000) and (2, 2, 6000) pass. (3,
  // 2, 6000) fails because both counters moved, (4, 1, 6000) because one jumped by two, and (2, 1,
  // 6000) because the time moved alone.
  if (attemptSame && noReplySame) {
    if (next.RecoveryNotBeforeMilli != prev.RecoveryNotBeforeMilli) return false;
  } else if ((attemptUp && noReplySame) || (noReplyUp && attemptSame)) {
    // A raised counter must bring a strictly later time; keeping the old one is refused.
    if (next.RecoveryNotBeforeMilli <= prev.RecoveryNotBeforeMilli) return false;
  } else {
    return false;
  }
  return allowedStep(prev.Status, next.Status);
}

// A record that cannot be encoded equals nothing, not even itself.
bool sameSessionOperationRecord(const SessionOperationRecord& a, const SessionOperationRecord& b) {
  auto x = encodeSessionOperationRecord(a);
  auto y = encodeSessionOperationRecord(b);
  return x && y && *x == *y;
}

// Starts a record in PREPARED with no admission, checking both inputs first. Failures wrap
// ErrNativeSessionOperationState, so callers can match on it.
base::Result<SessionOperationRecord> NewSessionOperationRecord(const NativeSessionOperation& op,
                                                               const NHPUDPEndpoint& endpoint) {
  if (!validOperation(op)) return std::unexpected(Errorf("%w: invalid initial operation", ErrNativeSessionOperationState));
  if (!validRecoveryEndpoint(endpoint.Host, endpoint.Port, endpoint.ServerPublicKeyB64)) {
    return std::unexpected(Errorf("%w: invalid initial recovery endpoint", ErrNativeSessionOperationState));
  }
  SessionOperationRecord r;
  r.Operation = op;
  r.RecoveryEndpoint = endpoint;
  r.Status = std::string(kSessionOperationPrepared);
  return r;
}

// Hashing gives a name of fixed length and keeps the resource's own characters, such as slashes,
// out of the path. White space at either end is refused, not trimmed, so two spellings cannot
// silently share a file. Changing the label or prefix would leave existing journals under names no
// longer looked up.
base::Result<std::string> sessionOperationFileName(std::string_view protectedResourceID) {
  if (protectedResourceID.empty() || protectedResourceID.size() > 4096 ||
      base::TrimSpace(protectedResourceID).size() != protectedResourceID.size()) {
    return std::unexpected(Errorf("%w: invalid protected resource", ErrNativeSessionOperationState));
  }
  base::Sha256Hasher h;
  h.Write(base::BytesOf(kSessionOperationFileLabel));
  h.Write(base::BytesOf(protectedResourceID));
  return std::string(kSessionOperationFilePrefix) + base::EncodeHex(h.Sum()) + ".json";
}

// Checks the shape only; the digest cannot be turned back into a resource, so a match does not say
// whose journal it is.
bool validSessionOperationFileName(std::string_view name) {
  if (!name.starts_with(kSessionOperationFilePrefix) || !name.ends_with(".json")) return false;
  std::string_view digest = name.substr(kSessionOperationFilePrefix.size());
  digest.remove_suffix(5);
  return isLowerHex(digest, 64);
}

// The form is a dot, a valid journal name, ".tmp-" and 16 lower-case hex digits.
bool validSessionOperationTemporaryFileName(std::string_view name) {
  if (!name.starts_with('.')) return false;
  size_t at = name.rfind(".tmp-");
  // A name that begins with ".tmp-" gives position 0, where at - 1 below would wrap round to a
  // huge length.
  if (at == std::string_view::npos || at == 0) return false;
  return validSessionOperationFileName(name.substr(1, at - 1)) && isLowerHex(name.substr(at + 5), 16);
}

base::Result<std::string> encodeSessionOperationRecord(const SessionOperationRecord& r) {
  json::Writer w;
  writeRecord(w, r);
  return w.Finish();
}

// Writes records in the order held and does not validate them; a caller that needs a valid journal
// must check it separately.
base::Result<std::string> encodeSessionOperationJournal(const sessionOperationJournal& j) {
  json::Writer w;
  w.BeginObject().Member("schema", j.Schema).Member("protected_resource_id", j.ProtectedResourceID).Key("records");
  w.BeginArray();
  for (const SessionOperationRecord& r : j.Records) writeRecord(w, r);
  w.EndArray().EndObject();
  return w.Finish();
}

base::Result<sessionOperationJournal> decodeSessionOperationJournal(std::string_view data) {
  json::Options options;
  // Lets the parser stop after the first value, so that rejectTrailingJSON can report what follows
  // with its own error.
  options.allow_trailing_data = true;
  auto tree = json::Parse(data, options);
  if (!tree) return std::unexpected(tree.error());
  sessionOperationJournal j;
  json::ObjectReader r(*tree, json::Mode::kStrict);
  // Repeated or missing top-level members get through the reader, but the encoder writes each
  // exactly once, so the byte comparison below refuses them.
  r.AllowDuplicates();
  r.Optional("schema", &j.Schema);
  r.Optional("protected_resource_id", &j.ProtectedResourceID);
  r.Optional("records", &j.Records, [](json::ObjectReader& item, SessionOperationRecord& rec) { readRecord(item, rec); });
  if (base::Error err = r.Finish()) return std::unexpected(err);
  size_t end = tree->Offset() + tree->Raw().size();
  if (base::Error err = rejectTrailingJSON(data.substr(end))) return std::unexpected(err);
  auto again = encodeSessionOperationJournal(j);
  // The input must equal its own encoding byte for byte, which rules out other member orders,
  // extra spacing and alternative escapes. Rules on values are checked as well, because an invalid
  // journal can still be written canonically.
  if (!again || *again != data || !validSessionOperationJournal(j)) {
    return std::unexpected(base::NewError("native session operation journal is not canonical"));
  }
  return j;
}

}  // namespace connector::agentstate
