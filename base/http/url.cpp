/*
 * Parses, prints and resolves URLs and query strings. Parse and ParseRequestURI share
 * ParseInternal, which cuts the scheme, query, authority and path off the text in that order.
 * Escape and Unescape do the percent coding, guided by a Mode that says which part of the URL is
 * meant. A path or fragment is held decoded, with its raw spelling stored beside it only when the
 * standard encoding would differ. Code that changes a path goes through SetPath to keep the two in
 * step.
 */
#include "base/http/url.h"

#include <algorithm>

#include "base/filepath.h"

namespace base::http {
namespace {

// The part of the URL a string belongs to. The same byte can be plain in one and need escaping in
// another: '/' stays as it is in kPath but becomes %2F in kPathSegment.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that IsHex has accepted, since other characters give a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides for one byte, from general to specific: letters and digits are always plain, then come
// the host set, the unreserved marks and the reserved characters by mode. Whatever is left,
// including bytes from 0x80 up, is escaped.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      // Brackets and colons belong to IPv6 literals and ports. The last three stay plain because
      // Unescape refuses the escapes of ASCII characters in a host, so a form such as %3C could
      // not be read back.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // A reserved character is escaped where it would end or split the part. In a path only '?'
      // does that, in user info '@', '/', '?' and ':', and in a query component all of them are
      // escaped.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) { return NewError("invalid URL escape " + Quote(s)); }

// Works in two passes: the first checks each escape and counts them, the second decodes without
// further checks. In query mode "a%20b+c" has one escape and one plus and becomes "a b c".
Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      n++;
      // An escape cut off by the end of the text is refused too: for "%4" the sum 0 + 2 reaches
      // the size 2. The error then quotes the shorter rest.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(EscapeError(s.substr(i, 3)));
      }
      // A first digit below 8 means an ASCII byte. Hosts may escape only other bytes, so %C3
      // passes and %41 does not. %25 is the exception, for a literal percent sign.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // A zone may escape a percent sign, a blank, or a byte that could stand plainly in a host.
        // Anything else is an error.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return std::unexpected(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Mode::kQueryComponent;
      i++;
    } else {
      // Unescaped ASCII that a host may not contain, such as a blank, is an error here and not
      // silently kept. Bytes from 0x80 up pass.
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return std::unexpected(NewError("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
      }
      i++;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  // Each escape shrinks from three bytes to one, hence two bytes less per escape.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Together with the step of the loop this moves past all three bytes of the escape.
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Works byte by byte, so a UTF-8 character of two bytes gives two escapes: C3 A9 becomes %C3%A9. A
// blank is '+' in a query component and %20 elsewhere.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Tells whether a stored raw spelling may be printed as it is. It is looser than Escape: brackets
// pass, so "/a[1]" keeps its spelling. A '%' passes without a look at its digits, which callers
// check by decoding afterwards.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(c), mode)) return false;
    }
  }
  return true;
}

// Takes the port with its colon. Nothing at all and a lone ":" are both valid; the number itself
// is not limited.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

// Checks the text before decoding, so '%' is allowed here and its digits are left to Unescape. '@'
// is allowed because the authority is split at its last '@'.
bool ValidUserinfo(std::string_view s) {
  for (char r : s) {
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) continue;
    switch (r) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; });
}

// rest is a view into the text given to GetScheme, so that text must outlive it.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

// A scheme starts with a letter and ends at the first colon. "a/b:c" has none because the slash
// comes first, and "1a:b" has none because of its leading digit. "localhost:80" does have one,
// named localhost, with "80" as the rest.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      // A colon in front of everything is an error rather than a relative path.
      if (i == 0) return std::unexpected(NewError("missing protocol scheme"));
      return SchemeSplit{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

// Checks the port but leaves it in the result, together with any brackets. Hostname and Port
// separate them later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::unexpected(NewError("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(NewError("invalid port " + Quote(colon_port) + " after host"));
    }
    // A zone follows other escape rules than the address, so three pieces are decoded separately.
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80" and gives
    // "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(NewError("invalid port " + Quote(colon_port) + " after host"));
    }
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL* u) {
  // The last '@' separates the user info, so an earlier one belongs to the name or password.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u->Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  // The first colon ends the name: "u:p:w" means user u with password p:w. Without a colon there
  // is no password, which is different from an empty one.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    auto name = Unescape(userinfo, Mode::kUserPassword);
    if (!name) return name.error();
    u->User = Userinfo::User(std::move(*name));
  } else {
    auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
    if (!name) return name.error();
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.error();
    u->User = Userinfo::UserPassword(std::move(*name), std::move(*password));
  }
  return {};
}

