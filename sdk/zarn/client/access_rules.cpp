/*
 * Converts access rules and their nested link-limit and payment records to and from JSON, and
 * loads or replaces an account's whole rule library through the client. Reading fills the modelled
 * fields and keeps other members as raw text in Unknown; writing emits the modelled fields in a
 * fixed order and then Unknown. Both directions ask modeledField which keys belong to a record, so
 * the key tables, readers and writers have to agree. The client methods use the same codec for
 * each rule in the library.
 */
#include "sdk/zarn/client/access_rules.h"

#include <span>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/client/answer.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

// A key handled by readRule and writeRule but absent here would also be collected in Unknown and
// then written twice. A key listed here but not read would be dropped without an error.
constexpr std::string_view kRuleKeys[] = {
    "id",          "name",           "mode",       "email_domain",        "allowed_emails",
    "contract_id", "require_passkey", "link_limits", "approval_expires_in", "payment",
};
constexpr std::string_view kLinkLimitsKeys[] = {"expires_in", "one_time_use", "session_duration"};
constexpr std::string_view kPaymentKeys[] = {"price_id", "access_seconds"};

std::span<const std::string_view> keysOf(accessRuleRecord record) {
  switch (record) {
    case accessRuleRecord::kRule:
      return kRuleKeys;
    case accessRuleRecord::kLinkLimits:
      return kLinkLimitsKeys;
    case accessRuleRecord::kPayment:
      return kPaymentKeys;
  }
  // Reached when record matches no case; the empty span makes modeledField report each key as
  // unmodelled.
  return {};
}

// The members of object that the record does not model, or the failure for a member whose key
// differs from a modelled key only in case. The last of repeated members counts.
base::Error unknownMembers(accessRuleRecord record, const json::Value& object,
                           UnknownJSONFields* out) {
  // Collected locally, so a failure part way through leaves out as it was.
  UnknownJSONFields unknown;
  for (const json::Member& m : object.Members()) {
    std::optional<std::string_view> field = modeledField(record, m.key);
    if (!field) {
      unknown.insert_or_assign(m.key, json::RawValue{std::string(m.value.Raw())});
    } else if (*field != m.key) {
      // The record reader ignores case, so a rule with "Mode" can't be kept as an unknown member
      // beside "mode". It is refused here instead of being silently renamed on the next write.
      return base::Errorf("zarn: access rule field %q differs from %q only in case", m.key, *field);
    }
  }
  *out = std::move(unknown);
  return {};
}

// Appends the unmodelled members, sorted by key, after the modelled ones written so far.
base::Error writeUnknown(accessRuleRecord record, const UnknownJSONFields& unknown,
                         json::Writer& w) {
  // Unknown can be filled by code as well as by reading, so its keys are tested again: a rule with
  // "name" or "NAME" in it is refused, since writing it would repeat a modelled member. All keys
  // are tested before the first is written.
  for (const auto& [key, value] : unknown) {
    if (std::optional<std::string_view> field = modeledField(record, key)) {
      return base::Errorf("zarn: unknown access rule field %q names the field %q", key, *field);
    }
  }
  // std::map keeps its keys in byte order.
  for (const auto& [key, value] : unknown) w.Key(key).Raw(value.text, json::RawForm::kCompact);
  return {};
}

// Reads one record's modelled members with fields(reader, record), then its unmodelled ones.
template <class T, class Fields>
base::Error readRecord(const json::Value& v, accessRuleRecord kind, T* out, Fields fields) {
  // Starting from a fresh record means that members absent from the input get defaults, not
  // whatever out held before. out is replaced only after both checks below pass.
  T record;
  json::ObjectReader r(v, json::Mode::kLenient);
  r.IgnoreCase();
  fields(r, record);
  // The fields callback returns nothing; a failure it meets stays in the reader and surfaces here.
  if (base::Error err = r.Finish()) return err;
  if (base::Error err = unknownMembers(kind, v, &record.Unknown)) return err;
  *out = std::move(record);
  return {};
}

