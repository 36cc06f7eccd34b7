// A delegated child of a session is offered the tools of the session's
// tool servers, as the session is, and no others: not those of a server
// another session brought as its own to the shared manager; a server added
// live is for every session, and so for every child (the SDK's server over
// stdio).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/agent.hpp"
#include "api/session_tool_servers.hpp"
#include "api_fixture.hpp"
#include "mcp/manager.hpp"
#include "peers.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

// The tools the child of one delegating send was offered.
std::vector<std::string> child_tools(FakeLlmClient& client, api::AgentSession& s) {
  const std::size_t before = client.calls();
  client.push(reply_step(
      tool_reply({{"t", "task", {{"agent", "general"}, {"description", "d"}, {"prompt", "look"}}}})));
  client.push(reply_step(text_reply("looked")));
  client.push(reply_step(text_reply("done")));
  EXPECT_TRUE(rt::block_on(s.send("delegate")).has_value());
  const auto requests = client.requests();
  std::vector<std::string> names;
  if (requests.size() < before + 3) return names;
  for (const auto& d : requests[before + 1].tools) names.push_back(d.name);
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

TEST(DelegationMcp, AChildIsOfferedItsSessionsToolServerToolsOnly) {
  auto client = std::make_shared<FakeLlmClient>();
  auto plain = make_agent(client);
  auto agent = std::make_shared<api::Agent>(client, plain->code_config(), plain->config(),
                                            std::make_shared<mcp::McpManager>(),
                                            std::vector<std::pair<std::string, mcp::McpTool>>{});
  TempDir ws;
  auto own = std::make_shared<mcp::McpManager>();
  ASSERT_TRUE(rt::block_on(own->register_server(mcp::testing::sdk_server_config("own"))));
  auto options = api::SessionOptions{}.with_permissive_policy();
  options.mcp_manager = own;
  auto with_server = agent->session(ws.str(), options);
  auto without = agent->session(ws.str(), api::SessionOptions{}.with_permissive_policy());
  ASSERT_TRUE(with_server.has_value() && without.has_value());

  const auto offered = child_tools(*client, **with_server);
  EXPECT_TRUE(has(offered, "mcp__own__echo"));
  EXPECT_FALSE(has(offered, "task"));
  // The server is connected in the manager both sessions share, but only
  // the session that brought it has its tools, and so only its children.
  EXPECT_FALSE(has(child_tools(*client, **without), "mcp__own__echo"));

  auto added = rt::block_on((*without)->tool_servers().add(mcp::testing::sdk_server_config("live")));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_TRUE(has(child_tools(*client, **with_server), "mcp__live__echo"));
  EXPECT_TRUE(has(child_tools(*client, **without), "mcp__live__echo"));
  EXPECT_TRUE(rt::block_on(agent->global_mcp()->disconnect("own")).has_value());
  EXPECT_TRUE(rt::block_on((*without)->tool_servers().remove("live")).has_value());
}

}  // namespace
}  // namespace qavo::testing
