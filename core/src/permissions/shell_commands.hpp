#pragma once
// The commands a bash line runs, each as its words with the quoting taken
// off: the commands between separators, pipes and groups, and those inside
// command and process substitutions, also within double quotes and
// here-documents. Deny and ask rules look at each of them, so a command
// they name is found however the line spells or hides it among others.
// Lenient: it never fails, and what it cannot place it keeps as word text.
#include <string>
#include <string_view>
#include <vector>

namespace qavo::permissions {

struct ShellWord {
  std::string text;  // quotes removed, escapes and $'...' decoded
  std::string raw;   // the word as written
  // Holds an unquoted "*", "?", "[" or "{": bash may turn it into other
  // words (names of files, a brace expansion) than the one read here.
  bool expands = false;
  // Holds a parameter expansion or a command substitution ("$x", "${x:-y}",
  // "$(...)", "`...`", also within double quotes): what bash passes is not
  // the text read here.
  bool substitutes = false;
};

struct ShellCommand {
  std::vector<ShellWord> words;  // redirections and their targets left out
  // The files its redirections name ("<f", ">f", "2>>f"), quotes removed;
  // a here-document's delimiter is none.
  std::vector<std::string> targets;
};

// Every command of `line` with at least one word or redirection, in the
// order they are written; a substitution's commands come before the
// command that holds it.
// `too_deep`, when given, tells whether substitutions nested too deep to be
// read (more than 32 levels) were left out.
std::vector<ShellCommand> shell_commands(std::string_view line, bool* too_deep = nullptr);

// A word, as written, that bash takes as a variable assignment when it
// comes before the command (NAME=, NAME+=, NAME[...]=).
bool is_assignment_word(std::string_view raw);
// A reserved word: written unquoted first, it makes the line a compound
// command, a pipeline or a coprocess rather than the run of a program.
bool is_reserved_word(std::string_view raw);

}  // namespace qavo::permissions
