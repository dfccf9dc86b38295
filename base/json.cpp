#include "base/json.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes a string is written with as they are: printable ones and DEL, but '"' and
// '\\'; with HTML escaping also not '<', '>' and '&'.
struct PlainASCII {
  std::array<bool, 256> plain{}, html{};
  constexpr PlainASCII() {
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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte outside string literals, as error texts show it.
std::string quoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return Sprintf("'\\x%02x'", u);
}

Error decodeError(const Kind& kind, std::string detail, std::string path = {},
                  size_t offset = DecodeError::kNoOffset) {
  return MakeError<DecodeError>(kind, std::move(detail), std::move(path), offset);
}

// Where the JSON number grammar stops scanning s at i.
enum class NumberScan : uint8_t { kOk, kBadChar, kEnd };
struct NumberResult {
  NumberScan status;
  size_t pos;              // the end of the number, or the offending position
  std::string_view where;  // for kBadChar
};

NumberResult scanNumber(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return {NumberScan::kEnd, i, {}};
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return {NumberScan::kBadChar, i, "in numeric literal"};
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n) return {NumberScan::kEnd, i, {}};
    if (!isDigit(s[i])) return {NumberScan::kBadChar, i, "after decimal point in numeric literal"};
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return {NumberScan::kEnd, i, {}};
    if (!isDigit(s[i])) return {NumberScan::kBadChar, i, "in exponent of numeric literal"};
    while (i < n && isDigit(s[i])) ++i;
  }
  return {NumberScan::kOk, i, {}};
}

