/*
 * Checks the rule-list functions and the snapshot writer against small hand-built lists. Rules
 * come from one helper that derives the id from a number, so two rules are the same rule exactly
 * when their numbers match, whatever their names. The lookup, naming, merge and account tests run
 * tables whose rows are labelled with SCOPED_TRACE, so a failure names its row. The tests share no
 * state, and each builds its own lists. Failures are told apart by error kind where there is one,
 * and by exact message text otherwise.
 */
#include "apps/cli/accessrules/library.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace cli::accessrules {
namespace {

// Zero-pads n to twelve digits, so an id has 36 characters whatever small number is used: 7 gives
// an id ending in 000000000007. The size test counts on that fixed length.
std::string UUID(int n) { return base::Sprintf("00000000-0000-4000-8000-%012d", n); }

// An empty name becomes "Rule n", which keeps default names distinct; the merge test expects names
// such as "Rule 3" from it.
Definition Rule(int n, std::string name = "", std::string mode = "public") {
  Definition d;
  d.ID = UUID(n);
  d.Name = name.empty() ? "Rule " + std::to_string(n) : std::move(name);
  d.Mode = std::move(mode);
  return d;
}

TEST(LibraryTest, ValidateItems) {
  EXPECT_TRUE(ValidateItems(std::vector<Definition>{}).ok());
  // std::nullopt selects the optional overload, where an absent list is an error, while the empty
  // list above is valid.
  EXPECT_EQ(ValidateItems(std::nullopt).Message(), "access rules require an array");

  // Exactly kMaxRules rules pass; the 101st, valid in itself, is what tips the list over.
  std::vector<Definition> rules;
  for (int i = 0; i < 100; ++i) rules.push_back(Rule(i));
  EXPECT_TRUE(ValidateItems(rules).ok());
  rules.push_back(Rule(100));
  EXPECT_TRUE(base::Is(ValidateItems(rules), ErrRulesLimit));

  const std::string dup = "invalid or duplicate custom access rule";
  // The names differ here, so the repeated id alone causes the failure.
  EXPECT_EQ(ValidateItems({Rule(1), Rule(1, "Other")}).Message(), dup);
  EXPECT_EQ(ValidateItems({Rule(1), BuiltInRules()[0]}).Message(), dup);
  // A rule that is invalid on its own gives the same message as a repeated id; here a public rule
  // carries a passkey setting.
  Definition bad = Rule(2);
  bad.RequirePasskey = true;
  EXPECT_EQ(ValidateItems({Rule(1), bad}).Message(), dup);
}

// 88 e-mail domain rules of 250 exceptions each, whose names bring the estimate to the limit.
TEST(LibraryTest, SizeEstimateLimit) {
  // Each address has 10 characters and is estimated at 11, which is the 250 * 11 in the sum below.
  std::vector<std::string> emails;
  for (int i = 0; i < 250; ++i) emails.push_back(base::Sprintf("a%03d@x.com", i));
  std::vector<Definition> rules;
  for (int i = 0; i < 88; ++i) {
    // 8192 + 88 * (36 id + 12 mode + 5 + 29 domain + 17 + 250 * 11 emails) = 258904;
    // the names add 87 * 37 + 21 = 3240.
    Definition d = Rule(i, std::string(i == 0 ? 21 : 37, 'n'), "email_domain");
    d.EmailDomain = "x.com";
    d.AllowedEmails = emails;
    rules.push_back(std::move(d));
  }
  // 258904 + 3240 is 262144, exactly kMaxLibrarySize, and the limit itself is allowed. One more
  // character in a name makes 262145. With 88 rules the count limit plays no part.
  EXPECT_TRUE(ValidateItems(rules).ok());
  rules[0].Name += "n";
  EXPECT_TRUE(base::Is(ValidateItems(rules), ErrRulesLimit));
}

// A rule without optional settings adds nothing. In the sum, each text contributes its length plus
// a fixed overhead: 2 for "1d" and "1h", 3 for "30s", 7 for "price_1" and 4 for "-120", where the
// sign counts. The two flags have no text and stand as bare constants. The total is 138.
TEST(LibraryTest, SettingsSize) {
  Definition d = Rule(1);
  EXPECT_EQ(settingsSize(d), 0);
  d.RequirePasskey = false;
  d.ApprovalExpiresIn = "1d";
  d.LinkLimits = LinkLimits{.ExpiresIn = "1h", .OneTimeUse = true, .SessionDuration = "30s"};
  d.Payment = Payment{"price_1", -120};
  EXPECT_EQ(settingsSize(d), 16 + (2 + 19) + (2 + 24 + 13) + (3 + 16) + (7 + 4 + 32));
}

TEST(LibraryTest, AccountLibraryValidate) {
  struct Case {
    std::string name;
    AccountLibrary lib;
    bool ok;
  };
  const std::vector<Definition> one = {Rule(1)};
  // The accepted maximum is 2^53 - 1 and the next number is refused. The same row shows that an
  // empty item list is valid, whereas an absent one is not. Each failing row has one defect, and
  // all of them must give the same message.
  const Case cases[] = {
      {"ok", {"acct", 0, one}, true},
      {"max version", {"acct", 9007199254740991, std::vector<Definition>{}}, true},
      {"blank account", {" \t", 1, one}, false},
      {"version -1", {"acct", -1, one}, false},
      {"version 2^53", {"acct", 9007199254740992, one}, false},
      {"no items", {"acct", 1, std::nullopt}, false},
      {"invalid item", {"acct", 1, std::vector<Definition>{BuiltInRules()[1]}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.lib.Validate();
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.Message(), "invalid account access rules response");
    }
  }
}

TEST(LibraryTest, Find) {
  // "Shared" is one id in both lists, "Dup" is two ids under one name, and rule 5 bears rule 1's
  // id as its name. These set up the single match, the ambiguous name and the contest between id
  // and name.
  const std::vector<Definition> local = {Rule(1, "Team"), Rule(2, "Shared"), Rule(3, "Dup")};
  const std::vector<Definition> remote = {Rule(2, "Shared"), Rule(4, "Dup"),
                                          Rule(5, UUID(1))};
  struct Case {
    std::string text;
    std::string want_id;  // empty: error
    // Null means the lookup must succeed with want_id; otherwise it points to the expected error
    // kind.
    const base::Kind* err;
  };
  const Case cases[] = {
      {UUID(4), UUID(4), nullptr},
      {"Team", UUID(1), nullptr},
      {"Shared", UUID(2), nullptr},  // one rule in two lists
      {"Dup", "", &ErrRuleNameAmbiguous},
      {"team", "", &ErrRuleNotFound},
      // An id beats a name found earlier: rule 5 is named like rule 1's id.
      {UUID(1), UUID(1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Find(c.text, local, remote);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->ID, c.want_id);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.err));
    }
  }
  // The id in the later list wins over the name in the earlier one.
  auto by_id = Find(UUID(1), remote, local);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->Name, "Team");
  // Without lists the template passes on an empty array, and the lookup still ends in the ordinary
  // not-found error.
  EXPECT_TRUE(base::Is(Find("x").error(), ErrRuleNotFound));
}

