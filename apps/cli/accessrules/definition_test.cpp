/*
 * Pins down, with tables of small cases, how access rules are read, written, checked and compared.
 * A case usually starts from a plain rule, made by Rule or taken from the built-in ones, and
 * changes one thing, so a failure points at that change. Texts go in through Read and come out
 * through Write, while Rule fills the members directly and so skips the reader. Many cases compare
 * error texts word for word, so rewording a message means changing the tables too. The shared
 * constants and helpers hold no changing state, and the tests can run in any order.
 */
#include "apps/cli/accessrules/definition.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"

namespace cli::accessrules {
namespace {

constexpr std::string_view kID = "0b7c2f0e-5d1a-4c9e-8f3b-2a6d4e8c1f00";

// Gives a rule with just id, name and mode. That passes Validate(false) for "public" and "review",
// but "email_domain" also needs a domain, so tests that validate must add what their mode
// requires.
Definition Rule(std::string mode) {
  Definition d;
  d.ID = std::string(kID);
  d.Name = "Team";
  d.Mode = std::move(mode);
  return d;
}

// Uses EXPECT_TRUE because a gtest ASSERT cannot leave a function that returns a value. After a
// failed read the test therefore carries on with the rule as the reader left it.
Definition Read(std::string_view text) {
  Definition d;
  base::Error err = d.UnmarshalJSON(text);
  EXPECT_TRUE(err.ok()) << text;
  return d;
}

std::string Write(const Definition& d) {
  auto out = d.MarshalJSON();
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// U+1F3F4 + tag letters "gbsct" + cancel tag: the flag of a subdivision.
const std::string kTags = "\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074";
// Must stay below kTags: both are built when the program starts, in the order they are defined,
// and the flag copies the tag letters.
const std::string kSubdivisionFlag = "\U0001F3F4" + kTags + "\U000E007F";

TEST(DefinitionTest, Reading) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A key's presence counts, not just its value: contract_id is refused in a review rule as text,
  // as null and as "". In a contract rule "" reads but null does not. Null does pass for id, name
  // and mode, though leaving mode out fails. A key that differs from a known one just in letter
  // case, such as Mode, is refused rather than kept as unmodelled.
  const Case cases[] = {
      {R"({"id":"a","name":"b","mode":"public"})", true},
      {R"({"id":null,"name":null,"mode":null})", true},
      {R"({"id":"a","name":"b"})", false},
      {R"({"id":"a","name":"b","Mode":"public"})", false},
      {R"({"id":"a","name":"b","mode":"public","MODE":"x"})", false},
      {R"(["id"])", false},
      {R"({"id":"a","name":"b","mode":"public"} x)", false},
      {R"({"id":1,"name":"b","mode":"public"})", false},
      {R"({"id":"a","name":"b","mode":"review","require_passkey":"yes"})", false},
      {R"({"id":"a","name":"b","mode":"review","contract_id":"c"})", false},
      {R"({"id":"a","name":"b","mode":"review","contract_id":null})", false},
      {R"({"id":"a","name":"b","mode":"review","contract_id":""})", false},
      {R"({"id":"a","name":"b","mode":"contract","contract_id":""})", true},
      {R"({"id":"a","name":"b","mode":"contract","contract_id":null})", false},
      {R"({"id":"a","name":"b","mode":"review","email_domain":"x.com"})", false},
      {R"({"id":"a","name":"b","mode":"email_domain","allowed_emails":[]})", true},
      {R"({"id":"a","name":"b","mode":"email_domain","allowed_emails":null})", false},
      {R"({"id":"a","name":"b","mode":"review","require_passkey":null})", false},
      {R"({"id":"a","name":"b","mode":"review","approval_expires_in":null})", false},
      {R"({"id":"a","name":"b","mode":"public","link_limits":{"expires_in":"1h"}})", true},
      {R"({"id":"a","name":"b","mode":"public","link_limits":{"one_time_use":true}})", false},
      {R"({"id":"a","name":"b","mode":"public","link_limits":{"expires_in":"1h","one_time_use":null}})",
       false},
      {R"({"id":"a","name":"b","mode":"public","link_limits":{"expires_in":"1h","x":null}})", false},
      {R"({"id":"a","name":"b","mode":"public","link_limits":null})", false},
      {R"({"id":"a","name":"b","mode":"public","link_limits":{"Expires_in":"1h","expires_in":"1h"}})",
       false},
      {R"({"id":"a","name":"b","mode":"contract","payment":{"price_id":"p"}})", false},
      {R"({"id":"a","name":"b","mode":"contract","payment":{"price_id":"p","access_seconds":1.5}})",
       false},
      {R"({"id":"a","name":"b","mode":"contract","payment":{"price_id":"p","access_seconds":0}})",
       true},
      // Values are judged by Validate, not here.
      {R"({"id":"a","name":"b","mode":"public","require_passkey":true})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Definition d;
    // Set beforehand so that a reader which fills the rule member by member and then fails would
    // be caught: a failed read must leave the target as it was.
    d.Name = "untouched";
    base::Error err = d.UnmarshalJSON(c.text);
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.Message(), "invalid access rule definition");
      EXPECT_EQ(d.Name, "untouched");
    }
  }
}

TEST(DefinitionTest, UnknownMembersWrittenBackByteForByte) {
  const std::string text = R"({ "mode" : "public", "id":")" + std::string(kID) +
                           R"(", "name" : "Caf\u00e9 <&>", "future": {"n": 1.50},
      "link_limits": {"expires_in": "1h", "later": [1e3]} })";
  Definition d = Read(text);
  EXPECT_TRUE(d.HasUnknownFields());
  EXPECT_EQ(d.Name, "Caf\u00e9 <&>");
  const std::string compact = R"({"mode":"public","id":")" + std::string(kID) +
                              R"(","name":"Caf\u00e9 <&>","future":{"n":1.50},)"
                              R"("link_limits":{"expires_in":"1h","later":[1e3]}})";
  EXPECT_EQ(Write(d), compact);
  EXPECT_TRUE(d.Validate(false).ok());

  // The copy carries the kept text along with the members. Once Name differs, that text is out of
  // date, and writing must fail: the old text would lose the change, the members alone would lose
  // "future".
  Definition copy = d;
  copy.Name = "Other";
  EXPECT_TRUE(base::Is(copy.MarshalJSON().error(), ErrRuleNewerSettings));
  copy = d;
  // A change inside a nested member counts too, even from absent to false, which has the same
  // effect on a link.
  copy.LinkLimits->OneTimeUse = false;
  EXPECT_TRUE(base::Is(copy.MarshalJSON().error(), ErrRuleNewerSettings));

  // Only an unmodelled member inside payment also counts.
  EXPECT_TRUE(Read(R"({"id":"a","name":"b","mode":"contract",)"
                   R"("payment":{"price_id":"p","access_seconds":1,"currency":"eur"}})")
                  .HasUnknownFields());
  EXPECT_FALSE(Read(R"({"id":"a","name":"b","mode":"public"})").HasUnknownFields());
}

