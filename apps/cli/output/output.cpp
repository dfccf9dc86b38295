/*
 * Turns results, notes and text written by others into what the user sees on the standard streams.
 * Detect supplies the writers, ResolveColor and ResolveASCII settle the look, and New binds these
 * choices to a Printer, whose methods read them on each call. Rows of text can pass through an
 * errWriter into an aligner, which holds them until flush, so nothing appears before that call.
 * JSON is built whole in memory and then handed over in a single write. A failed write of a result
 * comes back as an error, while one of a note or warning is dropped.
 */
#include "apps/cli/output/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <streambuf>

#include "apps/cli/api/redact.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/term.h"
#include "base/unicode.h"

namespace cli::output {
namespace {

// These limits count runes, not bytes. Names and previews are cut before quoting, so escapes can
// make the printed form longer; reasons are cut after cleaning.
constexpr size_t kNameLimit = 256;
constexpr size_t kPreviewLimit = 500;
constexpr size_t kReasonLimit = 256;

// An unbuffered stream buffer that hands every write to a Writer.
class writerBuf final : public std::streambuf {
 public:
  // The writer is borrowed and must outlive the stream built on it.
  explicit writerBuf(Writer* w) : w_(w) {}

 protected:
  // With no put area set, a single character put into the stream lands here. An eof argument
  // carries no character, so it succeeds without a write.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return w_->Write(std::string_view(&c, 1)) ? traits_type::eof() : ch;
  }
  // Returning 0 on failure makes the ostream set badbit, even if the writer had already passed on
  // part of the data.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return w_->Write(std::string_view(s, static_cast<size_t>(n))) ? 0 : n;
  }

 private:
  Writer* w_;
};

class writerStream final : public std::ostream {
 public:
  // buf_ is constructed after the ostream base, so the base starts with a null buffer, which sets
  // badbit. Calling rdbuf afterwards installs the buffer and clears that state; without it every
  // insertion would fail.
  explicit writerStream(Writer* w) : std::ostream(nullptr), buf_(w) { rdbuf(&buf_); }

 private:
  writerBuf buf_;
};

// The quoted form without its surrounding quotes.
std::string unquote(std::string q) { return q.size() >= 2 ? q.substr(1, q.size() - 2) : q; }

}  // namespace

bool ValidFormat(std::string_view format) { return format == kFormatText || format == kFormatJSON; }

// Empty data makes no system call and succeeds. After an error, the bytes accepted by earlier
// rounds stay written.
base::Error FDWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::MakePathError("write", name_, errno);
    }
    // A short write leaves a tail: if 3 of 10 bytes went out, the next round offers the remaining
    // 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error OStreamWriter::Write(std::string_view data) {
  if (os_ == nullptr || !*os_) return base::NewError("write: stream is in a failed state");
  os_->write(data.data(), static_cast<std::streamsize>(data.size()));
  // Flushing here brings a failure hidden by the stream's own buffer out in this call rather than
  // in a later one.
  os_->flush();
  if (!*os_) return base::NewError("write: stream is in a failed state");
  return {};
}

std::unique_ptr<std::ostream> NewOStream(Writer* w) { return std::make_unique<writerStream>(w); }

Streams Detect() {
  // Function-local statics, so the pointers in every returned Streams stay valid after the call
  // and refer to the same two writers.
  static FDWriter out(STDOUT_FILENO, "/dev/stdout");
  static FDWriter err(STDERR_FILENO, "/dev/stderr");
  Streams s;
  s.In = &std::cin;
  s.Out = &out;
  s.Err = &err;
  s.InIsTTY = base::term::IsTerminal(STDIN_FILENO);
  s.OutIsTTY = base::term::IsTerminal(STDOUT_FILENO);
  s.ErrIsTTY = base::term::IsTerminal(STDERR_FILENO);
  return s;
}

// The explicit modes return before the environment is read, so "always" wins over NO_COLOR.
bool ResolveColor(std::string_view mode, bool is_tty, const base::env::Env* env) {
  if (mode == "never") return false;
  if (mode == "always") return true;
  bool no_color = env != nullptr && env->Lookup("NO_COLOR").has_value();
  return is_tty && !no_color;
}

