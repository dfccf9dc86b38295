// The access-rule journal (access_rules.json), its per-account copies and the three-way sync with
// the account's library.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/connector/state/internal.h"
#include "apps/cli/connector/state/state.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace cli::local::state {

using accessrules::Definition;
using accessrules::Snapshot;

namespace {

constexpr std::string_view kJournalFile = "access_rules.json";
constexpr std::string_view kJournalLock = ".access_rules.lock";
// Sync holds this across its remote calls, while the journal lock is held only for each update.
// Local edits can thus go through during a slow sync, yet two syncs of one directory exclude each
// other.
constexpr std::string_view kSyncLock = ".access_rules.sync.lock";

constexpr std::string_view kSyncLocal = "local";
constexpr std::string_view kSyncPending = "pending";
constexpr std::string_view kSyncSynced = "synced";
// The one state that status() does not derive. Sync sets it after a failure, and the next edit
// replaces it with a derived state.
constexpr std::string_view kSyncOffline = "offline";
constexpr std::string_view kSyncConflict = "conflict";

base::Error invalidJournal() { return base::NewError("invalid access rules journal"); }
base::Error invalidAnswer() { return base::NewError("invalid account access rules response"); }

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The pointer refers into the vector and is void once that changes; null means no such rule.
const Definition* findID(const std::vector<Definition>& rules, std::string_view id) {
  for (const Definition& rule : rules) {
    if (rule.ID == id) return &rule;
  }
  return nullptr;
}

// Applied after reading and again before writing, so a journal that could not be read back is not
// stored. An empty error means valid.
base::Error validateJournal(const accessRuleJournal& j) {
  if (j.SchemaVersion != 1 || j.LocalVersion < 0 || j.LocalVersion > kMaxLocalVersion || j.Endpoint.empty() ||
      accessrules::ValidateItems(j.Base)) {
    return invalidJournal();
  }
  // Faults in the items keep their own message, while faults in the base count as a damaged
  // journal.
  if (base::Error err = accessrules::ValidateItems(j.Items)) return err;
  if (j.Sync != kSyncLocal && j.Sync != kSyncPending && j.Sync != kSyncSynced && j.Sync != kSyncOffline &&
      j.Sync != kSyncConflict) {
    return invalidJournal();
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : j.Conflicts) {
    // A conflict must be listed once and name a rule on at least one side. One side is enough,
    // because a rule deleted here but still in the account exists only in the base.
    if (!seen.insert(id).second || (findID(j.Items, id) == nullptr && findID(j.Base, id) == nullptr)) {
      return base::NewError("invalid access rules conflicts");
    }
  }
  return {};
}

// The state the journal's contents call for.
std::string status(const accessRuleJournal& j) {
  // The order decides: conflicts outrank everything, then a journal without an account is local.
  // With an account, items {A, B} over base {A} are pending, and equal lists are synced.
  if (!j.Conflicts.empty()) return std::string(kSyncConflict);
  if (j.AccountID.empty()) return std::string(kSyncLocal);
  if (accessrules::EqualItems(j.Items, j.Base)) return std::string(kSyncSynced);
  return std::string(kSyncPending);
}

// On failure the array stays open in the writer, so callers must abandon the writer, as those here
// do.
base::Error writeRules(base::json::Writer& w, const std::vector<Definition>& rules) {
  w.BeginArray();
  for (const Definition& rule : rules) {
    base::Result<std::string> text = rule.MarshalJSON();
    if (!text) return text.error();
    w.Raw(*text);
  }
  w.EndArray();
  return {};
}

// What the user edits: the items, the conflicts, and the account's version of each conflicting
// rule. The local version counts changes of this.
base::Result<std::string> editableView(const accessRuleJournal& j) {
  base::json::Writer w;
  w.BeginArray();
  if (base::Error err = writeRules(w, j.Items)) return std::unexpected(err);
  w.Write(j.Conflicts);
  std::vector<Definition> theirs;
  for (const std::string& id : j.Conflicts) {
    // A conflicting rule the account no longer has adds nothing here; its identifier in the
    // conflict list still records it.
    if (const Definition* rule = findID(j.Base, id)) theirs.push_back(*rule);
  }
  if (base::Error err = writeRules(w, theirs)) return std::unexpected(err);
  w.EndArray();
  return w.Finish();
}

// The base, the endpoint and the account identifier stay behind in the journal.
Snapshot snapshotOf(const accessRuleJournal& j) {
  Snapshot s;
  s.SchemaVersion = 1;
  s.LocalVersion = j.LocalVersion;
  s.Items = j.Items;
  s.BuiltIns = accessrules::BuiltInRules();
  s.Sync = j.Sync;
  s.Conflicts = j.Conflicts;
  return s;
}

accessRuleJournal emptyJournal(const std::string& endpoint) {
  accessRuleJournal j;
  // The other fields keep the type's defaults, which have to satisfy validateJournal when a first
  // change is written.
  j.Endpoint = endpoint;
  return j;
}

// Reads a journal (or a per-account copy) at path: absent gives an empty local journal of the
// endpoint; a damaged file an AccessRulesFileError; another endpoint ErrRulesOtherAccount.
base::Result<accessRuleJournal> readJournal(const std::string& path, const std::string& endpoint) {
  base::Result<RecordContent> content = readOwnerStateFile(path, kAccessRulesMaxBytes);
  if (!content) return std::unexpected(base::MakeError<AccessRulesFileError>(path, content.error(), false));
  if (content->absent) return emptyJournal(endpoint);
  base::Result<accessRuleJournal> j = decodeAccessRuleJournal(content->data);
  // The decoder's own reason is replaced by the general one; the path tells which file is damaged.
  if (!j) return std::unexpected(base::MakeError<AccessRulesFileError>(path, invalidJournal(), false));
  if (j->Endpoint != endpoint) return std::unexpected(base::Error(accessrules::ErrRulesOtherAccount));
  return j;
}

bool versionMismatch(int64_t expected, const accessRuleJournal& j) {
  // A negative expected version skips the check: against version 5, an expected 4 is refused but
  // -1 passes.
  return expected >= 0 && expected != j.LocalVersion;
}

}  // namespace

