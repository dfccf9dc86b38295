/*
 * Opens a connection and builds it up in layers, each taking the connection so far and returning
 * the one to use next. DialContext dials the target, or the proxy in front of it, and then runs
 * the layers from the lowest priority to the highest; a proxy handshake is itself a layer at
 * priority 0. ServerLayers supplies the TLS, first-byte and websocket layers, whose relative order
 * decides what travels inside what. Client TLS contexts are shared across the process through a
 * map guarded by a mutex, keyed by a digest of the configuration.
 */
#include "tunnel/util/dial/dial.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "tunnel/transport/websocket/websocket.h"
#include "tunnel/util/dial/ntlm.h"
#include "tunnel/util/dial/proxy.h"
#include "tunnel/util/net/http_head.h"
#include "tunnel/util/net/wrappers.h"
#include "tunnel/util/socks5/socks5.h"

namespace tunnel::util::dial {

using ConnResult = base::Result<std::shared_ptr<base::net::Conn>>;

// Reading the head may also take in bytes that follow it. These come back in Rest, and the caller
// has to put them in front of the connection or they are lost to the tunnel.
base::Result<ConnectReply> ReadConnectReply(base::net::Conn& conn, bool drain_failure_body) {
  net::HeadOptions opts{.BufferSize = kProxyReplyBufferSize, .HeadLimit = kMaxProxyReplyHead};
  // Reading a failure body off the connection allows another request on it. Status 200 is excluded
  // because what follows that head is tunnel data, not a body.
  if (drain_failure_body) opts.ReadBody = [](int status) { return status != 200; };
  auto head = net::ReadResponseHead(conn, opts);
  if (!head) return std::unexpected(head.error());
  ConnectReply reply;
  reply.StatusCode = head->StatusCode;
  reply.ProxyAuthenticate = head->Header.Get("Proxy-Authenticate");
  reply.Rest = std::move(head->Rest);
  return reply;
}

namespace {

// An empty authorization leaves the header out altogether. The final CRLF forms the blank line
// that ends the head.
std::string connectRequest(const std::string& addr, bool user_agent, const std::string& authorization) {
  std::string req = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr + "\r\n";
  if (user_agent) req += "User-Agent: " + std::string(kProxyUserAgent) + "\r\n";
  if (!authorization.empty()) req += "Proxy-Authorization: " + authorization + "\r\n";
  return req + "\r\n";
}

// CONNECT through an HTTP proxy, with Basic credentials when there are any.
ConnResult httpConnect(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn, const std::string& addr,
                       const Proxy& proxy) {
  std::string auth;
  if (proxy.HasAuth) {
    // User "u" with password "p" becomes "u:p" and then "Basic dTpw". Base64 hides nothing, so the
    // encoded form is wiped after use just like the pair.
    std::string pair = proxy.Username + ":" + proxy.Password;
    auth = "Basic " + base::EncodeBase64(pair);
    base::WipeString(pair);
  }
  std::string req = connectRequest(addr, true, auth);
  base::WipeString(auth);
  net::HandshakeGuard guard(ctx, *conn);
  base::Error err = conn->Write(req);
  // Wiped before the error is looked at, so a failed write does not skip it.
  base::WipeString(req);
  if (err) return std::unexpected(guard.Wrap(err));
  auto reply = ReadConnectReply(*conn, false);
  if (!reply) return std::unexpected(guard.Wrap(reply.error()));
  if (reply->StatusCode != 200) {
    return std::unexpected(base::Errorf("DialTcpByHttpProxy error, StatusCode [%d]", reply->StatusCode));
  }
  // Bytes that came along with the reply head already belong to the tunnel, so they are returned
  // ahead of further reads.
  return net::WithPrefix(std::move(conn), std::move(reply->Rest));
}

ConnResult httpsConnect(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn, const std::string& addr,
                        const Proxy& proxy) {
  base::net::TLSConfig cfg;
  if (proxy.TLS) {
    cfg = *proxy.TLS;
  }
  // The name falls back to the proxy's host: "proxy.example:8443" gives "proxy.example". An
  // address that cannot be split, such as one without a port, is used whole.
  if (cfg.ServerName.empty()) {
    auto hp = base::net::SplitHostPort(proxy.Address);
    cfg.ServerName = hp ? hp->first : proxy.Address;
  }
  auto tls = base::net::TLSClient(conn, cfg);
  if (!tls) return std::unexpected(base::Errorf("TLS handshake with HTTPS proxy: %w", tls.error()));
  // Run here and not left to the first write, so a TLS failure is reported as the proxy's and not
  // as a failed CONNECT.
  if (base::Error err = (*tls)->Handshake(ctx); err) {
    return std::unexpected(base::Errorf("TLS handshake with HTTPS proxy: %w", err));
  }
  auto tunnel = httpConnect(ctx, *tls, addr, proxy);
  if (!tunnel) (void)(*tls)->Close();
  return tunnel;
}

// Makes up to two CONNECT requests on one connection, because NTLM authenticates the connection
// and the answer to a challenge must arrive where the challenge was given. The first reply's
// failure body is therefore drained; no request follows the second, so its body is left alone.
ConnResult ntlmConnect(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn, const std::string& addr,
                       const Proxy& proxy) {
  net::HandshakeGuard guard(ctx, *conn);
  std::string auth;
  if (proxy.HasAuth) auth = "Negotiate " + base::EncodeBase64(ntlm::NegotiateMessage());
  if (base::Error err = conn->Write(connectRequest(addr, false, auth)); err) return std::unexpected(guard.Wrap(err));
  auto reply = ReadConnectReply(*conn, true);
  if (!reply) return std::unexpected(guard.Wrap(reply.error()));
  constexpr std::string_view kScheme = "Negotiate ";
  // Without credentials, or with a challenge under another scheme, the 407 falls through to the
  // status error below.
  if (reply->StatusCode == 407 && proxy.HasAuth && reply->ProxyAuthenticate.starts_with(kScheme)) {
    auto raw = base::DecodeBase64(base::TrimSpace(std::string_view(reply->ProxyAuthenticate).substr(kScheme.size())));
    if (!raw) return std::unexpected(raw.error());
    auto challenge = ntlm::ParseChallenge(*raw);
    if (!challenge) return std::unexpected(challenge.error());
    std::vector<uint8_t> msg = ntlm::AuthenticateMessage(*challenge, {proxy.Username, proxy.Password});
    std::string req = connectRequest(addr, false, std::string(kScheme) + base::EncodeBase64(msg));
    if (base::Error err = conn->Write(req); err) return std::unexpected(guard.Wrap(err));
    // Replaces the first reply, so the status check and the leftover bytes below are those of the
    // final answer.
    reply = ReadConnectReply(*conn, false);
    if (!reply) return std::unexpected(guard.Wrap(reply.error()));
  }
  if (reply->StatusCode != 200) {
    return std::unexpected(base::Errorf("DialTcpByNTLMHttpProxy error, StatusCode [%d]", reply->StatusCode));
  }
  return net::WithPrefix(std::move(conn), std::move(reply->Rest));
}

ConnResult socks5Connect(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn, const std::string& addr,
                         const Proxy& proxy) {
  std::optional<socks5::Credentials> creds;
  if (proxy.HasAuth) creds = socks5::Credentials{proxy.Username, proxy.Password};
  if (base::Error err = socks5::ClientHandshake(ctx, *conn, addr, creds); err) return std::unexpected(err);
  return conn;
}

// Holds its own copy of the proxy, since the layer runs after this function has returned.
// DialContext has already limited the type to four values, so the last return is reached only for
// socks5.
Layer proxyLayer(const Proxy& proxy) {
  return [proxy](const base::Context& ctx, std::shared_ptr<base::net::Conn> conn, const std::string& addr) -> ConnResult {
    if (proxy.Type == "http") return httpConnect(ctx, std::move(conn), addr, proxy);
    if (proxy.Type == "https") return httpsConnect(ctx, std::move(conn), addr, proxy);
    if (proxy.Type == "ntlm") return ntlmConnect(ctx, std::move(conn), addr, proxy);
    return socks5Connect(ctx, std::move(conn), addr, proxy);
  };
}

}  // namespace

// An empty URL is a success that means no proxy, distinct from an error. The scheme is copied
// unchecked; DialContext rejects types it does not know.
base::Result<std::optional<Proxy>> ParseProxyURL(std::string_view url) {
  if (url.empty()) return std::optional<Proxy>();
  auto u = base::http::Parse(url);
  if (!u) {
    // The parser's error repeats the URL; its user information (a password) is left out.
    const size_t scheme = url.find("://");
    const size_t at = url.rfind('@');
    const auto* perr = base::As<base::http::URLError>(u.error());
    if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme || perr == nullptr ||
        perr->Unwrap().empty()) {
      return std::unexpected(u.error());
    }
    std::string redacted = std::string(url.substr(0, scheme + 3)) + "xxxxx" + std::string(url.substr(at));
    // Keeps the parser's underlying cause, so callers can still match on it; only the URL text
    // changes.
    return std::unexpected(base::MakeError<base::http::URLError>("parse", std::move(redacted), perr->Unwrap()[0]));
  }
  Proxy p;
  p.Type = u->Scheme;
  p.Address = u->Host;
  // User information alone turns authentication on, even when it carries no password.
  if (u->User) {
    p.HasAuth = true;
    p.Username = u->User->Username();
    p.Password = u->User->Password().first;
  }
  return std::optional<Proxy>(std::move(p));
}

