#pragma once
// The options that make a program which otherwise reads run another
// program or write a file (git -c, git log --output, sed's w command, tar
// --to-command, zip -T, find -exec, ...). An allow rule that names such a
// program does not admit a command that carries one.
#include "permissions/shell_commands.hpp"

namespace qavo::permissions {

// Whether the simple command `command` (its words as bash passes them, the
// program first) carries such an option. A word that bash may still expand
// into others (an unquoted "*", "?", "[" or "{") counts as one for these
// programs: what it turns into is not known here.
bool has_risky_option(const ShellCommand& command);

}  // namespace qavo::permissions
