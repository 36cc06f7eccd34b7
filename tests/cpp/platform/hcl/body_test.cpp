/*
 * Parses configuration texts and checks the resulting tree: a body holds a list of attributes and
 * a list of blocks, and each block has an identifier, labels and a body of its own. Small inline
 * texts cover blank input, ordering, nesting, newlines and comments, and the exact wording and
 * position of errors. A fixture file then exercises the constructs together. Expressions are
 * compared as parsed, either by their source text or by their node type, and calls and references
 * in them stay unevaluated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hcl_test_helpers.hpp"

namespace qavo::hcl {
namespace {

using testing::parse_error;
using testing::parse_ok;

// Keeps order and duplicates, so a comparison with its result checks both.
std::vector<std::string> keys(const Body& body) {
  std::vector<std::string> out;
  for (const Attribute& a : body.attributes) out.push_back(a.key);
  return out;
}

std::vector<std::string> identifiers(const Body& body) {
  std::vector<std::string> out;
  for (const Block& b : body.blocks) out.push_back(b.identifier);
  return out;
}

TEST(HclBody, EmptyAndBlankTextsAreEmptyBodies) {
  // A block comment may span lines, and a last line needs no line feed, as the "only a comment"
  // case shows.
  for (std::string text : {"", "\n\n", "  # only a comment", "// one\n/* two\n three */\n", "\r\n\t \r\n"}) {
    SCOPED_TRACE(text);
    Body body = parse_ok(text);
    EXPECT_TRUE(body.attributes.empty());
    EXPECT_TRUE(body.blocks.empty());
  }
}

TEST(HclBody, AttributesInSourceOrderThenBlocksInSourceOrder) {
  Body body = parse_ok(
      "b = 1\n"
      "providers {\n  name = \"one\"\n}\n"
      "a = 2\n"
      "memory {}\n"
      "b = 3\n"  // given twice: both kept, in order
      "providers \"two\" {\n}\n");
  // Attributes and blocks land in separate lists, so how they were interleaved in the text is
  // lost; only the order within each list can be checked.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(body.attributes[2].expr.source_text(), "3");
  EXPECT_EQ(identifiers(body), (std::vector<std::string>{"providers", "memory", "providers"}));
  EXPECT_EQ(keys(body.blocks[0].body), (std::vector<std::string>{"name"}));
  EXPECT_EQ(body.blocks[2].labels, (std::vector<std::string>{"two"}));
}

TEST(HclBody, BlocksTakeLabelsOneLineBodiesAndNesting) {
  Body body = parse_ok(
      "engine \"brave\" second \"th\\u00efrd\" { enabled = true }\n"
      "empty {}\n"
      "empty_spaced {   }\n"
      "outer {\n"
      "  inner {\n"
      "    deepest { x = [1,\n 2] }\n"
      "  }\n"
      "\n"
      "  after = \"inner\"\n"
      "}\n");
  // Stops the test here on a wrong count, since the lines below index up to blocks[3].
  ASSERT_EQ(body.blocks.size(), 4u);
  const Block& engine = body.blocks[0];
  EXPECT_EQ(engine.labels, (std::vector<std::string>{"brave", "second", "th\u00efrd"}));
  EXPECT_EQ(keys(engine.body), (std::vector<std::string>{"enabled"}));
  EXPECT_TRUE(body.blocks[1].body.attributes.empty());
  EXPECT_TRUE(body.blocks[2].body.attributes.empty());
  const Block& outer = body.blocks[3];
  EXPECT_EQ(keys(outer.body), (std::vector<std::string>{"after"}));
  ASSERT_EQ(outer.body.blocks.size(), 1u);
  ASSERT_EQ(outer.body.blocks[0].body.blocks.size(), 1u);
  // The line break inside the brackets does not end the attribute, even in a one-line block, and
  // source_text() returns it unchanged along with the space after it.
  EXPECT_EQ(outer.body.blocks[0].body.blocks[0].body.attributes[0].expr.source_text(), "[1,\n 2]");
}

