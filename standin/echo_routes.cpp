// What a client sent, for tests of the client side: method, path, query, headers of note, body.
#include "standin/families.h"

namespace standin {

void RegisterEchoRoutes(Router& r) {
  (void)r.Handle("/v1/echo", "any method: the request as received", [](const RestRequest& req, Backend&) {
    return DataAnswer(200, [&](base::json::Writer& w) {
      w.BeginObject()
          .Member("method", req.method)
          .Member("path", req.path)
          .Member("query", req.query)
          .Member("content_type", req.Header("Content-Type"))
          .Member("accept", req.Header("Accept"))
          .Member("user_agent", req.Header("User-Agent"))
          .Member("idempotency_key", req.Header("Idempotency-Key"));
      w.Key("body");
      if (req.body.empty() || !base::json::Parse(req.body)) {
        w.String(req.body);
      } else {
        w.Raw(req.body);
      }
      w.EndObject();
    });
  });
}

}  // namespace standin