TEST(DefinitionTest, WritingWithoutUnknownMembers) {
  Definition d = Rule("public");
  d.Name = "a<b>&c";
  d.RequirePasskey = false;
  // Window is set yet missing from the expected text, since it belongs to one link. An optional
  // false is written because it is present, and session_duration is left out because it is absent.
  d.LinkLimits = LinkLimits{.Window = AccessWindow{}, .ExpiresIn = "1h", .OneTimeUse = false};
  EXPECT_EQ(Write(d), R"({"id":")" + std::string(kID) +
                          R"(","name":"a<b>&c","mode":"public","require_passkey":false,)"
                          R"("link_limits":{"expires_in":"1h","one_time_use":false}})");

  // Writing does not judge values: -5 seconds, an e-mail list on a contract rule and an empty
  // approval text come out as they are. The plain string EmailDomain is left out when empty,
  // whereas the optional ApprovalExpiresIn is written because it is present.
  Definition c = Rule("contract");
  c.ContractID = "c1";
  c.ApprovalExpiresIn = "";
  c.Payment = Payment{"price_1", -5};
  c.AllowedEmails = {"a@x.com"};
  std::string text = Write(c);
  EXPECT_EQ(text, R"({"id":")" + std::string(kID) +
                      R"(","name":"Team","mode":"contract","allowed_emails":["a@x.com"],)"
                      R"("contract_id":"c1","approval_expires_in":"",)"
                      R"("payment":{"price_id":"price_1","access_seconds":-5}})");
}

