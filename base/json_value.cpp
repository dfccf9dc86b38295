/*
 * Builds a Value tree from JSON text, answers lookups and number conversions on it, and strips
 * white space from JSON without building a tree. Both Parse() and Compact() leave the grammar to a
 * Tokenizer and pass its first error on. Parser takes the tokens in order, collects finished
 * children on one stack and hands them to their container when it closes. Numbers stay as views of
 * the input and are converted only when asked for.
 */
#include "base/json_value.h"

#include "base/json_internal.h"

namespace base::json {

using internal::decodeError;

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

// The pointer leads into this value's own members, so it is good only while the tree stays as it
// is.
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
  // raw_ is the source text, so large integers don't lose digits by way of a double.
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

// Builds trees without recursion: containers under construction wait on a stack, and the
// children read so far of every open container wait, in order, on one shared stack. A container
// that ends takes its children in one allocation of the exact size, so no vector of the tree
// grows by doubling and the stack's storage serves the whole parse.
class Parser {
 public:
  static Result<Value> Run(std::string_view text, Options options) {
    // The tokenizer would take a negative limit as none, but destroying a tree and writing it with
    // Writer::Tree() recurse once per level, so the depth has to stay bounded.
    if (options.max_depth < 0) options.max_depth = kDefaultMaxDepth;
    Tokenizer tz(text, options);
    struct Open {
      Value value;
      size_t first = 0;  // where its children start on the pending stack
      std::string key;   // the key of the member being read
    };
    std::vector<Open> open;
    std::vector<Member> pending;  // array elements are kept with an empty key
    Value top;
    for (;;) {
      auto tok = tz.Next();
      if (!tok) return std::unexpected(tok.error());
      if (tok->key) {
        // Each open object keeps its own key: in {"a":{"b":1}} the a waits in the outer entry
        // while b is read.
        open.back().key.assign(tok->text);
        continue;
      }
      Value v;
      v.offset_ = tok->offset;
      switch (tok->kind) {
        case TokenKind::kBeginObject:
        case TokenKind::kBeginArray:
          v.type_ = tok->kind == TokenKind::kBeginObject ? Type::kObject : Type::kArray;
          // Its children will start where pending ends now. For [1,[2,3]] the outer array starts
          // at 0 and the inner at 1; the inner end takes entries 1 and 2, drops them and is then
          // pushed itself as entry 1.
          open.push_back(Open{std::move(v), pending.size(), {}});
          continue;
        case TokenKind::kEndObject:
        case TokenKind::kEndArray: {
          Open& o = open.back();
          v = std::move(o.value);
          // An index is kept and turned into an iterator only now, because pending may have moved
          // its storage since.
          const auto first = pending.begin() + static_cast<std::ptrdiff_t>(o.first);
          if (v.type_ == Type::kArray) {
            v.elements_.reserve(pending.size() - o.first);
            for (auto it = first; it != pending.end(); ++it) v.elements_.push_back(std::move(it->value));
          } else {
            v.members_.assign(std::make_move_iterator(first), std::make_move_iterator(pending.end()));
          }
          pending.erase(first, pending.end());
          open.pop_back();
          // The offset came along with the moved value and is that of the opening bracket. The
          // closing one is included: [1] starting at 4 ends at 6 and has length 3.
          v.raw_ = text.substr(v.offset_, tok->offset + 1 - v.offset_);
          break;
        }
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
      Open& parent = open.back();
      pending.push_back(
          Member{parent.value.type_ == Type::kObject ? std::move(parent.key) : std::string(), std::move(v)});
    }
    if (!options.allow_trailing_data) {
      // The next token has to be the end: the tokenizer reports anything else as an error.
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
  // The copy below takes the whole text, so a second value would be joined on, 1 2 becoming 12.
  // Replaced characters would be lost too, as it copies the input and not the tokens.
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
        // Takes the escaped character along, so that an escaped quote doesn't end the string. A
        // valid string can't stop after a backslash, so the index stays in range.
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

namespace detail {

Error ReadError(const Kind& kind, std::string detail, std::string path) {
  return decodeError(kind, std::move(detail), std::move(path));
}

Error WrongType(std::string_view want, const Value& v, std::string path) {
  return ReadError(ErrWrongType,
                   "want " + std::string(want) + ", got " + std::string(TypeName(v.type())),
                   std::move(path));
}

}  // namespace detail

}  // namespace base::json
