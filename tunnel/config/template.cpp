/*
 * Render turns the text into a tree of nodes and then walks it, so a syntax error anywhere is
 * reported before anything is evaluated. Parser cuts the text at its delimiters, lexes one action
 * at a time into a token list and builds pipelines from that; it must be told the caller's
 * function names before it parses, or it refuses them as undefined. Exec evaluates the tree
 * against the data with a stack of variables, and stops when a step budget or an output cap is
 * exceeded. EnvsRoot and EnvironmentSnapshot build data that exposes environment variables to a
 * template.
 */
#include "tunnel/config/template.h"

#include <unistd.h>

#include <cctype>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

// POSIX leaves it to the program to declare environ. The array ends with a null pointer, which the
// loop in EnvironmentSnapshot relies on.
extern char** environ;

namespace tunnel::config::tmpl {

// The cases follow the order of the alternatives in v_, so a change of that order must be made
// here too. The names go into error messages, and compare() also uses them to decide whether two
// values have the same type.
std::string Value::TypeName() const {
  switch (v_.index()) {
    case 0:
      return "nil";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "string";
    case 4:
      return "list";
    case 5:
      return "map";
    default:
      return AsRecord()->type_name;
  }
}

// The result is a record with the single field Envs, which holds a map. So .Envs.HOME is a field
// lookup followed by a map lookup, and an unset variable gives nil rather than an error.
Value EnvsRoot(const std::map<std::string, std::string>& envs) {
  Map m;
  for (const auto& [k, v] : envs) m.emplace(k, Value(v));
  Record r;
  r.type_name = "config.Values";
  r.fields.emplace_back("Envs", Value(std::move(m)));
  return Value(std::move(r));
}

// The environment is read once, on the first call, and the same map is returned from then on;
// later changes to the environment are not seen.
const std::map<std::string, std::string>& EnvironmentSnapshot() {
  static const std::map<std::string, std::string> snapshot = [] {
    std::map<std::string, std::string> m;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Only the first "=" separates, so "A=b=c" gives A the value "b=c". An entry without "=" is
      // skipped, and of two entries with the same name the later one wins.
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      m.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return m;
  }();
  return snapshot;
}

namespace {

// Bounds the recursion of the parser, and with it the depth of the tree that Exec walks
// recursively. Nested blocks and nested parentheses are counted apart: the count for parentheses
// starts from 0 in each action.
constexpr int kMaxDepth = 1000;
// print and printf cost a step of the budget for each this many bytes they produce: a number
// zero-filled to a wide precision takes some nanoseconds a byte, so that sixteen bytes weigh
// about what a step of the walk does, and the whole budget formats at most 160 MB.
constexpr uint64_t kOutputBytesPerStep = 16;

// ----- syntax tree

struct Pipeline;

// One operand: a literal, ".", a variable, a function name or a parenthesised pipeline, with
// the field names that follow it.
struct Operand {
  // kDot and kField both start from the current dot. They differ in that kField already has its
  // first name in fields: .a.b is one kField operand with the fields "a" and "b".
  enum class Kind { kDot, kField, kVariable, kString, kInt, kBool, kNil, kIdent, kPipe };
  Kind kind = Kind::kDot;
  std::string text;  // variable or function name, string value
  int64_t number = 0;
  bool boolean = false;
  // A pointer, because Pipeline is not complete at this point. Copies of an operand share the same
  // inner pipeline.
  std::shared_ptr<Pipeline> pipe;
  std::vector<std::string> fields;
};

// The first operand is the function or the value, the others are its arguments. The parser refuses
// an empty command, and evalCommand relies on that when it reads args[0].
struct Command {
  std::vector<Operand> args;
};

// The commands run from left to right, each result becoming the last argument of the next. decl
// holds two names only for a range with ":=".
struct Pipeline {
  int line = 0;
  std::vector<std::string> decl;  // declared or assigned variables
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
};

// A std::vector may be named with an incomplete element type, which lets a Node hold lists of
// nodes by value.
struct Node;
using NodeList = std::vector<Node>;

// A text node uses text; the other kinds use pipe. Only if, range and with fill the two lists, and
// an "else if" is stored as a single kIf node in else_list.
struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;
  std::shared_ptr<Pipeline> pipe;
  NodeList list;
  NodeList else_list;
};

base::Error errAt(std::string_view name, int line, std::string_view msg) {
  return base::Errorf("template: %s:%d: %s", name, line, msg);
}

// ----- parser

class Parser {
 public:
  // Both views are kept, not copied, so the name and the text must outlive the parser. The
  // finished tree holds its own strings.
  Parser(std::string_view name, std::string_view text) : name_(name), src_(text) {}

  base::Result<NodeList> Parse() {
    NodeList list;
    std::string stop;
    if (base::Error err = parseList(&list, &stop, 0)) return std::unexpected(err);
    // At the top level no block is open, so an {{end}} or {{else}} that stopped the list has
    // nothing to close.
    if (!stop.empty()) return std::unexpected(errAt(name_, line_, "unexpected {{" + stop + "}}"));
    return list;
  }

 private:
  // An error at the current line.
  base::Error fail(std::string_view msg) { return errAt(name_, line_, msg); }

  // Every move of pos_ goes through here, which is what keeps line_ right. It stops at the end of
  // the input, even if n is larger.
  void advance(size_t n) {
    for (size_t i = 0; i < n && pos_ < src_.size(); ++i, ++pos_)
      if (src_[pos_] == '\n') ++line_;
  }

