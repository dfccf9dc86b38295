// The store's operations on the native session-operation journal: create, compare-and-swap,
// delete, load and the scan. All of them run under the store's shared lock, between two
// continuity checks, holding the one journal lock file of the state directory.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/context.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/journal.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

const base::Error& ErrNativeSessionOperationCASLost() {
  static const base::Error err = Errorf("%w: compare-and-swap lost", ErrNativeSessionOperationState);
  return err;
}

namespace {

// The index of the stored record equal to want, or -1.
int findRecord(const sessionOperationJournal& j, const SessionOperationRecord& want) {
  for (size_t i = 0; i < j.Records.size(); ++i) {
    if (sameSessionOperationRecord(j.Records[i], want)) return static_cast<int>(i);
  }
  return -1;
}

bool finalStatus(std::string_view status) {
  return status == kSessionOperationCanceled || status == kSessionOperationClosed;
}

}  // namespace

Error SDKStore::withSessionOperationNamespaceLock(const base::Context& ctx,
                                                  const std::function<Error(const pinnedfs::Directory&)>& operation) {
  if (!operation) {
    return Errorf("%w: Connector SDK state store is not open", sdk::zarn::ErrAgentStateNamespaceLost);
  }
  std::shared_lock lock(mu_);
  if (Error err = validateContinuityLocked()) return err;
  const pinnedfs::Directory& dir = *namespace_;
  auto held = pinnedfs::acquireFileLock(ctx, &dir, kSessionOperationLockName, "native session operation lock", 0600,
                                        /*create=*/true, /*shared=*/false, ops().clock());
  if (!held) return Errorf("lock native session operation: %w", held.error());
  Error result = operation(dir);
  if (!result) {
    if (Error err = (*held)->ValidateCurrent()) {
      result = Errorf("validate native session operation lock: %w", err);
    } else {
      result = validateContinuityLocked();
    }
  }
  return base::Join({result, (*held)->Close()});
}

Error SDKStore::withSessionOperationLock(
    const base::Context& ctx, std::string_view protectedResourceID,
    const std::function<Error(const pinnedfs::Directory&, std::string_view name)>& operation) {
  auto name = sessionOperationFileName(protectedResourceID);
  if (!name) return name.error();
  return withSessionOperationNamespaceLock(ctx, [&](const pinnedfs::Directory& dir) { return operation(dir, *name); });
}

Error SDKStore::CreateSessionOperation(const base::Context& ctx, const SessionOperationRecord& record) {
  if (record.Status != kSessionOperationPrepared || !validSessionOperationRecord(record)) {
    return Errorf("%w: invalid initial record", ErrNativeSessionOperationState);
  }
  const std::string& resource = record.Operation.ProtectedResourceID;
  return withSessionOperationLock(ctx, resource, [&](const pinnedfs::Directory& dir, std::string_view name) -> Error {
    auto loaded = loadSessionOperationJournal(dir, name);
    if (!loaded) return loaded.error();
    sessionOperationJournal j = loaded->value_or(sessionOperationJournal{kSessionOperationSchema, resource, {}});
    if (j.ProtectedResourceID != resource || j.Records.size() >= kSessionOperationJournalMaxRecords) {
      return Errorf("%w: operation journal is full or mismatched", ErrNativeSessionOperationState);
    }
    for (const SessionOperationRecord& stored : j.Records) {
      if (stored.Operation.OperationID == record.Operation.OperationID) {
        return Errorf("%w: operation already exists", ErrNativeSessionOperationState);
      }
    }
    j.Records.push_back(record);
    return writeSessionOperationJournal(dir, name, j.Schema, j.ProtectedResourceID, j.Records);
  });
}

Error SDKStore::TransitionSessionOperation(const base::Context& ctx, const SessionOperationRecord& expected,
                                           const SessionOperationRecord& next) {
  const std::string& resource = expected.Operation.ProtectedResourceID;
  if (resource.empty() || resource != next.Operation.ProtectedResourceID ||
      !validSessionOperationTransition(expected, next)) {
    return Errorf("%w: invalid transition", ErrNativeSessionOperationState);
  }
  return withSessionOperationLock(ctx, resource, [&](const pinnedfs::Directory& dir, std::string_view name) -> Error {
    auto loaded = loadSessionOperationJournal(dir, name);
    if (!loaded) return loaded.error();
    int at = *loaded && (*loaded)->ProtectedResourceID == resource ? findRecord(**loaded, expected) : -1;
    if (at < 0) return Errorf("%w: prior record changed", ErrNativeSessionOperationCASLost());
    sessionOperationJournal& j = **loaded;
    j.Records[static_cast<size_t>(at)] = next;
    return writeSessionOperationJournal(dir, name, j.Schema, j.ProtectedResourceID, j.Records);
  });
}

