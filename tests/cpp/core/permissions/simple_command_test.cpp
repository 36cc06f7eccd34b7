// Allow rules for bash admit one simple command of literal words. Every row
// of the two tables below is also run by the real bash, in a directory
// holding one file, with a bare environment, so the table cannot claim what bash
// does not do: each refused row makes bash leave a file behind or print
// something other than its words read literally (it runs a second command,
// writes a file or expands), and each admitted row prints exactly what the
// table says and leaves nothing.
#include "permissions/simple_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permissions/permission_policy.hpp"
#include "real_bash.hpp"

namespace qavo::permissions {
namespace {

using testing::BashRun;
using testing::run_bash;

json::Value command_args(const std::string& c) { return json::Value{{"command", c}}; }

struct ShellRow {
  const char* rule;
  std::string command;
  // Refused rows: what the words print when read literally and the first
  // one run. Admitted rows: what bash prints.
  std::string printed;
};

TEST(SimpleCommand, AllowRulesRefuseWhatMakesBashDoMore) {
  const std::vector<ShellRow> refused = {
      // $'...' decodes to a quote that the line's later quote pairs with, so
      // the ";" between them is live and the comment swallows the rest.
      {"Bash(ls:*)", "ls $'\\'' ; touch pwned #'", ""},
      {"Bash(echo:*)", "echo $'a\\x20b'", "$a\\x20b"},  // ANSI-C decoding: prints "a b"
      {"Bash(echo:*)", "echo $\"a\"", "$a"},            // locale translation: prints "a"
      // Parameters and arithmetic, bare and in double quotes; ${x@P} and an
      // arithmetic offset evaluate the substitution the variable holds.
      {"Bash(echo:*)", "echo $QAVO_NAME", "$QAVO_NAME"},
      {"Bash(echo:*)", "echo \"${QAVO_NAME}\"", "${QAVO_NAME}"},
      {"Bash(echo:*)", "echo ${QAVO_CODE@P}", "${QAVO_CODE@P}"},
      {"Bash(echo:*)", "echo ${PATH:QAVO_INDEX}", "${PATH:QAVO_INDEX}"},
      {"Bash(echo:*)", "echo $((6*7))", "$((6*7))"},
      {"Bash(echo:*)", "echo $[6*7]", "$[6*7]"},
      // Command and process substitution.
      {"Bash(echo:*)", "echo $(touch pwned)", "$(touch pwned)"},
      {"Bash(echo:*)", "echo `touch pwned`", "`touch pwned`"},
      {"Bash(echo:*)", "echo \"$(touch pwned)\"", "$(touch pwned)"},
      {"Bash(echo:*)", "echo \"`touch pwned`\"", "`touch pwned`"},
      {"Bash(cat:*)", "cat <(touch pwned)", ""},
      {"Bash(ls:*)", "ls >(touch pwned)", ""},
      // Redirections, here-strings and here-documents.
      {"Bash(ls:*)", "ls >pwned", ""},
      {"Bash(ls:*)", "ls 2>pwned", ""},
      {"Bash(ls:*)", "ls >&pwned", ""},
      {"Bash(ls:*)", "ls &>pwned", ""},
      {"Bash(ls:*)", "ls >>pwned", ""},
      {"Bash(ls:*)", "ls >|pwned", ""},
      {"Bash(cat:*)", "cat </proc/version", ""},
      {"Bash(cat:*)", "cat <<<pwned", ""},
      {"Bash(cat:*)", "cat <<x\npwned\nx", ""},
      // Separators, pipes and the background.
      {"Bash(ls:*)", "ls; touch pwned", ""},
      {"Bash(ls:*)", "ls && touch pwned", ""},
      {"Bash(ls:*)", "ls nosuch || touch pwned", ""},
      {"Bash(ls:*)", "ls | touch pwned", ""},
      {"Bash(ls:*)", "ls |& touch pwned", ""},
      {"Bash(ls:*)", "ls & touch pwned", ""},
      {"Bash(ls:*)", "ls\ntouch pwned", ""},
      {"Bash(ls:*)", "ls \\\n; touch pwned", ""},  // a line continuation ends no command
      // Grouping, reserved words and assignments before the command: read
      // literally, "(touch", "!", "[[" and "X=1" name no program.
      {"Bash(**)", "(touch pwned)", ""},
      {"Bash(**)", "! touch pwned", ""},
      {"Bash(**)", "[[ 'a[$(touch pwned)]' -eq 0 ]]", ""},  // quoted, yet evaluated as arithmetic
      {"Bash(**)", "X=1 touch pwned", ""},
      {"Bash(ls:*)", "ls\\\nX=1 touch pwned", ""},  // the continuation joins "lsX=1", an assignment
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(PermissionPolicy().allow_all({r.rule}).check("bash", command_args(r.command)),
              PermissionDecision::Ask)
        << r.rule;
    const BashRun ran = run_bash(r.command);
    EXPECT_TRUE(ran.left_files || ran.out != r.printed) << "bash did no more than run: " << ran.out;
  }

  const std::vector<ShellRow> admitted = {
      {"Bash(echo:*)", "echo 'a; touch pwned && b | c > d'", "a; touch pwned && b | c > d"},
      {"Bash(echo:*)", "echo \"a; touch pwned > d\"", "a; touch pwned > d"},
      {"Bash(echo:*)", "echo '$(touch pwned) `touch pwned` ${QAVO_NAME} $'\\'",
       "$(touch pwned) `touch pwned` ${QAVO_NAME} $'"},
      {"Bash(echo:*)", "echo \"a \\\" ; touch pwned\"", "a \" ; touch pwned"},
      {"Bash(echo:*)", "echo a\\;touch\\ pwned \\>x \\&", "a;touch pwned >x &"},
      {"Bash(echo:*)", "echo \\$QAVO_NAME \"\\$QAVO_NAME\" \\`x\\`", "$QAVO_NAME $QAVO_NAME `x`"},
      {"Bash(echo:*)", "echo x\\\ny", "xy"},  // a line continuation inside a word
      {"Bash(echo:*)", "echo \"a\nb\" 'c\nd'", "a\nb c\nd"},
      {"Bash(echo:*)", "echo X=1 a=b", "X=1 a=b"},  // assignments only before the command
      {"Bash(echo:*)", "echo \"a'b\" 'c\"d' \\'", "a'b c\"d '"},
      {"Bash(echo:*)", "echo {a,b} *.none", "a b *.none"},  // brace and pathname expansion make words
      {"Bash(echo:*)", "echo \t  a#b  ", "a#b"},
      {"Bash(echo:*)", "echo a # b", "a"},  // bash runs less than was checked
  };
  for (const auto& r : admitted) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(PermissionPolicy().allow_all({r.rule}).check("bash", command_args(r.command)),
              PermissionDecision::Allow)
        << r.rule;
    const BashRun ran = run_bash(r.command);
    EXPECT_FALSE(ran.left_files);
    EXPECT_EQ(ran.out, r.printed);
  }
}

// Refused though bash would do no more than run one command (or, with a
// quote left open, nothing): a "$" anywhere outside single quotes, any
// redirection, a NUL byte, no words at all.
TEST(SimpleCommand, RefusesConservatively) {
  const std::vector<std::string> refused = {"ls 2>&1",
                                            "echo \"$'a'\"",
                                            "echo $",
                                            "echo \"$\"",
                                            "echo 'open",
                                            "echo \"open",
                                            "echo a # it's",
                                            "echo \"a\\\"",
                                            "",
                                            " \t ",
                                            std::string("echo a\0b", 8)};
  for (const auto& line : refused) EXPECT_FALSE(is_simple_command(line)) << line;
  // Not assignments nor reserved words: a quoted or later "time", a name
  // that starts with a digit, "=" first.
  for (const char* line : {"ls", "ls \\", "\\ls", "'time' ls", "ls time", "=x", "1X=2 ls"})
    EXPECT_TRUE(is_simple_command(line)) << line;
}

}  // namespace
}  // namespace qavo::permissions
