/*
 * Feeds HTML strings to Document::parse and checks the tree that comes back, from the repair of
 * sloppy markup to the refusal of input that would nest too deeply. The tests before the last
 * unwrap the result with parse, and several then pick a node with first, so they rely on the
 * selector code as well. Nodes are read while the Document they came from is still held in a
 * local. The refusal table calls Document::parse itself, because there a failed result can be the
 * right outcome.
 */
#include "platform/html/document.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "platform/html/selector.hpp"

namespace qavo::html {
namespace {

// For markup that is expected to parse. The Document is moved out of the result, so the caller
// owns the tree. EXPECT is used because gtest's ASSERT macros need a function that returns void.
Document parse(std::string_view html) {
  auto doc = Document::parse(html);
  EXPECT_TRUE(doc.has_value());
  return std::move(*doc);
}

// A failed result means that the selector did not compile, and that is what is checked here. A
// selector without a match succeeds with an empty Node, which then shows up in the caller's own
// checks.
Node first(const Document& doc, std::string_view selector) {
  auto n = select_first(doc.root(), selector);
  EXPECT_TRUE(n.has_value()) << selector;
  return n.value_or(Node());
}

TEST(Document, RepairsMarkupAsBrowsersDo) {
  // No html/head/body tags, an unclosed <p> and <li>, misnested formatting.
  auto doc = parse("<title>T</title><p>one<p>two <b>bold <i>both</b> italic</i><ul><li>a<li>b</ul>");
  ASSERT_TRUE(doc.html());
  EXPECT_EQ(doc.html().tag(), "html");
  ASSERT_TRUE(doc.body());
  std::vector<std::string> tags;
  for (Node c : doc.body().element_children()) tags.push_back(c.tag());
  // The second <p> closes the first and the <ul> closes the second, so the three end up as
  // siblings.
  EXPECT_EQ(tags, (std::vector<std::string>{"p", "p", "ul"}));
  // Text is joined in document order with nothing put between blocks: "one", "two bold both
  // italic", "a" and "b" run together.
  EXPECT_EQ(doc.body().text(), "onetwo bold both italicab");
  EXPECT_EQ(first(doc, "ul").element_children().size(), 2u);
}

TEST(Document, AttributesClassesAndText) {
  auto doc = parse(
      "<div ID=main class=' result  result--ad\tx' data-Mdurl=''>"
      "caf&eacute; &amp; &lt;b&gt; &#x1F600;<!-- hidden --><my-Widget Lang=en>w</my-Widget></div>");
  Node div = first(doc, "div");
  EXPECT_EQ(div.attr("id"), "main");
  EXPECT_EQ(div.attr("ID"), "main");  // names match without regard to case
  ASSERT_TRUE(div.attr("data-mdurl").has_value());
  EXPECT_EQ(*div.attr("data-mdurl"), "");  // present but empty is not absent
  EXPECT_FALSE(div.attr("href").has_value());
  EXPECT_EQ(div.attr_or_empty("href"), "");
  // The class value splits at spaces and tabs into result, result--ad and x. A name has to equal a
  // whole token, so "result--" fails although a token starts with it.
  EXPECT_TRUE(div.has_class("result"));
  EXPECT_TRUE(div.has_class("x"));
  EXPECT_FALSE(div.has_class("result--"));
  EXPECT_FALSE(div.has_class(""));
  // Character references decoded; comments are not text.
  EXPECT_EQ(div.text(), "caf\u00e9 & <b> \U0001F600w");
  Node widget = first(doc, "my-widget");
  EXPECT_EQ(widget.tag(), "my-widget");
  EXPECT_EQ(widget.attr("lang"), "en");
  EXPECT_EQ(widget.parent(), div);
}

TEST(Document, NavigatesSiblingsAndChildren) {
  auto doc = parse("<ul><li>a</li>text<li>b</li></ul>");
  Node ul = first(doc, "ul");
  const auto kids = ul.children();
  // The bare text between the items is a node of its own, so children() gives three nodes where
  // the list has two elements.
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_TRUE(kids[1].is_text());
  EXPECT_EQ(kids[1].own_text(), "text");
  EXPECT_EQ(ul.first_child(), kids[0]);
  EXPECT_EQ(kids[0].next_sibling(), kids[1]);
  EXPECT_EQ(kids[2].previous_sibling(), kids[1]);
  // Stepping past either end gives an empty Node, which tests false.
  EXPECT_FALSE(kids[2].next_sibling());
  EXPECT_FALSE(kids[0].previous_sibling());
  EXPECT_FALSE(doc.root().parent());
  EXPECT_EQ(doc.root().kind(), NodeKind::Document);
  EXPECT_EQ(kids[0].own_text(), "");  // an element has no own text
}

TEST(Document, InvalidUtf8IsReplaced) {
  // 0xff and 0xfe cannot occur in UTF-8, and 0xc3 opens a two-byte sequence that '<' cannot
  // continue, so each of the three bytes becomes one U+FFFD. The space after \xfe also ends the
  // hex escape, which would otherwise take in the b.
  auto doc = parse("<p>a\xff\xfe b\xc3</p>");
  EXPECT_EQ(first(doc, "p").text(), "a\uFFFD\uFFFD b\uFFFD");
}

// Parsing, walking and freeing a page nested far deeper than any call
// stack could recurse must not crash.
TEST(Document, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 200000;
  std::string html;
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += "deep";
  auto doc = parse(html);
  EXPECT_EQ(doc.root().text(), "deep");
  auto found = select(doc.root(), "span span > span");
  ASSERT_TRUE(found.has_value());
  // A match needs a span as parent and another span above that one. The two outermost spans lack
  // this, which leaves 200000 - 2 = 199998.
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kDepth - 2));
}

