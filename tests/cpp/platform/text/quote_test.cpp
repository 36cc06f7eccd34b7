/*
 * Checks that quote wraps text in double quotes, escapes what would be invisible or ambiguous, and
 * turns bytes that are not UTF-8 into U+FFFD.
 */
#include "platform/text/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo::text {
namespace {

TEST(Quote, EscapesWhatCannotBeShownAsIs) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The string with the NUL is given its length, 8, because a plain literal would be cut at the
  // NUL and that escape never tested.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain 'single' text", R"("plain 'single' text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"e\u0301", R"("e\u{301}")"},  // a combining mark
      {"a\u00a0b\u200bc\u2028", R"("a\u{a0}b\u{200b}c\u{2028}")"},
      {"\ue000\U000E0001", R"("\u{e000}\u{e0001}")"},
      {"bad\xff", "\"bad\uFFFD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    EXPECT_EQ(quote(c.input), c.expected);
  }
}

}  // namespace
}  // namespace qavo::text
