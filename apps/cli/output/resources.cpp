// Publishing and resource status: the publish result and its failure documents, the sharing
// state of a tunnel resource and its inspection, the state of any other resource, the resource
// list and the delete confirmation.
#include "apps/cli/api/publish.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/api/sharing.h"
#include "apps/cli/api/client.h"
#include "apps/cli/output/output.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "sdk/zarn/client/consumer_policy.h"

namespace cli::output {
namespace {

// An unset Private counts as not private here, the same as an explicit false. Code that must tell
// "public" from "not said" tests p.Private itself, as the Access row in Publish does.
bool saidPrivate(const api::Published& p) { return p.Private.value_or(false); }

// A consumer policy counts by its mere presence, whatever its mode. Without one, AccessRequests
// has to be both set and true.
bool acceptsRequests(const api::Published& p) { return p.ConsumerAccess || p.AccessRequests.value_or(false); }

// An empty result means there is no address to show: the JSON then omits resource_url and the text
// leaves out the Address row. A public resource gets an empty result even when LinkSiteURL is
// filled. The result is also empty for a private one whose LinkSiteURL is empty, and
// requestGuidance then tells the user to send the CRID instead.
std::string requestAddress(const api::Published& p) {
  return saidPrivate(p) && acceptsRequests(p) ? p.LinkSiteURL : std::string();
}

// With an empty crid the advice still reads as a usable pattern, `zarn delete <CRID>`, so callers
// need not check for a CRID first.
std::string keptPublicText(std::string_view crid) {
  return base::Sprintf(
      "this target was published as public before, and it stays public: anyone who has the CRID can open "
      "it. To make it private, delete it with `zarn delete %s` and publish again; the new resource gets a "
      "new CRID.",
      crid.empty() ? std::string_view("<CRID>") : crid);
}

constexpr std::string_view kOtherSettingsWarning =
    "This item is already shared with other settings, which were kept. Use zarn access configure to change "
    "its access, or delete and publish it again for new link limits.";
constexpr std::string_view kRequestsTurnedOn = "This target was already published. Access requests are now on for it.";

std::string policyText(const sdk::zarn::ConsumerAccessPolicy& p) {
  return base::Sprintf("%s (version %d)", p.Mode, p.Version);
}

// An unset value writes no key at all, so a reader of the JSON can tell false from "not said".
void writeOptionalBool(base::json::Writer& w, std::string_view key, const std::optional<bool>& b) {
  if (b) w.Member(key, *b);
}

// Both sharing and InspectSharing start their documents with these members, so a change here
// alters both. The caller must have opened the object already and closes it afterwards. target_url
// is written even when target is empty, whereas the text tables drop that row.
void writeSharingMembers(base::json::Writer& w, std::string_view target, const api::Sharing& s) {
  w.Member("crid", s.CRID);
  w.Member("resource_id", s.ResourceID);
  w.Member("target_url", target);
  w.Member("desired_state", s.DesiredState);
  w.Member("connection_state", s.ConnectionState);
  w.Member("serving_epoch", s.ServingEpoch);
  writeOptionalTime(w, "created_at", s.CreatedAt);
  writePublisher(w, s.Publisher);
}

}  // namespace

// The key goes out first because WriteTo supplies only the value. Swapping the two calls would
// break the document.
void writeEscapedOmitEmpty(base::json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  escapedJSONString{v}.WriteTo(w);
}

// An empty list is written as [], so the key is always present. A caller that wants it left out
// checks first, as List does for tags.
void writeStringList(base::json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
}

// ResourceStatus passes true, so type and status appear there even as empty strings; List passes
// false and drops them when empty. The other members follow the same rules in both documents.
void writeResourceCore(base::json::Writer& w, const api::ResourceSummary& r, bool typeAndStatusAlways) {
  writeOptionalBool(w, "private", r.Private);
  w.MemberOmitEmpty("crid", r.CRID);
  w.Member("resource_id", r.ResourceID);
  w.MemberOmitEmpty("target_url", r.TargetURL);
  if (typeAndStatusAlways) {
    w.Member("type", r.Type);
    w.Member("status", r.Status);
  } else {
    w.MemberOmitEmpty("type", r.Type);
    w.MemberOmitEmpty("status", r.Status);
  }
}

// Kept apart from writeResourceCore so that List can place its own members, such as desired_state
// and tags, between the two halves.
void writeResourceTail(base::json::Writer& w, const api::ResourceSummary& r) {
  writeOptionalTime(w, "created_at", r.CreatedAt);
  writeOptionalTime(w, "expires_at", r.ExpiresAt);
  writePublisher(w, r.Publisher);
}

// The price is passed in separately because it is held beside the policy, not inside it. A price
// of 0 writes no credits key, and require_passkey appears only when true, so a missing key means
// "free of credits" or "not required".
void writeConsumerAccess(base::json::Writer& w, const sdk::zarn::ConsumerAccessPolicy& p, int64_t credits) {
  w.Key("consumer_access").BeginObject();
  if (p.RequirePasskey) w.Member("require_passkey", true);
  if (credits != 0) w.Member("credits", credits);
  w.Member("mode", p.Mode);
  w.Member("version", p.Version);
  w.MemberOmitEmpty("email_domain", p.EmailDomain);
  w.MemberOmitEmpty("contract_id", p.ContractID);
  if (p.Payment) {
    w.Key("payment").BeginObject();
    w.Member("account_id", p.Payment->AccountID);
    w.Member("price_id", p.Payment->PriceID);
    w.Member("access_seconds", p.Payment->AccessSeconds);
    w.EndObject();
  }
  // Written by hand rather than with writeStringList because an empty list must leave the key out
  // here, not produce [].
  if (!p.AllowedEmails.empty()) {
    w.Key("allowed_emails").BeginArray();
    for (const std::string& e : p.AllowedEmails) w.String(e);
    w.EndArray();
  }
  w.MemberOmitEmpty("approval_expires_in", p.ApprovalExpiresIn);
  w.EndObject();
}

// ---------------------------------------------------------------------------------------------
// Publish

base::Error Printer::Publish(const api::Published& p) const {
  // Issued before the output mode is looked at, so JSON and quiet runs reach this warning as well
  // as the table.
  if (p.OtherSettings) Warnf("%s", kOtherSettingsWarning);
  bool found = p.FoundExisting.value_or(false);
  // The JSON document and the quiet lines carry no prose, so the explanation is sent as a warning
  // or note; the table prints its own version after the rows. At most one message is chosen, the
  // most important first: a result that is both KeptPublic and FoundExisting yields only the
  // kept-public warning.
  if (json() || quiet) {
    if (p.KeptPublic) {
      Warnf("%s", keptPublicText(p.CRID));
    } else if (p.AccessRequestsTurnedOn) {
      Notef("%s", kRequestsTurnedOn);
    } else if (found) {
      Notef("This target was already published; showing the existing resource.");
    }
  }
  std::string address = requestAddress(p);
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.MemberOmitEmpty("terms_notice", TermsNotice);
      if (p.ConsumerAccess) writeConsumerAccess(w, *p.ConsumerAccess, p.CreditPrice);
      writeOptionalBool(w, "private", p.Private);
      // This key appears only when true, unlike private, access_requests and found_existing, which
      // appear whenever they are set, even to false.
      if (p.KeptPublic) w.Member("kept_public", true);
      writeOptionalBool(w, "access_requests", p.AccessRequests);
      writeEscapedOmitEmpty(w, "name", p.Name);
      w.MemberOmitEmpty("resource_url", address);
      w.MemberOmitEmpty("crid", p.CRID);
      w.Member("resource_id", p.ResourceID);
      w.Member("target_url", p.TargetURL);
      w.MemberOmitEmpty("status", p.Status);
      writeOptionalTime(w, "created_at", p.CreatedAt);
      writeOptionalTime(w, "expires_at", p.ExpiresAt);
      writeOptionalBool(w, "found_existing", p.FoundExisting);
      writePublisher(w, p.Publisher);
      if (p.LimitedLink) {
        w.Key("link").BeginObject();
        w.Member("zarn", p.LimitedLink->ZARN);
        writeOptionalTime(w, "expires_at", p.LimitedLink->ExpiresAt);
        if (p.LimitedLink->SingleUse) w.Member("single_use", true);
        w.EndObject();
      }
      // With a link present the key is always written, so the reader gets an explicit false when
      // the settings match. Without a link it appears only when true.
      if (p.OtherSettings || p.LimitedLink) w.Member("settings_differ", p.OtherSettings);
      w.MemberOmitEmpty("origin_header_name", p.OriginHeaderName);
      w.EndObject();
    });
  }
  // Scripts can read this by position: line one is the CRID, and line two, present only when a
  // link was made, is its ZARN.
  if (quiet) {
    errWriter w(out);
    w.printf("%s\n", p.CRID);
    if (p.LimitedLink) w.printf("%s\n", p.LimitedLink->ZARN);
    return w.flush();
  }

  {
    // The heading has its own writer on out and is flushed before the rows start, which keeps it
    // above them and outside the column alignment.
    errWriter head(out);
    head.printf("%s\n\n", green(found ? "Already published" : "Published"));
    if (base::Error e = head.flush()) return e;
  }
  // Each row is a label, a tab and a value; the aligner sits between this writer and out and lines
  // the values up. The rows must be flushed before the closing text is written straight to out, or
  // the order could change.
  aligner a(out);
  errWriter rows(&a);
  if (!p.Name.empty()) rows.printf("  App name:\t%s\n", previewText(p.Name));
  rows.printf("  Target:\t%s\n", p.TargetURL);
  // No Access row is printed when Private is unset, since neither claim could be made. When it is
  // true, a consumer policy changes the wording, because then the policy decides who gets in
  // rather than a list of allowed people.
  if (p.Private) {
    std::string access;
    if (!*p.Private) {
      access = "public " + dash() + " anyone who has the CRID can open it";
    } else if (p.ConsumerAccess) {
      access = "private " + dash() + " consumers must meet the publisher's access policy";
    } else {
      access = "private " + dash() + " only you and the people you allow can open it";
    }
    rows.printf("  Access:\t%s\n", access);
  }
  if (p.CreditPrice > 0) rows.printf("  Credit price:\t%d per hour\n", p.CreditPrice);
  // The address gets a row only together with a policy. Without a policy it is shown further down
  // by requestGuidance, so it is not printed twice.
  if (p.ConsumerAccess) {
    rows.printf("  Policy:\t%s\n", policyText(*p.ConsumerAccess));
    if (!address.empty()) rows.printf("  Address:\t%s\n", address);
  }
  if (!p.OriginHeaderName.empty()) rows.printf("  Origin header:\t%s\n", p.OriginHeaderName);
  if (!p.Status.empty()) rows.printf("  Status:\t%s\n", p.Status);
  if (p.CreatedAt) rows.printf("  Created:\t%s\n", relativeTime(*p.CreatedAt));
  if (p.ExpiresAt) rows.printf("  Expires:\t%s\n", formatExpiry(*p.ExpiresAt));
  if (p.LimitedLink) {
    rows.printf("  Link:\t%s\n", p.LimitedLink->ZARN);
    // This time is a plain value rather than an optional, so zero is what marks "no expiry" and
    // has to be tested before formatting.
    if (!p.LimitedLink->ExpiresAt.IsZero()) rows.printf("  Link expires:\t%s\n", formatExpiry(p.LimitedLink->ExpiresAt));
  }
  if (base::Error e = rows.flush()) return e;

  errWriter w(out);
  // A target that was already published gets no rename hint, even when it has a name.
  if (!p.Name.empty() && !found) {
    w.printf("\nTo rename this app, run zarn preview set %s --name \"New name\".\n", p.CRID);
  }
  // Same order of importance as the notes for JSON and quiet output. The kept-public text needs no
  // CRID check because it has its own placeholder; the other two messages are skipped when the
  // CRID is empty.
  if (p.KeptPublic) {
    w.printf("\n%s %s\n", style("1;33", "Warning:"), keptPublicText(p.CRID));
  } else if (p.AccessRequestsTurnedOn && !p.CRID.empty()) {
    w.printf("\n%s\n", dim(kRequestsTurnedOn));
  } else if (found && !p.CRID.empty()) {
    w.printf("\n%s\n", dim("This URL already has an active resource, so its existing CRID is shown. Delete it first to "
                           "publish the URL as a new resource."));
  }
  // Resources with a consumer policy are left out here even though requestAddress accepts them;
  // their address is already in the rows. The address may still be empty at this point, which
  // requestGuidance handles.
  if (!p.ConsumerAccess && p.AccessRequests.value_or(false) && saidPrivate(p) && !p.CRID.empty()) {
    w.write("\n");
    requestGuidance(w, p.CRID, address);
  }
  // Flushed here so that this text comes before anything written by WorksOnce and by the last
  // writer. WorksOnce receives a null pointer when no link was made, so it has to accept one.
  if (base::Error e = w.flush()) return e;
  if (base::Error e = WorksOnce(p.LimitedLink.get())) return e;
  errWriter tail(out);
  tail.printf("\n%s %s\n", bold("CRID:"), p.CRID);
  return tail.flush();
}

