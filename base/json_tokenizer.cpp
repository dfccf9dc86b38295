/*
 * Reads JSON text one token at a time without building a tree, and converts number texts to
 * integers and doubles. Next drives a state machine: the state says what the grammar allows at the
 * current position, and a stack of frames holds the open containers with their current key or
 * index. Value readers advance the shared position and hand back views of the input, or of a
 * reused buffer when a string needed decoding. A failure met while reading tokens is stored
 * together with the path taken from the stack, and later calls of Next return it. Numbers stay
 * text in tokens; the Parse functions check that text with the same scanner before converting it.
 */
#include "base/json_tokenizer.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/format.h"
#include "base/json_internal.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace base::json {

using internal::decodeError;
using internal::isDigit;
using internal::isIntegerLiteral;
using internal::isSpace;
using internal::NumberResult;
using internal::NumberScan;

namespace internal {

// Walks the JSON number grammar from i without converting anything. On kOk the position is one
// past the number, and what follows is left for the caller to judge; otherwise it is the offending
// byte, or the end of the input for kEnd.
NumberResult scanNumber(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return {NumberScan::kEnd, i, {}};
  // A leading zero stands alone as the integer part. "01" therefore scans as kOk at position 1:
  // ValidNumber refuses it because text remains, and the tokenizer refuses the "1" as a byte that
  // may not follow a value.
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return {NumberScan::kBadChar, i, "in numeric literal"};
  }
  if (i < n && s[i] == '.') {
    ++i;
    // Text that stops here is cut short rather than malformed, so "1." gives kEnd while "1.x"
    // gives kBadChar at the x.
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

}  // namespace internal

using internal::scanNumber;

namespace {

// A byte outside string literals, as error texts show it.
std::string quoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  // Printable ASCII is shown as is and other bytes in hex, so 0x07 becomes '\x07' and error texts
  // stay readable.
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return Sprintf("'\\x%02x'", u);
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
  // Kinds are compared by address, not by text, so a kind matches just the one object that defines
  // it.
  if (&kind == kind_) return true;
  return &kind == &ErrSyntax && (kind_ == &base::ErrEOF || kind_ == &base::ErrUnexpectedEOF);
}

// ---------------------------------------------------------------------------------------------
// Tokenizer

Tokenizer::Tokenizer(std::string_view input, Options options) : input_(input), options_(options) {}
Tokenizer::~Tokenizer() = default;

// Stores the error so that Next keeps returning it. The path is taken from the stack as it stands
// now, so call this before any frame is popped or changed.
Error Tokenizer::fail(const Kind& kind, std::string detail, size_t offset) {
  err_ = decodeError(kind, std::move(detail), Path(), offset);
  return err_;
}

// Reports at pos_, so a caller that found the bad byte further on must move pos_ there first, as
// readNumber does.
Error Tokenizer::unexpected(char c, std::string_view where) {
  return fail(ErrSyntax, "invalid character " + quoteChar(c) + " " + std::string(where), pos_);
}

// Joins the frames from the outermost inwards: while the 6 in {"a":{"b":[5,6]}} is read, the
// result is a.b[1].
std::string Tokenizer::Path() const {
  std::string path;
  for (const Frame& f : stack_) {
    if (f.object) {
      // A container just opened has no key or index yet, so the path ends at the container itself.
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

// Looks at the raw input and ignores both the state and a stored error, so inside a container the
// byte may be a comma or colon that Next would consume.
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

// Separators change the state and go round the loop again, the start of a value or key returns
// from inside the switch, and a permitted closing delimiter breaks out of it to the code at the
// bottom.
Result<Token> Tokenizer::next() {
  const size_t n = input_.size();
  for (;;) {
    while (pos_ < n && isSpace(input_[pos_])) ++pos_;
    // The end of the input has three meanings: kEnd after a complete value, ErrEOF when no value
    // was ever begun, and ErrUnexpectedEOF otherwise. kDone is left unchanged, so asking again
    // gives kEnd again.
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
        // The byte is not consumed; the next round reads it as the start of a value. No separator
        // is required, so {}[] is a stream of two values.
        state_ = State::kValue;
        continue;
      case State::kValue:
        return beginValue(c);
      case State::kValueOrEnd:
        // This state is set just after "[", so an empty array is accepted. A comma leads to kValue
        // instead, where "]" cannot start a value, and that is how [1,] is refused.
        if (c != ']') return beginValue(c);
        break;
      case State::kKeyOrEnd:
        // Likewise entered just after "{": a comma leads to kKey, which refuses the "}" of
        // {"a":1,}.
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
        // The key is copied because tok.text may view buffer_, which the next string with escapes
        // overwrites, while the path needs the key for as long as the member is read.
        f.key.assign(tok.text);
        f.has_key = true;
        // The set is left empty under kIgnore, which saves the hashing and the copies. The frame
        // already holds the new key, so the path of a duplicate error ends in the repeated member.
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
    // The stack cannot be empty here, because the states that reach this point are set just while
    // a container is open.
    const bool object = stack_.back().object;
    tok.kind = object ? TokenKind::kEndObject : TokenKind::kEndArray;
    tok.offset = pos_;
    tok.text = tok.raw = input_.substr(pos_, 1);
    ++pos_;
    // Popping must come before Depth and valueDone. The end token then gets the same depth as its
    // begin token, which Skip relies on, and the next state is chosen for the enclosing container.
    // In [[1]] the inner "]" has depth 1 and the outer one depth 0.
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
  // Counting before the element is read lets an error inside it name the right index. The first
  // element moves the index from -1 to 0; an empty array never gets here and keeps -1.
  if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
  switch (c) {
    case '{':
    case '[': {
      // Checked before the push, so with a limit of 2 the text [[1]] passes and a third "[" fails,
      // as Depth is then already 2. A limit of 0 refuses any container.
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

// Call this after a closed container's frame has been popped, since the stack decides whether the
// whole top-level value is complete.
void Tokenizer::valueDone() { state_ = stack_.empty() ? State::kDone : State::kCommaOrEnd; }

// Compares byte by byte so that the error points at the first wrong byte: "trux" fails at the x
// and "tru" as a truncated input. The byte after the word is not examined; the next state rejects
// it if it does not fit.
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

// Expects pos_ at the opening quote and leaves it there until the string is complete, because raw
// is cut from it. A first pass scans without copying; at the first backslash or invalid sequence a
// second pass takes over from the same position and decodes into buffer_.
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
      // XOR turns a matching byte into zero, and (x - 1) & ~x then sets that byte's high bit: a
      // quote gives 0x00, then 0xff, while "a" gives 0x43, then 0x00. Subtracting 0x20 flags
      // control characters the same way, and w itself flags bytes from 0x80 up. Which byte is
      // flagged does not matter, as the code below looks at them singly.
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
    // Size 1 marks a decoding failure; a U+FFFD really present in the input takes three bytes and
    // passes. No error is raised here, since the second pass decides by the options whether to
    // fail or replace.
    if (d.rune == unicode::kRuneError && d.size == 1) break;
    i += d.size;
  }
  if (input_[i] == '"') {
    tok.text = input_.substr(start, i - start);
    tok.raw = input_.substr(pos_, i + 1 - pos_);
    pos_ = i + 1;
    return {};
  }

  // Keeps the part already checked. This overwrites the text of an earlier token that was decoded
  // into buffer_.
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
      // Errors in an escape are reported at its backslash, not at the digit that failed.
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
          // Leaves just the switch, to read the four digits below; the short escapes have appended
          // their character and continue the outer loop.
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
      // Advances by one byte, so decoding resumes at the very next byte and a valid character
      // after the bad one is kept.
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

// Expects the token just read from this tokenizer. Nested containers end at a greater depth, so
// the first end token at the same depth closes this one. The loop cannot meet kEnd, because input
// that ends inside a container is an error.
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
    // Built without fail, so this error is not stored and a later Next still returns kEnd.
    return std::unexpected(decodeError(base::ErrEOF, "no more values", "", tok->offset));
  }
  return Skip(*tok);
}

// ---------------------------------------------------------------------------------------------
// Numbers

bool ValidNumber(std::string_view text) {
  NumberResult r = scanNumber(text, 0);
  // The scan must reach the end of the text; "1 " and "01" stop early and are refused.
  return r.status == NumberScan::kOk && r.pos == text.size();
}

Result<int64_t> ParseInt64(std::string_view number) {
  if (!ValidNumber(number)) return std::unexpected(decodeError(ErrSyntax, "invalid number"));
  if (!isIntegerLiteral(number)) {
    return std::unexpected(decodeError(ErrNotInteger, "number is not an integer"));
  }
  int64_t v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  // The grammar has been checked already, so a failure here means range: 9223372036854775808 is
  // one too many for int64.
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
  // The first byte exists because ValidNumber refuses empty text. Unsigned from_chars takes no
  // minus sign, so a negative number is reported as out of range instead of as a syntax error.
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
  // strtod sets errno on a range failure but does not clear it on success, so an old ERANGE would
  // make a good number fail.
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
    // from_chars does not accept a leading plus, which JSON allows in an exponent.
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
  // With all digits zero the exponent has no effect; the sign is kept as negative zero.
  if (first == std::string_view::npos) return number[0] == '-' ? -0.0 : 0.0;
  // The power of ten of the first nonzero digit: "123" gives 3 - 0 - 1 = 2, and "0.001" gives -(4
  // - 1) = -3.
  int64_t magnitude = first < whole.size() ? static_cast<int64_t>(whole.size() - first) - 1
                                           : -static_cast<int64_t>(first - whole.size());
  // The sign is enough, because a number that failed to convert is far from 1 in either direction:
  // 1e400 gives 400 and is an error, 1e-400 gives -400 and becomes zero.
  if (magnitude + exponent > 0) {
    return std::unexpected(decodeError(ErrRange, "number out of range for float64"));
  }
  return number[0] == '-' ? -0.0 : 0.0;
}

}  // namespace base::json
