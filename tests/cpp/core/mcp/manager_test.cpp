#include "mcp/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "peers.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/http_server.hpp"

namespace qavo::mcp {
namespace {

// A transport that answers from a script and counts its closes.
class ScriptedTransport final : public McpTransport {
 public:
  struct Script {
    bool fail_initialize = false;
    std::string protocol_version = "2024-11-05";
    std::vector<std::string> tools = {"t"};
  };
  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}

  rt::Task<Expected<JsonRpcResponse>> request(JsonRpcRequest request) const override {
    if (!connected_) co_return std::unexpected(Error(std::string(kTransportNotConnected)));
    JsonRpcResponse r{"2.0", request.id, std::nullopt, std::nullopt};
    if (request.method == "initialize") {
      if (script_.fail_initialize)
        r.error = JsonRpcError{-32000, "refused", std::nullopt};
      else
        r.result = json::Value{{"protocolVersion", script_.protocol_version},
                               {"capabilities", json::Value::object()},
                               {"serverInfo", {{"name", "s"}, {"version", "1"}}}};
    } else if (request.method == "tools/list") {
      json::Value tools = json::Value::array();
      for (const auto& name : script_.tools)
        tools.push_back({{"name", name}, {"inputSchema", json::Value::object()}});
      r.result = json::Value{{"tools", tools}};
    } else {
      r.result =
          json::Value{{"content", json::Value::array({{{"type", "text"}, {"text", request.params_text}}})}};
    }
    co_return r;
  }
  rt::Task<Expected<void>> notify(JsonRpcNotification) const override { co_return Expected<void>{}; }
  rt::Receiver<McpNotification> notifications() const override { return closed_notifications(); }
  rt::Task<void> close() const override {
    connected_ = false;
    ++closes;
    co_return;
  }
  bool is_connected() const override { return connected_; }

  mutable std::atomic<int> closes{0};

 private:
  Script script_;
  mutable std::atomic<bool> connected_{true};
};

// A manager whose transports are scripted per server name; every transport
// made is kept for inspection.
struct Fixture {
  std::map<std::string, ScriptedTransport::Script> scripts;
  std::vector<std::shared_ptr<ScriptedTransport>> made;
  std::shared_ptr<McpManager> manager = std::make_shared<McpManager>(
      [this](McpServerConfig c) -> rt::Task<Expected<std::shared_ptr<McpTransport>>> {
        auto t = std::make_shared<ScriptedTransport>(scripts[c.name]);
        made.push_back(t);
        co_return std::shared_ptr<McpTransport>(t);
      });

  McpServerConfig config(std::string name, bool enabled = true) {
    McpServerConfig c;
    c.name = std::move(name);
    c.transport = StdioTransport{"unused", {}};
    c.enabled = enabled;
    return c;
  }
  Expected<void> reg(McpServerConfig c) { return rt::block_on(manager->register_server(std::move(c))); }
  Expected<void> connect(std::string name) { return rt::block_on(manager->connect(std::move(name))); }
};

TEST(McpManager, ParsesToolNames) {
  struct Case {
    const char* full;
    const char* server;
    const char* tool;
    const char* error;
  };
  const Case cases[] = {
      {"mcp__fs__read", "fs", "read", nullptr},
      {"mcp__fs__a__b", "fs", "a__b", nullptr},
      {"mcp____t", "", "t", nullptr},
      {"mcp__fs__", "fs", "", nullptr},
      {"mcp__", nullptr, nullptr, "Invalid MCP tool name: mcp__"},
      {"MCP__fs__read", nullptr, nullptr, "Invalid MCP tool name format: MCP__fs__read"},
  };
  for (const Case& c : cases) {
    auto got = McpManager::parse_tool_name(c.full);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.full;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.full;
      EXPECT_EQ(got->first, c.server);
      EXPECT_EQ(got->second, c.tool);
    }
  }
}

