#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::mcp {
namespace {

McpServerConfig server(McpTransportConfig transport) {
  McpServerConfig c;
  c.name = "s";
  c.transport = std::move(transport);
  return c;
}

template <class F>
McpServerConfig server(McpTransportConfig transport, F change) {
  McpServerConfig c = server(std::move(transport));
  change(c);
  return c;
}

OAuthConfig oauth_minimal() {
  return {"https://a", "https://t", "id", std::nullopt, {}, "http://r", std::nullopt};
}

TEST(McpServerConfig, ReadsTolerantly) {
  struct Case {
    const char* name;
    const char* json;
    McpServerConfig want;
  };
  const std::vector<Case> cases = {
      {"stdio with defaults", R"({"name": "s", "transport": "stdio", "command": "srv"})",
       server(StdioTransport{"srv", {}})},
      {"object transport wins over top-level fields",
       R"({"name": "s", "transport": {"type": "http", "url": "https://in"}, "url": "https://out"})",
       server(HttpTransport{"https://in", {}})},
      {"streamable_http spelling in the string form",
       R"({"name": "s", "transport": "streamable_http", "url": "u", "headers": {"A": "1"}})",
       server(StreamableHttpTransport{"u", {{"A", "1"}}})},
      {"streamable-http object form",
       R"({"name": "s", "transport": {"type": "streamable-http", "url": "u"}})",
       server(StreamableHttpTransport{"u", {}})},
      {"string-form args as one string",
       R"({"name": "s", "transport": "stdio", "command": "c", "args": "a b"})",
       server(StdioTransport{"c", {}})},
      {"string-form args holding a number",
       R"({"name": "s", "transport": "stdio", "command": "c", "args": ["a", 1]})",
       server(StdioTransport{"c", {}})},
      {"string-form headers with a number",
       R"({"name": "s", "transport": "http", "url": "u", "headers": {"A": 1}})",
       server(HttpTransport{"u", {}})},
      {"enabled as the string false reads as false",
       R"({"name": "s", "transport": "stdio", "command": "c", "enabled": "false"})",
       server(StdioTransport{"c", {}}, [](auto& c) { c.enabled = false; })},
      {"enabled as the string true reads as true",
       R"({"name": "s", "transport": "stdio", "command": "c", "enabled": "true"})",
       server(StdioTransport{"c", {}})},
      {"enabled as another string falls back to true",
       R"({"name": "s", "transport": "stdio", "command": "c", "enabled": "no"})",
       server(StdioTransport{"c", {}})},
      {"enabled false", R"({"name": "s", "transport": "stdio", "command": "c", "enabled": false})",
       server(StdioTransport{"c", {}}, [](auto& c) { c.enabled = false; })},
      {"env of strings", R"({"name": "s", "transport": "stdio", "command": "c", "env": {"K": "v"}})",
       server(StdioTransport{"c", {}},
              [](auto& c) {
                c.env = {{"K", "v"}};
              })},
      {"unreadable env is empty", R"({"name": "s", "transport": "stdio", "command": "c", "env": ["K"]})",
       server(StdioTransport{"c", {}})},
      {"negative timeout beside a usable camelCase one",
       R"({"name": "s", "transport": "stdio", "command": "c", "tool_timeout_secs": -1, "toolTimeoutSecs": 5})",
       server(StdioTransport{"c", {}})},
      {"fractional timeout",
       R"({"name": "s", "transport": "stdio", "command": "c", "tool_timeout_secs": 1.5})",
       server(StdioTransport{"c", {}})},
      {"string timeout", R"({"name": "s", "transport": "stdio", "command": "c", "tool_timeout_secs": "9"})",
       server(StdioTransport{"c", {}})},
      {"camelCase timeout 0 falls back to 60",
       R"({"name": "s", "transport": "stdio", "command": "c", "toolTimeoutSecs": 0})",
       server(StdioTransport{"c", {}})},
      {"snake_case timeout 0 falls back to 60",
       R"({"name": "s", "transport": "stdio", "command": "c", "tool_timeout_secs": 0})",
       server(StdioTransport{"c", {}})},
      {"camelCase timeout 90",
       R"({"name": "s", "transport": "stdio", "command": "c", "toolTimeoutSecs": 90})",
       server(StdioTransport{"c", {}}, [](auto& c) { c.tool_timeout_secs = 90; })},
      // The client-credentials grant needs neither an authorization
      // endpoint nor a redirect.
      {"oauth without auth_url and redirect_uri is kept",
       R"({"name": "s", "transport": "stdio", "command": "c",
           "oauth": {"token_url": "https://t", "client_id": "id"}})",
       server(StdioTransport{"c", {}},
              [](auto& c) {
                OAuthConfig o;
                o.token_url = "https://t";
                o.client_id = "id";
                c.oauth = o;
              })},
      {"oauth without the optional keys",
       R"({"name": "s", "transport": "stdio", "command": "c",
           "oauth": {"auth_url": "https://a", "token_url": "https://t", "client_id": "id", "redirect_uri": "http://r"}})",
       server(StdioTransport{"c", {}}, [](auto& c) { c.oauth = oauth_minimal(); })},
      {"oauth in camelCase, as an oauth block gives it",
       R"({"name": "s", "transport": "stdio", "command": "c",
           "oauth": {"authUrl": "https://a", "tokenUrl": "https://t", "clientId": "id", "redirectUri": "http://r",
                     "clientSecret": "cs", "accessToken": "at", "scopes": ["x"]}})",
       server(StdioTransport{"c", {}},
              [](auto& c) {
                c.oauth = OAuthConfig{"https://a", "https://t", "id", "cs", {"x"}, "http://r", "at"};
              })},
      {"unknown keys are ignored", R"({"name": "s", "transport": "stdio", "command": "c", "color": "blue"})",
       server(StdioTransport{"c", {}})},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<McpServerConfig>(c.json);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(McpServerConfig, ReadingErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"name": "s"})", "missing field `transport`"},
      {"{}", "missing field `transport`"},
      {R"({"name": "s", "transport": ["stdio"]})", "transport must be a string or object"},
      {R"({"name": "s", "transport": null})", "transport must be a string or object"},
      {R"({"name": "s", "transport": "HTTP", "url": "u"})",
       "unknown variant `HTTP`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"({"name": "s", "transport": {"type": "streamable_http", "url": "u"}})",
       "unknown variant `streamable_http`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"({"name": "s", "transport": "stdio"})", "missing field `command`"},
      {R"({"name": "s", "transport": "stdio", "command": 5})", "missing field `command`"},
      {R"({"name": "s", "transport": {"type": "stdio"}, "command": "c"})", "missing field `command`"},
      {R"({"name": "s", "transport": "http"})", "missing field `url`"},
      {R"({"name": "s", "transport": {"type": "http"}})", "missing field `url`"},
      {R"({"name": "s", "transport": {"url": "u"}})", "missing field `type`"},
      {R"({"name": "s", "transport": {"type": 1, "url": "u"}})",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"name": "s", "transport": {"type": "stdio", "command": "c", "args": "a"}})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"name": "s", "transport": {"type": "stdio", "command": 5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"name": "s", "transport": {"type": "http", "url": "u", "headers": {"A": 1}}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"transport": "stdio", "command": "c"})", "missing field `name`"},
      {R"({"name": 5, "transport": "stdio", "command": "c"})", "missing field `name`"},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<McpServerConfig>(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.message) << c.json;
  }
}