// Writes a document only in JSON mode and otherwise returns success without output. The returned
// error concerns the writing alone, not the publish failure, which travels in the "error" member.
// The CRID and resource ID are included so that a script can find the resource that already
// exists.
base::Error Printer::publishFailure(const api::Published& p, std::string_view code) const {
  if (!json()) return {};
  return writeJSON([&](base::json::Writer& w) {
    w.BeginObject();
    w.Member("crid", p.CRID);
    w.Member("resource_id", p.ResourceID);
    w.Member("error", code);
    writeOptionalBool(w, "private", p.Private);
    writeOptionalBool(w, "found_existing", p.FoundExisting);
    w.Member("settings_differ", p.OtherSettings);
    w.EndObject();
  });
}

// Outside JSON mode, quiet included, the user gets a warning with the command to check the
// resource, since a blind retry would meet one that already exists.
base::Error Printer::PublishSetupFailure(const api::Published& p) const {
  if (!json()) {
    Warnf("The resource exists. Check it with `zarn status %s` before retrying.", p.CRID);
    return {};
  }
  return publishFailure(p, "publication_setup_failed");
}

// Outside JSON mode this prints nothing, because publishFailure returns at once.
base::Error Printer::PublishLinkFailure(const api::Published& p) const {
  return publishFailure(p, "link_creation_failed");
}

