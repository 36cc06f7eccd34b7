// The Wikipedia engine: reading the search API's answer, and the tag
// stripping of its snippets.
#include <gtest/gtest.h>

#include <string>

#include "libs/search/engines/wikipedia.hpp"

namespace qavo::search {
namespace {

// Stripping is plain character work, not HTML parsing. Entities stay encoded, a lone > is dropped
// while the spaces around it stay, and a < that is never closed swallows the rest of the text.
TEST(StripHtmlTags, DropsTagsAndKeepsEverythingElse) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"(the <span class="searchmatch">word</span> kept)", "the word kept"},
      {"&quot;quoted&quot; &amp; kept", "&quot;quoted&quot; &amp; kept"},
      {"  spaces stay  ", "  spaces stay  "},
      {"a > b", "a  b"},
      {"open <b unterminated", "open "},
      {"<<nested>>text", "text"},
      {"é<i>ü</i>", "éü"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html_tags(c.in), c.out) << c.in;
}

TEST(WikipediaAnswer, HitsFromTheSearchList) {
  const Wikipedia wiki(Endpoints{}, nullptr);
  // The raw string needs its json delimiter: the title "Rust (programming language)" contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  auto hits = wiki.parse(R"json({
    "batchcomplete": "",
    "continue": {"sroffset": 10, "continue": "-||"},
    "query": {"searchinfo": {"totalhits": 2}, "search": [
      {"ns": 0, "title": "Rust (programming language)", "pageid": 29414838,
       "snippet": "<span class=\"searchmatch\">Rust</span> is a language"},
      {"ns": 0, "title": "C#", "pageid": 2356196, "snippet": ""},
      {"ns": 0, "title": "100% Pure?", "pageid": 1, "snippet": "x"}
    ]}})json");
  ASSERT_TRUE(hits) << hits.error().to_string();
  // The count comes from the search array: totalhits says 2, yet all three entries are returned.
  // An empty snippet, as in the second entry, is no error.
  ASSERT_EQ(hits->size(), 3u);
  // The address is made from the title, not the pageid: spaces become underscores and parentheses
  // stay as they are.
  EXPECT_EQ((*hits)[0].url, "https://en.wikipedia.org/wiki/Rust_(programming_language)");
  EXPECT_EQ((*hits)[0].title, "Rust (programming language)");
  EXPECT_EQ((*hits)[0].content, "Rust is a language");
  // Characters that would cut the path short are encoded.
  EXPECT_EQ((*hits)[1].url, "https://en.wikipedia.org/wiki/C%23");
  EXPECT_EQ((*hits)[2].url, "https://en.wikipedia.org/wiki/100%25_Pure%3F");
}

// A missing or null query object means no hits, but a query object without a search list is a
// failure. One bad entry fails the whole answer, be it a missing snippet or a negative pageid. An
// error object beside a usable query is ignored.
TEST(WikipediaAnswer, WhatCountsAsNoHitsAndWhatAsAFailure) {
  const Wikipedia wiki(Endpoints{}, nullptr);
  const struct {
    const char* body;
    bool ok;
    std::size_t hits;
  } cases[] = {
      {R"({"batchcomplete": ""})", true, 0},
      {R"({"query": null})", true, 0},
      {R"({"query": {"search": []}})", true, 0},
      {R"({"query": {}})", false, 0},
      {R"({"query": {"search": [{"title": "T", "pageid": 1}]}})", false, 0},
      {R"({"query": {"search": [{"title": "T", "snippet": "s", "pageid": -1}]}})", false, 0},
      {R"({"error": {"code": "x"}, "query": {"search": [{"title": "T", "snippet": "s", "pageid": 1}]}})",
       true, 1},
      {"<html>Service unavailable</html>", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto hits = wiki.parse(c.body);
    // Must be an ASSERT: the branches below read the value or the error according to this state.
    ASSERT_EQ(hits.has_value(), c.ok) << c.body;
    if (hits) {
      EXPECT_EQ(hits->size(), c.hits) << c.body;
    } else {
      // Unreadable JSON and JSON of the wrong shape are both reported under the Http kind, with
      // the same prefix.
      EXPECT_EQ(hits.error().kind(), SearchErrorKind::Http) << c.body;
      EXPECT_TRUE(hits.error().to_string().starts_with("HTTP request failed: ")) << hits.error().to_string();
    }
  }
}

// The message has to name the absent field, so that a changed answer format can be told from a
// failed request.
TEST(WikipediaAnswer, MissingFieldIsNamed) {
  auto hits =
      Wikipedia(Endpoints{}, nullptr).parse(R"({"query": {"search": [{"title": "T", "pageid": 1}]}})");
  ASSERT_FALSE(hits);
  EXPECT_NE(hits.error().to_string().find("missing field `snippet`"), std::string::npos)
      << hits.error().to_string();
}

}  // namespace
}  // namespace qavo::search