TEST(LibraryTest, NameTaken) {
  // The blanks around "Family" show that stored names are trimmed before comparison, as well as
  // the new one.
  const std::vector<Definition> items = {Rule(1, "Team"), Rule(2, " Family ")};
  struct Case {
    std::string name;
    int id;
    bool taken;
  };
  // Id 9 belongs to no item, so those rows act as a new rule. Id 1 is "Team" itself: it may keep
  // its name but may not take rule 2's. "onc" and "Teams" show that near matches do not count.
  const Case cases[] = {
      {"  ONCE ", 9, true},
      {"Builtin.mine", 9, true},
      {"BUILTIN.", 9, true},
      {"people YOU invite", 9, true},
      {"one-time LINK", 9, true},
      {"team", 9, true},
      {"family", 9, true},
      {"Team", 1, false},  // its own name
      {"Family", 1, true},
      {"Teams", 9, false},
      {"onc", 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameTaken(items, Rule(c.id, c.name)), c.taken);
  }
}

TEST(LibraryTest, SameItem) {
  Definition changed = Rule(1);
  changed.Name = "Changed";
  const std::vector<Definition> a = {Rule(1), Rule(2)};
  const std::vector<Definition> b = {Rule(2), Rule(1), changed};
  EXPECT_TRUE(SameItem(a, b, UUID(1)));  // the first with the id counts
  EXPECT_TRUE(SameItem(a, b, UUID(2)));
  // Neither list has id 7, which counts as equal; an id missing from just one list, as in the last
  // check, does not.
  EXPECT_TRUE(SameItem(a, b, UUID(7)));
  EXPECT_FALSE(SameItem(a, {changed}, UUID(1)));
  EXPECT_FALSE(SameItem(a, {}, UUID(1)));
}