// Writes into the caller's writer and leaves the flush to the caller. Whether an address is given
// decides the wording throughout, but the approve command always takes the CRID, even when people
// are sent the address.
void Printer::requestGuidance(errWriter& w, std::string_view crid, std::string_view address) const {
  bool known = !address.empty();
  if (known) {
    w.write("People can ask you for access to this resource. Send them this address:\n\n");
  } else {
    w.write(
        "People can ask you for access to this resource. This install does not know the web address where a "
        "CRID is opened for its deployment, so send them the CRID itself:\n\n");
  }
  w.printf("  %s\n\n", known ? address : crid);
  if (known) {
    w.write("They ask for access there and get a six-digit code to give you. Approve a code with:\n\n");
  } else {
    w.write(
        "Where they open it, they ask for access and get a six-digit code to give you. Approve a code with:\n\n");
  }
  w.printf("  zarn approve %s <code>\n\n", crid);
  w.write(
      "Approve a code only when the person you mean to let in gave it to you themselves, in a way you know it "
      "is them.\n\n");
  // The verb is part of the inserted phrase so that the sentence agrees in both cases: "The
  // address and the CRID are safe" or "The CRID is safe".
  w.printf("%s safe to send to anyone: a private resource opens only for you and the people you allow.\n",
           known ? "The address and the CRID are" : "The CRID is");
}

