/*
 * Serves a local directory over HTTP on connections that are handed in, not accepted from a
 * network port. Handle puts each one on an in-process listener, from which a background task feeds
 * the HTTP server. A request passes the router, authentication, gzip and the prefix stripper
 * before it reaches the file server.
 */
#include "tunnel/plugin/client/static_file.h"

#include "base/http/file_server.h"
#include "tunnel/plugin/client/limits.h"
#include "tunnel/util/net/http.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::plugin::client {

namespace {

// Serves the request with prefix taken off its path (and raw path); 404 when it does not begin
// with it.
class prefixStripper : public base::http::Handler {
 public:
  prefixStripper(std::string prefix, std::shared_ptr<base::http::Handler> next)
      : prefix_(std::move(prefix)), next_(std::move(next)) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    const auto& u = r.URL;
    bool pathOK = u.Path.starts_with(prefix_);
    // An empty raw path means there is none to cut. Otherwise both forms must begin with the
    // prefix, which also keeps the substr calls below in range.
    bool rawOK = u.RawPath.empty() || u.RawPath.starts_with(prefix_);
    if (!pathOK || !rawOK) return base::http::NotFound(w, r);
    // The paths are changed in a copy, so the caller's request keeps its own.
    base::http::Request inner = r;
    inner.URL.Path = u.Path.substr(prefix_.size());
    if (!u.RawPath.empty()) inner.URL.RawPath = u.RawPath.substr(prefix_.size());
    next_->ServeHTTP(w, inner);
  }

 private:
  std::string prefix_;
  std::shared_ptr<base::http::Handler> next_;
};

}  // namespace

StaticFilePlugin::StaticFilePlugin(config::v1::StaticFilePluginOptions opts)
    : opts_(std::move(opts)), l_(NewProxyListener()) {
  // "pub" becomes "/pub/", and the closing slash keeps "/public" from matching.
  std::string prefix = opts_.StripPrefix.empty() ? "/" : "/" + opts_.StripPrefix + "/";
  Limits limits = CurrentLimits();
  auto auth = util::net::NewHTTPAuthMiddleware(opts_.HTTPUser, opts_.HTTPPassword);
  auth->SetAuthFailDelay(limits.AuthFailDelay);
  auto files = base::http::FileServer(base::http::Dir(opts_.LocalPath));
  auto route = auth->Middleware(
      util::net::MakeHTTPGzipHandler(std::make_shared<prefixStripper>(prefix, std::move(files))));
  auto router = std::make_shared<base::http::ServeMux>();
  // The prefix comes from the configuration; a pattern the router refuses routes nothing.
  (void)router->Handle("GET " + prefix, std::move(route));
  router->SetMethodNotAllowedHandler(base::http::MakeHandler(
      [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(base::http::kStatusMethodNotAllowed); }));
  s_ = std::make_shared<base::http::Server>(router);
  s_->ReadHeaderTimeout = limits.Handshake;
  // The task holds its own references to the server and listener, not to this object.
  serving_.Go("static-file", [s = s_, l = l_] { (void)s->Serve(l); });
}

StaticFilePlugin::~StaticFilePlugin() {
  (void)Close();
  // Serve returns only once it has been closed, so waiting without the Close above would block.
  serving_.Wait();
}

// The destructor calls this again after an explicit Close, so both steps must bear repetition.
base::Error StaticFilePlugin::Close() {
  (void)s_->Close();
  (void)l_->Close();
  return {};
}

void StaticFilePlugin::Handle(const base::Context&, const ConnectionInfo& info) {
  (void)l_->PutConn(util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn));
}

base::Result<std::shared_ptr<Plugin>> NewStaticFilePlugin(const PluginContext&,
                                                          const config::v1::ClientPluginOptions& options) {
  const auto& opts = dynamic_cast<const config::v1::StaticFilePluginOptions&>(options);
  return std::make_shared<StaticFilePlugin>(opts);
}

}  // namespace tunnel::plugin::client