TEST(LibraryTest, Merge) {
  const Definition a = Rule(1), b = Rule(2), c = Rule(3);
  Definition a2 = a;
  a2.Name = "A changed";
  Definition a3 = a;
  a3.Name = "A changed elsewhere";
  struct Case {
    std::string name;
    std::vector<Definition> base, local, remote;
    std::vector<std::string> merged;  // names
    std::vector<std::string> conflicts;
  };
  // A side that left a rule as it was in base yields to the other side's change or deletion. When
  // both changed it differently, the local state stands, even a deletion, and the id is reported.
  // In the order row, remote gives c then a; the local edit a2 takes a's place, and b, known only
  // locally, follows.
  const Case cases[] = {
      {"local change", {a}, {a2}, {a}, {"A changed"}, {}},
      {"remote deletion", {a}, {a}, {}, {}, {}},
      {"local deletion against remote change", {a}, {}, {a2}, {}, {UUID(1)}},
      {"local change against remote deletion", {a}, {a2}, {}, {"A changed"}, {UUID(1)}},
      {"both added", {}, {b}, {c}, {"Rule 3", "Rule 2"}, {}},
      {"remote change", {a}, {a}, {a2}, {"A changed"}, {}},
      {"same change on both sides", {a}, {a2}, {a2}, {"A changed"}, {}},
      {"different changes", {a}, {a2}, {a3}, {"A changed"}, {UUID(1)}},
      {"deleted on both sides", {a, b}, {b}, {b}, {"Rule 2"}, {}},
      {"order: remote, then local, then base", {c, a}, {b, a2, c}, {c, a},
       {"Rule 3", "A changed", "Rule 2"}, {}},
      {"last of a repeated id", {}, {a, a2}, {}, {"A changed"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept to show that merging leaves the caller's local list as it was.
    const std::vector<Definition> local_before = c.local;
    MergeResult got = Merge(c.base, c.local, c.remote);
    std::vector<std::string> names;
    for (const Definition& d : got.Merged) names.push_back(d.Name);
    EXPECT_EQ(names, c.merged);
    EXPECT_EQ(got.Conflicts, c.conflicts);
    EXPECT_TRUE(EqualItems(c.local, local_before));
  }
}

TEST(LibraryTest, SnapshotJSON) {
  Snapshot s;
  s.SchemaVersion = 1;
  s.LocalVersion = 7;
  Definition d;
  // Parsed from JSON rather than built by hand, so that the rule carries the member "new", which
  // Definition has no field for.
  ASSERT_TRUE(d.UnmarshalJSON(R"({"id":"x","name":"a<b","mode":"public", "new": 1})").ok());
  s.Items = {d};
  s.BuiltIns = {BuiltInRules()[0]};
  s.Sync = "synced";
  s.Conflicts = {"x"};
  auto text = s.MarshalJSON();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // The unknown member survives after the known ones, the extra blanks are gone, and "<" is
  // written as an escape.
  EXPECT_EQ(*text,
            R"({"schema_version":1,"local_version":7,)"
            R"("items":[{"id":"x","name":"a\u003cb","mode":"public","new":1}],)"
            R"("built_ins":[{"id":"builtin.public","name":"Anyone with the link","mode":"public"}],)"
            R"("sync":"synced","conflicts":["x"]})");

  // Once edited, a rule holding an unknown member can no longer be written, and that one rule
  // fails the whole snapshot.
  s.Items[0].Name = "changed";
  EXPECT_TRUE(base::Is(s.MarshalJSON().error(), ErrRuleNewerSettings));
}

}  // namespace
}  // namespace cli::accessrules
