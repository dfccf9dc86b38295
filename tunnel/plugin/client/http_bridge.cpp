/*
 * Implements the client plugins that accept HTTP or HTTPS and forward it to an HTTP or HTTPS
 * origin. Each factory copies its options, builds a reverse proxy with a rewrite hook and a
 * transport, and puts it behind a bridge that serves in the background. Handle feeds tunnel
 * connections into the bridge's in-process listener, from which the server takes them as if they
 * had been accepted from a socket. Close stops the server and listener and waits for the serving
 * task. The factories differ in the scheme, the forwarded headers and whether the source address
 * is shown.
 */
#include "tunnel/plugin/client/http_bridge.h"

#include "base/format.h"
#include "base/http/client.h"
#include "base/net/socket.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::plugin::client {

namespace {

constexpr base::Duration kReadHeaderTimeout = base::kSecond * 60;
constexpr size_t kBodyBufferSize = 32 * 1024;

// Toward plain origins: the environment's proxy settings; the origin's encoding passes unchanged.
std::shared_ptr<base::http::Doer> plainOriginTransport() {
  // One client is shared by the bridges to plain origins, and its proxy settings are read once, on
  // first use. The pointer is deliberately not deleted, so it stays valid while static objects are
  // being destroyed at exit.
  static auto* t = [] {
    auto c = std::make_shared<base::http::Client>();
    c->Proxy = base::http::ProxyFromEnvironment();
    c->DisableCompression = true;
    return new std::shared_ptr<base::http::Doer>(c);
  }();
  return *t;
}

// Toward HTTPS origins: no proxy, and the certificate is not verified (local origins commonly
// present self-signed ones).
std::shared_ptr<base::http::Doer> insecureOriginTransport() {
  // Unlike the plain transport, each call makes a new client, so HTTPS bridges do not share one.
  auto c = std::make_shared<base::http::Client>();
  c->InsecureSkipVerify = true;
  c->DisableCompression = true;
  return c;
}

base::Result<std::shared_ptr<base::net::Conn>> dialInsecureOrigin(const base::Context& ctx, const base::http::URL& url) {
  std::string port = url.Port().empty() ? "443" : url.Port();
  base::net::Dialer dialer;
  base::net::TLSConfig cfg;
  cfg.InsecureSkipVerify = true;
  // The name is set even though the certificate is not verified, since an origin may choose its
  // site by it.
  cfg.ServerName = url.Hostname();
  auto c = base::net::DialTLS(ctx, dialer, "tcp", base::net::JoinHostPort(url.Hostname(), port), std::move(cfg));
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<base::net::Conn>(*c);
}

void warnUnverifiedOrigin(const PluginContext& pctx, std::string_view type, std::string_view localAddr) {
  util::log::Warnf("proxy [%s]: plugin %s does not verify the certificate of its origin %s", pctx.Name, type,
                   localAddr);
}

// Sets up the parts common to both kinds of bridge. The server s is left null for the caller to
// fill in before it starts the serving task.
std::shared_ptr<httpBridgePlugin> newBridge(bool useSourceRemoteAddr) {
  auto b = std::make_shared<httpBridgePlugin>();
  b->l = NewProxyListener();
  b->useSourceRemoteAddr = useSourceRemoteAddr;
  return b;
}

// https2http and https2https: the incoming X-Forwarded-For extended with the client's address,
// host and proto set.
void setForwarded(base::http::ProxyRequest& pr) {
  for (const std::string& v : pr.In.Header.Values("X-Forwarded-For")) pr.Out.Header.Add("X-Forwarded-For", v);
  pr.SetXForwarded();
}

}  // namespace

// Covers an owner that did not call Close. After an explicit Close this is a second run, so Close
// has to bear being repeated.
httpBridgePlugin::~httpBridgePlugin() { (void)Close(); }

void httpBridgePlugin::Handle(const base::Context&, const ConnectionInfo& info) {
  auto wrapped = util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
  // The address is replaced before PutConn, because the server may start on the connection as soon
  // as it is queued. Without a source address the wrapped connection keeps its own.
  if (useSourceRemoteAddr && info.SrcAddr) wrapped->SetRemoteAddr(info.SrcAddr);
  (void)l->PutConn(wrapped);
}

