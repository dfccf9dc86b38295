// The registration-refresh marker: a small non-secret file that records a pending assignment
// refresh and paces its attempts across restarts.
#include <fcntl.h>

#include <cerrno>
#include <set>

#include "base/backoff.h"
#include "base/encoding.h"
#include "base/fs_state.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "connector/agentstate/internal.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;
namespace json = base::json;

namespace {

// The temporary file gets this mode, and an existing marker with another mode is refused by both
// the loader and the writer.
constexpr mode_t kMarkerMode = 0644;
constexpr std::string_view kTempPrefix = ".registration_refresh.json.tmp-";
// Gives 16 hex digits in the name, the length that removeRefreshMarkerLeftovers looks for.
constexpr size_t kTempRandomBytes = 8;
constexpr base::Duration kBackoffStart = base::kSecond * 5;
constexpr base::Duration kBackoffMax = base::kSecond * 300;

constexpr std::string_view kVersion = "version";
constexpr std::string_view kReason = "reason";
constexpr std::string_view kAttemptCount = "attempt_count";
constexpr std::string_view kStartedAt = "started_at_unix";
constexpr std::string_view kLastAttempt = "last_attempt_unix_milli";
constexpr std::string_view kNextAttempt = "next_attempt_unix_milli";
constexpr std::string_view kSucceeded = "refresh_succeeded_unix_milli";

std::string MarkerPath(const pinnedfs::Directory& dir) {
  return dir.Path() + "/" + std::string(kRefreshMarkerName);
}

// The un-jittered delay after attempt n: 5 s doubled per further attempt, at most 300 s.
base::Duration BackoffBase(uint32_t attempt) {
  // Attempts 1 to 7 give 5, 10, 20, 40, 80, 160 and 300 s; the seventh would be 320 s without the
  // cap.
  return base::Backoff{.Initial = kBackoffStart, .Max = kBackoffMax}.Delay(attempt);
}

Error WrongType(std::string_view key, std::string_view want) {
  return Errorf("%w: registration refresh marker field %q wants %s", json::ErrWrongType, key, want);
}

Error ReadInt(const json::Token& tok, std::string_view key, int64_t* out) {
  if (tok.kind != json::TokenKind::kNumber) return WrongType(key, "an integer");
  auto v = json::ParseInt64(tok.text);
  if (!v) return v.error();
  *out = *v;
  return {};
}

Error ReadCount(const json::Token& tok, std::string_view key, uint32_t* out) {
  if (tok.kind != json::TokenKind::kNumber) return WrongType(key, "an unsigned 32-bit integer");
  auto v = json::ParseUint64(tok.text);
  if (!v) return v.error();
  // Checked before narrowing, because 4294967296 would otherwise be stored as 0 attempts.
  if (*v > UINT32_MAX) {
    return Errorf("%w: registration refresh marker field %q overflows an unsigned 32-bit integer",
                  json::ErrRange, key);
  }
  *out = static_cast<uint32_t>(*v);
  return {};
}

// Covers the controls 0x80 to 0x9F besides the ASCII ones and DEL. Those take two bytes in UTF-8,
// which is why the test needs decoded runes and not bytes.
bool ControlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

bool invalidRefreshMarkerReason(std::string_view reason) {
  // Validity is settled first, so the loop below meets whole runes and d.size moves it forward. An
  // empty reason passes.
  if (reason.size() > kRefreshReasonMaxBytes || !base::unicode::ValidString(reason)) return true;
  for (size_t i = 0; i < reason.size();) {
    auto d = base::unicode::DecodeRune(reason.substr(i));
    if (ControlRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

// Reads token by token, so that duplicate, unknown and absent fields can be told apart and
// reported by name. The checks after the loop compare fields with one another, so they need the
// whole object.
base::Result<RefreshMarker> decodeRefreshMarker(std::string_view data) {
  json::Options options;
  options.allow_trailing_data = true;
  json::Tokenizer t(data, options);
  auto tok = t.Next();
  if (!tok) return std::unexpected(tok.error());
  if (tok->kind != json::TokenKind::kBeginObject) {
    return std::unexpected(base::NewError("registration refresh marker must be a JSON object"));
  }
  RefreshMarker m;
  // Holds the names met so far, including those with a null value. It serves to refuse duplicates
  // and, after the loop, to tell an absent field from a zero one.
  std::set<std::string, std::less<>> seen;
  for (;;) {
    tok = t.Next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == json::TokenKind::kEndObject) break;
    if (tok->kind != json::TokenKind::kString || !tok->key) {
      return std::unexpected(base::NewError("registration refresh marker key is not a string"));
    }
    std::string key(tok->text);
    if (seen.contains(key)) {
      return std::unexpected(Errorf("duplicate registration refresh marker field %q", key));
    }
    int64_t* int_field = key == kVersion       ? &m.Version
                         : key == kStartedAt   ? &m.StartedAtUnix
                         : key == kLastAttempt ? &m.LastAttemptUnixMilli
                         : key == kNextAttempt ? &m.NextAttemptUnixMilli
                         : key == kSucceeded   ? &m.RefreshSucceededUnixMilli
                                               : nullptr;
    if (int_field == nullptr && key != kReason && key != kAttemptCount) {
      return std::unexpected(Errorf("unknown registration refresh marker field %q", key));
    }
    // Recorded before the value is read, so null counts as present. A null version thus passes the
    // check for required fields and then fails as version 0.
    seen.insert(key);
    auto value = t.Next();
    if (!value) return std::unexpected(value.error());
    if (value->kind == json::TokenKind::kNull) continue;  // present, left zero
    Error err;
    if (int_field != nullptr) {
      err = ReadInt(*value, key, int_field);
    } else if (key == kAttemptCount) {
      err = ReadCount(*value, key, &m.AttemptCount);
    } else if (value->kind == json::TokenKind::kString) {
      m.Reason = std::string(value->text);
    } else {
      err = WrongType(key, "a string");
    }
    if (err) return std::unexpected(err);
  }
  // Only white space may follow the object.
  if (t.PeekByte().has_value()) {
    auto next = t.NextRaw();
    if (!next) return std::unexpected(next.error());
    return std::unexpected(base::NewError("trailing JSON value"));
  }

  for (std::string_view required :
       {kVersion, kAttemptCount, kStartedAt, kLastAttempt, kNextAttempt}) {
    if (!seen.contains(required)) {
      return std::unexpected(
          Errorf("registration refresh marker is missing required field %q", required));
    }
  }
  if (m.Version != 2 && m.Version != 3) {
    return std::unexpected(Errorf("unsupported registration refresh marker version %d", m.Version));
  }
  // Version 3 must carry the success time and version 2 must not, so field and version have to
  // change together, as they do in writeRefreshMarker.
  if (m.Version == 3 && !seen.contains(kSucceeded)) {
    return std::unexpected(
        Errorf("registration refresh marker is missing required field %q", kSucceeded));
  }
  if (m.Version == 2 && seen.contains(kSucceeded)) {
    return std::unexpected(
        base::NewError("legacy registration refresh marker contains refresh_succeeded_unix_milli"));
  }
  if (m.StartedAtUnix <= 0) {
    return std::unexpected(
        base::NewError("registration refresh marker started_at_unix must be positive"));
  }
  // Markers written before the next attempt was kept beside a success time get one.
  if (m.AttemptCount > 0 && m.RefreshSucceededUnixMilli > 0 && m.NextAttemptUnixMilli == 0) {
    m.NextAttemptUnixMilli =
        m.RefreshSucceededUnixMilli + BackoffBase(m.AttemptCount).Milliseconds();
  }
  if (m.AttemptCount == 0) {
    if (m.LastAttemptUnixMilli != 0 || m.NextAttemptUnixMilli != 0 ||
        m.RefreshSucceededUnixMilli != 0) {
      return std::unexpected(base::NewError(
          "unattempted registration refresh marker must have zero attempt and success timestamps"));
    }
  } else {
    // The start is in seconds and the attempt in milliseconds. The division test comes first, so
    // the product cannot overflow when it is evaluated. A start of 1700000000 needs an attempt at
    // 1700000000000 or later.
    bool bad_schedule = m.LastAttemptUnixMilli <= 0 || m.StartedAtUnix > INT64_MAX / 1000 ||
                        m.LastAttemptUnixMilli < m.StartedAtUnix * 1000;
    if (m.RefreshSucceededUnixMilli == 0 && m.NextAttemptUnixMilli < m.LastAttemptUnixMilli) {
      bad_schedule = true;
    }
    if (bad_schedule) {
      return std::unexpected(
          base::NewError("attempted registration refresh marker has an invalid retry schedule"));
    }
    // After a success, neither it nor the next attempt may precede the last attempt, but the two
    // have no order between them: a slow refresh may succeed after its next attempt was due.
    if (m.RefreshSucceededUnixMilli != 0 && (m.RefreshSucceededUnixMilli < m.LastAttemptUnixMilli ||
                                             m.NextAttemptUnixMilli < m.LastAttemptUnixMilli)) {
      return std::unexpected(
          base::NewError("successful registration refresh marker has an invalid handoff schedule"));
    }
  }
  if (invalidRefreshMarkerReason(m.Reason) || base::TrimSpace(m.Reason) != m.Reason) {
    return std::unexpected(Errorf(
        "registration refresh marker reason must be canonical UTF-8 without control characters "
        "and at most %d bytes",
        kRefreshReasonMaxBytes));
  }
  return m;
}

// An absent marker is not an error and gives nullopt. One that fails a check on its file or
// content gives ErrInvalidRefreshMarker, so callers can tell a bad marker from a failed system
// call.
base::Result<std::optional<RefreshMarker>> loadRegistrationRefreshMarker(
    const pinnedfs::Directory& dir) {
  const std::string path = MarkerPath(dir);
  auto entry = dir.Lstat(kRefreshMarkerName);
  if (!entry) {
    if (base::ErrnoOf(entry.error()) == ENOENT) return std::nullopt;
    return std::unexpected(Errorf("stat registration refresh marker %s: %w", path, entry.error()));
  }
  if (!S_ISREG(entry->st_mode)) {
    return std::unexpected(
        Errorf("%w: %s must be a non-symlink regular file", ErrInvalidRefreshMarker, path));
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO took the name after Lstat. ENOENT again means
  // absent, as the file may be removed between the two calls.
  auto file = dir.OpenFile(kRefreshMarkerName, O_RDONLY | O_NONBLOCK, 0);
  if (!file) {
    if (base::ErrnoOf(file.error()) == ENOENT) return std::nullopt;
    return std::unexpected(Errorf("open registration refresh marker %s: %w", path, file.error()));
  }

  auto read = [&]() -> base::Result<RefreshMarker> {
    auto st = pinnedfs::ValidateRegularFile(&dir, kRefreshMarkerName, file->Get(),
                                            "registration refresh marker", kMarkerMode);
    if (!st)
      return std::unexpected(Errorf("%w: %s: %w", ErrInvalidRefreshMarker, path, st.error()));
    if (st->st_size <= 0 || static_cast<uint64_t>(st->st_size) > kRefreshMarkerMaxBytes) {
      return std::unexpected(Errorf("%w: %s is %d bytes, exceeds %d-byte cap",
                                    ErrInvalidRefreshMarker, path, st->st_size,
                                    kRefreshMarkerMaxBytes));
    }
    // The cap applies again because the file can grow after its size was checked.
    auto data = base::fs::ReadAll(file->Get(), kRefreshMarkerMaxBytes);
    if (!data) {
      if (base::Is(data.error(), base::fs::ErrTooLarge)) {
        return std::unexpected(Errorf("%w: %s exceeds %d-byte cap", ErrInvalidRefreshMarker, path,
                                      kRefreshMarkerMaxBytes));
      }
      return std::unexpected(Errorf("read registration refresh marker %s: %w", path, data.error()));
    }
    ops().afterRefreshMarkerRead(dir);
    // The same check is made after the read, so that the bytes are decoded only if name and
    // descriptor still pass it.
    st = pinnedfs::ValidateRegularFile(&dir, kRefreshMarkerName, file->Get(),
                                       "registration refresh marker after read", kMarkerMode);
    if (!st)
      return std::unexpected(Errorf("%w: %s: %w", ErrInvalidRefreshMarker, path, st.error()));
    auto marker = decodeRefreshMarker(*data);
    if (!marker) {
      return std::unexpected(
          Errorf("%w: decode %s: %w", ErrInvalidRefreshMarker, path, marker.error()));
    }
    if (Error err = dir.ValidateCurrent()) {
      return std::unexpected(Errorf("revalidate registration refresh marker namespace: %w", err));
    }
    return marker;
  };
  auto marker = read();
  Error close_err = ops().closeRefreshMarkerFile(*file);
  if (!marker) return std::unexpected(base::Join({marker.error(), close_err}));
  if (close_err) return std::unexpected(close_err);
  return std::optional<RefreshMarker>(std::move(*marker));
}

base::Duration refreshRetryBackoff(uint32_t attempt) {
  base::Duration base_delay = BackoffBase(attempt);
  uint8_t raw[8];
  if (base::RandomBytes(raw)) return base_delay;
  uint64_t u = 0;
  for (uint8_t b : raw) u = (u << 8) | b;
  int64_t total = base_delay.Nanoseconds();
  int64_t half = total / 2;
  uint64_t span = static_cast<uint64_t>(total - half) + 1;
  return base::Duration::FromNanoseconds(half + static_cast<int64_t>(u % span));
}

// Writes a temporary file, syncs it, renames it over the marker and syncs the directory, so a
// reader finds either the old content or the new. An error does not prove that the old marker
// still stands, since failures after the rename are returned too.
base::Error writeRefreshMarker(const pinnedfs::Directory& dir, const RefreshMarker& m) {
  const std::string path = MarkerPath(dir);
  json::Writer w;
  w.BeginObject().Member(kVersion, m.Version).MemberOmitEmpty(kReason, m.Reason);
  w.Member(kAttemptCount, m.AttemptCount)
      .Member(kStartedAt, m.StartedAtUnix)
      .Member(kLastAttempt, m.LastAttemptUnixMilli)
      .Member(kNextAttempt, m.NextAttemptUnixMilli);
  if (m.Version != 2) w.Member(kSucceeded, m.RefreshSucceededUnixMilli);
  w.EndObject();
  auto data = w.Finish();
  if (!data) return Errorf("encode registration refresh marker: %w", data.error());

  // A rename would replace a file whatever its mode, so an entry of another kind or mode is
  // refused first.
  auto existing = dir.Lstat(kRefreshMarkerName);
  if (!existing && base::ErrnoOf(existing.error()) != ENOENT) {
    return Errorf("inspect registration refresh marker %s before write: %w", path,
                  existing.error());
  }
  if (existing) {
    if (!S_ISREG(existing->st_mode)) {
      return Errorf("registration refresh marker %s must be a non-symlink regular file", path);
    }
    if (!pinnedfs::PrivateModeMatches(&*existing, kMarkerMode)) {
      return Errorf("registration refresh marker %s has mode %04o, want %04o", path,
                    existing->st_mode & 0777, kMarkerMode);
    }
  }

  uint8_t raw[kTempRandomBytes];
  if (Error err = base::RandomBytes(raw)) {
    return Errorf("generate registration refresh marker temporary name: %w", err);
  }
  const std::string temp = std::string(kTempPrefix) + base::EncodeHex(raw);
  auto file = dir.OpenFile(temp, O_WRONLY | O_NONBLOCK | O_CREAT | O_EXCL, kMarkerMode);
  if (!file) return Errorf("create registration refresh marker temporary file: %w", file.error());

  // Until the rename, every way out closes the file and removes the temporary name.
  auto abandon = [&](Error err) {
    std::vector<Error> errs{err, ops().closeRefreshMarkerFile(*file)};
    // A temporary name that is already gone is no failure. The directory is synced afterwards so
    // that the removal lasts.
    Error removed = ops().removeInStateDir(dir, temp);
    if (removed && base::ErrnoOf(removed) != ENOENT) errs.push_back(removed);
    errs.push_back(ops().syncStateDir(dir));
    return base::Join(errs);
  };
  // The mode given to open is cut by the umask. A mask of 0077 would leave 0600, while the check
  // before the rename wants 0644.
  if (Error err = base::fs::Fchmod(file->Get(), kMarkerMode)) {
    return abandon(Errorf("set registration refresh marker temporary permissions: %w", err));
  }
  if (Error err = base::fs::WriteAll(file->Get(), *data)) {
    return abandon(Errorf("write registration refresh marker temporary file: %w", err));
  }
  // The content has to reach the disk before the new name does, or a crash could leave the marker
  // name on an empty or partial file.
  if (Error err = base::fs::Fsync(file->Get())) {
    return abandon(Errorf("sync registration refresh marker temporary file: %w", err));
  }
  ops().beforeRefreshMarkerCommit(dir, temp);
  // Rename goes by name, so the temporary name is checked once more against the descriptor that
  // was written through.
  if (auto st = pinnedfs::ValidateRegularFile(&dir, temp, file->Get(),
                                              "temporary registration refresh marker", kMarkerMode);
      !st) {
    return abandon(st.error());
  }
  if (Error err = dir.ValidateCurrent()) {
    return abandon(Errorf("validate registration refresh marker namespace before commit: %w", err));
  }
  if (Error err = dir.Rename(temp, kRefreshMarkerName)) {
    return abandon(Errorf("commit registration refresh marker rename: %w", err));
  }

  // The marker stands; what follows is reported but changes nothing.
  Error committed;
  if (auto st = pinnedfs::ValidateRegularFile(&dir, kRefreshMarkerName, file->Get(),
                                              "committed registration refresh marker", kMarkerMode);
      !st) {
    committed = st.error();
  }
  Error close_err = ops().closeRefreshMarkerFile(*file);
  Error sync_err;
  // Without this sync, a crash could bring back the previous marker.
  if (Error err = ops().syncStateDir(dir)) {
    sync_err =
        Errorf("registration refresh marker rename committed but namespace sync failed: %w", err);
  }
  return base::Join({committed, close_err, sync_err, dir.ValidateCurrent()});
}

// Such files remain when a process ends between creating and renaming one. Run this while no write
// is under way, as a temporary file still in use would match too.
base::Error removeRefreshMarkerLeftovers(const pinnedfs::Directory& dir) {
  auto removed = dir.RemoveLeftovers([](std::string_view name) {
    return base::fs::MatchesTempName(name, kTempPrefix, 2 * kTempRandomBytes);
  });
  if (!removed) {
    return Errorf("remove leftover registration refresh marker temporary files: %w",
                  removed.error());
  }
  return {};
}

base::Error requestRegistrationRefresh(const pinnedfs::Directory& dir, std::string_view reason) {
  auto entry = dir.Lstat(kRefreshMarkerName);
  if (entry) return {};  // a running refresh keeps its reason, count and schedule
  if (base::ErrnoOf(entry.error()) != ENOENT) {
    return Errorf("lstat registration refresh marker %s: %w", MarkerPath(dir), entry.error());
  }
  // Trimming comes first because the decoder refuses a reason with white space at its ends. The
  // length limit then applies to the trimmed text.
  std::string_view trimmed = base::TrimSpace(reason);
  if (invalidRefreshMarkerReason(trimmed)) {
    return Errorf(
        "registration refresh reason must be valid UTF-8 without control characters and at most "
        "%d bytes",
        kRefreshReasonMaxBytes);
  }
  // The count and the other times stay zero, which the decoder demands of an unattempted marker.
  RefreshMarker m;
  m.Version = 3;
  m.Reason = std::string(trimmed);
  m.StartedAtUnix = ops().clock().Now().Unix();
  return writeRefreshMarker(dir, m);
}

base::Error markRegistrationRefreshAttempted(const pinnedfs::Directory& dir) {
  auto loaded = loadRegistrationRefreshMarker(dir);
  if (!loaded) return loaded.error();
  if (!*loaded) return {};
  RefreshMarker m = **loaded;
  // One more would wrap to 0, and a count of 0 beside nonzero times is refused on load.
  if (m.AttemptCount == UINT32_MAX)
    return base::NewError("registration refresh attempt count exhausted");
  m.Version = 3;
  m.AttemptCount++;
  // One clock reading serves both times, so the next attempt cannot precede the last. If the count
  // goes from 2 to 3, the base delay is 20 s and the next attempt falls 10 to 20 s later.
  base::Time now = ops().clock().Now();
  m.LastAttemptUnixMilli = now.UnixMilli();
  m.NextAttemptUnixMilli = now.Add(refreshRetryBackoff(m.AttemptCount)).UnixMilli();
  // A new attempt cancels an earlier success, whose time could precede this attempt and be refused
  // on load.
  m.RefreshSucceededUnixMilli = 0;
  return writeRefreshMarker(dir, m);
}

base::Error markRegistrationRefreshSucceeded(const pinnedfs::Directory& dir) {
  auto loaded = loadRegistrationRefreshMarker(dir);
  if (!loaded) return loaded.error();
  if (!*loaded) return {};
  RefreshMarker m = **loaded;
  if (m.AttemptCount == 0 || m.LastAttemptUnixMilli <= 0) {
    return base::NewError("registration refresh cannot succeed before an attempt");
  }
  m.Version = 3;
  // The clock may have gone back since the attempt. With an attempt at 5000 ms and the clock at
  // 4000, the success is stored as 5000, because the decoder refuses one before the attempt. The
  // next attempt keeps its time.
  m.RefreshSucceededUnixMilli = std::max(ops().clock().Now().UnixMilli(), m.LastAttemptUnixMilli);
  return writeRefreshMarker(dir, m);
}

base::Error clearRegistrationRefreshMarker(const pinnedfs::Directory& dir) {
  const std::string path = MarkerPath(dir);
  // An absent marker is fine, and the directory is synced even then, so a call repeated after a
  // failed sync can finish the job.
  Error removed = ops().removeInStateDir(dir, kRefreshMarkerName);
  if (removed && base::ErrnoOf(removed) != ENOENT) {
    return Errorf("remove registration refresh marker %s: %w", path, removed);
  }
  if (Error err = ops().syncStateDir(dir)) {
    return Errorf("sync registration refresh marker removal %s: %w", path, err);
  }
  return dir.ValidateCurrent();
}

}  // namespace connector::agentstate
