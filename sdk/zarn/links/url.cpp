/*
 * Splits a URL reference into scheme, host and fragment and refuses malformed text. parseURL works
 * inward from the ends: it removes the fragment, reads the scheme, drops the query, splits off the
 * authority and finally checks the path. Percent-decoding of fragment, host and path goes through
 * Unescape, whose mode decides which characters are allowed. ParseHost checks the port before it
 * decodes the host. The first failure ends the parse and is wrapped with the input text.
 */
#include "sdk/zarn/links/url.h"

#include <algorithm>

namespace sdk::zarn {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked c with IsHex. Any other character falls through to the last line
// and yields a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that must be escaped in a host (and so may not appear raw there).
bool HostNeedsEscape(char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return false;
    default:
      return true;
  }
}

// kHost and kZone restrict which characters and escapes may appear. kPath and kFragment accept
// every complete escape and leave raw characters as they are.
enum class Mode { kHost, kZone, kPath, kFragment };

// Percent-decoding with the platform parser's refusals: a "%" must start a complete escape, and
// a host may hold only its permitted characters.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The bounds test comes first so that s[i + 1] and s[i + 2] are read only when they exist. A
      // text ending in "%4" fails here, and substr shortens the quoted escape to what is left.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(base::Errorf("invalid URL escape %q", s.substr(i, 3)));
      }
      const std::string_view escape = s.substr(i, 3);
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      const char v = static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // In a host only non-ASCII bytes may be escaped; "%25" introduces an IPv6 zone.
      if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && escape != "%25") {
        return std::unexpected(base::Errorf("invalid URL escape %q", escape));
      }
      // A zone may escape ASCII, but the decoded byte must be a space or one a host could hold
      // raw. This is not looser in every respect: "%C3" passes in a host and is refused in a zone,
      // because HostNeedsEscape is true for non-ASCII bytes.
      if (mode == Mode::kZone && escape != "%25" && v != ' ' && HostNeedsEscape(v)) {
        return std::unexpected(base::Errorf("invalid URL escape %q", escape));
      }
      out.push_back(v);
      i += 2;
      continue;
    }
    // Raw non-ASCII bytes pass through unchanged. The cast matters where char is signed: byte 0xC3
    // would otherwise be negative and count as below 0x80.
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        HostNeedsEscape(c)) {
      return std::unexpected(base::Errorf("invalid character %q in host name", std::string(1, c)));
    }
    out.push_back(c);
  }
  return out;
}

// Expects the colon to be included. An empty text and a lone ":" are both accepted, and the number
// has no range check, so ":99999" passes too.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last "]" closes the literal, and whatever follows it must be a port or nothing. The text
    // between the brackets is not checked to be an IPv6 address.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return std::unexpected(base::NewError("missing ']' in host"));
    }
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(base::Errorf("invalid port %q after host", port));
    }
    // An IPv6 zone ("%25zone") is unescaped with looser rules.
    const size_t zone = host.substr(0, close).find("%25");
    // The three pieces are decoded separately because only the middle one follows zone rules.
    // "[::1%25en0]:443" splits into "[::1", "%25en0" and "]:443", and comes back as
    // "[::1%en0]:443".
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(base::Errorf("invalid port %q after host", port));
    }
  }
  return Unescape(host, Mode::kHost);
}

// "@" is permitted because parseURL splits at the last one, so earlier ones belong to the
// userinfo.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Wrapping with %w keeps the reason reachable for callers that test error kinds.
base::Error Fail(std::string_view text, const base::Error& reason) {
  return base::Errorf("parse %q: %w", text, reason);
}

}  // namespace

std::string urlParts::Hostname() const {
  std::string_view h = host;
  // A colon counts as a port separator only if nothing but digits follow it. "[::1]:443" loses
  // ":443" and then its brackets. In "[::1]" the last colon is followed by "1]", so nothing is cut
  // before the brackets come off. Both give "::1".
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

base::Result<urlParts> parseURL(std::string_view text) {
  urlParts u;
  std::string_view rest = text;
  // The fragment goes first, so a ":", "?" or "@" inside it cannot be taken for URL structure. It
  // is also outside the control character check below.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!frag) return std::unexpected(Fail(text, frag.error()));
    u.fragment = std::move(*frag);
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(Fail(text, base::NewError("net/url: invalid control character in URL")));
    }
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; ends at the first ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign. Such text is treated as a relative reference,
      // not as an error at this point.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Fail(text, base::NewError("missing protocol scheme")));
      u.raw_scheme = std::string(rest.substr(0, i));
      u.scheme = u.raw_scheme;
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      // Changing rest inside the loop that walks it works only because the break below follows at
      // once.
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // With a scheme, text such as "mailto:x" is opaque and returns early with an empty host. Without
  // one, a colon before the first slash is refused because it would read like a scheme: "1a:b"
  // fails and "a/b:c" passes.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = true;
      return u;
    }
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return std::unexpected(
          Fail(text, base::NewError("first path segment in URL cannot contain colon")));
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last "@" decides where the host begins: "a@b@host" has the userinfo "a@b" and the host
    // "host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) {
        return std::unexpected(Fail(text, base::NewError("net/url: invalid userinfo")));
      }
      u.has_user = true;
      host = authority.substr(at + 1);
    }
    auto h = ParseHost(host);
    if (!h) return std::unexpected(Fail(text, h.error()));
    u.host = std::move(*h);
    rest = path;
  }
  // The path is decoded only to find bad escapes. The result is dropped, since urlParts has no
  // path field.
  if (auto p = Unescape(rest, Mode::kPath); !p) return std::unexpected(Fail(text, p.error()));
  return u;
}

}  // namespace sdk::zarn
