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
  // Not every fault is reported at the byte that causes it. A control character is placed on
  // itself (column 3), but an invalid UTF-8 byte is placed at the closing quote (column 4 for a
  // four-byte text). A number out of range is placed at its last byte, and a bad surrogate pair
  // after its second escape: 1 + 6 + 6 = 13.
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
    // The ASSERT form leaves the test here if the text is accepted, so error() is never asked of a
    // successful result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonParse, NestsAtMost128Levels) {
  // The brackets nest with nothing between them, so the innermost list is empty and the depth is
  // exactly the number of opening brackets.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  // One level past the limit. The error is placed at column 129, the opening bracket that goes too
  // deep, before any closing bracket is read.
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 129");
  EXPECT_FALSE(parse(std::string(100000, '[')));  // refused without exhausting the stack
}

// An integer without a sign stays Unsigned up to 2^64 - 1 and a negative one stays Signed down to
// -2^63. One step beyond either end becomes a Float and loses digits instead of failing.
TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Node::Kind kind;
    const char* written;
  };
  // "-0" is a Float because an integer cannot hold the sign of zero. Too small an exponent gives
  // zero, sign kept, whereas 1e400 in the syntax table is an error. The exponent -999999999999
  // does not fit in 32 bits, so it also covers overflow while the exponent is being read.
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
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // node that was read.
    ASSERT_TRUE(node) << c.text << ": " << node.error().to_string();
    EXPECT_EQ(node->kind, c.kind) << c.text;
    // Comparing the written text rather than the double tells -0.0 from 0.0, which compare equal
    // as numbers.
    EXPECT_EQ(dump(to_value(*node)), c.written) << c.text;
  }
}

TEST(JsonParse, KeepsRepeatedKeysAndPlaces) {
  auto node = parse_node(R"( {"a": 1, "a": [true]} )");
  ASSERT_TRUE(node);
  // Both members named "a" are counted: the tree does not merge repeats, and only the conversion
  // to a Value does.
  ASSERT_EQ(node->member_count(), 2u);
  EXPECT_EQ(node->key(1).text, "a");
  // Places are byte offsets from zero, with end one past the last byte. The leading space puts the
  // opening brace at 1, and the closing brace at 21 gives end 22. A key begins at its opening
  // quote, here offset 10.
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
  // The surrogate pair d83d, de00 joins into one code point written as four UTF-8 bytes, not as
  // two three-byte sequences.
  EXPECT_EQ((*v)[1], "\xC3\xA9\xF0\x9F\x98\x80");
  // The expected string is built with an explicit length because a literal compared as a C string
  // would end at the zero byte and look empty.
  EXPECT_EQ((*v)[2], std::string(1, '\0'));
}