ConnResult DialContext(const base::Context& ctx, std::string_view network, std::string_view addr,
                       const Options& opts) {
  // The target stays the final destination and is what each layer receives, while dial_addr
  // changes to the proxy's address when there is one.
  std::string target(addr);
  std::string dial_addr = target;
  std::vector<PrioritizedLayer> layers;
  if (opts.Proxy) {
    const std::string& type = opts.Proxy->Type;
    if (type != "http" && type != "https" && type != "socks5" && type != "ntlm") {
      return std::unexpected(base::Errorf("ProxyType must be http, https, socks5 or ntlm, not [%s]", type));
    }
    dial_addr = opts.Proxy->Address;
    layers.push_back({0, proxyLayer(*opts.Proxy)});
  }
  layers.insert(layers.end(), opts.Layers.begin(), opts.Layers.end());
  // Must be stable: layers of equal priority run in the order they were added. That puts the proxy
  // ahead of other layers at 0 and keeps the order ServerLayers chose for its two layers at 10.
  std::stable_sort(layers.begin(), layers.end(),
                   [](const PrioritizedLayer& a, const PrioritizedLayer& b) { return a.Priority < b.Priority; });

  ConnResult conn;
  if (network == "tcp") {
    base::net::Dialer dialer;
    dialer.Timeout = opts.Timeout;
    dialer.KeepAlive = opts.KeepAlive;
    dialer.LocalAddr = opts.LocalAddr;
    dialer.Resolver = opts.Resolver;
    conn = dialer.DialContext(ctx, "tcp", dial_addr);
  } else if (opts.OtherNetwork) {
    // The timeout, keep-alive, local address and resolver are not handed on here; they apply to
    // "tcp" only. A hook that does not know the network leads to the same message as having no
    // hook.
    conn = opts.OtherNetwork(ctx, network, dial_addr);
    if (!conn && base::Is(conn.error(), ErrUnsupportedNetwork)) {
      return std::unexpected(base::Errorf("unsupport protocol: %s", network));
    }
  } else {
    return std::unexpected(base::Errorf("unsupport protocol: %s", network));
  }
  if (!conn) return conn;
  std::shared_ptr<base::net::Conn> current = *conn;
  // The layer gets a copy of the pointer, so the connection is still at hand to be closed when the
  // layer fails.
  for (const PrioritizedLayer& layer : layers) {
    auto next = layer.Run(ctx, current, target);
    if (!next) {
      (void)current->Close();
      return next;
    }
    current = std::move(*next);
  }
  return current;
}