base::Error readLinkLimits(const json::Value& v, AccessRuleLinkLimits* out) {
  return readRecord(v, accessRuleRecord::kLinkLimits, out,
                    [](json::ObjectReader& r, AccessRuleLinkLimits& l) {
                      r.Optional("expires_in", &l.ExpiresIn);
                      r.Optional("one_time_use", &l.OneTimeUse);
                      r.Optional("session_duration", &l.SessionDuration);
                    });
}

base::Error readPayment(const json::Value& v, AccessRulePayment* out) {
  return readRecord(v, accessRuleRecord::kPayment, out,
                    [](json::ObjectReader& r, AccessRulePayment& p) {
                      r.Optional("price_id", &p.PriceID);
                      r.Optional("access_seconds", &p.AccessSeconds);
                    });
}

// A nested record: null or absent leaves it unset.
template <class T, class Read>
void readNested(json::ObjectReader& r, std::string_view key, std::optional<T>* out, Read read) {
  const json::Value* v = r.Find(key);
  // An explicit null is treated like an absent member, so "payment": null is not written back. The
  // ok() test skips the nested parse once an earlier member has failed.
  if (v == nullptr || v->IsNull() || !r.ok()) return;
  T record;
  if (base::Error err = read(*v, &record)) {
    r.Fail(err);
    return;
  }
  *out = std::move(record);
}

base::Error readRule(const json::Value& v, AccessRule* out) {
  return readRecord(v, accessRuleRecord::kRule, out, [](json::ObjectReader& r, AccessRule& rule) {
    r.Optional("id", &rule.ID);
    r.Optional("name", &rule.Name);
    r.Optional("mode", &rule.Mode);
    r.Optional("email_domain", &rule.EmailDomain);
    r.Optional("allowed_emails", &rule.AllowedEmails);
    r.Optional("contract_id", &rule.ContractID);
    r.Optional("require_passkey", &rule.RequirePasskey);
    readNested(r, "link_limits", &rule.LinkLimits, readLinkLimits);
    r.Optional("approval_expires_in", &rule.ApprovalExpiresIn);
    readNested(r, "payment", &rule.Payment, readPayment);
  });
}

// Since the readers assign out only on success, a failed UnmarshalJSON leaves the object with its
// former contents.
template <class Read, class T>
base::Error unmarshal(std::string_view data, Read read, T* out) {
  auto value = json::Parse(data);
  if (!value) return value.error();
  return read(*value, out);
}

base::Error writeLinkLimits(const AccessRuleLinkLimits& l, json::Writer& w) {
  w.BeginObject();
  // Written even when empty, unlike the two members below: link limits read from {} gain an
  // expires_in member when written.
  w.Member("expires_in", l.ExpiresIn);
  w.MemberOmitEmpty("one_time_use", l.OneTimeUse);
  w.MemberOmitEmpty("session_duration", l.SessionDuration);
  if (base::Error err = writeUnknown(accessRuleRecord::kLinkLimits, l.Unknown, w)) return err;
  w.EndObject();
  return {};
}

base::Error writePayment(const AccessRulePayment& p, json::Writer& w) {
  w.BeginObject();
  w.Member("price_id", p.PriceID).Member("access_seconds", p.AccessSeconds);
  if (base::Error err = writeUnknown(accessRuleRecord::kPayment, p.Unknown, w)) return err;
  w.EndObject();
  return {};
}