TEST(McpServerConfig, WarnsForEachValueReplacedByItsDefault) {
  trace::CaptureSink logs;
  auto got = json::from_text<McpServerConfig>(R"({
    "name": "s", "transport": "stdio", "command": "c", "args": "a", "enabled": 1, "env": [],
    "oauth": {"auth_url": "a", "token_url": "t", "client_id": "i", "client_secret": "cs-secret", "scopes": "cs-secret"},
    "tool_timeout_secs": -1, "colour": 1})");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const char* expected[] = {
      "Ignoring unreadable `args` of MCP server 's' (expected a list of strings, got a string); using an "
      "empty list",
      "Ignoring unreadable `enabled` of MCP server 's' (expected a boolean, got a number); using true",
      "Ignoring unreadable `env` of MCP server 's' (expected an object of strings, got a list); using an "
      "empty map",
      "Ignoring unreadable `oauth` of MCP server 's' (invalid type: string <redacted>, expected a sequence); "
      "using no "
      "OAuth settings",
      "Ignoring unreadable `tool_timeout_secs` of MCP server 's' (expected a non-negative integer, got a "
      "number); "
      "using 60",
  };
  for (const char* message : expected) EXPECT_EQ(logs.find(message).size(), 1u) << message;
  const auto unknown = logs.find("Ignoring unknown configuration key");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(*unknown[0].field("key"), trace::Value(std::string("colour")));
  for (const trace::LogRecord& r : logs.records()) EXPECT_EQ(r.message.find("cs-secret"), std::string::npos);
}

TEST(McpServerConfig, WarnsWhenItReadsAStringFlagOrAZeroLimit) {
  trace::CaptureSink logs;
  auto got = json::from_text<McpServerConfig>(
      R"({"name": "s", "transport": "stdio", "command": "c", "enabled": "false", "toolTimeoutSecs": 0})");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->tool_timeout_secs, 60u);
  EXPECT_EQ(logs.find("`enabled` of MCP server 's' is the string \"false\"; reading it as the boolean false")
                .size(),
            1u);
  EXPECT_EQ(
      logs.find(
              "Ignoring unreadable `toolTimeoutSecs` of MCP server 's' (a time limit of 0 seconds); using 60")
          .size(),
      1u);
}

TEST(McpServerConfig, RedactsUrlUserInfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw-secret@h.test:8443/mcp?x=1", "https://<redacted>@h.test:8443/mcp?x=1"},
      {"https://h.test/a@b", "https://h.test/a@b"},  // an @ in the path is not user-info
      {"https://h.test", "https://h.test"},
      {"tok-secret@h.test/x", "<redacted>@h.test/x"},
  };
  for (auto [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
  McpServerConfig c = server(StreamableHttpTransport{"https://u:pw-secret@h.test/mcp", {}});
  EXPECT_EQ(debug(c).find("pw-secret"), std::string::npos) << debug(c);
}

TEST(McpServerConfig, DebugFormMasksSecrets) {
  McpServerConfig c = server(HttpTransport{"https://h", {{"Authorization", "Bearer tok-1"}}}, [](auto& c) {
    c.env = {{"API_TOKEN", "tok-2"}};
    c.oauth = OAuthConfig{"https://a", "https://t", "id", "tok-3", {"x"}, "http://r", "tok-4"};
  });
  const std::string text = debug(c);
  for (const char* secret : {"tok-1", "tok-2", "tok-3", "tok-4"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Authorization": <redacted>)"), std::string::npos) << text;
  EXPECT_NE(text.find("client_secret: Some(<redacted>)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(client_id: "id")"), std::string::npos) << text;
  const std::string child = debug(server(StdioTransport{"srv", {"--token", "tok-5"}}));
  EXPECT_EQ(child.find("tok-5"), std::string::npos) << child;
  EXPECT_NE(child.find(R"(Stdio { command: "srv", args: [<redacted>, <redacted>] })"), std::string::npos)
      << child;
}

}  // namespace
}  // namespace qavo::mcp