// via_request selects the rules for a request target. It must not be empty or a relative path, and
// without a scheme a leading "//" is part of the path, not a host.
Result<URL> ParseInternal(std::string_view raw, bool via_request) {
  if (ContainsCTL(raw)) return std::unexpected(NewError("net/url: invalid control character in URL"));
  if (raw.empty() && via_request) return std::unexpected(NewError("empty url"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto split = GetScheme(raw);
  if (!split) return std::unexpected(split.error());
  u.Scheme = split->scheme;
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = split->rest;
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no slash, as in "mailto:x", the rest is kept undecoded in Opaque and Path
  // stays empty.
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    if (via_request) return std::unexpected(NewError("invalid URI for request"));
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Catches text such as "1a:b", where GetScheme found no scheme. A colon in the first segment
    // would be ambiguous, which is also why String writes "./" in front of one.
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(NewError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (Error err = ParseAuthority(authority, &u)) return std::unexpected(err);
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    // Remembers that "file:/p" was written without "//", so that String does not add it.
    u.OmitHost = true;
  }
  if (Error err = u.SetPath(rest)) return std::unexpected(err);
  return u;
}

// Puts ref in place of the last segment of base, then removes "." and ".." segments. Base "/a/b"
// with "../c" becomes "/a/../c" and then "/c". Both arguments are in encoded form, so an escaped
// slash does not split a segment.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    // An empty reference means base itself, still cleaned of dot segments.
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, found ? slash : remaining.size());
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last segment of the result so far. When none is left, dst returns to "/", so
      // extra ".." segments cannot climb above the root.
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in a dot segment names a directory: "/a/b/.." gives "/a/" and not "/a".
  if (elem == "." || elem == "..") dst += '/';
  // The empty element before the leading slash of an absolute path leaves dst starting with "//".
  // One of the two is removed here.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// A colon inside the name is written as %3A, so the plain colon is certain to be the separator
// when the text is parsed again.
std::string Userinfo::String() const {
  std::string s = Escape(username_, Mode::kUserPassword);
  if (password_set_) s += ":" + Escape(password_, Mode::kUserPassword);
  return s;
}

// Returns an empty string both for a missing key and for an empty value. Find can tell them apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// The pointer leads into this object, so it must not outlive it. Null means the key is absent.
const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

// A key with several values is repeated: "a" with 1 and 2 gives "a=1&a=2". A key without values
// writes nothing.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// A bad pair is skipped and the rest still parsed, with the first error kept. "a=1&b;c=2&e" yields
// a and e in out, while the return value is the semicolon error.
Result<Values> ParseQuery(std::string_view query, Values* out) {
  Values m;
  Error err;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!err) err = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Only the first '=' splits, so "a=b=c" has the value "b=c". A pair without one is a key with
    // an empty value.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!err) err = key.error();
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!err) err = value.error();
      continue;
    }
    m.Add(std::move(*key), std::move(*value));
  }
  // Filled before the error is returned, since this is how a caller gets the good pairs of a
  // partly broken query.
  if (out != nullptr) *out = m;
  if (err) return std::unexpected(err);
  return m;
}

