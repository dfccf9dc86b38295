/*
 * Turns the environment or a private file into a credential string and refuses sources that are
 * ambiguous, exposed or altered. Resolve chooses between the key variable and the key file. Both
 * file readers follow one sequence: test the path text, lstat it, run the hook, open without
 * following links, fstat, read into a bounded buffer, then look at descriptor and path again
 * before parsing the bytes. The early status results are the baselines for the later comparisons,
 * so the order of these steps matters. The hook is mutable state shared between calls and is
 * guarded by a mutex.
 */
#include "apps/cli/auth/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "apps/cli/auth/auth_internal.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/client/resource_ids.h"

namespace cli::auth {
namespace {

using sdk::zarn::kLiveKeyPrefix;
using sdk::zarn::kTestKeyPrefix;

constexpr std::string_view kKeyFileName = "ZARN_API_KEY_FILE";

std::mutex hookMu;
// Hands out a reference to the stored hook itself, so callers must hold hookMu for as long as they
// use it.
std::function<void(std::string_view)>& beforeOpenHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void runBeforeOpenHook(std::string_view path) {
  std::function<void(std::string_view)> hook;
  {
    // The hook is copied under the lock and called after its release: a hook that calls
    // setBeforeOpenHook would otherwise block on hookMu, and the copy stays valid if another
    // thread replaces the hook meanwhile.
    std::lock_guard<std::mutex> lock(hookMu);
    hook = beforeOpenHook();
  }
  if (hook) hook(path);
}

// Absolute, clean, untrimmed and single-line.
bool pathRule(std::string_view path) {
  if (path.empty() || base::TrimSpace(path) != path) return false;
  // The explicit length 3 is needed because the literal begins with NUL; without it the view would
  // be empty and match nothing.
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  if (path.front() != '/') return false;
  // Cleaning is used as a test, not a repair: /tmp/../tmp/key cleans to /tmp/key, which differs
  // from the input, so it is refused.
  return base::http::CleanPath(path) == path;
}

bool privatePermissions(const struct stat& st) {
  // Exact modes are required, so 0700 fails just as 0640 does, although it grants nothing to other
  // users.
  const mode_t perm = st.st_mode & 0777;
  return perm == 0400 || perm == 0600;
}

bool ownedAndSinglyLinked(const struct stat& st) {
  // A link count above one means that the same inode can be reached and changed under another
  // name.
  return st.st_nlink == 1 && st.st_uid == geteuid();
}

bool sameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both values must agree.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameMtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Mode, size and modification time to the nanosecond.
bool sameContentState(const struct stat& a, const struct stat& b) {
  // st_mode carries the file type as well as the permissions, so a change of either is noticed.
  return a.st_mode == b.st_mode && a.st_size == b.st_size && sameMtime(a, b);
}

base::Result<struct stat> lstatPath(std::string_view path) {
  return base::fs::StatAt(base::fs::kCwd, path, base::fs::Follow::kNo);
}

base::Result<base::fs::Fd> openNoFollow(std::string_view path) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has been put at the path since
  // the lstat; the fstat that follows then rejects it.
  return base::fs::OpenAt(base::fs::kCwd, path, O_RDONLY | O_NONBLOCK, 0, base::fs::Follow::kNo);
}

// Reads fd until its end or until buf is full; the count read.
base::Result<size_t> readBounded(int fd, base::SecretBytes& buf) {
  size_t n = 0;
  // read may return fewer bytes than asked for, hence the loop. Both callers pass a buffer one
  // byte larger than their limit, so a count above the limit reveals a file that is too long.
  while (n < buf.size()) {
    const ssize_t got = ::read(fd, buf.data() + n, buf.size() - n);
    if (got < 0) {
      // An interrupted read transferred nothing, so it is retried with n unchanged.
      if (errno == EINTR) continue;
      return std::unexpected(base::MakeSyscallError("read", errno));
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  return n;
}

// ---- API-key file --------------------------------------------------------------------------

// format names the variable with %s.
base::Error keyFileError(std::string_view format) {
  // The %w added in front consumes ErrNotAPIKey, which leaves the variable's name for the %s in
  // format. "%s changed while opening" thus ends as "ZARN_API_KEY_FILE changed while opening".
  return base::Errorf("%w: " + std::string(format), ErrNotAPIKey, kKeyFileName);
}

// One link and the effective user as owner.
base::Error validateUnixAPIKeyFile(const struct stat& st) {
  // An empty Error tests as false, which is how the callers recognise success.
  if (ownedAndSinglyLinked(st)) return {};
  return base::NewError("API-key file is not singly linked and owned by the effective user");
}

// The status of the key file as opened must be the status it had before, and safe.
bool keyFileStatusHolds(const struct stat& before, const struct stat& now) {
  // There is no separate test for a regular file: the reader established that on the first status,
  // and sameContentState compares the whole st_mode.
  return sameFile(before, now) && privatePermissions(now) && sameContentState(before, now) &&
         !validateUnixAPIKeyFile(now);
}

base::Result<base::fs::Fd> openAPIKeyFileNoFollow(std::string_view path) {
  auto fd = openNoFollow(path);
  if (!fd) return std::unexpected(keyFileError("cannot open %s without following links"));
  return fd;
}

// ---- Enrolment token file ------------------------------------------------------------------

// A regular file without set-id or sticky bits, readable by its owner only (0400 or 0600).
bool validExternalEnrollmentTokenInfo(const struct stat& st) {
  // The 07000 test is needed because privatePermissions masks those bits away: 02600 would pass
  // there as 0600.
  return S_ISREG(st.st_mode) && (st.st_mode & 07000) == 0 && privatePermissions(st);
}

base::Error validateOpenExternalEnrollmentToken(const struct stat& st) {
  if (ownedAndSinglyLinked(st)) return {};
  return base::NewError(
      "external enrollment token must be owned by the current user with protected private access "
      "and "
      "exactly one link");
}

base::Result<base::fs::Fd> openExternalEnrollmentTokenNoFollow(std::string_view path) {
  auto fd = openNoFollow(path);
  if (!fd)
    return std::unexpected(
        base::NewError("open external enrollment token without following links"));
  return fd;
}

// Covers the C0 range, DEL and the C1 range. Tab and line feed count too; DecodeEnrollmentToken
// exempts them itself.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

void setBeforeOpenHook(std::function<void(std::string_view path)> hook) {
  std::lock_guard<std::mutex> lock(hookMu);
  beforeOpenHook() = std::move(hook);
}

const base::Error& ErrRecoveryNeedsNewState() {
  static const base::Error err = base::Errorf("%w: account recovery needs new state", ErrNoAPIKey);
  return err;
}

const base::Error& ErrAnonymousRecoveryNeedsAccount() {
  static const base::Error err = base::Errorf(
      "%w: anonymous device recovery needs linked account or saved state", ErrNoAPIKey);
  return err;
}

const base::Error& ErrExternalStateNotEnrolled() {
  static const base::Error err =
      base::Errorf("%w: externally supervised state has no enrolled device", ErrNoAPIKey);
  return err;
}

const base::Error& ErrExternallySupervisedRecovery() {
  // Calling the accessor builds the wrapped error first if nobody has asked for it yet, so the two
  // can be requested in either order.
  static const base::Error err =
      base::Errorf("%w: externally supervised", ErrAnonymousRecoveryNeedsAccount());
  return err;
}

base::Result<ResolvedKey> Resolve(const base::env::Env* env) {
  if (env == nullptr) return std::unexpected(base::Error(ErrNoAPIKey));
  const std::optional<std::string> value = env->Lookup(kAPIKeyEnv);
  const std::optional<std::string> file = env->Lookup(kAPIKeyFileEnv);
  const std::string key(value ? base::TrimSpace(*value) : std::string_view());
  // Trimming only decides whether the variable is blank. The path goes on as it was given, so one
  // with a trailing blank is refused by pathRule instead of being silently corrected.
  const bool fileSet = file.has_value() && !base::TrimSpace(*file).empty();
  if (value.has_value() && !key.empty()) {
    // The conflict is reported before the file is touched, so it does not depend on whether that
    // file exists.
    if (fileSet) return std::unexpected(base::Error(ErrAPIKeySourceConflict));
    return ResolvedKey{key, std::string(kSourceEnvironment)};
  }
  if (fileSet) {
    auto read = readAPIKeyEnvironmentFile(*file);
    if (!read) return std::unexpected(read.error());
    return ResolvedKey{std::move(*read), std::string(kSourceEnvironmentFile)};
  }
  return std::unexpected(base::Error(ErrNoAPIKey));
}

base::Error ValidateKeyShape(std::string_view value) {
  std::string_view rest;
  if (value.starts_with(kLiveKeyPrefix)) {
    rest = value.substr(kLiveKeyPrefix.size());
  } else if (value.starts_with(kTestKeyPrefix)) {
    rest = value.substr(kTestKeyPrefix.size());
  } else {
    return base::Errorf("%w: it should start with %s or %s", ErrNotAPIKey, kLiveKeyPrefix,
                        kTestKeyPrefix);
  }
  // 51 less the 8 characters of om_live_ leaves 43. The live prefix's length serves both branches
  // because om_test_ is equally long. With 42 characters after the prefix the value fails, and the
  // message gives its full length, 50.
  if (rest.size() < kMinAPIKeyLength - kLiveKeyPrefix.size()) {
    return base::Errorf("%w: a full key is at least %d characters, this value is %d", ErrNotAPIKey,
                        kMinAPIKeyLength, value.size());
  }
  for (char c : rest) {
    // Explicit ASCII ranges keep the result independent of the locale and exclude each byte of a
    // multi-byte character. The error does not quote the value, which keeps a key out of messages.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return base::Errorf("%w: it contains unexpected characters", ErrNotAPIKey);
  }
  return {};
}

base::Result<std::string> readAPIKeyEnvironmentFile(std::string_view path) {
  if (!pathRule(path))
    return std::unexpected(keyFileError("%s must name one exact absolute private file"));

  auto first = lstatPath(path);
  // The size is bounded before anything is opened; a lone line feed, one byte, already stops here.
  if (!first || !S_ISREG(first->st_mode) || !privatePermissions(*first) ||
      first->st_size < static_cast<off_t>(kMinAPIKeyFileSize) ||
      first->st_size > static_cast<off_t>(kMaxAPIKeyFileSize)) {
    return std::unexpected(keyFileError("%s is not one bounded owner-private regular file"));
  }
  if (base::Error err = validateUnixAPIKeyFile(*first)) {
    return std::unexpected(base::Errorf("%w: %s has unsafe ownership or link authority: %w",
                                        ErrNotAPIKey, kKeyFileName, err));
  }

  runBeforeOpenHook(path);
  auto fd = openAPIKeyFileNoFollow(path);
  if (!fd) return std::unexpected(fd.error());

  auto opened = base::fs::Fstat(fd->Get());
  // fstat describes the inode that the descriptor holds, whatever the path names by now. Agreement
  // with the first status shows that the open reached the file that was checked.
  if (!opened || !keyFileStatusHolds(*first, *opened)) {
    return std::unexpected(keyFileError("%s changed while opening"));
  }

  // The extra byte makes growth visible: a file that is now longer than 4096 bytes yields 4097
  // instead of a plausible truncated key.
  base::SecretBytes buf(kMaxAPIKeyFileSize + 1);
  auto n = readBounded(fd->Get(), buf);
  if (!n || *n < kMinAPIKeyFileSize || *n > kMaxAPIKeyFileSize ||
      static_cast<off_t>(*n) != opened->st_size) {
    return std::unexpected(keyFileError("cannot read exact bounded %s bytes"));
  }

  // Both looks are needed: the descriptor shows changes to the file being read, the path shows
  // that another file has taken its name.
  auto again = base::fs::Fstat(fd->Get());
  auto relinked = lstatPath(path);
  if (!again || !relinked || !sameFile(*opened, *again) || !sameContentState(*opened, *again) ||
      !sameFile(*first, *relinked) || !sameContentState(*first, *relinked) ||
      validateUnixAPIKeyFile(*again) || validateUnixAPIKeyFile(*relinked)) {
    return std::unexpected(keyFileError("%s changed while reading"));
  }

  std::string_view content(reinterpret_cast<const char*>(buf.data()), *n);
  // Exactly one LF, then at most one CR, is taken off. "key\n\n" leaves "key\n", and the remaining
  // LF fails the byte loop below; "\r\n" leaves nothing and fails as empty.
  bool exact = content.ends_with('\n');
  std::string_view keyText = content.substr(0, content.size() - (exact ? 1 : 0));
  if (keyText.ends_with('\r')) keyText.remove_suffix(1);
  exact = exact && !keyText.empty();
  for (char c : keyText) {
    // Without the cast, bytes from 0x80 up could be negative and count as blanks. They pass this
    // loop and are refused by ValidateKeyShape.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) exact = false;
  }
  if (!exact)
    return std::unexpected(keyFileError("%s must contain exact key bytes plus one LF or CRLF"));
  if (base::Error err = ValidateKeyShape(keyText)) return std::unexpected(err);
  // keyText views buf, so the key is copied out before buf is destroyed.
  return std::string(keyText);
}

base::Error ValidateExternalEnrollmentTokenPath(std::string_view path) {
  if (pathRule(path)) return {};
  return base::NewError("external enrollment token file must be an absolute, clean path");
}

base::Result<std::string> ReadExternalEnrollmentTokenFile(std::string_view path) {
  auto fail = [](std::string text) -> base::Result<std::string> {
    return std::unexpected(base::NewError(std::move(text)));
  };
  if (base::Error err = ValidateExternalEnrollmentTokenPath(path)) return std::unexpected(err);

  auto first = lstatPath(path);
  if (!first) {
    if (base::ErrnoOf(first.error()) == ENOENT)
      return fail("external enrollment token file does not exist");
    return fail("cannot inspect external enrollment token file metadata");
  }
  if (!validExternalEnrollmentTokenInfo(*first)) {
    return fail("external enrollment token must be one owner-readable private regular file");
  }
  // As with the key file, the limit counts a line ending, so a 16384-byte token fits only without
  // one.
  if (first->st_size == 0 || first->st_size > static_cast<off_t>(kMaxEnrollmentTokenFileSize)) {
    return fail(base::Sprintf("external enrollment token file must contain between 1 and %d bytes",
                              kMaxEnrollmentTokenFileSize));
  }

  runBeforeOpenHook(path);
  auto fd = openExternalEnrollmentTokenNoFollow(path);
  if (!fd) return std::unexpected(fd.error());

  constexpr std::string_view kChangedOpening = "external enrollment token changed while opening";
  auto opened = base::fs::Fstat(fd->Get());
  if (!opened || !sameFile(*first, *opened) || !validExternalEnrollmentTokenInfo(*opened) ||
      !sameContentState(*first, *opened)) {
    return fail(std::string(kChangedOpening));
  }
  if (base::Error err = validateOpenExternalEnrollmentToken(*opened)) return std::unexpected(err);
  // Checks, before any byte is read, that the path still names the inode that was opened.
  auto reexamined = lstatPath(path);
  if (!reexamined || !sameFile(*opened, *reexamined) ||
      !validExternalEnrollmentTokenInfo(*reexamined)) {
    return fail(std::string(kChangedOpening));
  }

  base::SecretBytes buf(kMaxEnrollmentTokenFileSize + 1);
  auto n = readBounded(fd->Get(), buf);
  if (!n || *n == 0 || *n > kMaxEnrollmentTokenFileSize ||
      static_cast<off_t>(*n) != opened->st_size) {
    return fail("read exact bounded external enrollment token bytes");
  }

  auto again = base::fs::Fstat(fd->Get());
  auto relinked = lstatPath(path);
  if (!again || !relinked || !sameFile(*opened, *again) || !sameFile(*opened, *relinked) ||
      !sameContentState(*opened, *again) || !sameContentState(*first, *relinked) ||
      !validExternalEnrollmentTokenInfo(*again) || !validExternalEnrollmentTokenInfo(*relinked) ||
      validateOpenExternalEnrollmentToken(*again)) {
    return fail("external enrollment token changed while reading");
  }

  std::string_view token;
  switch (DecodeEnrollmentToken(std::string_view(reinterpret_cast<const char*>(buf.data()), *n),
                                &token)) {
    case EnrollmentTokenFault::kNone:
      // token points into buf, so it must be copied before returning.
      return std::string(token);
    case EnrollmentTokenFault::kInvalidUTF8:
      return fail("external enrollment token is not valid UTF-8");
    default:
      return fail(
          "external enrollment token must contain one non-empty value with at most one trailing "
          "line ending");
  }
}

EnrollmentTokenFault DecodeEnrollmentToken(std::string_view content, std::string_view* token) {
  // Validity comes first so that the loop below decodes well-formed sequences only.
  if (!base::unicode::ValidString(content)) return EnrollmentTokenFault::kInvalidUTF8;
  // CR LF is tested before LF, since removing just the LF would leave a CR that counts as a
  // control character. One ending is removed: "tok\n\n" keeps an LF and gives kSpace.
  if (content.ends_with("\r\n")) {
    content.remove_suffix(2);
  } else if (content.ends_with('\n')) {
    content.remove_suffix(1);
  }
  if (content.empty()) return EnrollmentTokenFault::kEmpty;
  EnrollmentTokenFault fault = EnrollmentTokenFault::kNone;
  // The scan goes on after white space because a control character outranks it: "a b" followed by
  // byte 0x01 gives kControl, not kSpace.
  for (size_t i = 0; i < content.size() && fault != EnrollmentTokenFault::kControl;) {
    const base::unicode::Decoded d = base::unicode::DecodeRune(content.substr(i));
    // A line ending is white space, a lone CR a control character.
    if (isControl(d.rune) && d.rune != '\n' && d.rune != '\t') {
      fault = EnrollmentTokenFault::kControl;
    } else if (base::unicode::IsSpace(d.rune) && fault == EnrollmentTokenFault::kNone) {
      fault = EnrollmentTokenFault::kSpace;
    }
    i += d.size;
  }
  // On any fault *token is left as the caller had it.
  if (fault == EnrollmentTokenFault::kNone) *token = content;
  return fault;
}

}  // namespace cli::auth
