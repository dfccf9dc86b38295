/*
 * Formats text in the manner of Go's printf from a format string and a span of typed arguments.
 * Run walks the format, reads flags, width and precision into a Spec, and hands each verb with its
 * argument to Printer, which picks a helper by the argument's type. Helpers build the text and Pad
 * brings it to the width. Mistakes in the format or its arguments do not fail; they show up in the
 * output as "%!" notes. Run also records which arguments %w named, from which ErrorfImpl collects
 * the causes of the new error.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/unicode.h"

namespace base {

// An empty error becomes a nil argument and prints as "<nil>". Otherwise the message is taken now
// and kept in text_, which is what the string verbs print, while error_ keeps the error itself for
// ErrorfImpl to use as a cause.
void FormatArg::SetError(const Error& e) {
  if (!e) {
    type_ = Type::kNil;
    return;
  }
  type_ = Type::kError;
  error_ = e;
  text_ = e.Message();
  stringer_ = true;
  type_name_ = "*errors.errorString";
}

void FormatArg::SetKind(const Kind& k) { SetError(Error(k)); }

namespace {

// The has_ fields tell an explicit zero from an absent number: "%.0f" sets has_prec with prec 0,
// while "%f" leaves has_prec false and gets the default of six digits.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
};

// Widths count runes, not bytes, so text outside ASCII still lines up.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += unicode::DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

// Pads s to the width, on the left (with spaces or zeros) or the right.
void Pad(std::string& out, const Spec& sp, std::string_view s, bool allow_zero = true) {
  if (!sp.has_width) {
    out += s;
    return;
  }
  size_t n = RuneCount(s);
  // The cast relies on width not being negative; Run turns a negative width into the minus flag
  // and a positive width. Text that is too long is never cut.
  if (n >= static_cast<size_t>(sp.width)) {
    out += s;
    return;
  }
  size_t fill = sp.width - n;
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && allow_zero) {
    // Zeros go after a sign.
    if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
      // With width 6, "-1.5" has a fill of 2 and becomes "-001.5"; zeros put before the sign would
      // give "00-1.5".
      out += s[0];
      s.remove_prefix(1);
    }
    out.append(fill, '0');
    out += s;
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

// Go's fmtInteger.
std::string FormatInteger(uint64_t u, bool negative, int base, char verb, const Spec& sp) {
  // The number is built backwards in buf, lowest digit first, followed by zeros, base prefix and
  // sign, and reversed at the end. That is why the prefixes below are spelled "x0" and "b0".
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  int prec = 0;
  if (sp.has_prec) {
    prec = sp.prec;
    // An explicit precision of zero prints the value zero as no digits at all, leaving only the
    // padding, in spaces.
    if (prec == 0 && u == 0) {
      std::string out;
      Spec pad = sp;
      pad.zero = false;
      Pad(out, pad, "");
      return out;
    }
  } else if (sp.zero && !sp.minus && sp.has_width) {
    // Zero padding is done as a precision, so that the zeros fall between sign and digits. For -42
    // with width 6, one place goes to the sign, prec is 5, and the result is "-00042". A base
    // prefix is not counted, so 255 under "%#06x" gives "0x0000ff".
    prec = sp.width;
    if (negative || sp.plus || sp.space) --prec;
  }
  std::string buf;
  // The body runs at least once, so zero yields the digit "0".
  do {
    buf += digits[u % base];
    u /= base;
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (sp.sharp) {
    // buf.back() is the leading digit here; if zero padding already made it "0", no second one is
    // added.
    if (base == 8 && buf.back() != '0') buf += '0';
    if (base == 16) buf += verb == 'X' ? "X0" : "x0";
    if (base == 2) buf += "b0";
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (sp.plus) {
    buf += '+';
  } else if (sp.space) {
    buf += ' ';
  }
  std::string s(buf.rbegin(), buf.rend());
  std::string out;
  Spec pad = sp;
  // Zeros were already dealt with through prec, so what is left of the width is filled with
  // spaces.
  pad.zero = false;
  Pad(out, pad, s);
  return out;
}

std::string EncodeRune(char32_t r) { return unicode::EncodeRune(r); }

std::string FormatUnicode(uint64_t u, const Spec& sp) {
  // "U+" and the hex digits, zero-padded to the precision (four at least).
  const size_t prec = sp.has_prec && sp.prec > 4 ? sp.prec : 4;
  std::string digits;
  // Collects hex digits lowest first, at least one of them. The value 10 gives "A", which three
  // zeros bring to "U+000A".
  for (uint64_t v = u; v != 0 || digits.empty(); v >>= 4) digits += "0123456789ABCDEF"[v & 15];
  std::string s = "U+";
  if (digits.size() < prec) s.append(prec - digits.size(), '0');
  s.append(digits.rbegin(), digits.rend());
  if (sp.sharp && u <= 0x10FFFF && unicode::IsPrint(static_cast<char32_t>(u))) {
    s += " '" + EncodeRune(static_cast<char32_t>(u)) + "'";
  }
  std::string out;
  Spec pad = sp;
  pad.zero = false;
  Pad(out, pad, s);
  return out;
}

// Go's %g with the shortest representation (strconv.FormatFloat(f, 'g', -1, 64)).
std::string ShortestG(double f, char verb) {
  // The shortest digits that read back as the same double come from to_chars in scientific form.
  // They are then split into digits and exponent and laid out again by Go's rules.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddde[+-]XX
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digs;
  bool neg = false;
  for (char c : mant) {
    if (c == '-') neg = true;
    if (c >= '0' && c <= '9') digs += c;
  }
  std::string out = neg ? "-" : "";
  // Exponents from -4 to 5 are written out in full: 100000 stays "100000", while 1000000 becomes
  // "1e+06". The exponent has at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digs[0];
    if (digs.size() > 1) out += "." + digs.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "%c%c%02d", verb == 'G' ? 'E' : 'e', exp < 0 ? '-' : '+',
                  exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    // For 0.00012 the digits are "12" and exp is -4, so three zeros follow the point.
    out += "0." + std::string(-exp - 1, '0') + digs;
  } else if (static_cast<int>(digs.size()) <= exp + 1) {
    // The digits end before the decimal point: 1500 has digits "15" and exp 3, so two zeros are
    // added.
    out += digs + std::string(exp + 1 - digs.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and exp 1, so it comes after the
    // second one.
    out += digs.substr(0, exp + 1) + "." + digs.substr(exp + 1);
  }
  return out;
}

std::string FormatFloat(double f, char verb, const Spec& sp) {
  std::string s;
  if (std::isnan(f)) {
    s = "NaN";
  } else if (std::isinf(f)) {
    s = f > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf";
  } else if ((verb == 'v' || verb == 'g' || verb == 'G') && !sp.has_prec) {
    s = ShortestG(f, verb);
  } else {
    char fmt[16];
    char c = verb == 'v' ? 'g' : verb;
    // Only the '#' flag and the precision are passed on. Sign flags and width are applied below,
    // so that they work alike for this path, the shortest form, infinities and NaN.
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.sharp ? "#" : "", sp.has_prec ? sp.prec : 6, c);
    // The text is as long as the precision makes it (some ten million digits at most, as
    // precisions are bounded): most fit the buffer, longer ones are formatted again whole.
    char buf[512];
    // snprintf returns the full length even when the text was cut to fit, which gives the exact
    // size for the second call.
    const int n = std::snprintf(buf, sizeof buf, fmt, f);
    if (n >= static_cast<int>(sizeof buf)) {
      s.resize(n);
      std::snprintf(s.data(), s.size() + 1, fmt, f);
    } else {
      s.assign(buf, n > 0 ? n : 0);
    }
  }
  // The sign test keeps "+Inf", which already carries its plus, from getting another.
  if (sp.plus && s[0] != '-' && s[0] != '+') s = "+" + s;
  if (sp.space && !sp.plus && s[0] != '-') s = " " + s;
  std::string out;
  // Infinities and NaN are padded with spaces even under the '0' flag, since zeros before them
  // would make no number.
  Pad(out, sp, s, !std::isinf(f) && !std::isnan(f));
  return out;
}

std::string Hex(std::string_view s, char verb, const Spec& sp) {
  const char* digits = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t n = s.size();
  // Precision limits the input bytes, not the hex digits printed: "%.1x" of "hi" gives "68".
  if (sp.has_prec && static_cast<size_t>(sp.prec) < n) n = sp.prec;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (sp.space && i > 0) out += ' ';
    // With both ' ' and '#', each byte gets its own prefix, as in "0x68 0x69"; with '#' alone
    // there is one prefix at the start.
    if (sp.sharp && (sp.space || i == 0)) out += verb == 'X' ? "0X" : "0x";
    // A plain char may be signed, and a negative value would index outside digits.
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string TruncateRunes(std::string_view s, const Spec& sp) {
  if (!sp.has_prec) return std::string(s);
  size_t i = 0;
  // Precision counts runes, so the cut never splits a multibyte character.
  for (int n = 0; n < sp.prec && i < s.size(); ++n) i += unicode::DecodeRune(s.substr(i)).size;
  return std::string(s.substr(0, i));
}

// Whether s can stand unchanged between backquotes, where no escapes exist: it must be valid UTF-8
// without backquotes, byte order marks or control characters other than tab.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = unicode::DecodeRune(s.substr(i));
    // The size tells an invalid byte from a properly encoded replacement character, which is three
    // bytes long and allowed.
    if (d.size == 1 && d.rune == unicode::kRuneError) return false;
    if (d.rune == '`' || d.rune == 0xFEFF) return false;
    if (d.rune < ' ' && d.rune != '\t') return false;
    if (d.rune == 0x7F) return false;
    i += d.size;
  }
  return true;
}

// Appends formatted arguments to a single buffer. Print and Bad call each other, which ends
// because Print handles 'v' for every type without going back to Bad.
class Printer {
 public:
  std::string out;
  // Formatting stops once out passes this (within one padded value past it).
  size_t limit = std::numeric_limits<size_t>::max();
  bool Over() const { return out.size() > limit; }

  // Notes a verb that does not suit the argument, with its type and plain value: an error with the
  // message "x" under %d gives "%!d(*errors.errorString=x)".
  void Bad(char verb, const FormatArg& a) {
    out += "%!";
    out += verb;
    out += '(';
    if (a.type() == FormatArg::Type::kNil) {
      out += "<nil>";
    } else {
      out += a.type_name();
      out += '=';
      Spec none;
      Print(a, 'v', none);
    }
    out += ')';
  }

  void PrintString(const FormatArg& a, std::string_view s, char verb, const Spec& sp) {
    switch (verb) {
      case 'v':
      case 's':
        Pad(out, sp, TruncateRunes(s, sp));
        return;
      case 'q': {
        std::string t = TruncateRunes(s, sp);
        std::string q;
        if (sp.sharp && CanBackquote(t)) {
          q = "`" + t + "`";
        } else {
          q = sp.plus ? QuoteToASCII(t) : Quote(t);
        }
        Pad(out, sp, q);
        return;
      }
      case 'x':
      case 'X':
        // Hex gets the whole text, not one cut by TruncateRunes, since precision counts bytes for
        // this verb.
        Pad(out, sp, Hex(s, verb, sp));
        return;
      default:
        Bad(verb, a);
    }
  }

  void Print(const FormatArg& a, char verb, const Spec& sp) {
    using T = FormatArg::Type;
    if (verb == 'T') {
      Pad(out, sp, a.type() == T::kNil ? "<nil>" : a.type_name());
      return;
    }
    // For printing, %w is the same as %v; Run has already recorded the argument's index by now.
    if (verb == 'w') verb = 'v';
    switch (a.type()) {
      case T::kNone:
      case T::kNil:
        if (verb == 'v') {
          Pad(out, sp, "<nil>");
        } else {
          Bad(verb, a);
        }
        return;
      case T::kBool:
        if (verb == 't' || verb == 'v') {
          Pad(out, sp, a.boolean() ? "true" : "false");
        } else {
          Bad(verb, a);
        }
        return;
      case T::kInt:
      case T::kUint: {
        bool neg = a.type() == T::kInt && a.int_value() < 0;
        // The negation is done in unsigned arithmetic, because the lowest int64 has no positive
        // signed counterpart.
        uint64_t u = neg ? 0 - a.uint_value() : a.uint_value();
        switch (verb) {
          case 'v':
          case 'd':
            out += FormatInteger(u, neg, 10, verb, sp);
            return;
          case 'b':
            out += FormatInteger(u, neg, 2, verb, sp);
            return;
          case 'o':
          case 'O':
            out += FormatInteger(u, neg, 8, verb, sp);
            return;
          case 'x':
          case 'X':
            out += FormatInteger(u, neg, 16, verb, sp);
            return;
          case 'c':
            Pad(out, sp, EncodeRune(u > 0x10FFFF ? unicode::kRuneError : static_cast<char32_t>(u)));
            return;
          case 'q':
            Pad(out, sp, QuoteRune(u > 0x10FFFF ? unicode::kRuneError : static_cast<char32_t>(u)));
            return;
          case 'U':
            out += FormatUnicode(a.uint_value(), sp);
            return;
          default:
            Bad(verb, a);
            return;
        }
      }
      case T::kFloat:
        switch (verb) {
          case 'v':
          case 'g':
          case 'G':
          case 'e':
          case 'E':
          case 'f':
          case 'F':
            out += FormatFloat(a.float_value(), verb, sp);
            return;
          default:
            Bad(verb, a);
            return;
        }
      case T::kString:
      case T::kError:
        PrintString(a, a.text(), verb, sp);
        return;
      case T::kBytes:
        if (verb == 'v' || verb == 'd') {
          out += '[';
          for (size_t i = 0; i < a.text().size(); ++i) {
            if (i) out += ' ';
            out += std::to_string(static_cast<unsigned char>(a.text()[i]));
          }
          out += ']';
          return;
        }
        PrintString(a, a.text(), verb, sp);
        return;
      case T::kPointer:
        if (verb == 'p' || verb == 'v') {
          Spec s2 = sp;
          // Pointers always show the "0x" prefix, whether or not '#' was given.
          s2.sharp = true;
          out += FormatInteger(a.uint_value(), false, 16, 'x', s2);
        } else {
          Bad(verb, a);
        }
        return;
      case T::kList:
        out += '[';
        for (size_t i = 0; i < a.list().size() && !Over(); ++i) {
          if (i) out += ' ';
          // Verb, flags and width apply to each element, not to the list as a whole: 1 and 2 under
          // "%3d" give "[  1   2]". Nested lists recurse.
          Print(a.list()[i], verb, sp);
        }
        out += ']';
        return;
    }
  }
};

// '0' is a flag only before the width starts: in "%05d" it asks for zero padding, while in "%10d"
// the 1 ends the flags and the 0 belongs to the width.
bool IsFlag(char c) { return c == '+' || c == '-' || c == '#' || c == ' ' || c == '0'; }

// Runs Go's printf over args; reports which argument indexes a %w verb named. Stops once the
// output passes limit.
std::string Run(std::string_view format, std::span<const FormatArg> args, std::vector<size_t>* wrapped,
                size_t limit = std::numeric_limits<size_t>::max()) {
  Printer p;
  p.limit = limit;
  // Index of the next unused argument. A '*' width or precision takes one too, ahead of the value:
  // "%*d" with 5 and 42 gives "   42".
  size_t argi = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end && !p.Over()) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    p.out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    Spec sp;
    for (; i < end && IsFlag(format[i]); ++i) {
      switch (format[i]) {
        case '#': sp.sharp = true; break;
        case '0': sp.zero = true; break;
        case '+': sp.plus = true; break;
        case '-': sp.minus = true; break;
        case ' ': sp.space = true; break;
      }
    }
    // Widths and precisions above a million are refused, as a number that long is a mistake:
    // a literal one swallows the rest of the format, an argument one reads as a bad width.
    constexpr int64_t kMaxWidth = 1000000;
    auto take_arg = [&](int& dst, bool& present) {
      if (argi < args.size()) {
        const FormatArg& a = args[argi];
        int64_t v = 0;
        bool ok = false;
        if (a.type() == FormatArg::Type::kInt) {
          v = a.int_value();
          ok = true;
        } else if (a.type() == FormatArg::Type::kUint && a.uint_value() <= static_cast<uint64_t>(kMaxWidth)) {
          v = static_cast<int64_t>(a.uint_value());
          ok = true;
        }
        if (ok && v >= -kMaxWidth && v <= kMaxWidth) {
          dst = static_cast<int>(v);
          present = true;
        }
        // An unsuitable argument is used up as well, so the verb still gets the one after it.
        ++argi;
      }
    };
    auto take_num = [&](int& dst, bool& present) {
      int64_t num = 0;
      bool any = false;
      for (; i < end && format[i] >= '0' && format[i] <= '9'; ++i) {
        // The test comes before the next digit is added, so num cannot grow past 10000009 and the
        // cast to int below holds.
        if (num > kMaxWidth) {
          // Leaving nothing of the format makes the NOVERB check below end the run.
          i = end;
          return;
        }
        num = num * 10 + (format[i] - '0');
        any = true;
      }
      if (any) {
        dst = static_cast<int>(num);
        present = true;
      }
    };
    if (i < end && format[i] == '*') {
      ++i;
      take_arg(sp.width, sp.has_width);
      if (!sp.has_width) p.out += "%!(BADWIDTH)";
      if (sp.width < 0) {
        // A negative width from an argument means left-justified: -5 acts like the '-' flag with
        // width 5.
        sp.minus = true;
        sp.width = -sp.width;
      }
    } else {
      take_num(sp.width, sp.has_width);
    }
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        take_arg(sp.prec, sp.has_prec);
        // A negative precision counts as none given and is also reported as bad.
        if (sp.prec < 0) {
          sp.prec = 0;
          sp.has_prec = false;
        }
        if (!sp.has_prec) p.out += "%!(BADPREC)";
      } else {
        take_num(sp.prec, sp.has_prec);
        // A lone "." is a precision of zero.
        if (!sp.has_prec) {
          sp.has_prec = true;
          sp.prec = 0;
        }
      }
    }
    // Left-justified text is filled on the right, where added zeros would change a number's value.
    if (sp.minus) sp.zero = false;
    if (i >= end) {
      p.out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto d = unicode::DecodeRune(format.substr(i));
    i += d.size;
    char32_t verb = d.rune;
    // "%%" takes no argument, so it is handled before the check for a missing one.
    if (verb == '%') {
      p.out += '%';
      continue;
    }
    if (argi >= args.size()) {
      p.out += "%!" + EncodeRune(verb) + "(MISSING)";
      continue;
    }
    if (verb == 'w' && wrapped) wrapped->push_back(argi);
    if (verb > 0x7F) {
      p.out += "%!" + EncodeRune(verb) + "(";
      p.out += args[argi].type_name();
      p.out += "=";
      p.Print(args[argi], 'v', Spec{});
      p.out += ")";
    } else {
      p.Print(args[argi], static_cast<char>(verb), sp);
    }
    ++argi;
  }
  // Leftover arguments are reported only after a full run; one stopped by the limit may simply not
  // have reached them.
  if (argi < args.size() && !p.Over()) {
    p.out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) p.out += ", ";
      if (args[k].type() == FormatArg::Type::kNil) {
        p.out += "<nil>";
        continue;
      }
      p.out += args[k].type_name();
      p.out += '=';
      p.Print(args[k], 'v', Spec{});
    }
    p.out += ')';
  }
  // out is a member of a local object, so without the move it would be copied.
  return std::move(p.out);
}

}  // namespace

namespace detail {

std::string SprintfImpl(std::string_view format, std::span<const FormatArg> args) {
  return Run(format, args, nullptr);
}

std::optional<std::string> SprintfWithin(std::string_view format, std::span<const FormatArg> args,
                                         size_t limit) {
  std::string text = Run(format, args, nullptr, limit);
  // Past the limit the text may be unfinished, so it is thrown away; a text of exactly limit bytes
  // is still returned.
  if (text.size() > limit) return std::nullopt;
  return text;
}

Error ErrorfImpl(std::string_view format, std::span<const FormatArg> args) {
  std::vector<size_t> wrapped;
  std::string text = Run(format, args, &wrapped);
  std::vector<Error> causes;
  for (size_t k : wrapped) {
    // A %w argument that is not an error was printed like any other but adds no cause. Causes keep
    // the order of their verbs.
    if (args[k].type() == FormatArg::Type::kError) causes.push_back(args[k].error());
  }
  return MakeError<WrapError>(std::move(text), std::move(causes));
}

}  // namespace detail
std::string DynamicTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // The name is copied before the buffer, which __cxa_demangle allocates with malloc, is freed. If
  // demangling fails, the raw name is used, and freeing a null pointer does nothing.
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace base
