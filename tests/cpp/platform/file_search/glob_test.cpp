/*
 * Runs tables of patterns against the two glob compilers and checks what the compiled globs match.
 * A row goes through compile(), whose result holds either a glob or an error, and then through
 * matches() with one name or path. Name patterns take a GlobSyntax that turns on braces and
 * escapes; path patterns work component by component, with '**' spanning any number of levels.
 * Error texts are compared too, so the wording and offsets of compile errors are part of the
 * tested contract.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/file_search/glob.hpp"

namespace qavo::file_search {
namespace {

// Relies on both flags being off by default: the rows using it expect "{a,b}.rs" and a final
// backslash to be taken literally.
constexpr GlobSyntax kPlain{};
constexpr GlobSyntax kFilter{true, true};  // braces and escapes

struct NameCase {
  const char* pattern;
  GlobSyntax syntax;
  const char* name;
  bool matches;
};

TEST(NameGlob, MatchesNamesInBothDialects) {
  const NameCase cases[] = {
      {"main.rs", kPlain, "main.rs", true},
      {"main.rs", kPlain, "Main.rs", false},  // case-sensitive
      {"*.rs", kPlain, "main.rs", true},
      {"*.rs", kPlain, ".rs", true},
      {"*.rs", kPlain, "main.rsx", false},
      {"*", kPlain, ".hidden", true},  // a leading dot is no exception
      {"*", kPlain, "", true},
      {"?", kPlain, "", false},
      {"?", kPlain, "\xc3\xa9", true},  // one character of two bytes
      {"??", kPlain, "\xc3\xa9", false},
      {"a*b*c", kPlain, "axxbyyc", true},
      {"a*b*c", kPlain, "axxbyy", false},
      {"*aab", kPlain, "aaab", true},  // the star must give a character back
      {"a*", kPlain, "a", true},
      {"[abc].txt", kPlain, "b.txt", true},
      {"[abc].txt", kPlain, "d.txt", false},
      {"[a-c0-9]x", kPlain, "7x", true},
      {"[!a-c]x", kPlain, "bx", false},
      {"[!a-c]x", kPlain, "dx", true},
      {"[]]", kPlain, "]", true},
      {"[!]]", kPlain, "a", true},
      {"[a-]", kPlain, "-", true},
      {"[\xc3\xa0-\xc3\xbf]", kPlain, "\xc3\xa9", true},  // a range of code points
      {"{a,b}.rs", kPlain, "{a,b}.rs", true},             // no braces: literal
      {"{a,b}.rs", kPlain, "a.rs", false},
      {"*.{ts,tsx}", kFilter, "app.tsx", true},
      {"*.{ts,tsx}", kFilter, "app.ts", true},
      {"*.{ts,tsx}", kFilter, "app.t", false},
      {"{*.c,Makefile}", kFilter, "Makefile", true},
      {"x{a,{b,c}}y", kFilter, "xcy", true},
      {"x{}y", kFilter, "xy", true},
      {"\\*", kFilter, "*", true},
      {"\\*", kFilter, "a", false},
      {"a\\", kPlain, "a\\", true},  // no escapes: a backslash is a character
      {"src/*.rs", kFilter, "main.rs", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pattern << " ~ " << c.name);
    auto glob = NameGlob::compile(c.pattern, c.syntax);
    // ASSERT returns from the test, so a row that fails to compile ends the table; a wrong match
    // below lets the later rows run.
    ASSERT_TRUE(glob.has_value()) << glob.error().message();
    EXPECT_EQ(glob->matches(c.name), c.matches);
  }
}

TEST(NameGlob, RejectsMalformedPatterns) {
  const struct {
    const char* pattern;
    GlobSyntax syntax;
    // The whole message must be equal. Offsets count from zero and point at the opening bracket or
    // brace, but for a bad range at its first end: 1 in "[z-a]".
    const char* error;
  } cases[] = {
      {"[abc", kPlain, "unclosed character class at offset 0"},
      {"x[!", kPlain, "unclosed character class at offset 1"},
      {"[z-a]", kPlain, "invalid range z-a in character class at offset 1"},
      {"*.{ts", kFilter, "unclosed '{' at offset 2"},
      {"a\\", kFilter, "dangling '\\' at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto glob = NameGlob::compile(c.pattern, c.syntax);
    ASSERT_FALSE(glob.has_value());
    EXPECT_EQ(glob.error().message(), c.error);
  }
}

TEST(NameGlob, BoundsTheAlternativesItExpands) {
  std::string pattern;
  for (int i = 0; i < 11; ++i) pattern += "{a,b}";  // 2048 alternatives
  EXPECT_FALSE(NameGlob::compile(pattern, kFilter).has_value());
  // Dropping five characters removes one "{a,b}" group. Ten groups give 1024 alternatives, which
  // must still compile, so the limit has to lie between 1024 and 2047.
  EXPECT_TRUE(NameGlob::compile(pattern.substr(5), kFilter).has_value());
}

TEST(PathGlob, MatchesPathsWithRecursiveComponents) {
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"**/*.rs", "main.rs", true},  // no level at all
      {"**/*.rs", "src/a/b/main.rs", true},
      {"src/**/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "lib/main.rs", false},
      {"src/*.rs", "src/a/main.rs", false},  // "*" stays in its component
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/x/c", false},
      {"a//b/", "a/b", true},
      {"**", "anything/at/all", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pattern << " ~ " << c.path);
    auto glob = PathGlob::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << glob.error().message();
    EXPECT_EQ(glob->matches(c.path), c.matches);
  }
}

TEST(PathGlob, RecursiveStarsMustBeWholeComponents) {
  for (const char* pattern : {"a**", "**b/c", "src/x**y"}) {
    SCOPED_TRACE(pattern);
    auto glob = PathGlob::compile(pattern);
    ASSERT_FALSE(glob.has_value());
    // Only part of the message is compared, which leaves the text around it free to change.
    EXPECT_NE(glob.error().message().find("'**' must be a whole path component"), std::string::npos);
  }
  // Loose stars (as in ignore files) are plain stars.
  auto loose = PathGlob::compile("a**", PathGlobSyntax{false, true});
  ASSERT_TRUE(loose.has_value());
  EXPECT_TRUE(loose->matches("abc"));
  // Read as "a*", the pattern takes the rest of a name but cannot cross the '/'.
  EXPECT_FALSE(loose->matches("a/c"));
}

TEST(PathGlob, KnowsAbsolutePatternsAndLiterals) {
  auto glob = PathGlob::compile("/ws/src/*.rs");
  ASSERT_TRUE(glob.has_value());
  EXPECT_TRUE(glob->absolute());
  // The leading slash sets absolute() and adds no component: "ws", "src" and "*.rs" remain.
  ASSERT_EQ(glob->components().size(), 3u);
  // literal() gives null for a component with a wildcard, as the last one shows, so this has to
  // hold before the pointer is dereferenced.
  ASSERT_NE(glob->components()[0].name->literal(), nullptr);
  EXPECT_EQ(*glob->components()[0].name->literal(), "ws");
  EXPECT_EQ(glob->components()[2].name->literal(), nullptr);
}

}  // namespace
}  // namespace qavo::file_search
