// Share links, downloads, publisher notices and profiles, and the retarget count.
#include "apps/cli/api/client.h"
#include "apps/cli/output/output.h"
#include "base/json_writer.h"

namespace cli::output {

// Renders share links, downloads, publisher profiles, resource settings, previews and the retarget
// count as JSON, bare quiet values or readable text. ShareLink and Downloaded replace a null link
// with an empty one, while the profile, resource and preview methods return an error for null.
// ShareLink hands over to PublisherNotice when its output is reduced to the bare link, so the
// publisher is still reported apart from it. The JSON branches share this helper and
// writeOptionalTime, which add members to an object the caller has already opened. The verified
// flag is always written here, but the name only when there is one.
void writePublisher(base::json::Writer& w, const api::Publisher& p) {
  w.Key("publisher");
  w.BeginObject();
  if (!p.Name.empty()) {
    w.Key("name");
    escapedJSONString{p.Name}.WriteTo(w);
  }
  w.Member("verified", p.Verified);
  w.EndObject();
}

// Absent and zero times are treated alike. The test comes before the key is written, so a key is
// never left without its value.
void writeOptionalTime(base::json::Writer& w, std::string_view key, const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return;
  w.Key(key);
  w.Time(*t);
}

// There are three shapes: a JSON object, the bare link for quiet or non-terminal output, and a
// decorated block for a terminal.
base::Error Printer::ShareLink(const api::ShareLink* link) const {
  api::ShareLink empty;
  const api::ShareLink& l = link != nullptr ? *link : empty;
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.MemberOmitEmpty("terms_notice", TermsNotice);
      w.Member("zarn", l.ZARN);
      w.MemberOmitEmpty("crid", l.CRID);
      w.MemberOmitEmpty("type", l.Type);
      if (!l.ExpiresAt.IsZero()) {
        w.Key("expires_at");
        w.Time(l.ExpiresAt);
      }
      // JSON skips only zero, so a negative count would still be written; the text below needs a
      // positive one and otherwise falls back to ExpiresAt.
      if (l.ExpiresInSeconds != 0) w.Member("expires_in_seconds", l.ExpiresInSeconds);
      if (l.SingleUse) w.Member("single_use", true);
      writeOptionalTime(w, "resource_created_at", l.ResourceCreatedAt);
      writePublisher(w, l.Publisher);
      w.EndObject();
    });
  }
  // Piped output is handled like quiet, so a script reads just the link on one line.
  if (quiet || !outTTY) {
    if (base::Error err = out->Write(l.ZARN + "\n")) return err;
    // Gets the original pointer, not the empty substitute, so a null link yields no notice.
    // PublisherNotice checks quiet itself.
    PublisherNotice(link);
    return {};
  }
  errWriter w(out);
  w.printf("%s\n\n", l.ZARN);
  w.printf("  %s %s\n", bold("Publisher:"), publisherStatus(l.Publisher.Name, l.Publisher.Verified));
  if (std::string created = createdText(l.ResourceCreatedAt); !created.empty()) {
    w.printf("  %s   %s\n", bold("Created:"), created);
  }
  std::string detail;
  // The relative lifetime wins when both are set: 90 seconds is shown as a duration of 90 seconds,
  // even if ExpiresAt also holds a time.
  if (l.ExpiresInSeconds > 0) {
    detail = "Expires in " + formatDuration(base::kSecond * l.ExpiresInSeconds);
  } else if (!l.ExpiresAt.IsZero()) {
    detail = "Expires " + formatExpiry(l.ExpiresAt);
  }
  // Single use stands alone when there is no expiry and is otherwise added in brackets after it.
  // With neither, detail stays empty and no line is printed.
  if (l.SingleUse) detail = detail.empty() ? "Single use" : detail + " (single use)";
  if (!detail.empty()) w.printf("%s\n", dim("  " + detail));
  return w.flush();
}

// A hint for terminal users only; in every other case it succeeds without writing. The null test
// must stay ahead of the dereferences, and the CRID is required because the suggested command
// contains it. The leading newline sets the hint apart from earlier output.
base::Error Printer::WorksOnce(const api::ShareLink* link) const {
  if (json() || quiet || !outTTY || link == nullptr || !link->SingleUse || link->CRID.empty()) return {};
  return out->Write(base::Sprintf(
      "\nOnly the first person can open this link. Run zarn share %s for a new link.\n", link->CRID));
}