namespace {

// The most a file named by a TLS configuration (roots, a certificate chain, a key) may hold.
constexpr size_t kMaxTLSFile = 16 << 20;

// What tells client TLS configurations apart: every field, and the content of each file named;
// none when a file cannot be read (building the context then reports it).
std::optional<std::string> clientTLSKey(const base::net::TLSConfig& c) {
  base::Sha256Hasher h;
  // Each value is preceded by its length, so neighbouring fields cannot run together: "ab","c" and
  // "a","bc" would otherwise hash alike. The length is in host byte order, which is enough for a
  // key that stays in this process.
  auto add = [&h](std::string_view v) {
    const uint64_t n = v.size();
    h.Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(&n), sizeof n));
    h.Write(base::ByteSpan(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  };
  // A field added to the configuration must be added here too, or two configurations that differ
  // only in it would share one context.
  for (std::string_view field : {std::string_view(c.ServerName), std::string_view(c.RootCAPEM),
                                 std::string_view(c.RootCAFile), std::string_view(c.CertPEM),
                                 std::string_view(c.KeyPEM), std::string_view(c.CertFile),
                                 std::string_view(c.KeyFile), std::string_view(c.ClientCAPEM)}) {
    add(field);
  }
  add(c.InsecureSkipVerify ? "1" : "0");
  add(std::to_string(static_cast<int>(c.MinVersion)));
  // The count comes first, to mark where the list ends and the file contents begin.
  add(std::to_string(c.NextProtos.size()));
  for (const std::string& proto : c.NextProtos) add(proto);
  // Contents are hashed as well as paths, so a certificate replaced under the same path gives a
  // new key and with it a new context.
  for (const std::string* path : {&c.RootCAFile, &c.CertFile, &c.KeyFile}) {
    if (path->empty()) continue;
    auto content = base::fs::ReadFileAt(base::fs::kCwd, *path, kMaxTLSFile, base::fs::Follow::kYes);
    if (!content) return std::nullopt;
    add(*content);
    base::WipeString(*content);
  }
  const auto sum = h.Sum();
  return std::string(sum.begin(), sum.end());
}

}  // namespace

