#include "tools/builtin/web_fetch.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <vector>

#include "permissions/permission_policy.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/http_server.hpp"
#include "tools/builtin/web_fetch_url.hpp"

namespace qavo::tools::builtin {
namespace {

using qavo::testing::Exchange;
using qavo::testing::HttpServer;
using namespace std::chrono_literals;

constexpr std::string_view kPage =
    "<html><head><title>T</title><script>var x = 1;</script></head><body>"
    "<h1>Title</h1><p>Some <em>styled</em> text with a <a href=\"/next\">link</a>.</p>"
    "<ul><li>one</li><li>two</li></ul></body></html>";

ToolOutput fetch(const json::Value& args, WebFetchLimits limits = {}) {
  const WebFetchTool tool(limits);
  const ToolContext ctx("/");
  auto out = rt::block_on(tool.execute(args, ctx));
  EXPECT_TRUE(out.has_value());  // the tool never fails with an error
  if (!out) return ToolOutput::error("execute failed");
  EXPECT_FALSE(out->metadata.has_value());
  EXPECT_TRUE(out->images.empty());
  return std::move(*out);
}

void expect_output(const ToolOutput& out, bool success, std::string_view content) {
  EXPECT_EQ(out.succeeded, success) << out.content;
  EXPECT_EQ(out.content, content);
}

TEST(WebFetch, RefusesBadArguments) {
  struct Case {
    const char* name;
    json::Value args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no url", json::Value::object(), "url parameter is required"},
      {"url not a string", {{"url", 42}}, "url parameter is required"},
      {"args not an object", json::Value::array(), "url parameter is required"},
      {"upper-case scheme", {{"url", "HTTP://127.0.0.1/"}}, "URL must start with http:// or https://"},
      {"ftp", {{"url", "ftp://127.0.0.1/file"}}, "URL must start with http:// or https://"},
      {"file", {{"url", "file:///etc/passwd"}}, "URL must start with http:// or https://"},
      {"leading blank", {{"url", " http://127.0.0.1/"}}, "URL must start with http:// or https://"},
      {"no scheme", {{"url", "127.0.0.1/"}}, "URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_output(fetch(c.args), false, c.expected);
  }
}

TEST(WebFetch, ConvertsHtmlByFormat) {
  HttpServer server;
  server.reply("/page", 200, std::string(kPage), {{"Content-Type", "text/html; charset=utf-8"}});
  const std::string url = server.url("/page");
  const std::string markdown = "# Title\n\nSome *styled* text with a [link](/next).\n\n* one\n* two";
  const std::string text = "Title\n\nSome styled text with a link.\n\n* one\n* two";
  struct Case {
    json::Value args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"url", url}}, markdown},
      {{{"url", url}, {"format", "markdown"}}, markdown},
      {{{"url", url}, {"format", "xml"}}, markdown},
      {{{"url", url}, {"format", "HTML"}}, markdown},
      {{{"url", url}, {"format", 7}}, markdown},
      {{{"url", url}, {"format", "text"}}, text},
      {{{"url", url}, {"format", "html"}}, std::string(kPage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    expect_output(fetch(c.args), true, c.expected);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("user-agent"), "qavo-code/0.7");
  }
}

TEST(WebFetch, PlainTextWrapsAt120Columns) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += fmt::format("word{} ", i);
  HttpServer server;
  server.reply("/long", 200, "<p>" + words + "</p>", {{"Content-Type", "text/html"}});
  const auto out = fetch({{"url", server.url("/long")}, {"format", "text"}});
  ASSERT_TRUE(out.succeeded);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= out.content.size();) {
    std::size_t end = out.content.find('\n', start);
    if (end == std::string::npos) end = out.content.size();
    lines.push_back(out.content.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GT(lines.size(), 1u);
  std::string rejoined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 120u) << lines[i];
    if (i + 1 < lines.size()) {
      // Filled: the next line's first word would not have fitted.
      const std::size_t next_word = lines[i + 1].find(' ');
      EXPECT_GT(lines[i].size() + 1 + std::min(next_word, lines[i + 1].size()), 120u) << lines[i];
    }
    rejoined += lines[i] + " ";
  }
  EXPECT_EQ(rejoined, words);
}

