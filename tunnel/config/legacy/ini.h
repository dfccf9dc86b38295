// The INI reader of the legacy configuration format.
//
// "[name]" starts a section; "key = value" or "key: value" is split at the first separator;
// "#" and ";" start a comment only at the start of a line; values are trimmed and taken as
// written (no quotes, no continuation lines); a key alone reads as "true". Keys before any
// header go in the section "DEFAULT", which other sections do not inherit. A repeated key or
// section: the last value wins and the sections merge. Names are case-sensitive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tunnel::config::legacy {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

struct IniSection {
  std::string name;
  std::map<std::string, std::string, std::less<>> keys;

  bool Has(std::string_view key) const { return keys.find(key) != keys.end(); }
  // The value, "" when absent.
  std::string Get(std::string_view key) const;
};

class IniFile {
 public:
  // Sections in the order they first appear ("DEFAULT" first).
  const std::vector<IniSection>& Sections() const { return sections_; }
  const IniSection* Find(std::string_view name) const;
  // The section of that name, added at the end when it does not exist.
  IniSection& GetOrAdd(std::string_view name);

 private:
  std::vector<IniSection> sections_;
};

// Reads src. A header without its "]" or a line that starts with a separator fails with
// "ini: line N: ...".
base::Result<IniFile> ParseIni(std::string_view src);

// Typed reads of a section's values: an absent or empty value gives the default, a bad value
// fails naming its key.
// Booleans: 1 t T TRUE true True yes on (any case for the last two) and their opposites.
base::Result<bool> ReadBool(const IniSection& s, std::string_view key, bool def);
base::Result<int64_t> ReadInt(const IniSection& s, std::string_view key, int64_t def);
// Comma-separated, each item trimmed, empty items dropped.
std::vector<std::string> ReadList(const IniSection& s, std::string_view key);

}  // namespace tunnel::config::legacy