bool isIntegerLiteral(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

std::string DecodeError::Message() const {
  std::string m = "json: " + detail_;
  if (!path_.empty()) m += " at " + Quote(path_);
  if (offset_ != kNoOffset) m += " (offset " + std::to_string(offset_) + ")";
  return m;
}

bool DecodeError::IsKind(const Kind& kind) const {
  if (&kind == kind_) return true;
  return &kind == &ErrSyntax && (kind_ == &base::ErrEOF || kind_ == &base::ErrUnexpectedEOF);
}

// ---------------------------------------------------------------------------------------------
// Tokenizer

Tokenizer::Tokenizer(std::string_view input, Options options) : input_(input), options_(options) {}
Tokenizer::~Tokenizer() = default;

Error Tokenizer::fail(const Kind& kind, std::string detail, size_t offset) {
  err_ = decodeError(kind, std::move(detail), Path(), offset);
  return err_;
}

Error Tokenizer::unexpected(char c, std::string_view where) {
  return fail(ErrSyntax, "invalid character " + quoteChar(c) + " " + std::string(where), pos_);
}

std::string Tokenizer::Path() const {
  std::string path;
  for (const Frame& f : stack_) {
    if (f.object) {
      if (!f.has_key) break;
      if (!path.empty()) path += '.';
      path += f.key;
    } else {
      if (f.index < 0) break;
      path += '[';
      path += std::to_string(f.index);
      path += ']';
    }
  }
  return path;
}

std::optional<char> Tokenizer::PeekByte() const {
  for (size_t i = pos_; i < input_.size(); ++i) {
    if (!isSpace(input_[i])) return input_[i];
  }
  return std::nullopt;
}

Result<Token> Tokenizer::Next() {
  if (err_) return std::unexpected(err_);
  return next();
}

Result<Token> Tokenizer::next() {
  const size_t n = input_.size();
  for (;;) {
    while (pos_ < n && isSpace(input_[pos_])) ++pos_;
    if (pos_ == n) {
      if (state_ == State::kDone) {
        Token end;
        end.offset = pos_;
        return end;
      }
      if (!started_) return std::unexpected(fail(base::ErrEOF, "no value in input", pos_));
      return std::unexpected(fail(base::ErrUnexpectedEOF, "unexpected end of input", pos_));
    }
    const char c = input_[pos_];
    switch (state_) {
      case State::kDone:
        if (!options_.allow_trailing_data) {
          return std::unexpected(
              fail(ErrTrailingData, "trailing data after top-level value", pos_));
        }
        state_ = State::kValue;
        continue;
      case State::kValue:
        return beginValue(c);
      case State::kValueOrEnd:
        if (c != ']') return beginValue(c);
        break;
      case State::kKeyOrEnd:
        if (c == '}') break;
        [[fallthrough]];
      case State::kKey: {
        if (c != '"') {
          return std::unexpected(unexpected(c, "looking for beginning of object key string"));
        }
        Token tok;
        tok.key = true;
        tok.depth = Depth();
        if (Error err = readString(tok)) return std::unexpected(err);
        Frame& f = stack_.back();
        f.key.assign(tok.text);
        f.has_key = true;
        if (options_.duplicates != Duplicates::kIgnore && !f.keys.insert(f.key).second) {
          tok.duplicate = true;
          if (options_.duplicates == Duplicates::kRefuse) {
            return std::unexpected(fail(ErrDuplicateMember, "duplicate member", tok.offset));
          }
        }
        state_ = State::kColon;
        return tok;
      }
      case State::kColon:
        if (c != ':') return std::unexpected(unexpected(c, "after object key"));
        ++pos_;
        state_ = State::kValue;
        continue;
      case State::kCommaOrEnd: {
        const bool object = stack_.back().object;
        if (c == ',') {
          ++pos_;
          state_ = object ? State::kKey : State::kValue;
          continue;
        }
        if (c != (object ? '}' : ']')) {
          return std::unexpected(
              unexpected(c, object ? "after object key:value pair" : "after array element"));
        }
        break;
      }
    }
    // A closing delimiter that the state allows.
    Token tok;
    const bool object = stack_.back().object;
    tok.kind = object ? TokenKind::kEndObject : TokenKind::kEndArray;
    tok.offset = pos_;
    tok.text = tok.raw = input_.substr(pos_, 1);
    ++pos_;
    stack_.pop_back();
    tok.depth = Depth();
    valueDone();
    return tok;
  }
}

Result<Token> Tokenizer::beginValue(char c) {
  Token tok;
  tok.offset = pos_;
  tok.depth = Depth();
  started_ = true;
  if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
  switch (c) {
    case '{':
    case '[': {
      if (options_.max_depth >= 0 && Depth() >= options_.max_depth) {
        return std::unexpected(
            fail(ErrTooDeep, Sprintf("nesting exceeds %d levels", options_.max_depth), pos_));
      }
      const bool object = c == '{';
      tok.kind = object ? TokenKind::kBeginObject : TokenKind::kBeginArray;
      tok.text = tok.raw = input_.substr(pos_, 1);
      ++pos_;
      stack_.emplace_back();
      stack_.back().object = object;
      state_ = object ? State::kKeyOrEnd : State::kValueOrEnd;
      return tok;
    }
    case '"':
      if (Error err = readString(tok)) return std::unexpected(err);
      break;
    case 't':
      if (Error err = readLiteral(tok, "true", TokenKind::kTrue)) return std::unexpected(err);
      break;
    case 'f':
      if (Error err = readLiteral(tok, "false", TokenKind::kFalse)) return std::unexpected(err);
      break;
    case 'n':
      if (Error err = readLiteral(tok, "null", TokenKind::kNull)) return std::unexpected(err);
      break;
    default:
      if (c == '-' || isDigit(c)) {
        if (Error err = readNumber(tok)) return std::unexpected(err);
        break;
      }
      return std::unexpected(unexpected(c, "looking for beginning of value"));
  }
  valueDone();
  return tok;
}

void Tokenizer::valueDone() { state_ = stack_.empty() ? State::kDone : State::kCommaOrEnd; }

Error Tokenizer::readLiteral(Token& tok, std::string_view word, TokenKind kind) {
  for (size_t k = 0; k < word.size(); ++k) {
    size_t i = pos_ + k;
    if (i >= input_.size()) {
      pos_ = i;
      return fail(base::ErrUnexpectedEOF, "unexpected end of input", i);
    }
    if (input_[i] != word[k]) {
      std::string detail = "invalid character " + quoteChar(input_[i]) + " in literal " +
                           std::string(word) + " (expecting " + quoteChar(word[k]) + ")";
      pos_ = i;
      return fail(ErrSyntax, std::move(detail), i);
    }
  }
  tok.kind = kind;
  tok.text = tok.raw = input_.substr(pos_, word.size());
  pos_ += word.size();
  return {};
}

Error Tokenizer::readNumber(Token& tok) {
  NumberResult r = scanNumber(input_, pos_);
  if (r.status != NumberScan::kOk) {
    pos_ = r.pos;
    if (r.status == NumberScan::kEnd) {
      return fail(base::ErrUnexpectedEOF, "unexpected end of input", r.pos);
    }
    return unexpected(input_[r.pos], r.where);
  }
  tok.kind = TokenKind::kNumber;
  tok.text = tok.raw = input_.substr(pos_, r.pos - pos_);
  pos_ = r.pos;
  return {};
}

Error Tokenizer::readString(Token& tok) {
  const size_t n = input_.size();
  const size_t start = pos_ + 1;
  tok.kind = TokenKind::kString;
  tok.offset = pos_;
  auto eof = [&](size_t at) {
    pos_ = at;
    return fail(base::ErrUnexpectedEOF, "unexpected end of input", at);
  };

  // Most strings need no decoding: view them in place. Runs of eight plain ASCII bytes (no
  // quote, backslash, control character or byte of a multi-byte sequence) are skipped at once.
  size_t i = start;
  for (;;) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, input_.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      const uint64_t special = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                               ((w - kOnes * 0x20) & ~w) | w;
      if ((special & kHigh) != 0) break;
      i += 8;
    }
    if (i >= n) return eof(i);
    auto u = static_cast<unsigned char>(input_[i]);
    if (u == '"' || u == '\\') break;
    if (u < 0x20) {
      pos_ = i;
      return fail(ErrSyntax, "control character in string literal", i);
    }
    if (u < 0x80) {
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(input_.substr(i));
    if (d.rune == unicode::kRuneError && d.size == 1) break;
    i += d.size;
  }
  if (input_[i] == '"') {
    tok.text = input_.substr(start, i - start);
    tok.raw = input_.substr(pos_, i + 1 - pos_);
    pos_ = i + 1;
    return {};
  }

  buffer_.assign(input_.data() + start, i - start);
  // Four hex digits at j: the value, -1 for a bad digit, -2 for the end of input.
  auto hex4 = [&](size_t j) -> int {
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (j + k >= n) return -2;
      char h = input_[j + k];
      int d = isDigit(h)               ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  for (;;) {
    if (i >= n) return eof(i);
    auto u = static_cast<unsigned char>(input_[i]);
    if (u == '"') break;
    if (u < 0x20) {
      pos_ = i;
      return fail(ErrSyntax, "control character in string literal", i);
    }
    if (u == '\\') {
      if (i + 1 >= n) return eof(i + 1);
      const size_t escape = i;
      char e = input_[i + 1];
      i += 2;
      switch (e) {
        case '"':
          buffer_ += '"';
          continue;
        case '\\':
          buffer_ += '\\';
          continue;
        case '/':
          buffer_ += '/';
          continue;
        case 'b':
          buffer_ += '\b';
          continue;
        case 'f':
          buffer_ += '\f';
          continue;
        case 'n':
          buffer_ += '\n';
          continue;
        case 'r':
          buffer_ += '\r';
          continue;
        case 't':
          buffer_ += '\t';
          continue;
        case 'u':
          break;
        default:
          pos_ = escape;
          return fail(ErrSyntax, "invalid escape in string literal", escape);
      }
      int v = hex4(i);
      if (v == -2) return eof(n);
      if (v == -1) {
        pos_ = escape;
        return fail(ErrSyntax, "invalid escape in string literal", escape);
      }
      i += 4;
      auto r = static_cast<char32_t>(v);
      bool unpaired = false;
      if (r >= 0xD800 && r <= 0xDBFF) {
        int lo = -1;
        if (i + 1 < n && input_[i] == '\\' && input_[i + 1] == 'u') {
          lo = hex4(i + 2);
          if (lo == -2) return eof(n);
          // A bad second escape is reported when it is read on its own.
        }
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        } else {
          unpaired = true;
        }
      } else if (r >= 0xDC00 && r <= 0xDFFF) {
        unpaired = true;
      }
      if (unpaired) {
        if (!options_.replace_invalid_utf8) {
          pos_ = escape;
          return fail(ErrUnpairedSurrogate, "unpaired surrogate in string literal", escape);
        }
        r = unicode::kRuneError;
      }
      unicode::AppendRune(buffer_, r);
      continue;
    }
    if (u < 0x80) {
      buffer_ += static_cast<char>(u);
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(input_.substr(i));
    if (d.rune == unicode::kRuneError && d.size == 1) {
      if (!options_.replace_invalid_utf8) {
        pos_ = i;
        return fail(ErrInvalidUTF8, "invalid UTF-8 in string literal", i);
      }
      unicode::AppendRune(buffer_, unicode::kRuneError);
      ++i;
      continue;
    }
    buffer_.append(input_.data() + i, d.size);
    i += d.size;
  }
  tok.text = buffer_;
  tok.raw = input_.substr(pos_, i + 1 - pos_);
  pos_ = i + 1;
  return {};
}

Result<std::string_view> Tokenizer::Skip(const Token& first) {
  if (first.kind != TokenKind::kBeginObject && first.kind != TokenKind::kBeginArray) {
    return first.raw;
  }
  for (;;) {
    auto tok = Next();
    if (!tok) return std::unexpected(tok.error());
    if ((tok->kind == TokenKind::kEndObject || tok->kind == TokenKind::kEndArray) &&
        tok->depth == first.depth) {
      return input_.substr(first.offset, tok->offset + 1 - first.offset);
    }
  }
}

Result<std::string_view> Tokenizer::NextRaw() {
  auto tok = Next();
  if (!tok) return std::unexpected(tok.error());
  if (tok->kind == TokenKind::kEnd) {
    return std::unexpected(decodeError(base::ErrEOF, "no more values", "", tok->offset));
  }
  return Skip(*tok);
}

// ---------------------------------------------------------------------------------------------
// Numbers

bool ValidNumber(std::string_view text) {
  NumberResult r = scanNumber(text, 0);
  return r.status == NumberScan::kOk && r.pos == text.size();
}

Result<int64_t> ParseInt64(std::string_view number) {
  if (!ValidNumber(number)) return std::unexpected(decodeError(ErrSyntax, "invalid number"));
  if (!isIntegerLiteral(number)) {
    return std::unexpected(decodeError(ErrNotInteger, "number is not an integer"));
  }
  int64_t v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
    return std::unexpected(decodeError(ErrRange, "number out of range for int64"));
  }
  return v;
}

