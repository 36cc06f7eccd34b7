/*
 * Runs selectors against one fixed page and checks which elements match, in what order, how a
 * starting node limits the search, and with which message a bad selector is refused. The helper
 * ids turns a match list into a line of ids, so a case is a selector next to the ids it should
 * give. Some tests compile with Selector::parse and run the result, others hand the text to select
 * or select_first. A selector that does not compile is a failed result, which differs from a
 * successful search that finds nothing.
 */
#include "platform/html/selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo::html {
namespace {

// Every element carries an id so that a match list reads as ids.
constexpr std::string_view kPage = R"(
<div id=d1 class="results">
  <div id=d2 class="result snippet" data-type="web">
    <h3 id=h1><a id=a1 href="https://one.example/x">One</a></h3>
    <p id=p1 class="result__snippet">first</p>
  </div>
  <div id=d3 class="result" data-type="news">
    <span id=s1><a id=a2 href="/relative">Two</a></span>
  </div>
  <li id=l1 class="res-list"><h3 id=h2><a id=a3 href="http://three.example" data-mdurl="">Three</a></h3></li>
</div>
<a id=a4 href="https://four.example/path.pdf">Four</a>
)";

// Joins the ids with single spaces and gives "" for an empty list, so an expected "" means that
// nothing matched.
std::string ids(const std::vector<Node>& nodes) {
  std::string out;
  for (Node n : nodes) {
    if (!out.empty()) out += ' ';
    out += n.attr_or_empty("id");
  }
  return out;
}

TEST(Selector, MatchesInDocumentOrder) {
  auto doc = Document::parse(kPage);
  ASSERT_TRUE(doc.has_value());
  struct Case {
    std::string selector;
    std::string expected;
  };
  // Names and values are compared whole unless an operator says otherwise: [class=result] skips
  // d2, whose value is "result snippet", and .result passes over results and result__snippet. The
  // child combinator needs the direct parent, so ".result > a" finds nothing, as those links sit
  // inside an h3 or a span. "div div div" is empty because the page nests its divs two deep.
  const std::vector<Case> cases = {
      {"a", "a1 a2 a3 a4"},
      {"A", "a1 a2 a3 a4"},  // type names ignore case
      {"*[id^=h]", "h1 h2"},
      {".result", "d2 d3"},
      {"div.result.snippet", "d2"},
      {"#a3", "a3"},
      {"div#d3.result", "d3"},
      {"[data-mdurl]", "a3"},
      {"div.snippet[data-type=\"web\"]", "d2"},
      {"div[data-type='news']", "d3"},
      {"div[data-type=web]", "d2"},
      {"div[data-type=Web]", ""},  // values are exact
      {"a[href^=\"http\"]", "a1 a3 a4"},
      {"a[href$=\".pdf\"]", "a4"},
      {"a[href*=example]", "a1 a3 a4"},
      {"a[href^=\"\"]", ""},  // an empty operand matches nothing
      {"[class=result]", "d3"},
      {".results a", "a1 a2 a3"},
      {".result > a", ""},
      {".result > h3 > a", "a1"},
      {"div  >  span a", "a2"},
      {"#d1 .result a", "a1 a2"},
      {"h3 a, .res-desc, span a", "a1 a2 a3"},  // a list gives each node once, in document order
      {"li.res-list h3 a", "a3"},
      {"p", "p1"},
      {"div div div", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto sel = Selector::parse(c.selector);
    ASSERT_TRUE(sel.has_value()) << sel.error().message();
    EXPECT_EQ(ids(sel->select(doc->root())), c.expected);
  }
}

TEST(Selector, ScopesToDescendantsButMatchesAncestorsAnywhere) {
  auto doc = Document::parse(kPage);
  ASSERT_TRUE(doc.has_value());
  auto results = select(doc->root(), ".result");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  // This is d3, whose single link is a2.
  const Node second = (*results)[1];
  // The scope itself is never a match; ancestors outside the scope count.
  EXPECT_EQ(ids(*select(second, ".result")), "");
  // .results is d1, which lies above the scope and still satisfies the left part; the links found
  // must lie inside d3.
  EXPECT_EQ(ids(*select(second, ".results a")), "a2");
  // The links under an h3 are elsewhere on the page, and the one inside d3 sits in a span.
  EXPECT_EQ(ids(*select(second, "h3 a")), "");
  auto link = select_first(second, "a[href]");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->attr_or_empty("id"), "a2");
  auto none = select_first(second, "h3");
  // No match is a success that holds an empty Node.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

TEST(Selector, RefusesWhatItCannotCompile) {
  struct Case {
    std::string selector;
    std::string message;
  };
  // Offsets count from zero and point at the character that cannot be accepted: in "a,,b" that is
  // the second comma, at 2. An unterminated string is reported at its opening quote, which is 7 in
  // the row for it, and not at the end of the input. Pseudo-classes and the + combinator are
  // refused, so a caller learns of them instead of getting wrong matches.
  const std::vector<Case> cases = {
      {"", "empty selector"},
      {"   ", "empty selector"},
      {"> a", "unexpected character '>' at offset 0"},
      {"a >", "unexpected end of input"},
      {"a,", "expected a selector after ',' at end of input"},
      {"a,,b", "unexpected character ',' at offset 2"},
      {"div.", "unexpected end of input"},
      {".1x", "unexpected character '1' at offset 1"},
      {"a[href", "unexpected end of input"},
      {"a[href~=x]", "unexpected character '~' at offset 6"},
      {"a[href=\"x]", "unterminated string at offset 7"},
      {"a[=x]", "unexpected character '=' at offset 2"},
      {"li:first-child", "unexpected character ':' at offset 2"},
      {"a + b", "unexpected character '+' at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto sel = Selector::parse(c.selector);
    ASSERT_FALSE(sel.has_value());
    EXPECT_EQ(sel.error().message(), c.message);
  }
  auto doc = Document::parse("<a>x</a>");
  ASSERT_TRUE(doc.has_value());
  // select compiles the text on the way and passes the failure on.
  EXPECT_FALSE(select(doc->root(), "a[").has_value());
}

}  // namespace
}  // namespace qavo::html
