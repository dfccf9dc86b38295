// Loading one journal file from the pinned state directory.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/journal.h"

namespace connector::agentstate {

using base::Errorf;

base::Result<std::optional<sessionOperationJournal>> loadSessionOperationJournal(const pinnedfs::Directory& dir,
                                                                                 std::string_view name) {
  const std::string path = dir.Path() + "/" + std::string(name);
  auto entry = dir.Lstat(name);
  if (!entry) {
    if (base::ErrnoOf(entry.error()) == ENOENT) return std::nullopt;
    return std::unexpected(Errorf("stat native session operation %s: %w", path, entry.error()));
  }
  if (!S_ISREG(entry->st_mode)) {
    return std::unexpected(Errorf("%w: native session operation %s must be a non-symlink regular file",
                                  ErrNativeSessionOperationJournal, path));
  }
  auto file = dir.OpenFile(name, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return std::unexpected(Errorf("open native session operation %s: %w", path, file.error()));
  auto read = [&]() -> base::Result<sessionOperationJournal> {
    auto st = pinnedfs::ValidateRegularFile(&dir, name, file->Get(), "native session operation", 0600);
    if (!st) return std::unexpected(Errorf("%w: %w", ErrNativeSessionOperationJournal, st.error()));
    if (st->st_size <= 0 || static_cast<uint64_t>(st->st_size) > kSessionOperationJournalMaxBytes) {
      return std::unexpected(Errorf("%w: native session operation %s has invalid size %d",
                                    ErrNativeSessionOperationJournal, path, static_cast<int64_t>(st->st_size)));
    }
    auto data = base::fs::ReadAll(file->Get(), kSessionOperationJournalMaxBytes);
    if (!data) {
      if (base::Is(data.error(), base::fs::ErrTooLarge)) {
        return std::unexpected(Errorf("%w: native session operation %s exceeds %d bytes",
                                      ErrNativeSessionOperationJournal, path,
                                      static_cast<int64_t>(kSessionOperationJournalMaxBytes)));
      }
      return std::unexpected(Errorf("read native session operation %s: %w", path, data.error()));
    }
    st = pinnedfs::ValidateRegularFile(&dir, name, file->Get(), "native session operation after read", 0600);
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
  if (closeErr) return std::unexpected(closeErr);
  return std::move(*journal);
}

}  // namespace connector::agentstate
