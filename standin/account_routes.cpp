// The account behind the API key.
#include "standin/families.h"

namespace standin {

void RegisterAccountRoutes(Router& r) {
  (void)r.Handle("GET /v1/me", "the account", [](const RestRequest&, Backend&) {
    return DataAnswer(200, [](base::json::Writer& w) {
      w.BeginObject().Member("id", "acct_standin").Member("email", "owner@standin.test").EndObject();
    });
  });
}

}  // namespace standin
