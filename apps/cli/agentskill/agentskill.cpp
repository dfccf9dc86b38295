/*
 * Looks through a fixed list of folders below the home directory for a saved skill file that
 * declares no usable version, and builds the shell command that replaces it. For each folder the
 * search checks the file type, opens the file, reads a bounded prefix and hands the text to a
 * small line scanner. The scanner understands just enough front matter to find one number and is
 * no general YAML parser. A result of 0 means "no usable version", and it is this value that marks
 * a file as outdated. Nothing is kept between calls.
 */
#include "apps/cli/agentskill/agentskill.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/fs.h"

namespace cli::agentskill {
namespace {

// The assistants' folders below the home directory, in the order they are checked.
constexpr std::string_view kFolders[] = {
    ".claude", ".agents", ".codex", ".gemini", ".cursor", ".copilot", ".config/opencode",
};
constexpr std::string_view kSkillPath = "skills/zarn/SKILL.md";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Used for the "---" fences, which may have trailing blanks but no leading ones.
std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text before a comment (a blank or tab followed by "#"), trimmed.
std::string_view stripComment(std::string_view s) {
  // "3 # x" gives "3", but "3#x" stays whole and is later refused as a number. Writing the bound
  // as i + 1 keeps an empty string from wrapping around.
  for (size_t i = 0; i + 1 < s.size(); i++) {
    if (isBlank(s[i]) && s[i + 1] == '#') return trim(s.substr(0, i));
  }
  return trim(s);
}

int64_t wholeNumber(std::string_view s) {
  // Removes one matching pair of quotes. The length check keeps a lone quote character from being
  // taken as both ends of a pair.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    // Refuses signs too, since from_chars would accept "-3".
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for int64_t, such as twenty nines, ends here as 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Returns at least one line, even for empty text, so callers may read lines[0]. The lines are
// views into s and must not outlive it.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// The Windows shell's quoting of a path: double quotes unless the path holds a character they
// would expand, else single quotes with each single quote doubled.
std::string windowsQuote(const std::string& path) {
  if (path.find_first_of("$`%") == std::string::npos) return "\"" + path + "\"";
  std::string out = "'";
  for (char c : path) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string_view SkillFileAddress() { return "https://zarn.dev/skills/zarn/SKILL.md"; }

int64_t Version(std::string_view data) {
  // The cut comes first, so a byte-order mark counts towards kMaxRead.
  if (data.size() > kMaxRead) data = data.substr(0, kMaxRead);
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    // Drops a carriage return only in front of a newline; a lone one stays in the text.
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text += data[i];
  }
  std::vector<std::string_view> lines = splitLines(text);
  if (trimRightBlanks(lines[0]) != "---") return 0;

  bool inMetadata = false;
  bool haveReference = false;
  std::string_view reference;
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    // The closing fence ends the search, so look-alike keys in the body are not seen. Without a
    // closing fence, the scan runs to the end of the text.
    if (trimRightBlanks(line) == "---") return 0;
    std::string_view trimmed = trim(line);
    // Skipped lines leave the block's indentation unset, and past this point the line is not
    // empty, so front() is valid.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // An unindented line closes the current block and opens a new one only if it is "metadata:"
    // with nothing but a comment after it.
    if (!isBlank(line.front())) {
      inMetadata = stripComment(line) == "metadata:";
      haveReference = false;
      continue;
    }
    if (!inMetadata) continue;
    size_t n = 0;
    while (n < line.size() && isBlank(line[n])) n++;
    std::string_view indent = line.substr(0, n);
    // The block's first entry fixes the indentation for its direct keys.
    if (!haveReference) {
      reference = indent;
      haveReference = true;
    }
    std::string_view rest = line.substr(n);
    // The indentation must match character for character: deeper keys belong to a nested value,
    // and a tab does not equal two spaces.
    if (indent != reference || !rest.starts_with("version:")) continue;
    std::string_view value = rest.substr(8);
    // The colon needs a blank or the line's end after it, so "version:3" is no version key.
    if (!value.empty() && !isBlank(value.front())) continue;
    // The first version key decides, even when its value is empty and a later one would be usable.
    return wholeNumber(stripComment(value));
  }
  return 0;
}

// Starts at the descriptor's current position and leaves closing to the caller. The loop is needed
// because read may return fewer bytes than asked for.
base::Result<int64_t> ReadVersion(int fd) {
  std::string data(kMaxRead, '\0');
  size_t got = 0;
  while (got < kMaxRead) {
    ssize_t n = ::read(fd, data.data() + got, kMaxRead - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::MakeSyscallError("read", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return Version(data);
}

Outdated FindOutdated(const std::string& home, std::string_view osName) {
  // An empty home would otherwise turn into paths below the root directory.
  if (home.empty()) return {};
  for (std::string_view folder : kFolders) {
    std::string relative = joinPath(folder, kSkillPath);
    std::string full = joinPath(home, relative);
    base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, full, base::fs::Follow::kYes);
    // Links are followed, so a link to a regular file counts, while a dangling link or a directory
    // is passed over.
    if (!st || !S_ISREG(st->st_mode)) continue;
    // The file may change after the check above; O_NONBLOCK keeps the open from waiting for a
    // writer if a FIFO now stands there.
    base::Result<base::fs::Fd> fd =
        base::fs::OpenAt(base::fs::kCwd, full, O_RDONLY | O_NONBLOCK, 0, base::fs::Follow::kYes);
    if (!fd) continue;
    base::Result<int64_t> version = ReadVersion(fd->Get());
    // Any positive version counts as current, and a read error skips the folder.
    if (!version || *version > 0) continue;

    Outdated out;
    out.found = true;
    if (osName == "windows") {
      out.displayPath = full;
      out.command = "curl.exe -fsSL " + std::string(SkillFileAddress()) + " -o " + windowsQuote(full);
    } else {
      // The tilde stays unquoted for the shell to expand; the rest is made of fixed names that
      // need no quoting.
      out.displayPath = "~/" + relative;
      std::string dir = out.displayPath.substr(0, out.displayPath.rfind('/'));
      out.command = "mkdir -p " + dir + " && curl -fsSL " + std::string(SkillFileAddress()) + " -o " + out.displayPath;
    }
    return out;
  }
  return {};
}

}  // namespace cli::agentskill
