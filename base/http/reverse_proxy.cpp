/*
 * Passes each request on to an origin server and relays the answer back. ServeHTTP builds an
 * outgoing request, strips the headers that concern only the client's own connection, and lets
 * Rewrite adjust the result. An ordinary request then goes through the transport and its body is
 * streamed to the client. A request to switch protocols goes to serveUpgrade instead, which dials
 * the origin itself and joins the two connections. Stripping comes before Rewrite so that headers
 * Rewrite adds are kept.
 */
#include "base/http/reverse_proxy.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/http/client.h"
#include "base/net/relay.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/strings.h"
#include "base/sync.h"

namespace base::http {

namespace {

constexpr size_t kBufferSize = 32 * 1024;

// Headers that are dropped whether or not Connection names them. The array size must follow the
// list: too small does not compile, and too large leaves empty names at the end.
constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

bool equalFold(std::string_view a, std::string_view b) {
  // The size check must come first, because std::equal reads b for the full length of a. The casts
  // matter too, since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The tokens of every Connection value.
std::vector<std::string> connectionTokens(const Header& h) {
  // Handles both repeated headers and comma lists: "close, X-Trace" and "Upgrade" on two lines
  // give three tokens. Empty items are dropped.
  std::vector<std::string> out;
  for (const std::string& v : h.Values("Connection")) {
    for (std::string_view tok : Split(v, ",")) {
      tok = TrimSpace(tok);
      if (!tok.empty()) out.emplace_back(tok);
    }
  }
  return out;
}

// The protocol a request asks to switch to ("" for none): its Upgrade value when Connection
// names "upgrade".
std::string upgradeType(const Header& h) {
  for (const std::string& tok : connectionTokens(h)) {
    if (equalFold(tok, "upgrade")) return h.Get("Upgrade");
  }
  return "";
}

std::shared_ptr<Doer> defaultTransport() {
  // Built once, on first use, and shared by every proxy without a Transport. The pointer is never
  // deleted, so requests still running at exit do not lose their client.
  static auto* c = [] {
    auto client = std::make_shared<Client>();
    client->Proxy = ProxyFromEnvironment();
    return new std::shared_ptr<Doer>(client);
  }();
  return *c;
}

Result<std::shared_ptr<net::Conn>> defaultDialUpgrade(const Context& ctx, const URL& url) {
  bool tls = url.Scheme == "https";
  // An explicit port wins; otherwise the scheme decides, so "https" without a port dials 443.
  std::string port = url.Port().empty() ? (tls ? "443" : "80") : url.Port();
  std::string addr = net::JoinHostPort(url.Hostname(), port);
  net::Dialer dialer;
  if (!tls) return dialer.DialContext(ctx, "tcp", addr);
  net::TLSConfig cfg;
  cfg.ServerName = url.Hostname();
  auto c = net::DialTLS(ctx, dialer, "tcp", addr, std::move(cfg));
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<net::Conn>(*c);
}

// Copies src to dst with a buffer of the pool until src ends.
Error copyWith(BufferPool& pool, net::Writer& dst, net::Reader& src, const std::function<void()>& after_write) {
  auto buf = pool.Get();
  Error out;
  for (;;) {
    Result<size_t> n = src.Read(*buf);
    if (!n) {
      // The end of src is the normal finish and gives an empty Error. Any other read error, or a
      // failed write, is returned, and each way out of the loop still hands the buffer back to the
      // pool.
      if (!Is(n.error(), ErrEOF)) out = n.error();
      break;
    }
    if (Error err = dst.Write(std::span<const uint8_t>(buf->data(), *n))) {
      out = err;
      break;
    }
    if (after_write) after_write();
  }
  pool.Put(std::move(buf));
  return out;
}

}  // namespace

bool IsHopHeader(std::string_view name) {
  return std::any_of(kHopHeaders.begin(), kHopHeaders.end(), [&](std::string_view h) { return equalFold(h, name); });
}

void RemoveHopHeaders(Header& h) {
  // The headers named by Connection must go first, while Connection is still there to read; the
  // second loop deletes it. "Connection: close, X-Trace" therefore removes X-Trace as well.
  for (const std::string& tok : connectionTokens(h)) h.Del(tok);
  for (std::string_view name : kHopHeaders) h.Del(name);
}

void ProxyRequest::SetXForwarded() {
  auto hp = net::SplitHostPort(In.RemoteAddr);
  if (hp) {
    std::string ip = hp->first;
    // ServeHTTP has already dropped the client's own value, so prior holds only what Rewrite put
    // in Out. If that is "a, b" and the client is c, the origin sees "a, b, c".
    std::vector<std::string> prior = Out.Header.Values("X-Forwarded-For");
    if (!prior.empty()) ip = base::Join(std::span<const std::string>(prior), ", ") + ", " + ip;
    Out.Header.Set("X-Forwarded-For", ip);
  } else {
    Out.Header.Del("X-Forwarded-For");
  }
  Out.Header.Set("X-Forwarded-Host", In.Host);
  Out.Header.Set("X-Forwarded-Proto", In.TLS ? "https" : "http");
}

std::unique_ptr<std::vector<uint8_t>> BufferPool::Get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return std::make_unique<std::vector<uint8_t>>(size_);
  auto b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void BufferPool::Put(std::unique_ptr<std::vector<uint8_t>> b) {
  std::lock_guard lock(mu_);
  // At most 64 buffers are kept, about 2 MiB at the default size, and a surplus one is freed on
  // return. Get hands buffers out again as they are, old contents included, so they must come back
  // at full size.
  if (free_.size() < 64) free_.push_back(std::move(b));
}

// Usable only while the answer has not been started, since it sets the status.
void ReverseProxy::fail(ResponseWriter& w, const Error& err) {
  if (ErrorLog) ErrorLog(Sprintf("http: proxy error: %v", err));
  w.WriteHeader(kStatusBadGateway);
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  if (!Buffers) Buffers = std::make_shared<BufferPool>(kBufferSize);
  ProxyRequest pr{r, {}};
  Request& out = pr.Out;
  out.Method = r.Method;
  out.URL = r.URL;
  out.Header = r.Header;
  out.Host = r.Host;
  out.Context = r.Context;
  out.ContentLength = r.ContentLength;
  // A length of 0 means no body. A negative length means unknown, so that body is still forwarded.
  if (r.ContentLength != 0) out.Body = r.Body;
  // Read from the incoming headers, because the next step strips Connection and Upgrade from the
  // outgoing ones.
  std::string upgrade = upgradeType(r.Header);
  RemoveHopHeaders(out.Header);
  // The origin sees these only if Rewrite sets them, for example through SetXForwarded.
  for (std::string_view h : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    out.Header.Del(h);
  }
  if (Rewrite) Rewrite(pr);
  if (!upgrade.empty()) {
    out.Header.Set("Connection", "Upgrade");
    out.Header.Set("Upgrade", upgrade);
    serveUpgrade(w, r, out, upgrade);
    return;
  }

  std::shared_ptr<Doer> transport = Transport ? Transport : defaultTransport();
  Result<Response> resp = transport->Do(out);
  if (!resp) {
    fail(w, resp.error());
    return;
  }
  RemoveHopHeaders(resp->Header);
  for (const auto& [name, values] : resp->Header) {
    for (const std::string& v : values) w.Header().Add(name, v);
  }
  // Fills in a known length the origin's headers lack. Responses with status 1xx and 204 may not
  // carry one, and for a 304 the length of its empty body would misstate the resource's size.
  if (resp->ContentLength >= 0 && !w.Header().Has("Content-Length") && resp->StatusCode != kStatusNoContent &&
      resp->StatusCode != kStatusNotModified && resp->StatusCode >= 200) {
    w.Header().Set("Content-Length", std::to_string(resp->ContentLength));
  }
  w.WriteHeader(resp->StatusCode);
  if (!resp->Body) return;
  // With no known length the body may be a live stream, so each piece is flushed at once instead
  // of waiting in a buffer.
  bool streaming = resp->ContentLength < 0;
  Error err = copyWith(*Buffers, w, *resp->Body, [&] {
    if (streaming) (void)w.Flush();
  });
  // The status has gone out by now, so an error can no longer become a 502. If the request's
  // context has ended, the failure is expected and is passed over.
  if (err && !r.Context.Err()) {
    if (ErrorLog) ErrorLog(Sprintf("httputil: ReverseProxy read error during body copy: %v", err));
    // The answer is cut short: the client must see the connection end, not a complete answer.
    if (auto hc = w.Hijack()) (void)hc->Conn->Close();
  }
}

// Writes the request to the origin by hand and never parses the reply. Whatever the origin
// answers, be it a switch or a refusal, reaches the client as raw bytes through the splice.
void ReverseProxy::serveUpgrade(ResponseWriter& w, Request& in, Request& out, const std::string&) {
  auto dial = DialUpgrade ? DialUpgrade : defaultDialUpgrade;
  auto origin = dial(in.Context, out.URL);
  if (!origin) {
    fail(w, origin.error());
    return;
  }
  std::shared_ptr<net::Conn> oc = *origin;
  std::string head = out.Method + " " + out.URL.RequestURI() + " HTTP/1.1\r\nHost: " +
                     (out.Host.empty() ? out.URL.Host : out.Host) + "\r\n";
  for (const auto& [name, values] : out.Header) {
    // Names and values that fail these checks are left out, as the text is joined by hand and goes
    // straight onto the connection.
    if (!ValidHeaderName(name)) continue;
    for (const std::string& v : values) {
      if (ValidHeaderValue(v)) head += name + ": " + v + "\r\n";
    }
  }
  head += "\r\n";
  // The origin is dialled and written to before Hijack, so that a failure up to here can still be
  // answered with a 502.
  if (Error err = oc->Write(head)) {
    (void)oc->Close();
    fail(w, err);
    return;
  }
  auto hc = w.Hijack();
  if (!hc) {
    (void)oc->Close();
    if (ErrorLog) ErrorLog(Sprintf("http: proxy error: %v", hc.error()));
    w.WriteHeader(kStatusInternalServerError);
    return;
  }
  std::shared_ptr<net::Conn> cc = hc->Conn;
  // These bytes were read from the client ahead of the hijack. They must go to the origin before
  // the splice starts, or they would be lost or out of order. After the hijack no error response
  // is possible, so a failure just closes both sides.
  if (!hc->Buffered.empty() && oc->Write(hc->Buffered)) {
    (void)oc->Close();
    (void)cc->Close();
    return;
  }
  // Both directions until either ends; then both connections close. The handler waits for that
  // end, so that the server's Close, which closes the client's side while a handler runs, ends the
  // splice too. The copy runs on the relay pool, holding no thread, when both connections offer
  // non-blocking access; otherwise on this task and one of its own.
  Chan<int> ended(1);
  // The channel has room for one value and TrySend does not wait, so the callback cannot hold up
  // the relay.
  if (net::StartRelay(cc, oc, [ended](net::RelayResult) { (void)ended.TrySend(1); })) {
    (void)ended.Recv();
    return;
  }
  auto pool = Buffers;
  Chan<int> back_done(1);
  // Each copy closes both connections when it ends, which makes the other copy's blocked Read
  // fail. If the origin hangs up, this task closes cc, the copy from the client stops, and the
  // handler can finish.
  Go("proxy-upgrade", [pool, oc, cc, back_done] {
    (void)copyWith(*pool, *cc, *oc, nullptr);
    (void)cc->Close();
    (void)oc->Close();
    // The handler waits for this before it returns, so the task does not outlive the request.
    back_done.Send(1);
  });
  (void)copyWith(*pool, *oc, *cc, nullptr);
  (void)oc->Close();
  (void)cc->Close();
  (void)back_done.Recv();
}

}  // namespace base::http
