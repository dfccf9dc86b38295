/*
 * Builds a configured API client: it checks base URLs, tokens and credential providers, applies
 * the options, and supplies the default HTTP client and User-Agent. Construction runs the options
 * in order over one clientOptions, checks the provider against the resulting base URL, and then
 * moves everything into the Client. Credentials reach a request through Authorize; the caching
 * provider wraps another one and shares its Authorization header between threads until it expires.
 * Bad input is reported with the error kind the caller passes in or with ErrInvalidClientConfig.
 */
#include "sdk/zarn/client/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/http/client.h"
#include "base/http/url.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "sdk/zarn/client/executor.h"

namespace sdk::zarn {

// ---------------------------------------------------------------------------------------------
// Header and token checks

base::Error validateHeaderValueWithKind(std::string_view value, std::string_view label, const base::Kind& kind) {
  // Only printable ASCII, 0x20 to 0x7e, passes. That shuts out CR and LF, which could end the
  // header early, as well as tab and each byte of a non-ASCII character. An empty value passes, so
  // callers that need one must check for it.
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return base::Errorf("%w: %s contains invalid header characters", kind, label);
  }
  return {};
}

base::Error validateExactBearerToken(std::string_view value, std::string_view label, const base::Kind& kind) {
  if (value.empty()) return base::Errorf("%w: %s must not be empty", kind, label);
  if (base::TrimSpace(value) != value) {
    return base::Errorf("%w: %s must not contain surrounding whitespace", kind, label);
  }
  return validateHeaderValueWithKind(value, label, kind);
}

base::Error setBearer(base::http::Request* req, std::string_view token) {
  if (req == nullptr) return base::Errorf("%w: request must not be nil", ErrInvalidClientConfig);
  const std::string_view trimmed = base::TrimSpace(token);
  if (trimmed.empty()) return base::Errorf("%w: bearer token must not be empty", ErrInvalidClientConfig);
  std::string value = "Bearer " + std::string(trimmed);
  // The whole value is checked before it reaches the request, so a refused token leaves the header
  // as it was; the copy with the token in it is wiped first.
  if (auto err = validateHeaderValueWithKind(value, "bearer token", ErrInvalidClientConfig)) {
    base::WipeString(value);
    return err;
  }
  req->Header.Set("Authorization", std::move(value));
  return {};
}

// ---------------------------------------------------------------------------------------------
// URL checks