std::string accountJournalName(std::string_view account_id) {
  // Hashing gives a name of fixed length made of hexadecimal digits, whatever characters the
  // identifier contains.
  return ".access_rules.account." + base::EncodeHex(base::Sha256(base::BytesOf(account_id))) + ".json";
}

base::Result<accessRuleJournal> decodeAccessRuleJournal(std::string_view data) {
  accessRuleJournal j;
  // Tells a missing or null item list from an empty one: an empty array is a valid journal without
  // rules, while the others end as an error below.
  bool items_present = false;
  auto readRules = [](const base::json::Value* list, std::vector<Definition>* out) -> base::Error {
    if (list == nullptr || !list->IsArray()) return invalidJournal();
    out->resize(list->Elements().size());
    for (size_t i = 0; i < out->size(); ++i) {
      if (base::Error err = (*out)[i].UnmarshalJSON(list->Elements()[i].Raw())) return err;
    }
    return {};
  };
  base::Error err = DecodeStrictJSON(data, [&](base::json::ObjectReader& r) -> base::Error {
    r.Required("schema_version", &j.SchemaVersion);
    r.Required("local_version", &j.LocalVersion);
    const base::json::Value* items = r.Find("items");
    r.Required("endpoint", &j.Endpoint);
    r.Required("account_id", &j.AccountID);
    const base::json::Value* base_rules = r.Find("base");
    r.Required("sync", &j.Sync);
    r.Required("conflicts", &j.Conflicts);
    // Settles the plain fields before any rule is parsed, so their errors are reported first.
    if (base::Error err = r.Finish()) return err;
    if (items != nullptr && !items->IsNull()) {
      items_present = true;
      if (base::Error err = readRules(items, &j.Items)) return err;
    }
    // Unlike the items, the base has no separate null case: anything but an array is an invalid
    // journal.
    return readRules(base_rules, &j.Base);
  });
  if (err) return std::unexpected(err);
  if (!items_present) return std::unexpected(accessrules::ValidateItems(std::nullopt));
  if (base::Error err = validateJournal(j)) return std::unexpected(err);
  return j;
}

// The member order must stay fixed, because update compares two encodings to find out whether a
// change did anything.
base::Result<std::string> encodeAccessRuleJournal(const accessRuleJournal& j) {
  base::json::Writer w;
  w.BeginObject().Member("schema_version", j.SchemaVersion).Member("local_version", j.LocalVersion).Key("items");
  if (base::Error err = writeRules(w, j.Items)) return std::unexpected(err);
  w.Member("endpoint", j.Endpoint).Member("account_id", j.AccountID).Key("base");
  if (base::Error err = writeRules(w, j.Base)) return std::unexpected(err);
  w.Member("sync", j.Sync).Member("conflicts", j.Conflicts).EndObject();
  return w.Finish();
}

