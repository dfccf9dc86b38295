// The credentials the command line finds before it talks to the service: the account API key
// (from ZARN_API_KEY, or the file named by ZARN_API_KEY_FILE) and an external enrolment token
// file. Both files are read under the same distrust: an absolute clean path, a private regular
// file of the effective user with one link, opened without following links, and compared
// before opening, after opening and after reading so that a swapped or altered file is refused.
//
// Also the errors the command shell tests by identity to choose messages, hints and exit codes.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace cli::auth {

inline constexpr base::Kind ErrNoAPIKey{"cli: no Zarn API key configured"};
inline constexpr base::Kind ErrNotAPIKey{
    "cli: the configured value does not look like a Zarn API key"};
inline constexpr base::Kind ErrAPIKeySourceConflict{
    "cli: ZARN_API_KEY and ZARN_API_KEY_FILE cannot both be set"};
inline constexpr base::Kind ErrRegisteredStateAccountMismatch{
    "cli: registered device state belongs to a different Zarn account"};
inline constexpr base::Kind ErrRegisteredEnrollmentNotOwnerScoped{
    "cli: registered device enrollment is not owner-scoped"};
inline constexpr base::Kind ErrExternalEnrollmentTokenUnusable{
    "cli: external enrollment token file is unusable"};

// Why a credential recovery cannot proceed; each matches ErrNoAPIKey, and
// ErrExternallySupervisedRecovery also matches ErrAnonymousRecoveryNeedsAccount. Built once.
const base::Error& ErrRecoveryNeedsNewState();
const base::Error& ErrAnonymousRecoveryNeedsAccount();
const base::Error& ErrExternalStateNotEnrolled();
const base::Error& ErrExternallySupervisedRecovery();

// The environment variables of the account key and where Resolve found it.
inline constexpr std::string_view kAPIKeyEnv = "ZARN_API_KEY";
inline constexpr std::string_view kAPIKeyFileEnv = "ZARN_API_KEY_FILE";
inline constexpr std::string_view kSourceEnvironment = "environment";
inline constexpr std::string_view kSourceEnvironmentFile = "environment file";

// Bounds of the two files.
inline constexpr size_t kMinAPIKeyFileSize = 2;
inline constexpr size_t kMaxAPIKeyFileSize = 4096;
inline constexpr size_t kMaxEnrollmentTokenFileSize = 16384;
// An account key is a key prefix and at least this many characters in all.
inline constexpr size_t kMinAPIKeyLength = 51;

struct ResolvedKey {
  std::string Key;
  // kSourceEnvironment or kSourceEnvironmentFile.
  std::string Source;
};

// The configured account key. A key in ZARN_API_KEY (trimmed; blank counts as unset) wins
// unless a non-blank ZARN_API_KEY_FILE is set too (ErrAPIKeySourceConflict); else the key file
// is read; else ErrNoAPIKey (also for an absent env). The key's shape is not tested here.
base::Result<ResolvedKey> Resolve(const base::env::Env* env);

// None when value is a key prefix and at least 43 of A-Z a-z 0-9 - _; else an error over
// ErrNotAPIKey.
base::Error ValidateKeyShape(std::string_view value);

// None when path is acceptable for an enrolment token file: non-empty, untrimmed, absolute,
// lexically clean, without NUL, CR or LF.
base::Error ValidateExternalEnrollmentTokenPath(std::string_view path);

// The token held by a private enrolment token file (one value, at most one final LF or CR LF).
base::Result<std::string> ReadExternalEnrollmentTokenFile(std::string_view path);

// What the content of an enrolment token file may be wrong in.
enum class EnrollmentTokenFault { kNone, kInvalidUTF8, kEmpty, kSpace, kControl };
// The one reading of an enrolment token file's content, whichever rule found and opened the
// file: one value, then at most one LF or CR LF. A CR anywhere else, white space and control
// characters are refused. On kNone *token views the value inside content.
EnrollmentTokenFault DecodeEnrollmentToken(std::string_view content, std::string_view* token);

// The key in the file at path (the key file reader behind Resolve); every failure matches
// ErrNotAPIKey.
base::Result<std::string> readAPIKeyEnvironmentFile(std::string_view path);

}  // namespace cli::auth
