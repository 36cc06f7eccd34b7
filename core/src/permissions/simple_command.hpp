#pragma once
// Whether a bash command line is one simple command of literal words, the
// only kind an allow rule admits: a rule that names a program must not also
// let through whatever else the line makes bash run, write or expand.
#include <string_view>

namespace qavo::permissions {

// True when bash reads `command` as one simple command whose words are
// literal text: plain characters, backslash escapes, '...' and "..." without
// expansions inside. False for anything that expands a parameter, does
// arithmetic, substitutes a command or a process, quotes with $'...' or
// $"...", redirects, separates or pipes commands, runs in the background,
// groups, opens a here-document, assigns a variable before the command, or
// starts with a reserved word; false for a quote left open, a NUL byte, and
// a line without words. Tilde, brace and pathname expansion are kept: they
// only make words from names. Conservative: a line it refuses may be
// harmless, a line it admits never does more than run its first word.
bool is_simple_command(std::string_view command);

}  // namespace qavo::permissions