base::Result<AccessRuleStore> OpenAccessRules(std::string_view dir, std::string_view endpoint,
                                              base::Clock& clock) {
  if (dir.empty() || endpoint.empty()) {
    return std::unexpected(base::NewError("access rules require a profile and deployment"));
  }
  if (base::Error err = EnsureDirMode(dir)) return std::unexpected(err);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  // Trailing slashes are gone by now; readJournal compares the endpoint exactly, so both spellings
  // must lead to the same text.
  return AccessRuleStore(std::string(dir), std::string(endpoint), clock);
}

namespace {

using Change = std::function<base::Error(accessRuleJournal&)>;

// One read-modify-write of the journal under its lock: a change that fails, or leaves the
// encoding as it was, writes nothing; one that alters the editable view raises the local version.
base::Result<Snapshot> update(const base::Context& ctx, const std::string& dir, const std::string& endpoint,
                              base::Clock& clock, const Change& change) {
  base::Result<ReleaseFunc> release = acquireNamedStateLock(ctx, dir, kJournalLock, clock);
  if (!release) return std::unexpected(release.error());
  // The inner function gathers every early return at one point, where the lock is released.
  base::Result<Snapshot> result = [&]() -> base::Result<Snapshot> {
    const std::string path = dir + "/" + std::string(kJournalFile);
    base::Result<accessRuleJournal> j = readJournal(path, endpoint);
    if (!j) return std::unexpected(j.error());
    // Without a change this is a plain read, and an absent file is not created.
    if (!change) return snapshotOf(*j);

    base::Result<std::string> before = encodeAccessRuleJournal(*j);
    // Both texts are taken before the change runs, since it alters the journal in place.
    base::Result<std::string> view_before = editableView(*j);
    if (!before) return std::unexpected(before.error());
    if (!view_before) return std::unexpected(view_before.error());
    if (base::Error err = change(*j)) return std::unexpected(err);
    base::Result<std::string> after = encodeAccessRuleJournal(*j);
    if (!after) return std::unexpected(after.error());
    // Saving an identical rule ends here: no write and no new version.
    if (*after == *before) return snapshotOf(*j);

    base::Result<std::string> view_after = editableView(*j);
    if (!view_after) return std::unexpected(view_after.error());
    // Marking the journal offline changes the encoding but not this view, so version 7 stays 7 on
    // disk; an edited rule makes it 8.
    if (*view_after != *view_before) {
      // At the top of the range the change is refused before anything is written, rather than
      // letting the counter pass the limit validateJournal sets.
      if (j->LocalVersion >= kMaxLocalVersion) return std::unexpected(base::Error(accessrules::ErrRulesChanged));
      ++j->LocalVersion;
    }
    if (base::Error err = validateJournal(*j)) return std::unexpected(err);
    // Encoded again because the version may have risen since the earlier text was made.
    base::Result<std::string> data = encodeAccessRuleJournal(*j);
    if (!data) return std::unexpected(data.error());
    // The same limit applies when reading, so a larger file would lock the user out of the
    // journal.
    if (data->size() > kAccessRulesMaxBytes) return std::unexpected(base::NewError("access rules journal is too large"));
    if (base::Error err = replaceConnectorResources(dir, path, *data)) return std::unexpected(err);
    return snapshotOf(*j);
  }();
  (void)(*release)();
  return result;
}

// Sets the journal of the previous account aside and continues with the copy of account_id.
base::Error switchAccount(const std::string& dir, const std::string& endpoint, accessRuleJournal& j,
                          const std::string& account_id) {
  base::Result<std::string> own = encodeAccessRuleJournal(j);
  if (!own) return own.error();
  // The outgoing journal is saved before the other copy is read. If a later step fails, the main
  // file is still untouched, as update writes it only after the change succeeds.
  if (base::Error err = replaceConnectorResources(dir, dir + "/" + accountJournalName(j.AccountID), *own)) {
    return err;
  }
  base::Result<accessRuleJournal> copy = readJournal(dir + "/" + accountJournalName(account_id), endpoint);
  if (!copy) return copy.error();
  // An empty identifier is what an absent copy gives; Sync fills it in afterwards. A copy naming a
  // different account is refused.
  if (!copy->AccountID.empty() && copy->AccountID != account_id) return accessrules::ErrRulesOtherAccount;
  // The counter continues across accounts. With the journal at 9 and the copy at 4 the result
  // starts from 9, so a version read before the switch cannot match again by going backwards.
  const int64_t version = j.LocalVersion;
  j = std::move(*copy);
  j.LocalVersion = version;
  return {};
}

}  // namespace

base::Result<Snapshot> AccessRuleStore::Current(const base::Context& ctx) const {
  return update(ctx, dir_, endpoint_, *clock_, nullptr);
}