bool isLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
    // An IPv4 address written in IPv6 form counts as that IPv4 address.
    return std::memcmp(v6.s6_addr, kMappedPrefix, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

base::Result<base::http::URL> parseHTTPURL(std::string_view url, std::string_view label, const base::Kind& kind) {
  if (base::TrimSpace(url).empty()) return std::unexpected(base::Errorf("%w: %s must not be empty", kind, label));
  auto parsed = base::http::Parse(url);
  if (!parsed) return std::unexpected(base::Errorf("%w: %s: %w", kind, label, parsed.error()));
  if (parsed->Scheme != "http" && parsed->Scheme != "https") {
    return std::unexpected(base::Errorf("%w: %s must use http or https", kind, label));
  }
  if (parsed->Host.empty()) return std::unexpected(base::Errorf("%w: %s must include a host", kind, label));
  if (parsed->User) return std::unexpected(base::Errorf("%w: %s must not include userinfo", kind, label));
  return std::move(*parsed);
}

base::Error validateHTTPSOrLoopbackURL(std::string_view url, std::string_view label, const base::Kind& kind) {
  auto parsed = parseHTTPURL(url, label, kind);
  if (!parsed) return parsed.error();
  // Plain http is left to loopback hosts, since the Authorization header would otherwise cross the
  // network unencrypted.
  if (parsed->Scheme == "http" && !isLoopbackHost(parsed->Hostname())) {
    return base::Errorf("%w: %s must use https unless it targets localhost", kind, label);
  }
  if (!parsed->RawQuery.empty() || parsed->ForceQuery) {
    return base::Errorf("%w: %s must not include a query", kind, label);
  }
  // Looks in the raw text rather than the parsed URL, so a bare # with nothing after it is refused
  // too.
  if (url.find('#') != std::string_view::npos) {
    return base::Errorf("%w: %s must not include a fragment", kind, label);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Credential providers

bearerTokenCredential::~bearerTokenCredential() { base::WipeString(token_); }

base::Error bearerTokenCredential::Authorize(const base::Context&, base::http::Request* req) {
  return setBearer(req, token_);
}

std::shared_ptr<CredentialProvider> BearerToken(std::string token) {
  return std::make_shared<bearerTokenCredential>(std::move(token));
}

base::Error CredentialProviderFunc::Authorize(const base::Context& ctx, base::http::Request* req) {
  if (!fn_) return base::Errorf("%w: nil credential provider", ErrInvalidClientConfig);
  return fn_(ctx, req);
}

cachedCredentialProvider::cachedCredentialProvider(std::shared_ptr<CredentialProvider> provider,
                                                   base::Duration ttl, NowFn now)
    : provider_(std::move(provider)), ttl_(ttl), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::RealClock().Now(); };
}

cachedCredentialProvider::~cachedCredentialProvider() { base::WipeString(authorization_); }

std::shared_ptr<cachedCredentialProvider> newCachedCredentialProvider(
    std::shared_ptr<CredentialProvider> provider, base::Duration ttl, cachedCredentialProvider::NowFn now) {
  return std::make_shared<cachedCredentialProvider>(std::move(provider), ttl, std::move(now));
}

// Replaces the cached header without any check. An empty string amounts to no entry, since
// Authorize reuses only non-empty ones. A refresh already running is not stopped and overwrites
// the seeded value when it succeeds.
void cachedCredentialProvider::Seed(std::string authorization, base::Time expires_at) {
  std::lock_guard<std::mutex> lock(mu_);
  base::WipeString(authorization_);
  authorization_ = std::move(authorization);
  expires_at_ = expires_at;
}

base::Error cachedCredentialProvider::Authorize(const base::Context& ctx, base::http::Request* req) {
  if (auto err = validateContext(ctx, ErrInvalidClientConfig)) return err;
  if (req == nullptr) return base::Errorf("%w: request must not be nil", ErrInvalidClientConfig);
  if (!provider_) return base::Errorf("%w: credential provider must not be nil", ErrInvalidClientConfig);
  if (ttl_ <= base::Duration()) return base::Errorf("%w: credential cache ttl must be positive", ErrInvalidClientConfig);

  // One caller refreshes at a time and the others wait, then go round again: after a success they
  // find the new header, after a failure one of them becomes the next refresher. A waiter thus
  // gets no error from another caller's refresh.
  for (;;) {
    const base::Time now = now_();
    std::unique_lock<std::mutex> lock(mu_);
    // The expiry instant itself is already too late: an entry expiring at 12:05:00 is used at
    // 12:04:59 and refreshed at 12:05:00.
    if (!authorization_.empty() && now.Before(expires_at_)) {
      req->Header.Set("Authorization", authorization_);
      return {};
    }
    if (!refresh_done_) {
      // The channel marks the refresh as running and must be stored before the lock is released,
      // or a second caller could start its own. The provider is then called unlocked, so that
      // other callers can get in and wait on the channel under their own context.
      base::Chan<int> done(0);
      refresh_done_ = done;
      lock.unlock();
      return refresh(ctx, req, done);
    }
    // Taken under the lock, because the refresher clears refresh_done_ when it ends; the copy
    // still refers to the same channel.
    base::Chan<int> done = *refresh_done_;
    lock.unlock();
    std::optional<int> ignored;
    if (base::Select(ctx.Done(), base::OnRecv(done, &ignored)) == 0) return ctx.Err();
  }
}

base::Error cachedCredentialProvider::refresh(const base::Context& ctx, base::http::Request* req,
                                              const base::Chan<int>& done) {
  // Both are declared before finish, whose destructor still reads them; locals are destroyed in
  // reverse order.
  std::string value;
  bool ok = false;
  // Finishing runs on every way out, an unwinding inner provider included.
  struct Finish {
    cachedCredentialProvider* self;
    const base::Chan<int>& done;
    std::string& value;
    bool& ok;
    ~Finish() {
      // The clock is read before the lock, as everywhere else.
      const base::Time now = ok ? self->now_() : base::Time();
      std::lock_guard<std::mutex> lock(self->mu_);
      if (ok) {
        base::WipeString(self->authorization_);
        self->authorization_ = value;
        // The lifetime runs from the end of the provider's call, not its start: done at 12:00:00
        // with a ttl of five minutes, it expires at 12:05:00.
        self->expires_at_ = now.Add(self->ttl_);
      }
      // Closing wakes the waiters, but they block on mu_ until this lock is released, and by then
      // refresh_done_ is empty. If it stayed set, later callers without a valid entry would find a
      // closed channel and spin instead of refreshing.
      done.Close();
      self->refresh_done_.reset();
      base::WipeString(value);
    }
  } finish{this, done, value, ok};

  // The provider writes straight to the caller's request, so the refreshing caller needs no
  // further Set; the header is then read back for the cache.
  if (auto err = provider_->Authorize(ctx, req)) return err;
  value = req->Header.Get("Authorization");
  if (base::TrimSpace(value).empty()) {
    return base::Errorf("%w: cached credential provider did not set Authorization", ErrInvalidClientConfig);
  }
  if (auto err = validateHeaderValueWithKind(value, "authorization header", ErrInvalidClientConfig)) return err;
  // Set last, so that an earlier return or an exception leaves the old entry in place and caches
  // nothing.
  ok = true;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Options

base::Error claimClientOptionSource(clientOptionSource& source, clientOptionSource claimant,
                                    std::string_view public_name, std::string_view agent_name) {
  // The first claim wins and the same source may claim again, so two WithBaseURL calls are allowed
  // and the later one counts, while mixing in the agent option is an error.
  if (source == kOptionSourceNone || source == claimant) {
    source = claimant;
    return {};
  }
  return base::Errorf("%w: set only one of %s or %s", ErrInvalidClientConfig, public_name, agent_name);
}

namespace {

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The base URL and the HTTP client are each set by a public option or an agent option, not both;
// label names the value in messages.
base::Error applyBaseURL(clientOptions& o, const std::string& url, std::string_view label,
                         clientOptionSource source) {
  // The URL is checked before the claim, so a refused one changes nothing in the options.
  if (auto err = validateHTTPSOrLoopbackURL(url, label, ErrInvalidClientConfig)) return err;
  if (auto err = claimClientOptionSource(o.baseURLSource, source, "WithBaseURL",
                                         "WithAgentClientBaseURL")) {
    return err;
  }
  o.baseURL = trimTrailingSlashes(url);
  return {};
}

base::Error applyHTTPClient(clientOptions& o, const std::shared_ptr<HTTPDoer>& client,
                            std::string_view label, clientOptionSource source) {
  if (!client) return base::Errorf("%w: %s must not be nil", ErrInvalidClientConfig, label);
  if (auto err = claimClientOptionSource(o.httpClientSource, source, "WithHTTPClient",
                                         "WithAgentClientHTTPClient")) {
    return err;
  }
  o.httpClient = client;
  return {};
}

}  // namespace

ClientOptionPtr WithBaseURL(std::string url) {
  return std::make_shared<clientOptionFunc>([url = std::move(url)](clientOptions& o) -> base::Error {
    return applyBaseURL(o, url, "base URL", kOptionSourcePublic);
  });
}

ClientOptionPtr WithHTTPClient(std::shared_ptr<HTTPDoer> client) {
  return std::make_shared<clientOptionFunc>([client = std::move(client)](clientOptions& o) -> base::Error {
    return applyHTTPClient(o, client, "HTTP client", kOptionSourcePublic);
  });
}

base::Result<std::string> validateAgentClientBaseURL(std::string_view url, const base::Kind& kind) {
  if (auto err = validateHTTPSOrLoopbackURL(url, "agent client base URL", kind)) return std::unexpected(err);
  return trimTrailingSlashes(std::string(url));
}

base::Error agentClientBaseURLOption::applyClientOption(clientOptions& o) const {
  return applyBaseURL(o, url_, "agent client base URL", kOptionSourceAgent);
}

base::Error agentClientHTTPClientOption::applyClientOption(clientOptions& o) const {
  return applyHTTPClient(o, client_, "agent Client HTTP client", kOptionSourceAgent);
}

std::shared_ptr<const agentClientBaseURLOption> WithAgentClientBaseURL(std::string url) {
  return std::make_shared<const agentClientBaseURLOption>(std::move(url));
}

std::shared_ptr<const agentClientHTTPClientOption> WithAgentClientHTTPClient(std::shared_ptr<HTTPDoer> client) {
  return std::make_shared<const agentClientHTTPClientOption>(std::move(client));
}

base::Result<clientOptions> applyClientOptions(const std::vector<ClientOptionPtr>& options) {
  clientOptions o;
  for (const auto& opt : options) {
    if (!opt) return std::unexpected(base::Errorf("%w: nil ClientOption", ErrInvalidClientConfig));
    if (auto err = opt->applyClientOption(o)) return std::unexpected(err);
  }
  if (!o.httpClient) o.httpClient = defaultHTTPClient();
  return o;
}

// ---------------------------------------------------------------------------------------------
// Client

base::Error validateCredentials(const base::Context& ctx, CredentialProvider& provider, std::string_view baseURL) {
  auto req = base::http::NewRequest(ctx, "GET", baseURL);
  if (!req) return base::Errorf("zarn: build credential validation request: %w", req.error());
  base::Error err = provider.Authorize(ctx, &*req);
  wipeHeaderValues(req->Header);
  return err;
}

// Checks only what can be known without running foreign code: a function provider is tested for
// being empty, not called, and an unknown type passes as it is. A cached provider is unwrapped
// recursively, so a bad token inside it shows up at construction too.
base::Error validateClientCredentialProvider(const CredentialProvider* provider, std::string_view baseURL) {
  if (provider == nullptr) return base::Errorf("%w: credential provider must not be nil", ErrInvalidClientConfig);
  if (const auto* fn = dynamic_cast<const CredentialProviderFunc*>(provider)) {
    if (fn->empty()) return base::Errorf("%w: nil credential provider", ErrInvalidClientConfig);
    return {};
  }
  if (const auto* cached = dynamic_cast<const cachedCredentialProvider*>(provider)) {
    if (cached->ttl() <= base::Duration()) {
      return base::Errorf("%w: credential cache ttl must be positive", ErrInvalidClientConfig);
    }
    return validateClientCredentialProvider(cached->provider().get(), baseURL);
  }
  if (dynamic_cast<const bearerTokenCredential*>(provider) != nullptr) {
    return validateCredentials(base::Background(), const_cast<CredentialProvider&>(*provider), baseURL);
  }
  return {};
}

base::Result<Client> NewClient(std::shared_ptr<CredentialProvider> provider,
                               const std::vector<ClientOptionPtr>& options) {
  if (!provider) return std::unexpected(base::Errorf("%w: credential provider must not be nil", ErrInvalidClientConfig));
  // Options come before the provider check, which needs the base URL they settle on.
  auto opts = applyClientOptions(options);
  if (!opts) return std::unexpected(opts.error());
  if (!opts->issuerStatePath.empty()) {
    return std::unexpected(base::Errorf("%w: WithIssuerStatePath is only valid with OpenClient", ErrInvalidClientConfig));
  }
  if (auto err = validateClientCredentialProvider(provider.get(), opts->baseURL)) return std::unexpected(err);
  Client c;
  c.credentials_ = std::move(provider);
  c.baseURL_ = std::move(opts->baseURL);
  c.httpClient_ = std::move(opts->httpClient);
  c.maxResponseBodyBytes_ = opts->maxResponseBodyBytes;
  return c;
}

// Runs none of NewClient's checks: a null provider or a malformed URL would be stored as given, so
// the values have to be checked beforehand. It also sets registered_, which NewClient leaves
// alone.
Client newRegisteredAgentClient(std::shared_ptr<CredentialProvider> provider, std::string baseURL,
                                std::shared_ptr<HTTPDoer> httpClient, int64_t maxResponseBodyBytes) {
  Client c;
  c.maxResponseBodyBytes_ = maxResponseBodyBytes;
  c.credentials_ = std::move(provider);
  c.baseURL_ = std::move(baseURL);
  c.httpClient_ = std::move(httpClient);
  c.registered_ = true;
  return c;
}

std::shared_ptr<HTTPDoer> newHTTPClient(std::string caFile) {
  auto c = std::make_shared<base::http::Client>();
  c->Timeout = kDefaultHTTPTimeout;
  c->Proxy = base::http::ProxyFromEnvironment();
  c->CAFile = std::move(caFile);
  // No CheckRedirect: a 3xx answer comes back to the executor as it is.
  return c;
}

std::shared_ptr<HTTPDoer> defaultHTTPClient() {
  // Built on the first call and shared by the clients whose options gave none, so changing it
  // would affect them all. Initialising a static local is thread-safe in C++.
  static const std::shared_ptr<HTTPDoer> client = newHTTPClient();
  return client;
}

// ---------------------------------------------------------------------------------------------
// User-Agent

std::string computeSDKUserAgent(std::string_view version) {
  std::string ua(kSDKProductToken);
  // Version "1.2.0" gives the product token followed by /1.2.0; an empty version or (devel) gives
  // the token alone.
  if (!version.empty() && version != "(devel)") {
    ua += "/";
    ua += version;
  }
  return ua;
}

const std::string& sdkUserAgent() {
  static const std::string ua = computeSDKUserAgent(kSDKVersion);
  return ua;
}

}  // namespace sdk::zarn
