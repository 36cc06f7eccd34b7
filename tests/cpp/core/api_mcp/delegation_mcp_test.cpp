// A delegated child of a session is offered the tools of the session's
// tool servers, as the session is (the SDK's server over stdio).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/agent.hpp"
#include "api_fixture.hpp"
#include "mcp/manager.hpp"
#include "peers.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

TEST(DelegationMcp, AChildIsOfferedTheSessionsToolServerTools) {
  auto client = std::make_shared<FakeLlmClient>();
  auto agent = make_agent(client);
  TempDir ws;
  auto own = std::make_shared<mcp::McpManager>();
  ASSERT_TRUE(rt::block_on(own->register_server(mcp::testing::sdk_server_config("own"))));
  ASSERT_TRUE(rt::block_on(own->connect("own")));
  api::SessionOptions options = api::SessionOptions{}.with_permissive_policy();
  options.mcp_manager = own;
  auto s = agent->session(ws.str(), options);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();

  client->push(reply_step(
      tool_reply({{"t", "task", {{"agent", "general"}, {"description", "d"}, {"prompt", "look"}}}})));
  client->push(reply_step(text_reply("looked")));
  client->push(reply_step(text_reply("done")));
  ASSERT_TRUE(rt::block_on((*s)->send("delegate")).has_value());
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> child_tools;
  for (const auto& d : requests[1].tools) child_tools.push_back(d.name);
  EXPECT_TRUE(std::ranges::find(child_tools, "mcp__own__echo") != child_tools.end());
  EXPECT_TRUE(std::ranges::find(child_tools, "task") == child_tools.end());
  EXPECT_TRUE(rt::block_on(own->disconnect("own")).has_value());
}

}  // namespace
}  // namespace qavo::testing
