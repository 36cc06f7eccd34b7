#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_search/line_search.hpp"
#include "platform/text/regex.hpp"

namespace qavo::file_search {
namespace {

// The reference: each line matched alone with Regex.
std::vector<std::size_t> lines_by_regex(std::string_view pattern, std::string_view text) {
  auto re = text::Regex::compile(pattern);
  EXPECT_TRUE(re.has_value());
  std::vector<std::size_t> out;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (re->is_match(line).value()) out.push_back(number);
    ++number;
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return out;
}

std::vector<std::size_t> numbers(const std::vector<MatchedLine>& lines) {
  std::vector<std::size_t> out;
  for (const MatchedLine& l : lines) out.push_back(l.number);
  return out;
}

// Patterns whose meaning at a line's edges differs between a line and a
// whole text, against texts with every kind of line ending.
TEST(LineSearcher, AgreesWithMatchingEachLineAlone) {
  const char* patterns[] = {
      "foo",     "^foo",    "foo$",        "^$",          "",         "o\\s+b",   "o\\nb",  "[^x]+",
      "\\bbar",  "bar\\b",  "(?<=^)foo",   "(?<!\\s)foo", "\\Afoo",   "bar\\z",   "foo\\Z", "(?-m)^bar",
      "a\\Kb",   "(?=bar)", "(?i)FOO",     "\\s",         ".",        "\\r",      "o.*",    "(*CR)^bar",
      "\\x{e9}", "b.r|^f",  "(?s)foo.bar", "$",           "foo\\s*$", "^\\s*bar",
  };
  const char* texts[] = {
      "",
      "\n",
      "foo\nbar\n",
      "foo\r\nbar\r\n",
      "foo\r\nbar",
      "x foo\nbar foo\n\n foo bar\n",
      "foo\rbar\n",
      "\n\nfoo\n\n",
      "caf\xc3\xa9 foo\nbar \xff\xfe foo\n",
      " foo\n  bar\nfoo \nbar",
  };
  for (const char* pattern : patterns) {
    auto searcher = LineSearcher::compile(pattern);
    ASSERT_TRUE(searcher.has_value()) << pattern;
    for (const char* text : texts) {
      SCOPED_TRACE(::testing::Message()
                   << "pattern " << pattern << " text " << ::testing::PrintToString(text));
      auto found = searcher->search(text);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(numbers(*found), lines_by_regex(pattern, text));
    }
  }
}

TEST(LineSearcher, GivesEachLineOnceWithItsTextRange) {
  auto searcher = LineSearcher::compile("o");
  ASSERT_TRUE(searcher.has_value());
  const std::string text = "foo boo\r\nbar\nlast o";
  auto found = searcher->search(text);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(text.substr((*found)[0].start, (*found)[0].end - (*found)[0].start), "foo boo");
  EXPECT_EQ((*found)[1].number, 2u);
  EXPECT_EQ(text.substr((*found)[1].start, (*found)[1].end - (*found)[1].start), "last o");
}

TEST(LineSearcher, FallsBackToLinesForExpressionsThatSpanTheText) {
  // Each match attempt from a line start would run to the end of the text.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "a line without the end\n";
  text += "b\n";
  auto searcher = LineSearcher::compile("a[^x]*b");
  ASSERT_TRUE(searcher.has_value());
  auto found = searcher->search(text);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(numbers(*found), lines_by_regex("a[^x]*b", text));
}

TEST(LineSearcher, ReportsCompileErrorsAsRegexDoes) {
  auto searcher = LineSearcher::compile("(unclosed");
  ASSERT_FALSE(searcher.has_value());
  EXPECT_EQ(searcher.error().message(), text::Regex::compile("(unclosed").error().message());
}

}  // namespace
}  // namespace qavo::file_search