  // Parses nodes until the end of input or a {{end}} / {{else ...}}, whose word lands in stop
  // ("end" or "else"; for "else if" the rest of the action is left to be read).
  base::Error parseList(NodeList* list, std::string* stop, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    while (pos_ < src_.size()) {
      size_t open = src_.find("{{", pos_);
      size_t text_end = open == std::string_view::npos ? src_.size() : open;
      std::string_view text = src_.substr(pos_, text_end - pos_);
      // The dash trims only when white space follows it. In {{-3}} it belongs to the number, and
      // the text before the action is kept as it is.
      bool trim_left = open != std::string_view::npos && src_.substr(open).starts_with("{{- ");
      if (open != std::string_view::npos && !trim_left && open + 3 < src_.size() &&
          src_.substr(open, 3) == "{{-" &&
          (src_[open + 3] == '\t' || src_[open + 3] == '\n' || src_[open + 3] == '\r'))
        trim_left = true;
      if (trim_left) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
          text.remove_suffix(1);
      }
      // The flag was set by the " -}}" of the action before and applies to this one run of text.
      // Together with the left trim, "a {{- 1 -}} b" renders as "a1b".
      if (trim_right_) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
          text.remove_prefix(1);
        trim_right_ = false;
      }
      if (!text.empty()) {
        Node n;
        n.kind = Node::Kind::kText;
        n.line = line_;
        n.text = std::string(text);
        list->push_back(std::move(n));
      }
      // Moves over the whole run of text, not the trimmed one, so that newlines cut away by
      // trimming still count as lines.
      advance(text_end - pos_);
      if (pos_ >= src_.size()) break;
      advance(trim_left ? 4 : 2);
      // Comments.
      size_t p = pos_;
      // A comment has to start right after the delimiter and its end must be followed at once by
      // the closing delimiter. It leaves no node behind, but its " -}}" trims the next text as
      // usual.
      if (src_.substr(p).starts_with("/*")) {
        size_t close = src_.find("*/", p + 2);
        if (close == std::string_view::npos) return fail("unclosed comment");
        advance(close + 2 - pos_);
        if (src_.substr(pos_).starts_with("}}")) {
          advance(2);
        } else if (src_.substr(pos_).starts_with(" -}}")) {
          advance(4);
          trim_right_ = true;
        } else {
          return fail("comment ends before closing delimiter");
        }
        continue;
      }
      if (base::Error err = lexAction()) return err;
      // Taken after the action has been read, so an action spread over several lines is reported
      // at the line of its closing delimiter.
      int action_line = line_;
      if (toks_.empty()) return fail("missing value for command");
      const Tok& first = toks_[0];
      if (first.kind == TokKind::kIdent) {
        // This refers into toks_, which the nested parse clears and refills, so w and first must
        // not be read after parseControl has run.
        const std::string& w = first.text;
        if (w == "end" || w == "else") {
          *stop = w;
          if (w == "end" && toks_.size() > 1) return fail("unexpected token in end");
          return {};
        }
        if (w == "if" || w == "range" || w == "with") {
          Node n;
          n.kind = w == "if"      ? Node::Kind::kIf
                   : w == "range" ? Node::Kind::kRange
                                  : Node::Kind::kWith;
          n.line = action_line;
          tok_ = 1;
          if (base::Error err = parseControl(&n, depth)) return err;
          list->push_back(std::move(n));
          continue;
        }
        if (w == "define" || w == "template" || w == "block" || w == "break" || w == "continue") {
          return fail("unsupported action: " + w);
        }
      }
      Node n;
      n.kind = Node::Kind::kAction;
      n.line = action_line;
      tok_ = 0;
      auto pipe = parsePipeline(true, 0);
      if (!pipe) return pipe.error();
      if (tok_ != toks_.size()) return fail("unexpected " + toks_[tok_].text + " in command");
      n.pipe = *pipe;
      list->push_back(std::move(n));
    }
    return {};
  }

  // The rest of an if, range or with action (tokens from tok_), its body and its else part.
  base::Error parseControl(Node* n, int depth) {
    const char* what = n->kind == Node::Kind::kIf      ? "if"
                       : n->kind == Node::Kind::kRange ? "range"
                                                       : "with";
    // Only a range may declare two variables, as in $i, $e := .list.
    auto pipe = parsePipeline(true, 0, n->kind == Node::Kind::kRange);
    if (!pipe) return pipe.error();
    // parsePipeline returns an empty pipeline instead of an error when there is nothing to parse,
    // which lets the message here name the action, as for {{if}}.
    if ((*pipe)->cmds.empty()) return fail(std::string("missing value for ") + what);
    if (tok_ != toks_.size()) return fail("unexpected " + toks_[tok_].text + " in " + what);
    n->pipe = *pipe;
    std::string stop;
    // The tokens of the {{end}} or {{else ...}} that stopped the body are still in toks_
    // afterwards, and the code below reads what follows "else" from there.
    if (base::Error err = parseList(&n->list, &stop, depth + 1)) return err;
    if (stop.empty()) return fail(std::string("unexpected EOF in ") + what);
    if (stop == "end") return {};
    // else
    if (toks_.size() > 1) {
      // The inner if reads the one {{end}} that closes the whole chain, so the outer one returns
      // without looking for its own. In {{if .a}}A{{else if .b}}B{{end}}, the second if becomes
      // the only node of the first one's else part. Each link of a chain adds one to the depth.
      if (toks_[1].kind == TokKind::kIdent && toks_[1].text == "if" && n->kind == Node::Kind::kIf) {
        Node inner;
        inner.kind = Node::Kind::kIf;
        inner.line = line_;
        tok_ = 2;
        if (base::Error err = parseControl(&inner, depth + 1)) return err;
        n->else_list.push_back(std::move(inner));
        return {};
      }
      return fail("unexpected " + toks_[1].text + " after else");
    }
    // parseList leaves stop alone at the end of input, so without this the old "else" would make a
    // missing {{end}} look like a second {{else}}.
    stop.clear();
    if (base::Error err = parseList(&n->else_list, &stop, depth + 1)) return err;
    if (stop != "end")
      return fail(stop.empty() ? std::string("unexpected EOF in ") + what
                               : std::string("expected end; found {{else}}"));
    return {};
  }

  // ----- tokens of one action

  enum class TokKind {
    kIdent,
    kField,
    kDot,
    kVariable,
    kString,
    kNumber,
    kPipe,
    kLeft,
    kRight,
    kDeclare,
    kAssign,
    kComma
  };
  // space_before is what separates .a.b, one operand with two fields, from .a .b, which is two
  // operands.
  struct Tok {
    TokKind kind;
    std::string text;
    bool space_before = false;
  };

  // Reads the action from pos_ (after the opening delimiter) to its closing delimiter.
  base::Error lexAction() {
    toks_.clear();
    bool space = true;
    while (true) {
      if (pos_ >= src_.size()) return fail("unclosed action");
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        // Looked at before the blank is skipped, since the space is part of this closing
        // delimiter. A tab or newline before the dash does not form it.
        if (src_.substr(pos_).starts_with(" -}}")) {
          advance(4);
          trim_right_ = true;
          return {};
        }
        advance(1);
        space = true;
        continue;
      }
      if (src_.substr(pos_).starts_with("}}")) {
        advance(2);
        return {};
      }
      Tok t;
      t.space_before = space;
      space = false;
      // The whole string is read at once, so a "}}" or "|" between quotes does not end the action
      // or the command.
      if (c == '"' || c == '`') {
        auto s = lexString();
        if (!s) return s.error();
        t.kind = TokKind::kString;
        t.text = std::move(*s);
      } else if (c == '|') {
        t.kind = TokKind::kPipe;
        t.text = "|";
        advance(1);
      } else if (c == '(') {
        t.kind = TokKind::kLeft;
        t.text = "(";
        advance(1);
      } else if (c == ')') {
        t.kind = TokKind::kRight;
        t.text = ")";
        advance(1);
      } else if (c == ',') {
        t.kind = TokKind::kComma;
        t.text = ",";
        advance(1);
      } else if (c == ':' && src_.substr(pos_).starts_with(":=")) {
        t.kind = TokKind::kDeclare;
        t.text = ":=";
        advance(2);
      } else if (c == '=') {
        t.kind = TokKind::kAssign;
        t.text = "=";
        advance(1);
      } else if (c == '.' || c == '$' || std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        // Takes one leading character and then letters, digits and underscores, so $x.y comes out
        // as the variable $x and the field .y. A "." with nothing after it is the dot, and a lone
        // "$" is a variable of that name.
        size_t start = pos_;
        advance(1);
        while (pos_ < src_.size() &&
               (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_'))
          advance(1);
        t.text = std::string(src_.substr(start, pos_ - start));
        t.kind = c == '.'   ? (t.text == "." ? TokKind::kDot : TokKind::kField)
                 : c == '$' ? TokKind::kVariable
                            : TokKind::kIdent;
      } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
        // Takes more than an integer can hold, letters and dots included, so that malformed input
        // stays in one token. Whether it is a number is decided by ParseInt in parseOperand.
        size_t start = pos_;
        advance(1);
        while (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) ||
                                      src_[pos_] == '.' || src_[pos_] == '_'))
          advance(1);
        t.kind = TokKind::kNumber;
        t.text = std::string(src_.substr(start, pos_ - start));
      } else {
        return fail(base::Sprintf("unexpected %q in command", std::string(1, c)));
      }
      toks_.push_back(std::move(t));
    }
  }

  // Returns the content without its quotes. Between backquotes everything is kept as written,
  // newlines and backslashes too; between double quotes a newline is refused and only the escapes
  // listed below are known.
  base::Result<std::string> lexString() {
    char quote = src_[pos_];
    advance(1);
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) return std::unexpected(fail("unterminated quoted string"));
      char c = src_[pos_];
      if (c == quote) {
        advance(1);
        return out;
      }
      if (quote == '"') {
        if (c == '\n') return std::unexpected(fail("unterminated quoted string"));
        if (c == '\\') {
          if (pos_ + 1 >= src_.size()) return std::unexpected(fail("unterminated quoted string"));
          char e = src_[pos_ + 1];
          switch (e) {
            case 'n':
              out += '\n';
              break;
            case 't':
              out += '\t';
              break;
            case 'r':
              out += '\r';
              break;
            case '\\':
              out += '\\';
              break;
            case '"':
              out += '"';
              break;
            case '\'':
              out += '\'';
              break;
            default:
              return std::unexpected(
                  fail(base::Sprintf("invalid syntax in string: \\%s", std::string(1, e))));
          }
          advance(2);
          continue;
        }
      }
      out += c;
      advance(1);
    }
  }

  // ----- pipelines

  bool at(TokKind k) const { return tok_ < toks_.size() && toks_[tok_].kind == k; }

  // A pipeline from tok_: optional declarations, then commands joined by "|", ending at the end
  // of the action or at ")".
  base::Result<std::shared_ptr<Pipeline>> parsePipeline(bool allow_decl, int depth,
                                                        bool range = false) {
    if (depth > kMaxDepth) return std::unexpected(fail("nesting too deep"));
    auto pipe = std::make_shared<Pipeline>();
    pipe->line = line_;
    if (allow_decl && at(TokKind::kVariable)) {
      // A leading variable may begin a declaration or an ordinary command. If no ":=" or "="
      // follows, as in {{$x | len}}, the position goes back and the variable is parsed as an
      // operand.
      size_t save = tok_;
      std::vector<std::string> vars{toks_[tok_].text};
      ++tok_;
      if (range && at(TokKind::kComma) && tok_ + 1 < toks_.size() &&
          toks_[tok_ + 1].kind == TokKind::kVariable) {
        vars.push_back(toks_[tok_ + 1].text);
        tok_ += 2;
      }
      // Assignment takes a single variable. With two, the position goes back and the comma is then
      // refused as an operand.
      if (at(TokKind::kDeclare) || (at(TokKind::kAssign) && vars.size() == 1)) {
        pipe->assign = at(TokKind::kAssign);
        ++tok_;
        pipe->decl = std::move(vars);
        for (const std::string& v : pipe->decl) {
          if (pipe->assign) {
            if (!known(v)) return std::unexpected(fail("undefined variable: " + v));
          } else {
            vars_.push_back(v);
          }
        }
      } else {
        tok_ = save;
      }
    }
    while (true) {
      Command cmd;
      while (tok_ < toks_.size() && !at(TokKind::kPipe) && !at(TokKind::kRight)) {
        auto op = parseOperand(depth);
        if (!op) return std::unexpected(op.error());
        cmd.args.push_back(std::move(*op));
      }
      if (cmd.args.empty()) {
        // Nothing at all was given, as in "()" or a bare {{if}}: the empty pipeline goes back and
        // the caller reports it. An empty command beside a "|" or after a declaration is an error
        // here.
        if (pipe->cmds.empty() && !at(TokKind::kPipe) && pipe->decl.empty()) break;
        return std::unexpected(fail("missing value for command"));
      }
      pipe->cmds.push_back(std::move(cmd));
      if (!at(TokKind::kPipe)) break;
      ++tok_;
    }
    return pipe;
  }

  // Names are never taken out of vars_, so a variable used after its block has ended passes here
  // and is refused by lookupVar when the template runs. "$" is always known because Exec::Run sets
  // it first.
  bool known(const std::string& v) const {
    if (v == "$") return true;
    for (const std::string& k : vars_)
      if (k == v) return true;
    return false;
  }

  base::Result<Operand> parseOperand(int depth) {
    // The caller has checked that tok_ is in range. The reference stays good because no new action
    // is read while the tokens of this one are being parsed.
    const Tok& t = toks_[tok_];
    Operand op;
    switch (t.kind) {
      case TokKind::kDot:
        op.kind = Operand::Kind::kDot;
        break;
      case TokKind::kField:
        op.kind = Operand::Kind::kField;
        op.fields.push_back(t.text.substr(1));
        break;
      case TokKind::kVariable:
        if (!known(t.text)) return std::unexpected(fail("undefined variable \"" + t.text + "\""));
        op.kind = Operand::Kind::kVariable;
        op.text = t.text;
        break;
      case TokKind::kString:
        op.kind = Operand::Kind::kString;
        op.text = t.text;
        break;
      case TokKind::kNumber: {
        auto n = base::ParseInt(t.text);
        if (!n) return std::unexpected(fail("bad number syntax: \"" + t.text + "\""));
        op.kind = Operand::Kind::kInt;
        op.number = *n;
        break;
      }
      case TokKind::kIdent:
        if (t.text == "true" || t.text == "false") {
          op.kind = Operand::Kind::kBool;
          op.boolean = t.text == "true";
        } else if (t.text == "nil") {
          op.kind = Operand::Kind::kNil;
        } else if (kBuiltins.contains(t.text) || extra_.contains(t.text)) {
          // Function names are checked while parsing, so an unknown one is refused even in a
          // branch that would never run.
          op.kind = Operand::Kind::kIdent;
          op.text = t.text;
        } else if (t.text == "if" || t.text == "range" || t.text == "with" || t.text == "else" ||
                   t.text == "end" || t.text == "define" || t.text == "template" ||
                   t.text == "block" || t.text == "break" || t.text == "continue") {
          return std::unexpected(fail("unexpected <" + t.text + "> in command"));
        } else {
          return std::unexpected(fail("function \"" + t.text + "\" not defined"));
        }
        break;
      case TokKind::kLeft: {
        // Steps over "(". The inner pipeline stops on the matching ")", which the common ++tok_
        // below then steps over. Declarations are not allowed inside parentheses.
        ++tok_;
        auto inner = parsePipeline(false, depth + 1);
        if (!inner) return std::unexpected(inner.error());
        if (!at(TokKind::kRight)) return std::unexpected(fail("unclosed left paren"));
        if ((*inner)->cmds.empty())
          return std::unexpected(fail("missing value for parenthesized pipeline"));
        op.kind = Operand::Kind::kPipe;
        op.pipe = *inner;
        break;
      }
      default:
        return std::unexpected(fail("unexpected " + t.text + " in operand"));
    }
    ++tok_;
    // Fields chained directly onto the operand.
    while (at(TokKind::kField) && !toks_[tok_].space_before) {
      // Field names may follow only a field, a variable or a parenthesised pipeline: $x.a and
      // (index .l 0).a are accepted, "s".a is not.
      if (op.kind == Operand::Kind::kString || op.kind == Operand::Kind::kInt ||
          op.kind == Operand::Kind::kBool || op.kind == Operand::Kind::kNil ||
          op.kind == Operand::Kind::kIdent || op.kind == Operand::Kind::kDot)
        return std::unexpected(fail("unexpected . after term"));
      op.fields.push_back(toks_[tok_].text.substr(1));
      ++tok_;
    }
    return op;
  }

 public:
  // Names of the extra functions the template may call.
  std::map<std::string, int, std::less<>> extra_;
  // Used as a set; the numbers are not read. Each name needs its own branch in Exec::callFunc,
  // because a name without one would run on to the last line there and be evaluated as "ge".
  static inline const std::map<std::string, int, std::less<>> kBuiltins = {
      {"and", 0}, {"or", 0}, {"not", 0}, {"len", 0}, {"index", 0}, {"print", 0}, {"printf", 0},
      {"eq", 0},  {"ne", 0}, {"lt", 0},  {"le", 0},  {"gt", 0},    {"ge", 0}};

 private:
  std::string_view name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  // Carries the effect of a " -}}" from one action to the run of text after it.
  bool trim_right_ = false;
  std::vector<Tok> toks_;
  size_t tok_ = 0;
  std::vector<std::string> vars_;  // every variable declared so far (a lenient scope check)
};

