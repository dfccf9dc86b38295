/*
 * Reads and edits a resource's preview, asks for upload forms for its media, and reads or sets the
 * publisher's name. Each call validates what it must before sending, decodes the answer's data
 * object through shared readers, and then applies its own checks, because the readers do not
 * report a missing member. Revisions tie the preview calls together: a change sends the revision
 * it is based on and accepts only an answer with a higher one. Answers that break these rules wrap
 * ErrInvalidAPIResponse.
 */
#include "sdk/zarn/client/preview.h"

#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/client/answer.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/publisher.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace json = base::json;

namespace {

constexpr size_t kMaxPublisherNameBytes = 1024;

// Used for the preview's own media and for the media of its card, so a member added here is read
// in both places.
void readMedia(json::ObjectReader& r, PreviewMedia& m) {
  r.Optional("id", &m.ID);
  r.Optional("kind", &m.Kind);
  r.Optional("alt", &m.Alt);
  r.Optional("width", &m.Width);
  r.Optional("height", &m.Height);
  r.Optional("cover", &m.Cover);
  r.Optional("fallback", &m.Fallback);
  r.Optional("image", &m.Image);
  r.Optional("clip", &m.Clip);
}

// A preview, with its revision captured apart so that an absent or null one shows.
void readPreview(json::ObjectReader& r, ResourcePreview* p, std::optional<int64_t>* revision) {
  r.Optional("revision", revision);
  r.Optional("name", &p->Name);
  r.Optional("description", &p->Description);
  r.Optional("media", &p->Media, readMedia);
  r.Optional("uploads", &p->Uploads, [](json::ObjectReader& u, PreviewUpload& up) {
    u.Optional("id", &up.ID);
    u.Optional("status", &up.Status);
    u.Optional("alt", &up.Alt);
    u.Optional("expires_at", &up.ExpiresAt);
  });
  r.Optional("card", [&](json::ObjectReader& c) {
    // The card is filled apart and stored at the end, so p->Card is untouched when the answer has
    // no card.
    PreviewCard card;
    c.Optional("name", &card.Name);
    c.Optional("description", &card.Description);
    c.Optional("media", &card.Media, readMedia);
    p->Card = std::move(card);
  });
}

// The CRID is validated before it is used, so a bad one fails with no request sent; escaping then
// keeps it a single path segment.
base::Result<std::string> previewPath(std::string_view crid) {
  if (base::Error err = validateConnectorCRID(crid)) return std::unexpected(err);
  return "/v1/resources/" + base::http::PathEscape(crid) + "/preview";
}

base::Error missingRevision() {
  return base::Errorf("%w: missing preview revision", ErrInvalidAPIResponse);
}

// Whether a header of an upload form would hand the upload host a credential.
bool credentialHeader(std::string_view name) {
  // Header names ignore letter case, so "Authorization" and "AUTHORIZATION" must both match.
  const std::string lower = base::ToLower(name);
  return lower == "host" || lower == "cookie" || lower == "authorization" ||
         lower == "proxy-authorization";
}

bool validUploadURL(std::string_view text) {
  // The raw text is searched because an address ending in a bare "#" has an empty fragment, which
  // the parsed check below cannot tell from none.
  if (text.find('#') != std::string_view::npos) return false;
  base::Result<base::http::URL> u = base::http::Parse(text);
  return u && u->Scheme == "https" && !u->Host.empty() && !u->User && u->Fragment.empty();
}

}  // namespace

// Both publisher calls use this reader. Whether there was a data object at all is learned from the
// flag they pass to dataDecoder, not from here.
void readPublisherWire(json::ObjectReader& r, zarn::Publisher* out) {
  r.Optional("name", &out->Name);
  r.Optional("verified", &out->Verified);
}

base::Result<ResourcePreview> Client::Preview(const base::Context& ctx,
                                              std::string_view crid) const {
  auto path = previewPath(crid);
  if (!path) return std::unexpected(path.error());
  ResourcePreview preview;
  std::optional<int64_t> revision;
  auto decode = dataDecoder([&](json::ObjectReader& d) { readPreview(d, &preview, &revision); });
  if (base::Error err = doJSONStatus(*this, ctx, "GET", *path, nullptr, decode, 200))
    return std::unexpected(err);
  // Zero is a valid revision, which is why absence is tracked by the optional and not by a default
  // of 0.
  if (!revision || *revision < 0) return std::unexpected(missingRevision());
  preview.Revision = *revision;
  return preview;
}

base::Result<ResourcePreview> Client::UpdatePreview(const base::Context& ctx, std::string_view crid,
                                                    const PreviewPatch& patch) const {
  auto path = previewPath(crid);
  if (!path) return std::unexpected(path.error());
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject().Member("revision", patch.Revision);
    // An unset field is left out of the request, while one set to empty text is sent as such; the
    // two must stay distinct.
    if (patch.Name) w.Member("name", *patch.Name);
    if (patch.Description) w.Member("description", *patch.Description);
    // A present list is always written, so an empty one clears the media rather than being null.
    if (patch.MediaIDs) w.Member("media_ids", *patch.MediaIDs);
    w.EndObject();
    return w.Finish();
  };
  ResourcePreview preview;
  std::optional<int64_t> revision;
  auto decode = dataDecoder([&](json::ObjectReader& d) { readPreview(d, &preview, &revision); });
  if (base::Error err = doJSONStatus(*this, ctx, "PATCH", *path, body, decode, 200))
    return std::unexpected(err);
  if (!revision || *revision < 0) return std::unexpected(missingRevision());
  // A patch based on revision 7 must be answered with 8 or more; an answer still at 7 does not
  // show that the change was made.
  if (*revision <= patch.Revision) {
    return std::unexpected(
        base::Errorf("%w: preview revision did not advance", ErrInvalidAPIResponse));
  }
  preview.Revision = *revision;
  return preview;
}

