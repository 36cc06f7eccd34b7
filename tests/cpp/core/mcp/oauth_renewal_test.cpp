// Client-credentials tokens renewed, against a streamable HTTP server with
// its own token endpoint (tests/support/mcp_token_server.py) that accepts
// only the newest token while it is fresh; and the status of such a server
// once it is gone.
#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "mcp/manager.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/python_server.hpp"
#include "tools/mcp_tools.hpp"

namespace qavo::mcp {
namespace {

// As the settings give it: a client-credentials block needs no
// authorization endpoint and no redirect.
McpServerConfig token_config(const std::string& url) {
  auto config = json::from_text<McpServerConfig>(fmt::format(
      R"({{"name":"tok","transport":{{"type":"streamable-http","url":"{}/mcp"}},
          "oauth":{{"token_url":"{}/token","client_id":"c","client_secret":"s"}},"tool_timeout_secs":10}})",
      url, url));
  EXPECT_TRUE(config);
  EXPECT_TRUE(config->oauth.has_value());
  return *config;
}

std::shared_ptr<McpManager> renewing_manager(const McpServerConfig& config) {
  auto manager = std::make_shared<McpManager>();
  EXPECT_TRUE(rt::block_on(manager->register_server(config)));
  auto ok = rt::block_on(manager->connect(config.name));
  EXPECT_TRUE(ok) << ok.error().to_string();
  return manager;
}

std::string who(McpManager& manager) {
  auto r = rt::block_on(manager.call_tool("mcp__tok__who", json::Value::object()));
  if (!r) return "error: " + r.error().to_string();
  return tool_result_to_string(*r);
}

TEST(OAuthRenewal, ATokenIsRenewedBeforeItExpires) {
  qavo::testing::PythonServer server("mcp_token_server.py", {"1", "0"});
  auto manager = renewing_manager(token_config(server.url()));
  EXPECT_EQ(who(*manager), "tok-1");
  // Every call succeeds across the token's end; a later one carries the next.
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen != "tok-2" && std::chrono::steady_clock::now() < until) {
    seen = who(*manager);
    ASSERT_TRUE(seen == "tok-1" || seen == "tok-2") << seen;
  }
  EXPECT_EQ(seen, "tok-2");
  EXPECT_TRUE(manager->get_status()["tok"].connected);
}

TEST(OAuthRenewal, ARefusedTokenIsRenewedOnceAndTheCallSentAgain) {
  // Tokens live an hour, but the server takes only two calls with each.
  qavo::testing::PythonServer server("mcp_token_server.py", {"3600", "2"});
  auto manager = renewing_manager(token_config(server.url()));
  EXPECT_EQ(who(*manager), "tok-1");
  EXPECT_EQ(who(*manager), "tok-1");
  EXPECT_EQ(who(*manager), "tok-2");
  EXPECT_EQ(who(*manager), "tok-2");
  EXPECT_EQ(who(*manager), "tok-3");
  EXPECT_TRUE(manager->get_status()["tok"].connected);
}

TEST(HttpToolServer, AnUnreachableServerShowsAsDisconnectedWithTheFailure) {
  auto server = std::make_unique<qavo::testing::PythonServer>("mcp_token_server.py",
                                                              std::vector<std::string>{"3600", "0"});
  auto manager = renewing_manager(token_config(server->url()));
  EXPECT_EQ(who(*manager), "tok-1");
  ASSERT_TRUE(manager->get_status()["tok"].connected);
  server.reset();  // gone: its port refuses connections
  EXPECT_TRUE(who(*manager).starts_with("error: "));
  const McpServerStatus s = manager->get_status()["tok"];
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(s.error.has_value() && !s.error->empty());
  EXPECT_EQ(s.tool_count, 1u);
}

}  // namespace
}  // namespace qavo::mcp
