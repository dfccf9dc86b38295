// The implementation behind Client and AccountClient; private to this module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/api/client.h"
#include "apps/cli/api/rest.h"
#include "base/json.h"
#include "sdk/zarn/client/client.h"

namespace cli::api {

class client final : public AccountClient {
 public:
  client(std::shared_ptr<const sdk::zarn::Client> sdk, restClient rest, std::function<base::Time()> now)
      : sdk_(std::move(sdk)), rest_(std::move(rest)), now_(std::move(now)) {}

  std::shared_ptr<accessrules::Remote> AccessRules() override;
  base::Result<std::string> LinkAccount(const base::Context& ctx, std::string_view accountToken,
                                        std::string_view expectedOwnerID) override;
  base::Result<Identity> Me(const base::Context& ctx) override;
  base::Result<AgentEnrollmentToken> MintAgentEnrollmentToken(const base::Context& ctx,
                                                              MintAgentEnrollmentTokenOptions options) override;
  base::Result<ConnectorEnrollmentToken> MintConnectorEnrollmentToken(
      const base::Context& ctx, MintConnectorEnrollmentTokenOptions options) override;

  const restClient& rest() const { return rest_; }
  const std::shared_ptr<const sdk::zarn::Client>& sdk() const { return sdk_; }
  base::Time now() const { return now_(); }

 private:
  std::shared_ptr<const sdk::zarn::Client> sdk_;
  restClient rest_;
  std::function<base::Time()> now_;
};

// Reads a JSON answer leniently (unknown members ignored) with fn.
base::Error decodeAnswer(const std::string& body, const std::function<void(base::json::ObjectReader&)>& fn);

}  // namespace cli::api
