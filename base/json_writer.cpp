/*
 * Writes JSON into a string, piece by piece, and refuses call sequences that wouldn't give one
 * complete value. A value first goes through beforeValue(), which puts in commas and line breaks
 * from the stack of open containers and uses up the key that Key() left. The first error is kept
 * and later calls write nothing, so callers can chain calls and look only at what Finish()
 * returns. Strings are escaped on the way, while raw JSON is checked with a Tokenizer first and
 * then copied or written again token by token.
 */
#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json_internal.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace base::json {

using internal::isSpace;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes a string is written with as they are: printable ones and DEL, but '"' and
// '\\'; with HTML escaping also not '<', '>' and '&'.
struct PlainASCII {
  std::array<bool, 256> plain{}, html{};
  constexpr PlainASCII() {
    // Bytes from 0x80 up stay false, so text that isn't ASCII leaves the quick paths and reaches
    // the decoding loop in appendString().
    for (int c = 0x20; c < 0x80; ++c) {
      plain[c] = c != '"' && c != '\\';
      html[c] = plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainASCII kPlainASCII;

// Appends before (unless 0), s in quotes and after (unless 0) with one append, when s is short
// and has nothing to escape; false, with nothing appended, otherwise.
bool appendPlainQuoted(std::string& out, std::string_view s, const bool* plain, char before, char after) {
  constexpr size_t kShort = 120;
  if (s.size() > kShort) return false;
  for (char c : s) {
    if (!plain[static_cast<unsigned char>(c)]) return false;
  }
  // Room for two quotes and the two optional characters besides the text.
  std::array<char, kShort + 4> buf;
  char* p = buf.data();
  if (before != 0) *p++ = before;
  *p++ = '"';
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  if (after != 0) *p++ = after;
  out.append(buf.data(), static_cast<size_t>(p - buf.data()));
  return true;
}

}  // namespace

Writer::Writer(WriterOptions options) : options_(options) {}

void Writer::setError(std::string detail) {
  if (!err_) err_ = Errorf("%w: %s", ErrWrite, detail);
}

void Writer::newline(size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

bool Writer::beforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      setError("a second top-level value");
      return false;
    }
    return true;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!have_key_) {
      setError("an object member without a key");
      return false;
    }
    // The comma of an object member was written by Key(), so a value only uses the key up.
    have_key_ = false;
    return true;
  }
  if (f.count++ > 0) out_ += ',';
  if (options_.indent) newline(stack_.size());
  return true;
}

void Writer::valueWritten() {
  if (stack_.empty()) done_ = true;
}

void Writer::afterOpen(char c, bool object) {
  out_ += c;
  stack_.push_back(Frame{object, 0});
}

void Writer::close(bool object) {
  if (err_) return;
  // A key still waiting for its value also stops the object from closing, with the same message.
  if (stack_.empty() || stack_.back().object != object || have_key_) {
    setError(object ? "EndObject without its object" : "EndArray without its array");
    return;
  }
  Frame f = stack_.back();
  stack_.pop_back();
  // The container is off the stack already, so the bracket lines up with the line that opened it.
  // An empty one stays {} or [].
  if (options_.indent && f.count > 0) newline(stack_.size());
  out_ += object ? '}' : ']';
  if (stack_.empty()) done_ = true;
}

Writer& Writer::BeginObject() {
  if (beforeValue()) afterOpen('{', true);
  return *this;
}

Writer& Writer::EndObject() {
  close(true);
  return *this;
}

Writer& Writer::BeginArray() {
  if (beforeValue()) afterOpen('[', false);
  return *this;
}