bool ResolveASCII(const base::env::Env* env) {
  if (env == nullptr) return false;
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::optional<std::string> v = base::env::LookupNonEmpty(*env, name);
    if (!v) continue;
    std::string lower = base::ToLowerASCII(*v);
    // Only the first non-empty variable is judged: LC_ALL=C gives true even when LANG is
    // en_US.UTF-8.
    return lower.find("utf-8") == std::string::npos && lower.find("utf8") == std::string::npos;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// aligner and errWriter

base::Error aligner::Write(std::string_view data) {
  buf_.append(data);
  return {};
}

// Works in three passes: split the block into cells, measure the columns, then write the padded
// lines.
base::Error aligner::flush() {
  // The buffer is emptied before any write, so a failed flush leaves nothing behind to be repeated
  // by the next. The cells below are views into block, which must stay unchanged until the end.
  std::string block = std::move(buf_);
  buf_.clear();
  if (block.empty()) return {};
  // The last newline is taken off before splitting, as it would otherwise add an empty line, and
  // is put back when the last line is written.
  bool finalNewline = block.back() == '\n';
  std::vector<std::vector<std::string_view>> lines;
  for (std::string_view line : base::Split(finalNewline ? std::string_view(block).substr(0, block.size() - 1)
                                                        : std::string_view(block),
                                           "\n")) {
    lines.push_back(base::Split(line, "\t"));
  }
  // widths[i][c]: the padded width of cell c of line i; a cell is padded when a tab ends it.
  std::vector<std::vector<size_t>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].assign(lines[i].size(), 0);
  // Finds each run of consecutive lines whose cell col is ended by a tab, gives the run one width,
  // then measures the next column inside that run only. For "CRID, STATUS" above "abc, active, x",
  // column 0 spans both lines and gets 4 + 2 = 6, while column 1 is padded only in the second line
  // and gets 6 + 2 = 8.
  std::function<void(size_t, size_t, size_t)> measure = [&](size_t from, size_t to, size_t col) {
    size_t i = from;
    while (i < to) {
      // Here cell col is the line's last or does not exist, so the line breaks the run and lines
      // on either side of it are not aligned with each other.
      if (lines[i].size() <= col + 1) {
        ++i;
        continue;
      }
      size_t start = i, width = 0;
      for (; i < to && lines[i].size() > col + 1; ++i) {
        width = std::max(width, base::unicode::RuneCount(lines[i][col]));
      }
      for (size_t j = start; j < i; ++j) widths[j][col] = width + 2;
      measure(start, i, col + 1);
    }
  };
  measure(0, lines.size(), 0);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string out;
    for (size_t c = 0; c < lines[i].size(); ++c) {
      out.append(lines[i][c]);
      if (c + 1 < lines[i].size()) {
        // The width is at least this cell's rune count plus 2, so the unsigned subtraction cannot
        // wrap.
        out.append(widths[i][c] - base::unicode::RuneCount(lines[i][c]), ' ');
      }
    }
    if (i + 1 < lines.size() || finalNewline) out.push_back('\n');
    // One write per line, so a failure stops before any later line is attempted.
    if (base::Error err = dst_->Write(out)) return err;
  }
  return {};
}

// Without a writer the text is dropped and no error is recorded. Over an aligner a write only
// buffers, so failures of the real destination first show in flush.
void errWriter::write(std::string_view s) {
  if (err_ || w_ == nullptr) return;
  err_ = w_->Write(s);
}

base::Error errWriter::flush() {
  if (!err_ && aligner_ != nullptr) err_ = aligner_->flush();
  return err_;
}

// ---------------------------------------------------------------------------------------------
// JSON

std::string escapedJSONString::JSON() const {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u4 = [](std::string& out, unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
  };
  std::string out = "\"";
  std::string_view s = value;
  while (!s.empty()) {
    base::unicode::Decoded d = base::unicode::DecodeRune(s);
    std::string_view raw = s.substr(0, d.size);
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == base::unicode::kRuneError || !base::unicode::IsPrint(r)) {
      if (r > 0xFFFF) {
        base::unicode::SurrogatePair p = base::unicode::EncodeSurrogates(r);
        u4(out, p.high);
        u4(out, p.low);
      } else {
        u4(out, static_cast<unsigned>(r));
      }
    } else {
      out.append(raw);
    }
  }
  out.push_back('"');
  return out;
}