base::Error writeRule(const AccessRule& rule, json::Writer& w) {
  w.BeginObject();
  w.Member("id", rule.ID).Member("name", rule.Name).Member("mode", rule.Mode);
  w.MemberOmitEmpty("email_domain", rule.EmailDomain);
  w.MemberOmitEmpty("allowed_emails", rule.AllowedEmails);
  w.MemberOmitEmpty("contract_id", rule.ContractID);
  w.MemberOmitEmpty("require_passkey", rule.RequirePasskey);
  // The test is for presence, not content, so a LinkLimits with nothing set still produces an
  // object.
  if (rule.LinkLimits) {
    w.Key("link_limits");
    if (base::Error err = writeLinkLimits(*rule.LinkLimits, w)) return err;
  }
  w.MemberOmitEmpty("approval_expires_in", rule.ApprovalExpiresIn);
  if (rule.Payment) {
    w.Key("payment");
    if (base::Error err = writePayment(*rule.Payment, w)) return err;
  }
  if (base::Error err = writeUnknown(accessRuleRecord::kRule, rule.Unknown, w)) return err;
  w.EndObject();
  return {};
}

template <class T, class Write>
base::Result<std::string> marshal(const T& record, Write write) {
  json::Writer w;
  // An error can leave the writer in the middle of an object; returning before Finish keeps that
  // partial text from the caller.
  if (base::Error err = write(record, w)) return std::unexpected(err);
  return w.Finish();
}

}  // namespace

// Returns the table's own spelling, not the caller's, so callers can compare it with key to detect
// a case difference: "Payment" yields "payment" for a rule. The view refers to static text and
// doesn't depend on key's lifetime.
std::optional<std::string_view> modeledField(accessRuleRecord record, std::string_view key) {
  std::span<const std::string_view> keys = keysOf(record);
  for (std::string_view k : keys) {
    if (k == key) return k;
  }
  // Folding is tried only after no exact match was found, so an exact spelling takes precedence.
  for (std::string_view k : keys) {
    if (base::EqualFold(k, key)) return k;
  }
  return std::nullopt;
}

base::Result<std::string> AccessRuleLinkLimits::MarshalJSON() const {
  return marshal(*this, writeLinkLimits);
}
base::Error AccessRuleLinkLimits::UnmarshalJSON(std::string_view data) {
  return unmarshal(data, readLinkLimits, this);
}

base::Result<std::string> AccessRulePayment::MarshalJSON() const {
  return marshal(*this, writePayment);
}
base::Error AccessRulePayment::UnmarshalJSON(std::string_view data) {
  return unmarshal(data, readPayment, this);
}

bool AccessRule::HasUnknownFields() const {
  return !Unknown.empty() || (LinkLimits && !LinkLimits->Unknown.empty()) ||
         (Payment && !Payment->Unknown.empty());
}
base::Result<std::string> AccessRule::MarshalJSON() const { return marshal(*this, writeRule); }
base::Error AccessRule::UnmarshalJSON(std::string_view data) {
  return unmarshal(data, readRule, this);
}

// ---------------------------------------------------------------------------------------------
// The account's library over /v1/me/access-rules

namespace {

// The answer's "data", with the version kept optional so that a missing one shows.
struct accessRulesWire {
  std::string AccountID;
  std::optional<int64_t> Version;
  // Optional so that a missing or null list can be told from [], which is a valid empty list.
  std::optional<std::vector<AccessRule>> Items;
  std::optional<std::vector<AccessRule>> BuiltIns;
  std::string QuickShareRuleID;
};

// A list of rules, each read by the rule codec; null leaves it absent.
void readRuleList(json::ObjectReader& r, std::string_view key,
                  std::optional<std::vector<AccessRule>>* out) {
  const json::Value* v = r.Find(key);
  if (v == nullptr || v->IsNull() || !r.ok()) return;
  if (!v->IsArray()) {
    r.Invalid(key, "want array");
    return;
  }
  std::vector<AccessRule> rules(v->Elements().size());
  for (size_t i = 0; i < rules.size(); ++i) {
    // Each element is parsed again from its raw text, so it passes the same unknown-member and
    // case checks as a standalone rule. One bad rule fails the list, and out stays unset.
    if (base::Error err = rules[i].UnmarshalJSON(v->Elements()[i].Raw())) {
      r.Fail(err);
      return;
    }
  }
  *out = std::move(rules);
}

// The decoder holds plain pointers, so wire and present must outlive its use; accessRules keeps
// both on its stack during the call.
resultDecoder accessRulesDecoder(accessRulesWire* wire, bool* present) {
  return dataDecoder(
      [wire](json::ObjectReader& d) {
        d.Optional("account_id", &wire->AccountID);
        d.Optional("version", &wire->Version);
        readRuleList(d, "items", &wire->Items);
        readRuleList(d, "built_ins", &wire->BuiltIns);
        d.Optional("quick_share_rule_id", &wire->QuickShareRuleID);
      },
      present);
}

}  // namespace