Error SDKStore::DeleteSessionOperation(const base::Context& ctx, const SessionOperationRecord& record) {
  if (!finalStatus(record.Status) || !validSessionOperationRecord(record)) {
    return Errorf("%w: record is not a valid terminal", ErrNativeSessionOperationState);
  }
  const std::string& resource = record.Operation.ProtectedResourceID;
  return withSessionOperationLock(ctx, resource, [&](const pinnedfs::Directory& dir, std::string_view name) -> Error {
    auto loaded = loadSessionOperationJournal(dir, name);
    if (!loaded) return loaded.error();
    int at = *loaded && (*loaded)->ProtectedResourceID == resource ? findRecord(**loaded, record) : -1;
    if (at < 0) return Errorf("%w: terminal record changed", ErrNativeSessionOperationCASLost());
    sessionOperationJournal& j = **loaded;
    j.Records.erase(j.Records.begin() + at);
    if (!j.Records.empty()) return writeSessionOperationJournal(dir, name, j.Schema, j.ProtectedResourceID, j.Records);
    if (Error err = dir.Remove(name)) return Errorf("remove native session operation: %w", err);
    if (Error err = dir.Sync()) return Errorf("sync native session operation removal: %w", err);
    return dir.ValidateCurrent();
  });
}

base::Result<std::vector<SessionOperationRecord>> SDKStore::LoadSessionOperations(const base::Context& ctx,
                                                                                  std::string_view protectedResourceID) {
  std::vector<SessionOperationRecord> out;
  Error err = withSessionOperationLock(ctx, protectedResourceID,
                                       [&](const pinnedfs::Directory& dir, std::string_view name) -> Error {
                                         auto loaded = loadSessionOperationJournal(dir, name);
                                         if (!loaded) return loaded.error();
                                         if (!*loaded) return {};
                                         if ((*loaded)->ProtectedResourceID != protectedResourceID) {
                                           return Errorf("%w: resource journal mismatch",
                                                         ErrNativeSessionOperationState);
                                         }
                                         out = std::move((*loaded)->Records);
                                         return {};
                                       });
  if (err) return std::unexpected(err);
  return out;
}

SessionOperationResourceScan SDKStore::ScanSessionOperationResources(const base::Context& ctx) {
  SessionOperationResourceScan scan;
  std::vector<Error> permanent, retryable;
  Error lockErr = withSessionOperationNamespaceLock(ctx, [&](const pinnedfs::Directory& dir) -> Error {
    auto names = dir.ReadDirNames(kSessionOperationScanLimit);
    if (!names) return names.error();
    bool removed = false;
    for (const std::string& name : *names) {
      const std::string path = dir.Path() + "/" + name;
      if (validSessionOperationFileName(name)) {
        auto loaded = loadSessionOperationJournal(dir, name);
        if (!loaded) {
          (base::Is(loaded.error(), ErrNativeSessionOperationJournal) ? permanent : retryable).push_back(loaded.error());
          continue;
        }
        if (!*loaded) {
          retryable.push_back(Errorf("%w: enumerated journal disappeared", ErrNativeSessionOperationState));
          continue;
        }
        auto expected = sessionOperationFileName((*loaded)->ProtectedResourceID);
        if (!expected || *expected != name) {
          Error mismatch = Errorf("%w: resource journal filename mismatch", ErrNativeSessionOperationJournal);
          permanent.push_back(expected ? mismatch : base::Join({mismatch, expected.error()}));
          continue;
        }
        scan.ResourceIDs.push_back((*loaded)->ProtectedResourceID);
      } else if (validSessionOperationTemporaryFileName(name)) {
        auto st = dir.Lstat(name);
        if (!st) {
          retryable.push_back(Errorf("stat orphaned native session operation temporary file: %w", st.error()));
        } else if (!S_ISREG(st->st_mode)) {
          permanent.push_back(Errorf("%w: orphaned native session operation temporary file %s has an unsafe shape",
                                     ErrNativeSessionOperationJournal, path));
        } else if (Error err = dir.Remove(name)) {
          retryable.push_back(Errorf("remove orphaned native session operation temporary file: %w", err));
        } else {
          removed = true;
        }
      }
    }
    if (removed) {
      if (Error err = dir.Sync()) retryable.push_back(Errorf("sync orphaned native session operation cleanup: %w", err));
    }
    if (Error err = dir.ValidateCurrent()) retryable.push_back(err);
    return {};
  });
  if (lockErr) retryable.push_back(lockErr);
  scan.PermanentError = base::Join(permanent);
  scan.RetryableError = base::Join(retryable);
  return scan;
}

}  // namespace connector::agentstate