// Handed over raw because the literal is already quoted and escaped; writing it as an ordinary
// string would escape its backslashes again.
void escapedJSONString::WriteTo(base::json::Writer& w) const { w.Raw(JSON(), base::json::RawForm::kCompact); }

base::Error Printer::writeJSON(const std::function<void(base::json::Writer&)>& value) const {
  return writeJSONWith(value, true);
}

base::Error Printer::writeJSONWith(const std::function<void(base::json::Writer&)>& value, bool escapeHTML) const {
  base::json::Writer w({.indent = true, .escape_html = escapeHTML, .final_newline = true});
  value(w);
  // If the document cannot be finished, its error is returned and nothing reaches the output.
  base::Result<std::string> doc = w.Finish();
  if (!doc) return doc.error();
  if (out == nullptr) return base::NewError("write: no standard output");
  return out->Write(*doc);
}

base::Error Printer::RequestEnvelope(int64_t status, const std::map<std::string, std::string>& headers,
                                     std::string_view body) const {
  return writeJSONWith(
      [&](base::json::Writer& w) {
        w.BeginObject();
        w.Member("status", status);
        w.Member("headers", headers);
        w.Key("body");
        // Empty raw text is not a JSON value, so an empty body is written as null.
        if (body.empty()) {
          w.Null();
        } else {
          w.Raw(body);
        }
        w.EndObject();
      },
      false);
}

// ---------------------------------------------------------------------------------------------
// Notes, warnings and styles

void Printer::warn(const std::string& text) const {
  if (err == nullptr) return;
  std::string label = color ? "\x1b[33mWarning:\x1b[0m" : "Warning:";
  (void)err->Write(label + " " + api::Redact(text) + "\n");
}

void Printer::note(const std::string& text) const {
  if (err == nullptr) return;
  (void)err->Write(dim(api::Redact(text)) + "\n");
}

