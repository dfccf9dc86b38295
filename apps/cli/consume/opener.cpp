/*
 * Applies the deployment in force to each operation on a link: asking for one by CRID, verifying
 * it, entering its portal and naming the link site. Each operation calls loadDeployment afresh; an
 * empty result sends it to the SDK's default functions, otherwise a configuration is built from
 * the file's issuers, relays and cells. Setup problems are wrapped around ErrNotSetUp at their
 * source, and the classifiers pass those through with their reason intact. Verify and Grant
 * classify their own failures, while CRID-link requests return the SDK's error so that the caller
 * can read the refusal code before calling ClassifyCRIDLinkError. The state shared between calls
 * is the last trust store, guarded by a mutex.
 */
#include "apps/cli/consume/opener.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "apps/cli/consume/downloader.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "sdk/zarn/links/cell_catalog.h"
#include "sdk/zarn/links/deployment.h"
#include "sdk/zarn/links/link.h"
#include "sdk/zarn/links/opener_config.h"

namespace cli::consume {
namespace sz = sdk::zarn;

namespace {

// Bounds the whole request, so whatever the device variant does inside the SDK shares the same 30
// seconds.
constexpr base::Duration kCRIDLinkRequestBound = base::kSecond * 30;

// Serves both gaps a settings file can have: no issuers, or neither a relay nor a cell. Wrapping
// with %w keeps base::Is(err, ErrNotSetUp) true.
base::Error missingEntries() {
  return base::Errorf("%w (the deployment settings file is missing required entries)", ErrNotSetUp);
}

// The deployment file in force, or nothing when the SDK's default configuration applies.
base::Result<std::optional<sz::Deployment>> loadDeployment(const base::env::Env* env) {
  // No environment, an unset variable and a blank one all mean the default configuration. A named
  // file that fails to load is an error instead, so a mistyped path does not silently switch to
  // the default.
  if (env == nullptr) return std::nullopt;
  std::optional<std::string> named = env->Lookup(sz::kDeploymentEnv);
  if (!named) return std::nullopt;
  std::string path(base::TrimSpace(*named));
  if (path.empty()) return std::nullopt;
  base::Result<sz::Deployment> d = sz::LoadDeployment(path);
  // Both errors are wrapped, so the result matches ErrNotSetUp and still carries the cause in its
  // text.
  if (!d) return std::unexpected(base::Errorf("%w (%w)", ErrNotSetUp, d.error()));
  return std::optional<sz::Deployment>(std::move(*d));
}

// Gives the trust store for the file's issuers, rebuilding it only when the list of key ids and
// keys differs from the last one. The comparison follows order, so the same issuers listed
// differently are built again. Failures leave the remembered store untouched.
base::Result<std::shared_ptr<const sz::TrustStore>> deploymentTrust(const sz::Deployment& d) {
  if (d.Issuers.empty()) return std::unexpected(missingEntries());
  // The store made from the same issuer entries is the same: the last one is reused.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const sz::ManifestIssuer& issuer : d.Issuers) entries.emplace_back(issuer.Kid, issuer.SPKIDERB64);
  static std::mutex mu;
  static std::vector<std::pair<std::string, std::string>> lastEntries;
  static std::shared_ptr<const sz::TrustStore> lastStore;
  {
    // The lock covers only the comparison, not the key decoding below. Two threads may therefore
    // both build a store; each returns its own, and the later one to finish is remembered.
    std::lock_guard lock(mu);
    if (lastStore && lastEntries == entries) return lastStore;
  }
  std::unordered_map<std::string, std::vector<uint8_t>> der;
  for (const sz::ManifestIssuer& issuer : d.Issuers) {
    base::Result<std::vector<uint8_t>> key = base::DecodeBase64(issuer.SPKIDERB64, base::Base64::kRawURL);
    if (!key) {
      return std::unexpected(
          base::Errorf("%w (deployment settings entry %q has an unusable key)", ErrNotSetUp, issuer.Kid));
    }
    // Keyed by id, so of two entries with the same id the later key replaces the earlier.
    der[issuer.Kid] = std::move(*key);
  }
  base::Result<sz::TrustStore> store = sz::NewTrustStoreFromDER(der);
  if (!store) return std::unexpected(base::Errorf("%w (deployment settings list an unusable key)", ErrNotSetUp));
  auto made = std::make_shared<const sz::TrustStore>(std::move(*store));
  std::lock_guard lock(mu);
  // Entries and store change under one lock, since a reader that saw one without the other would
  // get a store for different issuers.
  lastEntries = std::move(entries);
  lastStore = made;
  return made;
}

// Turns the file into an SDK configuration. Issuers are required, and so is at least one way to
// reach a portal: a non-blank relay or a cell.
base::Result<sz::Config> openerConfig(const sz::Deployment& d) {
  base::Result<std::shared_ptr<const sz::TrustStore>> trust = deploymentTrust(d);
  if (!trust) return std::unexpected(trust.error());
  sz::Config cfg;
  cfg.Trust = *trust;
  std::vector<std::string> relays;
  for (const std::string& entry : d.RelayAllowlist) {
    std::string_view trimmed = base::TrimSpace(entry);
    // Blank entries are dropped, so a list such as {" ", ""} counts as no relays and leaves
    // cfg.Relays null.
    if (!trimmed.empty()) relays.emplace_back(trimmed);
  }
  if (!relays.empty()) cfg.Relays = std::make_shared<const sz::RelayAllowlist>(sz::NewRelayAllowlist(relays));
  if (!d.Cells.empty()) {
    std::vector<sz::CellEntry> entries;
    entries.reserve(d.Cells.size());
    for (const sz::DeploymentCell& c : d.Cells) {
      entries.push_back(sz::CellEntry{c.ServerPublicKeyB64, c.CellID, c.Host, c.Port});
    }
    // One bad cell fails the whole configuration; it is not skipped in favour of the others.
    base::Result<sz::CellCatalog> catalog = sz::NewCellCatalog(entries);
    if (!catalog) {
      return std::unexpected(base::Errorf("%w (deployment settings list an unusable endpoint)", ErrNotSetUp));
    }
    cfg.Cells = std::make_shared<const sz::CellCatalog>(std::move(*catalog));
  }
  if (!cfg.Relays && !cfg.Cells) return std::unexpected(missingEntries());
  return cfg;
}

// The opener configuration plus the file's CRID-link entry. A file without that entry is no error
// here: CRIDLink stays null and the SDK's endpoint check decides what that means.
base::Result<sz::Config> cridLinkConfig(const sz::Deployment& d) {
  base::Result<sz::Config> cfg = openerConfig(d);
  if (!cfg) return cfg;
  if (d.CRIDLink) {
    cfg->CRIDLink = std::make_shared<const sz::CRIDLinkConfig>(
        sz::CRIDLinkConfig{d.CRIDLink->RelayURL, d.CRIDLink->LinkOrigin, ""});
  }
  return cfg;
}

bool isAny(const base::Error& err, std::initializer_list<const base::Kind*> kinds) {
  for (const base::Kind* k : kinds) {
    if (base::Is(err, *k)) return true;
  }
  return false;
}

// Covers cancellation only. A passed deadline is a separate error, which ClassifyCRIDLinkError
// reports as no answer.
bool isCancellation(const base::Error& err) { return base::Is(err, base::ErrCanceled); }

// The two SDK namespaces each have a RelayError type of their own, so both must be tried.
bool isRelayFailure(const base::Error& err) {
  return base::As<sz::RelayError>(err) != nullptr || base::As<sdk::relayknock::RelayError>(err) != nullptr;
}

}  // namespace

const base::Error& errCRIDLinkEntryUnusable() {
  // Built once on first use and then returned by reference, so callers can recognise this very
  // error with SameAs.
  static const base::Error err =
      base::Errorf("%w (%s)", ErrNotSetUp, "the settings name a \"crid_link\" entry that cannot be used");
  return err;
}

const base::Error& errCRIDAloneClientNeedsFile() {
  static const base::Error err = base::Errorf(
      "%w (%s)", ErrNotSetUp,
      "an HTTP client was set for the request with only a CRID, and it is used only with a settings file");
  return err;
}

// Goes through the same setup steps as a request but sends none. A deployment without a usable
// endpoint gives false, not an error; broken settings give an error that matches ErrNotSetUp.
base::Result<bool> AccessOpener::CRIDLinkOffered() const {
  base::Error check;
  base::Result<std::optional<sz::Deployment>> d = loadDeployment(LookupEnv);
  if (!d) {
    check = d.error();
  } else if (*d) {
    // Uses the full request configuration, so a file lacking issuers fails here just as the
    // request itself would.
    base::Result<sz::Config> cfg = cridLinkConfig(**d);
    if (!cfg) {
      check = cfg.error();
    } else {
      base::Result<sz::cridLinkEndpoint> ep = sz::resolveCRIDLinkEndpoint(*cfg);
      if (!ep) check = ep.error();
    }
  } else {
    base::Result<std::string> origin = sz::CRIDLinkOrigin();
    if (!origin) check = origin.error();
  }
  if (!check) return true;
  // Errors that already carry their reason go first and unchanged; the last line reduces whatever
  // is left to the plain ErrNotSetUp.
  if (base::Is(check, ErrNotSetUp)) return std::unexpected(check);
  if (base::Is(check, sz::errUnusableCRIDLinkEndpoint())) return std::unexpected(errCRIDLinkEntryUnusable());
  if (base::Is(check, sz::errNoUsableCRIDLinkEndpoint())) return false;
  return std::unexpected(base::Error(ErrNotSetUp));
}

namespace {

// Common path of both request methods; a null source means an anonymous request. The SDK's error
// is returned as it is.
base::Result<sz::CRIDLink> requestCRIDLink(const AccessOpener& o, const base::Context& parent,
                                           const sz::DeviceKeySource* source, std::string_view crid) {
  auto [ctx, cancel] = base::WithTimeout(parent, kCRIDLinkRequestBound);
  // Cancels the context on every way out. The returned value is computed before the destructor
  // runs, so the request is over by then.
  struct canceler {
    base::CancelFunc& fn;
    ~canceler() { fn(); }
  } done{cancel};
  base::Result<std::optional<sz::Deployment>> d = loadDeployment(o.LookupEnv);
  if (!d) return std::unexpected(d.error());
  if (*d) {
    base::Result<sz::Config> cfg = cridLinkConfig(**d);
    if (!cfg) return std::unexpected(cfg.error());
    // Set only in the branch with a settings file. Without one, a configured client is refused
    // below and not quietly ignored.
    cfg->HTTPClient = o.CRIDLinkHTTPClient;
    if (source != nullptr) return sz::RequestCRIDLinkAsDeviceFromKeySourceWith(ctx, *source, crid, *cfg);
    return sz::RequestCRIDLinkWith(ctx, crid, *cfg);
  }
  if (o.CRIDLinkHTTPClient) return std::unexpected(errCRIDAloneClientNeedsFile());
  if (source != nullptr) return sz::RequestCRIDLinkAsDeviceFromKeySource(ctx, *source, crid);
  return sz::RequestCRIDLink(ctx, crid);
}

}  // namespace

base::Result<sz::CRIDLink> AccessOpener::RequestCRIDLink(const base::Context& ctx, std::string_view crid) const {
  return requestCRIDLink(*this, ctx, nullptr, crid);
}

base::Result<sz::CRIDLink> AccessOpener::RequestCRIDLinkAsDevice(const base::Context& ctx,
                                                                 sz::DeviceKeySource source,
                                                                 std::string_view crid) const {
  // The address of the by-value parameter is enough, because the helper uses it only until it
  // returns.
  return requestCRIDLink(*this, ctx, &source, crid);
}

base::Error AccessOpener::Verify(const base::Context& ctx, std::string_view link, std::string_view crid) const {
  base::Result<std::optional<sz::Deployment>> d = loadDeployment(LookupEnv);
  if (!d) return d.error();
  if (!*d) return classifyAccessError(sz::VerifyPortalLink(ctx, link, crid));
  // Needs the issuers alone, so a file without relays or cells can still verify links although
  // Grant fails on it. Errors from here are already ErrNotSetUp and skip the classifier.
  base::Result<std::shared_ptr<const sz::TrustStore>> trust = deploymentTrust(**d);
  if (!trust) return trust.error();
  base::Result<sz::Fragment> f = sz::VerifyLinkForCRID(link, crid, trust->get());
  if (!f) return classifyAccessError(f.error());
  return {};
}

base::Result<AccessGrant> AccessOpener::Grant(const base::Context& ctx, std::string_view link) const {
  base::Result<std::optional<sz::Deployment>> d = loadDeployment(LookupEnv);
  if (!d) return std::unexpected(d.error());
  base::Result<sz::ResourceHandle> handle;
  if (!*d) {
    handle = sz::EnterPortal(ctx, link);
  } else {
    base::Result<sz::Config> cfg = openerConfig(**d);
    if (!cfg) return std::unexpected(cfg.error());
    cfg->NativeUDP = NativeUDP;
    handle = sz::EnterPortalWith(ctx, link, *cfg);
  }
  if (!handle) return std::unexpected(classifyAccessError(handle.error()));
  // The handle is local to this call; the grant takes its own copy of it.
  return accessGrantFromHandle(&*handle);
}

// Every failure gives an empty string, so a caller cannot tell a broken file from one that names
// no site.
std::string AccessOpener::LinkSite() const {
  base::Result<std::optional<sz::Deployment>> d = loadDeployment(LookupEnv);
  if (!d) return "";
  if (!*d) {
    base::Result<std::string> origin = sz::CRIDLinkOrigin();
    return origin ? *origin : std::string();
  }
  if (!(*d)->CRIDLink) return "";
  std::string origin(base::TrimSpace((*d)->CRIDLink->LinkOrigin));
  // Looks for the characters themselves: a bare "#" with nothing after it leaves an empty
  // fragment, which the check below could not tell from none.
  if (base::Contains(origin, "?") || base::Contains(origin, "#")) return "";
  base::Result<base::http::URL> u = base::http::Parse(origin);
  if (!u || u->Scheme != "https" || u->Host.empty() || u->User || !u->Path.empty() || !u->RawQuery.empty() ||
      u->ForceQuery || !u->Fragment.empty() || !u->Opaque.empty()) {
    return "";
  }
  return origin;
}

bool NeedsAccessGrant(std::string_view link) {
  if (sz::IsCredentialLink(link)) return true;
  size_t hash = link.find('#');
  // The npos test must come first: npos + 1 wraps to 0, and the prefix would then be looked for at
  // the start of the link.
  return hash != std::string_view::npos && base::HasPrefix(link.substr(hash + 1), "zv2.");
}

// The order of checks matters, because one error can match several. A refusal may wrap both a
// specific kind and a ServerDenyError, so the specific kinds are tried before the general refusal
// at the end.
base::Error ClassifyCRIDLinkError(const base::Error& err, bool device) {
  if (!err) return {};
  if (isCancellation(err)) return err;
  if (base::Is(err, ErrNotSetUp)) return err;
  if (base::Is(err, sz::errUnusableCRIDLinkEndpoint())) return errCRIDLinkEntryUnusable();
  if (base::Is(err, sz::errNoUsableCRIDLinkEndpoint())) return ErrNotSetUp;
  if (base::Is(err, sz::ErrIssuedCRIDLinkRejected) || base::Is(err, sz::errNotCRIDLinkAnswer())) return ErrLinkRefused;
  // Without a device identity the not-found error is a variant that callers can tell apart, though
  // it reads the same.
  if (base::Is(err, sz::ErrCRIDNotFound)) return device ? base::Error(ErrCRIDNotFound) : ErrCRIDNotFoundNoIdentity();
  if (base::Is(err, sz::ErrCRIDLinkUnavailable)) return ErrLinkUnavailable;
  if (base::Is(err, sz::ErrCRIDLinkRateLimited)) return ErrTooManyRequests;
  if (base::Is(err, sz::ErrCRIDPublisherOffline)) return ErrPublisherOffline;
  if (base::Is(err, sz::ErrCRIDResourceClosed)) return ErrResourceClosed;
  if (base::Is(err, sz::ErrCRIDLinkRequestInvalid)) return ErrRequestNotAccepted;
  if (base::Is(err, sz::ErrPlatformBusy)) return ErrServiceBusy;
  // Reached by refusals whose code has no kind above, such as "52999".
  if (base::As<sz::ServerDenyError>(err) != nullptr) return ErrLinkUnavailable;
  if (base::Is(err, base::ErrDeadlineExceeded) || isRelayFailure(err)) return ErrNoAnswer;
  if (base::Is(err, sz::ErrNotConfigured)) return ErrNotSetUp;
  return ErrLinkRefused;
}

std::string CRIDNotRequestableClass(const base::Error& err) {
  if (base::Is(err, sz::ErrUnsupportedCRIDVersion)) return "unsupported_version";
  if (base::Is(err, sdk::crid::ErrInvalidByte)) return "charset";
  if (base::Is(err, sdk::crid::ErrInvalidLength)) return "length";
  if (base::Is(err, sdk::crid::ErrChecksumMismatch)) return "checksum";
  if (base::Is(err, sdk::crid::ErrNonCanonical)) return "non_canonical";
  if (base::Is(err, sdk::crid::ErrForbiddenVersion)) return "version";
  return "other";
}

// Yields the code only when it is 1 to 16 ASCII digits, so text from the service in any other form
// is not passed on. The flag is false both for such a code and for an error that is no refusal.
std::pair<std::string, bool> CRIDLinkRefusalCode(const base::Error& err) {
  const sz::ServerDenyError* deny = base::As<sz::ServerDenyError>(err);
  if (deny == nullptr) return {"", false};
  const std::string& code = deny->ErrCode;
  if (code.empty() || code.size() > 16) return {"", false};
  for (char c : code) {
    if (c < '0' || c > '9') return {"", false};
  }
  return {code, true};
}

// Unlike ClassifyCRIDLinkError, hands back an error it does not recognise unchanged, so a
// cancellation or timeout keeps its identity.
base::Error classifyAccessError(const base::Error& err) {
  if (!err) return err;
  if (base::Is(err, ErrNotSetUp)) return err;
  if (base::Is(err, sz::ErrNotConfigured)) return ErrNotSetUp;
  if (isAny(err, {&sz::ErrUnknownIssuerKID, &sz::ErrRelayURLRejected})) return ErrDeploymentRefuses;
  if (base::Is(err, sz::ErrUnsupportedCRIDVersion)) return ErrNeedsNewerClient;
  if (isAny(err, {&sz::ErrResourceCRIDMismatch, &sz::ErrNoCRIDToVerify, &sz::ErrIssuerSignature, &sz::ErrStrictParse,
                  &sz::ErrInvalidFragment, &sz::ErrInvalidBase64URL, &sz::ErrKeyFieldLength})) {
    return ErrAccessLinkFailed;
  }
  if (const sz::ServerDenyError* deny = base::As<sz::ServerDenyError>(err)) {
    // These two codes mean a busy service; any other refusal code counts as access declined.
    return deny->ErrCode == "52005" || deny->ErrCode == "52028" ? base::Error(ErrServiceBusy)
                                                                 : base::Error(ErrAccessDeclined);
  }
  if (base::Is(err, sz::ErrPlatformBusy)) return ErrServiceBusy;
  return err;
}

bool grantedContentURL(std::string_view raw) {
  base::Result<base::http::URL> u = base::http::Parse(raw);
  return u && u->Scheme == "https" && normalizedHTTPOrigin(&*u).ok;
}

base::Result<AccessGrant> accessGrantFromHandle(const sz::ResourceHandle* handle) {
  if (handle == nullptr) return std::unexpected(base::Errorf("%w — the access grant was empty", ErrUnusableLink));
  if (!grantedContentURL(handle->ResourceURL)) {
    return std::unexpected(base::Errorf("%w — it can't be downloaded", ErrUnusableLink));
  }
  AccessGrant g;
  g.ContentURL = handle->ResourceURL;
  g.OpenSeconds = handle->OpenSeconds;
  sz::ResourceHandle copy = *handle;
  // The closure holds its own copy of the handle, so the grant can outlive the handle it was made
  // from.
  g.AuthorizeContentRequest = [copy](base::http::Request* req) { return copy.AuthorizeContentRequest(req); };
  return g;
}

}  // namespace cli::consume
