// The admin route: arms and disarms fault switches. It needs "X-Standin-Admin: <AdminToken>".
#include "base/crypto.h"
#include "standin/families.h"

namespace standin {

void RegisterAdminRoutes(Router& r) {
  (void)r.Handle("/_standin/faults", "POST arms a fault (JSON of faults.h), DELETE disarms all; needs X-Standin-Admin",
                 [](const RestRequest& req, Backend& b) {
                   // The token is checked before the method, so a caller without it gets 403
                   // whatever it sends. The comparison takes constant time so that its duration
                   // does not show how much of a guess matched.
                   if (!base::ConstantTimeEqual(base::BytesOf(req.Header("X-Standin-Admin")),
                                                base::BytesOf(b.admin_token))) {
                     return ProblemAnswer(403, "forbidden", "Forbidden", "admin token required", req);
                   }
                   if (req.method == "DELETE") {
                     b.faults.Clear();
                     return NoContentAnswer();
                   }
                   if (req.method != "POST") {
                     Answer a = ProblemAnswer(405, "method_not_allowed", "Method Not Allowed", req.method, req);
                     // HTTP requires a 405 to list the allowed methods in this header.
                     a.headers.emplace_back("Allow", "DELETE, POST");
                     return a;
                   }
                   auto f = ParseFault(req.body);
                   // A body that does not parse leaves the faults already armed as they were, and
                   // the parser's message goes back as the detail.
                   if (!f) return ProblemAnswer(400, "invalid_fault", "Bad Request", f.error().Message(), req);
                   b.faults.Add(std::move(*f));
                   return DataAnswer(201, [](base::json::Writer& w) { w.BeginObject().Member("armed", true).EndObject(); });
                 });
}

}  // namespace standin
