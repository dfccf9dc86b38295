#include "tunnel/util/http/server.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include "base/fs.h"
#include "base/http/server.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/strings.h"
#include "tunnel/util/log/log.h"

namespace tunnel::util::http {

namespace bhttp = base::http;

namespace {

constexpr base::Duration kReadTimeout = base::kSecond * 60;
constexpr base::Duration kWriteTimeout = base::kSecond * 60;
constexpr base::Duration kAuthFailDelay = base::kMillisecond * 200;

std::mutex g_assets_mu;
std::shared_ptr<bhttp::FileSystem> g_assets;  // guarded by g_assets_mu

void setAssets(const std::string& dir) {
  std::lock_guard lock(g_assets_mu);
  g_assets = dir.empty() ? bhttp::EmptyFileSystem() : bhttp::Dir(dir);
}

// Remembers the status the wrapped handler writes.
class responseWriter final : public bhttp::ResponseWriter {
 public:
  explicit responseWriter(bhttp::ResponseWriter& w) : w_(w) {}
  bhttp::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (!wrote_) code = status;
    wrote_ = true;
    w_.WriteHeader(status);
  }
  using bhttp::ResponseWriter::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    wrote_ = true;
    return w_.Write(data);
  }
  base::Error Flush() override { return w_.Flush(); }

  int code = bhttp::kStatusOK;

 private:
  bhttp::ResponseWriter& w_;
  bool wrote_ = false;
};

class requestLogger final : public bhttp::Handler {
 public:
  explicit requestLogger(std::shared_ptr<bhttp::Handler> next) : next_(std::move(next)) {}
  void ServeHTTP(bhttp::ResponseWriter& w, bhttp::Request& r) override {
    log::Infof("http request: [%s]", r.URL.Path);
    responseWriter rw(w);
    next_->ServeHTTP(rw, r);
    log::Infof("http response [%s]: code [%d]", r.URL.Path, rw.code);
  }

 private:
  std::shared_ptr<bhttp::Handler> next_;
};

// "localhost" or a loopback literal, bracketed or not; host is canonical (no port).
bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = base::net::ParseIP(host);
  return ip && ip->IsLoopback();
}

// host or host:port lower-cased, without the scheme's default port, for comparing origins.
std::string originHost(std::string_view host, std::string_view scheme) {
  std::string h = base::ToLower(host);
  std::string def = scheme == "https" ? ":443" : ":80";
  size_t colons = std::count(h.begin(), h.end(), ':');
  bool hasPort = colons == 1 || (colons > 1 && h.starts_with('[') && h.find("]:") != std::string::npos);
  if (hasPort && h.ends_with(def)) h.resize(h.size() - def.size());
  return h;
}

// Whether a browser may have sent r for a page of another origin: a Sec-Fetch-Site other than
// "same-origin" or "none" (typed by the user), or an Origin whose scheme, host or port differs
// from the request's own (its Host, port kept: a listener on every interface or behind a proxy
// knows no better name for itself). Tools send neither header and pass.
bool crossOrigin(const bhttp::Request& r) {
  if (r.Header.Has("Sec-Fetch-Site")) {
    std::string site = base::ToLower(base::TrimSpace(r.Header.Get("Sec-Fetch-Site")));
    if (site != "same-origin" && site != "none") return true;
  }
  if (!r.Header.Has("Origin")) return false;
  // "null" (an opaque origin) and anything that is not a bare scheme://host[:port] count as
  // another origin.
  auto origin = bhttp::Parse(std::string(base::TrimSpace(r.Header.Get("Origin"))));
  if (!origin || origin->Host.empty() || origin->User || !origin->Path.empty() || !origin->RawQuery.empty() ||
      origin->ForceQuery || !origin->Fragment.empty())
    return true;
  std::string scheme = r.TLS ? "https" : "http";
  if (base::ToLower(origin->Scheme) != scheme) return true;
  return originHost(origin->Host, scheme) != originHost(r.Host, scheme);
}

// Keeps pages in a browser from driving the admin API: every request under /api/, whatever its
// method and with or without a login, must come from the server's own origin or from no page at
// all. A server that asks for no login is open to whatever reaches it, so it also answers only
// requests addressed to a loopback name, and refuses cross-origin requests that may change
// something on any path.
class originGuard final : public bhttp::Handler {
 public:
  originGuard(std::shared_ptr<bhttp::Handler> next, bool open) : next_(std::move(next)), open_(open) {}
  void ServeHTTP(bhttp::ResponseWriter& w, bhttp::Request& r) override {
    if (open_) {
      auto host = CanonicalHost(r.Host);
      if (!host || !loopbackHost(*host)) return forbid(w);
    }
    bool guarded = r.URL.Path.starts_with("/api/") || (open_ && r.Method != "GET" && r.Method != "HEAD");
    if (guarded && crossOrigin(r)) return forbid(w);
    next_->ServeHTTP(w, r);
  }

 private:
  static void forbid(bhttp::ResponseWriter& w) {
    bhttp::WriteError(w, bhttp::StatusText(bhttp::kStatusForbidden), bhttp::kStatusForbidden);
  }
  std::shared_ptr<bhttp::Handler> next_;
  bool open_;
};

// The arguments of this process, NUL-separated; empty where the system does not tell.
std::string commandLine() {
  auto fd = base::fs::OpenAt(base::fs::kCwd, "/proc/self/cmdline", O_RDONLY, 0, base::fs::Follow::kYes);
  if (!fd) return {};
  auto text = base::fs::ReadAll(fd->Get(), 1 << 20);
  if (!text) return {};
  std::string out = std::move(*text);
  if (out.ends_with('\0')) out.pop_back();
  return out;
}

