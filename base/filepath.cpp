#include "base/filepath.h"

#include <unistd.h>

#include <cerrno>

#include "base/unicode.h"

namespace base::filepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r reads path; dotdot is where out may be backed up to by "..".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; r++) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Join(const std::vector<std::string_view>& elem) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elem) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(MakeSyscallError("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return Join({cwd, path});
}

namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the run up to the next star outside a class.
Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    const char ch = pattern[i];
    if (ch == '\\') {
      // A lone trailing backslash is reported by matchChunk.
      if (i + 1 < pattern.size()) i++;
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, with its escape; the class must go on after it.
Result<char32_t> getEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::unexpected(Error(ErrBadPattern));
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(Error(ErrBadPattern));
  }
  const unicode::Decoded d = unicode::DecodeRune(chunk);
  chunk.remove_prefix(d.size);
  if ((d.rune == unicode::kRuneError && d.size == 1) || chunk.empty()) {
    return std::unexpected(Error(ErrBadPattern));
  }
  return d.rune;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches chunk against the start of s. After a mismatch the rest of the chunk is still read,
// so that a malformed pattern is reported whether or not the name matched.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const unicode::Decoded d = unicode::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = getEsc(chunk);
          if (!lo) return std::unexpected(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = getEsc(chunk);
            if (!h) return std::unexpected(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(unicode::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(Error(ErrBadPattern));
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{true, s};
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest of the name unless it holds a slash.
      return name.find('/') == std::string_view::npos;
    }
    auto m = matchChunk(c.chunk, name);
    // The last chunk must use up the name; otherwise a star may still find a later match.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return std::unexpected(m.error());
    bool advanced = false;
    if (c.star) {
      // Try the chunk after skipping i+1 bytes; a star never skips a slash.
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        auto t = matchChunk(c.chunk, name.substr(i + 1));
        if (t && t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t) return std::unexpected(t.error());
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      const Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      auto t = matchChunk(rest.chunk, "");
      if (!t) return std::unexpected(t.error());
    }
    return false;
  }
  return name.empty();
}

}  // namespace base::filepath
