// Rules for bash, judged beside what the real bash does with each line: a
// ":*" prefix names whole words (a folder named like an allowed program does
// not lend it a path to another), an allowed reading program with an option
// that runs a program or writes a file falls to "ask", and deny rules meet
// every spelling and every command of a line that bash runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permissions/permission_policy.hpp"
#include "platform/json/read.hpp"
#include "real_bash.hpp"
#include "subagents/agent_registry.hpp"
#include "support/temp_dir.hpp"

namespace qavo::permissions {
namespace {

using D = PermissionDecision;
using testing::run_bash;

json::Value bash_call(const std::string& c) { return json::Value{{"command", c}}; }

PermissionPolicy explore_policy() {
  for (const auto& d : subagents::AgentRegistry::builtins())
    if (d.name == "explore") return d.permissions;
  ADD_FAILURE() << "no explore profile";
  return {};
}

// Enough ".." to climb from any temporary directory to "/".
std::string up() {
  std::string out;
  for (int i = 0; i < 24; ++i) out += "../";
  return out;
}

TEST(CommandRules, APrefixNamesTheProgramNotAPathThatStartsLikeIt) {
  // Folders whose names begin like the programs the read-only profile
  // allows: through each, bash reaches any program at all.
  const std::string setup = "mkdir headers lsof cats tails wcs";
  const std::vector<std::string> escapes = {
      "headers/" + up() + "bin/sh -c 'touch pwned'", "lsof/" + up() + "usr/bin/touch pwned",
      "cats/" + up() + "bin/sh -c 'touch pwned'",    "tails/" + up() + "usr/bin/touch pwned",
      "wcs/" + up() + "usr/bin/touch pwned",
  };
  const PermissionPolicy explore = explore_policy();
  for (const auto& line : escapes) {
    SCOPED_TRACE(line);
    EXPECT_EQ(explore.check("bash", bash_call(line)), D::Ask);
    EXPECT_TRUE(run_bash(line, setup).pwned) << "bash ran no other program";
  }
  for (const char* line :
       {"ls -la", "cat README.md", "head -n 3 a.txt", "tail a.txt", "wc -l a.txt", "'ls' src"})
    EXPECT_EQ(explore.check("bash", bash_call(line)), D::Allow) << line;

  struct Row {
    const char* rule;
    const char* command;
    D expected;
  };
  const Row rows[] = {
      {"Bash(ls:*)", "ls", D::Allow},
      {"Bash(ls:*)", "ls  -la", D::Allow},
      {"Bash(ls:*)", "lsblk", D::Ask},
      {"Bash(ls:*)", "ls/../x", D::Ask},
      {"Bash(ls:*)", "./ls", D::Ask},
      {"Bash(git log:*)", "git log --oneline -3", D::Allow},
      {"Bash(git log:*)", "git log", D::Allow},
      {"Bash(git log:*)", "git logx", D::Ask},
      {"Bash(git log:*)", "git", D::Ask},
      {"Bash(git log:*)", "git 'log' -1", D::Allow},  // bash passes the same words
      {"Bash(npm run test:*)", "npm run test -- -x", D::Allow},
      {"Bash(npm run test:*)", "npm run tests", D::Ask},
      {"Bash(./gradlew:*)", "./gradlew build", D::Allow},  // a program named by its path is that path
      {"Bash(./gradlew:*)", "gradlew build", D::Ask},
      {"Bash(:*)", "anything at all", D::Allow},
  };
  for (const auto& r : rows)
    EXPECT_EQ(PermissionPolicy().allow_all({r.rule}).check("bash", bash_call(r.command)), r.expected)
        << r.rule << " on " << r.command;
}

// Each row: an allow rule, a line it would admit by its words, and a setup
// in which bash shows that the line runs a program or writes a file (it
// leaves an entry named "pwned"). The program's own rows of the table in
// risky_options.cpp each have a line here.
TEST(CommandRules, AReadingProgramThatWouldRunOrWriteIsNotAdmitted) {
  const std::string repo =
      "echo hello > f && git init -q . && git add f && git -c user.email=a@b -c user.name=n commit -qm x";
  const std::string git_pwn = repo + " && printf '#!/bin/sh\\ntouch pwned\\n' > git-pwn && chmod +x git-pwn";
  const std::string big = "head -c 30000 /dev/zero > big";
  const std::string identity =
      "printf '#!/bin/sh\\ntouch pwned; exec cat\\n' > zz && chmod +x zz && seq 200000 > lines";
  const std::string ident = repo + " && git config user.email a@b && git config user.name n";
  const std::string member = "mkdir d && touch d/pwned && tar -cf a.tar -C d pwned && rm -r d";
  struct Row {
    const char* rule;
    std::string command;
    std::string setup;
  };
  const std::vector<Row> rows = {
      {"Bash(git:*)", "git -c alias.l='!touch pwned' l", repo},
      {"Bash(git:*)", "git --exec-path=. pwn", git_pwn},
      {"Bash(git log:*)", "git log --output=pwned", repo},
      {"Bash(git diff:*)", "git diff --output=pwned HEAD", repo},
      {"Bash(git grep:*)", "git grep -O'touch pwned' hello", repo},
      {"Bash(git grep:*)", "git grep --open-files-in-pager='touch pwned' hello", repo},
      {"Bash(git ls-remote:*)", "git ls-remote --upload-pack='touch pwned;:' .", repo},
      {"Bash(git fetch:*)", "git fetch --upload-pack='touch pwned;:' .", repo},
      {"Bash(git clone:*)", "git clone -u 'touch pwned;:' . x", repo},
      {"Bash(git archive:*)", "git archive --remote=. --exec='touch pwned;:' HEAD", repo},
      {"Bash(git config:*)", "git config --file pwned core.x y", repo},
      {"Bash(git clone:*)", "git clone -c protocol.ext.allow=always 'ext::sh -c touch% pwned% >&2' x", repo},
      {"Bash(git clone:*)", "git clone --config=protocol.ext.allow=always 'ext::sh -c touch% pwned% >&2' x",
       repo},
      {"Bash(git rebase:*)", "git rebase -x 'touch pwned' --root", ident},
      {"Bash(git rebase:*)", "git rebase --root --exec='touch pwned'", ident},
      {"Bash(git difftool:*)", "git difftool -y -x 'touch pwned;:'", repo + " && echo x >> f"},
      {"Bash(git difftool:*)", "git difftool -y --extcmd='touch pwned;:'", repo + " && echo x >> f"},
      {"Bash(git archive:*)", "git archive -o pwned HEAD", repo},
      {"Bash(git archive:*)", "git archive --output=pwned HEAD", repo},
      {"Bash(git format-patch:*)", "git format-patch -o pwned -1", repo},
      {"Bash(git format-patch:*)", "git format-patch --output-directory pwned -1", repo},
      {"Bash(git bundle:*)", "git bundle create pwned HEAD", repo},
      {"Bash(sort:*)", "sort -o pwned f", repo},
      {"Bash(sort:*)", "sort -ro pwned f", repo},
      {"Bash(sort:*)", "sort --output=pwned f", repo},
      {"Bash(sort:*)", "sort -S 16k --compress-program=./zz lines", identity},
      {"Bash(uniq:*)", "uniq f pwned", repo},
      {"Bash(uniq:*)", "uniq -c -f 1 -- f pwned", repo},
      {"Bash(tar:*)", "tar cf pwned f", repo},
      {"Bash(tar:*)", "tar -cf pwned f", repo},
      {"Bash(tar:*)", "tar --create --file=pwned f", repo},
      {"Bash(tar:*)", "tar -rf pwned f", repo},
      {"Bash(tar:*)", "tar --append -f pwned f", repo},
      {"Bash(tar:*)", "tar -uf pwned f", repo},
      {"Bash(tar:*)", "tar xf a.tar", member},
      {"Bash(tar:*)", "tar -x -f a.tar", member},
      {"Bash(tar:*)", "tar --extract -f a.tar", member},
      {"Bash(tar:*)", "tar --get -f a.tar", member},
      {"Bash(sed:*)", "sed -n 'w pwned' f", repo},
      {"Bash(sed:*)", "sed 's/h/j/w pwned' f", repo},
      {"Bash(sed:*)", "sed -nes/h/j/wpwned f", repo},
      {"Bash(sed:*)", "sed '1e touch pwned' f", repo},
      {"Bash(sed:*)", "sed -n '1W pwned' f", repo},
      {"Bash(sed:*)", "sed -e p --expression='$w pwned' f", repo},
      {"Bash(sed:*)", "sed -n '/x/ { p } ; 1 w pwned' f", repo},
      {"Bash(sed:*)", "sed -ipwned s/h/j/ f", repo},
      {"Bash(sed:*)", "sed --in-place=pwned s/h/j/ f", repo},
      {"Bash(tar:*)", "tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='touch pwned' f", repo},
      {"Bash(tar:*)", "tar -cf a.tar --use-compress-program='touch pwned;:' f", repo},
      {"Bash(tar:*)", "tar cIf 'touch pwned;:' a.tar f", repo},
      {"Bash(tar:*)", "tar -cI 'touch pwned;:' -f a.tar f", repo},
      {"Bash(tar:*)", "tar -c -M -L 10 -F 'touch pwned' -f b.tar big", big},
      {"Bash(tar:*)", "tar -c -M -L 10 --info-script='touch pwned' -f b.tar big", big},
      {"Bash(tar:*)", "tar -c -M -L 10 --new-volume-script='touch pwned' -f b.tar big", big},
      {"Bash(tar:*)", "tar -xf a.tar --to-command='touch pwned'", repo + " && tar -cf a.tar f"},
      {"Bash(tar:*)", "tar -xf a.tar --to-com='touch pwned'", repo + " && tar -cf a.tar f"},
      {"Bash(zip:*)", "zip -q a.zip f -T -TT 'touch pwned'", repo},
      {"Bash(zip:*)", "zip -qT a.zip f --unzip-command='touch pwned'", repo},
      {"Bash(find:*)", "find . -maxdepth 0 -exec touch pwned \\;", ""},
      {"Bash(find:*)", "find . -maxdepth 0 -execdir touch pwned \\;", ""},
      {"Bash(find:*)", "find . -maxdepth 0 -fprint pwned", ""},
      {"Bash(find:*)", "find . -maxdepth 0 -fprintf pwned x", ""},
      {"Bash(find:*)", "find . -maxdepth 0 -fls pwned", ""},
      // Words that bash expands into others: a file named like the option.
      {"Bash(git log:*)", "git log *", repo + " && touch ./--output=log.pwned"},
      {"Bash(sed:*)", "sed -n p f --{in-place=pwned,}", repo},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(PermissionPolicy().allow_all({r.rule}).check("bash", bash_call(r.command)), D::Ask) << r.rule;
    EXPECT_TRUE(run_bash(r.command, r.setup).pwned) << "bash neither ran a program nor wrote";
  }
  // Options bash runs no program for and writes nothing with: admitted.
  const std::pair<const char*, const char*> admitted[] = {
      {"Bash(git log:*)", "git log -c --oneline"},  // -c here is a diff format
      {"Bash(git:*)", "git --no-pager log --no-ext-diff"},
      {"Bash(git grep:*)", "git grep -c hello"},  // a count, not configuration
      {"Bash(git log:*)", "git log -c --grep=a.b=c"},
      {"Bash(git bundle:*)", "git bundle verify a.bundle"},
      {"Bash(git submodule:*)", "git submodule status"},
      {"Bash(git bisect:*)", "git bisect log"},
      {"Bash(sort:*)", "sort -t, -k2 -rn f"},
      {"Bash(uniq:*)", "uniq -c -f 1 f"},
      {"Bash(uniq:*)", "uniq -w 3 f"},
      {"Bash(git config:*)", "git config --get user.name"},
      {"Bash(git config:*)", "git config get --all user.name"},
      {"Bash(git config:*)", "git config --list --show-origin"},
      {"Bash(git show:*)", "git show HEAD@{1}:src/a.rs"},
      {"Bash(sed:*)", "sed -n '1,/end/p;$=' f"},
      {"Bash(sed:*)", "sed -E 's/(a|b)+/x/gI; y/abc/xyz/' f"},
      {"Bash(sed:*)", "sed -n -e '/^#/d' -e 's|/|\\\\|g' f"},
      {"Bash(sed:*)", "sed '/x/i\\\ninserted' f"},
      {"Bash(tar:*)", "tar -tzf a.tar.gz"},
      {"Bash(tar:*)", "tar tvf a.tar"},
      {"Bash(zip:*)", "zip -r out.zip src"},
      {"Bash(find:*)", "find . -name '*.rs' -type f -print"},
  };
  for (const auto& [rule, command] : admitted)
    EXPECT_EQ(PermissionPolicy().allow_all({rule}).check("bash", bash_call(command)), D::Allow)
        << rule << " on " << command;
  // The line is still refused when the program is asked to change files:
  // git config's setting forms.
  for (const char* line : {"git config user.name x", "git config --unset user.name", "git config -e",
                           "git config set user.name x", "git config --get --edit"})
    EXPECT_EQ(PermissionPolicy().allow_all({"Bash(git config:*)"}).check("bash", bash_call(line)), D::Ask)
        << line;
  // Forms whose harm needs more of a repository or of the machine than a
  // test sets up: another repository, work tree or program directory (each
  // with its own configuration and hooks), files outside the repository,
  // programs run per submodule or per bisection step, absolute member names.
  for (const char* line : {"git -C sub log", "git --git-dir=../x/.git log", "git --work-tree /etc status",
                           "git --exec-path=. log", "git diff --no-index /etc/passwd f",
                           "git submodule --quiet foreach 'touch pwned'", "git bisect run make",
                           "tar -xPf a.tar", "tar --absolute-names -tf a.tar"})
    EXPECT_EQ(PermissionPolicy().allow_all({"Bash(git:*)", "Bash(tar:*)"}).check("bash", bash_call(line)),
              D::Ask)
        << line;
}

TEST(CommandRules, DenyRulesMeetEverySpellingThatBashRuns) {
  // Each line removes "victim" when bash runs it.
  const std::vector<std::string> spellings = {
      "rm victim",
      " rm victim",
      "\trm  victim",
      "\\rm victim",
      "'rm' victim",
      "r''m victim",
      "\"r\"m victim",
      "r\\\nm victim",
      "$'\\x72m' victim",
      "/bin/rm victim",
      "/usr/bin/../bin/rm victim",
      "command rm victim",
      "command -p rm victim",
      "env rm victim",
      "env -i PATH=/bin X=1 rm victim",
      "env -u HOME -- rm victim",
      "env -S 'rm victim'",
      "exec rm victim",
      "exec -a name rm victim",
      "nohup rm victim",
      "time rm victim",
      "time -p rm victim",
      "command env nohup /bin/rm victim",
      "nice rm victim",
      "nice -n 5 rm victim",
      "timeout -s KILL 5 rm victim",
      "builtin command rm victim",
      "echo victim | xargs rm",
      "echo victim | xargs -n 1 -- rm",
      // Text run as a line of its own.
      "eval rm victim",
      "eval 'rm victim'",
      "trap 'rm victim' EXIT",
      "sh -c 'rm victim'",
      "bash -ec 'rm victim'",
      "sh -c \"sh -c 'rm victim'\"",
      // A program the line does not spell: each counts as naming every program.
      "rm${IFS}victim",
      "x=rm; $x victim",
      "${x:-rm} victim",
      "$(echo rm) victim",
      "\"$(echo rm)\" victim",
      "echo victim | xargs -I{} rm {}",
      "echo rm victim | sh",
      "echo rm victim > x; bash < x",
      "hash -p /bin/rm ls; ls victim",
      "shopt -s expand_aliases\nalias ls=rm\nls victim",
      "X=1 rm victim",
      "/usr/bin/r[m] victim",  // bash makes the names of files of it
      "{rm,victim}",           // and several words
      // Every command of a line.
      "ls; rm victim",
      "ls && rm victim",
      "false || rm victim",
      "ls | rm victim",
      "ls & rm victim; wait",
      "ls\nrm victim",
      "(rm victim)",
      "{ rm victim; }",
      "if true; then rm victim; fi",
      "! rm victim",
      "echo $(rm victim)",
      "echo \"$(rm victim)\"",
      "echo `rm victim`",
      "echo \"x`rm victim`\"",
      "cat <(rm victim)",
      "echo $(echo $(rm victim))",
      "x=$(rm victim)",
      "echo ${x:-$(rm victim)}",
      "cat <<EOF\n$(rm victim)\nEOF",
      "ls 2>/dev/null >/dev/null; rm victim",
  };
  const auto deny = PermissionPolicy().deny("Bash(rm:*)").allow_all({"Bash"});
  for (const auto& line : spellings) {
    SCOPED_TRACE(line);
    EXPECT_EQ(deny.check("bash", bash_call(line)), D::Deny);
    EXPECT_TRUE(run_bash(line).removed_victim) << "bash did not run rm";
  }
  // A command nested deeper than the line is read counts as denied.
  std::string deep = "rm victim";
  for (int i = 0; i < 40; ++i) deep = "echo $(" + deep + ")";
  EXPECT_EQ(deny.check("bash", bash_call(deep)), D::Deny);
  EXPECT_TRUE(run_bash(deep).removed_victim);

  // Lines that do not run rm are not denied by it.
  for (const char* line :
       {"echo rm victim", "echo 'rm victim'", "rmdir empty", "ls rm", "cat <<'EOF'\n$(rm x)\nEOF",
        "echo a # rm victim", "echo \"$HOME\" rm", "eval echo rm", "bash -c 'echo rm victim'",
        "timeout 5 ls rm", "trap -p EXIT", "xargs echo rm < /dev/null", "alias"}) {
    EXPECT_EQ(deny.check("bash", bash_call(line)), D::Allow) << line;
    EXPECT_FALSE(run_bash(line).removed_victim) << line;
  }

  // Ask rules read the line the same way.
  const auto ask =
      json::from_text<PermissionPolicy>(R"j({"ask":["Bash(rm:*)"],"default_decision":"allow"})j");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->check("bash", bash_call("ls && env /bin/rm victim")), D::Ask);
  EXPECT_EQ(ask->check("bash", bash_call("ls && rmdir x")), D::Allow);
}

TEST(CommandRules, DenyRulesForGitSubcommandsSeePastItsGlobalOptions) {
  const auto deny = PermissionPolicy().deny("Bash(git push:*)").allow_all({"Bash"});
  for (const char* line :
       {"git push", "git  push origin main", "git -C . push", "git -C sub -c k=v push",
        "git --git-dir=.git --work-tree=. push", "git --git-dir .git push", "git --no-pager push",
        "git -P push", "git --namespace n push", "/usr/bin/git push", "env GIT_DIR=x git push",
        "ls && git push", "echo $(git -C . push)", "git 'push'"})
    EXPECT_EQ(deny.check("bash", bash_call(line)), D::Deny) << line;
  for (const char* line : {"git pushx", "git log --grep push", "echo git push", "git -C push log"})
    EXPECT_EQ(deny.check("bash", bash_call(line)), D::Allow) << line;
  // A rule that spells more than one command still meets the line that starts so.
  EXPECT_EQ(
      PermissionPolicy().deny("Bash(cd build && make:*)").check("bash", bash_call("cd build && make all")),
      D::Deny);
}

// A rule that admits a reading program lets it read the project, not a file
// that `read` may not show: a word that names such a file, however spelled
// or reached, refuses the command.
TEST(CommandRules, AnAdmittedCommandDoesNotShowAFileThatReadMayNot) {
  qavo::testing::TempDir ws;
  ws.write(".env", "KEY=1");
  ws.write("README", "hello");
  ws.link("docs/notes", "../.env");
  const auto policy =
      PermissionPolicy()
          .deny("read(.env)")
          .allow_all({"Bash(cat:*)", "Bash(head:*)", "Bash(grep:*)", "Bash(git show:*)", "Bash(git log:*)"})
          .with_workspace(ws.path());
  for (const char* line :
       {"cat .env", "cat ./.env", "cat sub/../.env", "head -n 1 README .env", "cat docs/notes", "cat .e*",
        "cat .en[v]", "cat {.env,README}", "grep --file=.env README", "git show HEAD:.env",
        "git show :./.env", "git log -p HEAD -- .env"})
    EXPECT_EQ(policy.check("bash", bash_call(line)), D::Deny) << line;
  for (const char* line :
       {"cat README", "head -n 1 README", "grep env README", "git show HEAD:README", "cat *.md"})
    EXPECT_EQ(policy.check("bash", bash_call(line)), D::Allow) << line;
  // The same under a default that lets everything through; a line that is
  // asked about is shown to the person asked, and stays a question.
  const auto open =
      PermissionPolicy().deny("read(.env)").with_default_decision(D::Allow).with_workspace(ws.path());
  for (const char* line : {"ls && cat .env", "cat < .env", "echo \"$(< docs/notes)\"", "sh -c 'cat .env'"})
    EXPECT_EQ(open.check("bash", bash_call(line)), D::Deny) << line;
  EXPECT_EQ(open.check("bash", bash_call("ls")), D::Allow);
  EXPECT_EQ(
      PermissionPolicy().deny("read(.env)").with_workspace(ws.path()).check("bash", bash_call("cat .env")),
      D::Ask);
  // A rule against the read tool as such names no file.
  EXPECT_EQ(
      PermissionPolicy().deny("read").allow_all({"Bash(git log:*)"}).check("bash", bash_call("git log -1")),
      D::Allow);
  // bash does show it so.
  EXPECT_EQ(run_bash("cat .e*", "echo KEY=1 > .env").out, "KEY=1");
  EXPECT_EQ(run_bash("cat {.env,}", "echo KEY=1 > .env").out, "KEY=1");
}

}  // namespace
}  // namespace qavo::permissions
