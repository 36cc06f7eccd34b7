// Client-credentials tokens renewed, against a streamable HTTP server with
// its own token endpoint (tests/support/mcp_token_server.py) that accepts
// only the newest token while it is fresh, and against the SDK's server
// behind a token check over both HTTP transports; and the status of such a
// server once it is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "mcp/manager.hpp"
#include "peers.hpp"
#include "platform/http/client.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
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

TEST(OAuthRenewal, EveryCallSucceedsAcrossTheTokensEnd) {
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

// A call made once nine tenths of the token's life have passed goes out
// with a new token, not with the old one the server would still take nor
// after a refusal. Waiting for that moment is waiting on the clock the
// renewal reads, so the outcome does not depend on how fast the calls go;
// the token's life leaves the renewed one time to serve on a slow machine.
TEST(OAuthRenewal, ACallNearTheTokensEndGoesOutWithANewTokenUnrefused) {
  constexpr int kLifeSecs = 3;
  qavo::testing::PythonServer server("mcp_token_server.py", {std::to_string(kLifeSecs), "0"});
  auto manager = renewing_manager(token_config(server.url()));
  // The token came before connect returned: it is due for renewal by then.
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLifeSecs * 900);
  EXPECT_EQ(who(*manager), "tok-1");
  rt::block_on(rt::sleep_until(due));
  EXPECT_EQ(who(*manager), "tok-2");
  auto http = http::Client::build({});
  ASSERT_TRUE(http);
  auto state = rt::block_on(http->send(http::Request::get(server.url() + "/_state")));
  ASSERT_TRUE(state && state->is_success());
  EXPECT_EQ(json::Value::parse(state->body), (json::Value{{"issued", 2}, {"refused", 0}}));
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

// The SDK's server behind a token check (tests/support/mcp_token_peer.py),
// over each HTTP transport.
struct TokenPeer {
  explicit TokenPeer(const std::string& mode, std::vector<std::string> more = {})
      : server("mcp_token_peer.py", with_mode(mode, std::move(more))) {
    auto built = http::Client::build({});
    EXPECT_TRUE(built);
    if (built) http = std::make_shared<http::Client>(std::move(*built));
  }

  McpServerConfig config(const std::string& mode, std::uint64_t timeout_secs = 30) const {
    const std::string type = mode == "sse" ? "http" : "streamable-http";
    const std::string path = mode == "sse" ? "" : "/mcp";
    auto config = json::from_text<McpServerConfig>(fmt::format(
        R"({{"name":"tok","transport":{{"type":"{}","url":"{}{}"}},
            "oauth":{{"token_url":"{}/token","client_id":"c","client_secret":"s"}},"tool_timeout_secs":{}}})",
        type, server.url(), path, server.url(), timeout_secs));
    EXPECT_TRUE(config);
    return *config;
  }

  json::Value state() const {
    auto reply = rt::block_on(http->send(http::Request::get(server.url() + "/_state")));
    if (!reply) return json::Value::object();
    json::Value value = json::Value::parse(reply->body, nullptr, false);
    return value.is_discarded() ? json::Value::object() : value;
  }
  void post(const std::string& path) const {
    auto reply =
        rt::block_on(http->send(http::Request::post(server.url() + path, http::RequestBody::json("{}"))));
    EXPECT_TRUE(reply && reply->is_success()) << path;
  }

  static std::vector<std::string> with_mode(const std::string& mode, std::vector<std::string> more) {
    more.insert(more.begin(), mode);
    return more;
  }

  qavo::testing::PythonServer server;
  std::shared_ptr<http::Client> http;
};

std::string text_or_error(const Expected<CallToolResult>& r) {
  return r ? tool_result_to_string(*r) : "error: " + r.error().to_string();
}

class TokenPeerTest : public ::testing::TestWithParam<const char*> {};

