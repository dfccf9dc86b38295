/*
 * Checks the common part of a client configuration and drives the checks of proxies and visitors
 * after it. A Findings object is passed by reference through the helper checks, which append to
 * its two lists, and ValidateClientCommonConfig joins each list into one error at the end.
 * Problems from separate sections are therefore reported in one run. ValidateAllClientConfig works
 * the other way once it leaves the common record: the first failing proxy or visitor becomes the
 * whole error. GetClientConfigRequirements reads the same records but validates nothing.
 */
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "tunnel/config/validation/validation.h"
#include "tunnel/policy/featuregate.h"

namespace tunnel::config::validation {
namespace {

using v1::ClientCommonConfig;

// Matched exactly, so "QUIC" is refused. The order here is also the order in the error text.
constexpr std::array<std::string_view, 5> kTransportProtocols = {"tcp", "kcp", "quic", "websocket",
                                                                 "wss"};
constexpr std::array<std::string_view, 2> kWireProtocols = {"v1", "v2"};
constexpr std::array<std::string_view, 2> kAuthMethods = {v1::AuthMethodToken, v1::AuthMethodOIDC};
constexpr std::array<std::string_view, 2> kAuthScopes = {v1::AuthScopeHeartBeats,
                                                         v1::AuthScopeNewWorkConns};
constexpr std::array<std::string_view, 5> kLogLevels = {"trace", "debug", "info", "warn", "error"};

// An empty value is in none of the lists, so a setting left unset is refused; records are expected
// to have their defaults filled in first.
template <size_t N>
bool supported(const std::array<std::string_view, N>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// "[a b c]", as a list prints.
template <size_t N>
std::string optionalValues(const std::array<std::string_view, N>& values) {
  // {"v1", "v2"} comes out as "[v1 v2]"; the span gives Join a view of the array.
  return "[" + base::Join(std::span<const std::string_view>(values), " ") + "]";
}

// A warning: its own text, matching Warning.
class WarningError final : public base::ErrorValue {
 public:
  explicit WarningError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  // Kinds are compared by address, so only the Warning object itself matches, not another Kind
  // with the same text. Warning is an inline variable and so one object across all translation
  // units; a static one per file would break the match.
  bool IsKind(const base::Kind& kind) const override { return &kind == &Warning; }

 private:
  std::string message_;
};

base::Error warning(std::string message) {
  return base::MakeError<WarningError>(std::move(message));
}

// The findings of the common record, in the order found.
struct Findings {
  std::vector<base::Error> warnings;
  std::vector<base::Error> errors;

  // Drops empty errors, so the result of a check such as ValidatePort can be passed straight in
  // without testing it first.
  void error(base::Error e) {
    if (e) errors.push_back(std::move(e));
  }
};

void validateFeatureGates(const ClientCommonConfig& c, Findings& f) {
  auto gate = policy::NewFeatureGate();
  if (base::Error err = gate->SetFromMap(c.FeatureGates)) {
    f.error(err);
    // A failed map ends this check, so an unknown gate is not followed by a second finding about
    // VirtualNet that may only be its consequence.
    return;
  }
  // Only a set address needs the gate; the gate turned on without an address passes.
  if (!c.VirtualNet.Address.empty() && !gate->Enabled(policy::VirtualNet)) {
    f.error(base::NewError(
        "VirtualNet feature is not enabled; enable it by setting the appropriate feature gate "
        "flag"));
  }
}

// TokenSource is left out because the caller has already found it set. A field added to the OIDC
// record has to be added here as well, or it would pass unreported beside a token source.
bool anyOtherOIDCField(const v1::AuthOIDCClientConfig& o) {
  return !o.ClientID.empty() || !o.ClientSecret.empty() || !o.Audience.empty() ||
         !o.Scope.empty() || !o.TokenEndpointURL.empty() || !o.AdditionalEndpointParams.empty() ||
         !o.TrustedCaFile.empty() || o.InsecureSkipVerify || !o.ProxyURL.empty();
}

void validateLog(const ClientCommonConfig& c, Findings& f) {
  if (!supported(kLogLevels, c.Log.Level)) {
    f.error(base::Errorf("invalid log level, optional values are %s", optionalValues(kLogLevels)));
  }
}

void validateWebServer(const ClientCommonConfig& c, Findings& f) {
  const v1::WebServerConfig& w = c.WebServer;
  // The presence of the TLS record, not its contents, is what demands both files.
  if (w.TLS) {
    if (w.TLS->CertFile.empty()) {
      f.error(base::NewError("tls.certFile must be specified when tls is enabled"));
      // Ends the whole web server check: with no certificate and port -1, only the certificate is
      // reported.
      return;
    }
    if (w.TLS->KeyFile.empty()) {
      f.error(base::NewError("tls.keyFile must be specified when tls is enabled"));
      return;
    }
  }
  f.error(ValidatePort(w.Port, "webServer.port"));
}

void validateTransport(const ClientCommonConfig& c, Findings& f) {
  const v1::ClientTransportConfig& t = c.Transport;
  // A value of zero or less on either side skips the comparison. Interval 30 with timeout 20 is
  // refused, 30 with 30 passes, and 30 with -1 passes.
  if (t.HeartbeatTimeout > 0 && t.HeartbeatInterval > 0 &&
      t.HeartbeatTimeout < t.HeartbeatInterval) {
    f.error(base::NewError(
        "invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat "
        "interval"));
  }
  // Enable is optional, and unset counts as off here.
  const bool tls_enabled = t.TLS.Enable.value_or(false);
  // quic escapes the block below only together with VerifyServerCertificate; quic without it is
  // treated like tcp.
  const bool quic_verified = t.Protocol == "quic" && t.TLS.VerifyServerCertificate;
  if (!tls_enabled && t.Protocol != "wss" && !quic_verified) {
    if (t.TLS.VerifyServerCertificate) {
      f.error(base::NewError("transport.tls.verifyServerCertificate requires TLS"));
    }
    // Pointers into the record, which outlives the loop, paired with the names to print. Their
    // order is the order of the warnings.
    const std::pair<const std::string*, const char*> files[] = {
        {&t.TLS.CertFile, "transport.tls.certFile"},
        {&t.TLS.KeyFile, "transport.tls.keyFile"},
        {&t.TLS.TrustedCaFile, "transport.tls.trustedCaFile"},
    };
    for (const auto& [value, name] : files) {
      if (!value->empty()) {
        // Goes to warnings, so unused TLS files alone do not refuse the configuration.
        f.warnings.push_back(
            warning(base::Sprintf("%s is invalid when transport.tls.enable is false", name)));
      }
    }
  }
  if (!supported(kTransportProtocols, t.Protocol)) {
    f.error(base::Errorf("invalid transport.protocol, optional values are %s",
                         optionalValues(kTransportProtocols)));
  }
  if (!supported(kWireProtocols, t.WireProtocol)) {
    f.error(base::Errorf("invalid transport.wireProtocol, optional values are %s",
                         optionalValues(kWireProtocols)));
  }
}

void validateIncludes(const ClientCommonConfig& c, Findings& f) {
  for (const std::string& path : c.IncludeConfigFiles) {
    auto dir = base::filepath::Abs(base::filepath::Dir(path));
    if (!dir) {
      f.error(base::Errorf("include: parse directory of %s failed: %v", path, dir.error()));
      // The remaining paths are still checked.
      continue;
    }
    auto st = base::fs::StatAt(base::fs::kCwd, *dir, base::fs::Follow::kYes);
    // Only a missing directory is reported; other failures to look are left to the loader.
    if (!st && base::Is(st.error(), base::ErrNotExist)) {
      f.error(base::Errorf("include: directory of %s not exist", path));
    }
  }
}

}  // namespace

// The 64-bit parameter lets an out-of-range number arrive unchanged; in 16 bits 65536 would wrap
// to 0 and pass. Port 0 is accepted.
base::Error ValidatePort(int64_t port, std::string_view field_path) {
  if (port < 0 || port > 65535) {
    return base::Errorf("%s: port number %d must be in the range 0..65535", field_path, port);
  }
  return {};
}

// The pointer goes to IsEnabled as it is, null included, so refusing everything for a null set
// rests on that call.
base::Error ConfigValidator::ValidateUnsafeFeature(std::string_view name) const {
  if (policy::IsEnabled(unsafeFeatures_, name)) return {};
  return base::Errorf(
      "unsafe feature %q is not enabled. To enable it, ensure it is allowed in the configuration "
      "or command line flags",
      name);
}

base::Error ValidateOIDCClientCredentialsConfig(const v1::AuthOIDCClientConfig& c) {
  std::vector<std::string> problems;
  if (c.ClientID.empty()) problems.push_back("auth.oidc.clientID is required");
  if (c.TokenEndpointURL.empty()) {
    problems.push_back("auth.oidc.tokenEndpointURL is required");
  } else {
    auto u = base::http::Parse(c.TokenEndpointURL);
    // The parse result has to be tested before it is dereferenced. A relative "/token" has no
    // scheme or host and ends here.
    if (!u || u->Scheme.empty() || u->Host.empty()) {
      problems.push_back("auth.oidc.tokenEndpointURL must be an absolute http or https URL");
    } else if (const std::string scheme = base::ToLowerASCII(u->Scheme);
               scheme != "http" && scheme != "https") {
      problems.push_back("auth.oidc.tokenEndpointURL must use http or https");
    }
  }
  // Refused even when c.Scope is empty, unlike "audience" below, which is refused only beside a
  // set Audience.
  if (c.AdditionalEndpointParams.contains("scope")) {
    problems.push_back(
        "auth.oidc.additionalEndpointParams.scope is not allowed; use auth.oidc.scope instead");
  }
  if (!c.Audience.empty() && c.AdditionalEndpointParams.contains("audience")) {
    problems.push_back(
        "cannot specify both auth.oidc.audience and auth.oidc.additionalEndpointParams.audience");
  }
  if (problems.empty()) return {};
  return base::NewError(base::Join(problems, "; "));
}

// The order of the steps is the order of the findings in the joined text, so moving one changes
// what callers see.
ValidationResult ConfigValidator::ValidateClientCommonConfig(const ClientCommonConfig& c) const {
  Findings f;
  validateFeatureGates(c, f);

  // Authentication: every finding is kept.
  const v1::AuthClientConfig& auth = c.Auth;
  if (!supported(kAuthMethods, auth.Method)) {
    f.error(
        base::Errorf("invalid auth method, optional values are %s", optionalValues(kAuthMethods)));
  }
  for (const std::string& scope : auth.AdditionalScopes) {
    if (!supported(kAuthScopes, scope)) {
      f.error(base::Errorf("invalid auth additional scopes, optional values are %s",
                           optionalValues(kAuthScopes)));
      // The text does not name the scope, so further bad ones would only repeat it.
      break;
    }
  }
  if (!auth.Token.empty() && auth.TokenSource) {
    f.error(base::NewError("cannot specify both auth.token and auth.tokenSource"));
  }
  if (auth.TokenSource) {
    // An exec source needs the host's permission. Validate still runs after a refusal, so one
    // source can yield both findings.
    if (auth.TokenSource->Type == v1::kValueSourceExec) {
      f.error(ValidateUnsafeFeature(policy::TokenSourceExec));
    }
    if (base::Error err = auth.TokenSource->Validate()) {
      f.error(base::Errorf("invalid auth.tokenSource: %v", err));
    }
  }
  const v1::AuthOIDCClientConfig& oidc = auth.OIDC;
  // Checked whatever auth.Method is; only the client-credentials check below depends on the
  // method.
  if (oidc.TokenSource) {
    if (anyOtherOIDCField(oidc)) {
      f.error(base::NewError(
          "cannot specify both auth.oidc.tokenSource and any other field of auth.oidc"));
    }
    if (oidc.TokenSource->Type == v1::kValueSourceExec) {
      f.error(ValidateUnsafeFeature(policy::TokenSourceExec));
    }
    if (base::Error err = oidc.TokenSource->Validate()) {
      f.error(base::Errorf("invalid auth.oidc.tokenSource: %v", err));
    }
  }
  // A token source replaces the client credentials, so they are required only without one.
  if (auth.Method == v1::AuthMethodOIDC && !oidc.TokenSource) {
    f.error(ValidateOIDCClientCredentialsConfig(oidc));
  }

  validateLog(c, f);
  validateWebServer(c, f);
  validateTransport(c, f);
  validateIncludes(c, f);
  // Warnings come first in the aggregate. Both members have the same type, so swapping them would
  // compile and turn warnings into refusals.
  return {base::Join(f.warnings), base::Join(f.errors)};
}

ValidationResult ValidateAllClientConfig(
    const ClientCommonConfig* common,
    const std::vector<std::shared_ptr<v1::ProxyConfigurer>>& proxies,
    const std::vector<std::shared_ptr<v1::VisitorConfigurer>>& visitors,
    const policy::UnsafeFeatures* unsafe_features) {
  ValidationResult result;
  if (common != nullptr) {
    result = ConfigValidator(unsafe_features).ValidateClientCommonConfig(*common);
    // Returns the whole result, so the warnings go out with the errors.
    if (result.Errors) return result;
  }
  // Entries are dereferenced without a test, so the list must hold no null pointers; the same goes
  // for visitors.
  for (const auto& p : proxies) {
    if (base::Error err = ValidateProxyConfigurerForClient(*p)) {
      // Plain assignment loses nothing, since Errors is still empty at this point, and Warnings
      // stays untouched.
      result.Errors = base::Errorf("proxy %s: %v", p->GetBaseConfig().Name, err);
      return result;
    }
  }
  for (const auto& v : visitors) {
    if (base::Error err = ValidateVisitorConfigurer(*v)) {
      result.Errors = base::Errorf("visitor %s: %v", v->GetBaseConfig().Name, err);
      return result;
    }
  }
  return result;
}

// One hit is enough, so the search ends at the first. A null common record is skipped.
bool GetClientConfigRequirements(
    const ClientCommonConfig* common,
    const std::vector<std::shared_ptr<v1::ProxyConfigurer>>& proxies,
    const std::vector<std::shared_ptr<v1::VisitorConfigurer>>& visitors) {
  if (common != nullptr && !common->VirtualNet.Address.empty()) return true;
  for (const auto& p : proxies) {
    if (p->GetBaseConfig().Plugin.Type == v1::PluginVirtualNet) return true;
  }
  for (const auto& v : visitors) {
    if (v->GetBaseConfig().Plugin.Type == v1::VisitorPluginVirtualNet) return true;
  }
  return false;
}

}  // namespace tunnel::config::validation
