// Loading one journal file from the pinned state directory.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/journal.h"

namespace connector::agentstate {

using base::Errorf;

// Returns three outcomes: an error, an empty optional for an absent file, or a decoded journal.
// The file's shape is checked by name before the open, then on the open handle before and after
// the read.
base::Result<std::optional<sessionOperationJournal>> loadSessionOperationJournal(const pinnedfs::Directory& dir,
                                                                                 std::string_view name) {
  const std::string path = dir.Path() + "/" + std::string(name);
  auto entry = dir.Lstat(pinnedfs::kWithinProvenSpan, name);
  if (!entry) {
    // Absence is recognised only here. A file that vanishes between this stat and the open comes
    // back as an error, not as "no journal".
    if (base::ErrnoOf(entry.error()) == ENOENT) return std::nullopt;
    return std::unexpected(Errorf("stat native session operation %s: %w", path, entry.error()));
  }
  // Lstat does not follow links, so a symbolic link is refused even when its target is a regular
  // file. The open below passes O_NONBLOCK, so a FIFO that took the name after this check would
  // not stall it.
  if (!S_ISREG(entry->st_mode)) {
    return std::unexpected(Errorf("%w: native session operation %s must be a non-symlink regular file",
                                  ErrNativeSessionOperationJournal, path));
  }
  // Every step works through the directory's held handle inside the caller's proven span.
  auto file = dir.OpenFile(pinnedfs::kJustProven, name, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return std::unexpected(Errorf("open native session operation %s: %w", path, file.error()));
  // The checks after the open sit in one lambda, so each early return still reaches the single
  // Close below.
  auto read = [&]() -> base::Result<sessionOperationJournal> {
    auto st = pinnedfs::ValidateRegularFile(pinnedfs::kWithinProvenSpan, &dir, name, file->Get(),
                                            "native session operation", 0600);
    if (!st) return std::unexpected(Errorf("%w: %w", ErrNativeSessionOperationJournal, st.error()));
    // st_size is signed, so zero and negative sizes are ruled out before the cast. 65,536 bytes
    // pass and 65,537 do not.
    if (st->st_size <= 0 || static_cast<uint64_t>(st->st_size) > kSessionOperationJournalMaxBytes) {
      return std::unexpected(Errorf("%w: native session operation %s has invalid size %d",
                                    ErrNativeSessionOperationJournal, path, static_cast<int64_t>(st->st_size)));
    }
    // The limit is given again because the file can grow after the size was taken.
    auto data = base::fs::ReadAll(file->Get(), kSessionOperationJournalMaxBytes);
    if (!data) {
      if (base::Is(data.error(), base::fs::ErrTooLarge)) {
        return std::unexpected(Errorf("%w: native session operation %s exceeds %d bytes",
                                      ErrNativeSessionOperationJournal, path,
                                      static_cast<int64_t>(kSessionOperationJournalMaxBytes)));
      }
      // A plain read failure does not carry the corrupt-journal kind, so the scan counts it as
      // retryable rather than permanent.
      return std::unexpected(Errorf("read native session operation %s: %w", path, data.error()));
    }
    // The same checks run again on the same handle, so a change of shape during the read is
    // refused before the bytes are decoded.
    st = pinnedfs::ValidateRegularFile(pinnedfs::kWithinProvenSpan, &dir, name, file->Get(),
                                       "native session operation after read", 0600);
    if (!st) return std::unexpected(Errorf("%w: %w", ErrNativeSessionOperationJournal, st.error()));
    auto journal = decodeSessionOperationJournal(*data);
    if (!journal) {
      return std::unexpected(Errorf("%w: decode %s: %w", ErrNativeSessionOperationJournal, path, journal.error()));
    }
    return journal;
  };
  auto journal = read();
  base::Error closeErr = file->Close();
  if (!journal) return std::unexpected(base::Join({journal.error(), closeErr}));
  // A failed close fails the load even though the journal was decoded.
  if (closeErr) return std::unexpected(closeErr);
  return std::move(*journal);
}

}  // namespace connector::agentstate

namespace connector::agentstate {

base::Error writeSessionOperationJournal(const pinnedfs::Directory& dir, std::string_view name, int64_t schema,
                                         std::string_view protectedResourceID,
                                         const std::vector<SessionOperationRecord>& records) {
  using base::Error;
  const std::string path = dir.Path() + "/" + std::string(name);
  sessionOperationJournal j{schema, std::string(protectedResourceID), records};
  // The refusal has the state kind, not the corrupt-journal kind: the records passed in are at
  // fault, and the stored file has not been touched.
  if (!validSessionOperationJournal(j)) return Errorf("%w: invalid journal", ErrNativeSessionOperationState);
  auto data = encodeSessionOperationJournal(j);
  if (!data) return Errorf("encode native session operation: %w", data.error());
  if (data->size() > kSessionOperationJournalMaxBytes) {
    return Errorf("native session operation exceeds %d bytes", static_cast<int64_t>(kSessionOperationJournalMaxBytes));
  }
  auto existing = dir.Lstat(pinnedfs::kWithinProvenSpan, name);
  // ENOENT is the normal case of a resource's first record.
  if (!existing && base::ErrnoOf(existing.error()) != ENOENT) return existing.error();
  // The mask 07777 also takes in the set-id and sticky bits, so the mode must be exactly 0600.
  if (existing && (!S_ISREG(existing->st_mode) || (existing->st_mode & 07777) != 0600)) {
    return Errorf("native session operation %s has an unsafe file shape", path);
  }
  // Eight bytes give 16 hex digits. The resulting name has the form that the scan recognises,
  // which is how a file left by a crash gets cleared later.
  uint8_t raw[8];
  if (Error err = base::RandomBytes(raw)) return Errorf("generate native session operation temporary name: %w", err);
  const std::string temp = "." + std::string(name) + ".tmp-" + base::EncodeHex(raw);
  // Every step works through the directory's held handle inside the caller's proven span.
  auto file =
      dir.OpenFile(pinnedfs::kJustProven, temp, O_WRONLY | O_NONBLOCK | O_CREAT | O_EXCL, 0600);
  if (!file) return Errorf("create native session operation temporary file: %w", file.error());

  // Until the rename, every way out closes the file and removes the temporary name.
  auto abandon = [&](Error err) {
    // The cause comes first in the joined error, and cleanup failures are added to it. A temporary
    // file that is already gone is no failure.
    std::vector<Error> errs{err, file->Close()};
    Error removed = dir.Remove(pinnedfs::kWithinProvenSpan, temp);
    if (removed && base::ErrnoOf(removed) != ENOENT) errs.push_back(removed);
    errs.push_back(dir.Sync(pinnedfs::kJustProven));
    return base::Join(errs);
  };
  // The umask can take bits away from the mode given to open, so the mode is set again on the
  // handle.
  if (Error err = base::fs::Fchmod(file->Get(), 0600)) return abandon(err);
  if (Error err = base::fs::WriteAll(file->Get(), *data)) return abandon(err);
  // The contents must be durable before the rename. Otherwise a crash could leave the final name
  // on a file whose data never reached the disk.
  if (Error err = base::fs::Fsync(file->Get())) return abandon(err);
  if (auto st = pinnedfs::ValidateRegularFile(pinnedfs::kWithinProvenSpan, &dir, temp, file->Get(),
                                              "temporary native session operation", 0600);
      !st) {
    return abandon(st.error());
  }
  // Rename replaces the old journal in one step, so the name holds either the old or the new one.
  if (Error err = dir.Rename(pinnedfs::kJustProven, temp, name)) {
    return abandon(Errorf("commit native session operation: %w", err));
  }

  // The new journal stands; what follows is reported but undoes nothing.
  Error committed;
  if (auto st = pinnedfs::ValidateRegularFile(pinnedfs::kWithinProvenSpan, &dir, name, file->Get(),
                                              "committed native session operation", 0600);
      !st) {
    committed = st.error();
  }
  Error closed = file->Close();
  // This flush makes the rename itself durable, and it runs even when the check or the close above
  // failed.
  Error synced = dir.Sync(pinnedfs::kJustProven);
  return base::Join({committed, closed, synced});
}

}  // namespace connector::agentstate