// ESC[0m ends every style at once, so text that already carries a reset loses the outer style from
// that point on.
std::string Printer::style(std::string_view code, std::string_view text) const {
  if (!color || text.empty()) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string Printer::unverifiedLabel() const {
  return color ? "\x1b[1m\x1b[33mUNVERIFIED\x1b[0m" : "UNVERIFIED";
}

std::string Printer::errorLabel() const { return color ? "\x1b[31m\x1b[1mError:\x1b[0m" : "Error:"; }

// ---------------------------------------------------------------------------------------------
// Times and durations

base::Time Printer::nowTime() const { return now ? now() : base::RealClock().Now(); }

// Rounds down to the largest whole unit: 119 minutes gives "1h" and 47 hours "1d". Units are
// tested from large to small, and a negative duration would come out in seconds, so the callers
// here rule it out first.
std::string Printer::formatDuration(base::Duration d) {
  constexpr base::Duration kDay = base::kHour * 24;
  if (d >= kDay) return std::to_string(d / kDay) + "d";
  if (d >= base::kHour) return std::to_string(d / base::kHour) + "h";
  if (d < base::kMinute) return std::to_string(d / base::kSecond) + "s";
  return std::to_string(d / base::kMinute) + "m";
}

// A time in the future gives a negative age and so also reads "just now".
std::string Printer::relativeTime(base::Time t) const {
  base::Duration ago = nowTime().Sub(t);
  if (ago >= base::kMinute) return formatDuration(ago) + " ago";
  return "just now";
}

// The exact moment of expiry already counts as expired. With 90 minutes left the bracket says "in
// 1h".
std::string Printer::formatExpiry(base::Time t) const {
  base::Duration left = t.Sub(nowTime());
  if (left <= base::Duration()) return "expired";
  return t.FormatRFC3339() + " (in " + formatDuration(left) + ")";
}

std::string Printer::expiresIn(base::Time t) const {
  base::Duration left = t.Sub(nowTime());
  if (left > base::Duration()) return "in " + formatDuration(left);
  return "expired";
}

std::string Printer::listExpires(const std::optional<base::Time>& t) const {
  if (!t) return "never";
  return expiresIn(*t);
}

// Keeps what stands before the 'T' of the RFC 3339 text, so 2023-11-12T20:13:20Z becomes
// 2023-11-12.
std::string Printer::createdDate(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return "";
  std::string s = t->FormatRFC3339();
  return s.substr(0, s.find('T'));
}

std::string Printer::createdText(const std::optional<base::Time>& t) const {
  std::string date = createdDate(t);
  if (date.empty()) return "";
  // A non-empty date means that t holds a value, so it can be dereferenced.
  return date + " (" + relativeTime(*t) + ")";
}

// ---------------------------------------------------------------------------------------------
// Quoting

Printer::Quoted Printer::quotedPublisherName(std::string_view name) const {
  std::string_view cut = base::unicode::TruncateRunes(name, kNameLimit);
  return {ascii ? base::QuoteToASCII(cut) : base::Quote(cut), cut.size() < name.size()};
}

// The ellipsis stands outside the closing quote, which tells it apart from dots in the name
// itself.
std::string Printer::publisherName(std::string_view name) const {
  Quoted q = quotedPublisherName(name);
  return q.cut ? q.text + ellipsis() : q.text;
}

std::string Printer::escapedPublisherName(std::string_view name) const {
  Quoted q = quotedPublisherName(name);
  std::string bare = unquote(q.text);
  return q.cut ? bare + ellipsis() : bare;
}

std::string Printer::previewText(std::string_view text) const {
  std::string_view cut = base::unicode::TruncateRunes(text, kPreviewLimit);
  std::string q = ascii ? base::QuoteToASCII(cut) : base::Quote(cut);
  return cut.size() < text.size() ? q + ellipsis() : q;
}

// Static, so it ignores the ascii setting and escapes non-ASCII runes in every case. Quotes inside
// the text keep their backslash.
std::string Printer::consumerTerminalText(std::string_view text) { return unquote(base::QuoteToASCII(text)); }

// White space is only remembered when met and written as one space before the next visible rune.
// That joins runs and drops leading and trailing space in one pass.
std::string cleanServiceReason(std::string_view reason, std::string_view ellipsis) {
  std::string spaced;
  bool pendingSpace = false;
  // Each run of invalid bytes becomes one U+FFFD first.
  std::string valid = base::unicode::ToValidUTF8(reason);
  std::string_view s = valid;
  while (!s.empty()) {
    base::unicode::Decoded d = base::unicode::DecodeRune(s);
    std::string_view raw = s.substr(0, d.size);
    s.remove_prefix(d.size);
    if (base::unicode::IsSpace(d.rune)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !spaced.empty()) spaced.push_back(' ');
    pendingSpace = false;
    // An ESC is replaced here, so a terminal sequence such as ESC[2J is left as the plain
    // characters "[2J" after a U+FFFD.
    if (!base::unicode::IsPrint(d.rune)) {
      spaced.append(base::unicode::kReplacement);
    } else {
      spaced.append(raw);
    }
  }
  // The cut counts cleaned runes, so collapsed white space does not use up the limit.
  std::string_view cut = base::unicode::TruncateRunes(spaced, kReasonLimit);
  if (cut.size() < spaced.size()) return std::string(cut) + std::string(ellipsis);
  return spaced;
}

std::string Printer::ServiceReason(std::string_view reason) const { return cleanServiceReason(reason, ellipsis()); }

// ---------------------------------------------------------------------------------------------
// Publisher status

std::pair<std::string, std::string> Printer::publisherParts(std::string_view name) const {
  if (name.empty()) return {"no name provided", "not confirmed by Ombrix"};
  return {publisherName(name), "self-declared name, not confirmed by Ombrix"};
}

std::string Printer::publisherStatus(std::string_view name, bool verified) const {
  auto [display, note] = publisherParts(name);
  if (verified) return base::Sprintf("%s %s %s", display, dash(), green("verified by Ombrix"));
  return base::Sprintf("%s %s %s (%s)", display, dash(), unverifiedLabel(), note);
}

// The writers are borrowed from streams and must outlive the printer. TermsNotice stays empty
// until the caller sets it.
Printer New(const Streams& streams, const Format& format, bool color, bool ascii, bool quiet,
            std::function<base::Time()> now) {
  Printer p;
  p.out = streams.Out;
  p.err = streams.Err;
  p.outTTY = streams.OutIsTTY;
  p.format = format;
  p.color = color;
  p.ascii = ascii;
  p.quiet = quiet;
  p.now = now ? std::move(now) : [] { return base::RealClock().Now(); };
  return p;
}

}  // namespace cli::output
