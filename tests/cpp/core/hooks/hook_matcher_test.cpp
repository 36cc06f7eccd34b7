// The hook matchers: the glob dialect and the per-kind conditions, as tables.
#include "hooks/hook_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qavo::hooks {
namespace {

struct GlobCase {
  const char* pattern;
  const char* value;
  bool expected;
};

TEST(HookMatcherGlob, Table) {
  const std::vector<GlobCase> cases = {
      {"**/*.rs", "main.rs", true},  // the leading "**/" may match nothing
      {"**/*.rs", "src/tools/task.rs", true},
      {"**/*.rs", "src/tools/task.rsx", false},
      {"src/*", "src/main.rs", true},
      {"src/*", "src\\main.rs", true},  // backslashes count as slashes
      {"src/*", "src/tools/task.rs", false},
      {"src/**", "src/tools/task.rs", true},
      {"*.rs", "src/main.rs", true},  // the suffix rule
      {"*.rs", "main.rsx", false},
      {"*", "", true},
      {"*", "any/path/at/all", true},
      {"*.r?s", "a.r?s", true},  // after the suffix rule's "*" everything is literal
      {"*.r?s", "a.rs", false},
      {"src/main.rs", "src/mainXrs", false},  // "." is literal
      {"src/ma?in.rs", "src/min.rs", true},   // "?" keeps its expression meaning
      {"src/[ab].rs", "src/a.rs", true},
      {"src/[ab].rs", "src/c.rs", false},
      {"src/(open", "src/(open", true},  // does not compile: plain equality
      {"src/(open", "src/open", false},
      {"src/**/mod.rs", "src/mod.rs", true},
      {"src/**/mod.rs", "src/a/b/mod.rs", true},
      {"src/*/mod.rs", "src/a/b/mod.rs", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HookMatcher::glob_match(c.pattern, c.value), c.expected) << c.pattern << " vs " << c.value;
}

HookEvent tool_event(std::string tool, json::Value args, std::string session = "s") {
  return PreToolUseEvent{std::move(session), std::move(tool), std::move(args), "/w", {}};
}

struct MatchCase {
  const char* name;
  HookMatcher matcher;
  HookEvent event;
  bool expected;
};

TEST(HookMatcherMatches, Table) {
  const HookEvent response = PostResponseEvent{"s", "done", 0, {}, 0};
  const HookEvent skill = SkillLoadEvent{"code-review", {}, std::nullopt, std::nullopt, 0};
  const std::vector<MatchCase> cases = {
      {"empty matcher accepts anything", {}, response, true},
      {"tool on a post-response event", {.tool = "bash"}, response, false},
      {"tool exact", {.tool = "bash"}, tool_event("bash", {{"command", "ls"}}), true},
      {"tool is case-sensitive", {.tool = "bash"}, tool_event("Bash", {{"command", "ls"}}), false},
      {"command found after other words",
       {.command_pattern = "test"},
       tool_event("Bash", {{"command", "cargo test --all"}}),
       true},
      {"command on a capitalised tool name",
       {.command_pattern = "test"},
       tool_event("BASH", {{"command", "cargo test"}}),
       false},
      {"command on another tool",
       {.command_pattern = "test"},
       tool_event("read", {{"command", "test"}}),
       false},
      {"command as an expression",
       {.command_pattern = "^git (status|diff)$"},
       tool_event("bash", {{"command", "git diff"}}),
       true},
      {"command expression anchored",
       {.command_pattern = "^git (status|diff)$"},
       tool_event("bash", {{"command", "git diffx"}}),
       false},
      {"command pattern that does not compile: substring",
       {.command_pattern = "rm (-rf"},
       tool_event("bash", {{"command", "sudo rm (-rf /"}}),
       true},
      {"command substring fallback misses",
       {.command_pattern = "rm (-rf"},
       tool_event("bash", {{"command", "rm -rf /"}}),
       false},
      {"command not a string", {.command_pattern = "1"}, tool_event("bash", {{"command", 1}}), false},
      {"path from file_path",
       {.path_pattern = "**/*.rs"},
       tool_event("edit", {{"file_path", "src/lib.rs"}}),
       true},
      {"path falls back to path", {.path_pattern = "**/*.rs"}, tool_event("ls", {{"path", "lib.rs"}}), true},
      {"a file_path that is no string is not replaced by path",
       {.path_pattern = "**/*.rs"},
       tool_event("edit", {{"file_path", 3}, {"path", "lib.rs"}}),
       false},
      {"path without either argument", {.path_pattern = "*"}, tool_event("bash", {{"command", "ls"}}), false},
      {"path on a post-response event", {.path_pattern = "*"}, response, false},
      {"session id exact", {.session_id = "s"}, tool_event("bash", json::Value::object(), "s"), true},
      {"session id differs", {.session_id = "s"}, tool_event("bash", json::Value::object(), "t"), false},
      {"empty session id on a skill event", {.session_id = ""}, skill, true},
      {"session id on a skill event", {.session_id = "s"}, skill, false},
      {"skill glob", {.skill = "code-*"}, skill, true},
      {"skill glob misses", {.skill = "lint-*"}, skill, false},
      {"skill on a tool event", {.skill = "*"}, tool_event("bash", json::Value::object()), false},
      {"every field must hold",
       {.tool = "bash", .command_pattern = "ls", .session_id = "s"},
       tool_event("bash", {{"command", "ls -la"}}, "other"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.matcher.matches(c.event), c.expected) << c.name;
}

// A path pattern sees what permission rules see: the path normalised and
// made relative to the workspace, under each of the workspace's names.
TEST(HookMatcherMatches, PathsAreNormalisedAgainstTheWorkspace) {
  const HookMatcher secrets{.path_pattern = "secrets/**"};
  const permissions::WorkspaceRoots roots{"/real/ws", {"/link/ws"}};
  const auto post = [](const char* path) {
    return HookEvent{PostToolUseEvent{"s", "write", json::Value{{"file_path", path}}, {}}};
  };
  const std::pair<const char*, bool> cases[] = {
      {"secrets/x", true},
      {"./secrets/x", true},
      {"sub/../secrets/x", true},
      {"secrets\\x", true},
      {"/real/ws/secrets/x", true},
      {"/link/ws/./secrets/x", true},
      {"/real/ws/sub/../secrets/x", true},
      {"../ws/secrets/x", true},
      {"/elsewhere/secrets/x", false},
      {"/real/ws/src/../../secrets/x", false},
      {"src/secrets/x", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(secrets.matches(post(path), &roots), expected) << path;

  // Without a workspace the path is still normalised; a pre-tool-use event
  // names its own working directory.
  EXPECT_TRUE(secrets.matches(post("./secrets/x")));
  EXPECT_FALSE(secrets.matches(post("/w/secrets/x")));
  EXPECT_TRUE(secrets.matches(tool_event("read", {{"file_path", "/w/secrets/x"}})));
  EXPECT_TRUE(secrets.matches(tool_event("ls", {{"path", "/w/./secrets/"}})));
}

// A link shipped in the repository leads where the pattern looks: the path
// the tool opens meets it, as it meets a permission rule.
TEST(HookMatcherMatches, PathsAreMatchedWhereTheToolOpensThem) {
  qavo::testing::TempDir ws;
  ws.write("secrets/key", "k");
  ws.write("docs/readme", "r");
  ws.link("docs/notes.txt", "../secrets/key");
  ws.link("docs/all", "../secrets");
  const auto roots = permissions::WorkspaceRoots::of(ws.path());
  ASSERT_TRUE(roots);
  const HookMatcher secrets{.path_pattern = "secrets/**"};
  const auto write = [](const std::string& path) {
    return HookEvent{PostToolUseEvent{"s", "write", json::Value{{"file_path", path}}, {}}};
  };
  const std::pair<std::string, bool> cases[] = {
      {"docs/notes.txt", true},
      {"docs/all/key", true},
      {"docs/all/new", true},  // not there yet, under a link that leads in
      {"/proc/self/root" + ws.str("secrets/key"), true},
      {"docs/readme", false},
      {"docs/none", false},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(secrets.matches(write(path), &*roots), expected) << path;
  // A pre-tool-use event's working directory serves where the engine has none.
  EXPECT_TRUE(secrets.matches(
      HookEvent{PreToolUseEvent{"s", "read", {{"file_path", "docs/notes.txt"}}, ws.str(), {}}}));
}

// Compiled patterns are kept between events: what a matcher sees must follow
// its pattern text of the moment, and one text read as a glob and as a
// command expression keeps both meanings.
TEST(HookMatcherMatches, RepeatedEventsFollowThePatternText) {
  const HookEvent in_src = tool_event("edit", {{"file_path", "src/a.rs"}});
  const HookEvent in_lib = tool_event("edit", {{"file_path", "lib/a.rs"}});
  HookMatcher m{.path_pattern = "src/*"};
  EXPECT_TRUE(m.matches(in_src));
  EXPECT_TRUE(m.matches(in_src)) << "the second event sees the cached form";
  m.path_pattern = "lib/*";
  EXPECT_FALSE(m.matches(in_src));
  EXPECT_TRUE(m.matches(in_lib));

  // As a glob "." is literal; as an expression it is any character.
  const HookMatcher glob{.path_pattern = "x.y"};
  const HookMatcher command{.command_pattern = "x.y"};
  EXPECT_FALSE(glob.matches(tool_event("edit", {{"file_path", "xzy"}})));
  EXPECT_TRUE(command.matches(tool_event("bash", {{"command", "xzy"}})));
  EXPECT_FALSE(glob.matches(tool_event("edit", {{"file_path", "xzy"}})));

  // A pattern that does not compile falls back the same way every time.
  const HookMatcher broken{.command_pattern = "rm (-rf"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(broken.matches(tool_event("bash", {{"command", "rm (-rf /"}}))) << i;
    EXPECT_FALSE(broken.matches(tool_event("bash", {{"command", "rm -rf /"}}))) << i;
  }
}

}  // namespace
}  // namespace qavo::hooks
