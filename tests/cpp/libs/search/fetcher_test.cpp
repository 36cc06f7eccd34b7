// The page fetcher and the engines over it, against a loopback server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "libs/search/engines/duckduckgo.hpp"
#include "libs/search/engines/wikipedia.hpp"
#include "libs/search/fetcher_http.hpp"
#include "libs/search/html_engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/http_server.hpp"

namespace qavo::search {
namespace {

using qavo::testing::HttpServer;

// Runs the fetcher and two engines over real HTTP, but only against a server started inside the
// test. Each test registers replies by path, fetches through rt::block_on, and checks the text
// returned or the error kind; some also read the server's request list to see what was sent. The
// fixture sets no_proxy before each test, because a proxy configured on the machine would
// otherwise receive the requests meant for 127.0.0.1.
class Fetcher : public ::testing::Test {
 protected:
  // The library honours proxy settings; these requests stay on loopback.
  void SetUp() override { ::setenv("no_proxy", "127.0.0.1", 1); }
};

TEST_F(Fetcher, ReturnsTheBodyWhateverTheStatusAsABrowserWould) {
  HttpServer server;
  server.reply("/missing", 404, "<html>not here</html>", {{"Content-Type", "text/html"}});
  const HttpFetcher fetcher;
  auto body = rt::block_on(fetcher.fetch(server.url("/missing")));
  // A 404 is no error to the fetcher. A caller receives the error page as text and cannot tell the
  // status from the result.
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(*body, "<html>not here</html>");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("user-agent"), std::string(kBrowserUserAgent));
}

TEST_F(Fetcher, FollowsRedirects) {
  HttpServer server;
  // The registered address answers with a redirect only, so the text can come only from following
  // it.
  server.redirect("/old", 302, "/new");
  server.reply("/new", 200, "moved here");
  auto body = rt::block_on(HttpFetcher().fetch(server.url("/old")));
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(*body, "moved here");
}

TEST_F(Fetcher, DecodesTheCharsetOfTheContentType) {
  // The charset name may be quoted and in any case. Without a name, or with an unknown one, the
  // bytes are read as UTF-8, and a byte that does not decode, such as \xff, becomes U+FFFD instead
  // of failing the page.
  const struct {
    std::string content_type, body, text;
  } cases[] = {
      {"text/html; charset=gbk", "\xd6\xd0\xce\xc4", "中文"},
      {"text/html; Charset=\"GB2312\"", "\xd6\xd0", "中"},
      {"text/html;charset=iso-8859-1", "caf\xe9", "café"},
      {"text/html; charset=utf-8", "caf\xc3\xa9 \xff", "café \uFFFD"},
      {"text/html", "ok \xff", "ok \uFFFD"},
      {"text/html; charset=no-such-charset", "plain \xc3\xa9", "plain é"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.content_type), c.text) << c.content_type;

  // The same bytes once more through a real response, to show that the fetcher passes the
  // Content-Type header on to the decoding.
  HttpServer server;
  server.reply("/gbk", 200, "\xd6\xd0\xce\xc4", {{"Content-Type", "text/html; charset=GBK"}});
  auto body = rt::block_on(HttpFetcher().fetch(server.url("/gbk")));
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(*body, "中文");
}

TEST_F(Fetcher, ARequestThatCannotBeSentIsAnHttpError) {
  std::string dead_url;
  {
    // The inner scope ends the server and keeps only its address, so nothing should be listening
    // there when the fetch is made.
    HttpServer gone;
    dead_url = gone.url("/");
  }
  // A refused connection and two malformed addresses must look alike to the caller: kind Http and
  // the same message prefix.
  for (const std::string& url : {dead_url, std::string("not a url"), std::string("http://")}) {
    auto body = rt::block_on(HttpFetcher().fetch(url));
    ASSERT_FALSE(body) << url;
    EXPECT_EQ(body.error().kind(), SearchErrorKind::Http) << url;
    EXPECT_TRUE(body.error().to_string().starts_with("HTTP request failed: ")) << body.error().to_string();
  }
}

TEST_F(Fetcher, EnginesFetchTheirAddressAndParseTheAnswer) {
  HttpServer server;
  server.reply(
      "/html/", 200,
      R"(<div class="result"><h2 class="result__title"><a href="https://a.example/">A</a></h2></div>)",
      {{"Content-Type", "text/html; charset=utf-8"}});
  server.reply("/w/api.php", 200, R"({"query":{"search":[{"title":"Two words","snippet":"s","pageid":1}]}})",
               {{"Content-Type", "application/json"}});
  Endpoints local;
  local.duckduckgo = server.url("");
  // Both engines talk to the one server, which tells them apart by path.
  local.wikipedia = local.duckduckgo;

  const HtmlEngine ddg(std::make_shared<DuckDuckGoParser>(local));
  EXPECT_EQ(ddg.name(), "DuckDuckGo");
  auto hits = rt::block_on(ddg.search(std::make_shared<const SearchQuery>("a b")));
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].url, "https://a.example/");

  const Wikipedia wiki(local);
  auto wiki_hits = rt::block_on(wiki.search(std::make_shared<const SearchQuery>("two words")));
  ASSERT_TRUE(wiki_hits) << wiki_hits.error().to_string();
  ASSERT_EQ(wiki_hits->size(), 1u);
  // The reply holds no address, so the engine builds one from its endpoint and the title, with the
  // space turned into an underscore.
  EXPECT_EQ((*wiki_hits)[0].url, local.wikipedia + "/wiki/Two_words");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // A space in the query is sent as %20, not as a plus sign. The requests stand in this order
  // because the first search has finished before the second starts.
  EXPECT_EQ(seen[0].target, "/html/?q=a%20b");
  EXPECT_EQ(seen[1].target,
            "/w/api.php?action=query&list=search&srsearch=two%20words&format=json&srlimit=10");
}

}  // namespace
}  // namespace qavo::search
