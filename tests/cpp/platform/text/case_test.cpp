#include "platform/text/case.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo::text {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(Case, LowerCasingUsesTheFullMappings) {
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"\u00c0BC Stra\u00dfe", "\u00e0bc stra\u00dfe"},  // ß has no lower-case change
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},      // final sigma at the end of the word
      {"\u039f\u0394\u039f\u03a3 \u03a3\u0391", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1"},
      {"\u03a3", "\u03c3"},   // a lone capital sigma is no word ending
      {"\u0130", "i\u0307"},  // dotted capital I: two code points
      {"I", "i"},             // no Turkish rules
      {"\u0100\u0180\u01c5", "\u0101\u0180\u01c6"},
      {"\u65e5\u672c", "\u65e5\u672c"},  // no case at all
      {"A\xff"
       "B",
       "a\xff"
       "b"},  // bytes that are not UTF-8 pass unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_lower(c.input), c.expected);
  }
}

TEST(Case, UpperCasingMayLengthen) {
  const std::vector<Case> cases = {
      {"max_tool", "MAX_TOOL"}, {"\u00df", "SS"},     {"\ufb01", "FI"},  // the ligature fi
      {"\u03c2", "\u03a3"},     {"\u00e9", "\u00c9"}, {"1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_upper(c.input), c.expected);
  }
}

TEST(Case, AsciiCaseInsensitiveEquality) {
  EXPECT_TRUE(eq_ignore_ascii_case("READ", "read"));
  EXPECT_TRUE(eq_ignore_ascii_case("", ""));
  EXPECT_FALSE(eq_ignore_ascii_case("read", "reads"));
  EXPECT_FALSE(eq_ignore_ascii_case("\u00c9", "\u00e9"));  // only ASCII letters fold
  EXPECT_FALSE(eq_ignore_ascii_case("a[", "A{"));          // '[' and '{' differ by the case bit
}

}  // namespace
}  // namespace qavo::text