Error URL::SetPath(std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  Path = std::move(*path);
  // RawPath is kept only when encoding Path again would not give p. "/a%20b" needs none, but
  // "/a%2Fb" does, because its decoded form "/a/b" has lost the difference. If decoding fails,
  // both fields stay unchanged.
  RawPath = Escape(Path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

// Uses RawPath only while it still decodes to Path. After a change to Path alone the old spelling
// no longer fits, and Path is encoded afresh.
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    auto p = Unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  // Escape would turn the asterisk into %2A, which is no longer the special request target.
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    auto f = Unescape(RawFragment, Mode::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      // Leaves out "//" for a URL that was written without it. Once a host or user is set,
      // OmitHost no longer counts.
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) buf += User->String() + "@";
        if (!Host.empty()) buf += Escape(Host, Mode::kHost);
      }
    }
    std::string path = EscapedPath();
    // Keeps a relative path from running into the host name: host "h" and path "p" print as
    // "//h/p".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    // Nothing printed yet means a bare relative path. Its first segment must not look like a
    // scheme, so "a:b" becomes "./a:b".
    if (buf.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

std::string URL::Redacted() const {
  URL u = *this;
  // Works on a copy and keeps the user name. A URL without a password is printed unchanged.
  if (u.User && u.User->Password().second) u.User = Userinfo::UserPassword(u.User->Username(), "xxxxx");
  return u.String();
}

// Parses RawQuery on each call and drops pairs that cannot be decoded. Use ParseQuery directly to
// see the error.
Values URL::Query() const {
  Values v;
  (void)ParseQuery(RawQuery, &v);
  return v;
}

namespace {
std::pair<std::string, std::string> SplitURLHostPort(std::string_view hp) {
  std::string_view host = hp, port;
  size_t colon = host.rfind(':');
  // The last colon counts only if a valid port follows. In "[::1]" it is followed by "1]", so
  // there is no port, and the brackets then come off to give "::1".
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}
}  // namespace

std::string URL::Hostname() const { return SplitURLHostPort(Host).first; }
std::string URL::Port() const { return SplitURLHostPort(Host).second; }

// The form for a request line, so the fragment is left out and an empty path becomes "/". An
// opaque part starting with "//" gets its scheme back, since it would otherwise read as a path.
std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // A reference with its own scheme, host or user takes no path from the base. Its own path is
  // only cleaned of dot segments.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    (void)url.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // The query is inherited only when ref has neither path nor query. A bare "?" sets ForceQuery
  // and so counts as a query of its own. The fragment is inherited only if ref has none.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  // An opaque base has no path to merge with, so its opaque part is taken over whole.
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  url.Host = Host;
  url.User = User;
  (void)url.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

// The elements are taken as already escaped, because the joined text is decoded again by SetPath.
URL URL::JoinPath(const std::vector<std::string>& elem) const {
  std::vector<std::string> all{EscapedPath()};
  all.insert(all.end(), elem.begin(), elem.end());
  std::string p;
  if (!all[0].starts_with('/')) {
    // The slash is there only while joining, so that ".." is resolved against a root. It is cut
    // off again to keep a relative path relative.
    all[0] = "/" + all[0];
    p = JoinPaths(all).substr(1);
  } else {
    p = JoinPaths(all);
  }
  // Cleaning drops a trailing slash, so it is put back when the last element had one.
  if (all.back().ends_with('/') && !p.ends_with('/')) p += '/';
  URL u = *this;
  (void)u.SetPath(p);
  return u;
}

std::string URLError::Message() const { return op_ + " " + Quote(url_) + ": " + err_.Message(); }

Result<URL> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  // The fragment is cut off before anything else, so a '?' or '/' inside it is not taken for a
  // query or path. An error in the first part quotes the text without the fragment.
  std::string_view u = raw.substr(0, hash);
  auto url = ParseInternal(u, false);
  if (!url) return std::unexpected(MakeError<URLError>("parse", std::string(u), url.error()));
  if (hash == std::string_view::npos) return url;
  std::string_view frag = raw.substr(hash + 1);
  auto f = Unescape(frag, Mode::kFragment);
  if (!f) return std::unexpected(MakeError<URLError>("parse", std::string(raw), f.error()));
  url->Fragment = std::move(*f);
  // The same rule as for RawPath: the raw spelling is stored only if encoding would not reproduce
  // it.
  url->RawFragment = Escape(url->Fragment, Mode::kFragment) == frag ? "" : std::string(frag);
  return url;
}

// Does not split at '#', so in "/a#b" the mark stays part of the path.
Result<URL> ParseRequestURI(std::string_view raw) {
  auto url = ParseInternal(raw, true);
  if (!url) return std::unexpected(MakeError<URLError>("parse", std::string(raw), url.error()));
  return url;
}

// Meant for a single key or value, since '&' and '=' are escaped too: "a b/c" becomes "a+b%2Fc",
// where PathEscape gives "a%20b%2Fc".
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
// Leaves '+' alone, as it stands for a blank only in a query.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string CleanPath(std::string_view path) { return filepath::Clean(path); }

// Empty elements are skipped, so "a", "" and "b" give "a/b". With nothing to join the result is
// empty, and CleanPath is not called.
std::string JoinPaths(const std::vector<std::string>& elem) {
  std::string joined;
  bool any = false;
  for (const auto& e : elem) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace base::http
