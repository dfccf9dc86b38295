// Checks of a completed tunnel client configuration: the common record rule by rule, then each
// proxy and visitor. Errors refuse a configuration; warnings are returned beside them and never
// do. Nothing here changes what it reads; apart from looking for the directories of included
// files it has no effect outside.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/policy/security.h"

namespace tunnel::config::validation {

// Every warning finding matches this kind; its text is the finding's own.
inline constexpr base::Kind Warning{"warning"};

// The largest total size, in bytes, of one proxy's annotation keys and values.
inline constexpr int64_t kAnnotationsTotalSizeLimit = 262144;

// Warnings and errors: each is empty or one base::Join of its findings in the order found.
struct ValidationResult {
  base::Error Warnings;
  base::Error Errors;
};

// The common-record checks that may consult the unsafe features the host allows.
class ConfigValidator {
 public:
  // unsafe_features may be null: then no unsafe feature is allowed. It must outlive the
  // validator.
  explicit ConfigValidator(const policy::UnsafeFeatures* unsafe_features)
      : unsafeFeatures_(unsafe_features) {}

  // Feature gates, authentication, log, web server, transport and includes, in that order,
  // never stopping early.
  ValidationResult ValidateClientCommonConfig(const v1::ClientCommonConfig& c) const;

  // "unsafe feature %q is not enabled. To enable it, ensure it is allowed in the configuration
  // or command line flags" unless the set allows name.
  base::Error ValidateUnsafeFeature(std::string_view name) const;

 private:
  const policy::UnsafeFeatures* unsafeFeatures_;
};

// The whole check: the common record (when given; its errors end validation before the
// proxies), then each proxy ("proxy %s: %v") and each visitor ("visitor %s: %v") in list
// order, the first failure ending it. Warnings are those of the common record.
ValidationResult ValidateAllClientConfig(
    const v1::ClientCommonConfig* common,
    const std::vector<std::shared_ptr<v1::ProxyConfigurer>>& proxies,
    const std::vector<std::shared_ptr<v1::VisitorConfigurer>>& visitors,
    const policy::UnsafeFeatures* unsafe_features);

// "%s: port number %d must be in the range 0..65535" (field path, port) outside 0..65535.
base::Error ValidatePort(int64_t port, std::string_view field_path);

// The client-credentials fields of OIDC; all problems in one error joined by "; ".
base::Error ValidateOIDCClientCredentialsConfig(const v1::AuthOIDCClientConfig& c);

// Whether the configuration needs the virtual-network runtime: a virtual address in the
// common record, or a proxy or visitor plugin of type "virtual_net".
bool GetClientConfigRequirements(
    const v1::ClientCommonConfig* common,
    const std::vector<std::shared_ptr<v1::ProxyConfigurer>>& proxies,
    const std::vector<std::shared_ptr<v1::VisitorConfigurer>>& visitors);

// One proxy, expected completed: base fields, annotations, plugin options, then the rules of
// its type. The first failure is returned.
base::Error ValidateProxyConfigurerForClient(const v1::ProxyConfigurer& p);
// One visitor: name, server name, bind port, then the rules of its type.
base::Error ValidateVisitorConfigurer(const v1::VisitorConfigurer& v);
// The field each plugin type requires; none passes.
base::Error ValidateClientPluginOptions(const v1::ClientPluginOptions* options);
// Each key (lowered) a qualified name, then the total size; all problems joined, keys in
// sorted order first.
base::Error ValidateAnnotations(const std::map<std::string, std::string>& annotations);
// "annotations size %d is larger than limit %d" above kAnnotationsTotalSizeLimit.
base::Error ValidateAnnotationsSize(const std::map<std::string, std::string>& annotations);

}  // namespace tunnel::config::validation
