#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_search/line_search.hpp"
#include "platform/text/regex.hpp"
#include "platform/text/utf8.hpp"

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

// Lines with their ranges, each line matched alone with Regex.
std::vector<MatchedLine> ranges_by_regex(std::string_view pattern, std::string_view text) {
  std::vector<MatchedLine> out;
  for (std::size_t number : lines_by_regex(pattern, text)) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < number; ++i) at = text.find('\n', at) + 1;
    std::size_t end = std::min(text.find('\n', at), text.size());
    if (end < text.size() && end > at && text[end - 1] == '\r') --end;
    out.push_back(MatchedLine{number, at, end});
  }
  return out;
}

void expect_same_lines(std::string_view pattern, std::string_view text) {
  SCOPED_TRACE(::testing::Message() << "pattern " << pattern << " text " << ::testing::PrintToString(text));
  auto searcher = LineSearcher::compile(pattern);
  ASSERT_TRUE(searcher.has_value());
  auto found = searcher->search(text);
  ASSERT_TRUE(found.has_value());
  const auto expected = ranges_by_regex(pattern, text);
  ASSERT_EQ(found->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*found)[i].number, expected[i].number);
    EXPECT_EQ((*found)[i].start, expected[i].start);
    EXPECT_EQ((*found)[i].end, expected[i].end);
  }
}

// Choices of literals are scanned for without the engine; ignoring case the
// engine also takes U+212A for "k" and U+017F for "s", in one to three bytes.
TEST(LineSearcher, FindsChoicesOfLiteralsAsTheExpressionDoes) {
  const std::string kelvin = "\xe2\x84\xaa", long_s = "\xc5\xbf";
  const std::string long_line = std::string(37, 'x') + "Unique_Ptr" + std::string(50, '-') + "traits";
  const char* patterns[] = {
      "(?i)(?:unique_ptr|allocator|traits)",
      "(?i)(?:how\\ does|pyobject_gc_track)",
      "(?i)(?:abc|cab|bca)",  // overlapping
      "(?i)(?:kind|mask)",    // letters with wider partners
      "(?i)(?:kiss|zz)",      // no pair without such a letter: one probe byte
      "(?i)(?:sk|ks)",        // no probe at all: the engine searches
      "(?i)(?:x|fix)",
      "FIXME|TODO",
      "(?:Fix|fix\\-me)",
      "(?i)(?:a\\x{09}b|q)",
      "(?i)(?:a\\x{00}b|\\x{7f})",
  };
  const std::string texts[] = {
      "",
      "\n",
      "\n\n",
      "UNIQUE_PTR at the start",
      "at the end: traits",
      "at the end after a line feed: Traits\n",
      "CRLF lines\r\nkind\r\nTRAITS\r\n\r\n",
      "a lone \r inside: kind\rmore\nlast line \r",
      "overlaps: abcab bcabc\nabxcab\nab\nc\n",
      "mixed case: AlLoCaToR HOW DOES how  does fixme FIXME Fix fix-me FIX-ME\n",
      long_line + "\n" + long_line + "\r\n" + long_line,
      "wide: " + kelvin + "IND\nMA" + long_s + "K\nma" + long_s + kelvin + "\nKI" + long_s + long_s + "\n",
      "near misses: kin" + kelvin + " MASk" + kelvin + "\n" + kelvin + kelvin + "\nkis" + long_s + "\n",
      "binary: \x00\x01"
      "a\tb\x7f\x00\xff\xfekind\xc3\n\xe2\x84mask\xff\x00"
      "a\x00"
      "b\n",
      "not in the line: kin\nd\nmas\rk\n",
  };
  for (const char* pattern : patterns)
    for (const std::string& text : texts) expect_same_lines(pattern, text);
}

// A literal at every place relative to the scan's blocks of sixteen bytes.
TEST(LineSearcher, FindsLiteralsAtEveryOffsetOfALongLine) {
  for (std::size_t at = 0; at < 48; ++at) {
    for (const char* word : {"Traits", "trait\xc5\xbf"}) {
      std::string text(at, '.');
      text += word;
      expect_same_lines("(?i)(?:traits|kind)", text);
      expect_same_lines("(?i)(?:traits|kind)", text + std::string(at % 19, ' ') + "\n" + text);
    }
  }
}

// Texts over a few bytes that the literals are made of, with line ends and
// wide characters among them, against the expression line by line.
TEST(LineSearcher, AgreesOnRandomTextsOverTheLiteralsBytes) {
  const std::vector<std::string> pieces = {
      "a",        "B",    "c",  "K",   "k",   "s", "S", "_", " ", "\n", "\r\n", "\r", "\xe2\x84\xaa",
      "\xc5\xbf", "\xff", "ab", "Sk_", "cask"};
  std::mt19937 random(33);
  const char* patterns[] = {"(?i)(?:ab_c|cask|s\\ k)", "(?i)(?:ks_a|_Bc)", "Ab|c_S", "(?i)(?:sak|ask)"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t length = random() % 80;
    for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    for (const char* pattern : patterns) expect_same_lines(pattern, text);
  }
}

// The scan above relies on the engine's caseless ASCII having no other
// non-ASCII partners than these two.
TEST(LineSearcher, CaselessAsciiMatchesOnlyKelvinAndLongSBeyondAscii) {
  auto ascii = text::Regex::compile("(?i)^[\\x{20}-\\x{7e}]$");
  ASSERT_TRUE(ascii.has_value());
  std::vector<char32_t> partners;
  std::string encoded;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    encoded.clear();
    text::append_utf8(encoded, cp);
    if (ascii->is_match(encoded).value()) partners.push_back(cp);
  }
  EXPECT_EQ(partners, (std::vector<char32_t>{0x17F, 0x212A}));
  EXPECT_TRUE(text::Regex::compile("(?i)k")->is_match("\xe2\x84\xaa").value());
  EXPECT_TRUE(text::Regex::compile("(?i)s")->is_match("\xc5\xbf").value());
}

TEST(LineSearcher, ReportsCompileErrorsAsRegexDoes) {
  auto searcher = LineSearcher::compile("(unclosed");
  ASSERT_FALSE(searcher.has_value());
  EXPECT_EQ(searcher.error().message(), text::Regex::compile("(unclosed").error().message());
}

}  // namespace
}  // namespace qavo::file_search