base::Error Printer::Downloaded(const api::ShareLink* link, std::string_view path, int64_t bytes) const {
  api::ShareLink empty;
  const api::ShareLink& l = link != nullptr ? *link : empty;
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.MemberOmitEmpty("crid", l.CRID);
      w.Member("file", path);
      w.Member("bytes", bytes);
      writeOptionalTime(w, "resource_created_at", l.ResourceCreatedAt);
      writePublisher(w, l.Publisher);
      w.EndObject();
    });
  }
  // Quiet puts the path on out for scripts, while the normal message goes to err and leaves out
  // empty.
  if (quiet) return out->Write(std::string(path) + "\n");
  // The write result is dropped on purpose of the cast, so a message that cannot be printed does
  // not turn a finished download into an error.
  if (err != nullptr) (void)err->Write(base::Sprintf("Saved to %s (%d bytes).\n", path, bytes));
  return {};
}

// A verified publisher gets a note and an unverified one a warning. Quiet and JSON get neither;
// the JSON forms carry the publisher as a member instead.
void Printer::PublisherNotice(const api::ShareLink* link) const {
  if (link == nullptr || quiet || json()) return;
  const api::Publisher& p = link->Publisher;
  // The display text is used in all four sentences, the note only in the unverified ones. An empty
  // name selects the wording that sets the display text off with a comma.
  auto [display, note] = publisherParts(p.Name);
  std::string sentence;
  if (p.Verified) {
    sentence = p.Name.empty() ? base::Sprintf("Publisher %s, %s.", display, "verified by Ombrix")
                              : base::Sprintf("Publisher %s (%s).", display, "verified by Ombrix");
  } else {
    sentence = p.Name.empty() ? base::Sprintf("%s publisher, %s (%s).", unverifiedLabel(), display, note)
                              : base::Sprintf("%s publisher %s (%s).", unverifiedLabel(), display, note);
  }
  if (std::string date = createdDate(link->ResourceCreatedAt); !date.empty()) {
    sentence += base::Sprintf(" Created %s.", date);
  }
  if (p.Verified) {
    Notef("%s", sentence);
  } else {
    Warnf("%s", sentence);
  }
}

// The follow-up note depends on both the requested change and the name that came back. A kSet
// answer without a name, or a kCleared answer that still has one, prints the publisher line and no
// note.
base::Error Printer::PublisherProfile(const api::Publisher* publisher, PublisherChange change) const {
  if (publisher == nullptr) return base::NewError("Zarn publisher profile is incomplete");
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      writePublisher(w, *publisher);
      w.EndObject();
    });
  }
  if (quiet) {
    // With no name, quiet prints nothing at all rather than a blank line.
    if (publisher->Name.empty()) return {};
    return out->Write(escapedPublisherName(publisher->Name) + "\n");
  }
  if (base::Error e = out->Write(base::Sprintf("%s %s\n", bold("Publisher:"),
                                               publisherStatus(publisher->Name, publisher->Verified)))) {
    return e;
  }
  bool named = !publisher->Name.empty();
  if (change == PublisherChange::kSet && named && publisher->Verified) {
    Notef("Publisher name saved. Anyone who requests a link for your CRIDs sees it.");
  } else if (change == PublisherChange::kSet && named) {
    Notef("Publisher name saved. Anyone who requests a link for your CRIDs sees it, marked UNVERIFIED.");
  } else if (change == PublisherChange::kCleared && !named) {
    Notef("Publisher name removed. Your CRIDs now show no publisher name.");
  } else if (change == PublisherChange::kShown && !named) {
    Notef("No publisher name is set. Run `zarn publisher set <name>` to add one.");
  }
  return {};
}

base::Error Printer::SignedIdentity(const api::ResourceSummary* resource) const {
  // SignedIdentity is optional, and an absent value is an error rather than false, so a missing
  // answer is never shown as "disabled".
  if (resource == nullptr || !resource->SignedIdentity) return base::NewError("Zarn signed identity answer is empty");
  bool on = *resource->SignedIdentity;
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject().Member("crid", resource->CRID).Member("signed_identity", on).EndObject();
    });
  }
  if (quiet) return out->Write(on ? "true\n" : "false\n");
  return out->Write(base::Sprintf("CRID: %s\nSigned identity: %s\n", resource->CRID, on ? "enabled" : "disabled"));
}

