#pragma once
// What deny and ask rules see of one command of a bash line: the program it
// runs, by its name, and that program's arguments, seen through the forms
// that run the same program under another spelling ("/bin/rm", "env rm",
// "git -C . push").
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "permissions/shell_commands.hpp"

namespace qavo::permissions {

struct InvokedCommand {
  std::string program;             // the program's word as written, quotes removed
  bool program_expands = false;    // ... holding unquoted glob or brace characters
  std::vector<std::string> words;  // the program's name (its directory dropped), then its arguments
  std::string text;                // the words joined by single spaces
};

// The command that `command` runs: the assignments and reserved words
// before it skipped; the wrappers command, env (with its options and
// assignments), exec, nohup and time seen through; for git, the global
// options before the subcommand left out (-C dir, -c k=v, --git-dir=...,
// --no-pager, ...). Nothing when it runs no program.
std::optional<InvokedCommand> invoked_command(const ShellCommand& command);

// Where git's subcommand stands among `args` (the words after "git"): past
// the global options and the values of those that take one. args.size()
// when there is none.
std::size_t git_subcommand_at(std::span<const std::string> args);

// The name of a program's word: the part after its last "/".
std::string_view program_name(std::string_view word);

// Whether bash may turn `word`, a program's word with unquoted glob or brace
// characters ("/bin/r?", "{rm,x}"), into a program named `name`.
bool may_name(std::string_view word, std::string_view name);

}  // namespace qavo::permissions
