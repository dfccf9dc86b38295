/*
 * Runs an HTTP proxy on work connections and sorts them by their first seven bytes. A connection
 * opening with CONNECT is handled within Handle: its head is parsed, the credentials are checked,
 * the target is dialled through guard_, and the two streams are joined. Any other connection is
 * queued on an in-process listener, whose server authenticates each request and forwards it with a
 * shared client. A CONNECT that arrives later on such a connection is hijacked and takes the
 * tunnel path as well. Both paths share the credentials, the limits and the guard against the
 * admin address.
 */
#include "tunnel/plugin/client/http_proxy.h"

#include <array>
#include <atomic>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/client.h"
#include "base/net/deadline.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "tunnel/util/io/io.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/net/http_head.h"
#include "tunnel/util/net/wrappers.h"
#include "tunnel/util/util.h"

namespace tunnel::plugin::client {

namespace {

// A stream over a wrapped work connection whose reads start with bytes already read from it,
// and whose close closes the connection once.
class connectStream : public util::net::PrefixConn {
 public:
  using PrefixConn::PrefixConn;
  // Only the first call reaches the connection; later ones, from any thread, return no error.
  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    return PrefixConn::Close();
  }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace

HTTPProxy::HTTPProxy(config::v1::HTTPProxyPluginOptions opts, std::string adminAddr, base::Clock& clock)
    : opts_(std::move(opts)), limits_(CurrentLimits()), clock_(clock), guard_(adminAddr), l_(NewProxyListener()) {
  client_ = std::make_shared<base::http::Client>();
  client_->Proxy = base::http::ProxyFromEnvironment();
  // Bodies are relayed as the origin encoded them, so they keep matching the Content-Encoding that
  // is copied with the other headers.
  client_->DisableCompression = true;
  s_ = std::make_shared<base::http::Server>();
  s_->ReadHeaderTimeout = limits_.Handshake;
  // The server holds the plugin only while it serves; Close ends that.
  s_->Handler = base::http::MakeHandler(
      [this](base::http::ResponseWriter& w, base::http::Request& r) { ServeHTTP(w, r); });
  // Started last, since a request may use any member. The task holds its own references to server
  // and listener.
  serving_.Go("http-proxy", [s = s_, l = l_] { (void)s->Serve(l); });
}

// The handler captures a bare this, so the serving task must end before the members go.
HTTPProxy::~HTTPProxy() {
  (void)Close();
  serving_.Wait();
}

// Also run by the destructor, so an explicit Close is followed by a second one.
base::Error HTTPProxy::Close() {
  (void)s_->Close();
  (void)l_->Close();
  return {};
}

void HTTPProxy::Handle(const base::Context&, const ConnectionInfo& info) {
  auto wrapped = util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
  (void)wrapped->SetReadDeadline(base::net::DeadlineIn(limits_.Handshake));
  // As long as the word CONNECT. The read deadline set above bounds the wait for a visitor that
  // sends nothing.
  std::array<uint8_t, 7> first{};
  if (base::net::ReadFull(*wrapped, first)) {
    (void)wrapped->SetReadDeadline(base::Time());
    (void)wrapped->Close();
    return;
  }
  // These bytes are already consumed, so whichever parser comes next gets them replayed in front
  // of the connection.
  std::string prefix(first.begin(), first.end());
  if (!base::EqualFold(prefix, "CONNECT")) {
    (void)wrapped->SetReadDeadline(base::Time());
    (void)l_->PutConn(std::make_shared<util::net::PrefixConn>(wrapped, std::move(prefix)));
    return;
  }
  util::net::PrefixConn replay(wrapped, prefix);
  util::net::HeadOptions headOpts;
  headOpts.BufferSize = 4096;
  auto head = util::net::ReadRequestHead(replay, headOpts);
  (void)wrapped->SetReadDeadline(base::Time());
  if (!head) {
    (void)wrapped->Close();
    return;
  }
  base::http::Request req;
  req.Method = head->Method;
  req.RequestURI = head->Target;
  req.Header = std::move(head->Header);
  // Host moves from the headers to its own field, and falls back to the CONNECT target when the
  // header is missing.
  req.Host = req.Header.Get("Host");
  req.Header.Del("Host");
  if (req.Host.empty()) req.Host = head->Target;
  req.Proto = head->Version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.RemoteAddr = wrapped->RemoteAddr().String();
  req.Context = base::Background();
  // Rest holds what was read beyond the head, possibly the tunnel's first payload, so the stream
  // starts with it. It is built on wrapped, since the prefix in replay has been used up.
  auto stream = std::make_shared<connectStream>(wrapped, std::move(head->Rest));
  handleConnectReq(req, std::move(stream));
}

bool HTTPProxy::Auth(const base::http::Request& r) const {
  if (opts_.HTTPUser.empty() && opts_.HTTPPassword.empty()) return true;
  std::string value = r.Header.Get("Proxy-Authorization");
  size_t blank = value.find(' ');
  if (blank == std::string::npos) return false;
  auto decoded = base::DecodeBase64Lenient(std::string_view(value).substr(blank + 1));
  if (!decoded) return false;
  std::string text(decoded->begin(), decoded->end());
  base::Wipe(*decoded);
  // The first colon separates the two, so "user:pa:ss" means user "user" and password "pa:ss".
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    base::WipeString(text);
    return false;
  }
  // Both compared in full, whatever the first says.
  bool userOK = util::ConstantTimeEqString(std::string_view(text).substr(0, colon), opts_.HTTPUser);
  bool passOK = util::ConstantTimeEqString(std::string_view(text).substr(colon + 1), opts_.HTTPPassword);
  base::WipeString(text);
  // Only well-formed but wrong credentials reach the delay; a missing or undecodable header has
  // already returned, which lets a client's first, unauthenticated request get its challenge at
  // once.
  if (userOK && passOK) return true;
  (void)clock_.Sleep(r.Context, limits_.AuthFailDelay);
  return false;
}

void HTTPProxy::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  // A CONNECT after earlier requests on a kept-alive connection: the connection leaves the
  // server and becomes the tunnel, as one that opens with CONNECT does.
  if (r.Method == "CONNECT") {
    auto hj = w.Hijack();
    if (!hj) return base::http::WriteError(w, hj.error().Message(), base::http::kStatusInternalServerError);
    handleConnectReq(r, std::make_shared<connectStream>(hj->Conn, std::move(hj->Buffered)));
    return;
  }
  if (!Auth(r)) {
    w.Header().Set("Proxy-Authenticate", "Basic");
    w.WriteHeader(base::http::kStatusProxyAuthRequired);
    return;
  }
  HTTPHandler(w, r);
}

