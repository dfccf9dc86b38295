// The crash-safe journal of native session operations: one file per protected resource in the
// agent's state directory, holding the operations the share engine drives to a final state.
// This header holds the records, the file names, the validity and transition rules and the
// canonical form; the file's loader and writer and the store operations sit on top.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connector/pinnedfs/pinnedfs.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/native_session_operation.h"

namespace connector::agentstate {

inline constexpr base::Kind ErrNativeSessionOperationState{"native session operation state conflict"};
inline constexpr base::Kind ErrNativeSessionOperationJournal{"native session operation journal is corrupt"};
// A compare-and-swap whose expected record is no longer stored; wraps ErrNativeSessionOperationState.
const base::Error& ErrNativeSessionOperationCASLost();

// The journal file names' domain label: 49 characters and a NUL.
inline constexpr std::string_view kSessionOperationFileLabel{
    "ombrix/zarn-connector/native-session-operation/v1\0", 50};
inline constexpr std::string_view kSessionOperationFilePrefix = "native_session_operation-";
inline constexpr int64_t kSessionOperationSchema = 2;
inline constexpr size_t kSessionOperationJournalMaxBytes = 65536;
inline constexpr size_t kSessionOperationJournalMaxRecords = 8;
// One lock file serialises every journal change of a state directory.
inline constexpr std::string_view kSessionOperationLockName = ".native_session_operations.lock";
inline constexpr int kSessionOperationScanLimit = 4096;

inline constexpr std::string_view kSessionOperationPrepared = "PREPARED";
inline constexpr std::string_view kSessionOperationDispatching = "DISPATCHING";
inline constexpr std::string_view kSessionOperationMapped = "MAPPED";
inline constexpr std::string_view kSessionOperationClosing = "CLOSING";
inline constexpr std::string_view kSessionOperationClosed = "CLOSED";
inline constexpr std::string_view kSessionOperationCanceled = "CANCELED";

struct SessionOperationAdmission {
  std::string CellID;
  uint64_t SessionID = 0;
  int64_t SessionIssuedAtMillis = 0;
  std::string RunID;
  uint64_t RunAttempt = 0;

  bool operator==(const SessionOperationAdmission&) const = default;
};

struct SessionOperationRecord {
  int64_t Schema = kSessionOperationSchema;
  sdk::zarn::NativeSessionOperation Operation;
  sdk::zarn::NHPUDPEndpoint RecoveryEndpoint;
  std::string Status;
  std::optional<SessionOperationAdmission> Admission;
  uint32_t RecoveryAttempt = 0;
  int64_t RecoveryNotBeforeMilli = 0;
  uint32_t PostExpiryNoReplyAttempts = 0;
};

// What a scan of the state directory found: the resources that have a journal (in the byte
// order of their file names), the failures retrying cannot heal, and the rest.
struct SessionOperationResourceScan {
  std::vector<std::string> ResourceIDs;
  base::Error PermanentError;
  base::Error RetryableError;
};

struct sessionOperationJournal {
  int64_t Schema = kSessionOperationSchema;
  std::string ProtectedResourceID;
  std::vector<SessionOperationRecord> Records;
};

// Steps on one resource's journal taken one after another under a single hold of the journal
// lock. Each step makes the checks of the store's operation of the same name and is written
// durably before it returns, so a crash between two steps leaves the journal of the first.
class SessionOperationChange {
 public:
  virtual ~SessionOperationChange() = default;
  // The resource's records after the steps so far, in journal order; empty without a journal.
  virtual base::Result<std::vector<SessionOperationRecord>> Records() = 0;
  virtual base::Error Create(const SessionOperationRecord& record) = 0;
  virtual base::Error Transition(const SessionOperationRecord& expected, const SessionOperationRecord& next) = 0;
};

// A PREPARED record of that operation and endpoint.
base::Result<SessionOperationRecord> NewSessionOperationRecord(const sdk::zarn::NativeSessionOperation& op,
                                                               const sdk::zarn::NHPUDPEndpoint& endpoint);

bool validRecoveryEndpointHost(std::string_view host);
bool validRecoveryEndpoint(std::string_view host, int64_t port, std::string_view keyB64);
bool validOperation(const sdk::zarn::NativeSessionOperation& op);
bool validSessionOperationRecord(const SessionOperationRecord& r);
bool validSessionOperationJournal(const sessionOperationJournal& j);
bool validSessionOperationTransition(const SessionOperationRecord& prev, const SessionOperationRecord& next);
bool sameSessionOperationRecord(const SessionOperationRecord& a, const SessionOperationRecord& b);

// "native_session_operation-" + hex SHA-256 of the label and the identifier + ".json".
base::Result<std::string> sessionOperationFileName(std::string_view protectedResourceID);
bool validSessionOperationFileName(std::string_view name);
bool validSessionOperationTemporaryFileName(std::string_view name);

// The canonical form of a journal and of one record.
base::Result<std::string> encodeSessionOperationJournal(const sessionOperationJournal& j);
base::Result<std::string> encodeSessionOperationRecord(const SessionOperationRecord& r);
// Accepts only a valid journal in exactly its canonical form.
base::Result<sessionOperationJournal> decodeSessionOperationJournal(std::string_view data);

// The loader and the writer work inside a span that the caller opens and closes with proofs of
// dir (the store's hold of the journal lock): they prove nothing themselves.
//
// The journal of that file name, nothing when the file is absent. A file that is not a private
// regular file of 1 to 65,536 bytes holding a canonical journal is ErrNativeSessionOperationJournal.
base::Result<std::optional<sessionOperationJournal>> loadSessionOperationJournal(const pinnedfs::Directory& dir,
                                                                                 std::string_view name);
// Replaces the file with the canonical journal through an exclusive temporary file, flushed and
// renamed, and flushes the directory. A failure after the rename is reported with the new
// journal in place.
base::Error writeSessionOperationJournal(const pinnedfs::Directory& dir, std::string_view name, int64_t schema,
                                         std::string_view protectedResourceID,
                                         const std::vector<SessionOperationRecord>& records);

}  // namespace connector::agentstate
