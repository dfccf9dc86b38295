// The per-CRID link-limit store (share_rules.json) and the owner-only read the rule stores share.
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/connector/state/internal.h"
#include "apps/cli/connector/state/state.h"
#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "sdk/crid/crid.h"

namespace cli::local::state {

// The text names only the file; the cause stays out of it and is reached through Err or Unwrap.
std::string AccessRulesFileError::Message() const {
  return std::string(ErrAccessRulesFile.Text()) + ": " + Path;
}

std::vector<base::Error> AccessRulesFileError::Unwrap() const { return {ErrAccessRulesFile, Err}; }

// An absent file is no error here: it comes back as content with absent set, and the caller
// decides what that means. A file of exactly cap bytes passes check, one byte more is refused.
base::Result<RecordContent> readOwnerStateFile(std::string_view path, size_t cap) {
  auto check = [&](const struct stat& st) -> base::Error {
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > cap ||
        validateConnectorResourceFile(path, st)) {
      return base::NewError("unsafe state file");
    }
    return {};
  };
  auto content = readBoundedRecord(path, cap, check);
  if (content) return std::move(*content);
  const RecordReadError& f = content.error();
  // A file swapped during the open gets its own text, and one found too long while reading gets
  // the same text as one found too long by check. Other steps pass their own error on.
  switch (f.step) {
    case RecordStep::kBecameSymlink:
    case RecordStep::kChanged: return std::unexpected(base::NewError("state file changed while opening"));
    case RecordStep::kExceeds: return std::unexpected(base::NewError("unsafe state file"));
    default: return std::unexpected(f.err);
  }
}

namespace {

constexpr std::string_view kShareRulesFile = "share_rules.json";
constexpr std::string_view kShareRulesLock = ".share_rules.lock";

using LinkLimits = accessrules::LinkLimits;
using ShareMap = std::map<std::string, LinkLimits>;

base::Error invalidLimits() { return base::NewError("invalid share link limits"); }

std::string sharePath(std::string_view dir) { return std::string(dir) + "/" + std::string(kShareRulesFile); }

// Whether share_rules.json is there; any outcome but "does not exist" counts as saved.
bool saved(std::string_view dir) {
  // A failure such as EACCES counts as saved, so Get goes on to the locked read, which can report
  // it, instead of answering "nothing saved".
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, sharePath(dir));
  return st || base::ErrnoOf(st.error()) != ENOENT;
}

base::Error validLimits(std::string_view crid, const LinkLimits& limits) {
  if (!sdk::crid::Parse(crid)) return base::NewError("share link limits key is not a CRID");
  return limits.Validate();
}

