// The text parser: syntax errors with their conventional messages and
// places, and the numbers and strings it accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/node.hpp"
#include "platform/json/write.hpp"

namespace qavo::json {
namespace {

TEST(JsonParse, SyntaxErrorsArePlacedWhereTheFaultWasSeen) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12zz")", "invalid escape at line 1 column 7"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\xFF", "expected value at line 1 column 1"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n\n}", "trailing characters at line 3 column 1"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonParse, NestsAtMost128Levels) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  EXPECT_FALSE(parse(std::string(100000, '[')));  // refused without exhausting the stack
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Node::Kind kind;
    const char* written;
  };
  const Case cases[] = {
      {"0", Node::Kind::Unsigned, "0"},
      {"18446744073709551615", Node::Kind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", Node::Kind::Float, "1.8446744073709552e19"},
      {"-1", Node::Kind::Signed, "-1"},
      {"-9223372036854775808", Node::Kind::Signed, "-9223372036854775808"},
      {"-9223372036854775809", Node::Kind::Float, "-9.223372036854776e18"},
      {"-0", Node::Kind::Float, "-0.0"},
      {"1E2", Node::Kind::Float, "100.0"},
      {"2.50", Node::Kind::Float, "2.5"},
      {"1e-400", Node::Kind::Float, "0.0"},
      {"-0.000001e-999999999999", Node::Kind::Float, "-0.0"},
      {"123456789012345678901234567890", Node::Kind::Float, "1.2345678901234568e29"},
  };
  for (const auto& c : cases) {
    auto node = parse_node(c.text);
    ASSERT_TRUE(node) << c.text << ": " << node.error().to_string();
    EXPECT_EQ(node->kind, c.kind) << c.text;
    EXPECT_EQ(dump(to_value(*node)), c.written) << c.text;
  }
}

TEST(JsonParse, KeepsRepeatedKeysAndPlaces) {
  auto node = parse_node(R"( {"a": 1, "a": [true]} )");
  ASSERT_TRUE(node);
  ASSERT_EQ(node->member_count(), 2u);
  EXPECT_EQ(node->key(1).text, "a");
  EXPECT_EQ(node->begin, 1u);
  EXPECT_EQ(node->end, 22u);
  EXPECT_EQ(node->key(1).begin, 10u);
  EXPECT_EQ(node->value(1).begin, 15u);
  EXPECT_EQ(node->value(1).end, 21u);
  // As a free-form value the last repeat wins.
  EXPECT_EQ(dump(to_value(*node)), R"({"a":[true]})");
}

TEST(JsonParse, DecodesEscapes) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[2], std::string(1, '\0'));
}

}  // namespace
}  // namespace qavo::json