// The d and w forms take a whole number and nothing else. 2w is 14 days, but 1d12h falls through
// to the common syntax, which knows no d and says so in its own wording.
TEST(DefinitionTest, ParseDuration) {
  struct Case {
    std::string text;
    base::Duration want;
    std::string err;  // empty: parses
  };
  const base::Duration day = base::kHour * 24;
  const Case cases[] = {
      {"1w", day * 7, ""},
      {"2w", day * 14, ""},
      {"7d", day * 7, ""},
      {"+2d", day * 2, ""},
      {"0d", base::Duration(), ""},
      {"36h", base::kHour * 36, ""},
      {"90m", base::kMinute * 90, ""},
      {"1.5h", base::kMinute * 90, ""},
      {"d", {}, "invalid duration: d"},
      {"", {}, "invalid duration: "},
      {"-2d", {}, "invalid duration: negative value not allowed"},
      {"-5m", {}, "invalid duration: negative value not allowed"},
      {"106752d", {}, "invalid duration: 106752d"},
      {"1d12h", {}, "time: unknown unit \"d\" in duration \"1d12h\""},
      // Too long for 64 bits: not an integer, so the common syntax reports it.
      {"99999999999999999999d", {}, "time: invalid duration \"99999999999999999999d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // The largest day count that fits: signed 64-bit nanoseconds hold about 106751.99 days, so
  // 106751d parses while 106752d, still a valid integer, is refused in the table above.
  EXPECT_EQ(ParseDuration("106751d")->Nanoseconds(), 106751 * day.Nanoseconds());
}

TEST(DefinitionTest, LinkLimitChecks) {
  struct Case {
    std::string expires;
    std::optional<std::string> session;
    std::string validate;    // empty: passes
    bool new_expiry_ok;
  };
  const std::string expires = "link_limits.expires_in must be from 1m to 30d";
  const std::string session = "link_limits.session_duration must be whole seconds from 1s to 24h";
  // 30d and 720h are the same inclusive upper bound. 90.5s lies within the bounds, so Validate
  // lets a stored rule keep it, but a typed expiry must be whole seconds. The padded rows test the
  // 16-byte limit on typed text: 15 zeros and 1h make 17 bytes and fail, 14 zeros and 1h make 16
  // and pass.
  const Case cases[] = {
      {"1m", std::nullopt, "", true},
      {"30d", "24h", "", true},
      {"720h", "1s", "", true},
      {"59s", std::nullopt, expires, false},
      {"31d", std::nullopt, expires, false},
      {"x", std::nullopt, expires, false},
      {"1h", "1.5s", session, true},
      {"1h", "25h", session, true},
      {"1h", "0s", session, true},
      {"90.5s", std::nullopt, "", false},
      {std::string(15, '0') + "1h", std::nullopt, "", false},
      {std::string(14, '0') + "1h", std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    LinkLimits l{.ExpiresIn = c.expires, .SessionDuration = c.session};
    EXPECT_EQ(l.Validate().Message(), c.validate);
    base::Error err = l.ValidateNewExpiry();
    EXPECT_EQ(err.ok(), c.new_expiry_ok);
    if (!c.new_expiry_ok) {
      EXPECT_EQ(err.Message(), "--expires-in must be from 1m to 30d in whole seconds, such as 1h or 7d");
    }
  }
  EXPECT_EQ(ApprovalExpiresInBounds.Parse("8760h"), std::make_pair(base::kHour * 8760, true));
  EXPECT_FALSE(ApprovalExpiresInBounds.Parse("59m").second);
}

TEST(DefinitionTest, Names) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string acute = "\u0301";
  const Case cases[] = {
      {"Team", true},
      {std::string(120, 'x'), true},
      {std::string(121, 'x'), false},
      {std::string(119, 'x') + "\u00e9", true},
      {std::string(120, 'x') + "\u00e9", false},
      {"", false},
      {" \t\u3000 ", false},
      {"e" + acute + acute + acute, true},
      {"e" + acute + acute + acute + acute, false},
      {"e" + acute + acute + " " + "e" + acute + acute + acute, true},
      {acute + "e", false},
      {"a " + acute, false},
      {"bad\x01", false},
      {"bad\u0085", false},
      {"line\u2028break", false},
      {"soft\u00adhyphen", false},
      {"zero\u200bwidth", false},
      {"bom\ufeff", false},
      {"inv\xff" "alid", false},
      {kSubdivisionFlag, true},
      {"x" + kSubdivisionFlag + "x", true},
      {"\U0001F3F4" + kTags, false},
      {kTags + "\U000E007F", false},
      {"\U0001F3F4\U000E007F", false},
      {"\U0001F3F4" + kTags + "\U000E0067\U000E0062" + "\U000E007F", false},
      // Family: man ZWJ woman ZWJ girl; with VS16 and skin tone before a joiner.
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", true},
      {"\u2764\uFE0F\u200D\U0001F525", true},
      {"\U0001F469\U0001F3FD\u200D\U0001F4BB", true},
      {"\U0001F469\U0001F3FD\uFE0F\u200D\U0001F4BB", true},
      {"\U0001F469\uFE0F\U0001F3FD\uFE0F\u200D\U0001F4BB", false},
      {"\u200D\U0001F469", false},
      {"\U0001F469\u200D", false},
      {"a\u200Db", false},
      {"a\u200Cb", false},
      // Devanagari (क्‍ष) and Persian (می‌خواهم) joiners; a mark before the joiner counts.
      {"\u0915\u094D\u200D\u0937", true},
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", true},
      {"\u0915\u200C\u0645", false},
      {"\u0915\u200C" + std::string("a"), false},
      // A haraka is Inherited, not Arabic: the joiner after it is refused, as is one after a
      // tatweel (Common).
      {"\u0628\u064E\u200C\u0628", false},
      {"\u0628\u0640\u200C\u0628", false},
      {"\u200C\u0628", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.name));
    EXPECT_EQ(validName(c.name), c.ok);
  }
}

TEST(DefinitionTest, Validate) {
  struct Case {
    std::string name;
    Definition rule;
    std::string want;  // empty: valid
  };
  auto with = [](std::string mode, auto edit) {
    Definition d = Rule(std::move(mode));
    edit(d);
    return d;
  };
  const std::string identity = "invalid access rule identity or name";
  const std::string policy = "invalid access rule policy";
  // Presence decides for settings too: require_passkey is refused on a public rule even when
  // false. 90.5m is 5430 seconds, inside the 1h to 365d bounds, so it gets past the settings check
  // and fails with the policy error instead.
  const Case cases[] = {
      {"public", Rule("public"), ""},
      {"review", Rule("review"), ""},
      {"passkey false on public", with("public", [](auto& d) { d.RequirePasskey = false; }),
       "require_passkey applies only to email access rules"},
      {"passkey on review", with("review", [](auto& d) { d.RequirePasskey = true; }), ""},
      {"limits on review",
       with("review", [](auto& d) { d.LinkLimits = LinkLimits{.ExpiresIn = "1h"}; }),
       "link limits apply only to public rules"},
      {"bad limits on public",
       with("public", [](auto& d) { d.LinkLimits = LinkLimits{.ExpiresIn = "31d"}; }),
       "link_limits.expires_in must be from 1m to 30d"},
      {"approval on public", with("public", [](auto& d) { d.ApprovalExpiresIn = "1d"; }),
       "approval_expires_in applies only to review and keys rules"},
      {"approval 30m", with("review", [](auto& d) { d.ApprovalExpiresIn = "30m"; }),
       "approval_expires_in must be from 1h to 365d"},
      {"approval 1w on keys", with("keys", [](auto& d) { d.ApprovalExpiresIn = "1w"; }), ""},
      {"approval in fractions of a minute",
       with("keys", [](auto& d) { d.ApprovalExpiresIn = "90.5m"; }), policy},
      {"payment on review", with("review", [](auto& d) { d.Payment = Payment{"price_1", 0}; }),
       "payment applies only to contract rules"},
      {"paid contract", with("contract", [](auto& d) {
         d.ContractID = "c-1";
         d.Payment = Payment{"price_1", 60};
       }),
       ""},
      {"bad price", with("contract", [](auto& d) {
         d.ContractID = "c-1";
         d.Payment = Payment{"prix", 60};
       }),
       policy},
      {"upper-case uuid", with("public", [](auto& d) { d.ID = base::ToUpperASCII(d.ID); }),
       identity},
      {"built-in id", with("public", [](auto& d) { d.ID = "builtin.public"; }), identity},
      {"blank name", with("public", [](auto& d) { d.Name = "  "; }), identity},
      {"public with domain", with("public", [](auto& d) { d.EmailDomain = "x.com"; }),
       "public access rule cannot contain private settings"},
      {"public with contract", with("public", [](auto& d) { d.ContractID = "c"; }),
       "public access rule cannot contain private settings"},
      {"email domain", with("email_domain", [](auto& d) { d.EmailDomain = "x.com"; }), ""},
      {"email domain without domain", Rule("email_domain"), policy},
      {"unknown mode", Rule("everyone"), policy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.Validate(false).Message(), c.want);
  }
}

TEST(DefinitionTest, BuiltInRecognition) {
  EXPECT_EQ(BuiltInRules().size(), 5u);
  // A built-in rule passes in one role and fails in the other, so it cannot slip into a list of
  // custom rules, which is validated with false.
  for (const Definition& rule : BuiltInRules()) {
    SCOPED_TRACE(rule.ID);
    EXPECT_TRUE(rule.Validate(true).ok());
    EXPECT_FALSE(rule.Validate(false).ok());
  }
  EXPECT_TRUE(OnceRule().Validate(true).ok());
  EXPECT_EQ(Write(OnceRule()),
            R"({"id":"once","name":"One-time link","mode":"public","link_limits":)"
            R"({"expires_in":"30d","one_time_use":true,"session_duration":"24h"}})");

  struct Case {
    std::string name;
    Definition rule;
    bool ok;
  };
  // Rows pick by position, and their names take 0 for the public rule and 2 for the review rule,
  // so a new order of BuiltInRules can break them. The edit works on a copy and leaves the shared
  // list alone.
  auto builtin = [](size_t i, auto edit) {
    Definition d = BuiltInRules()[i];
    edit(d);
    return d;
  };
  auto once = [](auto edit) {
    Definition d = OnceRule();
    edit(d);
    return d;
  };
  // The once preset is matched by span and effect: 720h equals its 30d, 1d its 24h, and
  // require_passkey false counts as absent. The built-in review rule is stricter and refuses that
  // same false. A built-in may carry another name, provided it is a valid one.
  const Case cases[] = {
      {"renamed built-in", builtin(0, [](auto& d) { d.Name = "Anyone"; }), true},
      {"bad name", builtin(0, [](auto& d) { d.Name = ""; }), false},
      {"review with passkey false", builtin(2, [](auto& d) { d.RequirePasskey = false; }), false},
      {"public with limits",
       builtin(0, [](auto& d) { d.LinkLimits = LinkLimits{.ExpiresIn = "1h"}; }), false},
      {"review with approval", builtin(2, [](auto& d) { d.ApprovalExpiresIn = "1d"; }), false},
      {"wrong mode", builtin(2, [](auto& d) { d.Mode = "keys"; }), false},
      {"unknown id", builtin(2, [](auto& d) { d.ID = "builtin.nobody"; }), false},
      {"once 720h", once([](auto& d) { d.LinkLimits->ExpiresIn = "720h"; }), true},
      {"once 1d session", once([](auto& d) { d.LinkLimits->SessionDuration = "1d"; }), true},
      {"once passkey false", once([](auto& d) { d.RequirePasskey = false; }), true},
      {"once passkey true", once([](auto& d) { d.RequirePasskey = true; }), false},
      {"once 29d", once([](auto& d) { d.LinkLimits->ExpiresIn = "29d"; }), false},
      {"once reusable", once([](auto& d) { d.LinkLimits->OneTimeUse.reset(); }), false},
      {"once without limits", once([](auto& d) { d.LinkLimits.reset(); }), false},
      {"once review", once([](auto& d) { d.Mode = "review"; }), false},
      {"once with approval", once([](auto& d) { d.ApprovalExpiresIn = "1d"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.rule.Validate(true);
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.Message(), "unsupported built-in access rule");
    }
  }
}

TEST(DefinitionTest, Equality) {
  Definition a = Rule("email_domain");
  a.EmailDomain = "x.com";
  a.AllowedEmails = {"a@x.com", "b@x.com"};
  Definition b = a;
  EXPECT_TRUE(EqualItems({a}, {b}));
  EXPECT_FALSE(EqualItems({a}, {b, b}));
  b.AllowedEmails = {"b@x.com", "a@x.com"};
  EXPECT_FALSE(EqualItems({a}, {b}));

  Definition p = Rule("public"), q = Rule("public");
  p.LinkLimits = LinkLimits{.ExpiresIn = "1h"};
  // Absent and false are different settings, so EqualItems tells these rules apart, but they have
  // the same effect on a link. Asking whether a rule changed and whether its links would change
  // can therefore give different answers.
  q.LinkLimits = LinkLimits{.ExpiresIn = "1h", .OneTimeUse = false};
  EXPECT_FALSE(EqualItems({p}, {q}));
  EXPECT_TRUE(SameEffectiveLinkLimits(p.LinkLimits, q.LinkLimits));
  q.LinkLimits = LinkLimits{.ExpiresIn = "60m"};
  EXPECT_FALSE(EqualItems({p}, {q}));  // settings compare texts
  EXPECT_TRUE(SameEffectiveLinkLimits(p.LinkLimits, q.LinkLimits));
  q.LinkLimits->SessionDuration = "1h";
  EXPECT_FALSE(SameEffectiveLinkLimits(p.LinkLimits, q.LinkLimits));
  EXPECT_FALSE(SameEffectiveLinkLimits(p.LinkLimits, std::nullopt));
  EXPECT_TRUE(SameEffectiveLinkLimits(std::nullopt, std::nullopt));
  // Texts that do not parse compare byte for byte.
  EXPECT_TRUE(SameEffectiveLinkLimits(LinkLimits{.ExpiresIn = "soon"}, LinkLimits{.ExpiresIn = "soon"}));

  // Approval lifetimes: the same policy (1w is 7d) but different settings texts.
  Definition k = Rule("keys"), l = Rule("keys");
  k.ApprovalExpiresIn = "1w";
  l.ApprovalExpiresIn = "7d";
  EXPECT_FALSE(EqualItems({k}, {l}));
  Definition r = Rule("review"), s = Rule("review");
  s.RequirePasskey = false;
  EXPECT_FALSE(EqualItems({r}, {s}));

  // Unmodelled members compare as JSON values: member order and white space do not count,
  // number texts and repeated keys (the last counts) do.
  auto rule = [](std::string_view extra) {
    return Read(R"({"id":"a","name":"b","mode":"public",)" + std::string(extra) + "}");
  };
  EXPECT_TRUE(EqualItems({rule(R"("x":{"p":1,"q":[true,null]})")},
                         {rule(R"("x":{"q":[true, null],"p":1})")}));
  EXPECT_TRUE(EqualItems({rule(R"("x":{"p":2,"p":1})")}, {rule(R"("x":{"p":1})")}));
  // Strings compare decoded, so the escape and the letter A are equal. Numbers do not: 1 and 1.0
  // differ on the next line although their value is the same.
  EXPECT_TRUE(EqualItems({rule(R"("x":"\u0041")")}, {rule(R"("x":"A")")}));
  EXPECT_FALSE(EqualItems({rule(R"("x":1)")}, {rule(R"("x":1.0)")}));
  EXPECT_FALSE(EqualItems({rule(R"("x":[1,2])")}, {rule(R"("x":[2,1])")}));
  EXPECT_FALSE(EqualItems({rule(R"("x":1)")}, {Read(R"({"id":"a","name":"b","mode":"public"})")}));
}

TEST(DefinitionTest, SyncConflictMatchesRulesChanged) {
  const base::Error& err = ErrRuleSyncConflict();
  EXPECT_TRUE(err.SameAs(ErrRuleSyncConflict()));
  // Code that handles a sync conflict separately must test for it before ErrRulesChanged, since
  // the conflict matches both.
  EXPECT_TRUE(base::Is(err, ErrRulesChanged));
  EXPECT_EQ(err.Message(),
            "access rules changed; reload before retrying: resolve this rule's sync conflict first");
  // %w keeps the wrapped error reachable, so the conflict is still found behind the added prefix.
  base::Error wrapped = base::Errorf("rule %s: %w", "x", err);
  EXPECT_TRUE(base::Is(wrapped, ErrRuleSyncConflict()));
}

TEST(DefinitionTest, PolicyOfRule) {
  Definition d = Rule("contract");
  d.ContractID = "c";
  d.Payment = Payment{"price_1", 60};
  // An absent RequirePasskey becomes plain false in the policy, the version is passed through
  // unchanged, and the payment's first member stays empty because a rule names no account.
  sdk::zarn::ConsumerAccessPolicy p = d.Policy(4);
  EXPECT_EQ(p.Version, 4);
  EXPECT_FALSE(p.RequirePasskey);
  ASSERT_TRUE(p.Payment.has_value());
  EXPECT_EQ(*p.Payment, (sdk::zarn::CRIDPaymentPolicy{"", "price_1", 60}));
}

}  // namespace
}  // namespace cli::accessrules
