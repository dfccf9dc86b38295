/*
 * Turns an API address into the base address for a client: it parses the text, refuses every part
 * that has no place there, then trims the path and rebuilds the text.
 */
#include "apps/cli/connector/agent/agent.h"

#include "base/http/url.h"
#include "base/strings.h"

namespace cli::local::agent {

base::Result<std::string> ResourceSDKOrigin(std::string_view resourceAPIURL) {
  base::Result<base::http::URL> parsed = base::http::Parse(resourceAPIURL);
  if (!parsed) return std::unexpected(base::Errorf("parse Zarn resource API URL: %w", parsed.error()));
  base::http::URL u = std::move(*parsed);
  u.Scheme = base::ToLowerASCII(u.Scheme);
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Hostname().empty() || !u.Opaque.empty()) {
    return std::unexpected(base::NewError("Zarn resource API URL must be an absolute http or https URL with a host"));
  }
  // ForceQuery catches a bare "?" and the search of the raw text a bare "#", which leave RawQuery
  // and Fragment empty.
  if (u.User || !u.RawQuery.empty() || u.ForceQuery || !u.Fragment.empty() ||
      resourceAPIURL.find('#') != std::string_view::npos) {
    return std::unexpected(base::NewError("Zarn resource API URL must not contain userinfo, query, or fragment"));
  }
  std::string_view path = u.Path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.ends_with("/v1")) path.remove_suffix(3);
  u.Path = std::string(path);
  u.RawPath.clear();
  std::string origin = u.String();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace cli::local::agent
