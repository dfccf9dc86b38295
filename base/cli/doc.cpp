/*
 * Renders commands as roff or Markdown text and writes one file per page. The tree writers go
 * depth first: a command's children are written before its own page, and the first error ends the
 * walk with the files already written left in place. Both formats use the same tests for which
 * commands are documented and which flags are visible, so links and headings follow what is really
 * emitted. Page builders add the default help flag to the command before they collect its flags,
 * which is why they take it non-const.
 */
#include "base/cli/doc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "base/unicode.h"

namespace base::cli {

namespace {

// Makes one pass over the input, so a replacement that contains the replaced character is not
// expanded again.
std::string Replace(std::string s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

// Changes ASCII letters only, so the bytes of UTF-8 characters pass through and the locale has no
// influence.
std::string ToUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Commands that get a page of their own.
bool Documented(const Command& c) { return c.IsAvailableCommand() && !c.IsAdditionalHelpTopicCommand(); }

// Must accept the same parent and children that the page builders list, or a SEE ALSO heading
// could appear with nothing under it.
bool HasSeeAlso(const Command& cmd) {
  if (cmd.HasParent()) return true;
  for (const Command* c : cmd.Commands()) {
    if (Documented(*c)) return true;
  }
  return false;
}

// "Jan 2006".
std::string MonthYear(Time t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Works in UTC. floor rounds towards the past, so one second before the epoch falls on 31
  // December 1969 and gives "Dec 1969".
  year_month_day ymd{floor<days>(sys_seconds{seconds{t.Unix()}})};
  return Sprintf("%s %d", kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
}

// Text for roff: escapes and non-ASCII characters as named glyphs, so that groff reads it
// the same way whatever its input encoding.
std::string RoffEscape(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [rune, size] = unicode::DecodeRune(s);
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-') {
        out += "\\-";
      } else if (c == '\t') {
        out += ' ';
      } else if (c >= 0x20 && c != 0x7f) {
        // Other control characters, newline included, are dropped; callers split text into lines
        // first.
        out += static_cast<char>(c);
      }
    } else {
      // For example, U+00E9 becomes \[u00E9].
      out += Sprintf("\\[u%04X]", static_cast<unsigned>(rune));
    }
    // Advances by at least one byte, so the loop ends even if the decoder reports size 0.
    s.remove_prefix(size == 0 ? 1 : size);
  }
  return out;
}

// Lines of text as roff input lines: a control character at the start is neutralised.
std::string RoffLine(std::string_view line) {
  std::string out = RoffEscape(line);
  // \& prints nothing but keeps roff from reading the line as a request: ".bashrc" becomes
  // "\&.bashrc".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Prose: paragraphs separated by blank lines; other line breaks are kept.
std::string RoffText(std::string_view text) {
  // "a\nb\n\nc" becomes a, .br, b, .PP, c. A run of blank lines gives one .PP, and blank lines at
  // the start or end give none.
  std::string out;
  bool blank = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ".PP\n";
    blank = false;
    // A new paragraph already breaks the line, so .br is left out right after .PP.
    if (!out.empty() && !out.ends_with(".PP\n")) out += ".br\n";
    out += RoffLine(line) + "\n";
  }
  return out;
}

// Preformatted lines (examples).
std::string RoffVerbatim(std::string_view text) {
  // .nf turns off filling until .fi, so line breaks and blank lines stay as they are.
  std::string out = ".PP\n.RS\n.nf\n";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    out += RoffLine(line) + "\n";
  }
  return out + ".fi\n.RE\n";
}

// Escapes first and replaces quotes second; in the other order the backslash of \(dq would itself
// be escaped. Empty text still yields "", which keeps the later .TH arguments in position.
std::string Quoted(std::string_view s) { return "\"" + Replace(RoffEscape(s), '"', "\\(dq") + "\""; }

std::string RoffFlags(const std::vector<Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    if (f->Hidden()) continue;
    std::string line = f->Shorthand().empty()
                           ? "\\fB\\-\\-" + RoffEscape(f->Name()) + "\\fR"
                           : "\\fB\\-" + RoffEscape(f->Shorthand()) + "\\fR, \\fB\\-\\-" + RoffEscape(f->Name()) + "\\fR";
    std::string def = f->GetValue().Type() == "string" ? Quote(f->DefValue()) : f->DefValue();
    // Brackets mark a value that may be omitted: a flag verbose with shorthand v, default false
    // and a non-empty NoOptDefVal ends in "[=false]".
    line += f->NoOptDefVal().empty() ? "=" + RoffEscape(def) : "[=" + RoffEscape(def) + "]";
    out += ".TP\n" + line + "\n" + RoffText(UnquoteUsage(*f).second);
  }
  return out;
}

// Applies the same hidden test as RoffFlags, so an options heading always has an entry below it.
bool AnyVisible(const std::vector<Flag*>& flags) {
  for (const Flag* f : flags) {
    if (!f->Hidden()) return true;
  }
  return false;
}

// Replaces the contents of an existing file, but O_NOFOLLOW makes the open fail if the last path
// component is a symbolic link. A failed write can leave a partial file.
Error WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return MakePathError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return MakePathError("write", path, code);
    }
    // write may accept only part of the data; the loop continues with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return MakePathError("close", path, errno);
  return {};
}