TEST(WebFetch, NonHtmlBodiesComeBackUnchanged) {
  HttpServer server;
  const std::string json_body = "{\"a\": [1, 2], \"html\": \"<b>x</b>\"}";
  const std::string text_body = "line <one>\n  line *two*\n";
  server.reply("/data.json", 200, json_body, {{"Content-Type", "application/json"}});
  server.reply("/notes.txt", 200, text_body, {{"Content-Type", "text/plain"}});
  server.reply("/untyped", 200, "<p>no type</p>");
  // A content type with a byte outside visible ASCII counts as no content type.
  server.reply("/odd-type", 200, "<p>odd</p>", {{"Content-Type", "text/html; charset=\xe9"}});
  // Matching is case-sensitive.
  server.reply("/upper", 200, "<p>upper</p>", {{"Content-Type", "TEXT/HTML"}});
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {{"/data.json", json_body},
                                   {"/notes.txt", text_body},
                                   {"/untyped", "<p>no type</p>"},
                                   {"/odd-type", "<p>odd</p>"},
                                   {"/upper", "<p>upper</p>"}};
  for (const auto& c : cases) {
    for (const char* format : {"markdown", "text", "html"}) {
      SCOPED_TRACE(c.path + " " + format);
      expect_output(fetch({{"url", server.url(c.path)}, {"format", format}}), true, c.body);
    }
  }
}

TEST(WebFetch, InvalidUtf8IsReplacedNotRefused) {
  HttpServer server;
  server.reply("/bytes", 200, "caf\xe9 \xff\xfe ok", {{"Content-Type", "text/plain"}});
  expect_output(fetch({{"url", server.url("/bytes")}}), true, "caf\uFFFD \uFFFD\uFFFD ok");
}

TEST(WebFetch, FollowsRedirectsWithTheSameUserAgent) {
  HttpServer server;
  server.redirect("/old", 301, "/middle");
  server.redirect("/middle", 302, "/new");
  server.reply("/new", 200, "<h2>Moved</h2>", {{"Content-Type", "text/html"}});
  expect_output(fetch({{"url", server.url("/old")}}), true, "## Moved");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path(), "/new");
  for (const auto& r : requests) EXPECT_EQ(r.header("user-agent"), "qavo-code/0.7");
}

ToolOutput fetch_under(const permissions::PermissionPolicy& rules, const std::string& url) {
  const WebFetchTool tool;
  ToolContext ctx("/");
  ctx.permissions = std::make_shared<permissions::PermissionPolicy>(rules);
  auto out = rt::block_on(tool.execute(json::Value{{"url", url}}, ctx));
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : ToolOutput::error("execute failed");
}