Writer& Writer::EndArray() {
  close(false);
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back().object || have_key_) {
    setError("a key outside an object");
    return *this;
  }
  const bool comma = stack_.back().count++ > 0;
  have_key_ = true;
  if (!options_.indent) {
    const bool* plain = options_.escape_html ? kPlainASCII.html.data() : kPlainASCII.plain.data();
    if (appendPlainQuoted(out_, key, plain, comma ? ',' : 0, ':')) return *this;
    if (comma) out_ += ',';
    appendString(key);
    out_ += ':';
    return *this;
  }
  if (comma) out_ += ',';
  newline(stack_.size());
  appendString(key);
  out_ += ": ";
  return *this;
}

// Writes text unescaped, so callers have to pass finished JSON scalars.
Writer& Writer::literal(std::string_view text) {
  if (!beforeValue()) return *this;
  out_ += text;
  valueWritten();
  return *this;
}

Writer& Writer::Null() { return literal("null"); }

Writer& Writer::Bool(bool b) { return literal(b ? "true" : "false"); }

Writer& Writer::Int(int64_t n) {
  // The longest int64_t, the minimum, has 20 characters with its sign, so the conversion can't run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return literal(std::string_view(buf, r.ptr));
}

Writer& Writer::Uint(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return literal(std::string_view(buf, r.ptr));
}

Writer& Writer::Double(double n) {
  if (!std::isfinite(n)) {
    setError("unsupported value " + Sprintf("%v", n));
    return *this;
  }
  // Go's encoding: the shortest text that reads back exactly, in exponent form only for very
  // small and very large magnitudes, with a one-digit negative exponent kept short ("1e-7").
  const double a = std::fabs(n);
  // Zero is kept out because it would pass the test for small values and come out as 0e+00.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, n,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t len = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits: in 1e-07 the 0 is overwritten by the 7, which
  // gives 1e-7, while 1e-10 doesn't match and stays.
  if (exp && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  return literal(std::string_view(buf, len));
}

Writer& Writer::Number(std::string_view text) {
  if (!ValidNumber(text)) {
    setError("invalid number text");
    return *this;
  }
  return literal(text);
}

Writer& Writer::String(std::string_view s) {
  if (!beforeValue()) return *this;
  appendString(s);
  valueWritten();
  return *this;
}

Writer& Writer::Time(base::Time t) {
  // The text has nothing to escape.
  if (!beforeValue()) return *this;
  out_ += '"';
  t.AppendRFC3339Nano(out_);
  out_ += '"';
  valueWritten();
  return *this;
}

Writer& Writer::Bytes(std::span<const uint8_t> bytes) {
  if (!beforeValue()) return *this;
  out_ += '"';
  out_ += EncodeBase64(bytes);
  out_ += '"';
  valueWritten();
  return *this;
}

Writer& Writer::Raw(std::string_view json, RawForm form) {
  if (err_) return *this;
  {
    // The whole text is checked before a byte is written, so invalid input doesn't leave half a
    // value in the output. compactRaw() is a loop as well, so deep nesting costs no call stack.
    Tokenizer check(json, Options{.max_depth = -1});
    for (;;) {
      auto tok = check.Next();
      if (!tok) {
        setError("invalid raw JSON: " + tok.error().Message());
        return *this;
      }
      if (tok->kind == TokenKind::kEnd) break;
    }
  }
  if (form == RawForm::kCompact) {
    compactRaw(json);
    return *this;
  }
  // The check found a value in json, so both loops meet a byte that isn't space and stop in range.
  size_t first = 0, last = json.size();
  while (isSpace(json[first])) ++first;
  while (isSpace(json[last - 1])) --last;
  if (!beforeValue()) return *this;
  out_ += json.substr(first, last - first);
  valueWritten();
  return *this;
}

void Writer::compactRaw(std::string_view json) {
  Tokenizer tz(json, Options{.max_depth = -1});
  for (;;) {
    auto tok = tz.Next();
    if (!tok || tok->kind == TokenKind::kEnd) return;  // checked before
    switch (tok->kind) {
      case TokenKind::kBeginObject:
        BeginObject();
        break;
      case TokenKind::kEndObject:
        EndObject();
        break;
      case TokenKind::kBeginArray:
        BeginArray();
        break;
      case TokenKind::kEndArray:
        EndArray();
        break;
      case TokenKind::kString:
        // Key() would escape the decoded text anew, while the raw literal keeps its spelling. The
        // check has settled the order of tokens, so an object is open here, and only the count and
        // have_key_ have to be kept in step.
        if (tok->key) {
          // Key() with the key as written.
          if (stack_.back().count++ > 0) out_ += ',';
          if (options_.indent) newline(stack_.size());
          appendRawString(tok->raw);
          out_ += options_.indent ? ": " : ":";
          have_key_ = true;
          break;
        }
        if (beforeValue()) appendRawString(tok->raw);
        break;
      default:
        if (beforeValue()) out_ += tok->raw;
        break;
    }
    // The value may be refused at its first token, as when a key is missing; going on would use
    // the stack without the container that was to be opened.
    if (err_) return;
    if (stack_.empty()) done_ = true;
  }
}

// Calls itself for each level, so the depth of the tree is the depth of the call stack; the limit
// in Parse() bounds it. Repeated members are written again in their order.
Writer& Writer::Tree(const json::Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return Null();
    case Type::kBool:
      return Bool(v.Bool());
    case Type::kNumber:
      return Number(v.Text());
    case Type::kString:
      return String(v.Text());
    case Type::kArray:
      BeginArray();
      for (const json::Value& e : v.Elements()) Tree(e);
      return EndArray();
    case Type::kObject:
      BeginObject();
      for (const json::Member& m : v.Members()) Key(m.key).Tree(m.value);
      return EndObject();
  }
  return *this;
}

