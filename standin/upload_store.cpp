/*
 * Issues upload ids, accepts one PUT for each and keeps a digest of what arrived. An id moves from
 * unknown to issued (an empty entry) to arrived (a filled one), and the Store's lock guards each
 * step.
 */
#include "standin/upload_store.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "standin/families.h"

namespace standin {

std::pair<std::string, std::string> UploadStore::Issue(std::string_view base_url) {
  std::string id = base::Sprintf("upl_%06d", next++);
  uploads[id] = std::nullopt;
  return {id, std::string(base_url) + std::string(kUploadStorePrefix) + id};
}

// Empty both for an unknown id and for one still waiting. The result is a copy, usable after the
// lock is released.
std::optional<ReceivedUpload> ReceivedAt(Store& store, std::string_view upload_id) {
  std::lock_guard lock(store.mu);
  UploadStore& s = store.Section<UploadStore>();
  auto it = s.uploads.find(upload_id);
  if (it == s.uploads.end()) return std::nullopt;
  return it->second;
}

void RegisterUploadStoreRoutes(Router& r) {
  (void)r.Handle("PUT " + std::string(kUploadStorePrefix) + "{id}", "the upload store: one PUT of media bytes per issued id",
                 [](const RestRequest& req, Backend& b) {
                   // Held from lookup to store, so of two simultaneous PUTs one is recorded and
                   // the other gets 409.
                   std::lock_guard lock(b.store.mu);
                   UploadStore& s = b.store.Section<UploadStore>();
                   auto it = s.uploads.find(req.Param("id"));
                   if (it == s.uploads.end()) return ProblemAnswer(404, "not_found", "Not Found", "no such upload", req);
                   if (it->second) return ProblemAnswer(409, "already_uploaded", "Conflict", "the upload arrived already", req);
                   ReceivedUpload got;
                   got.headers = req.headers;
                   got.length = static_cast<int64_t>(req.body.size());
                   got.sha256_hex = base::EncodeHex(base::Sha256(base::BytesOf(req.body)));
                   it->second = std::move(got);
                   return TextAnswer(200, "text/plain", "stored\n");
                 },
                 Router::Access::kOpen);
}

}  // namespace standin
