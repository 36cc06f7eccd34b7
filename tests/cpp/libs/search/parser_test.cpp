// The result-page parsers against saved pages written to the services'
// shapes, broken pages among them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "libs/search/engines/brave.hpp"
#include "libs/search/engines/duckduckgo.hpp"
#include "libs/search/engines/page.hpp"
#include "libs/search/engines/so360.hpp"
#include "libs/search/engines/sogou.hpp"

namespace qavo::search {
namespace {

// Feeds saved result pages to the parsers and compares the hits with expected tuples of address,
// title and content. One parameterised test runs all page cases, and read_page supplies the bytes
// from a directory fixed at build time. Further tests cover the empty page, the unwrapping of
// DuckDuckGo redirect links and selectors that do not compile. No network is used.
std::string read_page(const std::string& name) {
  // Binary mode keeps the bytes as saved, which matters for the page that is not text at all.
  std::ifstream in(std::string(QAVO_SEARCH_PAGES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// (url, title, content) of a hit.
using Seen = std::tuple<std::string, std::string, std::string>;

// One row of the table: which parser reads which file and what must come out. The id also becomes
// part of the test's name.
struct PageCase {
  std::string id;
  std::shared_ptr<const HtmlParser> parser;
  std::string page;
  std::vector<Seen> hits;
};

// GoogleTest uses this to print a parameter. Without it a failing case would be shown as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const PageCase& c) { return os << c.id; }

class ResultPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(ResultPage, GivesTheHitsInDocumentOrder) {
  const PageCase& c = GetParam();
  auto hits = c.parser->parse(read_page(c.page));
  ASSERT_TRUE(hits) << hits.error().to_string();
  std::vector<Seen> seen;
  for (const SearchResult& h : *hits) {
    seen.emplace_back(h.url, h.title, h.content);
    // A parser leaves engines, positions and score untouched, because these depend on the whole
    // search and are filled in when the hits are merged.
    EXPECT_TRUE(h.engines.empty());
    EXPECT_TRUE(h.positions.empty());
    EXPECT_EQ(h.score, 0);
  }
  // Comparing whole lists checks the order and the number of hits along with their text.
  EXPECT_EQ(seen, c.hits);
}

// One instance of each parser serves the table and the empty-page test below. This works because
// parse is called through a pointer to const.
const auto kDdg = std::make_shared<DuckDuckGoParser>();
const auto kBrave = std::make_shared<BraveParser>();
const auto kSogou = std::make_shared<SogouParser>();
const auto kSo360 = std::make_shared<So360Parser>();

// A page without recognisable results gives an empty list and not an error, be it a challenge
// page, binary data or another service's page. A page cut off in the middle still yields the hit
// it contains. Relative and redirecting links are expected in their resolved form, with the
// undecodable target as the exception. The ids must be unique and hold only letters, digits and
// underscores, since GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Engines, ResultPage,
    ::testing::Values(PageCase{"duckduckgo",
                               kDdg,
                               "duckduckgo.html",
                               {
                                   // The redirect's target keeps its own encoded ampersand.
                                   {"https://example.com/search?a=1&b=2", "Async Rust book",
                                    "Learn async programming   in Rust."},
                                   {"https://docs.example.org/tokio/", "Tokio docs", ""},
                                   // A target that does not decode to UTF-8 leaves the link as it was.
                                   {"//duckduckgo.com/l/?uddg=%FF%FE&rut=1", "Not UTF-8 target", ""},
                                   {"https://example.com/caf\u00e9", "Caf\u00e9", "caf\u00e9 & cr\u00e8me"},
                               }},
                      PageCase{"duckduckgo_challenge", kDdg, "duckduckgo_challenge.html", {}},
                      PageCase{"duckduckgo_truncated",
                               kDdg,
                               "duckduckgo_truncated.html",
                               {{"https://cut.example.com/page", "Cut off mid", ""}}},
                      PageCase{"brave",
                               kBrave,
                               "brave.html",
                               {
                                   {"https://www.rust-lang.org/", "Rust Programming Language",
                                    "A language empowering everyone."},
                                   {"http://example.com/plain", "Plain HTTP site", "Served without TLS."},
                                   {"https://nosnippet.example.com/", "No snippet", ""},
                               }},
                      PageCase{"sogou",
                               kSogou,
                               "sogou.html",
                               {
                                   {"https://www.sogou.com/link?x=1", "搜狗 结果 一", "第一条结果的摘要"},
                                   {"https://www.example.cn/page", "Second result", "second snippet"},
                                   {"https://m.example.cn/x", "Scheme-relative link", "third snippet"},
                               }},
                      PageCase{"so360",
                               kSo360,
                               "so360.html",
                               {
                                   {"https://target.example.com/a", "360 first", "first description"},
                                   {"https://href-only.example.com/", "Href only", "rich data snippet"},
                               }},
                      PageCase{"duckduckgo_binary", kDdg, "binary.bin", {}},
                      PageCase{"brave_binary", kBrave, "binary.bin", {}},
                      PageCase{"sogou_binary", kSogou, "binary.bin", {}},
                      PageCase{"so360_binary", kSo360, "binary.bin", {}},
                      PageCase{"brave_on_a_duckduckgo_page", kBrave, "duckduckgo.html", {}}),
    [](const auto& info) { return info.param.id; });

TEST(ResultPage, EveryParserTakesAnEmptyPage) {
  // The four pointers have different types, so the vector's type is spelled out to convert them to
  // the common base.
  for (const std::shared_ptr<const HtmlParser>& parser :
       std::vector<std::shared_ptr<const HtmlParser>>{kDdg, kBrave, kSogou, kSo360}) {
    auto hits = parser->parse("");
    ASSERT_TRUE(hits) << parser->default_config().name;
    EXPECT_TRUE(hits->empty());
  }
}

TEST(DuckDuckGoLinks, RedirectTargets) {
  Endpoints local;
  // The main host can be configured. Changing it here shows that links are compared with the
  // setting and not with a fixed name.
  local.duckduckgo_main_host = "ddg.test";
  const DuckDuckGoParser parser(local);
  // The link is split at its ampersands before the value is decoded. In the second case %26 is
  // therefore part of the target and becomes "&r=2"; decoding first would cut the address off
  // after "q=1". The third case finds uddg although it is not the first parameter. If it is
  // missing or empty, the link is returned unchanged.
  const struct {
    std::string href, target;
  } cases[] = {
      {"//ddg.test/l/?uddg=https%3A%2F%2Fa.example%2F&rut=x", "https://a.example/"},
      {"//ddg.test/l/?uddg=https%3A%2F%2Fa.example%2F%3Fq%3D1%26r%3D2", "https://a.example/?q=1&r=2"},
      {"//ddg.test/l/?kh=-1&uddg=https%3A%2F%2Fb.example", "https://b.example"},
      {"//ddg.test/l/?rut=only", "//ddg.test/l/?rut=only"},
      {"//ddg.test/l/?uddg=", "//ddg.test/l/?uddg="},
      // Only the configured main host's redirects are unwrapped.
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fc.example",
       "//duckduckgo.com/l/?uddg=https%3A%2F%2Fc.example"},
      {"https://d.example/l/?uddg=x", "https://d.example/l/?uddg=x"},
      {"/relative", "/relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(parser.target_of(c.href), c.target) << c.href;
}

TEST(PageSelectors, ASelectorThatDoesNotCompileIsAParseError) {
  // The bracket is never closed, so the selector cannot compile.
  auto bad = page::compile("div[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SearchErrorKind::Parse);
  // Only the beginning of the message is compared. It must quote the selector, so that the faulty
  // one can be found.
  EXPECT_TRUE(bad.error().to_string().starts_with("Failed to parse response: Invalid CSS selector 'div[': "))
      << bad.error().to_string();
}

}  // namespace
}  // namespace qavo::search
