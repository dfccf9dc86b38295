// Previews of the store's resources and the account's publisher profile:
//   GET|PATCH /v1/resources/{crid}/preview    the preview; every change grows its revision, and a
//                                             PATCH must name the current one (409 otherwise)
//   POST /v1/resources/{crid}/preview/uploads registers an upload and answers its form: a PUT
//                                             address on this server with one Content-Type header
//   PUT /_standin/uploads/{id}                takes the bytes (recorded), and the media appears
//   GET|PATCH /v1/me/publisher                the publisher's name (at most 100 characters, no
//                                             control characters) and verified flag
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "standin/families.h"
#include "standin/managed_resources.h"
#include "standin/resources.h"
#include "standin/tunnel_resources.h"

namespace standin {

namespace {

// Counted in code points, not bytes: 100 letters of two bytes each take 200 bytes and still fit.
constexpr size_t kMaxPublisherNameRunes = 100;

// Made by putUpload from a finished upload. The kind is "clip" for a video content type and
// "image" for the rest.
struct Media {
  std::string id;
  std::string kind;
  std::string alt;
};

// Registered by createUpload as "pending" and turned to "ready" by the one PUT that matches it.
// The entry stays afterwards so that the received bytes can be read back.
struct Upload {
  std::string id;
  std::string crid;
  std::string status = "pending";
  std::string alt;
  // The PUT must repeat this content type and send exactly this many bytes.
  std::string content_type;
  int64_t size = 0;
  int64_t expires_at = 0;
  // The media whose place the new one takes. It is looked up when the bytes arrive, so if that
  // media has been removed by then, the new one is appended.
  std::optional<std::string> replace_id;
  std::string body;  // what the PUT sent
  HeaderList headers;
  std::string sha256_hex;
};

// Created on the first request that names its resource. The order of media is the order clients
// see, and PATCH can change it.
struct Preview {
  int64_t revision = 0;
  std::string name;
  std::string description;
  std::vector<Media> media;
  // An id listed here must have its entry in Previews::uploads, since writePreview looks it up
  // with at(), which throws on a miss.
  std::vector<std::string> uploads;  // ids, registration order
};

// One section of the store, read and changed under b.store.mu. References into by_crid stay valid
// while other previews are added, as std::map does not move its nodes.
struct Previews {
  std::map<std::string, Preview, std::less<>> by_crid;
  std::map<std::string, Upload, std::less<>> uploads;
  // Shared by the uploads of all resources, which keeps upload ids, and the media ids cut from
  // them, unique across previews.
  uint64_t next = 1;
  std::string publisher_name;
  bool publisher_verified = false;
};

// The caller holds the store's lock. Empty texts and lists are left out, so a new unnamed preview
// is just {"revision":0}.
void writePreview(base::json::Writer& w, const Preview& p, const Previews& all) {
  w.BeginObject().Member("revision", p.revision);
  w.MemberOmitEmpty("name", p.name).MemberOmitEmpty("description", p.description);
  if (!p.media.empty()) {
    w.Key("media").BeginArray();
    for (const Media& m : p.media) {
      w.BeginObject()
          .Member("id", m.id)
          .Member("kind", m.kind)
          .Member("alt", m.alt)
          .Member("width", 640)
          .Member("height", 360);
      // The address goes under a member named after the kind, so a reader tells a clip from an
      // image by which member is present.
      w.Member(m.kind == "clip" ? "clip" : "image", "https://media.standin.invalid/" + m.id)
          .EndObject();
    }
    w.EndArray();
  }
  if (!p.uploads.empty()) {
    w.Key("uploads").BeginArray();
    for (const std::string& id : p.uploads) {
      const Upload& u = all.uploads.at(id);
      w.BeginObject()
          .Member("id", u.id)
          .Member("status", u.status)
          .Member("alt", u.alt)
          .Member("expires_at", u.expires_at)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Runs fn on the preview of the CRID the path names (under the store's lock), or answers 404.
Answer withPreview(const RestRequest& req, Backend& b,
                   const std::function<Answer(Previews&, Preview&)>& fn) {
  const std::string crid = req.Param("crid");
  const bool stored = b.resources->ByCRID(crid).has_value();
  // A resource's preview starts with the public name it was published under.
  std::string published;
  // ManagedResourceRow locks b.store.mu itself, so the row is read before the lock below; calling
  // it later would lock the same mutex twice.
  if (stored) {
    auto row = base::json::Parse(std::string_view(ManagedResourceRow(b, crid)));
    const base::json::Value* name = row ? row->Find("name") : nullptr;
    // An unnamed resource's row has no "name" member, and then the preview starts without a name.
    if (name != nullptr) published = std::string(name->Text());
  }
  std::lock_guard lock(b.store.mu);
  // Tunnel resources (tunnel_resources.h) have previews too.
  if (!stored && b.store.Section<TunnelResources>().Find(crid) == nullptr) {
    return ProblemAnswer(404, "not_found", "Not Found", "no resource with that CRID", req);
  }
  // Reached only for a known resource, so a request with an unknown CRID leaves no empty preview
  // behind.
  Previews& all = b.store.Section<Previews>();
  auto [it, made] = all.by_crid.try_emplace(crid);
  // The published name is a starting value. Later requests find the entry already there and must
  // not overwrite a name that PATCH has set.
  if (made) it->second.name = std::move(published);
  return fn(all, it->second);
}

Answer previewAnswer(const Preview& p, const Previews& all) {
  return DataAnswer(200, [&](base::json::Writer& w) { writePreview(w, p, all); });
}

// All checks come before the first write to p, so a refused PATCH changes neither the preview nor
// its revision.
Answer patchPreview(const RestRequest& req, Backend& b) {
  return withPreview(req, b, [&](Previews& all, Preview& p) {
    std::optional<int64_t> revision;
    std::optional<std::string> name, description;
    std::optional<std::vector<std::string>> media_ids;
    base::Error err = base::json::ReadObject(req.body, base::json::Mode::kStrict,
                                             [&](base::json::ObjectReader& o) {
                                               o.Required("revision", &revision);
                                               o.Optional("name", &name);
                                               o.Optional("description", &description);
                                               o.Optional("media_ids", &media_ids);
                                             });
    if (err) return ProblemAnswer(400, "invalid_request", "Bad Request", err.Message(), req);
    // Check and update happen under one hold of the lock. If two clients both read revision 3, the
    // first PATCH moves it to 4 and the second, still naming 3, gets 409.
    if (*revision != p.revision)
      return ProblemAnswer(409, "preview_changed", "Conflict",
                           "the preview changed since it was read", req);
    // The new list is built aside because an unknown id further along must leave the current one
    // whole.
    std::vector<Media> media = p.media;
    if (media_ids) {
      media.clear();
      // The ids give both selection and order: with media a, b, c, the ids c, a leave c, a. An
      // empty list removes all media, and an absent member keeps them.
      for (const std::string& id : *media_ids) {
        auto it = std::find_if(p.media.begin(), p.media.end(),
                               [&](const Media& m) { return m.id == id; });
        if (it == p.media.end())
          return ProblemAnswer(400, "unknown_media", "Bad Request", "no media " + id, req);
        media.push_back(*it);
      }
    }
    if (name) p.name = *name;
    if (description) p.description = *description;
    p.media = std::move(media);
    // Grows even when the PATCH carried nothing but the revision.
    ++p.revision;
    return previewAnswer(p, all);
  });
}

Answer createUpload(const RestRequest& req, Backend& b) {
  return withPreview(req, b, [&](Previews& all, Preview& p) {
    Upload u;
    // Revisions start at 0 and only grow, so -1 can match none of them.
    int64_t revision = -1;
    base::Error err = base::json::ReadObject(req.body, base::json::Mode::kStrict,
                                             [&](base::json::ObjectReader& o) {
                                               o.Required("revision", &revision);
                                               o.Required("content_type", &u.content_type);
                                               o.Required("size", &u.size);
                                               o.Optional("alt", &u.alt);
                                               o.Optional("replace_id", &u.replace_id);
                                             });
    if (err) return ProblemAnswer(400, "invalid_request", "Bad Request", err.Message(), req);
    if (revision != p.revision)
      return ProblemAnswer(409, "preview_changed", "Conflict",
                           "the preview changed since it was read", req);
    if (u.size <= 0)
      return ProblemAnswer(400, "invalid_size", "Bad Request", "size must be positive", req);
    // The number is taken after the checks, so refused registrations use up no id. The first
    // upload is "upl_1".
    u.id = base::Sprintf("upl_%d", all.next++);
    u.crid = req.Param("crid");
    u.expires_at = b.clock->Now().Add(base::kHour).Unix();
    p.uploads.push_back(u.id);
    ++p.revision;
    // The form below is written after u has been moved into the map, so the two texts it needs are
    // copied first.
    const std::string id = u.id;
    const std::string content_type = u.content_type;
    all.uploads[id] = std::move(u);
    return DataAnswer(200, [&](base::json::Writer& w) {
      w.BeginObject().Key("preview");
      // The preview in the answer already lists the pending upload and carries the grown revision,
      // so the client can go on from it without another GET.
      writePreview(w, p, all);
      w.Member("upload_id", id).Member("url", b.base_url + "/_standin/uploads/" + id);
      w.Key("headers").BeginObject().Member("Content-Type", content_type).EndObject();
      w.EndObject();
    });
  });
}

// The upload's bytes: recorded, and the media takes its place in the preview.
Answer putUpload(const RestRequest& req, Backend& b) {
  // The path names an upload and no CRID, so withPreview cannot be used and the lock is taken
  // here.
  std::lock_guard lock(b.store.mu);
  Previews& all = b.store.Section<Previews>();
  auto it = all.uploads.find(req.Param("id"));
  // A finished upload answers like an unknown one. Taking a second PUT would add its media twice.
  if (it == all.uploads.end() || it->second.status != "pending") {
    return ProblemAnswer(404, "not_found", "Not Found", "no pending upload", req);
  }
  Upload& u = it->second;
  // A mismatch leaves the upload pending, so the client may send the right bytes to the same
  // address.
  if (req.Header("Content-Type") != u.content_type ||
      static_cast<int64_t>(req.body.size()) != u.size) {
    return ProblemAnswer(400, "upload_mismatch", "Bad Request",
                         "content type or size differs from the registration", req);
  }
  u.body = req.body;
  u.headers = req.headers;
  u.sha256_hex = base::EncodeHex(base::Sha256(base::BytesOf(req.body)));
  u.status = "ready";
  // createUpload ran on this very preview, so the entry exists and the brackets do not create one.
  Preview& p = all.by_crid[u.crid];
  // Cutting the four characters of "upl_" keeps the number: "upl_7" becomes "med_7".
  Media m{"med_" + u.id.substr(4), base::HasPrefix(u.content_type, "video/") ? "clip" : "image",
          u.alt};
  // Without a replace_id the predicate matches nothing and the media goes to the end.
  auto replaced = std::find_if(p.media.begin(), p.media.end(), [&](const Media& x) {
    return u.replace_id && x.id == *u.replace_id;
  });
  if (replaced != p.media.end()) {
    *replaced = m;
  } else {
    p.media.push_back(m);
  }
  // The bytes count as a change too: if registration answered revision 5, the preview is at 6 now
  // and a PATCH naming 5 gets 409.
  ++p.revision;
  return TextAnswer(200, "", "");
}

bool validPublisherName(std::string_view name) {
  // Checked first so that the loop below decodes valid UTF-8 and moves forward by whole
  // characters.
  if (!base::unicode::ValidString(name)) return false;
  size_t runes = 0;
  while (!name.empty()) {
    base::unicode::Decoded d = base::unicode::DecodeRune(name);
    // Refuses the control characters below the space, DEL, and the range 0x80 to 0x9f. A space
    // (0x20) and a no-break space (0xa0) pass. An empty name passes as well.
    if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune < 0xa0)) return false;
    name.remove_prefix(d.size);
    ++runes;
  }
  return runes <= kMaxPublisherNameRunes;
}

// The caller holds the store's lock, as all is a reference into it.
Answer publisherAnswer(const Previews& all) {
  return DataAnswer(200, [&](base::json::Writer& w) {
    w.BeginObject()
        .Member("name", all.publisher_name)
        .Member("verified", all.publisher_verified)
        .EndObject();
  });
}

}  // namespace

void RegisterPreviewRoutes(Router& r) {
  (void)r.Handle("GET /v1/resources/{crid}/preview", "a resource's preview",
                 [](const RestRequest& req, Backend& b) {
                   return withPreview(
                       req, b, [](Previews& all, Preview& p) { return previewAnswer(p, all); });
                 });
  (void)r.Handle("PATCH /v1/resources/{crid}/preview",
                 "changes the preview {\"revision\",\"name\",\"description\",\"media_ids\"}",
                 patchPreview);
  (void)r.Handle("POST /v1/resources/{crid}/preview/uploads",
                 "registers an upload and answers its form", createUpload);
  (void)r.Handle("PUT /_standin/uploads/{id}", "takes an upload's bytes (recorded)", putUpload,
                 Router::Access::kOpen);
  (void)r.Handle("GET /v1/me/publisher", "the publisher profile",
                 [](const RestRequest&, Backend& b) {
                   std::lock_guard lock(b.store.mu);
                   return publisherAnswer(b.store.Section<Previews>());
                 });
  (void)r.Handle(
      "PATCH /v1/me/publisher", "renames the publisher {\"name\"}",
      [](const RestRequest& req, Backend& b) {
        std::string name;
        base::Error err =
            base::json::ReadObject(req.body, base::json::Mode::kStrict,
                                   [&](base::json::ObjectReader& o) { o.Required("name", &name); });
        // Malformed JSON and a bad name share one answer. Both are found before the lock is taken
        // and before anything is stored.
        if (err || !validPublisherName(name)) {
          return ProblemAnswer(
              400, "invalid_publisher_name", "Bad Request",
              "a publisher name has at most 100 characters and no control characters", req);
        }
        std::lock_guard lock(b.store.mu);
        Previews& all = b.store.Section<Previews>();
        all.publisher_name = name;
        return publisherAnswer(all);
      });
}

// The bytes each upload sent, by upload id, for tests.
std::map<std::string, std::string> RecordedUploads(Backend& b) {
  std::lock_guard lock(b.store.mu);
  std::map<std::string, std::string> out;
  for (const auto& [id, u] : b.store.Section<Previews>().uploads) {
    // Pending uploads are skipped, so a missing id means that no matching PUT has arrived.
    if (u.status == "ready") out[id] = u.body;
  }
  return out;
}

std::optional<ReceivedUpload> RecordedUpload(Backend& b, std::string_view upload_id) {
  std::lock_guard lock(b.store.mu);
  const auto& uploads = b.store.Section<Previews>().uploads;
  auto it = uploads.find(upload_id);
  // An unknown id and a pending upload both give nothing. The answer is a copy, so it may be used
  // after the lock is released.
  if (it == uploads.end() || it->second.status != "ready") return std::nullopt;
  return ReceivedUpload{it->second.headers, static_cast<int64_t>(it->second.body.size()), it->second.sha256_hex};
}

}  // namespace standin
