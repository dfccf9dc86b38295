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
  base::Result<DeleteResult> Delete(const base::Context& ctx, std::string_view identifier) override;
  base::Result<std::string> LinkAccount(const base::Context& ctx, std::string_view accountToken,
                                        std::string_view expectedOwnerID) override;
  base::Result<ResourcePage> List(const base::Context& ctx, const ListOptions& options) override;
  base::Result<Identity> Me(const base::Context& ctx) override;
  base::Result<AgentEnrollmentToken> MintAgentEnrollmentToken(const base::Context& ctx,
                                                              MintAgentEnrollmentTokenOptions options) override;
  base::Result<ConnectorEnrollmentToken> MintConnectorEnrollmentToken(
      const base::Context& ctx, MintConnectorEnrollmentTokenOptions options) override;
  base::Result<api::Preview> Preview(const base::Context& ctx, std::string_view crid) override;
  base::Result<api::Publisher> Publisher(const base::Context& ctx) override;
  base::Result<ResourceSummary> Resource(const base::Context& ctx, std::string_view identifier) override;
  base::Result<api::Sharing> RestartSharing(const base::Context& ctx, std::string_view identifier) override;
  base::Result<api::Publisher> SetPublisherName(const base::Context& ctx, std::string_view name) override;
  base::Result<api::Sharing> SetSharing(const base::Context& ctx, std::string_view identifier,
                                        const DesiredState& state) override;
  base::Result<api::Sharing> Sharing(const base::Context& ctx, std::string_view identifier) override;
  base::Result<api::Preview> UpdatePreview(const base::Context& ctx, std::string_view crid,
                                           const PreviewPatch& patch) override;
  base::Result<api::Preview> UploadPreview(const base::Context& ctx, std::string_view crid, std::string_view path,
                                           std::string_view alt, std::string_view replaceID) override;

  // The transfer client of preview uploads (Config::UploadHTTPClient), or none for a fresh one.
  void setUploadClient(std::shared_ptr<base::http::Doer> doer) { upload_ = std::move(doer); }

  const restClient& rest() const { return rest_; }
  const std::shared_ptr<const sdk::zarn::Client>& sdk() const { return sdk_; }
  base::Time now() const { return now_(); }

 private:
  // GET, PUT or POST (restart) of a resource's sharing state.
  base::Result<api::Sharing> doSharing(const base::Context& ctx, std::string_view method, std::string_view identifier,
                                       restBody body, bool retry);

  std::shared_ptr<const sdk::zarn::Client> sdk_;
  restClient rest_;
  std::function<base::Time()> now_;
  std::shared_ptr<base::http::Doer> upload_;
};

// A registered-device client: offers Client only, by forwarding every method to the inner
// client. The raw request recognises a registered client by this type.
class registeredClient final : public Client {
 public:
  explicit registeredClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<accessrules::Remote> AccessRules() override { return inner_->AccessRules(); }
  base::Result<DeleteResult> Delete(const base::Context& ctx, std::string_view identifier) override {
    return inner_->Delete(ctx, identifier);
  }
  base::Result<std::string> LinkAccount(const base::Context& ctx, std::string_view accountToken,
                                        std::string_view expectedOwnerID) override {
    return inner_->LinkAccount(ctx, accountToken, expectedOwnerID);
  }
  base::Result<ResourcePage> List(const base::Context& ctx, const ListOptions& options) override {
    return inner_->List(ctx, options);
  }
  base::Result<Identity> Me(const base::Context& ctx) override { return inner_->Me(ctx); }
  base::Result<ConnectorEnrollmentToken> MintConnectorEnrollmentToken(
      const base::Context& ctx, MintConnectorEnrollmentTokenOptions options) override {
    return inner_->MintConnectorEnrollmentToken(ctx, std::move(options));
  }
  base::Result<api::Preview> Preview(const base::Context& ctx, std::string_view crid) override {
    return inner_->Preview(ctx, crid);
  }
  base::Result<api::Publisher> Publisher(const base::Context& ctx) override { return inner_->Publisher(ctx); }
  base::Result<ResourceSummary> Resource(const base::Context& ctx, std::string_view identifier) override {
    return inner_->Resource(ctx, identifier);
  }
  base::Result<api::Sharing> RestartSharing(const base::Context& ctx, std::string_view identifier) override {
    return inner_->RestartSharing(ctx, identifier);
  }
  base::Result<api::Publisher> SetPublisherName(const base::Context& ctx, std::string_view name) override {
    return inner_->SetPublisherName(ctx, name);
  }
  base::Result<api::Sharing> SetSharing(const base::Context& ctx, std::string_view identifier,
                                        const DesiredState& state) override {
    return inner_->SetSharing(ctx, identifier, state);
  }
  base::Result<api::Sharing> Sharing(const base::Context& ctx, std::string_view identifier) override {
    return inner_->Sharing(ctx, identifier);
  }
  base::Result<api::Preview> UpdatePreview(const base::Context& ctx, std::string_view crid,
                                           const PreviewPatch& patch) override {
    return inner_->UpdatePreview(ctx, crid, patch);
  }
  base::Result<api::Preview> UploadPreview(const base::Context& ctx, std::string_view crid, std::string_view path,
                                           std::string_view alt, std::string_view replaceID) override {
    return inner_->UploadPreview(ctx, crid, path, alt, replaceID);
  }

  const std::shared_ptr<Client>& inner() const { return inner_; }

 private:
  std::shared_ptr<Client> inner_;
};

// Reads a JSON answer leniently (unknown members ignored) with fn.
base::Error decodeAnswer(const std::string& body, const std::function<void(base::json::ObjectReader&)>& fn);

}  // namespace cli::api