// An empty dir leaves the name relative instead of turning it into a path under "/".
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  return out + std::string(name);
}

}  // namespace

std::string ManPage(Command& cmd, const ManHeader& header) {
  cmd.InitDefaultHelpFlag();
  const std::string dashed = Replace(cmd.CommandPath(), ' ', "-");
  const std::string section = header.section.empty() ? "1" : header.section;
  const std::string title = header.title.empty() ? ToUpper(dashed) : header.title;
  // The clock is read only when no date is given; a fixed date keeps repeated output identical.
  const Time date = header.date ? *header.date : RealClock().Now();
  const std::string& description = cmd.long_help.empty() ? cmd.short_help : cmd.long_help;

  std::string out = ".nh\n";
  out += ".TH " + Quoted(title) + " " + Quoted(section) + " " + Quoted(MonthYear(date)) + " " +
         Quoted(header.source) + " " + Quoted(header.manual) + "\n";
  // Indexers such as mandb expect this "name \- summary" form.
  out += ".SH NAME\n" + RoffLine(dashed) + " \\- " + RoffEscape(cmd.short_help) + "\n";
  out += ".SH SYNOPSIS\n\\fB" + RoffEscape(cmd.UseLine()) + "\\fR\n";
  out += ".SH DESCRIPTION\n" + RoffText(description);
  std::vector<Flag*> local = cmd.LocalFlags();
  if (AnyVisible(local)) out += ".SH OPTIONS\n" + RoffFlags(local);
  std::vector<Flag*> inherited = cmd.InheritedFlags();
  if (AnyVisible(inherited)) out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + RoffFlags(inherited);
  if (!cmd.example.empty()) out += ".SH EXAMPLE\n" + RoffVerbatim(cmd.example);
  if (HasSeeAlso(cmd)) {
    std::vector<std::string> refs;
    if (cmd.HasParent()) refs.push_back(Replace(cmd.Parent()->CommandPath(), ' ', "-"));
    for (const Command* c : cmd.Commands()) {
      if (Documented(*c)) refs.push_back(dashed + "-" + c->Name());
    }
    out += ".SH SEE ALSO\n";
    for (size_t i = 0; i < refs.size(); ++i) {
      out += "\\fB" + RoffEscape(refs[i]) + "\\fR(" + RoffEscape(section) + ")" + (i + 1 < refs.size() ? ",\n" : "\n");
    }
  }
  return out;
}

// The command passed in gets a page without being tested itself; only its descendants are
// filtered. Skipping a child skips its whole subtree.
Error GenManTree(Command& root, const ManHeader& header, std::string_view dir, std::string_view separator) {
  for (Command* c : root.Commands()) {
    if (!Documented(*c)) continue;
    if (Error err = GenManTree(*c, header, dir, separator)) return err;
  }
  // Same default as in ManPage, so the file suffix agrees with the section in .TH.
  const std::string section = header.section.empty() ? "1" : header.section;
  std::string name = Replace(root.CommandPath(), ' ', separator) + "." + section;
  return WriteFile(JoinPath(dir, name), ManPage(root, header));
}

std::string MarkdownPage(Command& cmd) {
  cmd.InitDefaultHelpFlag();
  const std::string name = cmd.CommandPath();
  std::string out = "## " + name + "\n\n" + cmd.short_help + "\n\n";
  if (!cmd.long_help.empty()) out += "### Synopsis\n\n" + cmd.long_help + "\n\n";
  if (cmd.Runnable()) out += "```\n" + cmd.UseLine() + "\n```\n\n";
  if (!cmd.example.empty()) out += "### Examples\n\n```\n" + cmd.example + "\n```\n\n";
  std::vector<Flag*> local = cmd.LocalFlags();
  // The closing fence is appended directly, so the flag text has to end with a newline.
  if (AnyVisible(local)) out += "### Options\n\n```\n" + FlagUsages(local) + "```\n\n";
  std::vector<Flag*> inherited = cmd.InheritedFlags();
  if (AnyVisible(inherited)) {
    out += "### Options inherited from parent commands\n\n```\n" + FlagUsages(inherited) + "```\n\n";
  }
  if (HasSeeAlso(cmd)) {
    out += "### SEE ALSO\n\n";
    if (const Command* parent = cmd.Parent()) {
      std::string pname = parent->CommandPath();
      // The target must match the file name built in GenMarkdownTree: "zarn rules" links to
      // zarn_rules.md.
      out += "* [" + pname + "](" + Replace(pname, ' ', "_") + ".md)\t - " + parent->short_help + "\n";
    }
    for (const Command* c : cmd.Commands()) {
      if (!Documented(*c)) continue;
      std::string cname = name + " " + c->Name();
      out += "* [" + cname + "](" + Replace(cname, ' ', "_") + ".md)\t - " + c->short_help + "\n";
    }
    out += "\n";
  }
  return out;
}

Error GenMarkdownTree(Command& root, std::string_view dir) {
  for (Command* c : root.Commands()) {
    if (!Documented(*c)) continue;
    if (Error err = GenMarkdownTree(*c, dir)) return err;
  }
  return WriteFile(JoinPath(dir, Replace(root.CommandPath(), ' ', "_") + ".md"), MarkdownPage(root));
}

}  // namespace base::cli