// ----- execution

bool truth(const Value& v) {
  // The one test of truth for if, with, and, or and not. Nil, false, 0 and an empty string, list
  // or map are false.
  if (v.IsNil()) return false;
  if (auto b = v.AsBool()) return *b;
  if (auto n = v.AsInt()) return *n != 0;
  if (auto s = v.AsString()) return !s->empty();
  if (auto l = v.AsList()) return !l->empty();
  if (auto m = v.AsMap()) return !m->empty();
  // Only a record gets this far, and it counts as true whatever its fields hold.
  return true;
}

// Appends to out and calls itself for nested values. A list of 1 and 2 gives "[1 2]", a map with a
// set to 1 gives "map[a:1]", and a record prints its values without their names.
void printValue(std::string& out, const Value& v) {
  if (v.IsNil()) {
    out += "<no value>";
  } else if (auto b = v.AsBool()) {
    out += *b ? "true" : "false";
  } else if (auto n = v.AsInt()) {
    out += std::to_string(*n);
  } else if (auto s = v.AsString()) {
    out += *s;
  } else if (auto l = v.AsList()) {
    out += '[';
    for (size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out += ' ';
      printValue(out, (*l)[i]);
    }
    out += ']';
  } else if (auto m = v.AsMap()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      printValue(out, e);
    }
    out += ']';
  } else if (auto r = v.AsRecord()) {
    out += '{';
    for (size_t i = 0; i < r->fields.size(); ++i) {
      if (i > 0) out += ' ';
      printValue(out, r->fields[i].second);
    }
    out += '}';
  }
}

