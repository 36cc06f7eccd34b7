// Tool servers in sessions: a session's own servers merged into the agent's
// shared manager on opening (and offered to that session only), an agent
// without configured servers sharing an empty manager all the same, and
// the live operations' results and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/agent.hpp"
#include "api/session_tool_servers.hpp"
#include "api/session_tools.hpp"
#include "api_fixture.hpp"
#include "mcp/manager.hpp"
#include "peers.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "store/session_store.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

using mcp::testing::sdk_server_config;

// Registered tool names have the form "mcp__<server>__<tool>", so for server "own" the name
// "mcp__own__echo" gives "echo". The result is sorted, so comparisons don't depend on registration
// order, and it is empty when the session offers nothing from that server.
std::vector<std::string> tools_of(const api::AgentSession& s, const std::string& server) {
  std::vector<std::string> out;
  const std::string prefix = "mcp__" + server + "__";
  for (auto& name : s.tools().names())
    if (name.starts_with(prefix)) out.push_back(name.substr(prefix.size()));
  std::ranges::sort(out);
  return out;
}

// Must stay in alphabetical order, because it is compared with the sorted result of tools_of. Its
// size is also the tool count expected from a live add.
const std::vector<std::string> kSdkTools = {"echo", "env", "fail", "image", "quit", "slow"};

class SessionMcp : public ::testing::Test {
 protected:
  // An agent whose configuration named tool servers: it has a shared manager.
  std::shared_ptr<api::Agent> agent_with_manager() {
    // This agent serves only to supply a code configuration and a config; the one returned is
    // built anew around an empty manager and an empty list of cached tools.
    auto plain = make_agent(client);
    return std::make_shared<api::Agent>(client, plain->code_config(), plain->config(),
                                        std::make_shared<mcp::McpManager>(),
                                        std::vector<std::pair<std::string, mcp::McpTool>>{});
  }

  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  TempDir ws;
};

TEST_F(SessionMcp, OwnServersJoinTheSharedManagerAndAreOfferedToTheirSession) {
  auto agent = agent_with_manager();
  auto own = std::make_shared<mcp::McpManager>();
  // Registering only records the server. The test never connects it itself, so the tools seen
  // later come from the connection made while the session opens.
  ASSERT_TRUE(rt::block_on(own->register_server(sdk_server_config("own"))));
  auto disabled = sdk_server_config("off");
  disabled.enabled = false;
  ASSERT_TRUE(rt::block_on(own->register_server(disabled)));
  // Set up before the session opens, because the warning checked below is logged during opening.
  trace::CaptureSink logs;

  api::SessionOptions options;
  options.mcp_manager = own;
  auto s = agent->session(ws.str(), options);
  // One server that can't connect does not fail the opening: the session still comes up with the
  // tools of the other.
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ((*s)->tool_servers().manager(), agent->global_mcp());
  EXPECT_EQ(tools_of(**s, "own"), kSdkTools);
  // The disabled one is registered in the agent's manager and fails to connect.
  auto status = agent->global_mcp()->get_status();
  ASSERT_TRUE(status.contains("own") && status.contains("off"));
  EXPECT_TRUE(status["own"].connected);
  EXPECT_FALSE(status["off"].connected);
  auto warned = logs.find("Failed to connect session-level MCP server — skipping");
  // Exactly one warning is expected, for "off"; a second would mean that "own" had failed too or
  // that the failure was reported twice.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("server"), trace::Value(std::string("off")));

  // Other sessions see the server in the shared manager, but register only
  // the agent's cached tools until a refresh.
  auto other = agent->session(ws.str());
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(tools_of(**other, "own").empty());
  // The refresh rebuilds the agent's cached tools from the shared manager, which is why the
  // session opened next has the tools of "own" although it brought no server.
  rt::block_on(agent->refresh_mcp_tools());
  auto later = agent->session(ws.str());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(tools_of(**later, "own"), kSdkTools);
  EXPECT_TRUE(rt::block_on((*s)->tool_servers().remove("own")).has_value());
}