TEST(McpManager, RefusesServerNamesThatHoldTheSeparator) {
  Fixture f;
  auto got = f.reg(f.config("my__srv"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "MCP server name must not contain \"__\": my__srv");
  EXPECT_TRUE(f.manager->get_status().empty());
}

TEST(McpManager, RecordsConnectFailuresForTheStatus) {
  Fixture f;
  trace::CaptureSink logs;
  EXPECT_EQ(f.connect("ghost").error().message(), "MCP server not found: ghost");
  ASSERT_TRUE(f.reg(f.config("off", false)).has_value());
  EXPECT_EQ(f.connect("off").error().message(), "MCP server is disabled: off");
  f.scripts["bad"].fail_initialize = true;
  ASSERT_TRUE(f.reg(f.config("bad")).has_value());
  EXPECT_EQ(f.connect("bad").error().message(), "MCP initialize error: refused (-32000)");
  // The half-started server is closed, not left running.
  ASSERT_EQ(f.made.size(), 1u);
  EXPECT_EQ(f.made[0]->closes.load(), 1);

  auto status = f.manager->get_status();
  EXPECT_EQ(status.count("ghost"), 0u);
  EXPECT_EQ(status["off"].error, "MCP server is disabled: off");
  EXPECT_FALSE(status["off"].enabled);
  EXPECT_EQ(status["bad"].error, "MCP initialize error: refused (-32000)");
  EXPECT_FALSE(status["bad"].connected);
  // Registering the unknown name later shows its old failure.
  ASSERT_TRUE(f.reg(f.config("ghost")).has_value());
  EXPECT_EQ(f.manager->get_status()["ghost"].error, "MCP server not found: ghost");
  EXPECT_EQ(logs.find("Registered MCP server: ghost").size(), 1u);
}

// A revision the client asked for or knows is taken; any other is refused,
// naming it, and the half-started server closed.
TEST(McpManager, RefusesAServerAnsweringAnUnknownProtocolRevision) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-11-05", nullptr},
      {"2025-06-18", nullptr},
      {"2024-10-07",
       "MCP server answered with protocol version \"2024-10-07\", which this client does not support (it "
       "asked for 2024-11-05)"},
      {"2099-01-01",
       "MCP server answered with protocol version \"2099-01-01\", which this client does not support (it "
       "asked for 2024-11-05)"},
  };
  for (const auto& [revision, refusal] : cases) {
    Fixture f;
    f.scripts["s"].protocol_version = revision;
    ASSERT_TRUE(f.reg(f.config("s")).has_value());
    auto got = f.connect("s");
    ASSERT_EQ(f.made.size(), 1u);
    if (!refusal) {
      EXPECT_TRUE(got.has_value()) << revision;
      EXPECT_TRUE(f.manager->get_status()["s"].connected) << revision;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << revision;
    EXPECT_EQ(got.error().message(), refusal);
    EXPECT_EQ(f.manager->get_status()["s"].error, refusal);
    EXPECT_EQ(f.made[0]->closes.load(), 1) << revision;
  }
}

TEST(McpManager, ReconnectClosesTheReplacedClient) {
  Fixture f;
  ASSERT_TRUE(f.reg(f.config("s")).has_value());
  ASSERT_TRUE(f.connect("s").has_value());
  f.scripts["s"].tools = {"a", "b"};
  ASSERT_TRUE(f.connect("s").has_value());
  ASSERT_EQ(f.made.size(), 2u);
  EXPECT_EQ(f.made[0]->closes.load(), 1);
  EXPECT_EQ(f.made[1]->closes.load(), 0);
  EXPECT_EQ(f.manager->get_server_tools("s").size(), 2u);
  EXPECT_EQ(f.manager->get_all_tools().size(), 2u);

  // A failed reconnect keeps the running client and records the failure.
  f.scripts["s"].fail_initialize = true;
  EXPECT_FALSE(f.connect("s").has_value());
  auto status = f.manager->get_status()["s"];
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.tool_count, 2u);
  EXPECT_EQ(status.error, "MCP initialize error: refused (-32000)");
}

