// The account's access-rule library (access_rules.h) behind GET and PUT.
#include <mutex>

#include "sdk/zarn/client/executor.h"
#include "standin/access_rules.h"
#include "standin/account.h"
#include "standin/families.h"

namespace standin {

void RegisterAccessRuleRoutes(Router& r) {
  (void)r.Handle(std::string(sdk::zarn::kAccessRulesPath), "GET|PUT: the account's access-rule library",
                 [](const RestRequest& req, Backend& b) {
                   struct State {
                     AccessRulesLibrary library{std::string(kAccountID)};
                   };
                   std::lock_guard lock(b.store.mu);
                   AccessRulesLibrary& library = b.store.Section<State>().library;
                   if (req.method == "PUT") {
                     if (auto refusal = library.Replace(req.body)) {
                       return ProblemAnswer(refusal->status, refusal->code, "Access rules refused", refusal->detail, req);
                     }
                   } else if (req.method != "GET") {
                     Answer a = ProblemAnswer(405, "method_not_allowed", "Method Not Allowed", req.method, req);
                     a.headers.emplace_back("Allow", "GET, PUT");
                     return a;
                   }
                   return DataAnswer(200, [&](base::json::Writer& w) { library.WriteJSON(w); });
                 });
}

}  // namespace standin
