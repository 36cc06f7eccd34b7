#pragma once
// What deny and ask rules see of one command of a bash line: the program it
// runs, by its name, and that program's arguments, seen through the forms
// that run the same program under another spelling ("/bin/rm", "env rm",
// "git -C . push"), and the commands of the text a command runs as a line
// of its own ("eval 'rm x'", "sh -c 'rm x'", "trap 'rm x' EXIT").
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "permissions/shell_commands.hpp"

namespace qavo::permissions {

struct InvokedCommand {
  std::string program;           // the program's word as written, quotes removed
  bool program_expands = false;  // ... holding unquoted glob or brace characters
  // What runs is not known from the line: the program's word holds an
  // expansion ("$x", "rm${IFS}x"), a shell reads its script from standard
  // input ("bash < x", "... | sh"), xargs makes the command of its input
  // (-I), or a builtin changes what a name runs (hash -p, alias). Such a
  // command counts as naming every program.
  bool any_program = false;
  std::vector<std::string> words;  // the program's name (its directory dropped), then its arguments
  std::string text;                // the words joined by single spaces
};

// The command that `command` runs: the assignments and reserved words
// before it skipped; the wrappers builtin, command, env (with its options
// and assignments), exec, nice, nohup, time, timeout and xargs seen
// through; for git, the global options before the subcommand left out (-C
// dir, -c k=v, --git-dir=..., --no-pager, ...). Nothing when it runs no
// program.
std::optional<InvokedCommand> invoked_command(const ShellCommand& command);

// Every command that `line` runs: each command of the line (shell_commands)
// as invoked_command gives it, preceded by the commands of the text it runs
// as a line of its own: eval's words, trap's action, a shell's -c string.
// `unread` tells whether substitutions or such texts nested too deep to be
// read were left out. `targets`, when given, gets the files that the
// redirections of all these commands name.
std::vector<InvokedCommand> invoked_commands(std::string_view line, bool& unread,
                                             std::vector<std::string>* targets = nullptr);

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
