/*
 * Reads, checks, compares and writes access rule definitions, both the fixed built-in ones and
 * custom ones identified by a UUID. JSON text goes through a reader that checks shape and key
 * rules, and input with members unknown to the access-rule codec is also kept as compact raw text.
 * Validation is a separate step: it checks names, durations and which settings fit which mode,
 * then hands non-public rules to the SDK policy built from the definition. Writing returns the
 * kept raw text if the fields still match it, and otherwise builds the JSON from the fields.
 * Comparison comes in a strict form, by text and presence, and an effective form, by meaning.
 */
#include "apps/cli/accessrules/definition.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/client/access_rules.h"

namespace cli::accessrules {

namespace json = base::json;
namespace unicode = base::unicode;

namespace {

// Counted in code points, not bytes or visible symbols: a subdivision flag with five tag
// characters uses 7 of the 120.
constexpr size_t kMaxNameRunes = 120;
constexpr int kMaxMarksOnBase = 3;
constexpr size_t kMaxTypedExpiry = 16;
constexpr base::Duration kDay = base::kHour * 24;
constexpr base::Duration kWeek = kDay * 7;

bool wholeSeconds(base::Duration d) { return d.Nanoseconds() % base::kSecond.Nanoseconds() == 0; }

// ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$
bool lowerUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Leaves every optional setting absent, which builtIn() relies on when it matches a definition
// against the table.
Definition builtInRule(std::string id, std::string name, std::string mode) {
  Definition d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Mode = std::move(mode);
  return d;
}

// ---------------------------------------------------------------------------------------------
// The name rule

bool isTagChar(char32_t r) { return r >= 0xE0020 && r <= 0xE007E; }
constexpr char32_t kCancelTag = 0xE007F;
constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr char32_t kZWNJ = 0x200C;
constexpr char32_t kZWJ = 0x200D;
constexpr char32_t kVS16 = 0xFE0F;

// A tag character inside a subdivision flag: U+1F3F4, 1 to 6 tag characters, the cancel tag.
bool subdivisionFlagTag(const std::vector<char32_t>& rs, size_t i) {
  // Both ends of the tag run are found from any position in it, so each rune of the flag gets the
  // same verdict. With the flag at 0, tags at 1 to 5 and the cancel tag at 6, i = 3 and i = 6 both
  // give start 1, end 6 and run 5.
  size_t start = i;
  while (start > 0 && isTagChar(rs[start - 1])) --start;
  size_t end = i;
  // On the cancel tag itself, end already stands on the terminator, so only the backward walk is
  // needed.
  if (rs[i] != kCancelTag) {
    while (end < rs.size() && isTagChar(rs[end])) ++end;
  }
  size_t run = end - start;
  return run >= 1 && run <= 6 && start > 0 && rs[start - 1] == kBlackFlag && end < rs.size() &&
         rs[end] == kCancelTag;
}

// A joiner between a letter or mark and a letter of one of the joining scripts.
bool scriptJoiner(const std::vector<char32_t>& rs, size_t i) {
  if (i == 0 || i + 1 >= rs.size()) return false;
  char32_t before = rs[i - 1], after = rs[i + 1];
  if (!(unicode::IsLetter(before) || unicode::IsMark(before)) || !unicode::IsLetter(after)) {
    return false;
  }
  unicode::Script script = unicode::ScriptOf(before);
  // Two runes without a listed script would compare equal as kNone, so that case is ruled out
  // first.
  return script != unicode::Script::kNone && script == unicode::ScriptOf(after);
}

// A zero-width joiner between two emoji (other symbols), the first perhaps followed by a
// variation selector 16 and a skin-tone modifier.
bool emojiJoiner(const std::vector<char32_t>& rs, size_t i) {
  if (i == 0 || i + 1 >= rs.size()) return false;
  if (unicode::CategoryOf(rs[i + 1]) != unicode::Category::kSo) return false;
  // Steps back over the selector first and the skin tone second, so the accepted order is emoji,
  // tone, selector, joiner. For U+1F468 U+1F3FD U+200D U+1F4BB, i is 2, j goes from 1 to 0, and
  // U+1F468 is the symbol tested. The j > 0 checks keep the index from wrapping below zero.
  size_t j = i - 1;
  if (rs[j] == kVS16 && j > 0) --j;
  if (rs[j] >= 0x1F3FB && rs[j] <= 0x1F3FF && j > 0) --j;
  return unicode::CategoryOf(rs[j]) == unicode::Category::kSo;
}

// Decides whether validName may keep a format character. Tag characters and the cancel tag are
// judged solely as part of a flag; the non-joiner passes between letters of a script, while the
// joiner may also link emoji.
bool emojiFormatRune(const std::vector<char32_t>& rs, size_t i) {
  char32_t r = rs[i];
  if (isTagChar(r) || r == kCancelTag) return subdivisionFlagTag(rs, i);
  if ((r == kZWNJ || r == kZWJ) && scriptJoiner(rs, i)) return true;
  return r == kZWJ && emojiJoiner(rs, i);
}

// ---------------------------------------------------------------------------------------------
// Comparison

// Structural JSON equality: members as maps (the last of repeated keys counts), elements in
// order, numbers by their text, strings by their decoded value.
bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::kNull:
      return true;
    case json::Type::kBool:
      return a.Bool() == b.Bool();
    case json::Type::kNumber:
    case json::Type::kString:
      // Numbers are not normalised, so 1 and 1.0 count as different.
      return a.Text() == b.Text();
    case json::Type::kArray:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!sameValue(a.Elements()[i], b.Elements()[i])) return false;
      }
      return true;
    case json::Type::kObject: {
      auto members = [](const json::Value& v) {
        std::map<std::string_view, const json::Value*> m;
        // Later members overwrite earlier ones with the same key. The map holds views and pointers
        // into the parsed value and must not outlive it.
        for (const json::Member& member : v.Members()) m[member.key] = &member.value;
        return m;
      };
      auto ma = members(a), mb = members(b);
      // Sizes are compared after repeated keys are folded. With equal sizes, finding each key of a
      // in b is enough to prove that the key sets match.
      if (ma.size() != mb.size()) return false;
      for (const auto& [key, value] : ma) {
        auto it = mb.find(key);
        if (it == mb.end() || !sameValue(*value, *it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

bool sameJSON(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // An empty text means no raw JSON was kept, so it differs from any kept text. Texts that fail to
  // parse are equal only if they are identical, which the line above settles.
  if (a.empty() || b.empty()) return false;
  auto va = json::Parse(a);
  auto vb = json::Parse(b);
  return va && vb && sameValue(*va, *vb);
}

// Compares by length of time, so "24h" equals "1d". An absent value equals only another absent
// one, and if either text does not parse, the texts themselves are compared.
bool sameDuration(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  auto da = ParseDuration(*a);
  auto db = ParseDuration(*b);
  if (da && db) return *da == *db;
  return *a == *b;
}

// Compares what Policy() leaves out or flattens. It is strict about text and presence: "24h"
// differs from "1d", and an absent require_passkey differs from false.
bool sameSettings(const Definition& a, const Definition& b) {
  if (a.LinkLimits.has_value() != b.LinkLimits.has_value()) return false;
  if (a.LinkLimits) {
    const LinkLimits &la = *a.LinkLimits, &lb = *b.LinkLimits;
    if (la.ExpiresIn != lb.ExpiresIn || la.OneTimeUse != lb.OneTimeUse ||
        la.SessionDuration != lb.SessionDuration) {
      return false;
    }
  }
  return a.ApprovalExpiresIn == b.ApprovalExpiresIn && a.RequirePasskey == b.RequirePasskey;
}

// ---------------------------------------------------------------------------------------------
// Reading

// An object that has the required keys and no null member.
bool presentWithoutNulls(const json::Value& v, std::initializer_list<std::string_view> required) {
  if (!v.IsObject()) return false;
  for (std::string_view key : required) {
    if (v.Find(key) == nullptr) return false;
  }
  for (const json::Member& m : v.Members()) {
    // For a repeated key the last value decides, so an earlier null followed by a real value
    // passes.
    if (v.FindLast(m.key)->IsNull()) return false;
  }
  return true;
}

// The compact input when the access-rule codec finds members no record models in it (at the
// top, in "link_limits" or in "payment"), empty when there are none.
base::Result<std::string> unknownFieldsRaw(std::string_view data) {
  sdk::zarn::AccessRule rule;
  if (base::Error err = rule.UnmarshalJSON(data)) return std::unexpected(err);
  auto compact = json::Compact(data);
  if (!compact) return std::unexpected(compact.error());
  if (!rule.HasUnknownFields()) return std::string();
  return std::move(*compact);
}

// Works on the parsed JSON because the typed fields cannot tell an empty value from a missing key.
// A public rule with "contract_id": "" is refused here, although its ContractID would look unset.
// Keys not named here pass.
bool keyRulesHold(const json::Value& object, std::string_view mode) {
  for (const json::Member& m : object.Members()) {
    const json::Value& v = *object.FindLast(m.key);
    const std::string& key = m.key;
    if (key == "contract_id") {
      if (mode != "contract" || v.IsNull()) return false;
    } else if (key == "email_domain" || key == "allowed_emails") {
      if (mode != "email_domain" || v.IsNull()) return false;
    } else if (key == "require_passkey" || key == "approval_expires_in") {
      if (v.IsNull()) return false;
    } else if (key == "link_limits") {
      if (!presentWithoutNulls(v, {"expires_in"})) return false;
    } else if (key == "payment") {
      if (!presentWithoutNulls(v, {"price_id", "access_seconds"})) return false;
    }
  }
  return true;
}

// Returns nothing on any failure and writes *raw only on success. It checks form, not whether the
// rule is valid; Validate() does that.
std::optional<Definition> readDefinition(std::string_view data, std::string* raw) {
  auto parsed = json::Parse(data);
  if (!parsed || !parsed->IsObject()) return std::nullopt;
  const json::Value& object = *parsed;
  for (std::string_view key : {"id", "name", "mode"}) {
    if (object.Find(key) == nullptr) return std::nullopt;
  }

  // Keys are matched exactly: any case variant of a modelled key is refused below.
  Definition d;
  json::ObjectReader r(object, json::Mode::kLenient);
  r.Optional("id", &d.ID);
  r.Optional("name", &d.Name);
  r.Optional("mode", &d.Mode);
  r.Optional("email_domain", &d.EmailDomain);
  r.Optional("allowed_emails", &d.AllowedEmails);
  r.Optional("contract_id", &d.ContractID);
  r.Optional("require_passkey", &d.RequirePasskey);
  // The limits are stored from inside the callback, so a missing key leaves LinkLimits absent
  // instead of present with empty fields.
  r.Optional("link_limits", [&](json::ObjectReader& l) {
    LinkLimits limits;
    l.Optional("expires_in", &limits.ExpiresIn);
    l.Optional("one_time_use", &limits.OneTimeUse);
    l.Optional("session_duration", &limits.SessionDuration);
    d.LinkLimits = std::move(limits);
  });
  r.Optional("approval_expires_in", &d.ApprovalExpiresIn);
  r.Optional("payment", [&](json::ObjectReader& p) {
    Payment payment;
    p.Optional("price_id", &payment.PriceID);
    p.Optional("access_seconds", &payment.AccessSeconds);
    d.Payment = std::move(payment);
  });
  if (r.Finish()) return std::nullopt;

  auto unknown = unknownFieldsRaw(data);
  if (!unknown) return std::nullopt;
  // Has to follow the field reads, since the rules for contract and email keys depend on d.Mode.
  if (!keyRulesHold(object, d.Mode)) return std::nullopt;
  *raw = std::move(*unknown);
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const base::Error& ErrRuleSyncConflict() {
  static const base::Error err =
      base::Errorf("%w: resolve this rule's sync conflict first", ErrRulesChanged);
  return err;
}

// builtIn() matches definitions against this table by ID and policy, not by name. Changing an ID
// or mode here makes definitions with the earlier values fail validation as built-in.
const std::vector<Definition>& BuiltInRules() {
  static const std::vector<Definition> rules = {
      builtInRule("builtin.public", "Anyone with the link", "public"),
      builtInRule("builtin.invite_only", "People you invite", "invite_only"),
      builtInRule("builtin.review", "People you approve", "review"),
      builtInRule("builtin.email_capture", "Anyone with a verified email", "email_capture"),
      builtInRule("builtin.keys", "Devices you approve", "keys"),
  };
  return rules;
}

// Kept apart from BuiltInRules() because it carries link limits, which builtIn() refuses on the
// rules in that table.
const Definition& OnceRule() {
  static const Definition once = [] {
    Definition d = builtInRule("once", "One-time link", "public");
    d.LinkLimits = LinkLimits{.ExpiresIn = "30d", .OneTimeUse = true, .SessionDuration = "24h"};
    return d;
  }();
  return once;
}

// Adds whole days and weeks to the common syntax: "7d" gives n = 7 and 168 hours. "1h30m" has the
// head "1h30", which is no integer, so it goes on to base::ParseDuration. Texts shorter than two
// characters are refused, even "0".
base::Result<base::Duration> ParseDuration(std::string_view text) {
  if (text.size() < 2) {
    return std::unexpected(base::NewError(base::Sprintf("invalid duration: %s", text)));
  }
  // A head too long for 64 bits is no integer and goes on to the common syntax.
  if (std::optional<int64_t> n = base::ParseInt(text.substr(0, text.size() - 1))) {
    // Runs before the unit is looked at, so "-5m" is refused here as well as "-5d".
    if (*n < 0) return std::unexpected(base::NewError("invalid duration: negative value not allowed"));
    char unit = text.back();
    if (unit == 'd' || unit == 'w') {
      base::Duration per = unit == 'd' ? kDay : kWeek;
      // Checks before multiplying, because the nanosecond product could overflow 64 bits. The
      // largest accepted counts are 106751 days and 15250 weeks.
      if (*n > std::numeric_limits<int64_t>::max() / per.Nanoseconds()) {
        return std::unexpected(base::NewError(base::Sprintf("invalid duration: %s", text)));
      }
      return per * *n;
    }
  }
  return base::ParseDuration(text);
}

// Both ends of the range are included. The flag is false for unreadable and for out-of-range text,
// so callers must test it before using the duration, which is zero when parsing failed.
std::pair<base::Duration, bool> Bounds::Parse(std::string_view text) const {
  auto d = ParseDuration(text);
  if (!d) return {base::Duration(), false};
  return {*d, Min <= *d && *d <= Max};
}

base::Error LinkLimits::Validate() const {
  if (!ExpiresInBounds.Parse(ExpiresIn).second) {
    return base::NewError("link_limits.expires_in must be from 1m to 30d");
  }
  if (SessionDuration) {
    auto [d, ok] = SessionDurationBounds.Parse(*SessionDuration);
    if (!ok || !wholeSeconds(d)) {
      return base::NewError("link_limits.session_duration must be whole seconds from 1s to 24h");
    }
  }
  return {};
}

base::Error LinkLimits::ValidateNewExpiry() const {
  auto [d, ok] = ExpiresInBounds.Parse(ExpiresIn);
  // The length limit applies to the text, so 17 bytes are refused even if the duration they spell
  // is in range.
  if (!ok || ExpiresIn.size() > kMaxTypedExpiry || !wholeSeconds(d)) {
    return base::NewError("--expires-in must be from 1m to 30d in whole seconds, such as 1h or 7d");
  }
  return {};
}

bool validName(std::string_view name) {
  // Comes first so that the decoding loop below works on well-formed UTF-8.
  if (!unicode::ValidString(name)) return false;
  std::vector<char32_t> rs;
  for (size_t i = 0; i < name.size();) {
    unicode::Decoded d = unicode::DecodeRune(name.substr(i));
    rs.push_back(d.rune);
    i += d.size;
    // Stops at the 121st rune, which bounds the work and memory spent on long input.
    if (rs.size() > kMaxNameRunes) return false;
  }
  if (base::TrimSpace(name).empty()) return false;
  bool base_seen = false;  // marks may follow
  int marks = 0;
  for (size_t i = 0; i < rs.size(); ++i) {
    char32_t r = rs[i];
    // Must come before the general refusal of format characters below. Skipping leaves base_seen
    // and marks alone, so a joiner does not restart the mark count.
    if (unicode::IsFormat(r) && emojiFormatRune(rs, i)) continue;
    if (unicode::IsControl(r)) return false;
    // Format characters that were not excused above end here, such as the direction override
    // U+202E.
    if (unicode::IsFormat(r) || unicode::IsLineOrParagraphSeparator(r)) return false;
    if (unicode::IsMark(r)) {
      // A mark needs a visible base, so one at the start or after a space is refused. An "e"
      // followed by three U+0301 passes; a fourth brings marks to 4 and fails. Variation selector
      // 16 is a mark too and counts towards the three.
      if (!base_seen || ++marks > kMaxMarksOnBase) return false;
      continue;
    }
    base_seen = !unicode::IsSpace(r);
    marks = 0;
  }
  return true;
}

// Flattens absent optionals: no passkey setting becomes false and no approval expiry becomes an
// empty string. Link limits are not carried over, so code that compares policies has to compare
// those separately.
sdk::zarn::ConsumerAccessPolicy Definition::Policy(int64_t version) const {
  sdk::zarn::ConsumerAccessPolicy p;
  p.Mode = Mode;
  p.Version = version;
  p.ContractID = ContractID;
  p.EmailDomain = EmailDomain;
  p.AllowedEmails = AllowedEmails;
  p.RequirePasskey = RequirePasskey.value_or(false);
  p.ApprovalExpiresIn = ApprovalExpiresIn.value_or("");
  if (Payment) p.Payment = sdk::zarn::CRIDPaymentPolicy{"", Payment->PriceID, Payment->AccessSeconds};
  return p;
}

base::Error Definition::validateSettings() const {
  // Tests presence, not value: an explicit false is also refused outside the email modes.
  if (RequirePasskey && !sdk::zarn::emailAccessMode(Mode)) {
    return base::NewError("require_passkey applies only to email access rules");
  }
  if (LinkLimits) {
    if (Mode != "public") return base::NewError("link limits apply only to public rules");
    if (base::Error err = LinkLimits->Validate()) return err;
  }
  if (ApprovalExpiresIn) {
    if (Mode != "review" && Mode != "keys") {
      return base::NewError("approval_expires_in applies only to review and keys rules");
    }
    if (!ApprovalExpiresInBounds.Parse(*ApprovalExpiresIn).second) {
      return base::NewError("approval_expires_in must be from 1h to 365d");
    }
  }
  if (Payment && Mode != "contract") return base::NewError("payment applies only to contract rules");
  return {};
}

// The name is not compared, so a built-in rule may carry another valid name. Both sides use
// version 1, which keeps the version from affecting the result.
bool Definition::builtIn() const {
  const sdk::zarn::ConsumerAccessPolicy policy = Policy(1);
  if (ID == "once") {
    const Definition& once = OnceRule();
    return Mode == "public" && policy.SameDefinition(once.Policy(1)) && !ApprovalExpiresIn &&
           SameEffectiveLinkLimits(LinkLimits, once.LinkLimits);
  }
  for (const Definition& rule : BuiltInRules()) {
    // The policy comparison cannot tell an absent passkey setting from false, so presence is
    // tested here and an explicit false does not match.
    if (rule.ID == ID && policy.SameDefinition(rule.Policy(1)) && !LinkLimits &&
        !ApprovalExpiresIn && !RequirePasskey) {
      return true;
    }
  }
  return false;
}

base::Error Definition::Validate(bool built_in) const {
  if (built_in) {
    if (!validName(Name) || !builtIn()) return base::NewError("unsupported built-in access rule");
    return {};
  }
  // Runs before the public branch, which returns early; payment on a public rule is caught here.
  if (base::Error err = validateSettings()) return err;
  if (!lowerUUID(ID) || !validName(Name)) {
    return base::NewError("invalid access rule identity or name");
  }
  if (Mode == "public") {
    if (!EmailDomain.empty() || !AllowedEmails.empty() || !ContractID.empty()) {
      return base::NewError("public access rule cannot contain private settings");
    }
    return {};
  }
  sdk::zarn::ConsumerAccessPolicy policy = Policy(1);
  // A rule names no payment account; this placeholder has the account form.
  if (policy.Payment) policy.Payment->AccountID = "acct_rule";
  if (policy.Validate()) return base::NewError("invalid access rule policy");
  return {};
}

base::Error Definition::UnmarshalJSON(std::string_view data) {
  std::string raw;
  std::optional<Definition> d = readDefinition(data, &raw);
  // On failure the object keeps its former contents, since nothing has been assigned yet.
  if (!d) return errInvalidDefinition;
  *this = std::move(*d);
  // Must follow the assignment above, which overwrites raw_ along with the other fields.
  raw_ = std::move(raw);
  return {};
}

base::Result<std::string> Definition::MarshalJSON() const {
  // The raw text holds members that the fields cannot express, so it is returned unchanged or not
  // at all. If a field such as Name was altered after reading, the comparison fails and the caller
  // gets ErrRuleNewerSettings instead of output that drops those members.
  if (!raw_.empty()) {
    std::string reread;
    std::optional<Definition> d = readDefinition(raw_, &reread);
    if (!d) return std::unexpected(base::Error(ErrRuleNewerSettings));
    // sameItem() also compares raw_. Without this step the reread copy would have none and would
    // never match.
    d->raw_ = std::move(reread);
    if (!sameItem(*d, *this)) return std::unexpected(base::Error(ErrRuleNewerSettings));
    return raw_;
  }
  json::Writer w(json::WriterOptions{.escape_html = false});
  w.BeginObject();
  // These three are written even when empty, because readDefinition() refuses input that lacks any
  // of them. The same holds for expires_in, price_id and access_seconds inside their objects.
  w.Member("id", ID).Member("name", Name).Member("mode", Mode);
  w.MemberOmitEmpty("email_domain", EmailDomain);
  w.MemberOmitEmpty("allowed_emails", AllowedEmails);
  w.MemberOmitEmpty("contract_id", ContractID);
  w.MemberOmitEmpty("require_passkey", RequirePasskey);
  if (LinkLimits) {
    w.Key("link_limits").BeginObject();
    w.Member("expires_in", LinkLimits->ExpiresIn);
    w.MemberOmitEmpty("one_time_use", LinkLimits->OneTimeUse);
    w.MemberOmitEmpty("session_duration", LinkLimits->SessionDuration);
    w.EndObject();
  }
  w.MemberOmitEmpty("approval_expires_in", ApprovalExpiresIn);
  if (Payment) {
    w.Key("payment").BeginObject();
    w.Member("price_id", Payment->PriceID).Member("access_seconds", Payment->AccessSeconds);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

// Strict equality in three parts: the policy covers the mode and its settings, sameSettings() the
// limits and presence, and raw_ the members unknown to the codec.
bool sameItem(const Definition& a, const Definition& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Policy(1).SameDefinition(b.Policy(1)) &&
         sameSettings(a, b) && sameJSON(a.raw_, b.raw_);
}

// Equality by effect: an absent one_time_use counts as false, and durations are compared by
// length. Absent limits equal only absent limits.
bool SameEffectiveLinkLimits(const std::optional<LinkLimits>& a,
                             const std::optional<LinkLimits>& b) {
  if (!a || !b) return !a && !b;
  return sameDuration(a->ExpiresIn, b->ExpiresIn) &&
         sameDuration(a->SessionDuration, b->SessionDuration) &&
         a->OneTimeUse.value_or(false) == b->OneTimeUse.value_or(false);
}

// Order counts: the same rules in another sequence are not equal.
bool EqualItems(const std::vector<Definition>& a, const std::vector<Definition>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameItem(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace cli::accessrules