// ---------------------------------------------------------------------------------------------
// Sharing state

base::Error Printer::sharing(std::string_view target, const api::Sharing& s, bool withPublisher) const {
  // withPublisher affects only the text table. The JSON carries the publisher and creation time
  // for both callers, so SharingStatus and Sharing give the same document.
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      writeSharingMembers(w, target, s);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(s.CRID + "\n");
  aligner a(out);
  errWriter w(&a);
  w.printf("CRID:\t%s\n", s.CRID);
  if (!target.empty()) w.printf("Target:\t%s\n", target);
  w.printf("Desired:\t%s\n", s.DesiredState);
  w.printf("Observed:\t%s\n", s.ConnectionState);
  w.printf("Serving epoch:\t%d\n", s.ServingEpoch);
  if (withPublisher) publisherRows(w, s.Publisher.Name, s.Publisher.Verified, s.CreatedAt);
  return w.flush();
}

base::Error Printer::SharingStatus(std::string_view target, const api::Sharing& s) const {
  return sharing(target, s, true);
}

base::Error Printer::Sharing(std::string_view target, const api::Sharing& s) const { return sharing(target, s, false); }

// Adds its rows to a table the caller is still building, so it must be called before that writer
// is flushed. The Created row is dropped when createdText returns an empty string.
void Printer::publisherRows(errWriter& w, std::string_view name, bool verified,
                            const std::optional<base::Time>& created) const {
  w.printf("Publisher:\t%s\n", publisherStatus(name, verified));
  if (std::string text = createdText(created); !text.empty()) w.printf("Created:\t%s\n", text);
}

