// A reverse proxy handler: each request is copied, rewritten by a hook toward an origin and sent
// through a Doer; the origin's answer is relayed back. Protocol upgrades (WebSocket) are relayed
// by taking the client's connection over and splicing it with a raw connection to the origin.
//
//   auto rp = std::make_shared<http::ReverseProxy>();
//   rp->Rewrite = [](http::ProxyRequest& pr) { pr.Out.URL.Scheme = "http"; pr.Out.URL.Host = "127.0.0.1:8080"; };
//   server.Handler = rp;
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/conn.h"

namespace base::http {

// The incoming request and the outgoing one the hook rewrites. Out starts as a copy of In
// without the hop-by-hop headers (those of the standard list and those Connection names) and
// without Forwarded, X-Forwarded-For, X-Forwarded-Host and X-Forwarded-Proto; its Host is In's.
struct ProxyRequest {
  Request& In;
  Request Out;
  // Go's ProxyRequest.SetXForwarded: X-Forwarded-For gets the client's IP appended (joined with
  // the values already set on Out by ", " into one value; removed when RemoteAddr does not split),
  // X-Forwarded-Host becomes In's Host and X-Forwarded-Proto "https" or "http" as In came.
  void SetXForwarded();
};

// Buffers of one size handed out and taken back, for body copies.
class BufferPool {
 public:
  explicit BufferPool(size_t size) : size_(size) {}
  std::unique_ptr<std::vector<uint8_t>> Get();
  void Put(std::unique_ptr<std::vector<uint8_t>> b);

 private:
  size_t size_;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

class ReverseProxy : public Handler {
 public:
  // Rewrites the outgoing request (its URL's scheme and host at least).
  std::function<void(ProxyRequest&)> Rewrite;
  // Sends the outgoing requests; a Client when null.
  std::shared_ptr<Doer> Transport;
  // Opens the raw connection to the origin of an upgrade request: TCP for "http", TLS with
  // verification for "https" when null.
  std::function<Result<std::shared_ptr<net::Conn>>(const Context& ctx, const URL& url)> DialUpgrade;
  // Body copies take their buffers here (32 KiB each when null).
  std::shared_ptr<BufferPool> Buffers;
  // Where proxy errors go ("http: proxy error: %v"), one line each without a newline.
  std::function<void(std::string_view)> ErrorLog;

  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  void serveUpgrade(ResponseWriter& w, Request& in, Request& out, const std::string& upgrade);
  void fail(ResponseWriter& w, const Error& err);
};

// Whether a header name is hop-by-hop for the proxy (fixed list only).
bool IsHopHeader(std::string_view name);
// Removes the hop-by-hop headers of h, those Connection names first.
void RemoveHopHeaders(Header& h);

}  // namespace base::http