TEST_F(SessionMcp, AResumedSessionIsOfferedTheSharedToolsAsAnOpenedOneIs) {
  auto agent = agent_with_manager();
  ASSERT_TRUE(rt::block_on(agent->global_mcp()->register_server(sdk_server_config("shared"))));
  // The order matters: register, connect, then refresh. Only after the refresh are the tools in
  // the agent's cache, from which the session opened below takes them.
  ASSERT_TRUE(rt::block_on(agent->global_mcp()->connect("shared")));
  rt::block_on(agent->refresh_mcp_tools());
  auto store = std::make_shared<store::MemorySessionStore>();
  auto first =
      agent->session(ws.str(), api::SessionOptions{}.with_session_store(store).with_session_id("s-1"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(tools_of(**first, "shared"), kSdkTools);
  // Resuming finds the session by its id in the store, so it has to be saved first, and the same
  // store has to be passed again.
  ASSERT_TRUE(rt::block_on((*first)->save()).has_value());

  auto resumed = agent->resume_session("s-1", api::SessionOptions{}.with_session_store(store));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
  EXPECT_EQ((*resumed)->tool_servers().manager(), agent->global_mcp());
  // The resumed session is given no manager and no server options, so these tools can only come
  // from the agent.
  EXPECT_EQ(tools_of(**resumed, "shared"), kSdkTools);
  EXPECT_TRUE(rt::block_on(agent->global_mcp()->disconnect("shared")).has_value());
}

TEST_F(SessionMcp, WithoutConfiguredServersTheSessionsShareTheAgentsManager) {
  auto agent = make_agent(client);
  // Even an agent built without tool servers has a manager, so sessions have one to merge their
  // own servers into.
  ASSERT_NE(agent->global_mcp(), nullptr);
  auto own = std::make_shared<mcp::McpManager>();
  ASSERT_TRUE(rt::block_on(own->register_server(sdk_server_config("own"))));
  api::SessionOptions options;
  options.mcp_manager = own;
  auto s = agent->session(ws.str(), options);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->tool_servers().manager(), agent->global_mcp());
  EXPECT_EQ(tools_of(**s, "own"), kSdkTools);
  // A plain session lists the other's server in the shared manager; it
  // does not offer it, which is the other session's own.
  auto plain = agent->session(ws.str());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->tool_servers().manager(), agent->global_mcp());
  // Status reports on the whole shared manager, while the tool names belong to the session; hence
  // "own" appears here and yet has no tools in the next check.
  EXPECT_TRUE(rt::block_on((*plain)->tool_servers().status()).contains("own"));
  EXPECT_TRUE(tools_of(**plain, "own").empty());
  EXPECT_TRUE(rt::block_on(agent->global_mcp()->disconnect("own")).has_value());
}

TEST_F(SessionMcp, LiveAddAndItsFailure) {
  auto agent = make_agent(client);
  auto s = agent->session(ws.str());
  ASSERT_TRUE(s.has_value());
  auto added = rt::block_on((*s)->tool_servers().add(sdk_server_config("live")));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  // A successful add returns the number of tools the server brought, here 6.
  EXPECT_EQ(*added, kSdkTools.size());
  EXPECT_EQ(tools_of(**s, "live"), kSdkTools);

  auto bad = sdk_server_config("bad");
  // The path lies in the fresh temporary directory, where no such file exists, so starting the
  // server process has to fail.
  bad.transport = mcp::StdioTransport{ws.str() + "/no-such-server", {}};
  auto failed = rt::block_on((*s)->tool_servers().add(bad));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CodeError::Kind::Tool);
  EXPECT_TRUE(failed.error().to_string().starts_with("Tool error: bad: Failed to connect MCP server: "))
      << failed.error().to_string();
  auto status = rt::block_on((*s)->tool_servers().status());
  EXPECT_FALSE(status["bad"].connected);
  // The failed server keeps an entry in the status along with the reason, so a caller can still
  // look it up after the add has returned its error.
  EXPECT_TRUE(status["bad"].error.has_value());
  EXPECT_TRUE(tools_of(**s, "bad").empty());

  // Removal has to take effect in two places: the session's tool names and the connection shown by
  // the manager's status.
  ASSERT_TRUE(rt::block_on((*s)->tool_servers().remove("live")).has_value());
  EXPECT_TRUE(tools_of(**s, "live").empty());
  EXPECT_FALSE(rt::block_on((*s)->tool_servers().status())["live"].connected);
}

}  // namespace
}  // namespace qavo::testing
