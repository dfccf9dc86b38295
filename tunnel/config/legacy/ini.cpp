/*
 * Turns INI text into an ordered list of named sections and reads typed values out of them.
 * ParseIni walks the text line by line, keeps the name of the current section and stores each key
 * through GetOrAdd, so reopening a header adds to the section already there. The first malformed
 * line ends the parse, while the typed readers check a value only when it is asked for.
 */
#include "tunnel/config/legacy/ini.h"

#include "base/cli/flag.h"
#include "base/format.h"
#include "base/strings.h"

namespace tunnel::config::legacy {

std::string IniSection::Get(std::string_view key) const {
  auto it = keys.find(key);
  return it == keys.end() ? std::string() : it->second;
}

const IniSection* IniFile::Find(std::string_view name) const {
  for (const IniSection& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// The reference points into sections_, so a later call that appends may leave it dangling; do not
// hold it across another GetOrAdd.
IniSection& IniFile::GetOrAdd(std::string_view name) {
  for (IniSection& s : sections_)
    if (s.name == name) return s;
  sections_.push_back(IniSection{std::string(name), {}});
  return sections_.back();
}

base::Result<IniFile> ParseIni(std::string_view src) {
  IniFile file;
  file.GetOrAdd(kDefaultSection);
  std::string current(kDefaultSection);
  int line_no = 0;
  for (std::string_view raw : base::Split(src, "\n")) {
    ++line_no;
    std::string_view line = base::TrimSpace(raw);
    // A UTF-8 byte order mark would otherwise become part of the first header or key.
    if (line_no == 1) line = base::TrimPrefix(line, "\xEF\xBB\xBF");
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']')
        return std::unexpected(
            base::Errorf("ini: line %d: unclosed section header: %s", line_no, line));
      // The line has at least two characters here, since a lone "[" fails the check above, so
      // size() - 2 cannot wrap.
      std::string_view name = base::TrimSpace(line.substr(1, line.size() - 2));
      if (name.empty())
        return std::unexpected(base::Errorf("ini: line %d: empty section name", line_no));
      current = std::string(name);
      file.GetOrAdd(current);
      continue;
    }
    size_t sep = line.find_first_of("=:");
    std::string_view key = line;
    std::string_view value = "true";
    if (sep != std::string_view::npos) {
      key = base::TrimSpace(line.substr(0, sep));
      value = base::TrimSpace(line.substr(sep + 1));
    }
    if (key.empty())
      return std::unexpected(base::Errorf("ini: line %d: key is empty: %s", line_no, line));
    file.GetOrAdd(current).keys.insert_or_assign(std::string(key), std::string(value));
  }
  return file;
}

base::Result<bool> ReadBool(const IniSection& s, std::string_view key, bool def) {
  auto it = s.keys.find(key);
  if (it == s.keys.end() || it->second.empty()) return def;
  std::string lower = base::ToLowerASCII(it->second);
  // These words are matched in lower case, while ParseBool gets the value as written, so its own
  // spelling rules still apply.
  if (lower == "yes" || lower == "on") return true;
  if (lower == "no" || lower == "off") return false;
  auto b = base::cli::ParseBool(it->second);
  if (!b) return std::unexpected(base::Errorf("key %s: invalid boolean %q", key, it->second));
  return *b;
}

base::Result<int64_t> ReadInt(const IniSection& s, std::string_view key, int64_t def) {
  auto it = s.keys.find(key);
  if (it == s.keys.end() || it->second.empty()) return def;
  auto n = base::ParseInt(it->second);
  if (!n) return std::unexpected(base::Errorf("key %s: invalid integer %q", key, it->second));
  return *n;
}

std::vector<std::string> ReadList(const IniSection& s, std::string_view key) {
  std::vector<std::string> out;
  auto it = s.keys.find(key);
  if (it == s.keys.end()) return out;
  for (std::string_view piece : base::Split(it->second, ",")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

}  // namespace tunnel::config::legacy
