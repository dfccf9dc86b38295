// Reference documentation for a command tree: man pages (roff) and Markdown, one file per
// visible command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cli/command.h"
#include "base/error.h"
#include "base/time.h"

namespace base::cli {

struct ManHeader {
  std::string title;    // default: the command path in upper case, words joined with "-"
  std::string section;  // default: "1"
  std::optional<Time> date;  // month and year shown; default: now
  std::string source;
  std::string manual;
};

// The man page of one command.
std::string ManPage(Command& cmd, const ManHeader& header);
// Writes one man page per visible command of the tree into the existing directory dir, named by
// the command path joined with separator and the section ("zarn-rules-create.1").
Error GenManTree(Command& root, const ManHeader& header, std::string_view dir, std::string_view separator = "-");

// The Markdown page of one command.
std::string MarkdownPage(Command& cmd);
// Writes one Markdown page per visible command into the existing directory dir, named by the
// command path joined with "_" ("zarn_rules_create.md"); pages link to each other.
Error GenMarkdownTree(Command& root, std::string_view dir);

}  // namespace base::cli