// Returns a form for the upload and does not send the content itself. The form is handed out only
// after its revision, address, upload ID and header names have passed the checks below.
base::Result<PreviewUploadForm> Client::CreatePreviewUpload(
    const base::Context& ctx, std::string_view crid, int64_t revision, std::string_view contentType,
    int64_t size, std::string_view alt, const std::optional<std::string>& replaceID) const {
  auto path = previewPath(crid);
  if (!path) return std::unexpected(path.error());
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject()
        .Member("revision", revision)
        .Member("content_type", contentType)
        .Member("size", size)
        .Member("alt", alt);
    if (replaceID) w.Member("replace_id", *replaceID);
    w.EndObject();
    return w.Finish();
  };
  PreviewUploadForm form;
  std::optional<int64_t> formRevision;
  auto decode = dataDecoder([&](json::ObjectReader& d) {
    // The preview is nested one level deeper here than in the other calls, beside the form's own
    // members, but goes through the same reader.
    d.Optional("preview",
               [&](json::ObjectReader& p) { readPreview(p, &form.Preview, &formRevision); });
    d.Optional("upload_id", &form.UploadID);
    d.Optional("url", &form.URL);
    d.Optional("headers", &form.Headers);
  });
  if (base::Error err = doJSONStatus(*this, ctx, "POST", *path + "/uploads", body, decode, 200)) {
    return std::unexpected(err);
  }
  // An absent revision becomes 0, so for a caller's revision of 0 or more it fails the next check
  // like one that did not advance.
  form.Preview.Revision = formRevision.value_or(0);
  if (form.Preview.Revision <= revision) {
    return std::unexpected(
        base::Errorf("%w: upload preview revision did not advance", ErrInvalidAPIResponse));
  }
  if (!validUploadURL(form.URL) || form.Headers.empty() || form.UploadID.empty()) {
    return std::unexpected(base::Errorf("%w: invalid preview upload form", ErrInvalidAPIResponse));
  }
  // One such header refuses the whole form; it is not dropped, since the caller would then hold a
  // form that differs from the service's.
  for (const auto& [name, value] : form.Headers) {
    if (credentialHeader(name)) {
      return std::unexpected(
          base::Errorf("%w: credential header in preview upload form", ErrInvalidAPIResponse));
    }
  }
  return form;
}

base::Result<zarn::Publisher> Client::Publisher(const base::Context& ctx) const {
  zarn::Publisher out;
  // Tells an answer without data from a publisher whose name is empty, which would otherwise look
  // the same in out.
  bool present = false;
  auto decode = dataDecoder([&](json::ObjectReader& d) { readPublisherWire(d, &out); }, &present);
  if (base::Error err = doJSONStatus(*this, ctx, "GET", "/v1/me/publisher", nullptr, decode, 200)) {
    return std::unexpected(err);
  }
  if (!present)
    return std::unexpected(base::Errorf("%w: missing publisher data", ErrInvalidAPIResponse));
  return out;
}

base::Result<zarn::Publisher> Client::SetPublisherName(const base::Context& ctx,
                                                       std::string_view name) const {
  if (!base::unicode::ValidString(name)) {
    return std::unexpected(base::Errorf("%w: name is not valid UTF-8", ErrInvalidPublisherName));
  }
  // The limit counts bytes, so a letter that takes two in UTF-8 counts twice; exactly 1024 bytes
  // still pass.
  if (name.size() > kMaxPublisherNameBytes) {
    return std::unexpected(
        base::Errorf("%w: name exceeds %d bytes", ErrInvalidPublisherName, kMaxPublisherNameBytes));
  }
  auto body = [&]() -> base::Result<std::string> {
    json::Writer w;
    w.BeginObject().Member("name", name).EndObject();
    return w.Finish();
  };
  zarn::Publisher out;
  bool present = false;
  auto decode = dataDecoder([&](json::ObjectReader& d) { readPublisherWire(d, &out); }, &present);
  if (base::Error err = doJSONStatus(*this, ctx, "PATCH", "/v1/me/publisher", body, decode, 200)) {
    // A 400 is taken as the service refusing the name. Both errors are wrapped, so callers can
    // test for ErrInvalidPublisherName as after a local refusal and still reach the APIError;
    // other failures pass through unchanged.
    if (const APIError* api = base::As<APIError>(err); api != nullptr && api->StatusCode == 400) {
      return std::unexpected(base::Errorf("%w: %w", ErrInvalidPublisherName, err));
    }
    return std::unexpected(err);
  }
  // The service has already answered 200 by now, so this error does not mean that the name stayed
  // as it was.
  if (!present)
    return std::unexpected(base::Errorf("%w: missing publisher data", ErrInvalidAPIResponse));
  return out;
}

}  // namespace sdk::zarn
