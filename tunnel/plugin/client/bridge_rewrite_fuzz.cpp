// The bridges' rewrite over arbitrary request heads: whatever the incoming header, no header
// that Connection names (nor any hop-by-hop header) reaches the origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http/reverse_proxy.h"
#include "base/strings.h"
#include "tunnel/plugin/client/http_bridge.h"

namespace {

// Keeps the outgoing request and fails it, so nothing leaves the process.
class captureDoer : public base::http::Doer {
 public:
  base::Result<base::http::Response> Do(const base::http::Request& req) override {
    out = req.Header;
    return std::unexpected(base::Errorf("captured"));
  }
  base::http::Header out;
};

class discardWriter : public base::http::ResponseWriter {
 public:
  using base::net::Writer::Write;
  base::http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Flush() override { return {}; }

 private:
  base::http::Header h_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::http::Request req;
  req.RemoteAddr = "192.0.2.1:1234";
  req.Host = "app.test";
  for (std::string_view line : base::Split(in, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(0, colon);
    if (!base::http::ValidHeaderName(name)) continue;
    req.Header.Add(name, std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  if (req.Header.Has("Upgrade")) req.Header.Del("Upgrade");  // upgrades dial out; not fuzzed here
  auto doer = std::make_shared<captureDoer>();
  auto rp = tunnel::plugin::client::newHTTPBridgeReverseProxy(
      [](base::http::ProxyRequest& pr) {
        pr.SetXForwarded();
        tunnel::plugin::client::rewriteHTTPPluginRequest(pr.Out, "http", "127.0.0.1:1", "", {});
      },
      doer);
  rp->ErrorLog = nullptr;
  discardWriter w;
  rp->ServeHTTP(w, req);
  for (const std::string& v : req.Header.Values("Connection")) {
    for (std::string_view tok : base::Split(v, ",")) {
      tok = base::TrimSpace(tok);
      if (tok.empty()) continue;
      std::string canon = base::http::CanonicalHeaderKey(tok);
      // The forwarded headers are set again by the hook; every other named header must be gone.
      if (canon == "X-Forwarded-For" || canon == "X-Forwarded-Host" || canon == "X-Forwarded-Proto") continue;
      if (doer->out.Has(tok)) std::abort();
    }
  }
  for (std::string_view hop : {"Connection", "Keep-Alive", "Te", "Trailer", "Transfer-Encoding", "Upgrade",
                               "Proxy-Connection", "Proxy-Authorization"}) {
    if (doer->out.Has(hop)) std::abort();
  }
  return 0;
}