TEST(McpManager, DisablingAConnectedServerDisconnectsIt) {
  Fixture f;
  trace::CaptureSink logs;
  ASSERT_TRUE(f.reg(f.config("s")).has_value());
  ASSERT_TRUE(f.connect("s").has_value());
  ASSERT_TRUE(f.reg(f.config("s", false)).has_value());
  EXPECT_EQ(f.made[0]->closes.load(), 1);
  auto status = f.manager->get_status()["s"];
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(rt::block_on(f.manager->call_tool("mcp__s__t", json::Value())).error().message(),
            "MCP server not connected: s");
  EXPECT_EQ(logs.find("MCP server 's' disconnected").size(), 1u);
  // A disconnect of a server without a client does nothing.
  EXPECT_TRUE(rt::block_on(f.manager->disconnect("s")).has_value());
  EXPECT_EQ(logs.find("MCP server 's' disconnected").size(), 1u);
}

TEST(McpManager, RoutesCallsToTheServerThatOfferedTheTool) {
  Fixture f;
  ASSERT_TRUE(f.reg(f.config("fs")).has_value());
  ASSERT_TRUE(f.connect("fs").has_value());
  auto r = rt::block_on(f.manager->call_tool("mcp__fs__a__b", json::Value{{"x", 1}}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(std::get<ToolContent::Text>(r->content[0].kind).text, R"({"arguments":{"x":1},"name":"a__b"})");
  EXPECT_EQ(rt::block_on(f.manager->call_tool("mcp__other__t", json::Value())).error().message(),
            "MCP server not connected: other");
}

TEST(McpManager, ChildProcessServerWithOAuthSettingsNeverExchangesATokenAndConnects) {
  auto manager = std::make_shared<McpManager>();
  McpServerConfig c = testing::fake_server_config("fake", "plain");
  // A token endpoint nobody listens on: an exchange would fail the connect.
  c.oauth =
      OAuthConfig{"http://127.0.0.1:1/auth", "http://127.0.0.1:1/token", "id", "secret", {}, "http://r", {}};
  ASSERT_TRUE(rt::block_on(manager->register_server(c)).has_value());
  auto connected = rt::block_on(manager->connect("fake"));
  ASSERT_TRUE(connected.has_value()) << connected.error().to_string();
  EXPECT_EQ(manager->get_status()["fake"].tool_count, 1u);
}

TEST(McpManager, HandshakeWhoseClosingNotificationCannotBeWrittenFailsTheConnect) {
  auto manager = std::make_shared<McpManager>();
  ASSERT_TRUE(
      rt::block_on(manager->register_server(testing::fake_server_config("fake", "no_stdin"))).has_value());
  auto connected = rt::block_on(manager->connect("fake"));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().message(), "Failed to send notification");
  auto status = manager->get_status()["fake"];
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.error, "Failed to send notification");
}

TEST(McpManager, FailedHttpConnectKeepsTheUrlsPasswordOutOfItsError) {
  // A loopback server that refuses the handshake: the connect reaches it
  // over HTTP and fails, and neither the error nor the status shows the
  // password written in the server's URL.
  qavo::testing::HttpServer server;
  server.route("/mcp", [](qavo::testing::Exchange& ex) { ex.reply(500, "no"); });
  auto manager = std::make_shared<McpManager>();
  McpServerConfig c;
  c.name = "remote";
  c.transport = StreamableHttpTransport{
      "http://user:pw-secret@127.0.0.1:" + std::to_string(server.port()) + "/mcp", {}};
  ASSERT_TRUE(rt::block_on(manager->register_server(c)).has_value());
  auto got = rt::block_on(manager->connect("remote"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(got.error().to_string().find("pw-secret"), std::string::npos) << got.error().to_string();
  const auto status = manager->get_status()["remote"].error;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->find("pw-secret"), std::string::npos) << *status;
}

}  // namespace
}  // namespace qavo::mcp
