/*
 * Pins down the policy rules, mostly through tables of cases, each run under its own trace so that
 * a failure tells which row broke. Validation rows grow from a version 1 policy and expect the
 * exact message, so they fix the order of the rules as well as the rules. The tests on comparison,
 * confirmation and JSON change their policies step by step, so their statements depend on the
 * order they stand in.
 */
#include "sdk/zarn/client/consumer_policy.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

// Version 1 is the lowest accepted. The result already passes Validate for "review",
// "invite_only", "email_capture" and "keys"; "email_domain" still needs a domain and "contract" an
// id.
ConsumerAccessPolicy Policy(std::string mode) {
  ConsumerAccessPolicy p;
  p.Mode = std::move(mode);
  p.Version = 1;
  return p;
}

TEST(ConsumerPolicyTest, Validate) {
  struct Case {
    std::string name;
    ConsumerAccessPolicy policy;
    std::string want;  // empty: valid
  };
  auto with = [](std::string mode, auto edit) {
    ConsumerAccessPolicy p = Policy(std::move(mode));
    edit(p);
    return p;
  };
  auto domain = [](std::string d, std::vector<std::string> emails = {}) {
    ConsumerAccessPolicy p = Policy("email_domain");
    p.EmailDomain = std::move(d);
    p.AllowedEmails = std::move(emails);
    return p;
  };
  auto contract = [](std::string id, std::optional<CRIDPaymentPolicy> pay = std::nullopt) {
    ConsumerAccessPolicy p = Policy("contract");
    p.ContractID = std::move(id);
    p.Payment = std::move(pay);
    return p;
  };
  const CRIDPaymentPolicy pay{"acct_1Abc", "price_9xY", 3600};
  const std::string label63(63, 'a');
  // 3 * 63 letters, 3 dots and 62 more letters make 254 bytes, one over the limit, with each label
  // within 63. substr(1) in the table drops one letter to reach 253.
  const std::string domain254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  std::vector<std::string> emails257;
  // One more than the 256 allowed, and the entries are distinct and valid, so the count alone
  // breaks the rule.
  for (int i = 0; i < 257; ++i) emails257.push_back("u" + std::to_string(i) + "@example.com");

  // These texts leave out the prefix that the wrapped error puts in front; the loop below adds it
  // before comparing.
  const std::string passkey = "require_passkey needs an email access mode";
  const std::string version = "invalid consumer policy version";
  const std::string bad_domain = "invalid email domain policy";
  const std::string bad_mailbox = "invalid mailbox exception";
  const std::string approval_mode = "approval_expires_in requires review or keys mode";
  const std::string approval_range = "approval_expires_in must be from 1h to 365d";
  const std::string stripe = "invalid Stripe payment policy";
  // Limits are tried from both sides: 9007199254740991 is 2^53 - 1 and passes, the next integer
  // fails; 315360000 seconds are 3650 days and pass, one more fails. The unknown mode appears with
  // and without a passkey because Validate tests the passkey first, which changes the message.
  const Case cases[] = {
      {"review", Policy("review"), ""},
      {"version 0", with("review", [](auto& p) { p.Version = 0; }), version},
      {"version max", with("review", [](auto& p) { p.Version = 9007199254740991; }), ""},
      {"version max+1", with("review", [](auto& p) { p.Version = 9007199254740992; }), version},
      {"keys passkey", with("keys", [](auto& p) { p.RequirePasskey = true; }), passkey},
      {"review passkey", with("review", [](auto& p) { p.RequirePasskey = true; }), ""},
      {"unknown mode with passkey reports passkey",
       with("nobody", [](auto& p) { p.RequirePasskey = true; }), passkey},
      {"unknown mode", Policy("nobody"), "unknown consumer access mode"},
      {"domain ok", domain("mail.example.com", {"Jane.Doe@example.com", "b@x.org"}), ""},
      {"domain digits and hyphens", domain("a-1.b2"), ""},
      {"domain upper", domain("Example.com"), bad_domain},
      {"domain 254 bytes", domain(domain254), bad_domain},
      {"domain 253 bytes", domain(domain254.substr(1)), ""},
      {"domain single label", domain("localhost"), bad_domain},
      {"domain empty", domain(""), bad_domain},
      {"domain last label digit", domain("example.1com"), bad_domain},
      {"domain label hyphen end", domain("a-.com"), bad_domain},
      {"domain label 64", domain(label63 + "a.com"), bad_domain},
      {"257 emails", domain("example.com", emails257), bad_domain},
      {"repeated email", domain("example.com", {"a@x.com", "a@x.com"}), bad_mailbox},
      {"display name", domain("example.com", {"Jane <jane@x.com>"}), bad_mailbox},
      {"upper-case domain of mailbox", domain("example.com", {"jane@X.com"}), bad_mailbox},
      {"zero-width space", domain("example.com", {"ja\u200Bne@x.com"}), bad_mailbox},
      {"domain in invite_only", with("invite_only", [](auto& p) { p.EmailDomain = "x.com"; }),
       "email fields require email_domain mode"},
      {"emails in review", with("review", [](auto& p) { p.AllowedEmails = {"a@x.com"}; }),
       "email fields require email_domain mode"},
      {"1w keys", with("keys", [](auto& p) { p.ApprovalExpiresIn = "1w"; }), ""},
      {"8760h review", with("review", [](auto& p) { p.ApprovalExpiresIn = "8760h"; }), ""},
      {"24h email_capture", with("email_capture", [](auto& p) { p.ApprovalExpiresIn = "24h"; }),
       approval_mode},
      {"59m", with("review", [](auto& p) { p.ApprovalExpiresIn = "59m"; }), approval_range},
      {"contract with payment", contract("c_1-x", pay), ""},
      {"payment in review", with("review", [&](auto& p) { p.Payment = pay; }), stripe},
      {"access seconds too long",
       contract("c", CRIDPaymentPolicy{"acct_1", "price_1", 315360001}), stripe},
      {"access seconds max", contract("c", CRIDPaymentPolicy{"acct_1", "price_1", 315360000}), ""},
      {"access seconds negative", contract("c", CRIDPaymentPolicy{"acct_1", "price_1", -1}),
       stripe},
      {"bad account", contract("c", CRIDPaymentPolicy{"acct_", "price_1", 0}), stripe},
      {"bad price", contract("c", CRIDPaymentPolicy{"acct_1", "price_a-b", 0}), stripe},
      {"contract empty id", contract(""), "contract mode requires a bounded contract_id"},
      {"contract 128", contract(std::string(128, 'x')), ""},
      {"contract 129", contract(std::string(129, 'x')), "contract mode requires a bounded contract_id"},
      {"contract id in review", with("review", [](auto& p) { p.ContractID = "c"; }),
       "contract_id requires contract mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.policy.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      continue;
    }
    // Is looks through the wrapping, so callers can test for the kind of error while the text
    // names the broken rule.
    EXPECT_TRUE(base::Is(err, ErrInvalidResourceRequest));
    EXPECT_EQ(err.Message(), "zarn: invalid resource request: " + c.want);
  }
}

