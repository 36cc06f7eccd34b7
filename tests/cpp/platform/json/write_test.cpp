// The writer: number forms, string escaping, invalid UTF-8, pretty layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/node.hpp"
#include "platform/json/write.hpp"

namespace qavo::json {
namespace {

TEST(JsonWrite, DoublesInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123.0, "123.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {static_cast<double>(0.8f), "0.800000011920929"},
      {static_cast<double>(0.7f), "0.699999988079071"},
      {static_cast<double>(0.5f), "0.5"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    EXPECT_EQ(dump(Value(c.value)), c.text);
    // What is written reads back as the same double.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(parse(c.text).value().get<double>(), c.value) << c.text;
    }
  }
  EXPECT_EQ(dump(Value(0.8f)), "0.800000011920929");  // a float is widened when stored
  EXPECT_EQ(dump(Value{{"a", std::nan("")}, {"b", -7}, {"c", 7u}}), R"({"a":null,"b":-7,"c":7})");
}

TEST(JsonWrite, EscapesStringsAndRepairsInvalidUtf8) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"ab\ncd\"", R"("ab\ncd\"")"},  // plain runs on both sides of an escape
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},  // UTF-8 as it is
      {"a\xFF"
       "b",
       "\"a" + fffd + "b\""},
      {"\xE2\x82", "\"" + fffd + "\""},  // a truncated sequence is one replacement
      {"\xF0\x9F\x98x", "\"" + fffd + "x\""},
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},             // an encoded surrogate
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},                        // an overlong form
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.raw), c.text);
    EXPECT_EQ(dump(Value(c.raw)), c.text);
    EXPECT_TRUE(parse(c.text)) << c.text;  // always valid JSON text
  }
  // Keys are escaped and repaired the same way.
  EXPECT_EQ(dump(Value{{"k\n\xFF", 1}}), "{\"k\\n" + fffd + "\":1}");
}

// Plain bytes are scanned eight at a time: one byte that needs care at every
// place of strings of every length up to a few words, and two in a row.
TEST(JsonWrite, EscapesAtEveryPlaceOfAWord) {
  struct Piece {
    std::string raw;
    std::string text;
  };
  const Piece pieces[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
  };
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string a(before, 'a'), b(after, 'b');
        EXPECT_EQ(quote(a + piece.raw + b), "\"" + a + piece.text + b + "\"") << before << " " << after;
        EXPECT_EQ(quote(a + piece.raw + piece.raw + b), "\"" + a + piece.text + piece.text + b + "\"");
      }
    }
  }
}

TEST(JsonWrite, PrettyLayout) {
  struct Case {
    const char* compact;
    const char* pretty;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"1", "1"},
      {R"({"a":[]})", "{\n  \"a\": []\n}"},
      {R"([1,{"b":{}},[2]])", "[\n  1,\n  {\n    \"b\": {}\n  },\n  [\n    2\n  ]\n]"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.compact);
    ASSERT_TRUE(v);
    EXPECT_EQ(pretty(*v), c.pretty);
    EXPECT_EQ(dump(*v), c.compact);
    EXPECT_EQ(dump(parse(c.pretty).value()), c.compact);
  }
  Ordered ordered = Ordered::object();
  ordered["z"] = 1;
  ordered["a"] = Ordered::array({true, nullptr});
  EXPECT_EQ(pretty(ordered), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ]\n}");
}

// The moving conversions make the document the library's converting
// constructor makes: every kind, nesting, empty containers and the key order
// of each side.
TEST(JsonWrite, MovingConversionsKeepTheDocument) {
  const Value source = parse(R"({"z":[1,-2,18446744073709551615,0.5,"s",null,true,[],{}],)"
                             R"("a":{"y":"t","b":[{"k":"v"}]},"m":""})")
                           .value();
  Value moved = source;
  const Ordered ordered = to_ordered(std::move(moved));
  EXPECT_EQ(ordered, Ordered(source));
  EXPECT_EQ(dump(ordered), dump(source));

  Ordered inserted = Ordered::object();
  inserted["z"] = Ordered::array({1u, "x"});
  inserted["a"] = Ordered{{"q", -1}, {"b", 2.0}};
  Ordered copy = inserted;
  const Value back = to_value(std::move(copy));
  EXPECT_EQ(back, Value(inserted));
  EXPECT_EQ(dump(back), R"({"a":{"b":2.0,"q":-1},"z":[1,"x"]})");
  EXPECT_TRUE(back["z"][0].is_number_unsigned());
}

}  // namespace
}  // namespace qavo::json
