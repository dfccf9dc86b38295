// The store's operations on the native session-operation journal: create, compare-and-swap,
// delete, load, the scan and changes of several steps. Each runs under the store's shared lock,
// holding the one journal lock file of the state directory, inside a span that a continuity
// check opens and, once a change succeeded, another one closes: the steps in between prove
// nothing of their own.
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/context.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/journal.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

// The error wraps the general state conflict, so base::Is matches it against both kinds. Callers
// can tell a lost swap from other conflicts or treat them alike.
const base::Error& ErrNativeSessionOperationCASLost() {
  static const base::Error err = Errorf("%w: compare-and-swap lost", ErrNativeSessionOperationState);
  return err;
}

namespace {

// The index of the stored record equal to want, or -1.
int findRecord(const sessionOperationJournal& j, const SessionOperationRecord& want) {
  for (size_t i = 0; i < j.Records.size(); ++i) {
    // The whole record is compared, not just its operation ID, so a record whose counters or
    // endpoint have moved on does not match. The index fits an int because a decoded journal holds
    // at most eight records.
    if (sameSessionOperationRecord(j.Records[i], want)) return static_cast<int>(i);
  }
  return -1;
}

// These are the two statuses in which DeleteSessionOperation accepts a record.
bool finalStatus(std::string_view status) {
  return status == kSessionOperationCanceled || status == kSessionOperationClosed;
}

}  // namespace

// Takes the in-process turn, then mu_ shared, then the lock file, and releases them in the reverse
// order. The operation's own error is returned first, joined with a failure to close the lock.
Error SDKStore::withSessionOperationNamespaceLock(const base::Context& ctx, journalAccess access,
                                                  const std::function<Error(const pinnedfs::Directory&)>& operation) {
  if (!operation) {
    return Errorf("%w: Connector SDK state store is not open", sdk::zarn::ErrAgentStateNamespaceLost);
  }
  // The turn first, so that the callers waiting for it hold nothing of the store.
  base::Result<int> turn = journalTurn_.Recv(ctx);
  // No turn was taken on this path, so the guard that hands it on is built only afterwards.
  if (!turn) return Errorf("lock native session operation: %w", turn.error());
  // Hands the turn on at every exit below. It is declared before the shared lock and so destroyed
  // after it: the next caller gets the turn once mu_ has been released here.
  struct passTurn {
    const base::Chan<int>& turns;
    ~passTurn() { (void)turns.TrySend(0); }
  } pass{journalTurn_};
  std::shared_lock lock(mu_);
  // The span opens: every step below works through the pinned directory's handles.
  if (Error err = openSpanLocked()) return err;
  const pinnedfs::Directory& dir = *namespace_;
  // The lock is exclusive for reads too, and its file is created when absent. The wait for it is
  // bound to ctx and uses the clock from ops().
  auto held = pinnedfs::acquireFileLock(pinnedfs::kWithinProvenSpan, ctx, &dir, kSessionOperationLockName,
                                        "native session operation lock", 0600,
                                        /*create=*/true, /*shared=*/false, ops().clock());
  if (!held) return Errorf("lock native session operation: %w", held.error());
  Error result = operation(dir);
  // After a failed operation both checks are skipped and its error stands. After a successful one
  // a failed check turns the result into an error, although the operation's writes remain on disk.
  if (!result) {
    if (Error err = (*held)->ValidateCurrent(pinnedfs::kWithinProvenSpan)) {
      result = Errorf("validate native session operation lock: %w", err);
    } else if (access == journalAccess::kChange) {
      // The span of a change closes, with the lock still held.
      result = closeSpanLocked();
    }
  }
  return base::Join({result, (*held)->Close(pinnedfs::kWithinProvenSpan)});
}

// Derives the file name first, so an invalid identifier is refused before any lock is taken.
Error SDKStore::withSessionOperationLock(
    const base::Context& ctx, std::string_view protectedResourceID, journalAccess access,
    const std::function<Error(const pinnedfs::Directory&, std::string_view name)>& operation) {
  auto name = sessionOperationFileName(protectedResourceID);
  if (!name) return name.error();
  return withSessionOperationNamespaceLock(ctx, access,
                                           [&](const pinnedfs::Directory& dir) { return operation(dir, *name); });
}

namespace {

// A journal entry can start only as PREPARED; the other statuses are reached through transitions.
bool validInitialRecord(const SessionOperationRecord& record) {
  return record.Status == kSessionOperationPrepared && validSessionOperationRecord(record);
}

// Both records must name the journal's own resource, so a transition cannot move a record to
// another one.
bool validTransition(std::string_view resource, const SessionOperationRecord& expected,
                     const SessionOperationRecord& next) {
  return !resource.empty() && expected.Operation.ProtectedResourceID == resource &&
         next.Operation.ProtectedResourceID == resource && validSessionOperationTransition(expected, next);
}

// The steps of one change inside the journal lock's hold. The journal is read once, at the
// first step that needs it, and then kept as written: the lock keeps every other writer out.
class heldSessionOperationChange final : public SessionOperationChange {
 public:
  // Keeps a reference and two views, not copies, so the directory, the name and the resource must
  // outlive this object.
  heldSessionOperationChange(const pinnedfs::Directory& dir, std::string_view name, std::string_view resource)
      : dir_(dir), name_(name), resource_(resource) {}

