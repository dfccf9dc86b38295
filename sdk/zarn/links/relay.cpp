/*
 * Builds the list of permitted relay hosts and accepts a relay URL only if it is https, has a
 * host, carries no userinfo and names a listed host.
 */
#include "base/http/url.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link.h"

namespace sdk::zarn {

RelayAllowlist NewRelayAllowlist(const std::vector<std::string>& hosts) {
  RelayAllowlist list;
  // The set is created even when no host follows: an empty list then counts as configured and
  // refuses by host, unlike a list that was never set.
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
  base::Result<base::http::URL> u = base::http::Parse(url);
  if (!u) return base::Errorf("%w: unparseable url: %w", ErrRelayURLRejected, u.error());
  if (u->Scheme != "https") {
    // The parsed scheme is lower-cased; the message shows it as written, which is the same
    // number of characters at the start of the text.
    return base::Errorf("%w: scheme must be https, got %q", ErrRelayURLRejected, url.substr(0, u->Scheme.size()));
  }
  if (u->Host.empty()) return base::Errorf("%w: missing host", ErrRelayURLRejected);
  if (u->User) return base::Errorf("%w: userinfo not permitted", ErrRelayURLRejected);
  const std::string host = base::ToLower(u->Host);
  // Host still includes the port, so the entry "ported.example:8443" matches that port alone,
  // while an entry without a port matches Hostname() on any port.
  if (allowlist->Contains(host) || allowlist->Contains(base::ToLower(u->Hostname()))) return {};
  return base::Errorf("%w: host %q is not on the relay allowlist", ErrRelayURLRejected, host);
}

}  // namespace sdk::zarn
