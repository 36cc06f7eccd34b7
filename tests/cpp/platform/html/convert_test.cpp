/*
 * Checks the conversion of HTML to Markdown and to plain text. A table of small snippets gives
 * both expected outputs for each construct, and further tests cover wrapping, very deep nesting
 * and whole pages read from a folder. The helpers markdown and plain unwrap the result and record
 * a failure when the conversion returns none, so the tests compare strings directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/html/markdown.hpp"
#include "platform/html/text.hpp"

namespace qavo::html {
namespace {

// EXPECT is used because ASSERT needs a function returning void. After a failed conversion the
// caller goes on with an empty string.
std::string markdown(std::string_view html) {
  auto out = html_to_markdown(html);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// The default width is larger than any line in the table of cases, so wrapping shows up just where
// a test passes a width.
std::string plain(std::string_view html, std::size_t width = 120) {
  auto out = html_to_plain_text(html, width);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

struct Case {
  // Shown by SCOPED_TRACE to tell which row failed.
  const char* name;
  std::string html;
  std::string markdown;
  std::string plain;
};

TEST(Convert, BlocksAndInlines) {
  // Some rows rest on a computed detail. A fence is one backtick longer than the longest run
  // inside, so text holding three gets four. Lines that continue a list item are indented by the
  // width of its marker, three for "1. ". Numbering stops at the largest 64-bit value instead of
  // overflowing. Plain table cells are padded to the widest cell in the column, so "a|b" gets one
  // blank to match "Name", and a short row is filled with empty cells. A table inside a cell is
  // flattened to one line with its pipes escaped.
  const std::vector<Case> cases = {
      {"white space collapses", "  <p>a \n\t b</p>\n\n<p>  c  </p>", "a b\n\nc", "a b\n\nc"},
      {"blank inside emphasis moves outside", "<p>a<em> b </em>c</p>", "a *b* c", "a b c"},
      {"empty emphasis is left out", "<p><em></em>x<strong> </strong>y</p>", "x y", "x y"},
      {"nested emphasis", "<p><b>bold <i>both</i></b></p>", "**bold *both***", "bold both"},
      {"strike", "<p><del>old</del> new</p>", "~~old~~ new", "old new"},
      {"headings", "<h1>One</h1><h3>Three <small>x</small></h3><h2>A<br>B</h2>",
       "# One\n\n### Three x\n\n## A B", "One\n\nThree x\n\nA B"},
      {"hard breaks", "<p>a<br>b<br><br>c</p>", "a  \nb\n\nc", "a\nb\n\nc"},
      {"link", "<p>see <a href=\"https://x.example/a b(c)\">the <b>docs</b></a>.</p>",
       "see [the **docs**](https://x.example/a%20b%28c%29).", "see the docs."},
      {"link without address", "<p><a>anchor</a> <a href=\" \">blank</a></p>", "anchor blank",
       "anchor blank"},
      {"image in link", "<a href=\"/\"><img src=\"logo.png\" alt=\"Logo [1]\"></a>",
       "[![Logo \\[1\\]](logo.png)](/)", "Logo [1]"},
      {"image without source", "<p><img alt=\"alt only\"></p>", "alt only", "alt only"},
      {"markdown characters escaped", "<p>2 * 3, snake_case, [x], `y`, a\\b</p>",
       "2 \\* 3, snake\\_case, \\[x\\], \\`y\\`, a\\\\b", "2 * 3, snake_case, [x], `y`, a\\b"},
      {"entities decoded", "<p>&lt;tag&gt; &amp; caf&eacute;&nbsp;ok &#8212;</p>",
       "<tag> & caf\u00e9\u00a0ok \u2014", "<tag> & caf\u00e9\u00a0ok \u2014"},
      {"code span", "<p>run <code>a  *b*</code> or <code>x`y</code>.</p>", "run `a *b*` or ``x`y``.",
       "run a *b* or x`y."},
      {"code span of a backtick", "<p><code>`</code></p>", "`` ` ``", "`"},
      {"pre keeps its text", "<pre class=\"language-sh\">  ls  -l\n\n  cd *</pre>",
       "```sh\n  ls  -l\n\n  cd *\n```", "  ls  -l\n\n  cd *"},
      {"pre holding a fence", "<pre><code>```\nx\n```</code></pre>", "````\n```\nx\n```\n````",
       "```\nx\n```"},
      {"pre with a break", "<pre>a<br>b</pre>", "```\na\nb\n```", "a\nb"},
      {"nested lists", "<ul><li>a<ul><li>b<ol><li>c</li></ol></li></ul></li><li>d</li></ul>",
       "* a\n  * b\n    1. c\n* d", "* a\n  * b\n    1. c\n* d"},
      {"ordered list start", "<ol start=\"9\"><li>nine</li><li>ten</li></ol>", "9. nine\n10. ten",
       "9. nine\n10. ten"},
      {"ordered list from the largest start", "<ol start=\"9223372036854775807\"><li>a</li><li>b</li></ol>",
       "9223372036854775807. a\n9223372036854775807. b", "9223372036854775807. a\n9223372036854775807. b"},
      {"list item with paragraphs", "<ol><li><p>one</p><p>more</p></li><li>two</li></ol>",
       "1. one\n\n   more\n\n2. two", "1. one\n\n   more\n\n2. two"},
      {"empty list item", "<ul><li></li><li>x</li></ul>", "* x", "* x"},
      {"block quotes", "<blockquote>q1<blockquote>q2</blockquote>q3</blockquote>", "> q1\n>\n> > q2\n>\n> q3",
       "  q1\n\n    q2\n\n  q3"},
      {"emphasis across blocks stays balanced", "<em>a<p>b</p>c</em>", "*a*\n\n*b*\n\n*c*", "a\n\nb\n\nc"},
      {"rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb", "a\n\nb"},
      {"dropped elements",
       "<head><title>T</title><style>p{}</style></head><body><script>x()</script><noscript>js</noscript>"
       "<template><p>t</p></template><svg><text>s</text></svg><p>kept</p><!-- c --></body>",
       "kept", "kept"},
      {"divs start lines", "<div>a</div><div><span>b</span> c</div>", "a\nb c", "a\nb c"},
      {"table",
       "<table><caption>Sizes</caption><tr><th>Name</th><th>Size</th></tr><tr><td>a|b</td><td>1</td></tr>"
       "<tr><td>c</td></tr></table>",
       "Sizes\n| Name | Size |\n| --- | --- |\n| a\\|b | 1 |\n| c |  |",
       "Sizes\nName | Size\na|b  | 1\nc    |"},
      {"table cells flatten blocks",
       "<table><tr><td><p>x</p><p>y</p></td><td><ul><li>z</li></ul></td></tr></table>",
       "| x y | * z |\n| --- | --- |", "x y | * z"},
      {"nested table", "<table><tr><td><table><tr><td>in</td></tr></table></td></tr></table>",
       "| \\| in \\| \\| --- \\| |\n| --- |", "in"},
      {"no body text", "<html><head><title>Only a title</title></head></html>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs come from the same input, so a row also shows which marks belong to Markdown
    // alone.
    EXPECT_EQ(markdown(c.html), c.markdown);
    EXPECT_EQ(plain(c.html), c.plain);
  }
}

TEST(Convert, PlainTextWraps) {
  const std::string words = "<p>alpha beta gamma delta epsilon</p>";
  // The width is inclusive: "gamma delta" is exactly 11 characters and stays on one line. At 10,
  // in the next check, it is split.
  EXPECT_EQ(plain(words, 11), "alpha beta\ngamma delta\nepsilon");
  EXPECT_EQ(plain(words, 10), "alpha beta\ngamma\ndelta\nepsilon");
  // A word longer than the width keeps a line of its own.
  EXPECT_EQ(plain("<p>a incomprehensibilities b</p>", 8), "a\nincomprehensibilities\nb");
  // Prefixes count towards the width; pre blocks and table rows are never wrapped.
  EXPECT_EQ(plain("<ul><li>one two three</li></ul><pre>pre formatted line</pre>", 9),
            "* one two\n  three\n\npre formatted line");
  // Widths count characters, not bytes.
  EXPECT_EQ(plain("<p>\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9 \u00e9</p>", 7),
            "\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\n\u00e9");
}

// Converting a page nested far past any recursion limit works, and the
// nesting of tables, the one construct converted by recursion, is bounded.
TEST(Convert, DeepNestingNeedsNoStack) {
  std::string html;
  // 300000 open elements, none of them closed. They add no marks of their own, so just the text is
  // left.
  for (int i = 0; i < 100000; ++i) html += "<span><q><sub>";
  html += "deep";
  EXPECT_EQ(markdown(html), "deep");
  std::string quotes;
  for (int i = 0; i < 2000; ++i) quotes += "<blockquote><ul><li>";
  quotes += "deep";
  // Looks at the innermost prefixes instead of comparing the whole output, which repeats the pair
  // for 2000 levels.
  EXPECT_NE(markdown(quotes).find("> * deep"), std::string::npos);
  std::string tables;
  for (int i = 0; i < 50000; ++i) tables += "<table><tr><td>";
  tables += "cell";
  // With tables this deep the layout is left open; what matters is that the text of the innermost
  // cell is not lost.
  EXPECT_NE(markdown(tables).find("cell"), std::string::npos);
  EXPECT_NE(plain(tables).find("cell"), std::string::npos);
}

// Realistic pages under fixtures/: NAME.html converts to NAME.md and NAME.txt.
TEST(Convert, FixturePages) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing .md or .txt is reported by path and read as empty, so the remaining pages are
    // still compared.
    EXPECT_TRUE(in) << p;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && s.back() == '\n') s.pop_back();  // the files end with a line feed
    return s;
  };
  int pages = 0;
  for (const auto& entry : fs::directory_iterator(QAVO_HTML_FIXTURES)) {
    if (entry.path().extension() != ".html") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string html = read(entry.path());
    auto base = entry.path();
    // replace_extension changes base itself: the first call turns NAME.html into NAME.md, the
    // second turns that into NAME.txt.
    EXPECT_EQ(markdown(html), read(base.replace_extension(".md")));
    EXPECT_EQ(plain(html), read(base.replace_extension(".txt")));
    ++pages;
  }
  // Without this an empty folder would pass, as the loop would compare nothing.
  EXPECT_GT(pages, 0);
}

}  // namespace
}  // namespace qavo::html
