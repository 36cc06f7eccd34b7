// The web_search tool against loopback stand-ins for the five services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/json/write.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/http_server.hpp"
#include "tools/builtin/web_search.hpp"

namespace qavo::tools::builtin {
namespace {

using qavo::testing::HttpServer;

struct Page {
  std::string url, title, snippet;
};

// The strings go into the HTML unescaped, so a quote, ampersand or angle bracket in a test value
// would change the markup and not just the text. An empty list gives a page with an empty results
// container.
std::string ddg_page(const std::vector<Page>& hits) {
  std::string out = "<html><body><div class=\"results\">";
  for (const Page& h : hits)
    out += fmt::format(
        "<div class=\"result\"><h2 class=\"result__title\"><a href=\"{}\">{}</a></h2>"
        "<a class=\"result__snippet\">{}</a></div>",
        h.url, h.title, h.snippet);
  return out + "</div></body></html>";
}

// The answer carries titles but no addresses, so the tool has to build a hit's URL from its title:
// "Rust language" is expected to become the address that wiki_url("Rust_language") gives. The
// markup around the title in the snippet stands for the highlighting that must not reach the
// output.
std::string wiki_answer(const std::vector<std::string>& titles) {
  json::Value search = json::Value::array();
  for (const std::string& t : titles)
    search.push_back(
        {{"title", t}, {"snippet", "about <span class=\"searchmatch\">" + t + "</span>"}, {"pageid", 7}});
  return json::dump(json::Value{{"query", {{"search", search}}}});
}

// GoogleTest builds a fresh fixture for each test, so recorded requests, scripted replies and
// engine health start clean and the request counts below can be absolute numbers. Within one test
// they accumulate from call to call.
class WebSearch : public ::testing::Test {
 protected:
  // The monitor gets a threshold of three failures and a suspension of 60 seconds, measured on the
  // manual clock. Time stands still until a test advances it, so a slow machine cannot end a
  // suspension early.
  WebSearch()
      : clock_(std::make_shared<ids::ManualClock>()),
        health_(std::make_shared<search::SharedHealth>(
            search::HealthMonitor(3, std::chrono::seconds(60), clock_))),
        tool_(endpoints(), health_) {
    // The library honours proxy settings; these requests stay on loopback.
    ::setenv("no_proxy", "127.0.0.1", 1);
  }

  // The five services share one base address and differ by path alone, which is why asked() counts
  // by path.
  search::Endpoints endpoints() const {
    search::Endpoints e;
    e.duckduckgo = e.brave = e.sogou = e.so360 = e.wikipedia = server_.url("");
    return e;
  }

  // Runs one call to its end under a fresh context, so that what carries over between calls is the
  // tool, the health state and the server. A refusal by the tool arrives as a ToolOutput with
  // `succeeded` false; a failed execute() is a test failure, and the error output returned then
  // lets the test go on without reading an empty result. Leaving out `settings` is not the same as
  // passing an empty SearchConfig: the first falls back to default engines, the second enables
  // none.
  ToolOutput call(const json::Value& args, std::optional<SearchConfig> settings = std::nullopt) {
    ToolContext ctx("/");
    ctx.search_config = std::move(settings);
    auto out = rt::block_on(tool_.execute(args, ctx));
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? std::move(*out) : ToolOutput::error("no output");
  }

  // How many requests reached each service, by its result path.
  std::size_t asked(const std::string& path) const {
    std::size_t n = 0;
    // The comparison adds 0 or 1. Whole paths are compared, so a request for "/search" is not
    // counted under "/s", and the query string plays no part.
    for (const auto& r : server_.requests()) n += r.path() == path;
    return n;
  }

  std::string wiki_url(const std::string& title) const { return server_.url("/wiki/" + title); }

