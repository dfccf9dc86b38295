// Access requests, approvals and denials, the approved people of a resource, the report of a
// removal that stopped part-way, and the results of consumer access actions.
#include "apps/cli/api/access_requests.h"
#include "apps/cli/api/consumer_management.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/output/output.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "sdk/zarn/client/consumer_access.h"
#include "sdk/zarn/client/consumer_policy.h"

namespace cli::output {
namespace {

// Goes into the JSON of an approval only; the terminal form puts "(typed by them, not checked)"
// beside the name instead.
constexpr std::string_view kNameNote = "The name was typed by the person who asked. Nobody checked it.";

// The crid lands inside the command the reader is told to run. A listing over all resources has no
// single one to name and passes the literal "<CRID>" as a placeholder.
std::string approvalRule(std::string_view crid) {
  return base::Sprintf(
      "To let one of these people in, ask them for the six-digit code on their screen and run `zarn approve %s "
      "<code>`; a name can be typed by anyone, and a code shows only that it came from the screen that asked, "
      "so approve a code only when the person you mean to let in gave it to you themselves, in a way you know "
      "it is them (in person, on a call, or in a conversation you already have with them).",
      crid);
}

// The advice differs because the way to see the rest differs: a listing over all resources can be
// narrowed to one, while a listing for one resource can't be narrowed further and shows more only
// as requests leave it.
std::string mayBeMore(bool allResources) {
  if (allResources) {
    return "There may be more requests than are shown here. To see all the requests for one resource, run "
           "`zarn requests <CRID>`.";
  }
  return "There may be more requests for this resource than are shown here. A request leaves the list when it "
         "is approved, denied or expired; run this command again to see the rest.";
}

// name, name_verified, device_id, approved_at: the members every approved person shares.
void writePersonMembers(base::json::Writer& w, const api::AllowedPasskey& p) {
  // The name is free text typed by the requester, so it takes the escaping writer, unlike the
  // device id below.
  writeEscapedOmitEmpty(w, "name", p.Name);
  // A constant, written even when there is no name, so that a consumer of the JSON never takes a
  // name for a checked identity.
  w.Member("name_verified", false);
  w.Member("device_id", p.DeviceID);
  writeOptionalTime(w, "approved_at", p.ApprovedAt);
}

void writeInvitation(base::json::Writer& w, const sdk::zarn::ConsumerInvitation& in) {
  w.BeginObject();
  w.Member("id", in.ID);
  w.Member("email", in.Email);
  w.Member("status", in.Status);
  w.Member("delivery", in.Delivery);
  w.Member("version", in.Version);
  // The expiry of an invitation is a plain time whose zero value stands for none, so it is tested
  // with IsZero; a grant holds an optional time and goes through writeOptionalTime.
  if (!in.ExpiresAt.IsZero()) w.Key("expires_at").Time(in.ExpiresAt);
  w.MemberOmitEmpty("session_cleanup", in.SessionCleanup);
  w.EndObject();
}

void writeGrant(base::json::Writer& w, const sdk::zarn::ConsumerGrant& g) {
  w.BeginObject();
  w.Member("id", g.ID);
  w.Member("status", g.Status);
  w.Member("version", g.Version);
  w.MemberOmitEmpty("credential_kind", g.CredentialKind);
  w.MemberOmitEmpty("credential_id", g.CredentialID);
  w.MemberOmitEmpty("credential_public_key_b64", g.CredentialPublicKey);
  w.MemberOmitEmpty("email", g.Email);
  writeOptionalTime(w, "email_verified_at", g.EmailVerifiedAt);
  writeOptionalTime(w, "expires_at", g.ExpiresAt);
  w.MemberOmitEmpty("entitlement_id", g.EntitlementID);
  w.MemberOmitEmpty("session_cleanup", g.SessionCleanup);
  w.EndObject();
}

}  // namespace

namespace {
// Gives the name column a value even for a request without a name. A name that was given passes
// through the printer's publisherName before it reaches the terminal.
std::string requesterName(const Printer& p, std::string_view name) {
  return name.empty() ? std::string("no name given") : p.publisherName(name);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Access requests

base::Error Printer::AccessRequests(const api::AccessRequestList* list, std::string_view crid) const {
  // A missing list is an error and not an empty result; otherwise a listing that failed could read
  // as "No pending access requests". An empty crid selects the listing over all resources.
  if (list == nullptr) return base::NewError("Zarn access-request listing is incomplete");
  bool all = crid.empty();
  std::string rule = approvalRule(all ? std::string_view("<CRID>") : crid);
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Key("requests").BeginArray();
      for (const api::AccessRequest& r : list->Requests) {
        w.BeginObject();
        writeEscapedOmitEmpty(w, "name", r.Name);
        w.Member("name_verified", false);
        w.Member("device_id", r.DeviceID);
        writeOptionalTime(w, "requested_at", r.RequestedAt);
        writeOptionalTime(w, "expires_at", r.ExpiresAt);
        w.Member("crid", r.CRID);
        w.EndObject();
      }
      w.EndArray();
      w.Member("approval_rule", rule);
      w.Member("has_more", list->HasMore);
      w.EndObject();
    });
  }
  // One request per line. Over all resources the CRID comes first, as "<crid> <device id>",
  // because the device id alone would not tell which resource was asked for. The hint about
  // further requests goes through Notef and not through the row writer, so the rows hold nothing
  // but ids.
  if (quiet) {
    errWriter w(out);
    for (const api::AccessRequest& r : list->Requests) {
      if (all) {
        w.printf("%s %s\n", r.CRID, r.DeviceID);
      } else {
        w.printf("%s\n", r.DeviceID);
      }
    }
    if (base::Error e = w.flush()) return e;
    if (list->HasMore) Notef("%s", mayBeMore(all));
    return {};
  }
  if (list->Requests.empty()) {
    // An empty page with HasMore set does not mean that nothing is pending, so it must not print
    // the "No pending" sentence.
    if (list->HasMore) {
      Notef("%s", mayBeMore(all));
    } else {
      Notef("%s", all ? "No pending access requests." : "No pending access requests for this resource.");
    }
    return {};
  }
  // Rows are written with tabs into the aligner, which lays out the columns. It has to be flushed
  // before the second writer below sends the closing text straight to out, or that text could come
  // ahead of the table.
  aligner a(out);
  errWriter rows(&a);
  rows.printf("NAME\tDEVICE ID\tREQUESTED\tEXPIRES%s\n", all ? "\tCRID" : "");
  for (const api::AccessRequest& r : list->Requests) {
    rows.printf("%s\t%s\t%s\t%s", requesterName(*this, r.Name), r.DeviceID,
                r.RequestedAt ? relativeTime(*r.RequestedAt) : std::string("-"),
                r.ExpiresAt ? expiresIn(*r.ExpiresAt) : std::string("-"));
    // The header adds its CRID column under the same condition; the two must change together or
    // the columns no longer match.
    if (all) rows.printf("\t%s", r.CRID);
    rows.write("\n");
  }
  if (base::Error e = rows.flush()) return e;
  errWriter w(out);
  if (list->HasMore) w.printf("\n%s\n", mayBeMore(all));
  w.printf("\n%s\n", rule);
  return w.flush();
}

