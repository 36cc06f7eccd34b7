/*
 * Checks how gitignore-style rules decide on a path and how the excludes file is read out of git
 * configuration text. Rules are parsed from a whole text and then asked about one path at a time,
 * with three possible answers. The configuration reader takes the home directory as an argument,
 * so neither part of the test touches the file system.
 */
#include <gtest/gtest.h>

#include "platform/text/git_config.hpp"
#include "platform/text/ignore.hpp"

namespace qavo::text {
namespace {

// None means that no rule matched, while Include means that a negated rule did; a caller can thus
// tell a re-included path from one the rules say nothing about.
constexpr auto None = IgnoreMatch::None;
constexpr auto Ignore = IgnoreMatch::Ignore;
constexpr auto Include = IgnoreMatch::Include;

TEST(IgnoreRules, FollowsGitIgnoreSemantics) {
  const struct {
    const char* name;
    const char* rules;
    const char* path;
    // The path carries no trailing slash, so this flag is what lets build/ match a directory and
    // pass over a file of the same name.
    bool is_dir;
    IgnoreMatch expected;
  } cases[] = {
      {"name at any depth", "*.o\n", "a/b/c.o", false, Ignore},
      {"no match", "*.o\n", "a/b/c.c", false, None},
      {"comment and blank", "# *.c\n\n", "x.c", false, None},
      {"escaped hash", "\\#x\n", "#x", false, Ignore},
      {"negation re-includes", "*.log\n!keep.log\n", "keep.log", false, Include},
      {"last rule wins", "!keep.log\n*.log\n", "keep.log", false, Ignore},
      {"escaped bang", "\\!x\n", "!x", false, Ignore},
      {"directory only, file", "build/\n", "build", false, None},
      {"directory only, dir", "build/\n", "a/build", true, Ignore},
      {"anchored by leading slash", "/top\n", "top", false, Ignore},
      {"anchored not deeper", "/top\n", "a/top", false, None},
      {"anchored by middle slash", "doc/*.txt\n", "doc/a.txt", false, Ignore},
      {"middle slash not deeper", "doc/*.txt\n", "x/doc/a.txt", false, None},
      {"star stays in component", "doc/*.txt\n", "doc/sub/a.txt", false, None},
      {"leading double star", "**/foo\n", "a/b/foo", false, Ignore},
      {"leading double star at top", "**/foo\n", "foo", false, Ignore},
      {"middle double star", "a/**/b\n", "a/x/y/b", false, Ignore},
      {"middle double star zero levels", "a/**/b\n", "a/b", false, Ignore},
      {"trailing double star inside", "abc/**\n", "abc/x/y", false, Ignore},
      {"trailing double star not itself", "abc/**\n", "abc", true, None},
      {"other stars are one star", "a**z\n", "abcz", false, Ignore},
      {"trailing spaces dropped", "x.txt   \n", "x.txt", false, Ignore},
      {"escaped trailing space kept", "x\\ \n", "x ", false, Ignore},
      {"crlf line", "x.txt\r\n", "x.txt", false, Ignore},
      {"class", "[ab].c\n", "b.c", false, Ignore},
      {"case-sensitive", "README\n", "readme", false, None},
      {"hidden names are names", ".env\n", "sub/.env", false, Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, c.is_dir), c.expected);
  }
}

TEST(IgnoreRules, SkipsLinesThatAreNoPattern) {
  // The first three lines hold no usable pattern and are dropped without stopping the parse, so
  // *.tmp after them still works.
  const IgnoreRules rules = IgnoreRules::parse("[unclosed\n!\n/\n*.tmp\n");
  EXPECT_FALSE(rules.empty());
  EXPECT_EQ(rules.match("a.tmp", false), Ignore);
  // The unclosed bracket is not taken as literal text either.
  EXPECT_EQ(rules.match("[unclosed", false), None);
  EXPECT_TRUE(IgnoreRules::parse("# only\n\n").empty());
}

TEST(GitConfig, ReadsExcludesFileFromTheCoreSection) {
  const struct {
    const char* text;
    // nullopt stands for no setting: the key is in another section or a subsection of core, or it
    // has no value.
    std::optional<std::string> expected;
  } cases[] = {
      {"[core]\n\texcludesFile = /g/ignore\n", "/g/ignore"},
      {"[Core]\nEXCLUDESFILE=/g/ignore ; comment\n", "/g/ignore"},
      {"[core]\nexcludesfile = \"/with space/ignore\" # c\n", "/with space/ignore"},
      {"[core]\nexcludesfile = ~/.gi\n", "/home/u/.gi"},
      {"[core]\nexcludesfile = /a\nexcludesfile = /b\n", "/b"},
      {"[core \"sub\"]\nexcludesfile = /a\n", std::nullopt},
      {"[user]\nexcludesfile = /a\n", std::nullopt},
      {"[core]\nexcludesfile\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The second argument replaces the tilde, so ~/.gi becomes /home/u/.gi. When the key is
    // repeated, the last value wins.
    EXPECT_EQ(config_excludes_file(c.text, "/home/u"), c.expected);
  }
}

}  // namespace
}  // namespace qavo::text
