// The stand-in's account access-rule library behind GET and PUT /v1/me/access-rules: a versioned
// list of rules kept as the raw JSON the client sent, so that members the stand-in does not know
// come back byte for byte, and a fixed list of built-in rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace standin {

// The most rules one library may hold.
inline constexpr size_t kMaxAccessRules = 100;

struct AccessRulesRefusal {
  int status;
  std::string code;
  std::string detail;
};

// Not synchronised: the server holds its lock around every call.
class AccessRulesLibrary {
 public:
  explicit AccessRulesLibrary(std::string account_id) : account_id_(std::move(account_id)) {}

  // The library as the answer's "data" value.
  void WriteJSON(base::json::Writer& w) const;
  // Replaces the library from a PUT body {"version", "items", "quick_share_rule_id"}: the version
  // must be the current one (else 409), every item an object with a non-empty "name" and at most
  // kMaxAccessRules of them (else 400). The version then grows by one.
  std::optional<AccessRulesRefusal> Replace(std::string_view body);

  int64_t version() const { return version_; }
  // The rules' JSON texts as stored.
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::string account_id_;
  int64_t version_ = 1;
  std::vector<std::string> items_;  // each rule's JSON as sent
  std::string quick_share_rule_id_;
};

class Store;

// The libraries of every account the stand-in knows, the account the caller is linked to, and a
// refusal switch. Kept in the server's Store; take Store::mu around any use.
struct AccessRulesAccounts {
  std::string linked;                                  // kAccountID until relinked
  std::map<std::string, AccessRulesLibrary> libraries;  // made on first use
  std::string refuse_code;                             // non-empty: GET and PUT answer 403 with it

  AccessRulesLibrary& Linked();
};

// In-process switches for tests (each takes the store's lock):
// the caller is linked to account_id from now on (its library starts empty);
void LinkAccessRulesAccount(Store& store, std::string account_id);
// the linked account's items become items_json (a JSON array), version + 1, as another device
// of the account would leave them;
base::Error ChangeAccessRules(Store& store, std::string_view items_json);
// GET and PUT answer 403 with this code (empty: served again).
void RefuseAccessRules(Store& store, std::string code);

}  // namespace standin