  base::Result<std::vector<SessionOperationRecord>> Records() override {
    if (Error err = load()) return std::unexpected(err);
    if (!journal_) return std::vector<SessionOperationRecord>{};
    // The file name is a hash of the identifier, so a journal that names another resource was
    // stored under the wrong name. It is refused rather than returned.
    if (journal_->ProtectedResourceID != resource_) {
      return std::unexpected(Errorf("%w: resource journal mismatch", ErrNativeSessionOperationState));
    }
    return journal_->Records;
  }

  Error Create(const SessionOperationRecord& record) override {
    if (!validInitialRecord(record) || record.Operation.ProtectedResourceID != resource_) {
      return Errorf("%w: invalid initial record", ErrNativeSessionOperationState);
    }
    if (Error err = load()) return err;
    // The step works on a copy, and journal_ changes only after the write has succeeded. An absent
    // journal starts as an empty one for this resource.
    sessionOperationJournal j = journal_.value_or(sessionOperationJournal{kSessionOperationSchema, std::string(resource_), {}});
    // With eight records stored the ninth is refused. Finished records count too, until they are
    // deleted.
    if (j.ProtectedResourceID != resource_ || j.Records.size() >= kSessionOperationJournalMaxRecords) {
      return Errorf("%w: operation journal is full or mismatched", ErrNativeSessionOperationState);
    }
    // The ID alone decides here, whatever the stored status: a closed or canceled operation blocks
    // its ID until its record is deleted.
    for (const SessionOperationRecord& stored : j.Records) {
      if (stored.Operation.OperationID == record.Operation.OperationID) {
        return Errorf("%w: operation already exists", ErrNativeSessionOperationState);
      }
    }
    j.Records.push_back(record);
    return write(std::move(j));
  }

  Error Transition(const SessionOperationRecord& expected, const SessionOperationRecord& next) override {
    if (!validTransition(resource_, expected, next)) return Errorf("%w: invalid transition", ErrNativeSessionOperationState);
    if (Error err = load()) return err;
    // An absent journal, a journal of another resource and a record that differs in some member
    // all end as -1, and so as a lost compare-and-swap.
    int at = journal_ && journal_->ProtectedResourceID == resource_ ? findRecord(*journal_, expected) : -1;
    if (at < 0) return Errorf("%w: prior record changed", ErrNativeSessionOperationCASLost());
    sessionOperationJournal j = *journal_;
    // The record is replaced in place, so the journal order stays as it was.
    j.Records[static_cast<size_t>(at)] = next;
    return write(std::move(j));
  }

 private:
  // An absent file also counts as loaded, with journal_ empty. A failed load leaves loaded_ false,
  // so the next step tries again.
  Error load() {
    if (loaded_) return {};
    auto loaded = loadSessionOperationJournal(dir_, name_);
    if (!loaded) return loaded.error();
    journal_ = std::move(*loaded);
    loaded_ = true;
    return {};
  }

  // A failed write may or may not have replaced the file: a later step reads it again.
  Error write(sessionOperationJournal j) {
    Error err = writeSessionOperationJournal(dir_, name_, j.Schema, j.ProtectedResourceID, j.Records);
    if (err) {
      // For example, when the directory flush fails after the rename, the file already holds the
      // new records while journal_ holds the old ones. Dropping the copy makes the next step see
      // what is really stored.
      loaded_ = false;
      journal_.reset();
      return err;
    }
    journal_ = std::move(j);
    return {};
  }

  const pinnedfs::Directory& dir_;
  std::string_view name_;
  std::string_view resource_;
  bool loaded_ = false;
  std::optional<sessionOperationJournal> journal_;
};

}  // namespace

// The change object lives only for this callback, so the callback must not keep the reference.
// When a later step fails, the steps already written are not rolled back.
Error SDKStore::ChangeSessionOperations(const base::Context& ctx, std::string_view protectedResourceID,
                                        const std::function<Error(SessionOperationChange&)>& change) {
  return withSessionOperationLock(ctx, protectedResourceID, journalAccess::kChange,
                                  [&](const pinnedfs::Directory& dir, std::string_view name) -> Error {
                                    heldSessionOperationChange held(dir, name, protectedResourceID);
                                    return change(held);
                                  });
}

Error SDKStore::CreateSessionOperation(const base::Context& ctx, const SessionOperationRecord& record) {
  // An invalid record is refused before waiting for any lock; the step repeats the check under the
  // lock.
  if (!validInitialRecord(record)) return Errorf("%w: invalid initial record", ErrNativeSessionOperationState);
  return ChangeSessionOperations(ctx, record.Operation.ProtectedResourceID,
                                 [&](SessionOperationChange& change) { return change.Create(record); });
}