base::Error Printer::AccessRequestsSetting(const api::ResourceSummary* r, std::string_view address) const {
  if (r == nullptr || !r->AccessRequests) return base::NewError("Zarn access-request setting is incomplete");
  bool on = *r->AccessRequests;
  // Privacy that is not known counts as not private: an absent value becomes false and ends in the
  // error. With access requests off, privacy is not looked at.
  if (on && !r->Private.value_or(false)) {
    return base::NewError("Zarn access requests are on for a resource that is not known to be private");
  }
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Member("crid", r->CRID);
      w.Member("access_requests", on);
      if (on) w.MemberOmitEmpty("resource_url", address);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(r->CRID + "\n");
  errWriter w(out);
  if (on) {
    w.printf("Access requests are on for %s.\n\n", r->CRID);
    requestGuidance(w, r->CRID, address);
    return w.flush();
  }
  w.printf("Access requests are off for %s. Nobody new can ask for access.\n", r->CRID);
  // Three states are kept apart. No list means the approvals are unknown, so the text speaks of
  // anyone approved earlier; a list of one gets the singular sentence and a list of three prints
  // "3 approved people"; a list that is present but empty adds nothing, since nobody is left to
  // remove.
  if (!r->AllowedPasskeys) {
    w.printf("Anyone you approved earlier still has access. See them, or take access away, with `zarn grants %s`.\n",
             r->CRID);
  } else if (r->AllowedPasskeys->size() == 1) {
    w.printf("1 approved person still has access. See them, or take access away, with `zarn grants %s`.\n", r->CRID);
  } else if (!r->AllowedPasskeys->empty()) {
    w.printf("%d approved people still have access. See them, or take access away, with `zarn grants %s`.\n",
             r->AllowedPasskeys->size(), r->CRID);
  }
  return w.flush();
}