TEST(HclBody, NewlinesEndAttributesButAreSpacesInsideBrackets) {
  Body body = parse_ok(
      "a = [\n  1,\n\n  2\n]\n"
      "b = f(\n  x,\n  y\n)\n"
      "c = (\n  1 +\n  2\n)\n"
      "d = x # comment\n");
  EXPECT_EQ(keys(body), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The source text stops at the expression's last character, leaving out the space and the
  // comment behind it.
  EXPECT_EQ(body.attributes[3].expr.source_text(), "x");
  // The newline ends `d = x`, so "[0]" on the next line is not an index of x.
  EXPECT_EQ(parse_error("d = x\n[0]\n"),
            "2:1: Invalid body item; Expected an attribute (name = value) or a block (name { ... }), but "
            "found \"[\".");
}

TEST(HclBody, CarriageReturnLineEndsAndCommentsEverywhere) {
  Body body = parse_ok(
      "a = 1 # one\r\n"
      "b = /* inline */ 2 // two\r\n"
      "c {\r\n"
      "  # inside\r\n"
      "  d = [1, /* between */ 2]\r\n"
      "}\r\n");
  EXPECT_EQ(keys(body), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(body.attributes[1].expr.source_text(), "2");
  // A comment between the first and last character of an expression stays in its source text,
  // while one before or after it, as for "b" above, does not.
  EXPECT_EQ(body.blocks[0].body.attributes[0].expr.source_text(), "[1, /* between */ 2]");
}

TEST(HclBody, ParseReportsLineAndColumnInItsMessage) {
  auto result = parse("a = 1\nb = {\n  c = \n}\n");
  ASSERT_FALSE(result);
  // The third line is "  c = ": "c" is at column 3, "=" at 5 and the space at 6, so the newline
  // found in place of a value is at 7.
  EXPECT_EQ(result.error().message(),
            "3:7: Invalid expression; Expected the start of an expression, but found a newline.");
  // Columns count characters, not bytes.
  EXPECT_EQ(parse_error("x = \"\u00e9\u00e9\" @"),
            "1:10: Invalid character; The text holds the character \"@\" "
            "(U+0040), which is not used in this language outside strings "
            "and comments.");
}

// The configuration the agent reads: every kind of block, both key styles,
// env() calls and heredocs.
TEST(HclBody, ReadsTheFullConfigurationFixture) {
  const std::string text = testing::read_file(testing::fixtures() / "config.hcl");
  // Empty text parses without error, so an empty read has to be caught here rather than show up as
  // missing keys below.
  ASSERT_FALSE(text.empty());
  Body body = parse_ok(text);
  // Keys keep the spelling of the file: snake_case and camelCase are not brought to one form.
  EXPECT_EQ(keys(body), (std::vector<std::string>{"default_model", "storageBackend", "sessions_dir",
                                                  "skill_dirs", "agentDirs", "max_tool_rounds",
                                                  "thinkingBudget", "system_note", "banner"}));
  EXPECT_EQ(identifiers(body), (std::vector<std::string>{"providers", "providers", "memory", "queue",
                                                         "search", "mcp_servers", "mcp_servers"}));
  EXPECT_EQ(body.attributes[0].expr.as<String>().value, "anthropic/claude-sonnet");
  EXPECT_EQ(body.attributes[4].expr.as<Array>().elements.size(), 2u);
  EXPECT_EQ(body.attributes[6].expr.as<Number>().integer(), 10000);
  // The two spaces before "Answer" belong to the value, and the ${var.token} reference appears as
  // written instead of being replaced.
  EXPECT_EQ(body.attributes[7].expr.diagnostic_text(),
            "You are a careful coding assistant.\n  Answer briefly; show code when it helps.\n\n"
            "Never print secrets such as ${var.token}.\n");
  EXPECT_EQ(body.attributes[8].expr.diagnostic_text(), "Welcome to the agent.\n");

  const Block& anthropic = body.blocks[0];
  EXPECT_EQ(keys(anthropic.body), (std::vector<std::string>{"name", "api_key", "base_url"}));
  // The call is kept as a node with a name and arguments; parsing does not look up the environment
  // variable.
  const auto& key_call = anthropic.body.attributes[1].expr.as<FuncCall>();
  EXPECT_EQ(key_call.name, "env");
  EXPECT_EQ(key_call.args.at(0).as<String>().value, "ANTHROPIC_API_KEY");
  ASSERT_EQ(identifiers(anthropic.body), (std::vector<std::string>{"models", "models"}));
  const Block& sonnet = anthropic.body.blocks[0];
  EXPECT_EQ(identifiers(sonnet.body), (std::vector<std::string>{"modalities", "cost", "limit"}));
  // A number written with a fraction of zero still reads as an integer.
  EXPECT_EQ(sonnet.body.blocks[1].body.attributes[1].expr.as<Number>().integer(), 15);  // 15.0
  EXPECT_EQ(sonnet.body.blocks[1].body.attributes[2].expr.as<Number>().as_double(), 0.3);
  EXPECT_EQ(sonnet.body.blocks[2].body.attributes[0].expr.as<Number>().integer(), 200000);  // one-line block
  EXPECT_EQ(body.blocks[1].labels, (std::vector<std::string>{"openai"}));

  const Block& queue = body.blocks[3];
  const auto& lanes = queue.body.attributes[1].expr.as<Object>().items;
  ASSERT_EQ(lanes.size(), 2u);
  // A bare word used as an object key is parsed as a Variable node, so code reading keys has to
  // handle that kind.
  EXPECT_EQ(lanes[0].key.as<Variable>().name, "control");
  EXPECT_EQ(lanes[0].value.as<Object>().items.size(), 2u);

  const Block& search = body.blocks[4];
  ASSERT_EQ(search.body.blocks.size(), 2u);
  EXPECT_EQ(search.body.blocks[1].labels, (std::vector<std::string>{"brave"}));
  // The minus sign is part of the Number here, not a separate operation around 1.5.
  EXPECT_EQ(search.body.blocks[1].body.attributes[2].expr.as<Number>().as_double(), -1.5);

  const Block& filesystem = body.blocks[5];
  EXPECT_EQ(keys(filesystem.body.blocks.at(0).body),
            (std::vector<std::string>{"NODE_ENV", "LOG_LEVEL", "api-key-file"}));
  const Block& remote = body.blocks[6];
  EXPECT_EQ(identifiers(remote.body), (std::vector<std::string>{"headers", "oauth"}));
  const Expression& auth = remote.body.blocks[0].body.attributes[0].expr;
  // An interpolation makes the string a Template rather than a String. Its diagnostic text drops
  // the outer quotes but keeps those inside the ${...} part.
  EXPECT_EQ(auth.kind(), Kind::Template);
  EXPECT_EQ(auth.diagnostic_text(), "Bearer ${env(\"REMOTE_TOKEN\")}");
  EXPECT_EQ(remote.body.blocks[0].body.attributes[1].key, "X-Request-Source");
}

}  // namespace
}  // namespace qavo::hcl