// Every hop of a redirect meets the rules the call met, the host in one
// form: a redirect from an allowed page cannot reach a denied one, nor can
// another spelling of a denied host.
TEST(WebFetch, EveryHopMeetsTheRulesInCanonicalForm) {
  HttpServer allowed;
  HttpServer denied;
  const std::string denied_port = std::to_string(denied.port());
  denied.reply("/x", 200, "secret");
  allowed.reply("/fine", 200, "fine");
  allowed.redirect("/relative", 302, "/fine");
  allowed.redirect("/to-denied", 301, "http://LOCALHOST.:" + denied_port + "/x");
  allowed.redirect("/loop", 302, "/loop");
  const auto rules = permissions::PermissionPolicy().deny("web_fetch(**//127.0.0.1:" + denied_port + "/**)");
  struct Case {
    std::string url;
    std::string expected;  // the output's start
  };
  const std::vector<Case> cases = {
      {allowed.url("/relative"), "fine"},
      {allowed.url("/to-denied"), "Redirect of URL " + allowed.url("/to-denied") + " to http://LOCALHOST.:" +
                                      denied_port + "/x is refused by the permission rules"},
      {allowed.url("/loop"), "Failed to fetch URL " + allowed.url("/loop") + ": more than 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch_under(rules, c.url).content, c.expected);
  }
  for (const char* host : {"localhost", "LocalHost.", "127.1", "2130706433", "0177.0.0.1", "0x7f.0.0.1"}) {
    const std::string url = fmt::format("http://{}:{}/x", host, denied_port);
    SCOPED_TRACE(url);
    EXPECT_EQ(fetch_under(rules, url).content, "Fetching URL " + url + " is refused by the permission rules");
  }
  // A rule written on the name meets the address and its other spellings.
  const auto by_name =
      permissions::PermissionPolicy().deny("web_fetch(**//localhost:" + denied_port + "/**)");
  for (const char* host : {"127.0.0.1", "127.1", "LOCALHOST."}) {
    const std::string url = fmt::format("http://{}:{}/x", host, denied_port);
    SCOPED_TRACE(url);
    EXPECT_EQ(fetch_under(by_name, url).content,
              "Fetching URL " + url + " is refused by the permission rules");
  }
  EXPECT_TRUE(denied.requests().empty());
  EXPECT_EQ(allowed.requests().size(), 2u + 1u + 11u);

  // A call an allow rule let through without asking takes no hop the rules
  // would ask about.
  const auto only_allowed = permissions::PermissionPolicy().allow_all(
      {"web_fetch(**//127.0.0.1:" + std::to_string(allowed.port()) + "/**)"});
  EXPECT_EQ(fetch_under(only_allowed, allowed.url("/relative")).content, "fine");
  EXPECT_TRUE(fetch_under(only_allowed, allowed.url("/to-denied"))
                  .content.ends_with("is refused by the permission rules"));
  const auto allowed_by_name = permissions::PermissionPolicy().allow_all(
      {"web_fetch(**//localhost:" + std::to_string(allowed.port()) + "/**)"});
  EXPECT_EQ(fetch_under(allowed_by_name, allowed.url("/relative")).content, "fine");
  EXPECT_TRUE(denied.requests().empty());
}

TEST(WebFetch, ErrorStatusIsAFailedOutput) {
  HttpServer server;
  server.reply("/gone", 410, "<p>gone</p>", {{"Content-Type", "text/html"}});
  server.reply("/busy", 503, "try later");
  server.reply("/odd", 599, "");
  server.reply("/empty", 204, "");
  struct Case {
    std::string path;
    bool success;
    std::string expected;  // {} is the address
  };
  const std::vector<Case> cases = {
      {"/missing", false, "HTTP 404 Not Found for URL: {}"},
      {"/gone", false, "HTTP 410 Gone for URL: {}"},
      {"/busy", false, "HTTP 503 Service Unavailable for URL: {}"},
      {"/odd", false, "HTTP 599 for URL: {}"},
      {"/empty", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.url(c.path);
    expect_output(fetch({{"url", url}}), c.success, fmt::format(fmt::runtime(c.expected), url));
  }
}

TEST(WebFetch, RequestFailuresNameTheAddress) {
  // Port 1 on loopback: nothing listens there, the connection is refused.
  const std::string refused = "http://127.0.0.1:1/x";
  auto out = fetch({{"url", refused}});
  EXPECT_FALSE(out.succeeded);
  EXPECT_TRUE(out.content.starts_with("Failed to fetch URL " + refused + ": ")) << out.content;
  EXPECT_GT(out.content.size(), ("Failed to fetch URL " + refused + ": ").size());

  out = fetch({{"url", "http://"}});
  EXPECT_FALSE(out.succeeded);
  EXPECT_TRUE(out.content.starts_with("Failed to fetch URL http://: ")) << out.content;
}

// Addresses as models write them become addresses an HTTP client takes;
// what is already valid stays byte for byte.
TEST(WebFetchAddress, EncodesWhatMayNotStandInAnAddress) {
  struct Case {
    const char* written;
    const char* requested;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a b", "http://127.0.0.1:8080/a%20b"},
      {"https://example.com/caf\u00e9?q=gr\u00f6\u00dfe stra\u00dfe",
       "https://example.com/caf%C3%A9?q=gr%C3%B6%C3%9Fe%20stra%C3%9Fe"},
      {"http://x.example/a%20b%2Fc?d=%C3%A9", "http://x.example/a%20b%2Fc?d=%C3%A9"},
      {"http://x.example/100%", "http://x.example/100%25"},
      {"http://x.example/%zz%4", "http://x.example/%25zz%254"},
      {"http://x.example/a;b=c/d:e@f?g=1&h=2,3/?:@!$'()*+#i/?",
       "http://x.example/a;b=c/d:e@f?g=1&h=2,3/?:@!$'()*+#i/?"},
      {"http://x.example/p[0]?a[]=1\"<>^`{|}", "http://x.example/p%5B0%5D?a%5B%5D=1%22%3C%3E%5E%60%7B%7C%7D"},
      {"http://x.example/p#a#b", "http://x.example/p#a%23b"},
      {"http://x.example/tab\there", "http://x.example/tab%09here"},
      {"http://x.example/end \n", "http://x.example/end"},
      {"http://us er:p w@x.example/", "http://us%20er:p%20w@x.example/"},
      {"http://[::1]:8080/a b", "http://[::1]:8080/a%20b"},
      {"http://x.example", "http://x.example"},
      {"http://x.example:65535", "http://x.example:65535"},
      {"http://x.example?q", "http://x.example?q"},
      // Host names with non-ASCII letters take their ASCII form, mapped to lower case.
      {"http://b\u00fccher.example/", "http://xn--bcher-kva.example/"},
      {"http://B\u00dcCHER.example:81/b\u00fccher", "http://xn--bcher-kva.example:81/b%C3%BCcher"},
      {"https://\u4f8b\u3048.jp/", "https://xn--r8jz45g.jp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto requested = request_address(c.written);
    ASSERT_TRUE(requested) << requested.error().to_string();
    EXPECT_EQ(*requested, c.requested);
  }
}

TEST(WebFetchAddress, HostsHaveOneCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.1", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"LOCALHOST.", "127.0.0.1"},
      {"10.0x10.0300", "10.16.0.192"},
      {"Example.COM.", "example.com"},
      {"256.0.0.1", "256.0.0.1"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"08.0.0.1", "08.0.0.1"},
      {"0x", "0x"},
      {"4294967296", "4294967296"},
      {"[::1]", "[::1]"},
      {"[FE80::1]", "[fe80::1]"},
      {"a..b", "a..b"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(canonical_host(host), want) << host;
  using Spellings = std::vector<std::string>;
  EXPECT_EQ(host_spellings("http://user@LocalHost:8080/P?q#f"),
            (Spellings{"http://user@LocalHost:8080/P?q#f", "http://user@127.0.0.1:8080/P?q#f",
                       "http://user@localhost:8080/P?q#f"}));
  EXPECT_EQ(host_spellings("http://127.1/"),
            (Spellings{"http://127.1/", "http://127.0.0.1/", "http://localhost/"}));
  EXPECT_EQ(host_spellings("https://example.com/"), (Spellings{"https://example.com/"}));
  EXPECT_EQ(host_spellings("https://Example.COM./"),
            (Spellings{"https://Example.COM./", "https://example.com/"}));
}

TEST(WebFetchAddress, RedirectTargetsResolveAgainstTheRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"/b", "http://h.test/b"},
      {"c?d", "http://h.test/a/c?d"},
      {"//other.test/x", "http://other.test/x"},
      {"https://other.test/a b", "https://other.test/a%20b"},
      {"ftp://other.test/", "error: redirect to an address that is not http or https"},
      {"file:///etc/passwd", "error: malformed URL: no host"},
  };
  for (const auto& [location, want] : cases) {
    auto got = redirect_target("http://h.test/a/b", location);
    EXPECT_EQ(got ? *got : "error: " + got.error().to_string(), want) << location;
  }
}

TEST(WebFetchAddress, RefusesWhatStaysMalformed) {
  struct Case {
    const char* written;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"http://", "malformed URL: no host"},
      {"http:///path", "malformed URL: no host"},
      {"http://user@/path", "malformed URL: no host"},
      {"http://exa mple.com/", "malformed URL: "},
      {"http://x.example:port/", "malformed URL: invalid port"},
      {"http://x.example:65536/", "malformed URL: invalid port"},
      {"http://[::1/", "malformed URL: "},
      {"http://a\xff.example/", "invalid host name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto requested = request_address(c.written);
    ASSERT_FALSE(requested) << *requested;
    EXPECT_TRUE(requested.error().to_string().starts_with(c.error_start)) << requested.error().to_string();
  }
}

TEST(WebFetch, RequestsTheEncodedAddressAndNamesTheWrittenOne) {
  HttpServer server;
  server.reply("/dir/a%20b/%C3%BC", 200, "found", {{"Content-Type", "text/plain"}});
  const std::string written = server.url("/dir/a b/\u00fc?q=x y");
  expect_output(fetch({{"url", written}}), true, "found");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/dir/a%20b/%C3%BC?q=x%20y");

  const std::string missing = server.url("/no where");
  expect_output(fetch({{"url", missing}}), false, "HTTP 404 Not Found for URL: " + missing);

  // Nothing is sent for an address that stays malformed.
  const std::string broken = server.url("").replace(0, 7, "http://exa mple:");
  auto out = fetch({{"url", broken}});
  EXPECT_FALSE(out.succeeded);
  EXPECT_TRUE(out.content.starts_with("Failed to fetch URL " + broken + ": malformed URL: ")) << out.content;
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(WebFetch, BodyLimitIsExactAtTheDefault) {
  constexpr std::size_t kLimit = 5242880;
  HttpServer server;
  server.reply("/exact", 200, std::string(kLimit, 'a'), {{"Content-Type", "text/plain"}});
  server.reply("/over", 200, std::string(kLimit + 1, 'a'), {{"Content-Type", "text/plain"}});
  const auto exact = fetch({{"url", server.url("/exact")}});
  EXPECT_TRUE(exact.succeeded);
  EXPECT_EQ(exact.content.size(), kLimit);
  expect_output(fetch({{"url", server.url("/over")}}), false,
                "Response too large: 5242881 bytes (max: 5242880 bytes)");
}

// An over-long body is refused as soon as it passes the limit: the server
// still has more to send and sees the client go away.
TEST(WebFetch, OverlongBodyIsNotReadToItsEnd) {
  HttpServer server;
  auto client_left = server.gate();
  server.route("/endless", [client_left](Exchange& ex) {
    ex.begin_chunked(200, {{"Content-Type", "text/html"}});
    ex.chunk(std::string(600, 'x'));
    ex.chunk(std::string(600, 'x'));
    if (ex.wait_client_close()) client_left.open();
  });
  WebFetchLimits limits;
  limits.max_body_bytes = 1000;
  expect_output(fetch({{"url", server.url("/endless")}}, limits), false,
                "Response too large: 1001 bytes (max: 1000 bytes)");
  EXPECT_TRUE(client_left.wait_for());
}

TEST(WebFetch, StalledServerHitsTheTimeLimit) {
  HttpServer server;
  server.stall("/silent");
  auto never = server.gate();
  server.route("/half", [never](Exchange& ex) {
    ex.begin_chunked(200, {{"Content-Type", "text/plain"}});
    ex.chunk("the start");
    ex.wait(never);
  });
  WebFetchLimits limits;
  limits.max_timeout = 200ms;  // any asked timeout is lowered to this
  const std::string silent = server.url("/silent");
  auto out = fetch({{"url", silent}, {"timeout", 60}}, limits);
  EXPECT_FALSE(out.succeeded);
  EXPECT_TRUE(out.content.starts_with("Failed to fetch URL " + silent + ": ")) << out.content;
  EXPECT_TRUE(out.content.find("timed out") != std::string::npos ||
              out.content.find("Timeout") != std::string::npos)
      << out.content;

  out = fetch({{"url", server.url("/half")}}, limits);
  EXPECT_FALSE(out.succeeded);
  EXPECT_TRUE(out.content.starts_with("Failed to read response body: ")) << out.content;

  // Timeout 0 makes the request time out at once.
  out = fetch({{"url", server.url("/silent")}, {"timeout", 0}});
  EXPECT_FALSE(out.succeeded);
  EXPECT_TRUE(out.content.starts_with("Failed to fetch URL ")) << out.content;
}

TEST(WebFetch, TimeoutArgument) {
  const WebFetchLimits limits;
  struct Case {
    json::Value timeout;  // null: absent
    std::chrono::milliseconds expected;
  };
  const std::vector<Case> cases = {
      {nullptr, 30s},
      {15, 15s},
      {0, 0s},
      {120, 120s},
      {121, 120s},
      {500, 120s},
      {-1, 30s},
      {1.5, 30s},
      {"15", 30s},
      {true, 30s},
      {9007199254740993LL, 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.dump());
    json::Value args = {{"url", "http://x"}};
    if (!c.timeout.is_null()) args["timeout"] = c.timeout;
    EXPECT_EQ(web_fetch_timeout(args, limits), c.expected);
  }
}

TEST(WebFetch, NameDescriptionAndSchema) {
  const WebFetchTool tool;
  EXPECT_EQ(tool.name(), "web_fetch");
  EXPECT_EQ(
      tool.description(),
      "Fetch content from a URL and convert to text or markdown. Supports HTML to Markdown conversion. 5MB "
      "response size limit. Configurable timeout (max 120 seconds).");
  const json::Value expected = json::Value::parse(R"({
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "url": {"type": "string", "description": "Required. The URL to fetch content from. Must start with http:// or https://. Always provide this exact field name: 'url'."},
      "format": {"type": "string", "enum": ["markdown", "text", "html"], "description": "Optional. Output format. Default: markdown."},
      "timeout": {"type": "integer", "description": "Optional. Timeout in seconds. Default: 30. Maximum: 120."}
    },
    "required": ["url"],
    "examples": [
      {"url": "https://example.com"},
      {"url": "https://example.com", "format": "text", "timeout": 15}
    ]
  })");
  EXPECT_EQ(tool.parameters(), expected);
}

// A page the HTML layer refuses to parse comes back as the fixed text, in
// either converted format, and not as a failure.
TEST(WebFetch, UnparsablePageGivesTheFixedText) {
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "<div>";
  HttpServer server;
  server.reply("/nested", 200, nested, {{"Content-Type", "text/html"}});
  for (const char* format : {"markdown", "text"}) {
    SCOPED_TRACE(format);
    expect_output(fetch({{"url", server.url("/nested")}, {"format", format}}), true,
                  "[failed to parse HTML]");
  }
  EXPECT_EQ(html_to_text(nested), "[failed to parse HTML]");
}

TEST(WebFetch, HtmlToText) {
  EXPECT_EQ(html_to_text("<h1>A</h1><p>b <b>c</b></p><script>d()</script>"), "A\n\nb c");
}

}  // namespace
}  // namespace qavo::tools::builtin
