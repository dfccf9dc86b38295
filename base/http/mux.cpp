// The request router.
#include <algorithm>

#include "base/http/http.h"

namespace base::http {

// One registered route. Handle parses the pattern text into this form and keeps the list sorted by
// MoreSpecific. ServeHTTP then walks the list in order and runs the first route whose path and
// method both fit.
struct ServeMux::Pattern {
  // The order of these values is a rule: MoreSpecific compares them with <, so a literal beats a
  // wildcard and a wildcard beats a rest match.
  enum class Kind { kLiteral, kWildcard, kRest };
  struct Segment {
    Kind kind;
    std::string text;  // the literal, or the wildcard's name
  };
  // The pattern as registered, kept so that Handle can spot a second registration of the same
  // text.
  std::string source;
  std::string method;  // "" for any
  std::vector<Segment> segments;
  bool prefix = false;  // ends in "/" without {$}: matches everything below
  std::shared_ptr<Handler> handler;

  // The wildcard values when path segments match.
  bool Match(const std::vector<std::string>& path, bool trailing_slash,
             std::vector<std::pair<std::string, std::string>>* values) const {
    // Walks pattern and path in step, with i as the next unused path segment. Values are appended
    // along the way, even if a later segment fails, so a caller must discard them when the result
    // is false.
    size_t i = 0;
    for (const Segment& s : segments) {
      if (s.kind == Kind::kRest) {
        // Joins whatever is left, with its final slash: "/files/{p...}" on "/files/a/b/" gives p =
        // "a/b/".
        std::string rest;
        for (size_t j = i; j < path.size(); j++) {
          if (j > i) rest += '/';
          rest += path[j];
        }
        if (trailing_slash && i < path.size()) rest += '/';
        values->emplace_back(s.text, rest);
        return true;
      }
      if (i >= path.size()) return false;
      if (s.kind == Kind::kLiteral && s.text != path[i]) return false;
      if (s.kind == Kind::kWildcard) values->emplace_back(s.text, path[i]);
      i++;
    }
    if (prefix) {
      // "/a/" matches "/a/" and everything below; "/" matches everything.
      return i < path.size() || trailing_slash || segments.empty();
    }
    // Exact: the same number of segments; a trailing slash only with {$}.
    return i == path.size() && (trailing_slash == exact_slash);
  }
  // Set for "/a/{$}", which then takes "/a/" but not "/a". When it is false and prefix is too, the
  // reverse holds: "/a" takes "/a" but not "/a/".
  bool exact_slash = false;

