// The account's access-rule library, read and replaced with the client's own REST calls. Neither
// call is ever repeated by the transport: the caller decides what a conflict or an unknown
// outcome means for its journal.
#include <cstdint>

#include "apps/cli/api/client_internal.h"
#include "apps/cli/api/service_error.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using accessrules::AccountLibrary;
using accessrules::Definition;

constexpr std::string_view kAccessRulesPath = "/v1/me/access-rules";
// The largest version a replacement may name, so that the next one stays a safe JSON integer.
constexpr int64_t kMaxReplaceVersion = (int64_t{1} << 53) - 2;

// Reads {"data": {"account_id", "version", "items"}}; false when it is not that.
bool decodeLibrary(const std::string& body, AccountLibrary& out) {
  bool haveVersion = false;
  base::Error err = decodeAnswer(body, [&](base::json::ObjectReader& r) {
    r.Optional("data", [&](base::json::ObjectReader& d) {
      d.Optional("account_id", &out.AccountID);
      haveVersion = d.Optional("version", &out.Version);
      const base::json::Value* items = d.Find("items");
      if (items == nullptr || items->IsNull()) return;
      if (!items->IsArray()) {
        d.Invalid("items", "want an array of rules");
        return;
      }
      std::vector<Definition> rules(items->Elements().size());
      for (size_t i = 0; i < rules.size(); ++i) {
        if (base::Error e = rules[i].UnmarshalJSON(items->Elements()[i].Raw())) {
          d.Fail(e);
          return;
        }
      }
      out.Items = std::move(rules);
    });
  });
  return !err && haveVersion && !out.Validate();
}

class accountAccessRules final : public accessrules::Remote {
 public:
  explicit accountAccessRules(restClient rest) : rest_(std::move(rest)) {}

  base::Result<AccountLibrary> Load(const base::Context& ctx) override { return request(ctx, "GET", restBody()); }

  base::Result<AccountLibrary> Replace(const base::Context& ctx, int64_t version,
                                       const std::optional<std::vector<Definition>>& items) override {
    if (version < 0 || version > kMaxReplaceVersion || accessrules::ValidateItems(items)) {
      return std::unexpected(base::Error(sdk::zarn::ErrInvalidResourceRequest));
    }
    // Encoded by the call, so that a rule that cannot be written fails as an encoding error.
    auto encode = [&]() -> base::Result<std::string> {
      base::json::Writer w;
      w.BeginObject().Member("version", version).Key("items").BeginArray();
      for (const Definition& rule : *items) {
        auto text = rule.MarshalJSON();
        if (!text) return std::unexpected(text.error());
        w.Raw(*text);
      }
      w.EndArray().EndObject();
      return w.Finish();
    };
    return request(ctx, "PUT", restBody::JSON(encode));
  }

 private:
  base::Result<AccountLibrary> request(const base::Context& ctx, std::string_view method, restBody body) {
    auto reply = doRESTRequest(rest_, ctx, method, kAccessRulesPath, std::move(body), nullptr, false);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status == 200) {
      AccountLibrary library;
      if (!decodeLibrary(reply->body, library)) return std::unexpected(base::Error(sdk::zarn::ErrInvalidAPIResponse));
      return library;
    }

    // The service's problem document is not copied: the status and this title say it all.
    Error e;
    e.StatusCode = reply->status;
    e.Title = "could not synchronize access rules";
    if (reply->status == 409) {
      return std::unexpected(base::Join({base::Error(accessrules::ErrRulesChanged), base::MakeError<Error>(std::move(e))}));
    }
    if (reply->status == 403) {
      base::Error p = problem(*reply);
      const Error* reported = base::As<Error>(p);
      if (reported != nullptr && base::EqualFold(reported->Code, "account_frozen")) {
        e.Code = reported->Code;
        return std::unexpected(base::MakeError<Error>(std::move(e)));
      }
      return std::unexpected(
          base::Join({base::Error(accessrules::ErrRulesLocalOnly), base::MakeError<Error>(std::move(e))}));
    }
    return std::unexpected(base::MakeError<Error>(std::move(e)));
  }

  restClient rest_;
};

}  // namespace

std::shared_ptr<accessrules::Remote> client::AccessRules() { return std::make_shared<accountAccessRules>(rest_); }

}  // namespace cli::api