// The wait has to come last: the serving task ends once its server and listener are closed, and
// waiting sooner would block. Only the server's error is returned.
base::Error httpBridgePlugin::Close() {
  base::Error err = s ? s->Close() : base::Error();
  if (l) (void)l->Close();
  serving.Wait();
  return err;
}

std::shared_ptr<httpBridgePlugin> newHTTPBridgePluginServer(std::shared_ptr<base::http::Handler> handler,
                                                            bool useSourceRemoteAddr) {
  auto b = newBridge(useSourceRemoteAddr);
  b->s = std::make_shared<base::http::Server>(std::move(handler));
  b->s->ReadHeaderTimeout = kReadHeaderTimeout;
  // The task holds the server and listener but not b. Holding b would keep the plugin alive for as
  // long as it serves, so the destructor that ends the serving could not run.
  b->serving.Go("http-bridge", [s = b->s, l = b->l] { (void)s->Serve(l); });
  return b;
}

base::Result<std::shared_ptr<httpBridgePlugin>> newHTTPSBridgePluginServer(
    std::shared_ptr<base::http::Handler> handler, std::string_view crtPath, std::string_view keyPath,
    std::optional<bool> enableHTTP2, bool useSourceRemoteAddr) {
  auto srv = httpsserver::New(std::move(handler), crtPath, keyPath, enableHTTP2);
  // The HTTPS server is made before the bridge, so when it cannot be built the caller gets the
  // error and no task has been started.
  if (!srv) return std::unexpected(srv.error());
  auto b = newBridge(useSourceRemoteAddr);
  // The bridge keeps the inner HTTP server for Close to act on, while the task keeps the outer
  // one, which serves TLS.
  b->s = (*srv)->HTTP;
  b->serving.Go("https-bridge", [srv = *srv, l = b->l] { (void)srv->ServeTLS(l); });
  return b;
}

std::shared_ptr<base::http::ReverseProxy> newHTTPBridgeReverseProxy(
    std::function<void(base::http::ProxyRequest&)> rewrite, std::shared_ptr<base::http::Doer> transport) {
  auto rp = std::make_shared<base::http::ReverseProxy>();
  rp->Rewrite = std::move(rewrite);
  // A null transport selects the shared client for plain origins.
  rp->Transport = transport ? std::move(transport) : plainOriginTransport();
  rp->Buffers = std::make_shared<base::http::BufferPool>(kBodyBufferSize);
  rp->ErrorLog = [](std::string_view line) {
    // The logger gets the line without its newline.
    if (line.ends_with('\n')) line.remove_suffix(1);
    util::log::Warnf("%s", line);
  };
  return rp;
}

void rewriteHTTPPluginRequest(base::http::Request& out, std::string_view scheme, std::string_view localAddr,
                              std::string_view hostHeaderRewrite, const std::map<std::string, std::string>& set) {
  // These two lines decide where the request is sent. The Host header is separate: unless a
  // rewrite is configured, the origin sees the one already in the request.
  out.URL.Scheme = std::string(scheme);
  out.URL.Host = std::string(localAddr);
  if (!hostHeaderRewrite.empty()) out.Host = std::string(hostHeaderRewrite);
  // The map is in byte order: of two keys that differ only in letter case, the later one wins.
  for (const auto& [k, v] : set) out.Header.Set(base::http::CanonicalHeaderKey(k), v);
}

base::Result<std::shared_ptr<Plugin>> NewHTTP2HTTPPlugin(const PluginContext&,
                                                         const config::v1::ClientPluginOptions& options) {
  // The cast throws std::bad_cast if the options are of another type. The result is a copy, and
  // the hook below captures its own, so neither depends on the caller's object later.
  auto opts = dynamic_cast<const config::v1::HTTP2HTTPPluginOptions&>(options);
  auto rp = newHTTPBridgeReverseProxy(
      [opts](base::http::ProxyRequest& pr) {
        // This bridge adds no forwarded headers itself; the hook only redirects the request and
        // applies the configured ones.
        rewriteHTTPPluginRequest(pr.Out, "http", opts.LocalAddr, opts.HostHeaderRewrite, opts.RequestHeaders.Set);
      },
      nullptr);
  return std::make_shared<HTTP2HTTPPlugin>(opts, newHTTPBridgePluginServer(rp, false),
                                           config::v1::PluginHTTP2HTTP);
}

