#include "base/strings.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link.h"
#include "sdk/zarn/links/url.h"

namespace sdk::zarn {

RelayAllowlist NewRelayAllowlist(const std::vector<std::string>& hosts) {
  RelayAllowlist list;
  list.hosts_.emplace();
  for (const std::string& h : hosts) {
    std::string entry(base::TrimSpace(base::ToLower(h)));
    if (!entry.empty()) list.hosts_->insert(std::move(entry));
  }
  return list;
}

base::Error ValidateRelayURL(std::string_view url, const RelayAllowlist* allowlist) {
  if (allowlist == nullptr || !allowlist->Configured()) {
    return base::Errorf("%w: no allowlist configured", ErrRelayURLRejected);
  }
  base::Result<urlParts> u = parseURL(url);
  if (!u) return base::Errorf("%w: unparseable url: %w", ErrRelayURLRejected, u.error());
  if (u->scheme != "https") {
    return base::Errorf("%w: scheme must be https, got %q", ErrRelayURLRejected, u->raw_scheme);
  }
  if (u->host.empty()) return base::Errorf("%w: missing host", ErrRelayURLRejected);
  if (u->has_user) return base::Errorf("%w: userinfo not permitted", ErrRelayURLRejected);
  const std::string host = base::ToLower(u->host);
  if (allowlist->Contains(host) || allowlist->Contains(base::ToLower(u->Hostname()))) return {};
  return base::Errorf("%w: host %q is not on the relay allowlist", ErrRelayURLRejected, host);
}

}  // namespace sdk::zarn