void HTTPProxy::HTTPHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  removeProxyHeaders(r);
  // Usable only until the response's status is written below.
  auto fail = [&w](const base::Error& err) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(base::http::kStatusInternalServerError);
    (void)w.Write(err.Message());
  };
  base::http::Request out;
  out.Method = r.Method;
  out.URL = r.URL;
  out.Header = r.Header;
  out.Host = r.Host;
  out.Context = r.Context;
  std::shared_ptr<base::http::Client> client = client_;
  // The origin's name is looked up here, through the process resolver, and the admin listener
  // refused as an unreachable host would be. Unless the request goes through a proxy of the
  // environment (which looks the name up itself), the client connects to exactly the addresses
  // checked.
  if (!r.URL.Host.empty()) {
    std::string host = r.URL.Hostname();
    std::string port = r.URL.Port();
    if (port.empty()) port = r.URL.Scheme == "https" ? "443" : "80";
    auto p = base::net::ParsePort("tcp", port);
    if (!p) return fail(p.error());
    auto viaProxy = client_->Proxy(out);
    if (!viaProxy) return fail(viaProxy.error());
    const bool direct = !*viaProxy;
    auto ips = guard_.Check(r.Context, host, *p);
    // When an environment proxy resolves the name, a failed lookup here is tolerated, but the
    // admin destination is refused either way.
    if (!ips && (direct || base::Is(ips.error(), ErrAdminDestination))) return fail(ips.error());
    if (direct && !base::net::ParseIP(host)) {
      std::string addrs;
      for (const auto& ip : *ips) {
        if (!addrs.empty()) addrs += ',';
        addrs += ip.Is6() && !ip.Is4In6() ? "[" + ip.String() + "]" : ip.Unmap().String();
      }
      // client_ is shared by concurrent requests, so the pinned addresses go on a copy.
      client = client_->Clone();
      client->Resolve = {"+" + host + ":" + std::to_string(*p) + ":" + addrs};
    }
  }
  if (r.ContentLength != 0) {
    out.Body = r.Body;
    out.ContentLength = r.ContentLength;
  }
  auto resp = client->Do(out);
  if (!resp) return fail(resp.error());
  copyHeaders(w.Header(), resp->Header);
  w.WriteHeader(resp->StatusCode);
  std::array<uint8_t, 32 * 1024> buf;
  // The status is already sent, so a failed read can only end the copy. A failed write ends it
  // too, as the client no longer takes data.
  for (;;) {
    auto n = resp->Body->Read(buf);
    if (!n || *n == 0) break;
    if (w.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)resp->Body->Close();
}