std::string toText(const Value& v) {
  std::string s;
  printValue(s, v);
  return s;
}

// Keeps the type of simple values so that the verbs of the format apply to them, and converts
// lists item by item. Maps and records are passed as their printed text.
base::FormatArg toArg(const Value& v) {
  if (auto b = v.AsBool()) return base::FormatArg(*b);
  if (auto n = v.AsInt()) return base::FormatArg(*n);
  if (auto s = v.AsString()) return base::FormatArg(*s);
  if (v.IsNil()) return base::FormatArg(nullptr);
  if (auto l = v.AsList()) {
    std::vector<base::FormatArg> items;
    for (const Value& e : *l) items.push_back(toArg(e));
    return base::FormatArg(items);
  }
  return base::FormatArg(toText(v));
}

// One object serves one run: the output, the variables and the steps used build up in it and are
// not reset.
class Exec {
 public:
  Exec(std::string_view name, const FuncMap& funcs, size_t cap, uint64_t max_steps)
      : name_(name), funcs_(funcs), cap_(cap), max_steps_(max_steps) {}

  // "$" stays at the bottom of the stack for the whole run, below every mark taken later, so the
  // root data can be reached even where the dot has changed.
  base::Error Run(const NodeList& list, const Value& data) {
    vars_.push_back({"$", data});
    return walkList(list, data);
  }
  std::string& out() { return out_; }