base::Error Printer::InspectSharing(const SharingInspection* in) const {
  // Both pointers are checked before anything is written, so an incomplete inspection gives an
  // error and no partial output.
  if (in == nullptr || in->Sharing == nullptr) return base::NewError("Zarn sharing inspection is incomplete");
  const api::Sharing& s = *in->Sharing;
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      writeSharingMembers(w, in->Target, s);
      w.Member("daemon_state", in->DaemonState);
      writeOptionalTime(w, "last_transition", in->LastTransition);
      w.MemberOmitEmpty("failure_category", in->FailureCategory);
      w.MemberOmitEmpty("failure_code", in->FailureCode);
      // Written even when 0, whereas the text table shows the attempt only once it is above 0.
      w.Member("retry_attempt", in->RetryAttempt);
      writeOptionalTime(w, "next_retry_at", in->NextRetryAt);
      w.Member("local_target_health", in->TargetHealth);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(s.CRID + "\n");
  aligner a(out);
  errWriter w(&a);
  w.printf("CRID:\t%s\n", s.CRID);
  if (!in->Target.empty()) w.printf("Target:\t%s\n", in->Target);
  w.printf("Desired:\t%s\n", s.DesiredState);
  w.printf("Observed:\t%s\n", s.ConnectionState);
  w.printf("Serving epoch:\t%d\n", s.ServingEpoch);
  publisherRows(w, s.Publisher.Name, s.Publisher.Verified, s.CreatedAt);
  w.printf("Daemon:\t%s\n", in->DaemonState);
  w.printf("Local target:\t%s\n", in->TargetHealth);
  // Transition and retry times are printed as full RFC 3339 timestamps, not as relative times, so
  // they can be compared with each other exactly.
  if (in->LastTransition) w.printf("Last transition:\t%s\n", in->LastTransition->FormatRFC3339());
  if (!in->FailureCategory.empty()) w.printf("Failure category:\t%s\n", in->FailureCategory);
  if (!in->FailureCode.empty()) w.printf("Failure code:\t%s\n", in->FailureCode);
  if (in->RetryAttempt > 0) w.printf("Retry attempt:\t%d\n", in->RetryAttempt);
  if (in->NextRetryAt) w.printf("Next retry:\t%s\n", in->NextRetryAt->FormatRFC3339());
  return w.flush();
}