// Formats the pattern with the numbers 0 to times - 1 and ends with an x: "<b id={}>" taken twice
// gives "<b id=0><b id=1>x". A pattern without {} repeats unchanged, since fmt ignores a surplus
// argument.
std::string repeat(std::string_view pattern, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += fmt::format(fmt::runtime(pattern), i);
  return out + "x";
}

// Pages whose tree would take the parser minutes or gigabytes to build are
// refused before parsing; sloppy but ordinary markup is not.
TEST(Document, RefusesPagesThatExplodeTheTree) {
  struct Case {
    const char* name;
    std::string html;
    bool refused;
  };
  // Tags with id={} differ from round to round, while the plain <b> row repeats one identical tag
  // and has to pass. Nested <div> tags are refused at 16000 and accepted at 3000, so the limit may
  // move between those two without breaking a row.
  const std::vector<Case> cases = {
      {"nested blocks", repeat("<div>", 16000), true},
      {"nested lists", repeat("<ul><li>", 16000), true},
      {"distinct formatting left open", repeat("<b id={}>", 20000), true},
      {"formatting re-opened in every block", repeat("<p><b id={}>x</p>", 2000), true},
      {"links around blocks", repeat("<div><a href={}>x", 16000), true},
      {"blocks in formatting", repeat("<b><div>x</b>", 16000), true},
      {"unclosed paragraphs", repeat("<p>text {}", 16000), false},
      {"unclosed list items", repeat("<li>item {}", 16000), false},
      {"unclosed links", repeat("<a href={}>x", 16000), false},
      {"identical formatting left open", repeat("<p>x<b>y</p>", 16000), false},
      {"misnested formatting", repeat("<i>x<b>y</i>z</b>", 16000), false},
      {"nesting of a few thousand", repeat("<div>", 3000), false},
      {"many siblings", repeat("<div><p>a <b>b</b> <a href=\"/{}\">c</a></p></div>", 20000), false},
      {"tags inside scripts", "<script>" + repeat("<div>", 40000) + "</script>", false},
      {"tags inside comments", "<!--" + repeat("<div>", 40000) + "-->", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.html);
    EXPECT_EQ(!doc.has_value(), c.refused);
    if (!doc) {
      EXPECT_EQ(doc.error().message(), "HTML nested too deeply to parse");
    }
  }
}

}  // namespace
}  // namespace qavo::html