  // Declared first because members are initialised in this order: the initialiser of `tool_` calls
  // endpoints(), which reads `server_`, and also needs `health_`, which in turn needs `clock_`.
  // Moving a member up or down can make the constructor read one that does not exist yet.
  HttpServer server_;
  std::shared_ptr<ids::ManualClock> clock_;
  std::shared_ptr<search::SharedHealth> health_;
  WebSearchTool tool_;
};

TEST_F(WebSearch, InvalidCalls) {
  // A query of the wrong type counts as missing, while a string of white space counts as empty.
  // The engines message repeats the argument untrimmed, so " , " leaves two spaces after the
  // colon.
  const struct {
    json::Value args;
    std::string text;
  } cases[] = {
      {json::Value::object(), "query parameter is required"},
      {{{"query", 42}}, "query parameter is required"},
      {{{"query", nullptr}}, "query parameter is required"},
      {{{"query", "   "}}, "query must not be empty"},
      {{{"query", "\t\n"}}, "query must not be empty"},
      {{{"query", "q"}, {"engines", "DDG,bing"}}, "No valid engines found in: DDG,bing"},
      {{{"query", "q"}, {"engines", ""}}, "No valid engines found in: "},
      {{{"query", "q"}, {"engines", " , "}}, "No valid engines found in:  , "},
  };
  for (const auto& c : cases) {
    const ToolOutput out = call(c.args);
    EXPECT_FALSE(out.succeeded) << c.args.dump();
    EXPECT_EQ(out.content, c.text) << c.args.dump();
    EXPECT_FALSE(out.metadata);
  }
  // Arguments are checked before the network is touched: none of the eight calls reached a
  // service.
  EXPECT_TRUE(server_.requests().empty());
}

// Codes are matched with their case, so "DDG" is as unknown as "bing" although "ddg" is a code.
TEST_F(WebSearch, EveryPieceThatIsNoCodeIsWarnedAbout) {
  // The sink has to exist before the call, since it holds what is logged during its lifetime.
  trace::CaptureSink logs;
  EXPECT_EQ(call({{"query", "q"}, {"engines", "DDG,bing"}}).content, "No valid engines found in: DDG,bing");
  EXPECT_EQ(logs.find("Unknown or unavailable search engine: DDG").size(), 1u);
  EXPECT_EQ(logs.find("Unknown or unavailable search engine: bing").size(), 1u);
}

TEST_F(WebSearch, MergesEnginesIntoNumberedText) {
  // The first hit has the same address as the one built from the Wikipedia title, so the two must
  // merge. The second is known to one engine and has an empty snippet.
  server_.reply("/html/", 200,
                ddg_page({{wiki_url("Rust_language"), "Rust", "From the encyclopedia"},
                          {"https://blog.example.com/rust", "A blog post", ""}}),
                {{"Content-Type", "text/html; charset=utf-8"}});
  server_.reply("/w/api.php", 200, wiki_answer({"Rust language"}), {{"Content-Type", "application/json"}});

  // Spaces around the engine codes are ignored, but those in the query are kept, both in the
  // heading and in the requests.
  const ToolOutput out = call({{"query", " rust  lang "}, {"engines", " ddg , wiki "}});
  ASSERT_TRUE(out.succeeded) << out.content;
  // The duration differs from run to run, so a pattern matches the heading and the text after it
  // is compared exactly.
  const std::regex head(R"(^Search results for " rust  lang " \(2 results, \d+ms\):\n\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out.content, m, head)) << out.content;
  // The merged hit takes its title from Wikipedia and its snippet from DuckDuckGo, and names both.
  // An empty snippet still gets its line, which then holds just the three spaces of indentation.
  EXPECT_EQ(
      out.content.substr(m.length()),
      fmt::format("1. Rust language\n   URL: {}\n   From the encyclopedia\n   (via DuckDuckGo, Wikipedia)\n\n"
                  "2. A blog post\n   URL: https://blog.example.com/rust\n   \n   (via DuckDuckGo)\n\n",
                  wiki_url("Rust_language")));
  EXPECT_EQ(asked("/html/"), 1u);
  EXPECT_EQ(asked("/w/api.php"), 1u);
  // The query goes out unchanged, white space included.
  for (const auto& r : server_.requests())
    EXPECT_NE(r.target.find("=%20rust%20%20lang%20"), std::string::npos);
}

TEST_F(WebSearch, JsonFormatHoldsOnlyTheHits) {
  server_.reply("/html/", 200, ddg_page({{"https://a.example/", "A", "first"}}));
  // Wikipedia fails here so that the exact comparison below also shows that its error is left out
  // of the JSON when there are hits.
  server_.reply("/w/api.php", 503, "<html>unavailable</html>");
  const ToolOutput out = call({{"query", "q"}, {"format", "json"}});
  ASSERT_TRUE(out.succeeded);
  // Compared as a string, this fixes the layout too: two spaces of indentation, members in
  // alphabetical order, and a score written as 1.0 and not 1.
  EXPECT_EQ(out.content, R"([
  {
    "content": "first",
    "engines": [
      "DuckDuckGo"
    ],
    "score": 1.0,
    "title": "A",
    "url": "https://a.example/"
  }
])");
}

TEST_F(WebSearch, AFailedEngineIsListedAfterTheOthersHits) {
  server_.reply("/html/", 200, ddg_page({{"https://a.example/", "A", "first"}}));
  server_.reply("/w/api.php", 503, "<html>unavailable</html>");
  // The format name is matched with its case: "JSON" is not "json" and gives the text form, so
  // both rounds expect the same output.
  for (const char* format : {"text", "JSON"}) {
    const ToolOutput out = call({{"query", "q"}, {"format", format}});
    ASSERT_TRUE(out.succeeded);
    EXPECT_TRUE(out.content.starts_with("Search results for \"q\" (1 results, ")) << out.content;
    // The last block's blank line, then the engine-error text.
    EXPECT_NE(
        out.content.find("   (via DuckDuckGo)\n\n\n\nEngine errors:\n  - Wikipedia: HTTP request failed: "),
        std::string::npos)
        << out.content;
    EXPECT_TRUE(out.content.ends_with("\n")) << out.content;
  }
}

// Each code must reach the path of its service and come back under that service's display name.
// The scripted pages hold one hit apiece, in the markup that the service's parser looks for.
TEST_F(WebSearch, EveryEngineCode) {
  server_.reply("/html/", 200, ddg_page({{"https://ddg.example/", "D", ""}}));
  server_.reply("/search", 200,
                R"(<div class="snippet" data-type="web"><a href="https://brave.example/">)"
                R"(<span class="search-snippet-title">B</span></a></div>)");
  // This link is relative; the check after the loop expects it to be resolved against the
  // service's address.
  server_.reply("/web", 200, R"(<div class="vrwrap"><h3><a href="/link?x=1">S</a></h3></div>)");
  server_.reply("/s", 200,
                R"(<ul><li class="res-list"><h3><a href="https://so.example/">3</a></h3></li></ul>)");
  server_.reply("/w/api.php", 200, wiki_answer({"W"}));
  const struct {
    std::string code, path, via;
  } cases[] = {
      {"ddg", "/html/", "DuckDuckGo"}, {"brave", "/search", "Brave"}, {"wiki", "/w/api.php", "Wikipedia"},
      {"sogou", "/web", "Sogou"},      {"360", "/s", "360 Search"},   {"so360", "/s", "360 Search"},
  };
  for (const auto& c : cases) {
    // Counts are compared with the state before the call because "360" and "so360" ask the same
    // path: when the second one runs, the count is already 1 and must become 2.
    const std::size_t before = asked(c.path);
    const ToolOutput out = call({{"query", "q"}, {"engines", c.code}});
    EXPECT_TRUE(out.succeeded) << c.code;
    EXPECT_NE(out.content.find("(via " + c.via + ")"), std::string::npos) << c.code << ": " << out.content;
    EXPECT_EQ(asked(c.path), before + 1) << c.code;
  }
  EXPECT_NE(call({{"query", "q"}, {"engines", "sogou"}}).content.find("URL: " + server_.url("/link?x=1")),
            std::string::npos);
  // A code given twice asks twice; the hit is merged into one.
  const ToolOutput twice = call({{"query", "q"}, {"engines", "ddg,ddg"}});
  EXPECT_TRUE(twice.content.starts_with("Search results for \"q\" (1 results, ")) << twice.content;
}

TEST_F(WebSearch, LimitIsCappedAndZeroShowsNothing) {
  std::vector<Page> many;
  // Sixty hits with different addresses exceed the cap of 50 and cannot merge, so the number shown
  // depends on the limit alone.
  for (int i = 0; i < 60; ++i)
    many.push_back({fmt::format("https://e.example/{}", i), fmt::format("T{}", i), ""});
  server_.reply("/html/", 200, ddg_page(many));
  // Returns the number from the heading, or the whole output when there is no such heading, so
  // that a limit of 0 can be compared with the "no results" text. A null limit means that the
  // argument is left out.
  const auto count = [&](json::Value limit) {
    json::Value args{{"query", "q"}, {"engines", "ddg"}};
    if (!limit.is_null()) args["limit"] = limit;
    const ToolOutput out = call(args);
    std::smatch m;
    const std::regex head(R"(^Search results for "q" \((\d+) results)");
    if (!std::regex_search(out.content, m, head)) return std::string(out.content);
    return m[1].str();
  };
  // 100 is cut to 50 and 3 is taken as given. A missing limit, a negative one, a string and a
  // fraction all fall back to 10, so "5" does not become 5. Zero is a valid limit and leaves no
  // hit to show.
  EXPECT_EQ(count(100), "50");
  EXPECT_EQ(count(3), "3");
  EXPECT_EQ(count(nullptr), "10");
  EXPECT_EQ(count(-1), "10");
  EXPECT_EQ(count("5"), "10");
  EXPECT_EQ(count(2.5), "10");
  EXPECT_EQ(count(0), "No results found for query: \"q\"");
}

TEST_F(WebSearch, NoHitsIsASuccessThatNamesTheFailures) {
  server_.reply("/html/", 200, "<html><body>no results</body></html>");
  // An answer without a "query" member counts as an empty result and not as a failure: no engine
  // error is expected below.
  server_.reply("/w/api.php", 200, R"({"batchcomplete":""})");
  ToolOutput out = call({{"query", "nothing"}});
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(out.content, "No results found for query: \"nothing\"");

  // Two services that do not answer, together with a timeout of 0, make both engines time out. The
  // call still succeeds, and without hits the text form is used even though JSON was asked for.
  server_.stall("/search");
  server_.stall("/web");
  out = call({{"query", "nothing"}, {"engines", "brave,sogou"}, {"timeout", 0}, {"format", "json"}});
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(out.content,
            "No results found for query: \"nothing\"\n\nEngine errors:\n  - Brave: timed out\n  - Sogou: "
            "timed out\n");
}

TEST_F(WebSearch, SettingsGiveTheDefaultsAndSwitchEnginesOff) {
  trace::CaptureSink logs;
  server_.reply("/html/", 200, ddg_page({{"https://d.example/", "D", ""}}));
  // An empty body is enough, as this test counts the requests to this service and does not look at
  // its hits.
  server_.reply("/search", 200, "");
  server_.reply("/w/api.php", 200, wiki_answer({"W"}));

  SearchConfig settings;
  settings.engine["ddg"].enabled = false;
  // An engine named in the call is skipped when the settings switch it off. "wiki" has no entry in
  // the settings at this point and is asked all the same.
  ToolOutput out = call({{"query", "q"}, {"engines", "ddg,wiki"}}, settings);
  EXPECT_TRUE(out.succeeded);
  EXPECT_EQ(logs.find("Skipping disabled engine: ddg").size(), 1u);
  EXPECT_EQ(asked("/html/"), 0u);
  EXPECT_EQ(asked("/w/api.php"), 1u);

  // Without an engines argument: the enabled codes of the settings.
  settings.engine["brave"].enabled = true;
  settings.engine["wiki"].enabled = true;
  out = call({{"query", "q"}}, settings);
  // The counts run on through the test: Wikipedia was asked once before and now a second time,
  // while DuckDuckGo, still switched off, stays at 0.
  EXPECT_EQ(asked("/search"), 1u);
  EXPECT_EQ(asked("/w/api.php"), 2u);
  EXPECT_EQ(asked("/html/"), 0u);

  // Settings that are present but enable nothing do not fall back to the default engines; the call
  // is refused, and the message ends in the empty list.
  EXPECT_EQ(call({{"query", "q"}}, SearchConfig{}).content, "No valid engines found in: ");

  // Without settings: ddg and wiki.
  out = call({{"query", "q"}});
  EXPECT_EQ(asked("/html/"), 1u);
  EXPECT_EQ(asked("/w/api.php"), 3u);
}

TEST_F(WebSearch, AProxyIsAcknowledgedButNeverUsed) {
  server_.reply("/html/", 200, ddg_page({{"https://d.example/", "D", ""}}));
  server_.reply("/w/api.php", 200, wiki_answer({}));
  const std::string warning = "Proxy configuration is temporarily disabled due to API changes";
  // Addresses with a usable port draw one warning, with or without a scheme and even with a plus
  // sign before the port. The rows that expect none have no port, a port above 65535, or nothing
  // but spaces.
  const struct {
    const char* proxy;
    std::size_t warnings;
  } cases[] = {
      {"socks5://127.0.0.1:1080", 1}, {"http://proxy.example:+8080", 1},
      {"proxy.example:3128", 1},      {"localhost", 0},
      {"http://host:65536", 0},       {"   ", 0},
  };
  for (const auto& c : cases) {
    // A new sink for each row keeps the warnings of earlier rows out of its count.
    trace::CaptureSink logs;
    const ToolOutput out = call({{"query", "q"}, {"proxy", c.proxy}});
    // The hit arrives from the loopback server whatever the proxy argument says.
    EXPECT_TRUE(out.content.starts_with("Search results for \"q\" (1 results")) << c.proxy;
    EXPECT_EQ(logs.find(warning).size(), c.warnings) << c.proxy;
  }
}

// Engine health outlives the call: an engine that failed three calls in a
// row is left out of the next ones for its suspension, and said so.
TEST_F(WebSearch, AFailingEngineStaysSuspendedAcrossCalls) {
  server_.reply("/html/", 200, ddg_page({{"https://d.example/", "D", ""}}));
  server_.reply("/w/api.php", 500, "not json");
  // Three failures in a row reach the fixture's threshold. DuckDuckGo keeps answering, so these
  // calls have hits and Wikipedia's error is listed after them.
  for (int i = 0; i < 3; ++i) {
    const ToolOutput out = call({{"query", "q"}});
    EXPECT_NE(out.content.find("  - Wikipedia: HTTP request failed: "), std::string::npos) << out.content;
  }
  EXPECT_EQ(asked("/w/api.php"), 3u);

  ToolOutput out = call({{"query", "q"}});
  // Still 3: a suspended engine is not asked, and its error line now gives the suspension in place
  // of the HTTP failure.
  EXPECT_EQ(asked("/w/api.php"), 3u);
  // The end of the suspension is the manual clock's reading at the third failure plus 60 seconds.
  // The clock has not moved, so the text can be compared exactly.
  EXPECT_TRUE(
      out.content.ends_with("\n\nEngine errors:\n  - Wikipedia: Engine 'Wikipedia' is suspended until "
                            "2023-11-14T22:14:20Z\n"))
      << out.content;

  // Another tool over the same health state sees the same suspension.
  const WebSearchTool other(endpoints(), health_);
  ToolContext ctx("/");
  const json::Value args{{"query", "q"}, {"engines", "wiki"}};
  auto second = rt::block_on(other.execute(args, ctx));
  ASSERT_TRUE(second);
  EXPECT_TRUE(
      second->content.starts_with("No results found for query: \"q\"\n\nEngine errors:\n  - Wikipedia: "
                                  "Engine 'Wikipedia' is suspended"))
      << second->content;

  // Advancing by exactly the suspension's length is enough: at its end moment the engine is in use
  // again, as the fourth request shows.
  clock_->advance(std::chrono::seconds(60));
  server_.reply("/w/api.php", 200, wiki_answer({"W"}));
  out = call({{"query", "q"}});
  EXPECT_EQ(asked("/w/api.php"), 4u);
  EXPECT_EQ(out.content.find("Engine errors"), std::string::npos) << out.content;
}

// A model asking with `timeout` 0 cuts every engine off itself: however
// often it does, the services stay in use for the next call and for others.
TEST_F(WebSearch, TimeOutsOfAShortTimeoutSuspendNoEngine) {
  server_.stall("/html/");
  server_.stall("/w/api.php");
  // Four rounds are one more than the threshold of three, so if these time-outs counted, the
  // engines would be suspended by the last round and its text would differ.
  for (int i = 0; i < 4; ++i) {
    const ToolOutput out = call({{"query", "q"}, {"timeout", 0}});
    EXPECT_EQ(out.content,
              "No results found for query: \"q\"\n\nEngine errors:\n  - DuckDuckGo: timed out\n"
              "  - Wikipedia: timed out\n");
  }
  // The monitor is reached through with(), which hands it to the callback. An engine that has no
  // health entry is read as one with zero failures.
  health_->with([](const search::HealthMonitor& h) {
    for (const char* name : {"DuckDuckGo", "Wikipedia"}) {
      EXPECT_FALSE(h.is_suspended(name)) << name;
      EXPECT_EQ(h.health(name).value_or(search::EngineHealth{}).failures, 0u) << name;
    }
  });

  // These replies take the place of the stalls on the same paths, so the next call can succeed if
  // the engines were kept in use.
  server_.reply("/html/", 200, ddg_page({{"https://d.example/", "D", ""}}));
  server_.reply("/w/api.php", 200, wiki_answer({"W"}));
  const ToolOutput out = call({{"query", "q"}});
  EXPECT_TRUE(out.content.starts_with("Search results for \"q\" (2 results")) << out.content;
  EXPECT_EQ(out.content.find("Engine errors"), std::string::npos) << out.content;
}

TEST_F(WebSearch, Schema) {
  EXPECT_EQ(tool_.name(), "web_search");
  const json::Value schema = tool_.parameters();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["required"], json::Value::array({"query"}));
  EXPECT_EQ(schema["properties"]["format"]["enum"], json::Value::array({"text", "json"}));
  EXPECT_EQ(schema["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(schema["properties"]["query"]["description"],
            "Required. The search query. Always provide this exact field name: 'query'.");
  // This stops the test when the size is wrong, so that the index below stays within the array.
  ASSERT_EQ(schema["examples"].size(), 2u);
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's arguments at the commas inside.
  EXPECT_EQ(schema["examples"][1],
            (json::Value{
                {"query", "QAVO Code GitHub"}, {"engines", "ddg,wiki"}, {"limit", 5}, {"format", "json"}}));
}

}  // namespace
}  // namespace qavo::tools::builtin