// One bad entry refuses the whole table. The particular messages stop at updateShareRules, which
// puts one general cause in their place.
base::Result<ShareMap> decodeShareRules(std::string_view data) {
  ShareMap shares;
  base::Error err = DecodeStrictJSON(data, [&](base::json::ObjectReader& r) -> base::Error {
    int64_t schema = 0;
    r.Required("schema_version", &schema);
    const base::json::Value* table = r.Find("shares");
    // Finish comes before the first use of schema, so a missing or unknown member is reported as
    // such and not as an unsupported schema.
    if (base::Error err = r.Finish()) return err;
    if (schema != 1) return base::NewError("unsupported share rules schema");
    if (table == nullptr || !table->IsObject()) return base::NewError("share rules table is missing");
    if (table->size() > kMaxShareRules) return base::NewError("too many share rules");
    for (const base::json::Member& m : table->Members()) {
      LinkLimits limits;
      base::json::ObjectReader l(m.value, base::json::Mode::kStrict);
      l.Required("expires_in", &limits.ExpiresIn);
      l.Optional("one_time_use", &limits.OneTimeUse);
      l.Optional("session_duration", &limits.SessionDuration);
      if (base::Error err = l.Finish()) return err;
      if (base::Error err = validLimits(m.key, limits)) return err;
      // This cannot overwrite an earlier entry, because DecodeStrictJSON has already refused
      // repeated keys.
      shares[m.key] = std::move(limits);
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return shares;
}

// The map keeps its keys sorted, so equal tables give equal bytes. Unset optional limits are left
// out, not written as null.
base::Result<std::string> encodeShareRules(const ShareMap& shares) {
  base::json::Writer w;
  w.BeginObject().Member("schema_version", 1).Key("shares").BeginObject();
  for (const auto& [crid, limits] : shares) {
    w.Key(crid).BeginObject();
    w.Member("expires_in", limits.ExpiresIn);
    w.MemberOmitEmpty("one_time_use", limits.OneTimeUse);
    w.MemberOmitEmpty("session_duration", limits.SessionDuration);
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Finish();
}

// Under the lock: reads the file (absent is empty), lets change alter the table and writes it
// back only when change reports a change.
base::Error updateShareRules(const base::Context& ctx, std::string_view dir, base::Clock& clock,
                             const std::function<bool(ShareMap&)>& change) {
  // The lock spans read, change and replace. With a shorter hold, two writers could start from the
  // same table and the later one would drop the other's entry.
  base::Result<ReleaseFunc> release = acquireNamedStateLock(ctx, dir, kShareRulesLock, clock);
  if (!release) return release.error();
  // The work sits in a lambda so that each early return still passes the release below.
  base::Error result = [&]() -> base::Error {
    std::string path = sharePath(dir);
    ShareMap shares;
    base::Result<RecordContent> content = readOwnerStateFile(path, kShareRulesMaxBytes);
    if (!content) return base::MakeError<AccessRulesFileError>(path, content.error(), true);
    if (!content->absent) {
      base::Result<ShareMap> decoded = decodeShareRules(content->data);
      if (!decoded) {
        return base::MakeError<AccessRulesFileError>(path, base::NewError("invalid share rules"), true);
      }
      shares = std::move(*decoded);
    }
    if (!change(shares)) return {};
    // Counted after the change, so a full table still accepts a new value for a known CRID but
    // refuses one more key, with the file untouched.
    if (shares.size() > kMaxShareRules) {
      return base::NewError("too many shares remember link limits on this device");
    }
    base::Result<std::string> data = encodeShareRules(shares);
    if (!data) return data.error();
    return replaceConnectorResources(dir, path, *data);
  }();
  (void)(*release)();
  return result;
}

}  // namespace

base::Result<std::optional<LinkLimits>> ShareRuleStore::Get(const base::Context& ctx, std::string_view crid) const {
  if (!saved(dir_)) return std::optional<LinkLimits>();
  std::optional<LinkLimits> found;
  // Returning false makes this a pure read: updateShareRules then skips the encoding and the
  // replacement.
  base::Error err = updateShareRules(ctx, dir_, *clock_, [&](ShareMap& shares) {
    if (auto it = shares.find(std::string(crid)); it != shares.end()) found = it->second;
    return false;
  });
  if (err) return std::unexpected(err);
  return found;
}

base::Error ShareRuleStore::Set(const base::Context& ctx, std::string_view crid,
                                const std::optional<LinkLimits>& limits) const {
  // Checked before the disk is touched, so a refused call creates no directory. The CRID is
  // checked even when limits is empty and the entry is to be forgotten.
  if (!sdk::crid::Parse(crid) || (limits && limits->Validate())) return invalidLimits();
  if (!limits && !saved(dir_)) return {};
  if (base::Error err = EnsureDirMode(dir_)) return err;
  return updateShareRules(ctx, dir_, *clock_, [&](ShareMap& shares) {
    if (limits) {
      LinkLimits stored = *limits;
      // The file format has no member for Window, so it is dropped before storing.
      stored.Window.reset();
      shares[std::string(crid)] = std::move(stored);
      return true;
    }
    // Erasing an unknown CRID gives 0, hence false, and the file is not rewritten.
    return shares.erase(std::string(crid)) > 0;
  });
}

}  // namespace cli::local::state
