/*
 * Checks trimming, splitting and collapsing by Unicode white space, and trimming by a caller's
 * predicate. The functions work on whole code points, so white space of several bytes is removed
 * entirely or not at all. Bytes that are not valid UTF-8 are kept as they stand.
 */
#include "platform/text/whitespace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo::text {
namespace {

TEST(Whitespace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input, both, start, end;
  };
  // E2 80 is also how the encoding of U+2028 begins, so trimming from the end must not take that
  // cut sequence for white space.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u3000\u00a0x\u3000", "x", "x\u3000", "\u3000\u00a0x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // zero width space stays
      {"\r\n\u2028line\u2029", "line", "line\u2029", "\r\n\u2028line"},
      {"\xff ", "\xff", "\xff ", "\xff"},
      // White space of several bytes, or a cut sequence, before ASCII white
      // space at the end.
      {"x\u3000 \t", "x", "x\u3000 \t", "x"},
      {" \u00e9\u2029\n", "\u00e9", "\u00e9\u2029\n", " \u00e9"},
      {"a\xe2\x80 ", "a\xe2\x80", "a\xe2\x80 ", "a\xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(trim(c.input), c.both);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
  }
}

TEST(Whitespace, TrimByPredicate) {
  // The predicate names what to strip, not what to keep, and stripping stops at the first code
  // point it rejects; the underscore inside auth_token is never at risk.
  auto not_word = [](char32_t cp) { return !is_alphanumeric(cp) && cp != U'_'; };
  EXPECT_EQ(trim_if("\"(auth_token)!\"", not_word), "auth_token");
  EXPECT_EQ(trim_if("\u00ab\u00e9t\u00e9\u00bb", not_word), "\u00e9t\u00e9");
  EXPECT_EQ(trim_if("--", not_word), "");
  EXPECT_EQ(trim_start_if("..a.", not_word), "a.");
  EXPECT_EQ(trim_end_if("..a.", not_word), "..a");
  EXPECT_EQ(trim_end_if("\u00e9t\u00e9\u00bb!", not_word), "\u00e9t\u00e9");
}

TEST(Whitespace, SplitsAndCollapses) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace(""), Pieces{});
  EXPECT_EQ(split_whitespace(" \u3000 "), Pieces{});
  EXPECT_EQ(split_whitespace("how  does\u3000auth\u200bwork\n"), (Pieces{"how", "does", "auth\u200bwork"}));
  // A run of mixed white space shrinks to one space, even inside the quotes, and the ends are
  // trimmed.
  EXPECT_EQ(collapse_whitespace("  {\"a\":  \"x \n\t y\"} "), "{\"a\": \"x y\"}");
  EXPECT_EQ(collapse_whitespace("\u00a0\u00a0"), "");

  auto parts = split_once_whitespace("/loop\u30005m  check ");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "/loop");
  EXPECT_EQ(parts->second, "5m  check ");
  EXPECT_EQ(split_once_whitespace("/help"), std::nullopt);
  // Leading white space is a split point too and leaves an empty first part, unlike text with no
  // white space, which gives nullopt.
  EXPECT_EQ(split_once_whitespace(" x")->first, "");
}

}  // namespace
}  // namespace qavo::text
