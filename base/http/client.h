// The HTTP client: a Doer over libcurl. One client keeps one transfer engine (a task driving a
// libcurl multi handle), so connections are reused between requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"

namespace base::http {

// Returned by a CheckRedirect policy to stop and hand the redirect response to the caller.
inline constexpr Kind ErrUseLastResponse{"net/http: use last response"};
// A redirect policy's default limit, as Go's: "stopped after 10 redirects".
Error DefaultCheckRedirect(const Request& next, const std::vector<const Request*>& via);

// Chooses the proxy for a request; nothing for a direct connection.
using ProxyFunc = std::function<Result<std::optional<URL>>(const Request&)>;
// Always the given proxy.
ProxyFunc ProxyURL(URL proxy);
// Go's ProxyFromEnvironment: HTTPS_PROXY / HTTP_PROXY (or lower case) by the request's scheme,
// NO_PROXY exclusions ("*", hosts, ".domain" or domain suffixes, IPs, CIDRs, optional ports), and
// never for localhost or loopback addresses. lookup reads a variable (the process environment
// when null).
ProxyFunc ProxyFromEnvironment(std::function<std::optional<std::string>(std::string_view)> lookup = nullptr);

class Client : public Doer {
 public:
  Client();
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns once the response header has arrived; the body streams as it comes.
  // Redirects come back to the caller unless CheckRedirect is set. The exchange ends early
  // (and the body's reads fail at once) when req.Context ends.
  Result<Response> Do(const Request& req) override;

  // A new client with these settings that shares this one's transfer engine and connections, as
  // a Go client copied by value shares its transport. Changing the copy leaves this one as it is.
  std::shared_ptr<Client> Clone() const;

  // A new client with the default settings on the process's shared transfer engine, which runs
  // until the process ends: the clients of a short command share one engine task (and its
  // connections) in place of starting one each.
  static std::shared_ptr<Client> Shared();

  // Settings; change them before the first request.

  // Follows redirects while this returns no error (ErrUseLastResponse: stop, return the
  // redirect). Called with the next request and the requests so far, oldest first.
  std::function<Error(const Request& next, const std::vector<const Request*>& via)> CheckRedirect;
  // The whole exchange, body included; zero for none.
  Duration Timeout;
  // Establishing the connection (and TLS); zero for 30 s.
  Duration ConnectTimeout;
  // Waiting for the response header once the request has been sent; zero for none.
  Duration ResponseHeaderTimeout;
  // Trusted roots for HTTPS as a file or PEM text; the system's roots when both are empty.
  std::string CAFile;
  std::string CAPEM;
  bool InsecureSkipVerify = false;
  // Off: ask for gzip and decompress transparently (unless the request sets Accept-Encoding).
  bool DisableCompression = false;
  // The proxy for each request; direct connections when null.
  ProxyFunc Proxy;
  // Sends every request over this Unix socket (the URL still gives the Host and path).
  std::string UnixSocket;
  // Names pinned to addresses, in curl's form "[+]HOST:PORT:ADDR[,ADDR...]" (an IPv6 ADDR in
  // brackets; "+" lets the entry expire as a lookup would): a request to HOST:PORT connects to
  // those addresses and looks nothing up. A clone with its own pins shares the engine, and with
  // it the pins it has used.
  std::vector<std::string> Resolve;
  // How much of a response body is held for a slow reader before the transfer pauses.
  size_t BodyBufferSize = 256 * 1024;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Result<Response> RoundTrip(const Request& req);
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
