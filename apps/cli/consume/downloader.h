// The downloader: one GET of a granted content address, the retries that a freshly granted
// link needs while its grant propagates (HTTP 410), redirects followed without carrying the
// grant's credential to other origins, and the body written atomically to a file (through a
// temporary file of its own, "<path>.<random>.part") or copied to a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/consume/errors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/net/io.h"
#include "base/time.h"

namespace cli::consume {

using Doer = base::http::Doer;

// One content address to fetch: its grant's end (zero: unknown) and the operation that adds the
// grant's credential to a request to it (optional).
struct DownloadTarget {
  std::string URL;
  base::Time ValidUntil;
  std::function<base::Error(base::http::Request*)> Authorize;
};

// Serves one download. Every setting is optional.
class Downloader {
 public:
  // The HTTP client; made by NewHTTPClient on first use when empty. A target with an
  // authoriser is fetched only with a base::http::Client that follows no redirects itself.
  std::shared_ptr<base::http::Doer> Doer;
  // A target without validity or authoriser.
  std::function<base::Result<std::string>(const base::Context&)> Mint;
  // Used in preference to Mint when set.
  std::function<base::Result<DownloadTarget>(const base::Context&)> MintTarget;
  // What the grant's validity is judged on and the waits between retries sleep on; the real
  // clock when unset. Not owned.
  base::Clock* Clock = nullptr;
  // Test seam: the random part of the temporary file's name, "<path>.<random>.part"; fresh random
  // bytes when empty.
  std::function<std::string()> PartSuffix;
  // Told when SaveTo has created its temporary file, before any of the body is written to it.
  std::function<void()> PartCreated;

  // Writes the body to path, atomically, through a temporary file of its own beside it; with
  // force only a regular file at path is replaced. Returns the bytes written.
  base::Result<uint64_t> SaveTo(const base::Context& ctx, const std::string& path, bool force);
  // Copies the body to w; returns the bytes copied (also on a copy failure).
  std::pair<uint64_t, base::Error> StreamTo(const base::Context& ctx, base::net::Writer& w);

  // A target and the answer to it.
  struct fetched {
    DownloadTarget target;
    base::http::Response resp;
  };

 private:
  base::Result<fetched> fetch(const base::Context& ctx);
  base::Result<fetched> getFresh(const base::Context& ctx);
  base::Result<fetched> retryLiveGrant(const base::Context& ctx, const DownloadTarget& target);
  base::Result<base::http::Response> getTarget(const base::Context& ctx, const DownloadTarget& target);
  base::Error waitFor(const base::Context& ctx, base::Duration d);
  base::Time now() const;
  base::Clock& clock() const;
};

// A client with a 30 s response-header time-out, no overall time-out, proxies from the
// environment, transparent decompression, and no cookies.
std::shared_ptr<base::http::Client> NewHTTPClient();

// Whether both URLs have an origin (http or https, a host, no user information, a valid port)
// and it is the same.
bool SameHTTPOrigin(std::string_view a, std::string_view b);

// Whether a download may be written to path: nothing there, or with force a regular file.
base::Error CheckDestination(const std::string& path, bool force);

// ---- used inside the package and by its tests ----

inline constexpr int kMaxRedirects = 10;
inline constexpr size_t kDiscardLimit = 512 * 1024;
inline constexpr size_t kCopyBufferSize = 128 * 1024;
// How many names SaveTo tries for its temporary file when one is taken.
inline constexpr int kPartNameAttempts = 16;
inline constexpr size_t kBodyBufferSize = 1024 * 1024;

inline constexpr base::Kind errGrantPending{"grant propagation remained pending"};
inline constexpr base::Kind errRedirectAuthorization{"download redirect authorization failed"};
const base::Error& errTooManyRedirects();

struct httpOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool ok = false;
};
httpOrigin normalizedHTTPOrigin(const base::http::URL* url);

// Removes the "zarn_vsession" cookie (keeping the others), Authorization and
// Proxy-Authorization.
void stripGrantCredentials(base::http::Header& h);

}  // namespace cli::consume