void Writer::appendString(std::string_view s) {
  const bool* plain = options_.escape_html ? kPlainASCII.html.data() : kPlainASCII.plain.data();
  if (appendPlainQuoted(out_, s, plain, 0, 0)) return;
  size_t i = 0;
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  out_ += '"';
  if (i == s.size()) {
    // The usual case: nothing to escape.
    out_.append(s);
    out_ += '"';
    return;
  }
  // start marks the first byte not yet copied, and flush() copies from there to i, so unchanged
  // stretches go out in one append. It begins at 0 to include the plain bytes passed above.
  size_t start = 0;
  auto flush = [&] { out_.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (plain[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    // Size 1 tells a bad byte from a U+FFFD really present in the text, which has three bytes and
    // is copied as it is.
    if (d.rune == unicode::kRuneError && d.size == 1) {
      flush();
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSON allows these two in strings, but older JavaScript takes them as line ends. They are
    // escaped whatever escape_html says; the low four bits, 8 or 9, give the last digit.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush();
      out_ += "\\u202";
      out_ += kHex[d.rune & 0xF];
      start = i += d.size;
      continue;
    }
    i += d.size;
  }
  flush();
  out_ += '"';
}

void Writer::appendRawString(std::string_view raw) {
  // Inside a valid string literal these characters stand for themselves, so replacing them by
  // their escapes keeps the text's meaning.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // In a valid literal these characters never belong to an escape, so putting a new one in their
    // place can't break one that came before.
    if (options_.escape_html && (c == '<' || c == '>' || c == '&')) {
      out_ += "\\u00";
      out_ += kHex[static_cast<unsigned char>(c) >> 4];
      out_ += kHex[c & 0xF];
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // In valid UTF-8 the byte E2 only starts a character, so the three bytes matched are one
      // whole character.
      out_ += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out_ += c;
    }
  }
}

Result<std::string> Writer::Finish() {
  // Covers a writer that was given nothing as well as a container left open.
  if (!err_ && (!done_ || !stack_.empty())) setError("incomplete value");
  if (err_) return std::unexpected(err_);
  if (options_.final_newline) out_ += '\n';
  // A member isn't moved on return by itself. The text is gone from the writer afterwards, so
  // Finish() is good for one call.
  return std::move(out_);
}

}  // namespace base::json