// ---------------------------------------------------------------------------------------------
// Resources

base::Error Printer::ResourceStatus(const api::ResourceSummary& r) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      writeOptionalBool(w, "signed_identity", r.SignedIdentity);
      if (r.ConsumerAccess) writeConsumerAccess(w, *r.ConsumerAccess, r.CreditPrice);
      writeStringList(w, "allowed_device_keys", r.AllowedDeviceKeys);
      // Passing true keeps type and status in the document even when they are empty, so a reader
      // can rely on both keys.
      writeResourceCore(w, r, true);
      writeResourceTail(w, r);
      w.MemberOmitEmpty("origin_header_name", r.OriginHeaderName);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(r.CRID + "\n");
  aligner a(out);
  errWriter w(&a);
  // Passing false leaves out the access request and approved people rows.
  resourceStatusRows(w, r, false);
  return w.flush();
}

// Only adds rows; the caller owns the aligner and the flush. withGrants adds two rows, access
// requests and approved people, and the first of them also needs AccessRequests to be set.
void Printer::resourceStatusRows(errWriter& w, const api::ResourceSummary& r, bool withGrants) const {
  auto boolText = [](bool b) { return b ? "true" : "false"; };
  w.printf("CRID:\t%s\n", r.CRID);
  if (!r.TargetURL.empty()) w.printf("Target:\t%s\n", r.TargetURL);
  w.printf("Type:\t%s\n", r.Type);
  w.printf("Status:\t%s\n", r.Status);
  if (r.SignedIdentity) w.printf("Signed identity:\t%s\n", boolText(*r.SignedIdentity));
  if (r.Private) w.printf("Private:\t%s\n", boolText(*r.Private));
  if (r.CreditPrice > 0) w.printf("Credit price:\t%d per hour\n", r.CreditPrice);
  if (r.ConsumerAccess) w.printf("Policy:\t%s\n", policyText(*r.ConsumerAccess));
  if (!r.OriginHeaderName.empty()) w.printf("Origin header:\t%s\n", r.OriginHeaderName);
  if (withGrants && r.AccessRequests) w.printf("Access requests:\t%s\n", *r.AccessRequests ? "on" : "off");
  // The brackets make an empty list visible: keys a and b print as [a b], and no keys print as [].
  w.printf("Allowed device keys:\t[%s]\n", base::Join(std::span<const std::string>(r.AllowedDeviceKeys), " "));
  if (withGrants) {
    // Three cases are kept apart: an unset list stays "not said", an empty one becomes "none", and
    // three entries become "3". Merging the first two would turn missing knowledge into a claim
    // that nobody is approved.
    std::string people = "not said";
    if (r.AllowedPasskeys) {
      people = r.AllowedPasskeys->empty() ? "none" : std::to_string(r.AllowedPasskeys->size());
    }
    w.printf("Approved people:\t%s\n", people);
  }
  publisherRows(w, r.Publisher.Name, r.Publisher.Verified, r.CreatedAt);
  if (r.ExpiresAt) w.printf("Expires:\t%s\n", formatExpiry(*r.ExpiresAt));
}

// Without a cursor there is no command to suggest, so only the fact that more results exist is
// reported.
void Printer::notefMore(std::string_view cursor) const {
  if (cursor.empty()) {
    Notef("More results available.");
  } else {
    Notef("More results available: repeat the command with the same filters and add --cursor %s", cursor);
  }
}

