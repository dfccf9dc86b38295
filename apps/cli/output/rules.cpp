// Saved access rules: the list, one rule, the one-line summary, the capabilities document and
// the texts that name the access modes.
#include "apps/cli/accessrules/library.h"
#include "apps/cli/output/output.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace cli::output {
namespace {

// The string views point at literals in a constexpr table, so nothing here owns or frees text.
struct modeText {
  std::string_view mode, label, description;
};

// Array order is visible to users: AccessModeChoices and AccessModeHelp both walk it from first to
// last. kCapabilityModes repeats these mode ids by hand, so a new mode has to be added to both.
constexpr modeText kModes[] = {
    {"public", "Anyone with the link", "Anyone who gets the link can open it."},
    {"invite_only", "People you invite", "Only the email addresses you add can open it."},
    {"review", "People you approve", "They confirm their email and ask. You approve each person."},
    {"email_capture", "Anyone with a verified email", "Anyone can open it after confirming their email."},
    {"email_domain", "Work or school email", "Only people with an email at your domain can open it."},
    {"keys", "Devices you approve",
     "No email needed. They send you their passkey\u2019s details, and you approve it."},
    {"contract", "Custom access", "Your app or service decides who gets in."},
};

// An entry whose id is empty is left out of quiet output, which prints ids alone, but still shows
// in the full listing.
struct defaultRule {
  std::string_view id, label, description;
};

constexpr defaultRule kDefaultRules[] = {
    {"once", "One-time link", "The first person to open it gets in. Then it\u2019s used up."},
    {"builtin.invite_only", "People you invite", "Only the email addresses you add can open it."},
    {"builtin.review", "People you approve", "They confirm their email and ask. You approve each person."},
    {"", "People who pay", "They pay your price, then it opens for them."},
};

// The same seven ids as kModes in an order of their own, which is the order of the "modes" array
// in the capabilities document.
constexpr std::string_view kCapabilityModes[] = {"public",       "keys",   "invite_only", "email_capture",
                                                 "email_domain", "review", "contract"};

// text padded with spaces to width runes.
std::string pad(std::string_view text, size_t width) {
  std::string s(text);
  size_t n = base::unicode::RuneCount(text);
  // Longer text is returned whole, never cut. The test also keeps the unsigned subtraction from
  // wrapping. "public" padded to 15 gains 9 spaces.
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string ruleLine(const accessrules::Definition& rule) {
  return base::Sprintf("%s  %q  %s", rule.ID, rule.Name, AccessRuleSummary(rule));
}

}  // namespace

// Picks the largest unit that divides the duration exactly, so nothing is rounded: "5400s" is not
// a whole number of hours and becomes "90 minutes". Text that does not parse comes back unchanged.
std::string ruleDuration(std::string_view text) {
  base::Result<base::Duration> d = accessrules::ParseDuration(text);
  if (!d) return std::string(text);
  struct unit {
    base::Duration size;
    std::string_view name;
  };
  const unit units[] = {{base::kHour * 24, "day"}, {base::kHour, "hour"}, {base::kMinute, "minute"},
                        {base::kSecond, "second"}};
  for (const unit& u : units) {
    // Zero is a multiple of every unit, so without the size comparison it would print as "0 days".
    // Zero, and values that are not whole seconds, fall through to String().
    if (*d >= u.size && d->Nanoseconds() % u.size.Nanoseconds() == 0) {
      int64_t n = *d / u.size;
      return base::Sprintf("%d %s%s", n, u.name, n == 1 ? "" : "s");
    }
  }
  return d->String();
}

std::string AccessRuleSummary(const accessrules::Definition& rule) {
  std::vector<std::string> parts;
  // Stays in place when the rule's mode matches no entry in kModes.
  std::string first = "Unavailable";
  for (const modeText& m : kModes) {
    if (m.mode == rule.Mode) first = std::string(m.label);
  }
  // The domain replaces the general label. One allowed email adds ", plus 1 other person" and two
  // add ", plus 2 other people".
  if (rule.Mode == "email_domain" && !rule.EmailDomain.empty()) {
    first = "People at " + rule.EmailDomain;
    if (size_t n = rule.AllowedEmails.size(); n > 0) {
      first += base::Sprintf(", plus %d other %s", n, n == 1 ? "person" : "people");
    }
  }
  parts.push_back(first);
  if (rule.LinkLimits) {
    parts.push_back("links expire in " + ruleDuration(rule.LinkLimits->ExpiresIn));
    if (rule.LinkLimits->OneTimeUse.value_or(false)) parts.push_back("only the first person");
    if (rule.LinkLimits->SessionDuration) {
      parts.push_back("stays open for " + ruleDuration(*rule.LinkLimits->SessionDuration));
    }
  }
  if (rule.Payment) {
    // Payment overwrites the first part, so the mode's label, domain and extra people are dropped,
    // while link limits already added stay. This relies on the first part having been pushed
    // above.
    parts.front() = "People who pay";
    if (rule.Payment->AccessSeconds > 0) {
      // The "s" turns the count into text ruleDuration can parse: 604800 becomes "604800s" and
      // then "7 days".
      parts.push_back("access lasts " + ruleDuration(std::to_string(rule.Payment->AccessSeconds) + "s"));
    }
  }
  // A set expiry is shown whatever the mode. Without one, only the two modes that rest on approval
  // say that approvals last.
  if (rule.ApprovalExpiresIn) {
    parts.push_back("approvals last " + ruleDuration(*rule.ApprovalExpiresIn));
  } else if (rule.Mode == "review" || rule.Mode == "keys") {
    parts.push_back("approvals until you remove them");
  }
  if (rule.RequirePasskey.value_or(false)) parts.push_back("passkey required");
  return base::Join(std::span<const std::string>(parts), " \u00b7 ");
}

std::string AccessModeChoices() {
  std::string s;
  constexpr size_t n = std::size(kModes);
  for (size_t i = 0; i < n; ++i) {
    // The last separator is " or " with no comma, so the list ends "keys or contract".
    if (i > 0) s += i + 1 == n ? " or " : ", ";
    s += kModes[i].mode;
  }
  return s;
}

std::string AccessModeHelp() {
  std::vector<std::string> lines;
  // The longest mode, "email_capture", has 13 characters, so 15 leaves at least two spaces before
  // the description. A mode of 15 or more would run into it.
  for (const modeText& m : kModes) lines.push_back("  " + pad(m.mode, 15) + std::string(m.description));
  return base::Join(std::span<const std::string>(lines), "\n");
}

base::Error Printer::AccessRuleCapabilities() const {
  return writeJSON([&](base::json::Writer& w) {
    w.BeginObject();
    w.Member("schema_version", 1);
    w.Key("modes").BeginArray();
    for (std::string_view m : kCapabilityModes) w.String(m);
    w.EndArray();
    w.EndObject();
  });
}

base::Error Printer::AccessRules(const accessrules::Snapshot& snapshot) const {
  // JSON is tested before quiet, so it wins when both are set.
  if (json()) {
    base::Error failed;
    base::Error e = writeJSONWith([&](base::json::Writer& w) { failed = snapshot.WriteJSON(w); }, false);
    // The callback returns nothing, so the snapshot's own error is carried out through failed and
    // reported ahead of the writer's.
    return failed ? failed : e;
  }
  errWriter w(out);
  if (quiet) {
    for (const defaultRule& d : kDefaultRules) {
      if (!d.id.empty()) w.printf("%s\n", d.id);
    }
    for (const accessrules::Definition& rule : snapshot.Items) w.printf("%s\n", rule.ID);
    return w.flush();
  }
  w.write("Default access rules\n");
  for (const defaultRule& d : kDefaultRules) w.printf("  %s%s\n", pad(d.label, 23), d.description);
  w.write("\nYour rules\n");
  if (snapshot.Items.empty()) w.write("  None yet. Create one with zarn rules create.\n");
  for (const accessrules::Definition& rule : snapshot.Items) w.printf("  %s\n", ruleLine(rule));
  w.printf("\nVersion: %d\nSync: %s\n", snapshot.LocalVersion, snapshot.Sync);
  if (!snapshot.Conflicts.empty()) {
    w.printf("Conflicts: %s (keep one with zarn rules resolve <rule> --use local or --use account)\n",
             base::Join(std::span<const std::string>(snapshot.Conflicts), ", "));
  }
  // The results of the single writes are not looked at, so the error reaches the caller only
  // through flush().
  return w.flush();
}

base::Error Printer::AccessRule(const accessrules::Definition& rule) const {
  if (json()) {
    // The rule is marshalled first, so a failure returns before writeJSON is called.
    base::Result<std::string> doc = rule.MarshalJSON();
    if (!doc) return doc.error();
    return writeJSON([&](base::json::Writer& w) { w.Raw(*doc, base::json::RawForm::kCompact); });
  }
  if (quiet) return out->Write(rule.ID + "\n");
  return out->Write(ruleLine(rule) + "\n");
}

}  // namespace cli::output