base::Error Printer::Approved(std::string_view crid, const api::AllowedPasskey* person) const {
  if (person == nullptr) return base::NewError("Zarn approval is incomplete");
  const api::AllowedPasskey& p = *person;
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Member("crid", crid);
      w.Member("approved", true);
      writePersonMembers(w, p);
      w.Member("name_note", kNameNote);
      w.EndObject();
    });
  }
  // Prints the device id, which is the value `zarn grants <CRID> --remove` takes.
  if (quiet) return out->Write(p.DeviceID + "\n");
  {
    // The heading has its own writer, flushed at once, so that it precedes the rows and takes no
    // part in their column layout.
    errWriter head(out);
    head.printf("%s\n\n", green("Approved"));
    if (base::Error e = head.flush()) return e;
  }
  aligner a(out);
  errWriter rows(&a);
  rows.printf("  Name:\t%s%s\n", requesterName(*this, p.Name), p.Name.empty() ? "" : " (typed by them, not checked)");
  rows.printf("  Device ID:\t%s\n", p.DeviceID);
  if (std::string approved = createdText(p.ApprovedAt); !approved.empty()) rows.printf("  Approved:\t%s\n", approved);
  if (base::Error e = rows.flush()) return e;
  errWriter w(out);
  w.printf("\nThis person can now open %s. To take the access away, run:\n\n", crid);
  w.printf("  zarn grants %s --remove %s\n", crid, p.DeviceID);
  return w.flush();
}

base::Error Printer::Denied(std::string_view crid, std::string_view given) const {
  // The request may be named by device id or by code. This one test picks both the JSON member
  // name and the sentence, so the two can't disagree.
  bool device = api::validDeviceID(given);
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Member("crid", crid);
      w.Member(device ? "device_id" : "code", given);
      w.Member("denied", true);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(std::string(given) + "\n");
  // The confirmation goes to err, so out stays empty in this mode. Without an err stream nothing
  // is printed, and that is no failure.
  if (err == nullptr) return {};
  if (device) {
    return err->Write(base::Sprintf("Denied the request from the device id %s for %s. No access was given.\n", given, crid));
  }
  // Splits a six-character code for reading, so 123456 is shown as "123 456"; input of another
  // length is shown as given. JSON and quiet output keep it unsplit.
  std::string shown = given.size() == 6 ? base::Sprintf("%s %s", given.substr(0, 3), given.substr(3)) : std::string(given);
  return err->Write(base::Sprintf("Denied the request with the code %s for %s. No access was given.\n", shown, crid));
}

base::Error Printer::RemovalOutcome(const api::PasskeyRemovalError* removal) const {
  // Only JSON output gets this report; in the other modes the method writes nothing and returns no
  // error.
  if (!json() || removal == nullptr) return {};
  const api::PasskeyRemovalError& r = *removal;
  return writeJSON([&](base::json::Writer& w) {
    w.BeginObject();
    w.Member("crid", r.ID);
    writeStringList(w, "removed", r.Removed);
    writeStringList(w, "not_found", r.NotFound);
    writeStringList(w, "not_removed", r.NotRemoved);
    // Written only as false, so a missing member means that no unchanged keys were reported, not
    // that keys were changed.
    if (r.KeysNotChanged) w.Member("public_keys_changed", false);
    w.MemberOmitEmpty("public_keys_command", r.KeyChangeCommand);
    w.EndObject();
  });
}

