// Result-page addresses of every engine, and the percent-encoding of query
// texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libs/search/engines/brave.hpp"
#include "libs/search/engines/duckduckgo.hpp"
#include "libs/search/engines/so360.hpp"
#include "libs/search/engines/sogou.hpp"
#include "libs/search/engines/wikipedia.hpp"
#include "libs/search/percent.hpp"

namespace qavo::search {
namespace {

// Encoding goes byte by byte, not character by character: é is two bytes in UTF-8 and becomes
// %C3%A9. Letters, digits and ~ . _ - pass through, and a space becomes %20 rather than a plus
// sign.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const struct {
    // std::string and not const char*, because one row holds a zero byte, which would end a C
    // string; that row also passes its length of 2.
    std::string text, encoded;
  } cases[] = {
      {"a b&c", "a%20b%26c"},
      {"~._-", "~._-"},
      {"AZaz09", "AZaz09"},
      {"", ""},
      {"/?#=+%", "%2F%3F%23%3D%2B%25"},
      {"é", "%C3%A9"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
    // Every row must survive the round trip, so decoding has to restore bytes that are not valid
    // UTF-8 as well, such as 0xFF.
    EXPECT_EQ(percent_decode(c.encoded), c.text) << c.encoded;
  }
}

// A percent sign that two hex digits do not follow is copied as it stands, and the decoder reports
// no error.
TEST(PercentDecode, LeavesMalformedEscapesAlone) {
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Covers both ways to be malformed: zz are not hex digits, and %4 ends one digit short.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // Hex digits count in either case: 41 is A, and 4a and 4A are both J.
  EXPECT_EQ(percent_decode("%41%4a%4A"), "AJJ");
  // A plus sign is not turned into a space, which matches the encoder writing spaces as %20.
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

// The constructor keeps the text untrimmed, and pages count from 1. The address tests below lean
// on these defaults, since a query without options must add no optional parameters.
TEST(SearchQuery, DefaultsOfANewQuery) {
  const SearchQuery q("  any text  ");
  EXPECT_EQ(q.query, "  any text  ");
  EXPECT_EQ(q.page, 1u);
  EXPECT_EQ(q.categories, std::vector<Category>{Category::General});
  EXPECT_TRUE(q.engines.empty());
  EXPECT_FALSE(q.language);
  EXPECT_EQ(q.safesearch, SafeSearch::Off);
  EXPECT_FALSE(q.time_range);
}

// Sets the fields that address building varies, so that a table row can give a whole query in one
// expression.
SearchQuery query(std::string text, std::uint32_t page = 1, SafeSearch safe = SafeSearch::Off,
                  std::optional<TimeRange> range = std::nullopt) {
  SearchQuery q(std::move(text));
  q.page = page;
  q.safesearch = safe;
  q.time_range = range;
  return q;
}

// Pins how each engine turns a page number into its parameter, which is left out for page 1.
// DuckDuckGo sends (page - 1) * 30, so page 3 gives s=60; Brave sends page - 1, so offset=2; Sogou
// and 360 send the page itself; Wikipedia sends (page - 1) * 10, so sroffset=20.
TEST(EngineAddress, EveryEngineBuildsItsResultPageAddress) {
  const Endpoints real;
  const auto ddg = [&](const SearchQuery& q) { return DuckDuckGoParser(real).build_url(q); };
  const auto brave = [&](const SearchQuery& q) { return BraveParser(real).build_url(q); };
  const auto sogou = [&](const SearchQuery& q) { return SogouParser(real).build_url(q); };
  const auto so360 = [&](const SearchQuery& q) { return So360Parser(real).build_url(q); };
  // Building an address works with a null second argument, so no request is made here.
  const auto wiki = [&](const SearchQuery& q) { return Wikipedia(real, nullptr).build_url(q); };
  const struct {
    const char* what;
    // Each lambda has its own type; std::function lets them share one column.
    std::function<std::string(const SearchQuery&)> build;
    SearchQuery q;
    std::string url;
  } cases[] = {
      {"ddg page 1", ddg, query("a b&c"), "https://html.duckduckgo.com/html/?q=a%20b%26c"},
      {"ddg page 3", ddg, query("x", 3), "https://html.duckduckgo.com/html/?q=x&s=60"},
      {"ddg moderate", ddg, query("x", 1, SafeSearch::Moderate),
       "https://html.duckduckgo.com/html/?q=x&kp=-1"},
      {"ddg strict, week", ddg, query("x", 2, SafeSearch::Strict, TimeRange::Week),
       "https://html.duckduckgo.com/html/?q=x&s=30&kp=1&df=w"},
      {"ddg day", ddg, query("x", 1, SafeSearch::Off, TimeRange::Day),
       "https://html.duckduckgo.com/html/?q=x&df=d"},
      {"ddg month", ddg, query("x", 1, SafeSearch::Off, TimeRange::Month),
       "https://html.duckduckgo.com/html/?q=x&df=m"},
      {"ddg year", ddg, query("x", 1, SafeSearch::Off, TimeRange::Year),
       "https://html.duckduckgo.com/html/?q=x&df=y"},
      {"ddg largest page", ddg, query("x", 4294967295u),
       "https://html.duckduckgo.com/html/?q=x&s=128849018820"},
      {"brave page 1", brave, query("a b"), "https://search.brave.com/search?q=a%20b"},
      {"brave page 3", brave, query("x", 3), "https://search.brave.com/search?q=x&offset=2"},
      {"brave moderate", brave, query("x", 1, SafeSearch::Moderate),
       "https://search.brave.com/search?q=x&safesearch=moderate"},
      {"brave strict, time range ignored", brave, query("x", 1, SafeSearch::Strict, TimeRange::Day),
       "https://search.brave.com/search?q=x&safesearch=strict"},
      {"sogou page 1", sogou, query("中文"), "https://www.sogou.com/web?query=%E4%B8%AD%E6%96%87"},
      {"sogou page 3, no safe search", sogou, query("x", 3, SafeSearch::Strict, TimeRange::Year),
       "https://www.sogou.com/web?query=x&page=3"},
      {"360 page 1", so360, query("q&a"), "https://www.so.com/s?q=q%26a"},
      {"360 page 3", so360, query("x", 3, SafeSearch::Moderate), "https://www.so.com/s?q=x&pn=3"},
      {"wiki page 1", wiki, query("a b"),
       "https://en.wikipedia.org/w/api.php?action=query&list=search&srsearch=a%20b&format=json&srlimit=10"},
      {"wiki page 3", wiki, query("x", 3),
       "https://en.wikipedia.org/w/"
       "api.php?action=query&list=search&srsearch=x&format=json&srlimit=10&sroffset=20"},
  };
  // Whole strings are compared, so the order of the parameters is fixed too. The largest page
  // checks for overflow: 4294967294 * 30 is 128849018820, which does not fit in 32 bits.
  for (const auto& c : cases) EXPECT_EQ(c.build(c.q), c.url) << c.what;
}

// Scheme, host and port come from Endpoints, while path and query stay the engine's own.
TEST(EngineAddress, HostsAreSettings) {
  Endpoints local;
  local.duckduckgo = "http://127.0.0.1:9";
  local.brave = "http://127.0.0.1:9";
  local.sogou = "http://127.0.0.1:9";
  local.so360 = "http://127.0.0.1:9";
  // The {lang} placeholder is filled in when the address is built; a query without a language
  // gives en.
  local.wikipedia = "http://{lang}.wiki.test:9";
  const SearchQuery q("x");
  EXPECT_EQ(DuckDuckGoParser(local).build_url(q), "http://127.0.0.1:9/html/?q=x");
  EXPECT_EQ(BraveParser(local).build_url(q), "http://127.0.0.1:9/search?q=x");
  EXPECT_EQ(SogouParser(local).build_url(q), "http://127.0.0.1:9/web?query=x");
  EXPECT_EQ(So360Parser(local).build_url(q), "http://127.0.0.1:9/s?q=x");
  EXPECT_EQ(Wikipedia(local, nullptr).build_url(q),
            "http://en.wiki.test:9/w/api.php?action=query&list=search&srsearch=x&format=json&srlimit=10");
}

// The safesearch flag is true for the two engines whose addresses above carry a safe search
// parameter, DuckDuckGo and Brave. Wikipedia alone has a weight other than 1.0.
TEST(EngineConfig, DefaultSettingsOfTheFiveEngines) {
  const struct {
    EngineConfig config;
    const char *name, *shortcut;
    double weight;
    bool paging, safesearch;
  } cases[] = {
      {DuckDuckGoParser().default_config(), "DuckDuckGo", "ddg", 1.0, true, true},
      {BraveParser().default_config(), "Brave", "brave", 1.0, true, true},
      {SogouParser().default_config(), "Sogou", "sogou", 1.0, true, false},
      {So360Parser().default_config(), "360 Search", "360", 1.0, true, false},
      {Wikipedia::default_config(), "Wikipedia", "wiki", 1.2, false, false},
  };
  for (const auto& c : cases) {
    // The name is checked first and without a label, because the checks after it use the name to
    // tell the rows apart.
    EXPECT_EQ(c.config.name, c.name);
    EXPECT_EQ(c.config.shortcut, c.shortcut) << c.name;
    EXPECT_EQ(c.config.weight, c.weight) << c.name;
    EXPECT_EQ(c.config.paging, c.paging) << c.name;
    EXPECT_EQ(c.config.safesearch, c.safesearch) << c.name;
    EXPECT_EQ(c.config.categories, std::vector<Category>{Category::General}) << c.name;
    EXPECT_EQ(c.config.timeout, 5u) << c.name;
    EXPECT_TRUE(c.config.enabled) << c.name;
  }
}

}  // namespace
}  // namespace qavo::search