// Renders the header's name only; no header value is printed in any mode.
base::Error Printer::OriginHeader(const api::ResourceSummary* resource) const {
  if (resource == nullptr) return base::NewError("Zarn resource answer is empty");
  const api::ResourceSummary& r = *resource;
  if (json()) {
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.MemberOmitEmpty("crid", r.CRID);
      w.Member("resource_id", r.ResourceID);
      w.MemberOmitEmpty("target_url", r.TargetURL);
      w.MemberOmitEmpty("origin_header_name", r.OriginHeaderName);
      w.EndObject();
    });
  }
  // A resource without a header succeeds with empty output in quiet mode, so a script tells the
  // cases apart by the output, not by the error.
  if (quiet) return r.OriginHeaderName.empty() ? base::Error() : out->Write(r.OriginHeaderName + "\n");
  aligner a(out);
  errWriter w(&a);
  w.printf("CRID:\t%s\n", r.CRID);
  if (!r.TargetURL.empty()) w.printf("Target:\t%s\n", r.TargetURL);
  w.printf("Origin header:\t%s\n", r.OriginHeaderName.empty() ? std::string("none") : r.OriginHeaderName);
  // The table is flushed before the note, and a failed write returns without claiming that the
  // header was saved.
  if (base::Error e = w.flush()) return e;
  if (!r.OriginHeaderName.empty()) {
    Notef("Origin header saved. Zarn adds it to every request it forwards to the target.");
  } else {
    Notef("This resource has no origin header. Zarn adds no header to requests it forwards to the target.");
  }
  return {};
}

base::Error Printer::Preview(const api::Preview* preview) const {
  if (preview == nullptr) return base::NewError("Zarn preview response is incomplete");
  const api::Preview& p = *preview;
  if (json()) {
    // Text fields of the preview all go through this helper in JSON and through previewText in the
    // text forms; a new text field should follow the same route. Numbers and upload expiry times
    // use Member directly.
    auto escaped = [](base::json::Writer& w, std::string_view key, const std::string& v) {
      w.Key(key);
      escapedJSONString{v}.WriteTo(w);
    };
    return writeJSON([&](base::json::Writer& w) {
      w.BeginObject();
      w.Member("revision", p.Revision);
      if (!p.Name.empty()) escaped(w, "name", p.Name);
      if (!p.Description.empty()) escaped(w, "description", p.Description);
      // An absent list omits the key, while a present but empty one gives "media": []. The text
      // form prints no media lines in either case. Uploads work the same way.
      if (p.Media) {
        w.Key("media").BeginArray();
        for (const api::PreviewMedia& m : *p.Media) {
          w.BeginObject().Member("width", m.Width).Member("height", m.Height);
          escaped(w, "id", m.ID);
          escaped(w, "kind", m.Kind);
          escaped(w, "alt", m.Alt);
          w.EndObject();
        }
        w.EndArray();
      }
      if (p.Uploads) {
        w.Key("uploads").BeginArray();
        for (const api::PreviewUpload& u : *p.Uploads) {
          w.BeginObject().Member("expires_at", u.ExpiresAt);
          escaped(w, "id", u.ID);
          escaped(w, "status", u.Status);
          escaped(w, "alt", u.Alt);
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    });
  }
  if (quiet) return p.Description.empty() ? base::Error() : out->Write(previewText(p.Description) + "\n");
  errWriter w(out);
  if (!p.Name.empty()) w.printf("Name: %s\n", previewText(p.Name));
  // Printed even when the description is empty, unlike the name, which is skipped.
  w.printf("Description: %s\n", previewText(p.Description));
  w.printf("Revision: %d\n", p.Revision);
  if (p.Media) {
    for (const api::PreviewMedia& m : *p.Media) {
      w.printf("Media %s (%s): %s\n", previewText(m.ID), previewText(m.Kind), previewText(m.Alt));
    }
  }
  if (p.Uploads) {
    // The text form is shorter than JSON: an upload's alt text and expiry, and the media width and
    // height, appear only in JSON.
    for (const api::PreviewUpload& u : *p.Uploads) {
      w.printf("Upload %s: %s\n", previewText(u.ID), previewText(u.Status));
    }
  }
  return w.flush();
}

// Zero is a normal result and is still printed: quiet gives 0 and JSON gives "changed": 0.
base::Error Printer::Retargeted(int64_t count) const {
  if (json()) {
    return writeJSON([&](base::json::Writer& w) { w.BeginObject().Member("changed", count).EndObject(); });
  }
  if (quiet) return out->Write(base::Sprintf("%d\n", count));
  return out->Write(base::Sprintf("Updated %d local share targets.\n", count));
}

}  // namespace cli::output