TEST(ConsumerPolicyTest, ApprovalDurations) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  // The result shows the unit chosen: "52w" is 364 days and "60m" is one hour. The last two rows
  // sit on the length limit: 14 zeros and "2d" are 16 bytes and pass, 15 zeros make 17 and fail
  // although the value is the same.
  const Case cases[] = {
      {"1w", "7d"},          {"7d", "7d"},       {"24h", "1d"},     {"8760h", "365d"},
      {"60m", "1h"},         {"90m", "1h30m0s"}, {"1h", "1h"},      {"365d", "365d"},
      {"52w", "364d"},       {"+2d", "2d"},      {"25h", "25h"},    {"0d", ""},
      {"366d", ""},          {"53w", ""},        {"59m", ""},       {"-1d", ""},
      {"90m30s", ""},        {"8761h", ""},      {"h", ""},         {"1d12h", ""},
      {std::string(14, '0') + "2d", "2d"},       {std::string(15, '0') + "2d", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseApprovalExpiresIn(c.text).has_value(), !c.canonical.empty());
    std::string want = c.canonical.empty() ? c.text : c.canonical;
    EXPECT_EQ(canonicalApprovalExpiresIn(c.text), want);
    // A second pass must give the same text, or a policy stored in canonical form would no longer
    // match the text it came from.
    EXPECT_EQ(canonicalApprovalExpiresIn(want), want);
  }
}

