#include "apps/cli/connector/daemon/launchagent.h"

#include "apps/cli/api/retry.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "connector/service/systemd_user.h"

namespace cli::connector::daemon {

base::Result<std::string> JobVersion(std::string_view version_in, std::string_view mode,
                                     std::string_view client_product) {
  std::string_view version = base::TrimSpace(version_in);
  if (version.empty()) return std::unexpected(base::NewError("Zarn binary version is empty"));
  if (base::Result<GroupMode> m = ParseGroupMode(mode); !m) return std::unexpected(m.error());
  if (!client_product.empty() && !api::ValidClientProduct(client_product)) {
    return std::unexpected(base::NewError("invalid client product"));
  }
  std::string out = "6/" + std::string(version);
  if (mode != kGroupModeSingle) out += "/" + std::string(mode);
  if (!client_product.empty()) out += "/client/" + base::EncodeBase64(client_product, base::Base64::kRawURL);
  return out;
}

JobVersionMatchResult MatchJobVersion(std::string_view running, std::string_view version, std::string_view mode,
                                      std::string_view client_product) {
  JobVersionMatchResult r;
  base::Result<std::string> expected = JobVersion(version, mode, client_product);
  if (!expected) {
    r.err = expected.error();
    return r;
  }
  r.expected = *expected;
  if (running == *expected) {
    r.kind = JobVersionMatch::kIdentical;
    return r;
  }
  std::string mode_part = mode == kGroupModeSingle ? "" : "/" + std::string(mode);
  std::string suffix;
  std::string_view rest;
  if (base::HasPrefix(running, "6/")) {
    rest = running.substr(2);
    suffix = mode_part;
    if (!client_product.empty()) suffix += "/client/" + base::EncodeBase64(client_product, base::Base64::kRawURL);
  } else if (base::HasPrefix(running, "5/")) {
    rest = running.substr(2);
    suffix = mode_part;
  } else {
    return r;
  }
  if (!base::HasSuffix(rest, suffix)) return r;
  std::string_view other = rest.substr(0, rest.size() - suffix.size());
  if (!other.empty() && base::TrimSpace(other) == other && other.find('/') == std::string_view::npos) {
    r.kind = JobVersionMatch::kOtherProgramVersion;
  }
  return r;
}

base::Result<std::optional<std::string>> DecodeClientProduct(std::string_view text) {
  auto invalid = [] { return std::unexpected(base::NewError("invalid encoded client product")); };
  if (text.size() > 86) return invalid();
  base::Result<std::string> decoded = base::DecodeBase64String(text, base::Base64::kRawURL);
  if (!decoded || base::EncodeBase64(*decoded, base::Base64::kRawURL) != text) return invalid();
  if (decoded->empty()) return std::optional<std::string>();
  if (!api::ValidClientProduct(*decoded)) return invalid();
  return std::optional<std::string>(*decoded);
}

base::Result<std::string> DefaultLogDir() {
  std::optional<std::string> home = base::env::LookupNonEmpty(base::env::Process(), "HOME");
  if (!home) return std::unexpected(base::NewError("$HOME is not defined"));
  std::string_view h = base::TrimSpace(*home);
  if (h.empty() || h[0] != '/') return std::unexpected(base::NewError("user home is not absolute"));
  return base::filepath::Join({h, "Library", "Logs", "zarn"});
}

base::Error diagnosedJobManager::diagnose(base::Error err) const {
  if (!err || !available_ || available_()) return err;
  return base::Errorf("%w: %w", ::connector::service::ErrNoSystemdUserManager, err);
}

std::shared_ptr<::connector::service::UserJobManager> withUserServiceManagerDiagnosis() {
#ifdef __APPLE__
  std::shared_ptr<::connector::service::UserJobManager> inner = ::connector::service::NewUserJobManager();
  return std::make_shared<diagnosedJobManager>(std::move(inner), [] { return true; });
#else
  std::string systemctl = ::connector::service::defaultSystemctlPath();
  std::shared_ptr<::connector::service::UserJobManager> inner =
      ::connector::service::NewSystemdUserJobManager(systemctl);
  return std::make_shared<diagnosedJobManager>(
      std::move(inner), [systemctl] { return ::connector::service::SystemdUserManagerAvailable(systemctl); });
#endif
}

}  // namespace cli::connector::daemon
