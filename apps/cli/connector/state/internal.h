// Helpers shared by the records of the connector state directory: the strict JSON scans, the
// process identity, the bounded record read, the one atomic writer and the named locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"

namespace base {
class Context;
}

namespace cli::local::state {

// ---- Strict JSON -------------------------------------------------------------------------------

// The deepest container level a local record may nest to (the top-level value is level 0).
inline constexpr int kMaxStrictJSONDepth = 8;

// Exactly one JSON value in which no object repeats a member name (compared after unescaping)
// and nothing nests deeper than kMaxStrictJSONDepth; white space may follow it.
base::Error rejectDuplicateResourceFields(std::string_view data);
// After one complete value: nothing but white space, else "trailing JSON value" (or the
// tokenizer's error for what cannot be read as a value).
base::Error rejectTrailingJSON(base::json::Tokenizer& tok);

// No \u escape in a string names half a UTF-16 surrogate pair on its own.
base::Error rejectUnpairedJSONSurrogates(std::string_view data);
// i is the index of the 'u' of an escape; the result is the index of the escape's (or the
// escape pair's) last byte.
base::Result<size_t> validateJSONUnicodeEscape(std::string_view data, size_t i);
// The value of the four hexadecimal digits at data[i..i+4), or -1.
int decodeJSONHexQuad(std::string_view data, size_t i);

// ---- Process identity --------------------------------------------------------------------------

struct ProcessIdentity {
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};
// The effective user and group and the supplementary groups of this process, or what the
// source set below gives.
ProcessIdentity CurrentIdentity();
// Replaces where CurrentIdentity comes from; an empty function restores the process.
void SetIdentitySource(std::function<ProcessIdentity()> source);

// ---- Files -------------------------------------------------------------------------------------

inline constexpr mode_t kStateFileMode = 0600;

// Owned by the effective user.
bool connectorResourceOwnerOK(const struct stat& st);
// Owned by the effective user and permission bits exactly 0600.
base::Error validateConnectorResourceFile(std::string_view path, const struct stat& st);
// Read-only, non-blocking, close-on-exec, refusing a final symbolic link.
base::Result<int> openConnectorResourceState(std::string_view path);
base::Result<int> openConnectorResourceStateAt(int dir, std::string_view name);

// The state directory opened once (read-only, close-on-exec); the record operations below
// that take a path open it so and reach every file of the operation through that one
// descriptor, so a directory swapped on the path during an operation is never reached.
base::Result<base::fs::Fd> openStateDir(std::string_view dir, base::fs::Follow follow);

// The one atomic writer of the directory: temporary ".NAME.tmp-<16 hex>" (mode 0600 whatever
// the process mask), written, flushed, renamed over target, directory flushed. target names an
// entry of dir; dir is opened without following a final link.
base::Error replaceConnectorResources(std::string_view dir, std::string_view target,
                                      std::string_view data);
// The writer on the entry name of the held directory dir.
base::Error replaceConnectorResourcesAt(int dir, std::string_view name, std::string_view data);

// The steps of the bounded record read, for each record to map onto its own messages.
enum class RecordStep {
  kInspect,        // the first examination failed (not with absence)
  kCheck,          // the record's own check of the first examination refused it
  kOpen,           // opening failed
  kInspectOpened,  // examining the handle failed
  kReinspect,      // the second path examination failed
  kBecameSymlink,  // the second path examination shows a symbolic link
  kChanged,        // not the same file throughout, or no longer a regular file
  kRead,           // reading failed
  kExceeds,        // more than the cap
};
struct RecordReadError {
  RecordStep step;
  base::Error err;
};
struct RecordContent {
  bool absent = false;
  std::string data;
};
// Examines path without following links (absence gives absent), lets check refuse the
// examination, opens it without following links, examines the handle and the path again,
// requires one regular file throughout and reads at most cap + 1 bytes.
std::expected<RecordContent, RecordReadError> readBoundedRecord(
    std::string_view path, size_t cap, const std::function<base::Error(const struct stat&)>& check);
// The read of the entry name of the held directory dir.
std::expected<RecordContent, RecordReadError> readBoundedRecordAt(
    int dir, std::string_view name, size_t cap,
    const std::function<base::Error(const struct stat&)>& check);

// ---- Locks -------------------------------------------------------------------------------------

using ReleaseFunc = std::function<base::Error()>;
// Takes the named advisory lock file in dir exclusively, polling every 25 ms until ctx ends; a
// missing lock file is made exclusively with mode 0600 whatever the umask. Once held, the
// temporary files that killed writes of the records this lock guards left are removed. The
// release operation must be called exactly once.
base::Result<ReleaseFunc> acquireNamedStateLock(const base::Context& ctx, std::string_view dir,
                                                std::string_view name,
                                                base::Clock& clock);
// The named lock of the held directory dir, which need not outlive the release operation.
base::Result<ReleaseFunc> acquireNamedStateLockAt(const base::Context& ctx, int dir,
                                                  std::string_view name,
                                                  base::Clock& clock);

// ---- Key provider ------------------------------------------------------------------------------

// The key provider of the directory's envelope through the resolver of the Store openers
// (SetStoreOpeners), which a test may replace.
base::Result<std::string> resolveKeyProvider(const std::string& dir);

// OMBRIX_KEY_PROVIDER trimmed (case kept), and whether it selects a sealed envelope whose
// provider is neither "file" nor "tpm".
std::pair<std::string, bool> selectedProviderNeedsEnvironment(
    const base::env::Env& env = base::env::Process());

}  // namespace cli::local::state

// ---- Owner-only state files of the rule stores -------------------------------------------------

namespace cli::local::state {

// Reads an owner-only state file: examined without following a final link (a failure
// other than absence, which gives absent, is returned unchanged), refused as "unsafe state file"
// when larger than cap or not a regular 0600 file of the effective user, opened without links and
// required to be the same file throughout ("state file changed while opening"), and read up to cap
// + 1 bytes.
base::Result<RecordContent> readOwnerStateFile(std::string_view path, size_t cap);

}  // namespace cli::local::state