  // Orders by specificity: more specific first.
  static bool MoreSpecific(const Pattern& a, const Pattern& b) {
    // The first differing kind decides, so "/a/b" comes before "/a/{id}". Failing that, the longer
    // pattern leads, then an exact one before a prefix ("/a/{$}" before "/a/"), then one with a
    // method. Equal patterns must give false both ways, as the sort needs a strict order.
    size_t n = std::min(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < n; i++) {
      if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
    }
    if (a.segments.size() != b.segments.size()) {
      return a.segments.size() > b.segments.size();
    }
    if (a.prefix != b.prefix) return !a.prefix;
    return !a.method.empty() && b.method.empty();
  }
};

namespace {

// Splits an escaped path into unescaped segments; trailing reports a final "/".
std::vector<std::string> SplitPath(std::string_view escaped, bool* trailing) {
  // The root "/" does not count as trailing, which lets "/{$}" match it as zero segments with no
  // slash.
  std::vector<std::string> out;
  *trailing = escaped.size() > 1 && escaped.back() == '/';
  std::string_view p = escaped;
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Unescaping comes after the split, so an escaped slash stays inside its segment: "/a%2Fb" is
    // the single segment "a/b". A segment that cannot be unescaped is used as it stands.
    auto u = PathUnescape(seg);
    out.push_back(u ? *u : std::string(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The pattern is "[METHOD ]/path". The new route joins patterns_ only after every check has
// passed, so a failed call leaves the routes as they were.
Error ServeMux::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  auto fail = [&](std::string_view why) { return Errorf("parsing %q: %s", pattern, why); };
  if (!handler) return fail("nil handler");
  auto p = std::make_shared<Pattern>();
  p->source = std::string(pattern);
  p->handler = std::move(handler);
  std::string_view rest = pattern;
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  }
  if (!rest.starts_with('/')) return fail("host/path missing /");
  std::string_view body = rest.substr(1);
  if (body.empty()) {
    p->prefix = true;
  } else {
    // The final slash becomes the prefix flag instead of an empty last segment: "/a/" is stored as
    // the one segment "a" with prefix set.
    if (body.ends_with('/')) {
      p->prefix = true;
      body.remove_suffix(1);
    }
    size_t start = 0;
    while (true) {
      size_t slash = body.find('/', start);
      std::string_view seg = body.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      bool last = slash == std::string_view::npos;
      if (seg.starts_with('{') && seg.ends_with('}')) {
        std::string_view name = seg.substr(1, seg.size() - 2);
        if (name == "$") {
          if (!last || p->prefix) return fail("{$} not at end");
          // "/a/{$}": exactly "/a/".
          p->exact_slash = !p->segments.empty();
          if (p->segments.empty()) p->prefix = false;
          break;
        }
        Pattern::Kind kind = Pattern::Kind::kWildcard;
        if (name.ends_with("...")) {
          if (!last) return fail("{...} wildcard not at end");
          name.remove_suffix(3);
          kind = Pattern::Kind::kRest;
        }
        if (name.empty()) return fail("empty wildcard");
        // A "{id}" segment is stored as a wildcard named "id", and "{p...}" as a rest match named
        // "p". Both "{}" and "{...}" have been refused by now for lack of a name.
        p->segments.push_back({kind, std::string(name)});
      } else if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos) {
        return fail("bad wildcard segment (must be entire segment)");
      } else {
        auto u = PathUnescape(seg);
        p->segments.push_back({Pattern::Kind::kLiteral, u ? *u : std::string(seg)});
      }
      if (last) break;
      start = slash + 1;
    }
    // "/{$}" is the root exactly; handled above when segments are empty.
    if (body == "{$}") {
      p->prefix = false;
      p->exact_slash = false;
    }
  }
  // Only identical text conflicts. "/x/{a}" and "/x/{b}" can both be registered, and the stable
  // sort keeps the earlier one in front, so that one answers.
  for (const auto& q : patterns_) {
    if (q->source == p->source) return Errorf("pattern %q conflicts with an existing registration", pattern);
  }
  patterns_.push_back(std::move(p));
  std::stable_sort(patterns_.begin(), patterns_.end(),
                   [](const auto& a, const auto& b) { return Pattern::MoreSpecific(*a, *b); });
  return {};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  std::string escaped = r.URL.EscapedPath();
  if (escaped.empty()) escaped = "/";
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(escaped);
    // The final slash is put back because Match tells "/a/" from "/a". If it were lost here, a
    // request for "/a/" would be redirected away from its own route.
    if (escaped.ends_with('/') && clean != "/") clean += '/';
    if (clean != escaped) {
      URL u = r.URL;
      (void)u.SetPath(clean);
      u.Scheme.clear();
      u.Host.clear();
      w.Header().Set("Location", u.RequestURI());
      w.WriteHeader(kStatusMovedPermanently);
      return;
    }
  }
  bool trailing = false;
  std::vector<std::string> path = SplitPath(escaped, &trailing);
  std::vector<std::string> allowed;
  for (const auto& p : patterns_) {
    std::vector<std::pair<std::string, std::string>> values;
    if (!p->Match(path, trailing, &values)) continue;
    bool method_ok = p->method.empty() || p->method == r.Method || (p->method == "GET" && r.Method == "HEAD");
    // A wrong method does not end the search, as a broader route may still take the request: with
    // "GET /x" and "/" registered, POST /x goes to "/".
    if (!method_ok) {
      allowed.push_back(p->method);
      if (p->method == "GET") allowed.push_back("HEAD");
      continue;
    }
    // Path values are set only for the chosen route, so nothing from a route that was tried and
    // passed over reaches the handler.
    for (auto& [k, v] : values) r.SetPathValue(std::move(k), std::move(v));
    p->handler->ServeHTTP(w, r);
    return;
  }
  if (!allowed.empty()) {
    // GET routes add HEAD too, so names can repeat, and unique drops only neighbours, hence the
    // sort. With "GET /x" and "POST /x", a PUT gets "GET, HEAD, POST".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.Header().Set("Allow", allow);
    if (method_not_allowed_) return method_not_allowed_->ServeHTTP(w, r);
    WriteError(w, "Method Not Allowed", kStatusMethodNotAllowed);
    return;
  }
  NotFound(w, r);
}

}  // namespace base::http