base::Error Printer::Grants(const api::ResourceSummary& r) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      writeStringList(w, "allowed_device_keys", r.AllowedDeviceKeys);
      // An absent list leaves the member out, while an empty one is written as an empty array, so
      // unknown and nobody stay distinct in JSON. The terminal form below ends the same way for
      // both.
      if (r.AllowedPasskeys) {
        w.Key("approved_people").BeginArray();
        for (const api::AllowedPasskey& p : *r.AllowedPasskeys) {
          w.BeginObject();
          writePersonMembers(w, p);
          w.EndObject();
        }
        w.EndArray();
      }
      if (r.AccessRequests) w.Member("access_requests", *r.AccessRequests);
      writeResourceCore(w, r, true);
      writeResourceTail(w, r);
      w.EndObject();
    });
  }
  if (quiet) return out->Write(r.CRID + "\n");
  {
    aligner a(out);
    errWriter rows(&a);
    resourceStatusRows(rows, r, true);
    if (base::Error e = rows.flush()) return e;
  }
  if (!r.AllowedPasskeys || r.AllowedPasskeys->empty()) return {};
  {
    errWriter w(out);
    w.printf("\n%s\n", bold("Approved people:"));
    if (base::Error e = w.flush()) return e;
  }
  aligner a(out);
  errWriter table(&a);
  table.write("  NAME\tDEVICE ID\tAPPROVED\n");
  for (const api::AllowedPasskey& p : *r.AllowedPasskeys) {
    std::string approved = createdText(p.ApprovedAt);
    table.printf("  %s\t%s\t%s\n", requesterName(*this, p.Name), p.DeviceID, approved.empty() ? "-" : approved);
  }
  if (base::Error e = table.flush()) return e;
  errWriter w(out);
  w.printf("\nTake one person's access away with `zarn grants %s --remove <device id>`.\n", r.CRID);
  return w.flush();
}

// ---------------------------------------------------------------------------------------------
// Consumer access

