#include <gtest/gtest.h>

#include <string>

#include "platform/file_search/git_config.hpp"
#include "platform/file_search/ignore.hpp"

namespace qavo::file_search {
namespace {

constexpr auto None = IgnoreMatch::None;
constexpr auto Ignore = IgnoreMatch::Ignore;
constexpr auto Include = IgnoreMatch::Include;

TEST(IgnoreRules, FollowsGitIgnoreSemantics) {
  const struct {
    const char* name;
    const char* rules;
    const char* path;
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
      {"byte order mark skipped", "\xef\xbb\xbfx.txt\n", "x.txt", false, Ignore},
      {"doubled trailing slash matches nothing", "build//\n", "build", true, None},
      {"escaped slash anchors", "a\\/b\n", "a/b", false, Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, c.is_dir), c.expected);
  }
}

// Brackets, stars and non-ASCII names as git's own matching decides them
// (each checked against git ls-files).
TEST(IgnoreRules, MatchesBytesAndBracketsAsGitDoes) {
  const struct {
    const char* rules;
    const char* path;
    IgnoreMatch expected;
  } cases[] = {
      {"[^a]x\n", "bx", Ignore},  // "^" negates like "!"
      {"[^a]x\n", "ax", None},
      {"[!]a]\n", "]", None},  // a "]" first is a member
      {"[!]a]\n", "b", Ignore},
      {"[a-c-e]\n", "-", Ignore},  // a "-" after a range is a member
      {"[a-c-e]\n", "d", None},
      {"[z-a]\n", "z", Ignore},  // a reversed range holds its first end only
      {"[z-a]\n", "m", None},
      {"[\\]]\n", "]", Ignore},
      {"[[:digit:]]x\n", "1x", Ignore},
      {"[[:digit:][:upper:]]\n", "A", Ignore},
      {"[^[:lower:]]\n", "a", None},
      {"[[:alpha:]-z]\n", "-", Ignore},
      {"[[:space:]]\n", "\v", None},  // git's white space has no vertical tab
      {"[[:punct:]]\n", "~", Ignore},
      {"[[:alpha:]]\n", "\xc3", None},  // classes are ASCII
      {"[[:digit]\n", ":", Ignore},     // no ":]": the "[" is a member
      {"[[:bogus:]]\n", "b", None},     // an unknown class matches nothing
      {"a[\n", "a[", None},             // nor does an unclosed bracket
      {"?\n", "\xc3\xa9", None},        // "?" is one byte
      {"??\n", "\xc3\xa9", Ignore},
      {"[\xc3\xa9]\n", "\xc3\xa9", None},  // a bracket takes one byte of it
      {"[\xc3\xa9][\xc3\xa9]\n", "\xc3\xa9", Ignore},
      {"*\xa9\n", "\xc3\xa9", Ignore},
      {"***/foo\n", "a/b/foo", Ignore},  // "***/" is "**/"
      {"***/foo\n", "foo", Ignore},
      {"a/***/b\n", "a/x/y/b", Ignore},
      {"x/a**b\n", "x/a/y/b", None},  // stars inside a name stay in it
      {"s**/b\n", "sa/x/b", Ignore},  // after the literal start they do not
      {"s**/b\n", "sb", Ignore},
      {"x/s**\n", "x/s/y/z", Ignore},
      {"[a/b]\n", "a", Ignore},  // the "/" anchors, and matches no "/"
      {"[a/b]\n", "c/a", None},
      {"c\\/a\n", "c/a", Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " on " + c.path);
    EXPECT_EQ(IgnoreRules::parse(c.rules).match(c.path, false), c.expected);
  }
}

TEST(IgnoreRules, SkipsLinesThatAreNoPattern) {
  const IgnoreRules rules = IgnoreRules::parse("[unclosed\n!\n/\n*.tmp\n");
  EXPECT_FALSE(rules.empty());
  EXPECT_EQ(rules.match("a.tmp", false), Ignore);
  EXPECT_EQ(rules.match("[unclosed", false), None);
  EXPECT_TRUE(IgnoreRules::parse("# only\n\n").empty());
}

TEST(IgnoreRules, BoundsTheStarsOfOnePattern) {
  // Each run of stars is a level of recursion when matching: a hostile line
  // of a hundred thousand is skipped, a pattern of sixty-four still matches.
  std::string hostile;
  for (int i = 0; i < 100000; ++i) hostile += "*a";
  EXPECT_TRUE(IgnoreRules::parse(hostile).empty());
  std::string many, name;
  for (int i = 0; i < 64; ++i) many += "*a", name += "xa";
  EXPECT_EQ(IgnoreRules::parse(many).match(name, false), Ignore);
  EXPECT_EQ(IgnoreRules::parse(many).match(name + "b", false), None);
}

TEST(GitConfig, ReadsExcludesFileFromTheCoreSection) {
  const struct {
    const char* text;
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
    EXPECT_EQ(config_excludes_file(c.text, "/home/u"), c.expected);
  }
}

}  // namespace
}  // namespace qavo::file_search
