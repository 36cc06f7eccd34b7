// The permission policy as decision tables: deny > allow > ask > default and
// the switch, allow rules for bash that meet a chained command, paths
// normalised against the workspace, tool-server prefixes; then the builders
// and the JSON form.
#include "permissions/permission_policy.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "permissions/decide.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "support/temp_dir.hpp"

namespace qavo::permissions {
namespace {

using D = PermissionDecision;

// A text that does not parse is reported with the parser's message, and the caller then goes on
// with a default policy, so the remaining rows of a table still run. The error is read only when
// the expectation fails, since gtest evaluates the streamed part on failure alone.
PermissionPolicy policy_from(const char* text) {
  auto policy = json::from_text<PermissionPolicy>(text);
  EXPECT_TRUE(policy) << text << "\n" << policy.error().to_string();
  return policy ? *policy : PermissionPolicy();
}

json::Value command(const char* c) { return json::Value{{"command", c}}; }
// The key under which the read and write rows give their path. The ls, grep and glob rows use
// "path" instead, so they build their arguments by hand.
json::Value file(const char* p) { return json::Value{{"file_path", p}}; }

// The arguments are a whole JSON value, so one table can mix tools whose arguments have different
// shapes.
struct Row {
  const char* tool;
  json::Value args;
  D expected;
};

// Uses EXPECT, so one wrong row does not hide those after it. The policy is printed in its JSON
// form, which leaves out the workspace: when a path row fails, look for the workspace in the test
// itself.
void expect_rows(const PermissionPolicy& policy, const std::vector<Row>& rows) {
  for (const auto& r : rows)
    EXPECT_EQ(policy.check(r.tool, r.args), r.expected)
        << json::dump(policy) << "\n  on " << r.tool << " " << json::dump(r.args);
}

TEST(PermissionPolicy, DenyThenAllowThenAskThenDefault) {
  struct Case {
    const char* policy;
    const char* tool;
    D expected;
  };
  // Where the same three lists recur, the default is chosen to differ from the expected answer, so
  // a pass cannot come from the default: read is allowed against a default of deny, bash asks
  // against deny, write is denied against allow. The ls row matches none of the lists and does
  // take its answer from the default.
  const Case cases[] = {
      {"{}", "read", D::Ask},
      {R"({"default_decision":"allow"})", "read", D::Allow},
      {R"({"default_decision":"deny"})", "read", D::Deny},
      {R"({"deny":["read"],"allow":["read"]})", "read", D::Deny},
      {R"({"allow":["read"],"deny":["read"]})", "read", D::Deny},  // whatever the order written
      {R"({"allow":["read"],"ask":["read"]})", "read", D::Allow},
      {R"({"ask":["read"],"default_decision":"allow"})", "read", D::Ask},
      {R"({"deny":["write"],"allow":["read"],"ask":["bash"],"default_decision":"deny"})", "read", D::Allow},
      {R"({"deny":["write"],"allow":["read"],"ask":["bash"],"default_decision":"deny"})", "bash", D::Ask},
      {R"({"deny":["write"],"allow":["read"],"ask":["bash"],"default_decision":"allow"})", "write", D::Deny},
      {R"({"deny":["write"],"allow":["read"],"ask":["bash"],"default_decision":"ask"})", "ls", D::Ask},
      // Disabled: everything is allowed, a matching deny rule too.
      {R"({"deny":["read"],"enabled":false})", "read", D::Allow},
      {R"({"default_decision":"deny","enabled":false})", "ls", D::Allow},
  };
  // The arguments are an empty object because these rules name a tool and nothing more; the
  // outcome must not depend on what the tool is given.
  for (const auto& c : cases)
    EXPECT_EQ(policy_from(c.policy).check(c.tool, json::Value::object()), c.expected)
        << c.policy << " on " << c.tool;
}

// What counts is how bash splits the line, not which characters occur in it. The semicolon in 'a;
// b' is quoted, so it is part of one word and the line is admitted. "$(rm x)" is quoted too, but
// bash still runs a substitution inside double quotes, so that line asks.
TEST(PermissionPolicy, AllowRulesForBashAdmitOneCommand) {
  // Two ways to write a rule, a ":*" prefix and a plain "*" wildcard; both must stop at the end of
  // the first command.
  const auto policy = PermissionPolicy().allow_all({"Bash(git status:*)", "Bash(npm run *)"});
  expect_rows(policy, {
                          {"bash", command("git status"), D::Allow},
                          {"bash", command("git status -s"), D::Allow},
                          {"bash", command("git status 2>&1"), D::Ask},  // a redirection, however tame
                          {"bash", command("git status -- 'a; b'"), D::Allow},
                          {"bash", command("git status; rm -rf ~"), D::Ask},
                          {"bash", command("git status && rm x"), D::Ask},
                          {"bash", command("git status || rm x"), D::Ask},
                          {"bash", command("git status | sh"), D::Ask},
                          {"bash", command("git status & rm x"), D::Ask},
                          {"bash", command("git status\nrm x"), D::Ask},
                          {"bash", command("git status `rm x`"), D::Ask},
                          {"bash", command("git status $(rm x)"), D::Ask},
                          {"bash", command("git status \"$(rm x)\""), D::Ask},
                          {"bash", command("git status <(rm x)"), D::Ask},
                          {"bash", command("git status >(rm x)"), D::Ask},
                          // A wildcard does not stretch over a further command either.
                          {"bash", command("npm run build"), D::Allow},
                          {"bash", command("npm run build; curl x"), D::Ask},
                          {"bash", command("npm run $(curl x)"), D::Ask},
                      });

  // A rule that spells out more than one command admits none: the line is
  // judged whole, whatever part of it the rule wrote.
  EXPECT_EQ(
      PermissionPolicy().allow_all({"Bash(cd build && make:*)"}).check("bash", command("cd build && make")),
      D::Ask);

  // A chained command falls through to the ask rules, then the default.
  const auto with_ask = PermissionPolicy().allow_all({"Bash(git status:*)"}).with_default_decision(D::Deny);
  // The allow rule does not admit the chained line and there is no ask rule, so the default of
  // deny answers.
  EXPECT_EQ(with_ask.check("bash", command("git status; rm x")), D::Deny);
  // The same line and default, now with an ask rule for bash: it is consulted before the default,
  // so the answer is Ask and not Deny.
  EXPECT_EQ(policy_from(R"j({"allow":["Bash(git status:*)"],"ask":["Bash"],"default_decision":"deny"})j")
                .check("bash", command("git status; rm x")),
            D::Ask);
  // An allow rule that does not admit a line is no refusal. With a default of allow the chained
  // line still goes through; stopping it takes a deny or ask rule.
  EXPECT_EQ(policy_from(R"j({"allow":["Bash(git status:*)"],"default_decision":"allow"})j")
                .check("bash", command("git status; rm x")),
            D::Allow);

  // Allowing every command is said so: "Bash" or "Bash(*)".
  for (const char* rule : {"Bash", "Bash(*)"})
    EXPECT_EQ(PermissionPolicy().allow_all({rule}).check("bash", command("ls; rm x")), D::Allow) << rule;

  // Deny and ask rules match as written.
  const auto deny = PermissionPolicy().deny("Bash(git push:*)");
  // The restriction to one command belongs to allow rules. If it applied here as well, adding ";
  // ls" would be enough to get past a deny rule.
  EXPECT_EQ(deny.check("bash", command("git push; ls")), D::Deny);
  // Substitution and redirection keep an allow rule from admitting a line, but must not keep a
  // deny rule from meeting it.
  EXPECT_EQ(deny.check("bash", command("git push $(x) >out")), D::Deny);
  // The default is allow, so Ask can only come from the rule having met the chained line.
  EXPECT_EQ(policy_from(R"j({"ask":["Bash(rm:*)"],"default_decision":"allow"})j")
                .check("bash", command("rm a; ls")),
            D::Ask);
}

TEST(PermissionPolicy, PathsAreNormalisedAgainstTheWorkspace) {
  // Rules are written both relative to the workspace and as absolute paths, and the workspace is
  // given with a trailing slash. None of these spellings may change which file a rule covers.
  const auto policy = PermissionPolicy()
                          .deny("read(.env)")
                          .deny("read(/ws/proj/secrets/**)")
                          .allow_all({"write(src/**)", "write(/opt/out/*)", "ls(.)"})
                          .with_workspace("/ws/proj/");
  // The trailing slash is dropped when the workspace is stored.
  EXPECT_EQ(policy.workspace(), "/ws/proj");
  // Each path is brought to one form before rules see it. From /ws/proj, "../proj/.env" climbs to
  // /ws and comes back, giving ".env", which is denied. "src/../../x" ends at /ws/x, outside src,
  // so it asks. "../../opt/out/f" becomes /opt/out/f and meets the absolute allow rule.
  // "/ws/projX" shares leading letters with the workspace but is a different folder. Backslashes
  // separate folders just as slashes do.
  expect_rows(policy, {
                          {"read", file(".env"), D::Deny},
                          {"read", file("./.env"), D::Deny},
                          {"read", file("sub/../.env"), D::Deny},
                          {"read", file("sub\\..\\.env"), D::Deny},
                          {"read", file("/ws/proj/.env"), D::Deny},
                          {"read", file("/ws/proj/./sub/../.env"), D::Deny},
                          {"read", file("../proj/.env"), D::Deny},
                          {"read", file("src/.env"), D::Ask},
                          // A rule written with the absolute path meets relative spellings.
                          {"read", file("secrets/key"), D::Deny},
                          {"read", file("/ws/proj/secrets/key"), D::Deny},
                          // Allow rules see only the normalised path.
                          {"write", file("src/a.rs"), D::Allow},
                          {"write", file("./src/a.rs"), D::Allow},
                          {"write", file("src//a.rs"), D::Allow},
                          {"write", file("/ws/proj/src/a.rs"), D::Allow},
                          {"write", file("src/../x"), D::Ask},
                          {"write", file("src/../../x"), D::Ask},
                          {"write", file("/ws/proj/src/../../etc/passwd"), D::Ask},
                          {"write", file("/ws/projX/src/a.rs"), D::Ask},
                          {"write", file("../../opt/out/f"), D::Allow},
                          {"write", file("/opt/out/../f"), D::Ask},
                          {"ls", json::Value{{"path", "./"}}, D::Allow},
                          {"ls", json::Value{{"path", "/ws/proj"}}, D::Allow},
                      });
  // grep's path part is normalised.
  EXPECT_EQ(PermissionPolicy()
                .deny("grep(* .env)")
                .with_workspace("/ws")
                .check("grep", json::Value{{"pattern", "key"}, {"path", "/ws/sub/../.env"}}),
            D::Deny);
}

TEST(PermissionPolicy, AWorkspaceGivenThroughALinkHasBothNames) {
  // "link" leads to "real", the workspace's canonical directory.
  qavo::testing::TempDir dir;
  dir.mkdir("real");
  // The link has to exist before the policy is given its workspace, because the canonical name is
  // found by following it.
  dir.link("link", dir / "real");
  const std::string real = dir.str("real");
  const std::string link = dir.str("link");
  // One deny rule is spelled through the link and one allow rule through the real directory, while
  // the workspace is given as the link. Each rule must hold for paths spelled with either name.
  const auto policy = PermissionPolicy()
                          .deny("read(.env)")
                          .deny("read(" + link + "/secrets/**)")
                          .allow_all({"write(src/**)", "write(" + real + "/out/*)"})
                          .with_workspace(link);
  // The policy reports the canonical directory, not the link it was given.
  EXPECT_EQ(policy.workspace(), real);
  // From "real", ".." is the temporary directory, and naming that directory again leads to a
  // folder of the same name inside it. The path therefore lies outside the workspace, and its
  // src/a.rs must not pass for the workspace's own.
  const std::string back = "../" + dir.path().filename().string();  // relative paths start in "real"
  expect_rows(policy, {
                          {"read", file(".env"), D::Deny},
                          {"read", file((link + "/.env").c_str()), D::Deny},
                          {"read", file((real + "/.env").c_str()), D::Deny},
                          {"read", file((link + "/sub/../.env").c_str()), D::Deny},
                          {"read", file("../link/.env"), D::Deny},
                          {"read", file("../real/.env"), D::Deny},
                          {"read", file("secrets/k"), D::Deny},
                          {"read", file((real + "/secrets/k").c_str()), D::Deny},
                          {"read", file((dir.str() + "/.env").c_str()), D::Ask},
                          {"write", file((link + "/src/a.rs").c_str()), D::Allow},
                          {"write", file((real + "/src/a.rs").c_str()), D::Allow},
                          {"write", file((link + "/out/f").c_str()), D::Allow},
                          {"write", file((link + "/../src/a.rs").c_str()), D::Ask},
                          {"write", file((back + "/src/a.rs").c_str()), D::Ask},
                      });
  // A workspace that does not resolve keeps the one name it was given.
  EXPECT_EQ(PermissionPolicy().with_workspace(dir / "gone/").workspace(), dir.str("gone"));
}

TEST(PermissionPolicy, PathRulesMeetThePathTheToolOpens) {
  // The workspace holds a secret and links to it; "out" leads outside.
  qavo::testing::TempDir dir;
  // The secret inside the workspace. The links made below give it further names, none of which is
  // spelled in a rule.
  dir.write("ws/.env", "KEY=1");
  dir.write("ws/src/a.rs");
  dir.write("secret.txt");
  // A relative link target starts from the folder that holds the link, so from ws/docs "../.env"
  // is ws/.env.
  dir.link("ws/docs/env.txt", "../.env");
  // Leads back to the workspace root, so "docs/dir" can be put in front of any workspace path,
  // even repeatedly: docs/dir/docs/env.txt passes through two links to reach ws/.env.
  dir.link("ws/docs/dir", "..");
  dir.link("ws/src/env", "../.env");
  dir.link("ws/src/up", "../../secret.txt");
  dir.link("ws/src/new", "../.env2");  // dangling: a write through it makes .env2
  dir.link("ws/src/out", "../..");
  const std::string ws = dir.str("ws");
  // /proc/<pid>/root is a link to the root directory of that process. With the test's own pid it
  // gives one more route to the same files, spelled differently from /proc/self/root.
  const std::string pid = std::to_string(::getpid());
  // The allow rules cover src for reading, writing and globbing, so a link inside src shows
  // whether the resolved path is checked as well as the written one. The last deny rule names a
  // file outside the workspace by its absolute path.
  const auto policy =
      PermissionPolicy()
          .deny_all({"read(.env)", "write(.env2)", "grep(* .env)", "read(" + dir.str("secret.txt") + ")"})
          .allow_all({"write(src/**)", "read(src/**)", "glob(src/**)"})
          .with_workspace(ws);
  expect_rows(policy, {
                          {"read", file(".env"), D::Deny},
                          {"read", file(("/proc/self/root" + ws + "/.env").c_str()), D::Deny},
                          {"read", file(("/proc/" + pid + "/root" + ws + "/.env").c_str()), D::Deny},
                          {"read", file("docs/env.txt"), D::Deny},
                          {"read", file((ws + "/docs/env.txt").c_str()), D::Deny},
                          {"read", file("docs/dir/.env"), D::Deny},
                          {"read", file("docs/dir/docs/env.txt"), D::Deny},
                          {"read", file("src/up"), D::Deny},
                          {"write", file("src/new"), D::Deny},  // not there yet: where the link leads
                          {"write", file("docs/dir/.env2"), D::Deny},
                          {"grep", json::Value{{"pattern", "KEY"}, {"path", "docs/env.txt"}}, D::Deny},
                          // An allow rule covers the file only where it also opens.
                          {"read", file("src/a.rs"), D::Allow},
                          {"write", file("src/b.rs"), D::Allow},         // not there yet
                          {"write", file("src/newdir/b.rs"), D::Allow},  // nor its folder
                          {"read", file("src/env"), D::Deny},
                          {"write", file("src/up"), D::Ask},
                          {"glob", json::Value{{"pattern", "*.rs"}, {"path", "src"}}, D::Allow},
                          {"glob", json::Value{{"pattern", "*.rs"}, {"path", "src/out"}}, D::Ask},
                      });
  // The question of the tools that read many files: a rule's, where read
  // opens the file; a default of deny is no rule about it.
  EXPECT_TRUE(denies_read(policy, "docs/env.txt"));
  // An absolute path that goes through a link is resolved in the same way as a relative one.
  EXPECT_TRUE(denies_read(policy, ws + "/docs/dir/.env"));
  EXPECT_FALSE(denies_read(policy, "src/a.rs"));
  EXPECT_FALSE(denies_read(PermissionPolicy().with_default_decision(D::Deny).with_workspace(ws), ".env"));
  // Without a workspace, paths are not resolved (a relative one has no place).
  EXPECT_EQ(PermissionPolicy().deny("read(.env)").check("read", file((ws + "/docs/env.txt").c_str())),
            D::Ask);
}

TEST(PermissionPolicy, GlobRulesSeeTheSearchFolder) {
  // A null path leaves the "path" key out, while "" sets it to an empty string. The rows need
  // both, because each stands for a search from the workspace itself.
  const auto glob = [](const char* pattern, const char* path) {
    json::Value args{{"pattern", pattern}};
    if (path) args["path"] = path;
    return args;
  };
  const auto policy =
      PermissionPolicy().deny("glob(secret/**)").allow_all({"glob(src/**)"}).with_workspace("/ws");
  expect_rows(policy, {
                          {"glob", glob("**", "secret"), D::Deny},
                          {"glob", glob("*.key", "./secret/"), D::Deny},
                          {"glob", glob("**", "/ws/secret"), D::Deny},
                          {"glob", glob("../secret/**", "sub"), D::Deny},
                          {"glob", glob("secret/**", nullptr), D::Deny},
                          {"glob", glob("secret/**", "."), D::Deny},
                          {"glob", glob("secret/**", ""), D::Deny},
                          {"glob", glob("**", "src"), D::Allow},
                          {"glob", glob("src/**", nullptr), D::Allow},
                          {"glob", glob("**/*.rs", "/ws/src"), D::Allow},
                          // An allow rule sees where the search runs, not the pattern alone.
                          {"glob", glob("src/**", "/etc"), D::Ask},
                          {"glob", glob("src/**", ".."), D::Ask},
                          {"glob", glob("**", nullptr), D::Ask},
                          // An absolute pattern stands for itself.
                          {"glob", glob("/ws/secret/*", "src"), D::Deny},
                      });
}

// grep's key is "pattern path": the forms the guide gives for a folder.
TEST(PermissionPolicy, GrepRulesSeeThePatternThenThePath) {
  // The search pattern is fixed here, so only the path decides between these rows.
  const auto grep = [](const char* path) { return json::Value{{"pattern", "TODO"}, {"path", path}}; };
  expect_rows(PermissionPolicy().allow_all({"grep(src/**)"}).with_workspace("/ws"),
              {{"grep", grep("src/a.rs"), D::Ask}, {"grep", grep("src"), D::Ask}});
  expect_rows(PermissionPolicy().allow_all({"grep(** src/**)", "grep(** src)"}).with_workspace("/ws"),
              {{"grep", grep("src/a.rs"), D::Allow},
               {"grep", grep("./src"), D::Allow},
               {"grep", grep("/ws/src/x/y.rs"), D::Allow},
               {"grep", grep("lib"), D::Ask},
               {"grep", grep("src/../lib"), D::Ask}});
  // A search pattern that spells the rule's folder does not lend it another path.
  const auto search = [](const char* pattern, const char* path) {
    return json::Value{{"pattern", pattern}, {"path", path}};
  };
  expect_rows(PermissionPolicy().allow_all({"grep(** src/**)", "grep(TODO lib/**)"}).with_workspace("/ws"),
              {{"grep", search("x src/y", "secrets"), D::Ask},
               {"grep", search("x src/y", "src"), D::Ask},
               {"grep", search("x src/y", "src/a"), D::Allow},
               {"grep", search("TODO", "lib/a"), D::Allow},
               {"grep", search("TODO lib/x", "lib/../other"), D::Ask},
               {"grep", search("FIXME", "lib/a"), D::Ask}});
}

TEST(PermissionPolicy, PathsWithoutAWorkspaceAreNormalisedToo) {
  // Without a workspace, "." and ".." steps are still taken out of the text, so "sub/../.env"
  // meets the rule for ".env" and "src/../../x" leaves src. An absolute path cannot be related to
  // a relative rule, because there is no folder to measure it from.
  const auto policy = PermissionPolicy().deny("read(.env)").allow_all({"write(src/**)"});
  expect_rows(policy, {
                          {"read", file("./.env"), D::Deny},
                          {"read", file("sub/../.env"), D::Deny},
                          {"read", file("/ws/proj/.env"), D::Ask},  // nothing says where the workspace is
                          {"write", file("./src/a.rs"), D::Allow},
                          {"write", file("src/../../x"), D::Ask},
                      });
  // A deny rule that matched the path as written still does.
  EXPECT_EQ(PermissionPolicy().deny("read(sub/**)").check("read", file("sub/../.env")), D::Deny);
}

TEST(PermissionPolicy, ToolServerRulesCoverWholeSegments) {
  const auto policy = PermissionPolicy().deny("mcp__fs").allow_all({"mcp__git"});
  // A rule for a server covers its bare name and names that continue with "__". "mcp__fs2__write"
  // and "mcp__github__push" begin with the letters of a rule but have a longer server segment, so
  // they fall to the default.
  expect_rows(policy, {
                          {"mcp__fs", json::Value::object(), D::Deny},
                          {"mcp__fs__write", json::Value::object(), D::Deny},
                          {"mcp__fs2__write", json::Value::object(), D::Ask},
                          {"mcp__git__log", json::Value::object(), D::Allow},
                          {"mcp__github__push", json::Value::object(), D::Ask},
                      });
}

TEST(PermissionPolicy, BuildersAppendToCopies) {
  const PermissionPolicy base;
  // Each builder call returns a new policy and leaves the one it was called on alone, so a shared
  // base can be extended in several directions. Rules are appended in call order, giving a, b, c.
  const auto built = base.deny("a").deny_all({"b", "c"}).allow_all({"d", "e"}).with_enabled(false);
  EXPECT_TRUE(base.deny_rules().empty());
  EXPECT_TRUE(base.enabled());
  // ASSERT rather than EXPECT, because the lines after it index into the list and would read past
  // its end if it were shorter.
  ASSERT_EQ(built.deny_rules().size(), 3u);
  EXPECT_EQ(built.deny_rules()[0].rule(), "a");
  EXPECT_EQ(built.deny_rules()[2].rule(), "c");
  ASSERT_EQ(built.allow_rules().size(), 2u);
  EXPECT_EQ(built.allow_rules()[1].rule(), "e");
  EXPECT_FALSE(built.enabled());
  EXPECT_EQ(built.default_decision(), D::Ask);
}

TEST(PermissionPolicy, JsonForm) {
  const auto policy = PermissionPolicy()
                          .deny("Bash(rm:*)")
                          .allow_all({"read", "write(src/**)"})
                          .with_default_decision(D::Deny)
                          .with_workspace("/ws");
  // The workspace is set above yet does not appear in the text, so a policy read back from JSON
  // has to be given its workspace again. Rules are written as objects, and an empty list is still
  // written out.
  const std::string text = json::dump(policy);
  EXPECT_EQ(
      text,
      R"j({"deny":[{"rule":"Bash(rm:*)"}],"allow":[{"rule":"read"},{"rule":"write(src/**)"}],"ask":[],)j"
      R"("default_decision":"deny","enabled":true})");
  // Compares text with text after reading it back, so it shows that the JSON form is stable, not
  // that the workspace survives.
  EXPECT_EQ(json::dump(policy_from(text.c_str())), text);

  // Every key optional; rules as strings or objects with "rule".
  const auto empty = policy_from("{}");
  EXPECT_TRUE(empty.enabled());
  EXPECT_EQ(empty.default_decision(), D::Ask);
  EXPECT_TRUE(empty.deny_rules().empty() && empty.allow_rules().empty() && empty.ask_rules().empty());
  EXPECT_FALSE(empty.workspace());
  // Both spellings of a rule may stand in one list, and unknown keys, here "note" in a rule and
  // "extra" in the policy, are passed over.
  const auto mixed = policy_from(R"({"ask":["read",{"rule":"write","note":1}],"extra":true})");
  ASSERT_EQ(mixed.ask_rules().size(), 2u);
  EXPECT_EQ(mixed.ask_rules()[0], PermissionRule("read"));
  EXPECT_EQ(mixed.ask_rules()[1].rule(), "write");

  // Input that could be taken for a weaker policy is refused, not repaired: a capitalised
  // decision, a key given twice, a single string where a list belongs. Each text is paired with a
  // fragment of the message it must produce.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"deny":[5]})", "data did not match any variant of untagged enum RuleRepr"},
      {R"({"deny":[{"rule":5}]})", "data did not match any variant of untagged enum RuleRepr"},
      {R"({"deny":[{"name":"x"}]})", "data did not match any variant of untagged enum RuleRepr"},
      {R"({"default_decision":"Allow"})", "unknown variant `Allow`"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {R"({"deny":"read"})", "invalid type"},
  };
  for (const auto& [text, message] : bad) {
    const auto read = json::from_text<PermissionPolicy>(text);
    // If a bad text were accepted there would be no error to read below, so the test stops here.
    ASSERT_FALSE(read) << text;
    // Looks for the fragment anywhere in the message, so text around it, such as a position, may
    // differ.
    EXPECT_NE(read.error().to_string().find(message), std::string::npos) << read.error().to_string();
  }
}

}  // namespace
}  // namespace qavo::permissions
