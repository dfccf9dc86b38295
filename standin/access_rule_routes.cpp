// The account's access-rule library (access_rules.h) behind GET and PUT.
#include <mutex>
#include <string>

#include "sdk/zarn/client/executor.h"
#include "standin/access_rules.h"
#include "standin/account.h"
#include "standin/families.h"

namespace standin {

AccessRulesLibrary& AccessRulesAccounts::Linked() {
  if (linked.empty()) linked = std::string(kAccountID);
  // The first argument is the map key and the second becomes the library's account_id. An existing
  // entry is left alone, so linking back to an earlier account finds its rules and version again.
  return libraries.try_emplace(linked, linked).first->second;
}

// Sets only the name; the library itself is made by the next Linked() call. An empty id falls back
// to kAccountID there.
void LinkAccessRulesAccount(Store& store, std::string account_id) {
  std::lock_guard lock(store.mu);
  store.Section<AccessRulesAccounts>().linked = std::move(account_id);
}

base::Error ChangeAccessRules(Store& store, std::string_view items_json) {
  std::lock_guard lock(store.mu);
  AccessRulesLibrary& library = store.Section<AccessRulesAccounts>().Linked();
  // Sends the library's own version so that the version check passes: at version 3 the body says 3
  // and the library moves to 4. The body has no quick_share_rule_id, so Replace clears it.
  std::string body = "{\"version\":" + std::to_string(library.version()) + ",\"items\":" + std::string(items_json) + "}";
  if (auto refusal = library.Replace(body)) return base::NewError(refusal->detail);
  return {};
}

void RefuseAccessRules(Store& store, std::string code) {
  std::lock_guard lock(store.mu);
  store.Section<AccessRulesAccounts>().refuse_code = std::move(code);
}

void RegisterAccessRuleRoutes(Router& r) {
  (void)r.Handle(std::string(sdk::zarn::kAccessRulesPath), "GET|PUT: the account's access-rule library",
                 [](const RestRequest& req, Backend& b) {
                   std::lock_guard lock(b.store.mu);
                   AccessRulesAccounts& accounts = b.store.Section<AccessRulesAccounts>();
                   // Other methods skip the refusal and reach the 405 below.
                   if (!accounts.refuse_code.empty() && (req.method == "GET" || req.method == "PUT")) {
                     return ProblemAnswer(403, accounts.refuse_code, "Forbidden",
                                          "access rules are not available to this caller", req);
                   }
                   AccessRulesLibrary& library = accounts.Linked();
                   if (req.method == "PUT") {
                     // An accepted PUT falls through to the last return and answers with the new
                     // library, just as GET does.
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
