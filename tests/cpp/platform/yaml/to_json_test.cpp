// The YAML reader as the skill and agent files meet it: documents from
// cloned repositories, so its bounds hold against small hostile files; the
// core schema's typing of plain scalars; a repeated key refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/json/write.hpp"
#include "platform/yaml/front_matter.hpp"
#include "platform/yaml/to_json.hpp"

namespace qavo::yaml {
namespace {

// Gives depth opening brackets and as many closing ones, so a depth of 2 is "[[]]": sequences
// only, with no scalar at the centre.
std::string nested_sequences(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlBounds, NestingPastTheBoundIsRefused) {
  // The root and 64 levels under it.
  ASSERT_TRUE(to_json(nested_sequences(65)).has_value());
  // One pair more than the document accepted above, so the two calls pin the bound from both
  // sides.
  auto deep = to_json(nested_sequences(66));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "YAML nesting is too deep");
}

TEST(YamlBounds, AliasesCannotExpandPastTheNodeBound) {
  // Each level repeats the one before ten times: 10^6 leaves from a few
  // hundred bytes, refused instead of built.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Five more lines follow the first, each with ten aliases to the line before, such as "b: &b
  // [*a, *a, ...]". The ten leaves of a grow tenfold five times, which makes 10^6 under f.
  for (char level = 'b'; level <= 'f'; ++level) {
    const char prev = static_cast<char>(level - 1);
    bomb += std::string(1, level) + ": &" + level + " [";
    // The first alias takes no comma. Wrapping the literal in std::string matters, because adding
    // a char to a bare literal would move the pointer instead of appending.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  auto read = to_json(bomb);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), "YAML document has too many nodes");

  // An alias used a few times is expanded as written.
  auto small = to_json("base: &b {k: 1}\nuse: [*b, *b]\n");
  ASSERT_TRUE(small.has_value()) << small.error().to_string();
  EXPECT_EQ(json::dump(*small), R"({"base":{"k":1},"use":[{"k":1},{"k":1}]})");
}

TEST(YamlScalars, PlainScalarsAreTypedByTheCoreSchemaAndQuotedOnesStayText) {
  struct Case {
    std::string_view yaml;
    std::string_view json;  // the value as compact JSON
  };
  // The expected JSON shows the type as well as the value: 42 is a number and "42" in quotes is
  // text, while 1000.0 keeps its point because it is a float. The long integers sit at the edges
  // of the 64-bit ranges: 18446744073709551615 is the largest unsigned value and
  // -9223372036854775808 the smallest signed one.
  const Case cases[] = {
      {"42", "42"},
      {"-7", "-7"},
      {"+7", "7"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},  // past every integer: a float
      {"1.5", "1.5"},
      {".5", "0.5"},
      {"1e3", "1000.0"},
      {"1.10", "1.1"},
      {"true", "true"},
      {"False", "false"},
      {"~", "null"},
      {"null", "null"},
      {"yes", "\"yes\""},  // not a boolean in the core schema
      {"0x", "\"0x\""},
      {"1e", "\"1e\""},
      {"'42'", "\"42\""},
      {"\"true\"", "\"true\""},
      {"!!str 3", "\"3\""},
      {"\"null\"", "\"null\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The scalar is read as a mapping value, so each case goes through the same path as a field in
    // a real file.
    auto read = to_json(std::string("v: ") + std::string(c.yaml));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(json::dump((*read)["v"]), c.json);
  }
}

TEST(YamlScalars, InfinitiesAndNanAreFloats) {
  auto read = to_json("[.inf, -.Inf, +.INF, .nan, .NaN, '.inf']");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const json::Value& v = *read;
  EXPECT_EQ(v[0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[2].get<double>(), std::numeric_limits<double>::infinity());
  // NaN never equals itself, so an equality check would fail even on a right result; the type and
  // isnan are tested instead.
  EXPECT_TRUE(v[3].is_number_float() && std::isnan(v[3].get<double>()));
  EXPECT_TRUE(v[4].is_number_float() && std::isnan(v[4].get<double>()));
  // The quotes keep this one as text although the same characters unquoted give infinity.
  EXPECT_EQ(v[5], ".inf");
}

TEST(YamlScalars, TextReadingKeepsNumbersAsWritten) {
  auto read = to_json("version: 1.10\nport: 0x1F\non: true\nnone: ~\n", {.plain_scalars_as_text = true});
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // Only the numbers stay as text: 1.10 keeps its last zero and 0x1F its base, while true and ~
  // are still typed. The output lists keys in alphabetical order, not in the order of the file.
  EXPECT_EQ(json::dump(*read), R"({"none":null,"on":true,"port":"0x1F","version":"1.10"})");
}

TEST(YamlKeys, ARepeatedKeyIsRefusedAtAnyDepth) {
  // The repeats sit in a top-level mapping, in a nested one and in a flow mapping inside a
  // sequence.
  for (std::string_view text : {"name: a\nname: b\n", "outer:\n  k: 1\n  k: 2\n", "- {x: 1, x: 1}\n"}) {
    SCOPED_TRACE(text);
    auto read = to_json(text);
    ASSERT_FALSE(read.has_value());
    // The search stops at the opening backtick because the key named after it differs from text to
    // text.
    EXPECT_NE(read.error().to_string().find("duplicate field `"), std::string::npos)
        << read.error().to_string();
  }
}

TEST(YamlKeys, UniqueKeysNameTheOnlyRepeatsRefused) {
  constexpr std::string_view kUnique[] = {"name"};
  // Giving a list replaces the default of refusing every repeat: only the keys in it are refused.
  const ReadOptions options{.unique_keys = kUnique};
  auto refused = to_json("name: a\nname: b\n", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "duplicate field `name`");
  // Any other repeat keeps its first value, nested ones included.
  auto kept = to_json("name: a\nextra: 1\nextra: 2\nsub: {name: x, name: y}\n", options);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  // The repeated name under sub is kept as x although name is in the list, so the list applies to
  // the top-level mapping alone.
  EXPECT_EQ(json::dump(*kept), R"({"extra":1,"name":"a","sub":{"name":"x"}})");
}

TEST(YamlDocuments, SyntaxErrorsAndNonScalarKeysAreErrors) {
  EXPECT_FALSE(to_json("a: [1, 2\n").has_value());
  // The question mark starts an explicit key, which YAML allows to be a sequence. A JSON object
  // can only have text keys, so the reader reports an error.
  auto complex_key = to_json("? [a, b]\n: v\n");
  ASSERT_FALSE(complex_key.has_value());
  EXPECT_EQ(complex_key.error().to_string(), "YAML mapping key is not a scalar");
  // Empty input is not an error: it reads as null, so a caller must test for null as well as for
  // failure.
  auto empty = to_json("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_null());
}

TEST(YamlFrontMatter, SplitsAtTheFirstTwoFences) {
  // The text before the first fence is dropped, the newlines around both parts are trimmed, and
  // the dashes inside the body line do not split it again.
  const auto fm = split_front_matter("intro\n---\nname: a\n---\nbody --- more\n");
  ASSERT_TRUE(fm.has_value());
  EXPECT_EQ(fm->yaml, "name: a");
  EXPECT_EQ(fm->body, "body --- more");
  // One fence without a second gives no result at all, the same as no fence, and not a front
  // matter that runs to the end.
  EXPECT_FALSE(split_front_matter("---\nname: a\n").has_value());
  EXPECT_FALSE(split_front_matter("no fences").has_value());
}

}  // namespace
}  // namespace qavo::yaml