// Calls in flight when the server refuses the old token finish on the old
// connection, the renewed token serves the call that met the refusal, and
// the old connection is closed once its calls are done.
TEST_P(TokenPeerTest, CallsInFlightSurviveARenewal) {
  const std::string mode = GetParam();
  TokenPeer peer(mode);
  auto manager = renewing_manager(peer.config(mode));
  constexpr int kHeld = 8;
  std::vector<rt::JoinHandle<Expected<CallToolResult>>> held;
  for (int i = 0; i < kHeld; ++i)
    held.push_back(
        rt::spawn(manager->call_tool("mcp__tok__hold", json::Value{{"key", fmt::format("k{}", i)}})));
  ASSERT_TRUE(mcp::testing::eventually([&] { return peer.state()["holding"] == kHeld; }));
  peer.post("/_revoke");
  auto echo = rt::block_on(manager->call_tool("mcp__tok__echo", json::Value{{"text", "fresh"}}));
  EXPECT_EQ(text_or_error(echo), "fresh");
  EXPECT_EQ(peer.state()["issued"], 2);
  peer.post("/_release");
  for (int i = 0; i < kHeld; ++i) {
    auto joined = rt::block_on(held[i].join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(text_or_error(*joined), fmt::format("k{}", i));
  }
  // The old connection's stream ends with it; the new one's stays.
  EXPECT_TRUE(mcp::testing::eventually([&] { return peer.state()["open_gets"] == 1; }))
      << json::dump(peer.state());
  EXPECT_TRUE(manager->get_status()["tok"].connected);
}

// A renewal due before the token expires that cannot get a new one leaves
// the calls on the token they have: renewing never fails a call by itself.
TEST_P(TokenPeerTest, AFailedEarlyRenewalKeepsTheCurrentToken) {
  const std::string mode = GetParam();
  TokenPeer peer(mode, {"1"});  // due for renewal after 0.9 s
  auto manager = renewing_manager(peer.config(mode));
  peer.post("/_token_down");
  int calls = 0;
  const bool tried = mcp::testing::eventually([&] {
    auto echo = rt::block_on(manager->call_tool("mcp__tok__echo", json::Value{{"text", "t"}}));
    EXPECT_EQ(text_or_error(echo), "t") << "call " << calls;
    ++calls;
    return peer.state()["token_requests"] >= 2;
  });
  EXPECT_TRUE(tried) << json::dump(peer.state());
  EXPECT_EQ(text_or_error(rt::block_on(manager->call_tool("mcp__tok__echo", json::Value{{"text", "after"}}))),
            "after");
  EXPECT_TRUE(manager->get_status()["tok"].connected);
}

bool cancelled_at_server(const TokenPeer& peer, const std::string& key) {
  const json::Value state = peer.state();
  const json::Value& keys = state.contains("cancelled") ? state["cancelled"] : json::Value::array();
  return std::ranges::find(keys, json::Value(key)) != keys.end();
}

// A call the client gives up on, stopped by its caller or past its time
// limit, is cancelled at the server: the tool's handler does not run on.
TEST_P(TokenPeerTest, AGivenUpCallIsCancelledAtTheServer) {
  const std::string mode = GetParam();
  TokenPeer peer(mode);
  {
    auto manager = renewing_manager(peer.config(mode));
    rt::CancellationToken stop;
    auto call = rt::spawn(
        rt::with_cancel(stop, manager->call_tool("mcp__tok__hold", json::Value{{"key", "stopped"}})));
    ASSERT_TRUE(mcp::testing::eventually([&] { return peer.state()["holding"] == 1; }));
    stop.cancel();
    auto ended = rt::block_on(call.join());
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->has_value());
    EXPECT_TRUE(mcp::testing::eventually([&] { return cancelled_at_server(peer, "stopped"); }))
        << json::dump(peer.state());
  }
  auto manager = renewing_manager(peer.config(mode, 1));
  auto late = rt::block_on(manager->call_tool("mcp__tok__hold", json::Value{{"key", "late"}}));
  EXPECT_EQ(text_or_error(late), "error: MCP request timed out after 1s");
  EXPECT_TRUE(mcp::testing::eventually([&] { return cancelled_at_server(peer, "late"); }))
      << json::dump(peer.state());
}

INSTANTIATE_TEST_SUITE_P(Transports, TokenPeerTest, ::testing::Values("sse", "streamable-json"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace qavo::mcp
