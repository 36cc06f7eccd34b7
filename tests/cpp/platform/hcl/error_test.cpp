/*
 * Checks how the HCL parser refuses bad text, and where its size limits lie. Inputs come from
 * fixture folders on disk or are built in the code. Message checks go through parse_error, which
 * returns the message as one string and records a failure itself when the text parses; two tests
 * call parse_syntax to look at the fields of the Diagnostic. The size tests form a pair: deep
 * trees must hit the nesting cap, while long flat inputs must parse.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hcl_test_helpers.hpp"
#include "platform/hcl/syntax.hpp"

namespace qavo::hcl {
namespace {

using testing::parse_error;
using testing::parse_ok;

// fixtures/errors/<case>.hcl holds one syntax error; <case>.err the message.
TEST(HclErrors, EachErrorFixtureFailsWithItsMessage) {
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::fixtures() / "errors")) {
    if (entry.path().extension() != ".hcl") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    // replace_extension changes a path in place and the entry's path is const, so a copy is
    // changed. Line feeds at the end of the .err file are cut before the comparison.
    std::string expected = testing::read_file(std::filesystem::path(entry.path()).replace_extension(".err"));
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    // read_file gives an empty string for a file it cannot open, so a missing .err shows up here.
    // ASSERT ends the test, so fixtures not yet reached are not run.
    ASSERT_FALSE(expected.empty()) << "no .err file";
    EXPECT_EQ(parse_error(testing::read_file(entry.path())), expected);
  }
  EXPECT_GT(seen, 40u);  // the folder was found and read
}

TEST(HclErrors, DiagnosticCarriesThePlace) {
  auto result = parse_syntax("a = 1\n  b = [1 2]\n");
  const auto* diagnostic = std::get_if<Diagnostic>(&result);
  ASSERT_NE(diagnostic, nullptr);
  EXPECT_EQ(diagnostic->line, 2u);
  EXPECT_EQ(diagnostic->column, 10u);
  EXPECT_EQ(diagnostic->offset, 15u);
  EXPECT_EQ(diagnostic->summary, "Missing item separator");
  EXPECT_EQ(diagnostic->to_string(),
            "2:10: Missing item separator; Expected \",\" or \"]\" after an element of the tuple opened at "
            "2:7, but "
            "found the number 2.");
}

TEST(HclErrors, TextThatIsNotUtf8IsRefusedWhereItGoesWrong) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\xff", "1:1: Invalid UTF-8; The text must be UTF-8, but the bytes from offset 0 on are not."},
      {"# \xc3\xa9 then \xc3",
       "1:10: Invalid UTF-8; The text must be UTF-8, but the bytes from offset 10 on are not."},
      {"a = 1\nb = \"\xed\xa0\x80\"",  // a surrogate
       "2:6: Invalid UTF-8; The text must be UTF-8, but the bytes from offset 11 on are not."},
      {"x = \"\xc0\xaf\"",
       "1:6: Invalid UTF-8; The text must be UTF-8, but the bytes from offset 5 on are not."},
      {"x = \"\xf4\x90\x80\x80\"",
       "1:6: Invalid UTF-8; The text must be UTF-8, but the bytes from offset 5 on are not."},
      {"x = \"\xe6\x97\"",
       "1:6: Invalid UTF-8; The text must be UTF-8, but the bytes from offset 5 on are not."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(parse_error(c.bytes), c.message);
  }
  // A NUL is a character: fine in a string, refused outside one.
  EXPECT_EQ(parse_ok(std::string("x = \"a\0b\"\n", 10)).attributes[0].expr.as<String>().value,
            std::string("a\0b", 3));
  // The explicit length keeps the NUL: built from the bare literal, the string would end before
  // it.
  EXPECT_EQ(parse_error(std::string("x = \0", 5)),
            "1:5: Invalid character; The text holds the character U+0000, which is not used in this language "
            "outside strings and comments.");
}

TEST(HclErrors, NestingIsCappedAtTheLimitExactly) {
  auto nested = [](std::size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner) {
    std::string out = "x = ";
    for (std::size_t i = 0; i < levels; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < levels; ++i) out += close;
    return out + "\n";
  };
  const std::string too_deep =
      "Nesting too deep; Expressions, blocks and templates may nest at most 256 levels deep.";
  struct Case {
    std::string open, close, inner;
  };
  // Each row nests through a different construct, so one whose levels go uncounted fails in its
  // own row.
  const std::vector<Case> cases = {
      {"[", "]", ""},  {"(", ")", "1"},      {"{a=", "}", "1"}, {"!", "", "a"},
      {"f(", ")", ""}, {"\"${", "}\"", "1"}, {"a[", "]", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    // The attribute's expression is one level; the deepest tree allowed holds 256.
    EXPECT_TRUE(parse(nested(200, c.open, c.close, c.inner)).has_value());
    // The place in front of the message differs from row to row, so the text is searched for
    // instead of compared whole.
    const std::string message = parse_error(nested(100000, c.open, c.close, c.inner));
    EXPECT_NE(message.find(too_deep), std::string::npos) << message;
  }
  EXPECT_TRUE(parse(nested(255, "[", "]", "")).has_value());
  EXPECT_TRUE(parse(nested(256, "[", "]", "")).has_value());
  // The error points at the first bracket past the limit: "x = " fills columns 1 to 4, so bracket
  // 257 stands in column 261.
  EXPECT_EQ(parse_error(nested(257, "[", "]", "")), "1:261: " + too_deep);

  // Chains that the parser reads in a loop still build deep trees: capped too.
  std::string sum = "x = 1";
  for (int i = 0; i < 100000; ++i) sum += "+1";
  // A left-associative chain puts each earlier sum inside the next one. The error is placed at the
  // start of the expression, column 5, not at the operator that went too far.
  EXPECT_EQ(parse_error(sum), "1:5: " + too_deep);

  // None of these blocks is closed, so the cap must be reported before the parser gets to complain
  // about a missing brace.
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "b {\n";
  EXPECT_NE(parse_error(blocks).find(too_deep), std::string::npos);
}

TEST(HclErrors, LongFlatInputsParse) {
  std::string list = "x = [";
  for (int i = 0; i < 100000; ++i) list += "1,";
  list += "]\n";
  // The comma after the last 1 adds no element.
  EXPECT_EQ(parse_ok(list).attributes[0].expr.as<Array>().elements.size(), 100000u);

  std::string path = "x = a";
  for (int i = 0; i < 100000; ++i) path += ".b[0]";
  // Each ".b[0]" adds two steps, an attribute and an index, hence 200000. Steps lie side by side
  // in one list, so the nesting cap does not apply.
  EXPECT_EQ(parse_ok(path).attributes[0].expr.as<Traversal>().steps.size(), 200000u);

  std::string many;
  for (int i = 0; i < 20000; ++i) many += "k" + std::to_string(i) + " = \"v\"\nblock { a = 1 }\n";
  EXPECT_EQ(parse_ok(many).blocks.size(), 20000u);

  EXPECT_TRUE(parse_ok("/*" + std::string(1'000'000, '*') + "*/\nx = 1\n").attributes.size() == 1);
}

// Inputs the fuzzer once found troublesome: each parses or fails cleanly.
TEST(HclErrors, FuzzerRegressionsParseOrFailCleanly) {
  const auto folder = testing::fixtures() / "regressions";
  // Iterating over a missing folder would throw, so its presence is checked first.
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto result = parse_syntax(testing::read_file(entry.path()));
    // Either outcome passes; a refusal must still carry a real line and a summary.
    if (const auto* diagnostic = std::get_if<Diagnostic>(&result)) {
      EXPECT_GE(diagnostic->line, 1u);
      EXPECT_FALSE(diagnostic->summary.empty());
    }
  }
}

}  // namespace
}  // namespace qavo::hcl