 private:
  base::Error fail(std::string_view msg) { return errAt(name_, line_, msg); }

  // Counts n steps of work against the budget.
  base::Error charge(uint64_t n) {
    // Written as a subtraction so that a large n cannot overflow. It cannot wrap, because steps_
    // never exceeds max_steps_: with a limit of 10 and 8 used, 2 more pass, while 3 are refused
    // and steps_ stays at 8.
    if (n > max_steps_ - steps_)
      return fail(base::Sprintf("execution exceeds the limit of %d steps", max_steps_));
    steps_ += n;
    return {};
  }

  base::Error write(std::string_view s) {
    // A piece that does not fit is refused whole, not cut short. Filling the output to exactly
    // cap_ bytes is allowed.
    if (out_.size() + s.size() > cap_)
      return fail(base::Sprintf("output exceeds the limit of %d bytes", cap_));
    out_ += s;
    return {};
  }

  base::Error walkList(const NodeList& list, const Value& dot) {
    // Variables declared in this list end with it. On an error the stack is left as it is, since
    // the error ends the run.
    size_t mark = vars_.size();
    for (const Node& n : list) {
      if (base::Error err = walk(n, dot)) return err;
    }
    vars_.resize(mark);
    return {};
  }

  base::Error walk(const Node& n, const Value& dot) {
    line_ = n.line;
    if (base::Error err = charge(1)) return err;
    switch (n.kind) {
      case Node::Kind::kText:
        return write(n.text);
      case Node::Kind::kAction: {
        auto v = evalPipeline(*n.pipe, dot);
        if (!v) return v.error();
        // A pipeline that declares or assigns prints nothing; its value has already gone into the
        // variable.
        if (!n.pipe->decl.empty()) return {};
        return write(toText(*v));
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        // Marked before the condition is evaluated, so that a variable declared in it, as in {{if
        // $x := .a}}, can be used in both branches and is gone afterwards.
        size_t mark = vars_.size();
        auto v = evalPipeline(*n.pipe, dot);
        if (!v) return v.error();
        base::Error err;
        if (truth(*v)) {
          // "with" makes its value the dot of the body. The else part keeps the outer dot for both
          // kinds.
          err = walkList(n.list, n.kind == Node::Kind::kWith ? *v : dot);
        } else {
          err = walkList(n.else_list, dot);
        }
        vars_.resize(mark);
        return err;
      }
      case Node::Kind::kRange:
        return walkRange(n, dot);
    }
    return {};
  }

