// The connector resource journal: identity rules, file form, read and write paths, invariants,
// replacement chains and the trimming of its tables.
#include "apps/cli/connector/state/connector_resources.h"

#include <algorithm>
#include <cerrno>

#include "apps/cli/connector/state/internal.h"
#include "apps/cli/resourceidentity/resourceidentity.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/client/resource_ids.h"

namespace cli::local::state {
namespace {

// The bare file name is used as it stands by the functions that take a directory descriptor, while
// the path-based ones go through journalPath. Both must resolve to the same file.
constexpr std::string_view kJournalFile = "connector_resources.json";

std::string journalPath(std::string_view dir) { return std::string(dir) + "/" + std::string(kJournalFile); }

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// loadJournal passes each decode failure through here, so a malformed or invalid journal matches
// ErrConnectorResourceStateUnusable while the specific cause stays in the chain.
base::Error decodeError(const base::Error& err) {
  return invalidConnectorResourceState(base::Errorf("invalid Connector resource state: %w", err));
}

// These names must stay in step with readRecord and writeBinding. A field written but not listed
// here would make the next load fail with an unknown field error.
const std::set<std::string, std::less<>> kBindingFields = {"connector_id", "resource_id", "crid",
                                                           "connector_routing_id", "knock_resource_id"};
// The same agreement holds with readRecord and writePending. The last four members may be missing
// from a file, because writePending leaves them out when they are empty.
const std::set<std::string, std::less<>> kPendingFields = {
    "connector_id",  "request_nonce", "expected_crid", "configured_resource_public_key", "configured_connector_routing_id",
    "configured_knock_resource_id"};

// Checks the shape of one table before any typed read. A missing or null table passes here because
// readRecord records it and validateConnectorResourcesState rejects it. Members in
// absent_not_empty may not be spelled as null or as an empty string, so an unset value has a
// single form in the file: no member at all.
base::Error rejectNonCanonicalResourceMap(const base::json::Value* table, std::string_view name,
                                          const std::set<std::string, std::less<>>& fields,
                                          const std::vector<std::string_view>& absent_not_empty) {
  if (table == nullptr || table->IsNull()) return {};
  if (!table->IsObject()) {
    return base::Errorf("%s: %w", name, base::json::detail::WrongType("object", *table, std::string(name)));
  }
  for (const base::json::Member& entry : table->Members()) {
    // A null entry is let through on purpose. readRecord collects its key, and validation then
    // reports it by name.
    if (entry.value.IsNull()) continue;
    if (!entry.value.IsObject()) {
      return base::Errorf("%s[%q]: %w", name, entry.key, base::json::detail::WrongType("object", entry.value, ""));
    }
    for (const base::json::Member& m : entry.value.Members()) {
      if (!fields.contains(m.key)) return base::Errorf("%s[%q]: unknown field %q", name, entry.key, m.key);
    }
    for (std::string_view member : absent_not_empty) {
      const base::json::Value* v = entry.value.Find(member);
      if (v == nullptr) continue;
      // The comparison uses the raw JSON text, so only null and a literal empty string are refused
      // here. A string of blanks passes this step and is left to the field validators.
      std::string_view raw = base::TrimSpace(v->Raw());
      if (v->IsNull() || raw == "null") {
        return base::Errorf("%s[%q]: %s must be absent rather than null", name, entry.key, member);
      }
      if (raw == "\"\"") return base::Errorf("%s[%q]: %s must be absent rather than empty", name, entry.key, member);
    }
  }
  return {};
}

// Must run before readRecord, which calls Members() on the tables and their entries without
// checking their type first.
base::Error rejectNonCanonicalResourceFields(const base::json::Value& top) {
  if (!top.IsObject()) return base::json::detail::WrongType("object", top, "");
  for (const base::json::Member& m : top.Members()) {
    if (m.key != "bindings" && m.key != "pending" && m.key != "retired" && m.key != "version") {
      return base::Errorf("unknown field %q", m.key);
    }
  }
  // Only crid is held to the absent-not-empty rule in bindings. The other binding members may be
  // empty at this point and are judged by validateBinding.
  if (base::Error err = rejectNonCanonicalResourceMap(top.Find("bindings"), "bindings", kBindingFields, {"crid"})) {
    return err;
  }
  return rejectNonCanonicalResourceMap(top.Find("pending"), "pending", kPendingFields,
                                       {"expected_crid", "configured_resource_public_key",
                                        "configured_connector_routing_id", "configured_knock_resource_id"});
}

// Copies the parsed JSON into the state without judging its meaning. Null entries and missing
// tables are noted in side fields instead of failing here, so validateConnectorResourcesState can
// report them in its own order, after the version check.
base::Error readRecord(const base::json::Value& top, connectorResourcesState* out) {
  base::json::ObjectReader r(top, base::json::Mode::kStrict);
  r.Optional("version", &out->Version);
  // The outer optional separates a missing table from an empty one. The inner optional lets a null
  // value through, which becomes false below and is then refused by the rule that each retired
  // value must be true.
  std::optional<std::map<std::string, std::optional<bool>>> retired;
  r.Optional("retired", &retired);
  const base::json::Value* bindings = r.Find("bindings");
  const base::json::Value* pending = r.Find("pending");
  if (base::Error err = r.Finish()) return err;
  // All three tables have to be present even when they hold nothing. The writer emits empty
  // objects for them, so a missing one is never treated as empty.
  out->missingTable = !retired || bindings == nullptr || bindings->IsNull() || pending == nullptr || pending->IsNull();
  if (retired) {
    for (const auto& [k, v] : *retired) out->Retired[k] = v.value_or(false);
  }
  if (bindings != nullptr && !bindings->IsNull()) {
    for (const base::json::Member& m : bindings->Members()) {
      // Skipping the key silently would drop an entry from the journal at the next write. Keeping
      // it in nullBindings makes the load fail instead, and lets it count towards the entry limit.
      if (m.value.IsNull()) {
        out->nullBindings.insert(m.key);
        continue;
      }
      ConnectorResourceBinding b;
      base::json::ObjectReader e(m.value, base::json::Mode::kStrict);
      e.Optional("connector_id", &b.ConnectorID);
      e.Optional("resource_id", &b.ResourceID);
      e.Optional("crid", &b.CRID);
      e.Optional("connector_routing_id", &b.ConnectorRoutingID);
      e.Optional("knock_resource_id", &b.KnockResourceID);
      if (base::Error err = e.Finish()) return base::Errorf("bindings[%q]: %w", m.key, err);
      out->Bindings[m.key] = std::move(b);
    }
  }
  if (pending != nullptr && !pending->IsNull()) {
    for (const base::json::Member& m : pending->Members()) {
      if (m.value.IsNull()) {
        out->nullPending.insert(m.key);
        continue;
      }
      PendingConnectorResourceRequest p;
      base::json::ObjectReader e(m.value, base::json::Mode::kStrict);
      e.Optional("connector_id", &p.ConnectorID);
      e.Optional("request_nonce", &p.RequestNonce);
      e.Optional("expected_crid", &p.ExpectedCRID);
      e.Optional("configured_resource_public_key", &p.ConfiguredResourcePublicKey);
      e.Optional("configured_connector_routing_id", &p.ConfiguredConnectorRoutingID);
      e.Optional("configured_knock_resource_id", &p.ConfiguredKnockResourceID);
      if (base::Error err = e.Finish()) return base::Errorf("pending[%q]: %w", m.key, err);
      out->Pending[m.key] = std::move(p);
    }
  }
  return {};
}

// All members are written unconditionally, which is sound because encodeConnectorResources has
// already run validateBinding on each entry, so crid cannot be empty here.
void writeBinding(base::json::Writer& w, const ConnectorResourceBinding& b) {
  w.BeginObject()
      .Member("connector_id", b.ConnectorID)
      .Member("resource_id", b.ResourceID)
      .Member("crid", b.CRID)
      .Member("connector_routing_id", b.ConnectorRoutingID)
      .Member("knock_resource_id", b.KnockResourceID)
      .EndObject();
}

// Leaving out empty optional members is required, not cosmetic: the read path rejects them when
// they are present as empty strings, so writing them would produce a journal that cannot be
// loaded.
void writePending(base::json::Writer& w, const PendingConnectorResourceRequest& p) {
  w.BeginObject()
      .Member("connector_id", p.ConnectorID)
      .Member("request_nonce", p.RequestNonce)
      .MemberOmitEmpty("expected_crid", p.ExpectedCRID)
      .MemberOmitEmpty("configured_resource_public_key", p.ConfiguredResourcePublicKey)
      .MemberOmitEmpty("configured_connector_routing_id", p.ConfiguredConnectorRoutingID)
      .MemberOmitEmpty("configured_knock_resource_id", p.ConfiguredKnockResourceID)
      .EndObject();
}

}  // namespace

std::string ConnectorResourceCommitError::Message() const {
  // Durable bindings are kept in both outcomes. The flag only decides whether the contradictory
  // request was also removed or is still in place and needs the operator to repair state access
  // first. kind_ is dereferenced either way, so it must be set.
  if (pendingDiscarded_) {
    return base::Sprintf("%v: %s; retained durable bindings and discarded the contradictory completed request",
                         *kind_, detail_);
  }
  return base::Sprintf(
      "%v: %s; retained durable bindings but could not discard the contradictory completed request; repair durable "
      "state access before retrying",
      *kind_, detail_);
}

// ---- Identity rules ----------------------------------------------------------------------------

base::Error validateConnectorID(std::string_view id) {
  // The length test comes first because front() and back() need a non-empty string. For example,
  // "ab" is too short, "a-1" passes, "a1-" fails on its last character, and "a--b" passes since
  // inner hyphens may repeat.
  bool ok = id.size() >= 3 && id.size() <= 64 && id.front() >= 'a' && id.front() <= 'z' && isLowerAlnum(id.back()) &&
            std::all_of(id.begin(), id.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
  if (ok) return {};
  return base::Errorf(
      "connector ID %q must be 3-64 lowercase letters, digits, or hyphens; start with a letter and end with a letter "
      "or digit",
      id);
}

bool validRoutingID(std::string_view id) { return sdk::zarn::isValidConnectorRoutingID(id); }

bool validKnockResourceID(std::string_view id) {
  // The limit of 64 counts bytes, not characters: 22 characters of three bytes each take 66 bytes
  // and are refused. UTF-8 validity is settled here so the loop below can decode without handling
  // broken sequences.
  if (id.empty() || id.size() > 64 || !base::unicode::ValidString(id)) return false;
  if (base::TrimSpace(id).size() != id.size()) return false;
  for (size_t i = 0; i < id.size();) {
    if (const auto c = static_cast<unsigned char>(id[i]); c < 0x80) {
      if (c <= 0x1F || c == 0x7F) return false;
      ++i;
      continue;
    }
    // Control characters from U+0080 to U+009F take two bytes in UTF-8, so the single-byte test
    // above cannot see them. The bytes C2 85, for instance, decode to U+0085 and are refused.
    // Advancing by d.size lands on the start of the next character.
    base::unicode::Decoded d = base::unicode::DecodeRune(id.substr(i));
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) return false;
    i += d.size;
  }
  return true;
}

// Takes a pointer so that null journal entries can be reported through the same function. The
// checks stop at the first failure, and the resource ID is validated before the CRID is compared
// with it.
base::Error validateBinding(const ConnectorResourceBinding* b) {
  if (b == nullptr) return base::NewError("binding is nil");
  if (base::Error err = validateConnectorID(b->ConnectorID)) return err;
  if (base::Result<std::vector<uint8_t>> key = resourceidentity::ValidateResourceID(b->ResourceID); !key) {
    return key.error();
  }
  if (!validRoutingID(b->ConnectorRoutingID)) return base::NewError("connector routing ID is not canonical");
  if (!validKnockResourceID(b->KnockResourceID)) return base::NewError("knock resource ID is not canonical");
  if (base::TrimSpace(b->CRID).empty()) return base::NewError("crid is required");
  // The CRID and the resource ID are stored side by side, so this check keeps them from drifting
  // apart: neither can be changed alone without making the binding invalid.
  if (!sdk::zarn::nativeConnectorCRIDMatches(b->CRID, b->ResourceID)) {
    return base::NewError("crid does not match the public resource identity");
  }
  return {};
}

// Covers the connector ID, the nonce and the form of the expected CRID. The configured fields are
// not examined here; callers get those checked through configuredBinding.
base::Error validatePending(const PendingConnectorResourceRequest* p) {
  if (p == nullptr) return base::NewError("pending request is nil");
  if (base::Error err = validateConnectorID(p->ConnectorID)) return err;
  // Decoding has to succeed in the canonical form as well as give the right size, so one nonce has
  // one accepted spelling. Its 32 bytes come to 43 characters without padding.
  std::optional<std::vector<uint8_t>> nonce =
      sdk::zarn::decodeCanonical(sdk::zarn::canonicalEncoding::kBase64URLRaw, p->RequestNonce);
  if (!nonce || nonce->size() != sdk::zarn::kNativeConnectorRequestNonceSize) {
    return base::NewError("request nonce must be canonical unpadded base64url of 32 bytes");
  }
  // An empty expected CRID is valid and means the request asserts no identity. When one is set,
  // only its form is checked here; its agreement with a binding is checked in
  // validateConnectorResourcesState.
  if (!p->ExpectedCRID.empty()) {
    if (base::Error err = sdk::crid::Validate(p->ExpectedCRID)) return base::Errorf("expected resource identity: %w", err);
  }
  return {};
}

base::Result<std::optional<ConnectorResourceBinding>> PendingConnectorResourceRequest::configuredBinding() const {
  // The three configured fields are all or nothing. With all of them empty there is no configured
  // binding, which is not an error. Once one is set, the whole binding must validate, so a lone
  // routing ID fails, and so does a full set without an expected CRID, because validateBinding
  // requires a crid.
  if (ConfiguredResourcePublicKey.empty() && ConfiguredConnectorRoutingID.empty() && ConfiguredKnockResourceID.empty()) {
    return std::optional<ConnectorResourceBinding>();
  }
  ConnectorResourceBinding b{ConnectorID, ConfiguredResourcePublicKey, ExpectedCRID, ConfiguredConnectorRoutingID,
                             ConfiguredKnockResourceID};
  if (base::Error err = validateBinding(&b)) return std::unexpected(base::Errorf("configured binding: %w", err));
  return std::optional<ConnectorResourceBinding>(std::move(b));
}

// Returns the name of the first difference in the order tested, for use in messages, or an empty
// string when the compared identities agree.
std::string configuredBindingMismatch(const ConnectorResourceBinding& a, const ConnectorResourceBinding& b) {
  if (a.ConnectorID != b.ConnectorID) return "Connector ID";
  if (a.ResourceID != b.ResourceID) return "resource ID";
  if (a.CRID != b.CRID) return "CRID";
  if (a.ConnectorRoutingID != b.ConnectorRoutingID) return "routing ID";
  return "";
}

base::Error invalidConnectorResourceState(const base::Error& cause) {
  // Passing an empty error through unchanged lets callers wrap a check's result directly, without
  // testing it first, as validateConnectorResourcesWriteTargetAt does.
  if (!cause) return {};
  return base::Errorf("%w: %w", ErrConnectorResourceStateUnusable, cause);
}

// ---- Invariants --------------------------------------------------------------------------------

base::Error validateConnectorResourcesState(const connectorResourcesState& s) {
  // The version is judged before everything else in the state, so a journal from another version
  // gets the advice in this message and not a complaint about some table or entry.
  if (s.Version != kConnectorResourcesVersion) {
    return base::Errorf(
        "unsupported version %d; this binary requires version %d and cannot convert journals; preserve this state and "
        "use its matching binary to finish unresolved operations; to start fresh, stop the daemon, revoke its device "
        "key in the dashboard, move the complete state directory aside, then run zarn login and publish again (new "
        "CRIDs)",
        s.Version, kConnectorResourcesVersion);
  }
  if (s.missingTable) return base::NewError("bindings, pending, and retired maps are required");
  // The limit applies to each table separately. Null entries are added to the real ones because
  // they took up places in the file too.
  if (s.Bindings.size() + s.nullBindings.size() > kConnectorResourcesMaxEntries ||
      s.Pending.size() + s.nullPending.size() > kConnectorResourcesMaxEntries ||
      s.Retired.size() > kConnectorResourcesMaxEntries) {
    return base::Errorf("bindings, pending, and retired are limited to %d entries each", kConnectorResourcesMaxEntries);
  }
  // The body returns at once, so this reports one null key and otherwise does nothing.
  // validateBinding supplies the wording for a null binding.
  for (const std::string& key : s.nullBindings) return base::Errorf("binding %q: %w", key, validateBinding(nullptr));
  // These maps go from identity to connector ID, so a failed insert also yields the earlier holder
  // for the message. They hold views into s, which stays unchanged during the check. Retired
  // bindings take part as well, so a replacement cannot reuse the resource or routing ID of the
  // connector it replaces while that binding is kept.
  std::map<std::string_view, std::string_view> resources;
  std::map<std::string_view, std::string_view> routes;
  for (const auto& [key, b] : s.Bindings) {
    if (key != b.ConnectorID) return base::Errorf("binding key %q does not match Connector ID %q", key, b.ConnectorID);
    if (base::Error err = validateBinding(&b)) return base::Errorf("binding %q: %w", key, err);
    if (auto [it, fresh] = resources.emplace(b.ResourceID, key); !fresh) {
      return base::Errorf("bindings %q and %q share one resource identity", it->second, key);
    }
    if (auto [it, fresh] = routes.emplace(b.ConnectorRoutingID, key); !fresh) {
      return base::Errorf("bindings %q and %q share one routing identity", it->second, key);
    }
  }
  for (const std::string& key : s.nullPending) return base::Errorf("pending %q: %w", key, validatePending(nullptr));
  for (const auto& [key, p] : s.Pending) {
    if (key != p.ConnectorID) return base::Errorf("pending key %q does not match Connector ID %q", key, p.ConnectorID);
    if (base::Error err = validatePending(&p)) return base::Errorf("pending %q: %w", key, err);
    base::Result<std::optional<ConnectorResourceBinding>> configured = p.configuredBinding();
    if (!configured) return base::Errorf("pending %q: %w", key, configured.error());
    // When a binding is already cached, the request must name exactly its CRID. An empty expected
    // CRID fails too, since a valid binding always has one. A configured binding, if given, has to
    // agree with the cached one.
    if (auto b = s.Bindings.find(key); b != s.Bindings.end()) {
      if (p.ExpectedCRID != b->second.CRID) return base::Errorf("pending %q does not assert its cached resource identity", key);
      if (*configured && !configuredBindingMismatch(**configured, b->second).empty()) {
        return base::Errorf("pending %q configured binding does not match its cached binding", key);
      }
    } else if (!p.ExpectedCRID.empty() && !*configured) {
      // Without a cached binding, an expected CRID can only be backed by a configured binding,
      // whose public key configuredBinding has matched against it. With neither, nothing in the
      // journal supports the asserted identity.
      return base::Errorf("pending %q asserts an identity without a cached or configured binding", key);
    }
  }
  for (const auto& [key, value] : s.Retired) {
    // Refusing false makes membership alone mean retired. replacementStep depends on this, as it
    // tests only whether the key is present.
    if (!value) return base::Errorf("retired Connector %q must have value true", key);
    // The binding of a retired connector has to stay, because its resource ID is an input to the
    // replacement ID. Without it the chain could not be followed past this connector.
    if (!s.Bindings.contains(key)) return base::Errorf("retired Connector %q has no accepted binding", key);
    if (s.Pending.contains(key)) return base::Errorf("retired Connector %q still has a pending request", key);
  }
  return {};
}

// ---- Codec and file ----------------------------------------------------------------------------

base::Result<connectorResourcesState> decodeConnectorResources(std::string_view data) {
  // The text-level checks for encoding, duplicate fields and unpaired surrogates run on the raw
  // input before parsing. Shape, typed reading and invariants follow, each relying on the one
  // before.
  if (!base::unicode::ValidString(data)) {
    return std::unexpected(base::NewError("connector resource state is not valid UTF-8"));
  }
  if (base::Error err = rejectDuplicateResourceFields(data)) return std::unexpected(err);
  if (base::Error err = rejectUnpairedJSONSurrogates(data)) return std::unexpected(err);
  base::Result<base::json::Value> top = base::json::Parse(data);
  if (!top) return std::unexpected(top.error());
  if (base::Error err = rejectNonCanonicalResourceFields(*top)) return std::unexpected(err);
  connectorResourcesState state;
  // Starting from 0 keeps a file without a version from inheriting the default of the struct and
  // passing as current.
  state.Version = 0;
  if (base::Error err = readRecord(*top, &state)) return std::unexpected(err);
  if (base::Error err = validateConnectorResourcesState(state)) return std::unexpected(err);
  return state;
}

base::Result<std::string> encodeConnectorResources(const connectorResourcesState& s) {
  // The same invariants guard both directions, so a state that a later load would refuse is never
  // turned into bytes.
  if (base::Error err = validateConnectorResourcesState(s)) {
    return std::unexpected(invalidConnectorResourceState(base::Errorf("refuse invalid Connector resource state: %w", err)));
  }
  base::json::Writer w;
  // All three tables are opened and closed even when empty, since the read path treats a missing
  // table as an error.
  w.BeginObject().Member("version", s.Version).Key("bindings").BeginObject();
  for (const auto& [key, b] : s.Bindings) writeBinding(w.Key(key), b);
  w.EndObject().Key("pending").BeginObject();
  for (const auto& [key, p] : s.Pending) writePending(w.Key(key), p);
  w.EndObject().Key("retired").BeginObject();
  for (const auto& [key, v] : s.Retired) w.Member(key, v);
  w.EndObject().EndObject();
  base::Result<std::string> out = w.Finish();
  if (!out) {
    return std::unexpected(invalidConnectorResourceState(base::Errorf("encode Connector resource state: %w", out.error())));
  }
  // Uses the same cap as the read path. A larger file would be written successfully and then
  // refused at the next load. A size exactly at the cap is accepted.
  if (out->size() > kConnectorResourcesMaxBytes) {
    return std::unexpected(invalidConnectorResourceState(
        base::Errorf("connector resource state exceeds %d bytes", kConnectorResourcesMaxBytes)));
  }
  return out;
}

namespace {

// The journal read through read(cap, check), one of the two bounded record reads.
template <typename Read>
base::Result<connectorResourcesState> loadJournal(std::string_view path, const Read& read) {
  // Handed to the bounded reader to judge the file's metadata. Its errors are already marked as
  // unusable state, which is why the kCheck case below returns them without further wrapping.
  auto check = [&](const struct stat& st) -> base::Error {
    if (!S_ISREG(st.st_mode)) {
      return invalidConnectorResourceState(base::NewError("connector resource state must be a non-symlink regular file"));
    }
    if (base::Error err = validateConnectorResourceFile(path, st)) return invalidConnectorResourceState(err);
    if (static_cast<size_t>(st.st_size) > kConnectorResourcesMaxBytes) {
      return invalidConnectorResourceState(
          base::Errorf("connector resource state exceeds %d bytes", kConnectorResourcesMaxBytes));
    }
    return {};
  };
  auto content = read(kConnectorResourcesMaxBytes, check);
  if (!content) {
    const RecordReadError& f = content.error();
    // The cases differ in more than wording. Failures to inspect, open or read, and a file that
    // changed meanwhile, stay ordinary errors. A symlink swap or an oversized file is marked as
    // unusable state, so callers can tell a failed access from a journal that must not be used.
    switch (f.step) {
      case RecordStep::kInspect: return std::unexpected(base::Errorf("inspect Connector resource state: %w", f.err));
      case RecordStep::kCheck: return std::unexpected(f.err);
      case RecordStep::kOpen: return std::unexpected(base::Errorf("open Connector resource state: %w", f.err));
      case RecordStep::kInspectOpened:
        return std::unexpected(base::Errorf("inspect opened Connector resource state: %w", f.err));
      case RecordStep::kReinspect:
        return std::unexpected(base::Errorf("reinspect opened Connector resource state: %w", f.err));
      case RecordStep::kBecameSymlink:
        return std::unexpected(
            invalidConnectorResourceState(base::NewError("connector resource state became a symlink while it was opened")));
      case RecordStep::kChanged:
        return std::unexpected(base::NewError("connector resource state changed while it was opened"));
      case RecordStep::kRead: return std::unexpected(base::Errorf("read Connector resource state: %w", f.err));
      case RecordStep::kExceeds:
        return std::unexpected(invalidConnectorResourceState(
            base::Errorf("connector resource state exceeds %d bytes", kConnectorResourcesMaxBytes)));
    }
  }
  // A missing journal is not an error: it yields the default state, to which entries can then be
  // added.
  if (content->absent) return connectorResourcesState{};
  base::Result<connectorResourcesState> state = decodeConnectorResources(content->data);
  if (!state) return std::unexpected(decodeError(state.error()));
  return state;
}

base::Error validateConnectorResourcesWriteTargetAt(int dir, std::string_view path) {
  base::Result<struct stat> st = base::fs::StatAt(dir, path);
  if (!st) {
    // Only a missing file is acceptable here, because the first write creates it. Other inspection
    // failures stop the write.
    if (base::ErrnoOf(st.error()) == ENOENT) return {};
    return base::Errorf("inspect Connector resource state before write: %w", st.error());
  }
  if (!S_ISREG(st->st_mode)) {
    return invalidConnectorResourceState(base::NewError("connector resource state must be a non-symlink regular file"));
  }
  return invalidConnectorResourceState(validateConnectorResourceFile(path, *st));
}

}  // namespace

base::Result<connectorResourcesState> loadConnectorResources(std::string_view dir) {
  std::string path = journalPath(dir);
  return loadJournal(path, [&](size_t cap, const auto& check) { return readBoundedRecord(path, cap, check); });
}

base::Result<connectorResourcesState> loadConnectorResourcesAt(int dir) {
  // The path given to loadJournal serves only the file check here; the read itself goes through
  // dir and the same bare name.
  return loadJournal(kJournalFile,
                     [&](size_t cap, const auto& check) { return readBoundedRecordAt(dir, kJournalFile, cap, check); });
}

base::Error validateConnectorResourcesWriteTarget(std::string_view path) {
  // The current-directory descriptor lets a plain path share the descriptor-based check, so both
  // write functions apply one set of rules.
  return validateConnectorResourcesWriteTargetAt(base::fs::kCwd, path);
}

base::Error writeConnectorResources(std::string_view dir, const connectorResourcesState& state) {
  // Encoding comes before any file access, so an invalid or oversized state fails while the
  // existing journal is still untouched. The target is then checked before it is replaced.
  base::Result<std::string> data = encodeConnectorResources(state);
  if (!data) return data.error();
  std::string path = journalPath(dir);
  if (base::Error err = validateConnectorResourcesWriteTarget(path)) return err;
  return replaceConnectorResources(dir, path, *data);
}

base::Error writeConnectorResourcesAt(int dir, const connectorResourcesState& state) {
  base::Result<std::string> data = encodeConnectorResources(state);
  if (!data) return data.error();
  if (base::Error err = validateConnectorResourcesWriteTargetAt(dir, kJournalFile)) return err;
  return replaceConnectorResourcesAt(dir, kJournalFile, *data);
}

// ---- Replacement chains and trimming -----------------------------------------------------------

base::Result<std::string> ReplacementConnectorID(std::string_view retired_in, std::string_view resource_in) {
  // Trimming makes the result independent of surrounding blanks. The same inputs always give the
  // same ID, so replacement links are not stored in the journal but recomputed by replacementStep.
  std::string_view retired = base::TrimSpace(retired_in);
  std::string_view resource = base::TrimSpace(resource_in);
  if (retired.empty() || resource.empty()) {
    return std::unexpected(
        base::NewError("cannot derive a replacement Connector ID without the retired Connector and resource identities"));
  }
  // The NUL bytes keep the parts apart: without them, "ab" with "c" and "a" with "bc" would hash
  // the same text. Changing any constant, separator or the order would give other IDs and break
  // the chains of existing journals.
  std::string input = "zarn-cli-local-publish-v1";
  input.push_back('\0');
  input += "replacement";
  input.push_back('\0');
  input += retired;
  input.push_back('\0');
  input += resource;
  std::array<uint8_t, base::kSha256Size> digest =
      base::Sha256(base::ByteSpan(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  // Ten bytes are 80 bits, which is exactly 16 base32 characters with no padding. With the prefix
  // the ID has 22 characters, well inside the limit of 64.
  return "local-" + base::EncodeBase32(std::span<const uint8_t>(digest.data(), 10));
}

base::Result<replacementStepResult> replacementStep(const connectorResourcesState& s, std::string_view id) {
  // The order of the tests defines the states: no binding means unbound, a binding not marked
  // retired means live, and only a retired one has a next ID. That next ID may itself be unbound
  // if its replacement was never accepted.
  auto b = s.Bindings.find(std::string(id));
  if (b == s.Bindings.end()) return replacementStepResult{chainState::kUnbound, ""};
  if (!s.Retired.contains(std::string(id))) return replacementStepResult{chainState::kLive, ""};
  base::Result<std::string> next = ReplacementConnectorID(id, b->second.ResourceID);
  if (!next) return std::unexpected(next.error());
  return replacementStepResult{chainState::kRetired, *next};
}

// Follows retired connectors to the first one that is live or unbound and returns it with the
// number of hops. An ID that is not retired comes back unchanged with 0 hops.
base::Result<std::pair<std::string, int>> walkReplacements(const connectorResourcesState& s, std::string_view id) {
  std::string cur(id);
  int hops = 0;
  for (;;) {
    base::Result<replacementStepResult> step = replacementStep(s, cur);
    if (!step) return std::unexpected(step.error());
    if (step->state != chainState::kRetired) return std::make_pair(cur, hops);
    // Each hop leaves a retired entry, so more hops than entries means a loop. With a and b
    // retired and c unbound, the walk from a ends at c after 2 hops; a third hop would exceed the
    // 2 entries and fail.
    if (static_cast<size_t>(++hops) > s.Retired.size()) {
      return std::unexpected(base::NewError("connector replacement chain exceeds the durable retired state"));
    }
    cur = step->next;
  }
}

// Tells whether the chain from id reaches a live connector. A derivation error, an unbound end or
// too many hops all count as no. The memo holds only for an unchanged state, so it must be
// discarded after entries are removed.
bool chainEndsLive(const connectorResourcesState& s, std::string_view id, std::map<std::string, bool>& memo) {
  std::vector<std::string> visited;
  std::string cur(id);
  bool answer = false;
  for (size_t hops = 0;; ++hops) {
    if (auto hit = memo.find(cur); hit != memo.end()) {
      answer = hit->second;
      break;
    }
    visited.push_back(cur);
    base::Result<replacementStepResult> step = replacementStep(s, cur);
    if (!step || step->state == chainState::kUnbound) break;
    if (step->state == chainState::kLive) {
      answer = true;
      break;
    }
    if (hops + 1 > s.Retired.size()) break;
    cur = step->next;
  }
  // All IDs visited lie on one chain and share its end, so one walk settles them all. Later calls
  // that reach any of them stop at once.
  for (const std::string& v : visited) memo[v] = answer;
  return answer;
}

// True only for the last retired link before a live connector. In a chain from a to b to c with c
// live, it holds for b and not for a.
bool successorLive(const connectorResourcesState& s, std::string_view id) {
  base::Result<replacementStepResult> step = replacementStep(s, id);
  if (!step || step->state != chainState::kRetired) return false;
  base::Result<replacementStepResult> next = replacementStep(s, step->next);
  return next && next->state == chainState::kLive;
}

// Sorting by ID makes the choice repeatable; it says nothing about age. For keys c, a, b with
// count 2 and keep a, the result is b, c. Since keep is left out, fewer than count may be
// returned. The first test also protects the later cast of count from negative values.
std::vector<std::string> evictionOrder(const std::vector<std::string>& keys, long count, std::string_view keep) {
  if (count < 1) return {};
  std::vector<std::string> out;
  for (const std::string& k : keys) {
    if (k != keep) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  if (out.size() > static_cast<size_t>(count)) out.resize(static_cast<size_t>(count));
  return out;
}

size_t forgetInOrder(connectorResourcesState& s, const std::vector<std::string>& ids, long count, std::string_view keep) {
  std::vector<std::string> chosen = evictionOrder(ids, count, keep);
  // Both tables are changed together, because a retired mark without a binding is invalid, and a
  // binding without its mark would make the connector look live again. The returned number tells
  // pruneRetired whether it made progress.
  for (const std::string& id : chosen) {
    s.Retired.erase(id);
    s.Bindings.erase(id);
  }
  return chosen.size();
}

void prunePending(connectorResourcesState& s, std::string_view keep) {
  // This early return also keeps the unsigned subtraction below from wrapping. With two entries
  // over the limit, the two lowest IDs other than keep are removed.
  if (s.Pending.size() <= kConnectorResourcesKeep) return;
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.Pending) keys.push_back(k);
  for (const std::string& k : evictionOrder(keys, static_cast<long>(s.Pending.size() - kConnectorResourcesKeep), keep)) {
    s.Pending.erase(k);
  }
}

void pruneRetired(connectorResourcesState& s, std::string_view keep) {
  // The sizes are cast to signed before subtracting, so a table under the limit gives a negative
  // excess and ends the loop. Candidates are recomputed each round because removals change where
  // chains end.
  for (long excess = static_cast<long>(s.Retired.size()) - static_cast<long>(kConnectorResourcesKeep); excess > 0;
       excess = static_cast<long>(s.Retired.size()) - static_cast<long>(kConnectorResourcesKeep)) {
    std::map<std::string, bool> memo;
    std::vector<std::string> dead;
    std::vector<std::string> adjacent;
    for (const auto& [id, v] : s.Retired) {
      // Chains that reach nothing live go first. Otherwise only the link next to the live
      // connector is a candidate; a link further up is in neither list this round.
      if (!chainEndsLive(s, id, memo)) {
        dead.push_back(id);
      } else if (successorLive(s, id)) {
        adjacent.push_back(id);
      }
    }
    size_t forgotten = forgetInOrder(s, dead, excess, keep);
    // Used only when no dead entry could be removed. Removing b from a chain a, b, c leaves a
    // pointing at an unbound ID, so the next round lists a as dead if there is still an excess.
    if (forgotten == 0) forgotten = forgetInOrder(s, adjacent, excess, keep);
    // Without this return the loop would spin when the only candidate is keep. The table may then
    // stay above the limit.
    if (forgotten == 0) return;
  }
}

}  // namespace cli::local::state