Result<uint64_t> ParseUint64(std::string_view number) {
  if (!ValidNumber(number)) return std::unexpected(decodeError(ErrSyntax, "invalid number"));
  if (!isIntegerLiteral(number)) {
    return std::unexpected(decodeError(ErrNotInteger, "number is not an integer"));
  }
  uint64_t v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  if (number[0] == '-' || r.ec != std::errc() || r.ptr != number.data() + number.size()) {
    return std::unexpected(decodeError(ErrRange, "number out of range for uint64"));
  }
  return v;
}

// Converts a valid JSON number; false when it lies outside double's range.
bool convertDouble(std::string_view number, double& v) {
#if defined(__cpp_lib_to_chars)
  return std::from_chars(number.data(), number.data() + number.size(), v).ec == std::errc();
#else
  // Standard libraries without floating-point from_chars (the fuzzing build's).
  const std::string text(number);
  errno = 0;
  v = std::strtod(text.c_str(), nullptr);
  return errno != ERANGE;
#endif
}

Result<double> ParseDouble(std::string_view number) {
  if (!ValidNumber(number)) return std::unexpected(decodeError(ErrSyntax, "invalid number"));
  double v = 0;
  if (convertDouble(number, v)) return v;
  // Out of range: too large is an error, too small rounds to zero. The decimal exponent of the
  // first significant digit tells which.
  std::string_view digits = number.substr(number[0] == '-' ? 1 : 0);
  int64_t exponent = 0;
  if (size_t e = digits.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = digits.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
    // Exponents beyond any double saturate; their sign is all that matters then.
    if (std::from_chars(exp.data(), exp.data() + exp.size(), exponent).ec != std::errc()) {
      exponent = exp[0] == '-' ? -100000 : 100000;
    }
    digits = digits.substr(0, e);
  }
  size_t point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  size_t first = digits.find_first_not_of("0.");
  if (first == std::string_view::npos) return number[0] == '-' ? -0.0 : 0.0;
  int64_t magnitude = first < whole.size() ? static_cast<int64_t>(whole.size() - first) - 1
                                           : -static_cast<int64_t>(first - whole.size());
  if (magnitude + exponent > 0) {
    return std::unexpected(decodeError(ErrRange, "number out of range for float64"));
  }
  return number[0] == '-' ? -0.0 : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Tree

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "?";
}

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const Value* Value::FindLast(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Result<int64_t> Value::Int64() const {
  if (!IsNumber()) return std::unexpected(detail::WrongType("number", *this, ""));
  return ParseInt64(raw_);
}

Result<uint64_t> Value::Uint64() const {
  if (!IsNumber()) return std::unexpected(detail::WrongType("number", *this, ""));
  return ParseUint64(raw_);
}

Result<double> Value::Double() const {
  if (!IsNumber()) return std::unexpected(detail::WrongType("number", *this, ""));
  return ParseDouble(raw_);
}

// Builds trees without recursion: containers under construction wait on a stack.
class Parser {
 public:
  static Result<Value> Run(std::string_view text, Options options) {
    if (options.max_depth < 0) options.max_depth = kDefaultMaxDepth;
    Tokenizer tz(text, options);
    std::vector<Value> open;
    std::vector<std::string> keys;  // per open container: the key of the member being read
    Value top;
    for (;;) {
      auto tok = tz.Next();
      if (!tok) return std::unexpected(tok.error());
      if (tok->key) {
        keys.back().assign(tok->text);
        continue;
      }
      Value v;
      v.offset_ = tok->offset;
      switch (tok->kind) {
        case TokenKind::kBeginObject:
        case TokenKind::kBeginArray:
          v.type_ = tok->kind == TokenKind::kBeginObject ? Type::kObject : Type::kArray;
          open.push_back(std::move(v));
          keys.emplace_back();
          continue;
        case TokenKind::kEndObject:
        case TokenKind::kEndArray:
          v = std::move(open.back());
          open.pop_back();
          keys.pop_back();
          v.raw_ = text.substr(v.offset_, tok->offset + 1 - v.offset_);
          break;
        case TokenKind::kString:
          v.type_ = Type::kString;
          v.text_.assign(tok->text);
          v.raw_ = tok->raw;
          break;
        case TokenKind::kNumber:
          v.type_ = Type::kNumber;
          v.raw_ = tok->raw;
          break;
        case TokenKind::kTrue:
        case TokenKind::kFalse:
          v.type_ = Type::kBool;
          v.bool_ = tok->kind == TokenKind::kTrue;
          v.raw_ = tok->raw;
          break;
        case TokenKind::kNull:
          v.raw_ = tok->raw;
          break;
        case TokenKind::kEnd:
          return std::unexpected(decodeError(base::ErrEOF, "no value in input"));
      }
      if (open.empty()) {
        top = std::move(v);
        break;
      }
      Value& parent = open.back();
      if (parent.type_ == Type::kArray) {
        parent.elements_.push_back(std::move(v));
      } else {
        parent.members_.push_back(Member{std::move(keys.back()), std::move(v)});
      }
    }
    if (!options.allow_trailing_data) {
      auto end = tz.Next();
      if (!end) return std::unexpected(end.error());
    }
    return top;
  }
};

Result<Value> Parse(std::string_view text, const Options& options) {
  return Parser::Run(text, options);
}

Result<std::string> Compact(std::string_view text, const Options& options) {
  Options checked = options;
  checked.allow_trailing_data = false;
  checked.replace_invalid_utf8 = false;
  Tokenizer tz(text, checked);
  for (;;) {
    auto tok = tz.Next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == TokenKind::kEnd) break;
  }
  // The text is valid JSON: outside strings, white space is all there is to drop.
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Record readers

namespace detail {

std::string JoinPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path(parent);
  path += '.';
  path += key;
  return path;
}

std::string IndexPath(std::string_view parent, size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

Error ReadError(const Kind& kind, std::string detail, std::string path) {
  return decodeError(kind, std::move(detail), std::move(path));
}

Error WrongType(std::string_view want, const Value& v, std::string path) {
  return ReadError(ErrWrongType,
                   "want " + std::string(want) + ", got " + std::string(TypeName(v.type())),
                   std::move(path));
}

namespace {
Error integerError(const Value& v, std::string_view type, const std::string& path) {
  if (!v.IsNumber()) return WrongType("integer", v, path);
  if (!isIntegerLiteral(v.Text()))
    return ReadError(ErrNotInteger, "number is not an integer", path);
  return ReadError(ErrRange, "number out of range for " + std::string(type), path);
}
}  // namespace

Error ReadSigned(const Value& v, int64_t min, int64_t max, std::string_view type, int64_t* out,
                 const std::string& path) {
  auto n = v.IsNumber() ? ParseInt64(v.Text()) : Result<int64_t>(std::unexpected(Error()));
  if (!n || *n < min || *n > max) return integerError(v, type, path);
  *out = *n;
  return {};
}

Error ReadUnsigned(const Value& v, uint64_t max, std::string_view type, uint64_t* out,
                   const std::string& path) {
  auto n = v.IsNumber() ? ParseUint64(v.Text()) : Result<uint64_t>(std::unexpected(Error()));
  if (!n || *n > max) return integerError(v, type, path);
  *out = *n;
  return {};
}

Error ReadInto(const Value& v, std::string* out, const ReadContext&, const std::string& path) {
  if (!v.IsString()) return WrongType("string", v, path);
  out->assign(v.Text());
  return {};
}

Error ReadInto(const Value& v, bool* out, const ReadContext&, const std::string& path) {
  if (!v.IsBool()) return WrongType("boolean", v, path);
  *out = v.Bool();
  return {};
}

Error ReadInto(const Value& v, double* out, const ReadContext&, const std::string& path) {
  if (!v.IsNumber()) return WrongType("number", v, path);
  auto d = ParseDouble(v.Text());
  if (!d) return ReadError(ErrRange, "number out of range for float64", path);
  *out = *d;
  return {};
}

Error ReadInto(const Value& v, std::vector<uint8_t>* out, const ReadContext&,
               const std::string& path) {
  if (!v.IsString()) return WrongType("Base64 string", v, path);
  auto bytes = DecodeBase64(v.Text());
  if (!bytes) return ReadError(ErrInvalidValue, "want standard padded Base64", path);
  *out = std::move(*bytes);
  return {};
}

Error ReadInto(const Value& v, RawValue* out, const ReadContext&, const std::string&) {
  out->text.assign(v.Raw());
  return {};
}

Error ReadInto(const Value& v, const Value** out, const ReadContext&, const std::string&) {
  *out = &v;
  return {};
}

Error ReadInto(const Value& v, Value* out, const ReadContext&, const std::string&) {
  *out = v;
  return {};
}

Error CheckMapKeys(const Value& v, const ReadContext& cx, const std::string& path) {
  if (cx.mode != Mode::kStrict || cx.allow_duplicates) return {};
  std::unordered_set<std::string_view> seen;
  for (const Member& m : v.Members()) {
    if (!seen.insert(m.key).second)
      return ReadError(ErrDuplicateMember, "duplicate member", JoinPath(path, m.key));
  }
  return {};
}

}  // namespace detail

ObjectReader::ObjectReader(const Value& object, Mode mode)
    : ObjectReader(object, detail::ReadContext{mode}, std::string()) {}

ObjectReader::ObjectReader(const Value& object, Mode mode, std::string path)
    : ObjectReader(object, detail::ReadContext{mode}, std::move(path)) {}

ObjectReader::ObjectReader(const Value& object, const detail::ReadContext& cx, std::string path)
    : object_(&object), cx_(cx), path_(std::move(path)) {
  if (!object.IsObject()) {
    err_ = detail::WrongType("object", object, path_);
    return;
  }
  used_.assign(object.Members().size(), false);
}

ObjectReader& ObjectReader::IgnoreCase() {
  cx_.ignore_case = true;
  return *this;
}

ObjectReader& ObjectReader::AllowDuplicates() {
  cx_.allow_duplicates = true;
  return *this;
}

ObjectReader& ObjectReader::RefuseFoldedDuplicates() {
  cx_.fold_duplicates = true;
  return *this;
}

ObjectReader& ObjectReader::NullClearsLists() {
  cx_.null_clears = true;
  return *this;
}

void ObjectReader::checkDuplicates() {
  if (checked_duplicates_ || err_) return;
  checked_duplicates_ = true;
  err_ = detail::CheckMapKeys(*object_, cx_, path_);
}

const Value* ObjectReader::lookup(std::string_view key, bool required) {
  checkDuplicates();
  if (err_) return nullptr;
  const std::vector<json::Member>& members = object_->Members();
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  const Value* last = nullptr;
  const json::Member* first_match = nullptr;
  for (size_t i = 0; i < members.size(); ++i) {
    bool match = false;
    if (members[i].key == key) {
      exact = &members[i].value;
      match = true;
    } else if (cx_.ignore_case && EqualFold(members[i].key, key)) {
      folded = &members[i].value;
      match = true;
    }
    if (!match) continue;
    used_[i] = true;
    last = &members[i].value;
    if (cx_.fold_duplicates && cx_.ignore_case && cx_.mode == Mode::kStrict) {
      // Exact repeats were refused by checkDuplicates unless allowed; a folded one is refused
      // here.
      if (first_match != nullptr && first_match->key != members[i].key) {
        err_ = detail::ReadError(ErrDuplicateMember, "duplicate member",
                                 detail::JoinPath(path_, members[i].key));
        return nullptr;
      }
      first_match = &members[i];
    }
  }
  const Value* found = exact != nullptr ? exact : folded;
  if (cx_.fold_duplicates && cx_.ignore_case) found = last;
  if (found == nullptr && required) {
    err_ = detail::ReadError(ErrMissingMember, "missing required member",
                             detail::JoinPath(path_, key));
  }
  return found;
}

const Value* ObjectReader::Find(std::string_view key) { return lookup(key, false); }

bool ObjectReader::nullMember(std::string_view key, bool required) {
  if (required && cx_.mode == Mode::kStrict) {
    err_ = detail::ReadError(ErrNull, "null not allowed", detail::JoinPath(path_, key));
  }
  return false;
}

void ObjectReader::Invalid(std::string_view key, std::string_view detail) {
  if (!err_)
    err_ = detail::ReadError(ErrInvalidValue, std::string(detail), detail::JoinPath(path_, key));
}

void ObjectReader::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

Error ObjectReader::Finish() {
  checkDuplicates();
  if (err_ || cx_.mode != Mode::kStrict) return err_;
  const std::vector<json::Member>& members = object_->Members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (!used_[i]) {
      err_ = detail::ReadError(ErrUnknownMember, "unknown member",
                               detail::JoinPath(path_, members[i].key));
      break;
    }
  }
  return err_;
}