// The tree views the text for plain strings and its own storage for
// escaped ones, and scans plain bytes and spaces eight at a time: strings
// of every length up to a few words, their end or an escape at each byte of
// a word, and at the very end of the text.
TEST(JsonParse, StringsOfEveryLengthAndEscapePlace) {
  // Twenty bytes cover two full words of eight and part of a third, and length 0 covers the empty
  // string.
  for (std::size_t length = 0; length <= 20; ++length) {
    const std::string plain(length, 'a');
    for (const std::string& text : {"\"" + plain + "\"", "[\"" + plain + "\"]", "{\"" + plain + "\": 1}"}) {
      auto node = parse_node(text);
      ASSERT_TRUE(node) << text << ": " << node.error().to_string();
      // In the list the string is the first item. In the object the first item is the key, since
      // the items of an object hold its keys as well as its values.
      const Node& s = node->kind == Node::Kind::String ? *node : node->items[0];
      EXPECT_EQ(s.text, plain) << text;
    }
    // The bound includes length itself, which puts the inserted bytes directly before the closing
    // quote.
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string text = "\"" + plain.substr(0, at) + "\\n\\u00e9" + plain.substr(at) + "\"";
      auto node = parse_node(text);
      ASSERT_TRUE(node) << text << ": " << node.error().to_string();
      EXPECT_EQ(node->text, plain.substr(0, at) + "\n\xC3\xA9" + plain.substr(at)) << text;
      // An invalid byte is found wherever it stands in the words.
      std::string bad = "\"" + plain + "\"";
      // The 1 steps over the opening quote, so the bad byte lands before character `at` of the
      // run.
      bad.insert(1 + at, "\xFF");
      auto refused = parse(bad);
      ASSERT_FALSE(refused) << at;
      // The column is the size of the whole text wherever the bad byte stands, because the fault
      // is placed at the closing quote. With length 1 the text has 4 bytes and the column is 4 for
      // both values of `at`.
      EXPECT_EQ(refused.error().to_string(),
                "invalid unicode code point at line 1 column " + std::to_string(bad.size()));
      // A valid two-byte character moved through every position also falls across word boundaries,
      // where its halves are seen in different words.
      const std::string valid = "\"" + plain.substr(0, at) + "\xC3\xA9" + plain.substr(at) + "\"";
      auto accepted = parse_node(valid);
      ASSERT_TRUE(accepted) << at;
      EXPECT_EQ(accepted->text, plain.substr(0, at) + "\xC3\xA9" + plain.substr(at));
    }
    // A string cut short by the end of the text, after runs of each length.
    auto cut = parse("\"" + plain);
    ASSERT_FALSE(cut);
    // The opening quote plus the run: three letters give column 4.
    EXPECT_EQ(cut.error().to_string(),
              "EOF while parsing a string at line 1 column " + std::to_string(1 + length));
    // Runs of spaces of each length before and after a value.
    const std::string spaces(length, ' ');
    const std::string list =
        "[" + spaces + "true" + spaces + "," + spaces + "\"" + plain + "\"" + spaces + "]";
    auto spaced = parse_node(list);
    ASSERT_TRUE(spaced) << length;
    EXPECT_EQ(spaced->items[1].text, plain);
    // One bracket, three runs of spaces, then 5 bytes for `true` and the comma. With length 2 the
    // string begins at 1 + 6 + 5 = 12.
    EXPECT_EQ(spaced->items[1].begin, 1 + 3 * length + 5);
    auto stray = parse("[" + spaces + "x]");
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error().to_string(), "expected value at line 1 column " + std::to_string(2 + length));
  }
}

TEST(JsonParse, EscapedAndPlainStringsKeepTheirTexts) {
  // Escaped texts share the document's storage one after another: each
  // keeps its own bytes, as keys and as values, beside plain ones.
  const std::string text =
      R"({"a\"b": "x\ny", "plain": "v", "\u00e9": ["\t", "m", "\ud83d\ude00\\"], "k": {"\/": ""}, "z": "\"end\""})";
  // The text is a named string because plain strings in the tree view it: it has to outlive both
  // this document and the one it is moved into.
  auto node = parse_node(text);
  ASSERT_TRUE(node) << node.error().to_string();
  ASSERT_EQ(node->member_count(), 5u);
  EXPECT_EQ(node->key(0).text, "a\"b");
  EXPECT_EQ(node->value(0).text, "x\ny");
  EXPECT_EQ(node->key(1).text, "plain");
  EXPECT_EQ(node->value(1).text, "v");
  EXPECT_EQ(node->key(2).text, "\xC3\xA9");
  ASSERT_EQ(node->value(2).items.size(), 3u);
  EXPECT_EQ(node->value(2).items[0].text, "\t");
  EXPECT_EQ(node->value(2).items[1].text, "m");
  EXPECT_EQ(node->value(2).items[2].text, "\xF0\x9F\x98\x80\\");
  EXPECT_EQ(node->value(3).key(0).text, "/");
  EXPECT_EQ(node->value(3).value(0).text, "");
  EXPECT_EQ(node->value(4).text, "\"end\"");
  // Moved, the document keeps its nodes and texts where they were.
  Document moved = std::move(*node);
  // Converting after the move reads every key and text again through the new owner, and compares
  // them with what Value::parse makes of the same text.
  EXPECT_EQ(to_value(moved), Value::parse(text));
}