TEST(ConsumerPolicyTest, Mailbox) {
  struct Case {
    std::string text;
    bool ok;
  };
  // "@example.com" is 12 bytes, so 242 letters before it make 254, the limit, and 243 make 255.
  // U+00AD and U+200D are format characters that isAtext lets through as non-ASCII bytes; the rune
  // loop refuses them. The byte 0xff is not valid UTF-8 and fails before any of that. Upper case
  // is refused in the domain only, so "Jane.O'Neil+tag" keeps its capitals.
  const Case cases[] = {
      {"jane@example.com", true},
      {"Jane.O'Neil+tag@example.com", true},
      {"jos\u00e9@example.com", true},
      {"user@[192.0.2.1]", true},
      {"a@b", true},
      {"@example.com", false},
      {"jane", false},
      {"jane@", false},
      {"jane@Example.com", false},
      {"jane@EXAMPLE.com", false},
      {"jane@exampl\u00c9.com", false},
      {"Jane Doe <jane@example.com>", false},
      {"<jane@example.com>", false},
      {"\"jane doe\"@example.com", false},
      {"jane(comment)@example.com", false},
      {"jane @example.com", false},
      {"jane..doe@example.com", false},
      {".jane@example.com", false},
      {"jane.@example.com", false},
      {"jane@example..com", false},
      {"a@b@c.com", false},
      {"ja\u00adne@example.com", false},
      {"jane@exa\u200dmple.com", false},
      {"ja\xffne@example.com", false},
      {"jane\x01@example.com", false},
      {std::string(242, 'a') + "@example.com", true},
      {std::string(243, 'a') + "@example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validMailbox(c.text), c.ok);
  }
}

TEST(ConsumerPolicyTest, SameDefinitionAndEqual) {
  ConsumerAccessPolicy a = Policy("email_domain");
  a.EmailDomain = "example.com";
  a.AllowedEmails = {"a@x.com", "b@x.com"};
  ConsumerAccessPolicy b = a;
  b.Version = 7;
  EXPECT_TRUE(a.SameDefinition(b));
  EXPECT_FALSE(a.Equal(b));
  b.Version = 1;
  EXPECT_TRUE(a.Equal(b));
  // The same two mailboxes in the other order count as a different definition.
  b.AllowedEmails = {"b@x.com", "a@x.com"};
  EXPECT_FALSE(a.SameDefinition(b));

  ConsumerAccessPolicy k1 = Policy("keys"), k2 = Policy("keys");
  k1.ApprovalExpiresIn = "1w";
  k2.ApprovalExpiresIn = "7d";
  EXPECT_TRUE(k1.SameDefinition(k2));
  // An empty text is refused by the parser and stays empty, so having no lifetime is not the same
  // as seven days.
  k2.ApprovalExpiresIn = "";
  EXPECT_FALSE(k1.SameDefinition(k2));

  ConsumerAccessPolicy c1 = Policy("contract"), c2 = Policy("contract");
  // Only c1 has a payment now, and that alone makes the definitions differ. Neither policy has a
  // contract id: the comparison does not need valid policies.
  c1.Payment = CRIDPaymentPolicy{"acct_1", "price_1", 0};
  EXPECT_FALSE(c1.SameDefinition(c2));
  c2.Payment = CRIDPaymentPolicy{"acct_1", "price_1", 1};
  EXPECT_FALSE(c1.SameDefinition(c2));
  c2.Payment->AccessSeconds = 0;
  EXPECT_TRUE(c1.SameDefinition(c2));
}

TEST(ConsumerPolicyTest, CreationConfirmed) {
  ConsumerAccessPolicy requested = Policy("review");
  ConsumerAccessPolicy returned = requested;
  struct Case {
    std::string name;
    std::optional<bool> is_private;
    int64_t returned_version;
    bool found_existing;
    bool want;
  };
  // The request is at version 1. Version 3 is accepted only when the resource was found, since its
  // policy may have been updated; version 0 is outside the valid range and already fails in
  // Validate.
  const Case cases[] = {
      {"same version", true, 1, false, true},
      {"later version, created", true, 3, false, false},
      {"later version, found", true, 3, true, true},
      {"earlier version, found", true, 0, true, false},
      {"not private", false, 1, false, false},
      {"private absent", std::nullopt, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    returned.Version = c.returned_version;
    requested.Version = 1;
    EXPECT_EQ(consumerCreationPolicyConfirmed(c.is_private, &returned, &requested, c.found_existing),
              c.want);
  }
  // With nothing requested the answer is true whatever the other arguments hold, so the null
  // returned pointer is not read.
  EXPECT_TRUE(consumerCreationPolicyConfirmed(std::nullopt, nullptr, nullptr, false));
  EXPECT_FALSE(consumerCreationPolicyConfirmed(true, nullptr, &requested, false));
  ConsumerAccessPolicy other = Policy("keys");
  EXPECT_FALSE(consumerCreationPolicyConfirmed(true, &other, &requested, false));
  // A returned policy that matches but breaks the rules is not believed.
  ConsumerAccessPolicy bad = Policy("nobody"), bad_req = Policy("nobody");
  // SameDefinition passes for this pair, since both name the same unknown mode; Validate is what
  // refuses it.
  EXPECT_FALSE(consumerCreationPolicyConfirmed(true, &bad, &bad_req, false));
}

TEST(ConsumerPolicyTest, JSONForm) {
  ConsumerAccessPolicy p = Policy("contract");
  p.ContractID = "c-1";
  p.Payment = CRIDPaymentPolicy{"acct_1", "price_2", 60};
  base::json::Writer w;
  WriteConsumerAccessPolicy(w, p);
  auto text = w.Finish();
  ASSERT_TRUE(text.has_value());
  // The exact text fixes the order of the members and shows that unset ones, such as email_domain
  // and require_passkey, are left out.
  EXPECT_EQ(*text,
            R"({"mode":"contract","version":1,"contract_id":"c-1","payment":{"account_id":"acct_1",)"
            R"("price_id":"price_2","access_seconds":60}})");

  // Starts with an empty mode and version 0, so Equal at the end holds only if the members were
  // really read.
  ConsumerAccessPolicy back;
  base::Error err = base::json::ReadObject(*text, base::json::Mode::kLenient,
                                           [&](base::json::ObjectReader& r) {
                                             ReadConsumerAccessPolicy(r, &back);
                                           });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(back.Equal(p));

  // Covers email members that the contract policy left out; approval_expires_in, which this mode
  // refuses, is absent from the text.
  ConsumerAccessPolicy d = Policy("email_domain");
  d.EmailDomain = "x.com";
  d.AllowedEmails = {"a@x.com"};
  d.RequirePasskey = true;
  base::json::Writer w2;
  WriteConsumerAccessPolicy(w2, d);
  EXPECT_EQ(*w2.Finish(),
            R"({"mode":"email_domain","version":1,"email_domain":"x.com",)"
            R"("allowed_emails":["a@x.com"],"require_passkey":true})");
}

}  // namespace
}  // namespace sdk::zarn
