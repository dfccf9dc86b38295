/*
 * Decides which configuration links are opened under and keeps the secret of a portal session. An
 * installed provider comes first; without one, the deployment chosen from the environment becomes
 * the Config, which fails unless it has issuer keys and cells or relays. The provider slot is
 * process-wide behind a reader-writer lock, while a session guards its own state with a mutex.
 */
#include "sdk/zarn/links/opener_config.h"

#include <shared_mutex>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/sync.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace {

struct ProviderSlot {
  base::RWMutex mu;
  std::shared_ptr<CellProvider> provider;
};

ProviderSlot& providerSlot() {
  static ProviderSlot* slot = new ProviderSlot;  // never destroyed: tasks may outlive exit
  return *slot;
}

// Hashes the claims and signature texts, not the secret part. The dot lies outside the base64url
// alphabet, so shifting characters from one text to the other changes the hash input.
std::array<uint8_t, 32> fragmentIdentity(const Fragment& f) {
  base::Sha256Hasher h;
  h.Write(base::BytesOf(f.ClaimsB64));
  h.Write(base::BytesOf("."));
  h.Write(base::BytesOf(f.SigB64));
  return h.Sum();
}

}  // namespace

std::shared_ptr<CellProvider> DefaultProvider() {
  ProviderSlot& slot = providerSlot();
  std::shared_lock lock(slot.mu);
  return slot.provider;
}

std::shared_ptr<CellProvider> SetDefaultProvider(std::shared_ptr<CellProvider> provider) {
  ProviderSlot& slot = providerSlot();
  std::unique_lock lock(slot.mu);
  std::swap(slot.provider, provider);
  return provider;
}

base::Result<Config> Deployment::config() const {
  if (Issuers.empty()) return std::unexpected(errNoIssuerKeys());
  base::Result<TrustMaterial> material = buildTrustMaterial(Issuers, RelayAllowlist);
  if (!material) return std::unexpected(material.error());

  Config cfg;
  cfg.Trust = material->Trust;
  size_t usable = 0;
  for (const std::string& entry : RelayAllowlist) {
    if (!base::TrimSpace(entry).empty()) ++usable;
  }
  // An empty list and a list of blanks differ: {} gives usable 0 and leaves Relays null, while
  // {"", " "} also gives 0 but is refused rather than read as no list.
  if (!RelayAllowlist.empty() && usable == 0) {
    return std::unexpected(
        base::Errorf("%w: relay_allowlist has only blank entries", ErrNotConfigured));
  }
  if (usable > 0) cfg.Relays = material->Relays;

  if (!Cells.empty()) {
    std::vector<CellEntry> entries;
    entries.reserve(Cells.size());
    for (const DeploymentCell& c : Cells) {
      entries.push_back(CellEntry{c.ServerPublicKeyB64, c.CellID, c.Host, c.Port});
    }
    base::Result<CellCatalog> catalog = NewCellCatalog(entries);
    if (!catalog) return std::unexpected(catalog.error());
    cfg.Cells = std::make_shared<const CellCatalog>(std::move(*catalog));
  }
  if (!cfg.Cells && !cfg.Relays) {
    return std::unexpected(
        base::Errorf("%w: deployment has neither cells nor a relay allowlist", ErrNotConfigured));
  }
  if (CRIDLink) {
    cfg.CRIDLink = std::make_shared<const CRIDLinkConfig>(
        CRIDLinkConfig{CRIDLink->RelayURL, CRIDLink->LinkOrigin, ""});
  }
  return cfg;
}

base::Result<Config> defaultDeploymentConfig(const base::env::Env& env) {
  base::Result<Deployment> d = resolveDeployment(env);
  if (!d) return std::unexpected(d.error());
  return d->config();
}

base::Result<Config> resolveDefaultConfig(const base::Context& ctx, const base::env::Env& env) {
  // A provider that fails ends the call with its error; there is no fallback to the deployment.
  // CRIDLink stays unset on this path.
  if (std::shared_ptr<CellProvider> provider = DefaultProvider()) {
    base::Result<TrustMaterial> material = provider->Resolve(ctx);
    if (!material) return std::unexpected(material.error());
    base::Result<std::shared_ptr<const CellCatalog>> cells = provider->ResolveCells(ctx);
    if (!cells) return std::unexpected(cells.error());
    Config cfg;
    cfg.Trust = material->Trust;
    cfg.Relays = material->Relays;
    cfg.Cells = *cells;
    return cfg;
  }
  return defaultDeploymentConfig(env);
}

base::Result<std::string> PortalSession::secretFor(const Fragment& fragment) {
  std::array<uint8_t, 32> identity = fragmentIdentity(fragment);
  // The lock covers both the check and the draw, so two tasks making the first call cannot end up
  // with different secrets.
  std::lock_guard lock(mu_);
  if (state_) {
    if (!base::ConstantTimeEqual(state_->identity, identity)) {
      return std::unexpected(base::Error(ErrPortalSessionOtherLink));
    }
    return std::string(reinterpret_cast<const char*>(state_->secret.data()), state_->secret.size());
  }
  base::SecretBytes raw(32);
  if (base::Error err = base::RandomBytes(raw.mutable_span())) {
    return std::unexpected(base::Errorf("zarn: create portal session: %w", err));
  }
  // 32 bytes are 256 bits, which at 6 bits per character take 43 characters without padding.
  std::string text = base::EncodeBase64(raw.span(), base::Base64::kRawURL);
  auto state = std::make_shared<portalSessionState>();
  state->identity = identity;
  state->secret = base::SecretBytes(base::BytesOf(text));
  // Stored last, so a failed random draw leaves the session unbound and a later call can try
  // again.
  state_ = std::move(state);
  return text;
}

}  // namespace sdk::zarn