base::Error registerProfiling(bhttp::ServeMux& mux, const net::HTTPAuthMiddleware& auth) {
  auto notImplemented = [](bhttp::ResponseWriter& w, bhttp::Request&) {
    bhttp::WriteError(w, "profiling data is not available in this program", 501);
  };
  struct Route {
    std::string_view pattern;
    bhttp::HandlerFunc fn;
  } routes[] = {
      {"/debug/pprof/cmdline",
       [](bhttp::ResponseWriter& w, bhttp::Request&) {
         w.Header().Set("Content-Type", "text/plain; charset=utf-8");
         (void)w.Write(commandLine());
       }},
      {"/debug/pprof/profile", notImplemented},
      {"/debug/pprof/symbol", notImplemented},
      {"/debug/pprof/trace", notImplemented},
      {"/debug/pprof/",
       [](bhttp::ResponseWriter& w, bhttp::Request& r) {
         if (r.URL.Path != "/debug/pprof/") return bhttp::WriteError(w, "Unknown profile", bhttp::kStatusNotFound);
         w.Header().Set("Content-Type", "text/plain; charset=utf-8");
         (void)w.Write("/debug/pprof/cmdline\n/debug/pprof/profile\n/debug/pprof/symbol\n/debug/pprof/trace\n");
       }},
  };
  for (auto& route : routes) {
    if (base::Error err = mux.Handle(route.pattern, auth.Middleware(bhttp::MakeHandler(std::move(route.fn)))))
      return err;
  }
  return {};
}

}  // namespace

std::string Context::Query(std::string_view key) const { return Req.URL.Query().Get(key); }

base::Error NewError(int code, std::string message) {
  return base::MakeError<Error>(code, base::NewError(std::move(message)));
}

std::shared_ptr<bhttp::Handler> NewRequestLogger(std::shared_ptr<bhttp::Handler> next) {
  return std::make_shared<requestLogger>(std::move(next));
}

base::Result<std::string> CanonicalHost(std::string_view host) {
  std::string h = base::ToLower(host);
  size_t colons = std::count(h.begin(), h.end(), ':');
  if (colons == 1 || (colons > 1 && h.starts_with('[') && h.find("]:") != std::string::npos)) {
    auto split = base::net::SplitHostPort(h);
    if (!split) return std::unexpected(split.error());
    h = std::move(split->first);
  }
  if (h.ends_with('.')) h.pop_back();
  return h;
}

std::shared_ptr<bhttp::FileSystem> AssetsFS() {
  std::lock_guard lock(g_assets_mu);
  if (!g_assets) g_assets = bhttp::EmptyFileSystem();
  return g_assets;
}

Server::~Server() {
  if (hs_) (void)hs_->Close();
  if (ln_) (void)ln_->Close();
}

base::Error Server::Run() { return hs_->Serve(ln_); }

base::Error Server::Close() {
  base::Error err = hs_->Close();
  (void)ln_->Close();
  return err;
}

void Server::RouteRegister(const std::function<void(const RouterRegisterHelper&)>& fn) {
  fn(RouterRegisterHelper{.Router = router_, .AssetsFS = AssetsFS(), .AuthMiddleware = authMiddleware_});
}

base::Result<std::shared_ptr<Server>> NewServer(const config::v1::WebServerConfig& cfg, base::Clock& clock) {
  const bool open = cfg.User.empty() && cfg.Password.empty();
  if (open) {
    if (!base::EqualFold(cfg.Addr, "localhost")) {
      auto ip = base::net::ParseIP(cfg.Addr);
      if (!ip || !ip->IsLoopback()) {
        return std::unexpected(base::Errorf(
            "webServer: an admin server without user and password must listen on a loopback address, not %q",
            cfg.Addr));
      }
    }
    if (cfg.PprofEnable) {
      return std::unexpected(base::Errorf("webServer.pprofEnable needs webServer.user and webServer.password"));
    }
  }

  setAssets(cfg.AssetsDir);

  std::string host = cfg.Addr;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string address = host + ":" + std::to_string(cfg.Port);
  auto tcp = base::net::Listen("tcp", address);
  if (!tcp) return std::unexpected(tcp.error());

  std::shared_ptr<Server> svr(new Server());
  svr->addr_ = (*tcp)->Addr().String();
  svr->ln_ = *tcp;
  svr->authMiddleware_ = net::NewHTTPAuthMiddleware(cfg.User, cfg.Password, clock);
  svr->authMiddleware_->SetAuthFailDelay(kAuthFailDelay);

  svr->router_ = std::make_shared<bhttp::ServeMux>();
  svr->router_->SetMethodNotAllowedHandler(
      bhttp::MakeHandler([](bhttp::ResponseWriter& w, bhttp::Request&) { w.WriteHeader(bhttp::kStatusMethodNotAllowed); }));
  if (cfg.PprofEnable) {
    if (base::Error err = registerProfiling(*svr->router_, *svr->authMiddleware_)) return std::unexpected(err);
  }

  if (cfg.TLS) {
    base::net::TLSConfig tls;
    tls.CertFile = cfg.TLS->CertFile;
    tls.KeyFile = cfg.TLS->KeyFile;
    auto wrapped = base::net::NewTLSListener(svr->ln_, tls);
    if (!wrapped) return std::unexpected(wrapped.error());  // the destructor unbinds
    svr->ln_ = *wrapped;
  }

  svr->hs_ = std::make_unique<bhttp::Server>(std::make_shared<originGuard>(svr->router_, open));
  svr->hs_->ReadTimeout = kReadTimeout;
  svr->hs_->WriteTimeout = kWriteTimeout;
  return svr;
}

}  // namespace tunnel::util::http
