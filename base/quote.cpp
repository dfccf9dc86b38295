// Go's strconv.Quote family.
#include "base/format.h"
#include "base/unicode.h"

namespace base {
namespace {

const char* const kHex = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// The quote and backslash come first because both are printable and would otherwise be written
// bare.
void AppendEscapedRune(std::string& out, char32_t r, bool ascii_only) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && unicode::IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (unicode::IsPrint(r)) {
    unicode::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
    return;
  }
  out += "\\U";
  for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    // A real U+FFFD decodes with size 3; a bad byte gives the same rune with size 1, so the size
    // tells them apart.
    if (d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      // A byte that is not UTF-8 shows as itself.
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendEscapedRune(out, d.rune, ascii_only);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

std::string QuoteRune(char32_t r) {
  // Done first, so every later step sees a rune that can be encoded.
  if (r > unicode::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = unicode::kRuneError;
  std::string out = "'";
  if (r == '\'') {
    out += "\\'";
  } else if (r == '"') {
    // Inside single quotes a double quote stands bare, so it must not reach AppendEscapedRune,
    // which would put a backslash before it.
    out += '"';
  } else {
    AppendEscapedRune(out, r, false);
  }
  out += '\'';
  return out;
}

}  // namespace base
