/*
 * A listener on a free loopback port accepts connections, and each is served on its own until it
 * is refused or its tunnel ends. The request head is read and recorded first, then the credentials
 * are checked, by Basic in one request or by NTLM over two requests on the same connection. An
 * accepted request reaches the tunnel, which dials the target, answers 200 and copies bytes both
 * ways. The accept loop, the connections and the TestProxy share one State, whose mutex guards
 * what tests read while connections run.
 */
#include "testsupport/proxy.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/sync.h"

namespace testsupport {

using ConnPtr = std::shared_ptr<base::net::Conn>;

// Held by shared_ptr in the accept loop and in each connection, so it outlives the TestProxy while
// they still run. The mutex guards targets, requests and tunnels; the other fields are set before
// the accept loop starts and not changed after, so they are read without it.
struct TestProxy::State {
  ProxyOptions opts;
  bool ntlm = false;
  std::shared_ptr<base::net::Listener> ln;
  std::string addr;
  mutable std::mutex mu;
  std::vector<std::string> targets, requests;
  int tunnels = 0;
};

namespace {

// A request head: the request line and the headers by lower-case name.
struct Head {
  std::string method, target, raw;
  std::map<std::string, std::string> headers;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads up to the blank line, a byte at a time so nothing of the tunnel is taken.
bool readHead(base::net::Conn& c, Head& h) {
  std::string buf;
  uint8_t b;
  // A head that reaches 16384 bytes without a blank line is refused, as is a connection that ends
  // early.
  while (buf.size() < 16384) {
    if (base::net::ReadFull(c, std::span<uint8_t>(&b, 1))) return false;
    buf += static_cast<char>(b);
    if (buf.ends_with("\r\n\r\n")) break;
  }
  if (!buf.ends_with("\r\n\r\n")) return false;
  h.raw = buf;
  size_t eol = buf.find("\r\n");
  std::string line = buf.substr(0, eol);
  // The target lies between the first and last space: "CONNECT host:443 HTTP/1.1" gives
  // "host:443". A line with a single space makes both positions equal and is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol + 2;
  // The last two bytes are the blank line's own CRLF, so stopping before them keeps it from being
  // parsed as a field.
  while (pos < buf.size() - 2) {
    size_t end = buf.find("\r\n", pos);
    std::string field = buf.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // emplace keeps the first value when a header is repeated.
    h.headers.emplace(lower(field.substr(0, colon)), value);
  }
  return true;
}

// A missing header reads as "", the same as an empty one.
std::string header(const Head& h, const std::string& name) {
  auto it = h.headers.find(name);
  return it == h.headers.end() ? "" : it->second;
}

void copyThenClose(ConnPtr from, ConnPtr to) {
  (void)base::net::Copy(*to, *from);
  // Passes the end of one direction on as a half-close, so the other can still carry data. If that
  // fails, the full close makes sure the peer sees an end.
  if (to->CloseWrite()) (void)to->Close();
}

// Dials the target, answers 200 and relays until both directions end.
void tunnel(TestProxy::State& s, ConnPtr client, const std::string& target) {
  auto up = s.opts.Dial ? s.opts.Dial(target) : base::net::Dial("tcp", target);
  if (!up) {
    (void)client->Write(std::string_view("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
    return;
  }
  ConnPtr server = *up;
  std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (s.opts.CoalesceFirstBytes) {
    uint8_t buf[4096];
    // Blocks until the target sends something, so a target that waits for the client would stall
    // here. A failed read leaves the plain 200 answer.
    auto n = server->Read(buf);
    if (n) answer.append(reinterpret_cast<char*>(buf), *n);
  }
  {
    // Counted before the answer: a client may ask for the count as soon as it reads it.
    std::lock_guard lock(s.mu);
    ++s.tunnels;
  }
  if (client->Write(answer)) {
    (void)server->Close();
    return;
  }
  // The other task holds wg by reference, so this function must not return before Wait does. The
  // connections are captured as shared pointers.
  base::WaitGroup wg;
  wg.Add(1);
  base::Go("proxy-up", [client, server, &wg] {
    copyThenClose(client, server);
    wg.Done();
  });
  copyThenClose(server, client);
  wg.Wait();
  (void)server->Close();
}

// ---- NTLM, written apart from the client's code so that one mistake cannot hide in both ----

std::vector<uint8_t> utf16(const std::string& s) {
  std::vector<uint8_t> out;
  for (unsigned char c : s) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

void le16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
// The bytes of a field of an authenticate message, or nothing when it lies outside.
std::optional<std::vector<uint8_t>> fieldOf(const std::vector<uint8_t>& m, size_t at) {
  if (m.size() < at + 8) return std::nullopt;
  size_t len = m[at] | m[at + 1] << 8;
  size_t off = get32(m, at + 4);
  // Subtracting after the first check avoids overflow in off + len. With 100 bytes, offset 90 and
  // length 20, 20 exceeds the 10 left and the field is refused.
  if (off > m.size() || len > m.size() - off) return std::nullopt;
  return std::vector<uint8_t>(m.begin() + static_cast<ptrdiff_t>(off), m.begin() + static_cast<ptrdiff_t>(off + len));
}

// The fixed part is 56 bytes, which is why both offsets below are 56: the empty target name and
// the target info start right behind it. Adding or removing a fixed field means changing both.
std::vector<uint8_t> challengeMessage(const std::array<uint8_t, 8>& server_challenge) {
  std::vector<uint8_t> info;
  le16(info, 2);  // MsvAvNbDomainName
  auto dom = utf16("TESTDOM");
  le16(info, static_cast<uint16_t>(dom.size()));
  info.insert(info.end(), dom.begin(), dom.end());
  le16(info, 7);  // MsvAvTimestamp
  le16(info, 8);
  for (int i = 0; i < 8; ++i) info.push_back(static_cast<uint8_t>(0x01d0000000000000ULL >> (8 * i)));
  // A pair with id 0 and length 0 ends the list.
  le16(info, 0);
  le16(info, 0);
  std::vector<uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  le32(m, 2);
  le16(m, 0), le16(m, 0), le32(m, 56);                     // target name: empty
  le32(m, 0x00000001 | 0x00000200 | 0x00080000 | 0x00800000);  // unicode, NTLM, ESS, target info
  m.insert(m.end(), server_challenge.begin(), server_challenge.end());
  m.insert(m.end(), 8, 0);  // reserved
  le16(m, static_cast<uint16_t>(info.size())), le16(m, static_cast<uint16_t>(info.size())), le32(m, 56);
  m.insert(m.end(), 8, 0);  // version
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

// True when the authenticate message carries the account's name and a valid NTLMv2 response.
bool verifyAuthenticate(const ProxyOptions& opts, const std::vector<uint8_t>& m, const std::array<uint8_t, 8>& sc) {
  // The length check comes first because memcmp and get32 read without bounds checks of their own.
  // Type 3 is the authenticate message.
  if (m.size() < 64 || std::memcmp(m.data(), "NTLMSSP\0", 8) != 0 || get32(m, 8) != 3) return false;
  auto nt = fieldOf(m, 20), domain = fieldOf(m, 28), user = fieldOf(m, 36);
  // An NTLMv2 response is a 16-byte proof followed by the client's blob, whose fixed part is 28
  // bytes. The older 24-byte response therefore fails here.
  if (!nt || !domain || !user || nt->size() < 16 + 28) return false;
  std::string wantDomain, wantUser = opts.User;
  // "DOM\name" splits into "DOM" and "name"; without a backslash the expected domain is empty, and
  // the client must send it empty too.
  if (size_t slash = wantUser.find('\\'); slash != std::string::npos) {
    wantDomain = wantUser.substr(0, slash);
    wantUser = wantUser.substr(slash + 1);
  }
  if (*user != utf16(wantUser) || *domain != utf16(wantDomain)) return false;
  // NTLMv2 upper-cases the user name in the key but leaves the domain as it is. The comparison
  // above is still case-sensitive for both.
  std::string upper = wantUser;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto pw = utf16(opts.Password);
  auto key = base::HmacMd5(base::Md4(pw), utf16(upper + wantDomain));
  // The proof covers the server challenge followed by the blob, so an answer to a different
  // challenge does not match.
  std::vector<uint8_t> input(sc.begin(), sc.end());
  input.insert(input.end(), nt->begin() + 16, nt->end());
  auto proof = base::HmacMd5(key, input);
  return base::ConstantTimeEqual(proof, std::span<const uint8_t>(nt->data(), 16));
}

void serveHTTP(TestProxy::State& s, ConnPtr c) {
  Head h;
  if (!readHead(*c, h)) return;
  {
    // Recorded before any check, so refused requests are listed as well.
    std::lock_guard lock(s.mu);
    s.requests.push_back(h.raw);
    s.targets.push_back(h.target);
  }
  if (h.method != "CONNECT" || header(h, "user-agent") != "Mozilla/5.0") {
    (void)c->Write(std::string_view("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
    return;
  }
  if (!s.opts.User.empty()) {
    const std::string want = "Basic " + base::EncodeBase64(s.opts.User + ":" + s.opts.Password);
    if (header(h, "proxy-authorization") != want) {
      (void)c->Write(std::string_view(
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
          "Content-Length: 0\r\n\r\n"));
      return;
    }
  }
  tunnel(s, c, h.target);
}

// The challenge lives in this call, so both NTLM steps must come over the same connection; a
// client that reconnects has to negotiate again.
void serveNTLM(TestProxy::State& s, ConnPtr c) {
  std::array<uint8_t, 8> sc{};
  for (;;) {
    Head h;
    if (!readHead(*c, h)) return;
    {
      std::lock_guard lock(s.mu);
      s.requests.push_back(h.raw);
      s.targets.push_back(h.target);
    }
    const std::string auth = header(h, "proxy-authorization");
    std::optional<std::vector<uint8_t>> msg;
    if (auth.starts_with("Negotiate ")) {
      // Skips the ten characters of "Negotiate ". Text that does not decode leaves msg empty and
      // ends in the final 407.
      auto raw = base::DecodeBase64(auth.substr(10));
      if (raw) msg = *raw;
    }
    // The type sits at bytes 8 to 11, so 12 bytes are needed before reading it. Type 1 is the
    // negotiate message.
    if (msg && msg->size() >= 12 && get32(*msg, 8) == 1) {
      (void)base::RandomBytes(sc);
      // The body has six bytes, matching Content-Length. The client must read past "denied" before
      // its next answer, or it would take those bytes for the start of the status line.
      std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate " +
                           base::EncodeBase64(challengeMessage(sc)) + "\r\nContent-Length: 6\r\n\r\ndenied";
      if (c->Write(answer)) return;
      continue;
    }
    if (msg && verifyAuthenticate(s.opts, *msg, sc)) {
      tunnel(s, c, h.target);
      return;
    }
    (void)c->Write(std::string_view(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n"));
    return;
  }
}

void start(ProxyOptions opts, bool ntlm, const std::shared_ptr<TestProxy::State>& s) {
  s->opts = std::move(opts);
  s->ntlm = ntlm;
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  if (!ln) std::abort();
  // Port 0 lets the system choose, so the address is known only after listening.
  s->addr = (*ln)->Addr().String();
  s->ln = *ln;
  if (!s->opts.CertPEM.empty()) {
    base::net::TLSConfig cfg;
    cfg.CertPEM = s->opts.CertPEM;
    cfg.KeyPEM = s->opts.KeyPEM;
    auto tls = base::net::NewTLSListener(*ln, cfg);
    if (!tls) std::abort();
    s->ln = *tls;
  }
  // The lambda's copy of s keeps State alive. Accept fails once the listener is closed, which ends
  // this loop.
  base::Go("test-proxy", [s] {
    for (;;) {
      auto c = s->ln->Accept();
      if (!c) return;
      base::Go("test-proxy-conn", [s, c = *c] {
        if (s->ntlm) {
          serveNTLM(*s, c);
        } else {
          serveHTTP(*s, c);
        }
        (void)c->Close();
      });
    }
  });
}

}  // namespace

std::unique_ptr<TestProxy> TestProxy::StartHTTP(ProxyOptions opts) {
  auto s = std::make_shared<State>();
  // The socket is listening when start returns, so the caller can dial at once.
  start(std::move(opts), false, s);
  return std::unique_ptr<TestProxy>(new TestProxy(s));
}

std::unique_ptr<TestProxy> TestProxy::StartNTLM(ProxyOptions opts) {
  auto s = std::make_shared<State>();
  start(std::move(opts), true, s);
  return std::unique_ptr<TestProxy>(new TestProxy(s));
}

// Stops new connections but does not wait for those being served.
TestProxy::~TestProxy() { (void)s_->ln->Close(); }

std::string TestProxy::Addr() const { return s_->addr; }

std::vector<std::string> TestProxy::Targets() const {
  std::lock_guard lock(s_->mu);
  return s_->targets;
}

std::vector<std::string> TestProxy::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

int TestProxy::Tunnels() const {
  std::lock_guard lock(s_->mu);
  return s_->tunnels;
}

}  // namespace testsupport