  base::Error walkRange(const Node& n, const Value& dot) {
    size_t mark = vars_.size();
    // The declared variables take the element, not the pipeline's value.
    Pipeline head = *n.pipe;
    // The copy in head is left without names, so evalPipeline declares nothing and body() sets the
    // variables anew for each element.
    std::vector<std::string> decl = std::move(head.decl);
    head.decl.clear();
    auto v = evalPipeline(head, dot);
    if (!v) return v.error();
    auto body = [&](const Value& key, const Value& elem) -> base::Error {
      // An empty body costs its iteration all the same.
      line_ = n.line;
      if (base::Error err = charge(1)) return err;
      // Drops the variables of the previous round. A single variable takes the element; with two,
      // the first takes the index or map key. Over a list of "a" and "b", $i, $e are 0 and "a",
      // then 1 and "b".
      vars_.resize(mark);
      if (decl.size() == 1) {
        vars_.push_back({decl[0], elem});
      } else if (decl.size() == 2) {
        vars_.push_back({decl[0], key});
        vars_.push_back({decl[1], elem});
      }
      return walkList(n.list, elem);
    };
    base::Error err;
    bool any = false;
    // Nil is treated as an empty collection: any stays false and the else part runs.
    if (v->IsNil()) {
    } else if (auto l = v->AsList()) {
      for (size_t i = 0; i < l->size() && !err; ++i) {
        any = true;
        err = body(Value(static_cast<int64_t>(i)), (*l)[i]);
      }
    } else if (auto m = v->AsMap()) {
      for (auto it = m->begin(); it != m->end() && !err; ++it) {
        any = true;
        err = body(Value(it->first), it->second);
      }
    } else {
      line_ = n.line;
      return fail("range can't iterate over " + toText(*v));
    }
    vars_.resize(mark);
    if (err) return err;
    if (!any) return walkList(n.else_list, dot);
    return {};
  }