TEST(JsonParse, ContainersKeepTheirChildrenAtAnyWidthAndDepth) {
  // Nested containers gather their children while their parents' wait;
  // thousands of small ones and one wide one span many rows of storage.
  std::string text = "[";
  // Each element has the form `[k,{"k":[k]}]`, so the number k can be checked at two depths and a
  // child attached to the wrong parent shows up.
  for (int k = 0; k < 20000; ++k)
    text += (k ? ",[" : "[") + std::to_string(k) + ",{\"k\":[" + std::to_string(k) + "]}]";
  text += ",[";
  for (int k = 0; k < 40000; ++k) text += (k ? "," : "") + std::to_string(k);
  text += "]]";
  auto node = parse_node(text);
  ASSERT_TRUE(node) << node.error().to_string();
  // The 20000 small pairs plus the one wide list added after them.
  ASSERT_EQ(node->items.size(), 20001u);
  for (std::size_t k = 0; k < 20000; ++k) {
    const Node& pair = node->items[k];
    ASSERT_EQ(pair.items.size(), 2u);
    ASSERT_EQ(pair.items[0].u, k);
    ASSERT_EQ(pair.items[1].value(0).items[0].u, k);
  }
  ASSERT_EQ(node->items[20000].items.size(), 40000u);
  EXPECT_EQ(node->items[20000].items[39999].u, 39999u);
  // The text was built without spaces and with one key per object, so the compact writer must give
  // it back byte for byte.
  EXPECT_EQ(dump(to_value(*node)), text);

  std::string deep;
  // Even levels open a list holding 1 and odd levels an object, 128 in all, which is exactly the
  // nesting limit. The leaf string adds no level.
  for (int k = 0; k < 128; ++k) deep += k % 2 ? "{\"k\":" : "[1,";
  deep += "\"leaf\"";
  // Closing runs from the innermost level outwards, so the parity test picks the bracket matching
  // each opener.
  for (int k = 127; k >= 0; --k) deep += k % 2 ? "}" : "]";
  auto nested = parse_node(deep);
  ASSERT_TRUE(nested) << nested.error().to_string();
  const Node* n = &*nested;
  // The way down repeats the pattern used to build the text: item 1 of a list, past its leading 1,
  // or the only value of an object.
  for (int k = 0; k < 128; ++k) n = k % 2 ? &n->value(0) : &n->items[1];
  EXPECT_EQ(n->text, "leaf");
  EXPECT_EQ(dump(to_value(*nested)), deep);
}

// A parse that fails with containers open leaves nothing behind for the
// next one, nor does a large one for a small one.
TEST(JsonParse, EachParseStartsAfresh) {
  std::string wide = "[";
  for (int k = 0; k < 5000; ++k) wide += std::to_string(k) + ",";
  wide += "{\"a\":[1,[2,";
  // The first text stops with four containers open, the second also after 5000 finished children
  // of the outer list, so both unfinished nesting and many waiting children come before a good
  // parse.
  for (const std::string& before : {std::string(R"({"a":[1,{"b":[2,3)"), wide}) {
    // The trace is cut to 20 characters because the wide text runs to more than twenty thousand.
    SCOPED_TRACE(before.substr(0, 20));
    ASSERT_FALSE(parse_node(before));
    auto next = parse_node(R"([4,{"c":[5]}])");
    ASSERT_TRUE(next) << next.error().to_string();
    // The sizes are checked at each level since children left over from the failed parse would
    // appear here as extra items.
    ASSERT_EQ(next->items.size(), 2u);
    EXPECT_EQ(next->items[0].u, 4u);
    ASSERT_EQ(next->items[1].member_count(), 1u);
    EXPECT_EQ(next->items[1].key(0).text, "c");
    ASSERT_EQ(next->items[1].value(0).items.size(), 1u);
    EXPECT_EQ(next->items[1].value(0).items[0].u, 5u);
  }
}

TEST(JsonParse, NodesOfAValueViewItsStrings) {
  const Value v = Value::parse(R"({"b": ["x", {"c": "y\n"}], "a": 1})");
  const Document node = to_node(v);
  ASSERT_EQ(node.member_count(), 2u);
  // "a" comes first although the text has "b" first, because a Value holds its keys in byte order.
  // The list under "b" is therefore value(1).
  EXPECT_EQ(node.key(0).text, "a");
  EXPECT_EQ(node.value(1).items[1].value(0).text, "y\n");
  EXPECT_EQ(to_value(node), v);
}

}  // namespace
}  // namespace qavo::json