base::Result<Snapshot> AccessRuleStore::Save(const base::Context& ctx, int64_t expected, const Definition& rule) const {
  if (rule.Validate(false)) return std::unexpected(base::NewError("invalid custom access rule"));
  return update(ctx, dir_, endpoint_, *clock_, [&](accessRuleJournal& j) -> base::Error {
    if (versionMismatch(expected, j)) return accessrules::ErrRulesChanged;
    // A rule in conflict is closed to edits until Resolve settles it.
    if (contains(j.Conflicts, rule.ID)) return accessrules::ErrRuleSyncConflict();
    auto stored = std::find_if(j.Items.begin(), j.Items.end(), [&](const Definition& d) { return d.ID == rule.ID; });
    // Either side having fields this program does not know stops the save, as replacing the rule
    // could lose settings.
    if (rule.HasUnknownFields() || (stored != j.Items.end() && stored->HasUnknownFields())) {
      return accessrules::ErrRuleNewerSettings;
    }
    // The name is tested only for a new or renamed rule, so one that already shares its name can
    // still have its other settings edited.
    if ((stored == j.Items.end() || stored->Name != rule.Name) && accessrules::NameTaken(j.Items, rule)) {
      return accessrules::ErrRuleNameTaken;
    }
    if (stored == j.Items.end()) {
      j.Items.push_back(rule);
    } else {
      *stored = rule;
    }
    // Derived afresh from the contents, which also clears an earlier offline mark.
    j.Sync = status(j);
    return {};
  });
}

base::Result<Snapshot> AccessRuleStore::Delete(const base::Context& ctx, int64_t expected,
                                               std::string_view id_or_name) const {
  return update(ctx, dir_, endpoint_, *clock_, [&](accessRuleJournal& j) -> base::Error {
    if (versionMismatch(expected, j)) return accessrules::ErrRulesChanged;
    base::Result<Definition> found = accessrules::Find(id_or_name, j.Items);
    if (!found) return found.error();
    if (contains(j.Conflicts, found->ID)) return accessrules::ErrRuleSyncConflict();
    // found holds its own copy, so its identifier stays valid while items are erased. The base is
    // left alone: a rule still in it makes the journal pending, and the next merge can see the
    // deletion.
    std::erase_if(j.Items, [&](const Definition& d) { return d.ID == found->ID; });
    j.Sync = status(j);
    return {};
  });
}

base::Result<Snapshot> AccessRuleStore::Resolve(const base::Context& ctx, int64_t expected, std::string_view id_or_name,
                                                std::string_view choice) const {
  if (choice != "local" && choice != "account") return std::unexpected(base::NewError("choose local or account"));
  return update(ctx, dir_, endpoint_, *clock_, [&](accessRuleJournal& j) -> base::Error {
    if (versionMismatch(expected, j)) return accessrules::ErrRulesChanged;
    // The search covers only rules in conflict, from both sides, so one deleted on either side can
    // still be found by the other's name.
    std::vector<Definition> ours, theirs;
    for (const Definition& d : j.Items) {
      if (contains(j.Conflicts, d.ID)) ours.push_back(d);
    }
    for (const Definition& d : j.Base) {
      if (contains(j.Conflicts, d.ID)) theirs.push_back(d);
    }
    base::Result<Definition> found = accessrules::Find(id_or_name, ours, theirs);
    if (!found) return found.error();
    const std::string id = found->ID;
    // Choosing local needs no edit: the base already holds the account's version, so the remaining
    // difference makes the journal pending and the next sync pushes it.
    if (choice == "account") {
      const Definition* account = findID(j.Base, id);
      auto item = std::find_if(j.Items.begin(), j.Items.end(), [&](const Definition& d) { return d.ID == id; });
      // The account has deleted the rule, so accepting its side means removing the local one.
      if (account == nullptr) {
        if (item != j.Items.end()) j.Items.erase(item);
      } else if (item != j.Items.end()) {
        *item = *account;
      } else {
        // Deleted here but kept by the account: the rule returns at the end of the list.
        j.Items.push_back(*account);
      }
    }
    std::erase(j.Conflicts, id);
    j.Sync = status(j);
    return {};
  });
}