base::Result<AccessRules> Client::accessRules(const base::Context& ctx, std::string_view method,
                                              std::function<base::Result<std::string>()> body) const {
  accessRulesWire wire;
  bool present = false;
  base::Error err =
      doJSONStatus(*this, ctx, method, kAccessRulesPath, std::move(body), accessRulesDecoder(&wire, &present), 200);
  if (err) return std::unexpected(err);
  // Presence is what counts for the version and lists: version 0 with two empty lists is complete.
  // An empty quick-share rule ID is accepted too.
  if (!present || wire.AccountID.empty() || !wire.Version || !wire.Items || !wire.BuiltIns) {
    constexpr std::string_view what = "incomplete access rules library";
    // A replacement may have taken effect even though its answer is unusable.
    if (method != "GET") return std::unexpected(invalidAPIResponseOutcome(what));
    return std::unexpected(base::Errorf("%w: %s", ErrInvalidAPIResponse, what));
  }
  // Qualified because inside a Client member the bare name finds the method AccessRules, not the
  // type.
  zarn::AccessRules rules;
  rules.AccountID = std::move(wire.AccountID);
  rules.Version = *wire.Version;
  rules.Items = std::move(*wire.Items);
  rules.BuiltIns = std::move(*wire.BuiltIns);
  rules.QuickShareRuleID = std::move(wire.QuickShareRuleID);
  return rules;
}

base::Result<AccessRules> Client::AccessRules(const base::Context& ctx) const {
  return accessRules(ctx, "GET", nullptr);
}

base::Result<zarn::AccessRules> Client::SaveAccessRules(const base::Context& ctx, int64_t version,
                                                        const std::vector<AccessRule>& items,
                                                        std::string_view quickShareRuleID) const {
  // Rules are encoded before the request starts, so one that can't be written fails with
  // ErrInvalidAccessRules and nothing is sent.
  std::vector<std::string> encoded;
  encoded.reserve(items.size());
  for (const AccessRule& item : items) {
    if (!base::unicode::ValidString(item.Name)) {
      return std::unexpected(base::Errorf("%w: rule name is not valid UTF-8", ErrInvalidAccessRules));
    }
    auto text = item.MarshalJSON();
    if (!text) return std::unexpected(base::Errorf("%w: %w", ErrInvalidAccessRules, text.error()));
    encoded.push_back(std::move(*text));
  }
  // Captures by reference, which works because the locals live until accessRules returns. It only
  // reads them, so a repeated call builds the same body.
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject().Member("version", version).Key("items").BeginArray();
    // The items are already JSON text, so they are inserted raw; writing them as strings would
    // quote them.
    for (const std::string& item : encoded) w.Raw(item);
    w.EndArray().MemberOmitEmpty("quick_share_rule_id", quickShareRuleID).EndObject();
    return w.Finish();
  };
  auto result = accessRules(ctx, "PUT", body);
  if (result) return result;
  // Statuses 400 and 409 gain a specific error that callers can match, with the API error still
  // wrapped inside. Other failures, including an unusable answer to the PUT, are returned
  // unchanged.
  if (const APIError* api = base::As<APIError>(result.error())) {
    if (api->StatusCode == 400) {
      return std::unexpected(base::Errorf("%w: %w", ErrInvalidAccessRules, result.error()));
    }
    if (api->StatusCode == 409) {
      return std::unexpected(base::Errorf("%w: %w", ErrAccessRulesChanged, result.error()));
    }
  }
  return result;
}

}  // namespace sdk::zarn