Error SDKStore::TransitionSessionOperation(const base::Context& ctx, const SessionOperationRecord& expected,
                                           const SessionOperationRecord& next) {
  const std::string& resource = expected.Operation.ProtectedResourceID;
  // Checked before the lock, so a transition that the rules forbid is reported as invalid and not
  // as a lost compare-and-swap.
  if (!validTransition(resource, expected, next)) return Errorf("%w: invalid transition", ErrNativeSessionOperationState);
  return ChangeSessionOperations(ctx, resource,
                                 [&](SessionOperationChange& change) { return change.Transition(expected, next); });
}

// Removes a finished record only if the stored one still equals it in full.
Error SDKStore::DeleteSessionOperation(const base::Context& ctx, const SessionOperationRecord& record) {
  if (!finalStatus(record.Status) || !validSessionOperationRecord(record)) {
    return Errorf("%w: record is not a valid terminal", ErrNativeSessionOperationState);
  }
  const std::string& resource = record.Operation.ProtectedResourceID;
  return withSessionOperationLock(ctx, resource, journalAccess::kChange,
                                  [&](const pinnedfs::Directory& dir, std::string_view name) -> Error {
    auto loaded = loadSessionOperationJournal(dir, name);
    if (!loaded) return loaded.error();
    // A caller that passes a CLOSED record while MAPPED is still stored gets the lost-swap error,
    // and nothing is deleted.
    int at = *loaded && (*loaded)->ProtectedResourceID == resource ? findRecord(**loaded, record) : -1;
    if (at < 0) return Errorf("%w: terminal record changed", ErrNativeSessionOperationCASLost());
    sessionOperationJournal& j = **loaded;
    j.Records.erase(j.Records.begin() + at);
    // A journal without records is not valid and could not be written, so deleting the last record
    // removes the file instead.
    if (!j.Records.empty()) return writeSessionOperationJournal(dir, name, j.Schema, j.ProtectedResourceID, j.Records);
    if (Error err = dir.Remove(pinnedfs::kWithinProvenSpan, name)) return Errorf("remove native session operation: %w", err);
    // Without this flush a crash could bring the removed name back. If the flush fails, the name
    // is already gone, and a repeated delete finds no record to match.
    if (Error err = dir.Sync(pinnedfs::kJustProven)) return Errorf("sync native session operation removal: %w", err);
    return {};
  });
}

// Runs as a read, so the check that closes a change's span is skipped. An absent journal gives an
// empty list.
base::Result<std::vector<SessionOperationRecord>> SDKStore::LoadSessionOperations(const base::Context& ctx,
                                                                                  std::string_view protectedResourceID) {
  std::vector<SessionOperationRecord> out;
  Error err = withSessionOperationLock(ctx, protectedResourceID, journalAccess::kRead,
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

// Visits the names one by one and collects failures instead of stopping, so one bad journal does
// not hide the others.
SessionOperationResourceScan SDKStore::ScanSessionOperationResources(const base::Context& ctx) {
  SessionOperationResourceScan scan;
  std::vector<Error> permanent, retryable;
  // The scan takes the lock as a change because it may remove leftover temporary files.
  Error lockErr = withSessionOperationNamespaceLock(ctx, journalAccess::kChange, [&](const pinnedfs::Directory& dir) -> Error {
    auto names = dir.ReadDirNames(kSessionOperationScanLimit);
    // This error leaves through the lock wrapper and ends up among the retryable ones. It also
    // covers a directory with more entries than the limit.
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
        // Recomputes the name from the identifier inside the file. A valid journal under another
        // resource's name is reported as permanent and not listed.
        auto expected = sessionOperationFileName((*loaded)->ProtectedResourceID);
        if (!expected || *expected != name) {
          Error mismatch = Errorf("%w: resource journal filename mismatch", ErrNativeSessionOperationJournal);
          permanent.push_back(expected ? mismatch : base::Join({mismatch, expected.error()}));
          continue;
        }
        scan.ResourceIDs.push_back((*loaded)->ProtectedResourceID);
      } else if (validSessionOperationTemporaryFileName(name)) {
        // Writers hold the same lock, so a temporary file seen here belongs to no write in
        // progress.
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
    // One directory flush covers all the removals of this scan.
    if (removed) {
      if (Error err = dir.Sync()) retryable.push_back(Errorf("sync orphaned native session operation cleanup: %w", err));
    }
    if (Error err = dir.ValidateCurrent()) retryable.push_back(err);
    return {};
  });
  if (lockErr) retryable.push_back(lockErr);
  // Joining an empty list gives an error that tests false, so a scan without failures leaves both
  // members unset.
  scan.PermanentError = base::Join(permanent);
  scan.RetryableError = base::Join(retryable);
  return scan;
}

}  // namespace connector::agentstate