AccessRulesSyncResult AccessRuleStore::Sync(const base::Context& ctx, accessrules::Remote& remote) const {
  base::Result<ReleaseFunc> release = acquireNamedStateLock(ctx, dir_, kSyncLock, *clock_);
  if (!release) return {std::nullopt, release.error()};

  // Marks the journal offline (unless it is local or in conflict) and reports err.
  auto failure = [&](base::Error err) -> AccessRulesSyncResult {
    base::Result<Snapshot> marked = update(ctx, dir_, endpoint_, *clock_, [](accessRuleJournal& j) -> base::Error {
      j.Sync = status(j);
      if (j.Sync != kSyncLocal && j.Sync != kSyncConflict) j.Sync = std::string(kSyncOffline);
      return {};
    });
    // If the mark cannot be stored either, both errors are reported and there is no snapshot.
    if (!marked) return {std::nullopt, base::Join({err, marked.error()})};
    // Snapshot and error go back together, so the caller still has the rules when the account
    // cannot be reached.
    return {std::move(*marked), err};
  };

  AccessRulesSyncResult result = [&]() -> AccessRulesSyncResult {
    // Another device may change the library between Load and Replace; each round loads and merges
    // afresh, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      base::Result<accessrules::AccountLibrary> library = remote.Load(ctx);
      if (!library) return failure(library.error());
      if (library->Validate()) return failure(invalidAnswer());
      const std::vector<Definition> remote_items = library->Items.value_or(std::vector<Definition>{});

      // Keeps the list exactly as merged, since the journal may be edited again while the request
      // is under way.
      std::vector<Definition> push;
      base::Result<Snapshot> merged = update(ctx, dir_, endpoint_, *clock_, [&](accessRuleJournal& j) -> base::Error {
        // A journal without an account is not switched: its local rules are merged into the first
        // account it meets.
        if (!j.AccountID.empty() && j.AccountID != library->AccountID) {
          if (base::Error err = switchAccount(dir_, endpoint_, j, library->AccountID)) return err;
        }
        std::vector<Definition> before = j.Items;
        accessrules::MergeResult m = accessrules::Merge(j.Base, j.Items, remote_items);
        std::vector<std::string> conflicts = m.Conflicts;
        for (const std::string& id : j.Conflicts) {
          // Keeps an earlier conflict until both sides agree. Say base 1, local 2 and account 3
          // conflict: the base then becomes 3, and the next merge would see only a local edit and
          // overwrite the account's rule.
          if (!contains(conflicts, id) && !accessrules::SameItem(before, remote_items, id)) conflicts.push_back(id);
        }
        j.Items = std::move(m.Merged);
        j.Conflicts = std::move(conflicts);
        j.AccountID = library->AccountID;
        j.Base = remote_items;
        j.Sync = status(j);
        push = j.Items;
        return {};
      });
      // A local failure is returned as it is, without an offline mark.
      if (!merged) return {std::nullopt, merged.error()};
      // Synced leaves nothing to send, and a single conflict holds back the whole push until it is
      // resolved.
      if (merged->Sync == kSyncConflict || merged->Sync == kSyncSynced) return {std::move(*merged), {}};

      // Sent with the version that was loaded, so that an intervening change can be refused. The
      // journal lock is not held here.
      base::Result<accessrules::AccountLibrary> answer = remote.Replace(ctx, library->Version, push);
      if (!answer) {
        // The merge is already stored, so the next round carries on from it.
        if (base::Is(answer.error(), accessrules::ErrRulesChanged)) continue;
        return failure(answer.error());
      }
      // Only the expected result is accepted: the same account, the same rules and the next
      // version, so 7 must come back as 8.
      if (answer->Validate() || answer->AccountID != library->AccountID || answer->Version != library->Version + 1 ||
          !accessrules::EqualItems(answer->Items.value_or(std::vector<Definition>{}), push)) {
        return failure(invalidAnswer());
      }
      const std::vector<Definition> stored = answer->Items.value_or(std::vector<Definition>{});
      base::Result<Snapshot> pushed = update(ctx, dir_, endpoint_, *clock_, [&](accessRuleJournal& j) -> base::Error {
        if (j.AccountID != library->AccountID) return accessrules::ErrRulesOtherAccount;
        // Merges once more with the pushed list as the common base, so an edit made during the
        // request survives and leaves the journal pending; without one, the lists agree and it is
        // synced.
        accessrules::MergeResult m = accessrules::Merge(push, j.Items, stored);
        j.Items = std::move(m.Merged);
        j.Conflicts = std::move(m.Conflicts);
        j.Base = stored;
        j.Sync = status(j);
        return {};
      });
      if (!pushed) return {std::nullopt, pushed.error()};
      return {std::move(*pushed), {}};
    }
    // Reached when all three rounds were refused for a changed version.
    return failure(accessrules::ErrRulesChanged);
  }();
  (void)(*release)();
  return result;
}

}  // namespace cli::local::state