base::Error Printer::List(const api::ResourcePage& page) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Key("resources").BeginArray();
      for (const api::ResourceSummary& r : page.Items) {
        w.BeginObject();
        if (r.ConsumerAccess) writeConsumerAccess(w, *r.ConsumerAccess, r.CreditPrice);
        writeStringList(w, "allowed_device_keys", r.AllowedDeviceKeys);
        writeResourceCore(w, r, false);
        w.MemberOmitEmpty("desired_state", r.DesiredState);
        // Written for tunnels even when it is 0, and left out for other types, so the key's
        // presence does not depend on the value.
        if (r.Type == "tunnel") w.Member("serving_epoch", r.ServingEpoch);
        w.MemberOmitEmpty("description", r.Description);
        if (!r.Tags.empty()) writeStringList(w, "tags", r.Tags);
        writeResourceTail(w, r);
        w.EndObject();
      }
      w.EndArray();
      w.Member("has_more", page.HasMore);
      w.MemberOmitEmpty("next_cursor", page.NextCursor);
      w.EndObject();
    });
  }
  // Quiet output is only the CRIDs of this page, one per line; it returns before the note about
  // further results.
  if (quiet) {
    errWriter w(out);
    for (const api::ResourceSummary& r : page.Items) w.printf("%s\n", r.CRID);
    return w.flush();
  }
  // A page can be empty while more results follow, and then "No resources found." would be wrong,
  // so HasMore is checked first. No table header is printed in either case.
  if (page.Items.empty()) {
    if (page.HasMore) {
      notefMore(page.NextCursor);
    } else {
      Notef("No resources found.");
    }
    return {};
  }
  // The header is the first line written, so every item is scanned beforehand to learn whether a
  // POLICY column is needed. One item with a policy is enough to add the column for all rows.
  bool policies = false;
  for (const api::ResourceSummary& r : page.Items) policies = policies || r.ConsumerAccess.has_value();
  aligner a(out);
  errWriter w(&a);
  w.printf("CRID\tTARGET\tDESIRED\tOBSERVED\tCREATED\tEXPIRES\tPRIVATE%s\n", policies ? "\tPOLICY" : "");
  for (const api::ResourceSummary& r : page.Items) {
    bool tunnel = r.Type == "tunnel";
    // For a tunnel, an empty desired state reads "unknown" and the observed column is always
    // "unknown", whatever Status holds. Other types have no desired state and show Status as
    // observed. With Status "active" and an empty DesiredState, a tunnel prints unknown and
    // unknown, and another type prints - and active.
    std::string desired = tunnel ? (r.DesiredState.empty() ? "unknown" : r.DesiredState) : "-";
    std::string observed = tunnel ? "unknown" : r.Status;
    std::string created = r.CreatedAt ? relativeTime(*r.CreatedAt) : "-";
    std::string priv = r.Private ? (*r.Private ? "true" : "false") : "-";
    // The row is left without a line end so that the policy cell can follow. That cell must be
    // written exactly when the header has the column, with "-" for items without a policy, or the
    // columns would no longer match.
    w.printf("%s\t%s\t%s\t%s\t%s\t%s\t%s", r.CRID, r.TargetURL, desired, observed, created, listExpires(r.ExpiresAt),
             priv);
    if (policies) w.printf("\t%s", r.ConsumerAccess ? policyText(*r.ConsumerAccess) : std::string("-"));
    w.write("\n");
  }
  // The table is flushed before the note so that the note follows the complete list, and a failed
  // write returns without it.
  if (base::Error e = w.flush()) return e;
  if (page.HasMore) notefMore(page.NextCursor);
  return {};
}

// JSON reports deleted as true even when the resource was gone beforehand; already_gone is what
// tells the two cases apart, and it is absent for a real deletion.
base::Error Printer::Delete(std::string_view id, bool alreadyGone) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Member("id", id);
      w.Member("deleted", true);
      if (alreadyGone) w.Member("already_gone", true);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(std::string(id) + "\n");
  // The plain confirmation goes to err, which leaves out empty in this mode. Nothing is printed
  // for a resource that was already gone, and a missing err stream counts as success.
  if (alreadyGone || err == nullptr) return {};
  return err->Write(base::Sprintf("Deleted %s.\n", id));
}

}  // namespace cli::output