// ---------------------------------------------------------------------------------------------
// Writer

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
  if (stack_.empty() || stack_.back().object != object || have_key_) {
    setError(object ? "EndObject without its object" : "EndArray without its array");
    return;
  }
  Frame f = stack_.back();
  stack_.pop_back();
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

Writer& Writer::literal(std::string_view text) {
  if (!beforeValue()) return *this;
  out_ += text;
  valueWritten();
  return *this;
}

Writer& Writer::Null() { return literal("null"); }

Writer& Writer::Bool(bool b) { return literal(b ? "true" : "false"); }

Writer& Writer::Int(int64_t n) {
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
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, n,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t len = static_cast<size_t>(r.ptr - buf);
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
    if (err_) return;
    if (stack_.empty()) done_ = true;
  }
}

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
    if (d.rune == unicode::kRuneError && d.size == 1) {
      flush();
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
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
    if (options_.escape_html && (c == '<' || c == '>' || c == '&')) {
      out_ += "\\u00";
      out_ += kHex[static_cast<unsigned char>(c) >> 4];
      out_ += kHex[c & 0xF];
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out_ += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out_ += c;
    }
  }
}

Result<std::string> Writer::Finish() {
  if (!err_ && (!done_ || !stack_.empty())) setError("incomplete value");
  if (err_) return std::unexpected(err_);
  if (options_.final_newline) out_ += '\n';
  return std::move(out_);
}

}  // namespace base::json
