// Shell completion scripts for a command tree.
//
// Every script asks the program itself for candidates: it runs the program with the hidden
// "__complete" command (or "__completeNoDesc") followed by the words typed so far, the last one
// being the word under completion (empty after a blank). The program prints one candidate per
// line ("value" or "value<TAB>description"), then a line ":N" with the directive bits of
// ShellCompDirective (flag.h). Command::Execute adds the hidden commands when they are called.
#pragma once

#include <string>

#include "base/cli/command.h"

namespace base::cli {

// The hidden request commands.
inline constexpr std::string_view kCompleteCmd = "__complete";
inline constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";

// Scripts for the root's name. With descriptions, candidates are shown with their help text.
std::string BashCompletion(const Command& root, bool descriptions = true);
std::string ZshCompletion(const Command& root, bool descriptions = true);
std::string FishCompletion(const Command& root, bool descriptions = true);
std::string PowerShellCompletion(const Command& root, bool descriptions = true);

// Names of the directive bits ("ShellCompDirectiveNoFileComp, ShellCompDirectiveNoSpace").
std::string DirectiveString(unsigned directive);

}  // namespace base::cli