base::Error Printer::ConsumerManagement(const api::ConsumerManagementResult& r) const {
  // The action name is needed beside the data because an empty list looks the same as no list:
  // these two flags decide whether an empty result is reported as an empty array or as "No
  // invitations."
  bool listInvitations = r.Action == "list_invitations";
  bool listGrants = r.Action == "list_grants";
  // Text from the service passes through this before it reaches the terminal, and emails are
  // quoted with %q instead. The JSON branch hands the values to its writer as they are.
  auto t = [](std::string_view s) { return consumerTerminalText(s); };
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Member("action", r.Action);
      w.Member("crid", r.CRID);
      if (r.Policy) writeConsumerAccess(w, *r.Policy, r.CreditPrice);
      if (r.Invitation) {
        w.Key("invitation");
        writeInvitation(w, *r.Invitation);
      }
      if (r.Grant) {
        w.Key("grant");
        writeGrant(w, *r.Grant);
      }
      // A list action writes the array even when it is empty, so a script can always iterate over
      // it; other actions write it only when there is something in it.
      if (listInvitations || !r.Invitations.empty()) {
        w.Key("invitations").BeginArray();
        for (const auto& in : r.Invitations) writeInvitation(w, in);
        w.EndArray();
      }
      if (listGrants || !r.Grants.empty()) {
        w.Key("grants").BeginArray();
        for (const auto& g : r.Grants) writeGrant(w, g);
        w.EndArray();
      }
      w.MemberOmitEmpty("next_cursor", r.NextCursor);
      w.EndObject();
    });
  }
  errWriter w(out);
  if (quiet) {
    if (listInvitations || listGrants) {
      for (const auto& in : r.Invitations) w.printf("%s\n", t(in.ID));
      for (const auto& g : r.Grants) w.printf("%s\n", t(g.ID));
      if (base::Error e = w.flush()) return e;
      if (!r.NextCursor.empty()) notefMore(r.NextCursor);
      return {};
    }
    // Picks the most specific id the result holds: the invitation, else the grant, else the
    // resource itself, as after a policy change.
    std::string id = r.Invitation ? r.Invitation->ID : r.Grant ? r.Grant->ID : r.CRID;
    w.printf("%s\n", t(id));
    return w.flush();
  }
  // After is strict, so an expiry equal to the current time already counts as expired.
  auto expiryLabel = [this](base::Time at) { return at.After(nowTime()) ? "Expires" : "Expired"; };
  w.printf("Resource: %s\n", t(r.CRID));
  w.printf("Action: %s\n", t(r.Action));
  if (r.Policy) {
    const sdk::zarn::ConsumerAccessPolicy& p = *r.Policy;
    // A positive credit price replaces the access line altogether, so the policy's mode, domain
    // and contract are not shown beside it.
    if (r.CreditPrice > 0) {
      w.printf("Credit price: %d per hour\n", r.CreditPrice);
    } else {
      // Trimming removes the space left over when there is no email domain. With contract c1 and a
      // required passkey the result is the mode followed by " c1; passkey required".
      std::string text(base::TrimSpace(p.Mode + " " + p.EmailDomain));
      if (!p.ContractID.empty()) text += " " + p.ContractID;
      if (p.RequirePasskey) text += "; passkey required";
      w.printf("Access: private (%s)\n", t(text));
    }
    w.printf("Version: %d\n", p.Version);
  } else if (r.Invitation) {
    const sdk::zarn::ConsumerInvitation& in = *r.Invitation;
    w.printf("Invitation: %s\n", t(in.ID));
    w.printf("Email: %q\n", in.Email);
    w.printf("Status: %s\n", t(in.Status));
    w.printf("Version: %d\n", in.Version);
    w.printf("Delivery: %s\n", t(in.Delivery));
    if (!in.SessionCleanup.empty()) w.printf("Connection cleanup: %s\n", t(in.SessionCleanup));
  } else if (r.Grant) {
    const sdk::zarn::ConsumerGrant& g = *r.Grant;
    w.printf("Consumer: %s\n", t(g.ID));
    w.printf("Status: %s\n", t(g.Status));
    w.printf("Version: %d\n", g.Version);
    if (g.ExpiresAt) w.printf("%s: %s\n", expiryLabel(*g.ExpiresAt), g.ExpiresAt->FormatRFC3339());
    if (!g.SessionCleanup.empty()) w.printf("Connection cleanup: %s\n", t(g.SessionCleanup));
  } else {
    for (const auto& in : r.Invitations) {
      w.printf("%s  %s  version %d  %q\n", t(in.ID), t(in.Status), in.Version, in.Email);
    }
    for (const auto& g : r.Grants) {
      std::string suffix;
      if (!g.Email.empty()) suffix += "  " + base::Sprintf("%q", g.Email);
      if (g.ExpiresAt) {
        suffix += base::Sprintf("  %s %s", base::ToLower(expiryLabel(*g.ExpiresAt)), g.ExpiresAt->FormatRFC3339());
      }
      w.printf("%s  %s  version %d%s\n", t(g.ID), t(g.Status), g.Version, suffix);
    }
    // The rows have to be out before the lines below, which bypass this writer. A next cursor is
    // tested first, because an empty page with a cursor does not prove that there are no
    // invitations or grants.
    if (base::Error e = w.flush()) return e;
    if (!r.NextCursor.empty()) {
      notefMore(r.NextCursor);
    } else if (listInvitations && r.Invitations.empty()) {
      return out->Write("No invitations.\n");
    } else if (listGrants && r.Grants.empty()) {
      return out->Write("No grants.\n");
    }
    return {};
  }
  return w.flush();
}

}  // namespace cli::output