// The map holds weak references, so a context lives only as long as someone uses it. The map
// itself is never destroyed, which keeps it usable while other static objects are torn down at
// exit.
base::Result<std::shared_ptr<base::net::TLSContext>> SharedClientTLSContext(
    const base::net::TLSConfig& config) {
  static std::mutex mu;
  static auto* contexts = new std::map<std::string, std::weak_ptr<base::net::TLSContext>>();
  std::optional<std::string> key = clientTLSKey(config);
  if (!key) return base::net::TLSContext::NewClient(config);
  // Taken after the key is computed, so file reads for hashing do not hold up other callers, and
  // kept while the context is built, so two callers with the same configuration do not both build
  // one.
  std::lock_guard lock(mu);
  // Looking up a new key inserts an empty entry, which is why a failed build has to erase it
  // again.
  if (auto shared = (*contexts)[*key].lock()) return shared;
  auto made = base::net::TLSContext::NewClient(config);
  if (!made) {
    contexts->erase(*key);
    return made;
  }
  // Sweeps out entries whose context is gone, so the map does not grow with every configuration
  // ever used. The empty entry for this key goes too and is put back by the assignment.
  std::erase_if(*contexts, [](const auto& entry) { return entry.second.expired(); });
  (*contexts)[*key] = *made;
  return made;
}

// Writes one byte and returns the same connection, so it has to run before the TLS layer, whose
// own records would otherwise come first.
Layer TLSFirstByteLayer() {
  return [](const base::Context&, std::shared_ptr<base::net::Conn> conn, const std::string&) -> ConnResult {
    const uint8_t b = kTLSFirstByte;
    if (base::Error err = conn->Write(std::span<const uint8_t>(&b, 1)); err) return std::unexpected(err);
    return conn;
  };
}

// A null context passes the connection through unchanged, so ServerLayers can add this layer
// whether or not TLS is on. Unlike httpsConnect, it does not run the handshake itself.
Layer TLSLayer(std::shared_ptr<base::net::TLSContext> tls) {
  return [tls](const base::Context&, std::shared_ptr<base::net::Conn> conn, const std::string&) -> ConnResult {
    if (!tls) return conn;
    return std::shared_ptr<base::net::Conn>(base::net::TLSClient(std::move(conn), tls));
  };
}

Layer WebSocketLayer(std::string host) {
  return [host](const base::Context& ctx, std::shared_ptr<base::net::Conn> conn, const std::string&) -> ConnResult {
    return transport::websocket::Client(ctx, std::move(conn), host, transport::websocket::kPath);
  };
}

base::Result<std::vector<PrioritizedLayer>> ServerLayers(const ServerLayerOptions& opts) {
  std::shared_ptr<base::net::TLSContext> tls;
  if (opts.TLS != nullptr) {
    auto made = SharedClientTLSContext(*opts.TLS);
    if (!made) return std::unexpected(made.error());
    tls = *made;
  }
  std::vector<PrioritizedLayer> layers;
  // Adds the byte only when TLS is on and the byte has not been disabled, since it announces TLS
  // and nothing else.
  auto firstByte = [&] {
    if (tls && !opts.DisableTLSFirstByte) layers.push_back({10, TLSFirstByteLayer()});
  };
  if (opts.Protocol == "websocket") {
    // Both layers may sit at priority 10, so the order of these calls counts: the websocket is set
    // up first, the byte then travels inside it, and TLS comes last, also inside.
    layers.push_back({10, WebSocketLayer(opts.TargetAddress)});
    firstByte();
    layers.push_back({kLastPriority, TLSLayer(tls)});
  } else if (opts.Protocol == "wss") {
    // The reverse nesting: TLS at 100 is set up first and the websocket at 110 runs inside it,
    // with no first byte.
    layers.push_back({100, TLSLayer(tls)});
    layers.push_back({110, WebSocketLayer(opts.TLSServerName)});
  } else {
    firstByte();
    layers.push_back({kLastPriority, TLSLayer(tls)});
  }
  return layers;
}

// Both websocket forms are carried over TCP, and DialContext dials only "tcp" itself. Other names
// pass unchanged and go to its OtherNetwork hook.
std::string NetworkFor(std::string_view protocol) {
  if (protocol == "websocket" || protocol == "wss") return "tcp";
  return std::string(protocol);
}

}  // namespace tunnel::util::dial