  // Searches from the newest entry back, so an inner declaration hides an outer one of the same
  // name. The pointer goes into vars_ and is good only until the stack next changes.
  Value* lookupVar(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].first == name) return &vars_[i].second;
    return nullptr;
  }

  base::Result<Value> evalPipeline(const Pipeline& p, const Value& dot) {
    Value v;
    // Tells "no command before this one" from "the one before gave nil", since nil must still be
    // passed on. In {{.name | printf "%s!"}}, printf gets the format first and the name last.
    bool have = false;
    for (const Command& c : p.cmds) {
      auto r = evalCommand(c, dot, have ? &v : nullptr);
      if (!r) return r;
      v = std::move(*r);
      have = true;
    }
    if (!p.decl.empty()) {
      if (p.assign) {
        // Assignment changes the nearest existing variable in place, so the new value is still
        // there after an inner block ends. A declaration pushes a new entry, which goes when its
        // block does.
        Value* slot = lookupVar(p.decl[0]);
        if (slot == nullptr) return std::unexpected(fail("undefined variable: " + p.decl[0]));
        *slot = v;
      } else {
        for (const std::string& name : p.decl) vars_.push_back({name, v});
      }
    }
    return v;
  }

  base::Result<Value> field(const Value& recv, const std::string& name) {
    if (auto m = recv.AsMap()) {
      auto it = m->find(name);
      // A missing map key gives nil, while a missing record field is an error. With the data from
      // EnvsRoot, .Envs.NOPE prints "<no value>", but .Nope ends the run.
      return it == m->end() ? Value() : it->second;
    }
    if (auto r = recv.AsRecord()) {
      for (const auto& [k, v] : r->fields)
        if (k == name) return v;
    }
    if (recv.IsNil()) return std::unexpected(fail("nil pointer evaluating <nil>." + name));
    return std::unexpected(fail("can't evaluate field " + name + " in type " + recv.TypeName()));
  }

  base::Result<Value> evalOperand(const Operand& op, const Value& dot) {
    Value v;
    switch (op.kind) {
      case Operand::Kind::kDot:
      case Operand::Kind::kField:
        v = dot;
        break;
      case Operand::Kind::kVariable: {
        Value* slot = lookupVar(op.text);
        if (slot == nullptr) return std::unexpected(fail("undefined variable: " + op.text));
        v = *slot;
        break;
      }
      case Operand::Kind::kString:
        v = Value(op.text);
        break;
      case Operand::Kind::kInt:
        v = Value(op.number);
        break;
      case Operand::Kind::kBool:
        v = Value(op.boolean);
        break;
      case Operand::Kind::kNil:
        return std::unexpected(fail("nil is not a command"));
      case Operand::Kind::kIdent:
        // A function name used as an argument is called with no arguments. To give it some it
        // needs parentheses: not (eq .a 1) works, while not eq .a 1 fails because eq is called
        // with none.
        return callFunc(op.text, {}, dot, nullptr);
      case Operand::Kind::kPipe: {
        size_t mark = vars_.size();
        auto r = evalPipeline(*op.pipe, dot);
        vars_.resize(mark);
        if (!r) return r;
        v = std::move(*r);
        break;
      }
    }
    for (const std::string& f : op.fields) {
      auto r = field(v, f);
      if (!r) return r;
      v = std::move(*r);
    }
    return v;
  }

  base::Result<Value> evalCommand(const Command& c, const Value& dot, const Value* final) {
    const Operand& first = c.args[0];
    if (first.kind == Operand::Kind::kIdent) {
      std::span<const Operand> rest(c.args.data() + 1, c.args.size() - 1);
      return callFunc(first.text, rest, dot, final);
    }
    // Only a function can take arguments, whether they are written after it or piped in, so .a .b
    // and 1 | .a are both refused.
    if (c.args.size() > 1 || final != nullptr)
      return std::unexpected(fail("can't give argument to non-function"));
    return evalOperand(first, dot);
  }

  base::Result<std::vector<Value>> evalArgs(std::span<const Operand> args, const Value& dot,
                                            const Value* final) {
    std::vector<Value> out;
    for (const Operand& a : args) {
      auto v = evalOperand(a, dot);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    // The piped value comes last, after the arguments written in the command.
    if (final != nullptr) out.push_back(*final);
    return out;
  }

  base::Error wrongArgs(std::string_view fn, size_t want, size_t got) {
    return fail(
        base::Sprintf("error calling %s: wrong number of args: want %d got %d", fn, want, got));
  }

  base::Result<Value> callFunc(const std::string& fn, std::span<const Operand> args,
                               const Value& dot, const Value* final) {
    size_t count = args.size() + (final != nullptr ? 1 : 0);
    if (base::Error err = charge(1)) return std::unexpected(err);
    // These two come before evalArgs because they stop at the first deciding argument and leave
    // the others unevaluated.
    if (fn == "and" || fn == "or") {
      if (count < 1) return std::unexpected(wrongArgs(fn, 1, 0));
      Value v;
      for (size_t i = 0; i < count; ++i) {
        if (i < args.size()) {
          auto r = evalOperand(args[i], dot);
          if (!r) return r;
          v = std::move(*r);
        } else {
          v = *final;
        }
        // "or" returns the first true argument and "and" the first false one; if none decides, the
        // last is returned. The result is the argument itself, not a boolean: or .name "none"
        // gives "none" for an empty name, and and 1 0 2 gives 0.
        if (truth(v) == (fn == "or")) return v;
      }
      return v;
    }
    auto vals = evalArgs(args, dot, final);
    if (!vals) return std::unexpected(vals.error());
    std::vector<Value>& a = *vals;
    // The caller's functions are looked up before the built-in ones below, so one with the same
    // name replaces the built-in. "and" and "or" are handled above and cannot be replaced.
    if (auto it = funcs_.find(fn); it != funcs_.end()) {
      auto r = it->second(a);
      if (!r)
        return std::unexpected(
            base::Errorf("template: %s:%d: error calling %s: %w", name_, line_, fn, r.error()));
      // Making a list is work in proportion to its length.
      if (const List* l = r->AsList()) {
        if (base::Error err = charge(l->size())) return std::unexpected(err);
      }
      return r;
    }
    if (fn == "not") {
      if (a.size() != 1) return std::unexpected(wrongArgs(fn, 1, a.size()));
      return Value(!truth(a[0]));
    }
    if (fn == "len") {
      if (a.size() != 1) return std::unexpected(wrongArgs(fn, 1, a.size()));
      // The length of a string is counted in bytes, so a character that takes two bytes in UTF-8
      // counts as 2.
      if (auto s = a[0].AsString()) return Value(static_cast<int64_t>(s->size()));
      if (auto l = a[0].AsList()) return Value(static_cast<int64_t>(l->size()));
      if (auto m = a[0].AsMap()) return Value(static_cast<int64_t>(m->size()));
      return std::unexpected(fail("error calling len: len of type " + a[0].TypeName()));
    }
    if (fn == "index") {
      if (a.empty()) return std::unexpected(wrongArgs(fn, 1, 0));
      // Each further argument goes one level deeper: index .m "a" 0 takes entry "a" of the map and
      // then its first item. With no further argument the value itself is returned.
      Value v = a[0];
      for (size_t i = 1; i < a.size(); ++i) {
        if (auto l = v.AsList()) {
          const int64_t* n = a[i].AsInt();
          if (n == nullptr)
            return std::unexpected(
                fail("error calling index: cannot index slice/array with type " + a[i].TypeName()));
          if (*n < 0 || static_cast<uint64_t>(*n) >= l->size())
            return std::unexpected(
                fail(base::Sprintf("error calling index: index out of range: %d", *n)));
          // Copied out first, because l points into v and the assignment replaces what v holds.
          // The map branch below does the same.
          Value next = (*l)[static_cast<size_t>(*n)];
          v = std::move(next);
        } else if (auto m = v.AsMap()) {
          const std::string* k = a[i].AsString();
          if (k == nullptr)
            return std::unexpected(fail("error calling index: value has type " + a[i].TypeName() +
                                        "; should be string"));
          auto it = m->find(*k);
          // A missing key gives an empty string here, unlike field access: index .Envs "NOPE"
          // prints nothing where .Envs.NOPE prints "<no value>".
          Value next = it == m->end() ? Value(std::string()) : it->second;
          v = std::move(next);
        } else {
          return std::unexpected(
              fail("error calling index: can't index item of type " + v.TypeName()));
        }
      }
      return v;
    }
    if (fn == "print") {
      std::string s;
      for (size_t i = 0; i < a.size(); ++i) {
        // A space goes between two operands only when neither is a string: print 1 2 gives "1 2",
        // print "a" 1 gives "a1".
        if (i > 0 && a[i].AsString() == nullptr && a[i - 1].AsString() == nullptr) s += ' ';
        printValue(s, a[i]);
        // Printing a value beside itself doubles it: stop at the cap, not after.
        if (s.size() > cap_) return std::unexpected(fail("error calling print: output too large"));
      }
      // The division rounds down: 40 bytes cost 2 steps, and fewer than 16 cost nothing beyond the
      // step for the call.
      if (base::Error err = charge(s.size() / kOutputBytesPerStep)) return std::unexpected(err);
      return Value(std::move(s));
    }
    if (fn == "printf") {
      if (a.empty()) return std::unexpected(wrongArgs(fn, 1, 0));
      const std::string* format = a[0].AsString();
      if (format == nullptr)
        return std::unexpected(fail("error calling printf: format is not a string"));
      std::vector<base::FormatArg> fa;
      for (size_t i = 1; i < a.size(); ++i) fa.push_back(toArg(a[i]));
      // Formatting stops at the cap, however wide the widths and precisions or long the lists.
      std::optional<std::string> s = base::detail::SprintfWithin(*format, fa, cap_);
      if (!s) return std::unexpected(fail("error calling printf: output too large"));
      if (base::Error err = charge(s->size() / kOutputBytesPerStep)) return std::unexpected(err);
      return Value(std::move(*s));
    }
    // Comparisons.
    if (a.size() < 2 &&
        (fn == "eq" || fn == "ne" || fn == "lt" || fn == "le" || fn == "gt" || fn == "ge"))
      return std::unexpected(wrongArgs(fn, 2, a.size()));
    // Compares the first argument with each of the others and is true at the first match, so eq .x
    // "a" "b" asks whether .x is either. Arguments after the match are not compared, so their
    // types do not matter.
    if (fn == "eq") {
      for (size_t i = 1; i < a.size(); ++i) {
        auto r = compare(fn, a[0], a[i], true);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return Value(true);
      }
      return Value(false);
    }
    if (a.size() != 2) return std::unexpected(wrongArgs(fn, 2, a.size()));
    // Only "ne" asks for an equality comparison here; the ordering functions accept just two
    // integers or two strings.
    auto r = compare(fn, a[0], a[1], fn == "ne");
    if (!r) return std::unexpected(r.error());
    if (fn == "ne") return Value(*r != 0);
    if (fn == "lt") return Value(*r < 0);
    if (fn == "le") return Value(*r <= 0);
    if (fn == "gt") return Value(*r > 0);
    // "ge" is the one name left at this point.
    return Value(*r >= 0);
  }

  // -1, 0 or 1; equality-only comparisons also allow booleans and nil.
  base::Result<int> compare(const std::string& fn, const Value& x, const Value& y, bool equality) {
    // Integers compare by value and strings byte by byte, so the string "10" comes before "9".
    // There is no conversion: an integer against a string goes on to the errors below.
    if (auto a = x.AsInt(), b = y.AsInt(); a && b) return *a < *b ? -1 : *a > *b ? 1 : 0;
    if (auto a = x.AsString(), b = y.AsString(); a && b)
      return a->compare(*b) < 0 ? -1 : *a == *b ? 0 : 1;
    if (equality) {
      // Here 1 means different, not greater. That is enough, because only "eq" and "ne" set
      // equality, and they just test the result against 0.
      if (auto a = x.AsBool(), b = y.AsBool(); a && b) return *a == *b ? 0 : 1;
      if (x.IsNil() && y.IsNil()) return 0;
      if (x.TypeName() == y.TypeName() && !x.AsList() && !x.AsMap())
        return std::unexpected(fail("error calling " + fn + ": non-comparable type"));
      return std::unexpected(fail("error calling " + fn + ": incompatible types for comparison"));
    }
    if (x.TypeName() == y.TypeName())
      return std::unexpected(fail("error calling " + fn + ": invalid type for comparison"));
    return std::unexpected(fail("error calling " + fn + ": incompatible types for comparison"));
  }

  std::string_view name_;
  // A reference, so the caller's function map must outlive the run.
  const FuncMap& funcs_;
  size_t cap_;
  uint64_t max_steps_;
  uint64_t steps_ = 0;
  // The line of the node being walked, which fail() puts into each message.
  int line_ = 1;
  std::string out_;
  // A stack of scopes: a block remembers the size on entry and cuts the stack back to it when it
  // ends.
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

base::Result<std::string> Render(std::string_view name, std::string_view text, const Value& data,
                                 const FuncMap& funcs, size_t max_output, uint64_t max_steps) {
  Parser parser(name, text);
  // The parser reads only the names. This has to come before Parse(), which refuses functions it
  // does not know.
  for (const auto& [k, f] : funcs) parser.extra_[k] = 0;
  auto tree = parser.Parse();
  if (!tree) return std::unexpected(tree.error());
  Exec exec(name, funcs, max_output, max_steps);
  // An error gives up the whole result, so the caller never gets output that was only partly
  // written.
  if (base::Error err = exec.Run(*tree, data)) return std::unexpected(err);
  // out() refers to the string inside exec, which ends here, so its contents are moved out instead
  // of copied.
  return std::move(exec.out());
}

}  // namespace tunnel::config::tmpl