base::Result<std::shared_ptr<Plugin>> NewHTTP2HTTPSPlugin(const PluginContext& pctx,
                                                          const config::v1::ClientPluginOptions& options) {
  auto opts = dynamic_cast<const config::v1::HTTP2HTTPSPluginOptions&>(options);
  auto rp = newHTTPBridgeReverseProxy(
      [opts](base::http::ProxyRequest& pr) {
        // Passes the forwarded headers on as they came, without adding this client's address, in
        // contrast to setForwarded.
        for (std::string_view h : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
          for (const std::string& v : pr.In.Header.Values(h)) pr.Out.Header.Add(h, v);
        }
        // Runs after the copy so that a configured header replaces a forwarded one of the same
        // name.
        rewriteHTTPPluginRequest(pr.Out, "https", opts.LocalAddr, opts.HostHeaderRewrite, opts.RequestHeaders.Set);
      },
      insecureOriginTransport());
  // Protocol upgrades open their own connection to the origin, so they need a TLS dial that
  // matches the transport's settings.
  rp->DialUpgrade = dialInsecureOrigin;
  warnUnverifiedOrigin(pctx, config::v1::PluginHTTP2HTTPS, opts.LocalAddr);
  return std::make_shared<HTTP2HTTPSPlugin>(opts, newHTTPBridgePluginServer(rp, false),
                                            config::v1::PluginHTTP2HTTPS);
}

base::Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPPlugin(const PluginContext&,
                                                          const config::v1::ClientPluginOptions& options) {
  auto opts = dynamic_cast<const config::v1::HTTPS2HTTPPluginOptions&>(options);
  auto rp = newHTTPBridgeReverseProxy(
      [opts](base::http::ProxyRequest& pr) {
        // Comes before the rewrite, so a configured X-Forwarded-For replaces the whole chain built
        // here.
        setForwarded(pr);
        rewriteHTTPPluginRequest(pr.Out, "http", opts.LocalAddr, opts.HostHeaderRewrite, opts.RequestHeaders.Set);
      },
      nullptr);
  // The final true makes the server see the user's source address as the remote address, and that
  // is what setForwarded then reports.
  auto b = newHTTPSBridgePluginServer(rp, opts.CrtPath, opts.KeyPath, opts.EnableHTTP2, true);
  if (!b) return std::unexpected(b.error());
  return std::make_shared<HTTPS2HTTPPlugin>(opts, *b, config::v1::PluginHTTPS2HTTP);
}

base::Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPSPlugin(const PluginContext& pctx,
                                                           const config::v1::ClientPluginOptions& options) {
  auto opts = dynamic_cast<const config::v1::HTTPS2HTTPSPluginOptions&>(options);
  auto rp = newHTTPBridgeReverseProxy(
      [opts](base::http::ProxyRequest& pr) {
        setForwarded(pr);
        rewriteHTTPPluginRequest(pr.Out, "https", opts.LocalAddr, opts.HostHeaderRewrite, opts.RequestHeaders.Set);
      },
      insecureOriginTransport());
  rp->DialUpgrade = dialInsecureOrigin;
  auto b = newHTTPSBridgePluginServer(rp, opts.CrtPath, opts.KeyPath, opts.EnableHTTP2, true);
  if (!b) return std::unexpected(b.error());
  // Logged only once the server exists, so a plugin that failed to start gives no warning about
  // its origin.
  warnUnverifiedOrigin(pctx, config::v1::PluginHTTPS2HTTPS, opts.LocalAddr);
  return std::make_shared<HTTPS2HTTPSPlugin>(opts, *b, config::v1::PluginHTTPS2HTTPS);
}

}  // namespace tunnel::plugin::client
