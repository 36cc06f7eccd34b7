// Permission rules: parsing a rule text, the pattern language of glob_match,
// the tool part (letter case, wildcards, tool-server prefixes on segment
// boundaries) and the key text each tool's argument pattern is matched
// against.
#include "permissions/permission_rule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "permissions/call_subject.hpp"
#include "permissions/simple_command.hpp"

#include "platform/json/write.hpp"

namespace qavo::permissions {
namespace {

TEST(PermissionRule, ParsesToolAndArgumentPattern) {
  struct Case {
    const char* text;
    const char* tool;
    std::optional<std::string> arg;
  };
  const Case cases[] = {
      {"read", "read", std::nullopt},
      {"Bash(ls:*)", "Bash", "ls:*"},
      {"read()", "read", ""},
      {"Bash(echo (a) (b))", "Bash", "echo (a) (b)"},  // the first "(" and the final ")"
      {"read(src", "read(src", std::nullopt},          // no final ")": a bare tool pattern
      {"read)x(", "read)x(", std::nullopt},
      {"(x)", "", "x"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const PermissionRule rule{std::string(c.text)};
    EXPECT_EQ(rule.rule(), c.text);
    EXPECT_EQ(rule.tool_pattern(), c.tool) << c.text;
    EXPECT_EQ(rule.arg_pattern(), c.arg) << c.text;
  }
}

TEST(PermissionRule, GlobMatch) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      // "prefix:*": a plain prefix test of the text as given, no word boundary.
      {"ls:*", "ls -la", true},
      {"ls:*", "lsblk", true},
      {"ls:*", " ls", false},
      {":*", "anything at all", true},
      {"a/b:*", "a\\b/c", false},  // the prefix test does not read "\" as "/"
      // One star stays inside a path segment, "\" counting as "/".
      {"src/*", "src/main.rs", true},
      {"src/*", "src\\main.rs", true},
      {"src/*", "src/tools/task.rs", false},
      {"src/*", "src/", true},
      {"*", "", true},
      // Two stars cross segments; "**/" also takes no segment at all, and a
      // name that merely ends with the file name.
      {"src/**", "src/main.rs", true},
      {"src/**", "src\\main.rs", true},
      {"src/**", "src/tools/task.rs", true},
      {"src/**/mod.rs", "src/mod.rs", true},
      {"src/**/mod.rs", "src/a/b/mod.rs", true},
      {"src/**/mod.rs", "src/amod.rs", true},
      {"src/**/mod.rs", "lib/mod.rs", false},
      {"**", "x\ny", false},  // no line feed
      {"**", "", true},
      // "?" is one character (not one byte), never "/".
      {"?.rs", "a.rs", true},
      {"?.rs", "\xC3\xA9.rs", true},
      {"?.rs", "ab.rs", false},
      {"?.rs", "/.rs", false},
      // Everything else is literal, the characters special to expressions too.
      {"a.b", "axb", false},
      {"a+b(c)$^|{1}", "a+b(c)$^|{1}", true},
      {"[abc]", "[abc]", true},
      {"[abc]", "a", false},
      {"src/*", "Src/main.rs", false},  // case-sensitive
      // A pattern that cannot be compiled (ill-formed UTF-8) is a prefix test.
      {"\xFF*", "\xFF*x", true},
      {"\xFF*", "\xFFx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PermissionRule::glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(PermissionRule, MatchesToolAndKeyText) {
  struct Case {
    const char* rule;
    const char* tool;
    json::Value args;
    bool matches;
  };
  const json::Value none = json::Value::object();
  const Case cases[] = {
      // Bare tool names: equal ignoring ASCII case; any arguments.
      {"read", "read", none, true},
      {"read", "Read", json::Value{{"file_path", "x"}}, true},
      {"read", "READ", json::Value(nullptr), true},
      {"read", "reader", none, false},
      {"read(src", "read", none, false},
      {"re?d", "read", none, true},
      {"re*", "Read", none, false},  // a wildcard tool pattern is case-sensitive
      // Tool-server prefixes cover whole segments only.
      {"mcp__fs", "mcp__fs", none, true},
      {"mcp__fs", "mcp__fs__read", none, true},
      {"mcp__fs", "mcp__fs2__read", none, false},
      {"mcp__fs", "mcp__fs_read", none, false},
      {"mcp__fs", "MCP__FS", none, true},  // still equal ignoring case
      {"mcp__fs", "mcp__FS__read", none, false},
      {"mcp__fs__", "mcp__fs__read", none, true},
      {"mcp__", "mcp__git__log", none, true},
      {"mcp__fs__read", "mcp__fs__read_file", none, false},
      // A rule naming a tool names that tool only.
      {"mcp__fs__read", "mcp__fs__read", none, true},
      {"mcp__fs__read", "MCP__FS__READ", none, true},
      {"mcp__fs__read", "mcp__fs__read__all", none, false},
      {"mcp__fs__read", "mcp__fs__read__", none, false},
      {"mcp__fs__*", "mcp__fs__read__all", none, true},  // the glob form covers it
      {"mcp__*", "mcp__fs2__read", none, true},
      // The key text of each tool.
      {"Bash(ls:*)", "bash", json::Value{{"command", "ls -la"}}, true},
      {"Bash(ls:*)", "BASH", json::Value{{"command", "ls"}}, true},
      {"Bash(ls:*)", "bash", json::Value{{"command", "lsblk"}}, false},  // whole words only
      {"Bash(ls:*)", "bash", none, false},
      {"Bash(ls:*)", "bash", json::Value{{"command", 5}}, false},
      {"read(src/*)", "read", json::Value{{"file_path", "src/main.rs"}}, true},
      {"edit(src/*)", "edit", json::Value{{"path", "src/main.rs"}}, false},
      {"write(*.md)", "write", json::Value{{"file_path", "README.md"}}, true},
      {"patch(.env)", "patch", json::Value{{"file_path", ".env"}, {"diff", "@@ -1 +1 @@"}}, true},
      {"glob(**/*.rs)", "glob", json::Value{{"pattern", "src/**/*.rs"}, {"path", "x"}}, true},
      {"grep(TODO src/**)", "grep", json::Value{{"pattern", "TODO"}, {"path", "src/a.rs"}}, true},
      {"grep(TODO *)", "grep", json::Value{{"pattern", "TODO"}}, true},
      {"ls(docs)", "ls", json::Value{{"path", "docs"}}, true},
      // Other tools: the compact JSON of all arguments, keys in byte order.
      {R"(web_fetch({"format":"text","url":"https://a/*"}))", "web_fetch",
       json::Value{{"url", "https://a/x"}, {"format", "text"}}, true},
      {"web_fetch(**)", "web_fetch", json::Value{{"url", "https://a/x/y"}}, true},
      {"web_fetch(https:*)", "web_fetch", json::Value{{"url", "https://a"}}, false},
      // "()" matches a missing, empty or non-string key argument; for grep
      // and the other tools it matches nothing.
      {"read()", "read", none, true},
      {"read()", "read", json::Value{{"file_path", ""}}, true},
      {"read()", "read", json::Value{{"file_path", 3}}, true},
      {"read()", "read", json::Value{{"file_path", "a"}}, false},
      {"grep()", "grep", none, false},
      {"web_fetch()", "web_fetch", none, false},
      // "*" as the argument pattern is the bare rule.
      {"read(*)", "read", json::Value{{"file_path", "a/b/c"}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PermissionRule(c.rule).matches(c.tool, c.args), c.matches)
        << c.rule << " on " << c.tool << " " << json::dump(c.args);
}

TEST(PermissionRule, KeyTextRepairsIllFormedUtf8) {
  // An ill-formed byte matches nothing in an expression, so a deny rule would
  // miss the path; repaired, it is one character like any other.
  const json::Value args{{"file_path", "secrets/\xFF"}};
  EXPECT_TRUE(PermissionRule("read(secrets/**)").matches("read", args));
  EXPECT_TRUE(PermissionRule("read(secrets/?)").matches("read", args));
}

TEST(LexicallyNormal, ResolvesDotsWithoutTheFileSystem) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {".", "."},
      {"./", "."},
      {"./.env", ".env"},
      {"sub/../.env", ".env"},
      {"sub\\..\\.env", ".env"},
      {"a//b/./c", "a/b/c"},
      {"src/../../x", "../x"},
      {"../../x", "../../x"},
      {"a/..", "."},
      {"a/b/", "a/b/"},
      {"a/b/.", "a/b/"},
      {"a/b/..", "a/"},
      {"/", "/"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
      {"//a//b", "/a/b"},
      {"**/../x", "**/../x"},  // a wildcard may stand for several segments
      {"a*/../x", "a*/../x"},
      // Paths that are normal already come back as they are; the nearest
      // that are not are still normalised.
      {"/ws/src/main.rs", "/ws/src/main.rs"},
      {"src/main.rs", "src/main.rs"},
      {"/ws/src/", "/ws/src/"},
      {"/ws/.../x", "/ws/.../x"},
      {"/ws/.env", "/ws/.env"},
      {"/ws//", "/ws/"},
      {"/ws/src\\", "/ws/src/"},
      {"/ws/./", "/ws/"},
      {"/ws/x/..", "/ws/"},
  };
  for (const auto& [path, normal] : cases) EXPECT_EQ(lexically_normal(path), normal) << path;
}

TEST(SimpleCommand, FindsFurtherCommandsAsTheShellReadsThem) {
  struct Case {
    const char* command;
    bool simple;
  };
  const Case cases[] = {
      {"git status", true},
      {"git status -s --branch", true},
      {"git status; rm -rf ~", false},
      {"git status && rm x", false},
      {"git status || rm x", false},
      {"git status | sh", false},
      {"git status & rm x", false},
      {"git status\nrm x", false},
      {"git status `rm x`", false},
      {"git status $(rm x)", false},
      {"git status <(rm x)", false},
      {"git status >(rm x)", false},
      {"git status |& cat", false},
      // Redirections, also those that only duplicate a descriptor.
      {"git status 2>&1", false},
      {"git status >&2", false},
      {"git status <&0", false},
      {"git status &> out", false},
      {"git status > out 2>> err", false},
      // Quotes and escapes.
      {"git commit -m 'a; b && c | d'", true},
      {"git commit -m \"a; b && c | d\"", true},
      {"git commit -m '$(rm x) `rm x`'", true},
      {"git commit -m \"$(rm x)\"", false},
      {"git commit -m \"`rm x`\"", false},
      {"git commit -m \"a \\\" ; b\"", true},  // an escaped quote does not end the string
      {"git commit -m \"a\" ; b", false},
      {"git status \\; ls", true},
      {"git status \\\nls", true},          // a line continuation
      {"git status \\>& rm x", false},      // an escaped ">" starts no redirection, "&" still separates
      {"git status 'unterminated", false},  // a quote left open
      {"git status \"unterminated", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_simple_command(c.command), c.simple) << c.command;

  // The whole line counts, also what an allow rule spells out itself.
  EXPECT_FALSE(is_simple_command("cd build && make"));
  EXPECT_TRUE(is_simple_command("echo 'a; b'"));
}

}  // namespace
}  // namespace qavo::permissions