// Takes charge of stream: each early return closes it, and otherwise it is handed to Join.
void HTTPProxy::handleConnectReq(const base::http::Request& r, std::shared_ptr<base::net::Conn> stream) {
  if (!Auth(r)) {
    (void)stream->Write(
        "HTTP/1.1 407 Not authorized\r\nContent-Length: 0\r\nConnection: close\r\n"
        "Proxy-Authenticate: Basic\r\n\r\n");
    (void)stream->Close();
    return;
  }
  auto target = guard_.Dial(base::Background(), r.RequestURI);
  if (!target) {
    (void)stream->Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    (void)stream->Close();
    return;
  }
  // Success is announced only once the target is connected. If that write fails, both ends are
  // closed.
  if (stream->Write("HTTP/1.1 200 OK\r\n\r\n")) {
    (void)(*target)->Close();
    (void)stream->Close();
    return;
  }
  (void)util::io::Join(*target, stream);
}

void copyHeaders(base::http::Header& dst, const base::http::Header& src) {
  for (const auto& [name, values] : src) {
    // Add instead of Set keeps repeated headers such as Set-Cookie apart.
    for (const auto& v : values) dst.Add(name, v);
  }
}

// Must run after Auth, which reads the Proxy-Authorization deleted here, and before the headers
// are copied to the outgoing request.
void removeProxyHeaders(base::http::Request& r) {
  r.RequestURI.clear();
  for (std::string_view h : {"Proxy-Connection", "Connection", "Proxy-Authenticate",
                             "Proxy-Authorization", "TE", "Trailers", "Transfer-Encoding", "Upgrade"}) {
    r.Header.Del(h);
  }
}

base::Result<std::shared_ptr<Plugin>> NewHTTPProxyPlugin(const PluginContext& pluginCtx,
                                                         const config::v1::ClientPluginOptions& options) {
  // A reference cast, so options of another type throw std::bad_cast.
  const auto& opts = dynamic_cast<const config::v1::HTTPProxyPluginOptions&>(options);
  // The same condition under which Auth lets everyone through.
  if (opts.HTTPUser.empty() && opts.HTTPPassword.empty()) {
    util::log::Warnf("proxy [%s]: plugin %s has no credentials: anyone who reaches it can connect through this machine",
                     pluginCtx.Name, config::v1::PluginHTTPProxy);
  }
  return std::make_shared<HTTPProxy>(opts, pluginCtx.AdminAddr,
                                     pluginCtx.Clock != nullptr ? *pluginCtx.Clock : base::RealClock());
}

}  // namespace tunnel::plugin::client
