// Delegation in sessions: the tools and agent definitions a session is
// wired with, agent directories taken in live, sessions shaped by an agent
// definition, the sandbox setting without a sandbox, and a child run of a
// session bound by the session's own permission checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "agent/loop.hpp"
#include "api/agent.hpp"
#include "api/session_tools.hpp"
#include "api_fixture.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "subagents/agent_registry.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

using permissions::PermissionDecision;
using permissions::PermissionPolicy;

// Sessions are built from one agent over a scripted model client, and what they were wired with is
// read back from their registry, config, permission checker and captured logs. Where a session
// delegates, parent and child take their replies from the same client, so steps are pushed in the
// order the model calls happen: parent, child, then parent again. The recorded requests come in
// that order too, and an index into them tells which run made a call. Agent files go into a
// directory of their own, apart from the workspace.
class Delegating : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  // Declared after `client`, because members are initialised in order and this one is built from
  // it.
  std::shared_ptr<api::Agent> agent = make_agent(client);
  TempDir ws;
  TempDir agents;

  std::shared_ptr<api::AgentSession> open(api::SessionOptions options = {}) {
    auto s = agent->session(ws.str(), std::move(options));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return *s;
  }
};

TEST_F(Delegating, ASessionOffersTheDelegationToolsAndTheAgentsOfItsDirectories) {
  // Written before the session opens, since the directory is handed over as an option of the
  // opening.
  agents.write("reviewer.yaml", "name: reviewer\ndescription: Reviews\n");
  auto s = open(api::SessionOptions{}.with_agent_dir(agents.path()));
  const auto names = s->tools().names();
  EXPECT_TRUE(std::ranges::find(names, "task") != names.end());
  EXPECT_TRUE(std::ranges::find(names, "parallel_task") != names.end());
  EXPECT_TRUE(s->agent_registry->get("reviewer"));
  // No file here defines this one: it is built in, so a directory adds to the built-in agents
  // instead of taking their place.
  EXPECT_TRUE(s->agent_registry->get("explore"));
}

TEST_F(Delegating, RegisterAgentDirCountsWhatLoadedAndMakesItDelegable) {
  agents.write("a.yaml", "name: helper\ndescription: Helps\nmax_steps: 2\n");
  agents.write("b.md", "---\nname: explore\ndescription: Mine\n---\nLook closely.\n");
  // Without a name the file is skipped and the others still load, which makes the count below 2
  // out of three files.
  agents.write("broken.yml", "description: no name\n");
  auto s = open(api::SessionOptions{}.with_permissive_policy());
  // Created after the session is open, so that only what the registration logs is counted.
  trace::CaptureSink logs;
  EXPECT_EQ(s->register_agent_dir(agents.path()), 2u);
  EXPECT_EQ(logs.find("Dynamically registered agent").size(), 2u);
  // A file that uses the name of a built-in agent wins over it; "helper" clashes with nothing, so
  // a single replacement is logged.
  EXPECT_EQ(s->agent_registry->get("explore")->description, "Mine");
  EXPECT_EQ(logs.find("Agent file " + agents.str("b.md") + " replaces the built-in agent 'explore'").size(),
            1u);
  // A directory that does not exist counts as 0 loaded and is not a failure.
  EXPECT_EQ(s->register_agent_dir(agents / "missing"), 0u);

  // The parent delegates to the new agent, whose child answers.
  client->push(reply_step(
      tool_reply({{"t", "task", {{"agent", "helper"}, {"description", "d"}, {"prompt", "help out"}}}})));
  // Taken by the child, whose model call comes between the two of the parent.
  client->push(reply_step(text_reply("helped")));
  client->push(reply_step(text_reply("all done")));
  auto sent = rt::block_on(s->send("delegate"));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  const auto requests = client->requests();
  // Request 0 is the parent asking for the task, 1 is the child, 2 is the parent again with the
  // child's answer as a tool result.
  ASSERT_EQ(requests.size(), 3u);
  // The child starts from the prompt of the task call and does not see the parent's "delegate".
  EXPECT_EQ(requests[1].messages.front().text(), "help out");
  const auto& result = requests[2].messages.back().content.front();
  ASSERT_TRUE(result.get<llm::ContentBlock::ToolResult>());
  EXPECT_EQ(std::get<std::string>(result.get<llm::ContentBlock::ToolResult>()->content.form), "helped");
}

TEST_F(Delegating, AChildOfTheSessionIsBoundByTheSessionsChecker) {
  // The session allows everything but bash; a permissive general child may not run it either.
  auto policy = std::make_shared<PermissionPolicy>(
      PermissionPolicy().with_default_decision(PermissionDecision::Allow).deny("bash"));
  auto s = open(api::SessionOptions{}.with_permission_checker(policy));
  client->push(reply_step(tool_reply(
      {{"t",
        "task",
        {{"agent", "general"}, {"description", "d"}, {"prompt", "run it"}, {"permissive", true}}}})));
  // This step answers the child's first call, so it is the child that asks for bash.
  client->push(reply_step(tool_reply({{"b", "bash", {{"command", "touch made.txt"}}}})));
  client->push(reply_step(text_reply("could not")));
  client->push(reply_step(text_reply("done")));
  // A refused tool does not fail the run: the refusal goes back to the child as a tool result and
  // both runs go on to their end.
  ASSERT_TRUE(rt::block_on(s->send("delegate")).has_value());
  // Looks for the command's effect, since a refusal in the messages alone would not prove that
  // nothing ran.
  EXPECT_FALSE(std::filesystem::exists(ws / "made.txt"));
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 4u);
  // Request 2 is the child's second call, after parent and child made one each; its last message
  // holds the result of the bash call.
  const auto* refused = requests[2].messages.back().content.front().get<llm::ContentBlock::ToolResult>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<std::string>(refused->content.form),
            "Permission denied: Tool 'bash' is blocked by permission policy.");
}

TEST_F(Delegating, ADefinitionFillsWhatTheOptionsLeaveOpenAndBoundsTheirChecker) {
  const auto explore = *subagents::AgentRegistry().get("explore");
  auto s = agent->session_for_agent(ws.str(), explore);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  const agent::AgentConfig& c = (*s)->config;
  // The options set no limit here, so the definition's holds; further down a caller's 5 takes
  // precedence over it.
  EXPECT_EQ(c.max_tool_rounds, 20u);
  // The skill listing follows the prompt of the definition.
  EXPECT_TRUE(c.prompt_slots->extra.value_or("").starts_with(*explore.prompt + "\n"));
  // The same arguments go into each check, so the decisions can differ by tool name only.
  const json::Value args = {{"file_path", "a.txt"}};
  EXPECT_EQ(c.permission_checker->check("read", args), PermissionDecision::Allow);
  EXPECT_EQ(c.permission_checker->check("write", args), PermissionDecision::Deny);
  EXPECT_EQ(c.permission_checker->check("patch", args), PermissionDecision::Deny);

  // The caller's own settings stand, and its checker stays inside the definition.
  api::SessionOptions mine = api::SessionOptions{}.with_permissive_policy();
  mine.max_tool_rounds = 5;
  mine.prompt_slots = SystemPromptSlots{};
  mine.prompt_slots->extra = "my extra";
  auto own = agent->session_for_agent(ws.str(), explore, std::move(mine));
  ASSERT_TRUE(own.has_value());
  const agent::AgentConfig& o = (*own)->config;
  EXPECT_EQ(o.max_tool_rounds, 5u);
  EXPECT_TRUE(o.prompt_slots->extra.value_or("").starts_with("my extra\n"));
  EXPECT_EQ(o.permission_checker->check("read", args), PermissionDecision::Allow);
  // The permissive policy alone would allow this. The definition's refusal has to survive a
  // caller's more generous checker, or options could widen what an agent may do.
  EXPECT_EQ(o.permission_checker->check("write", args), PermissionDecision::Deny);
  // Neither is offered what the definition always refuses.
  for (const auto& session : {*s, *own}) {
    // Looks at the tools the loop offers, which is separate from the checker: a refused tool could
    // still be listed.
    const auto offered = session->agent_loop()->tools_in_name_order();
    const auto has = [&](std::string_view name) {
      return std::ranges::any_of(*offered, [&](const auto& d) { return d.name == name; });
    };
    EXPECT_TRUE(has("read") && has("bash"));
    EXPECT_FALSE(has("write") || has("edit") || has("patch"));
  }

  subagents::AgentDefinition modelled("m", "with a model");
  // With no provider given, the model name is enough to find it under anthropic.
  modelled.model = subagents::AgentModelConfig{"claude-sonnet", std::nullopt};
  auto on_model = agent->session_for_agent(ws.str(), modelled);
  ASSERT_TRUE(on_model.has_value());
  EXPECT_EQ((*on_model)->model_name(), "anthropic/claude-sonnet");
  EXPECT_EQ((*on_model)->config.permission_checker, nullptr);  // no rules: nothing to bound
  // The provider is configured but has no such model. Opening fails then, and does not fall back
  // to the default model.
  modelled.model = subagents::AgentModelConfig{"nope", "openai"};
  auto unknown = agent->session_for_agent(ws.str(), modelled);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "provider 'openai' or model 'nope' not found in config");
}

TEST_F(Delegating, ASandboxSettingWithoutASandboxIsReported) {
  // Has to exist before the session opens, because the warning is logged during the opening.
  trace::CaptureSink logs;
  api::SessionOptions options;
  options.sandbox_config = tools::SandboxConfig{};
  auto s = open(std::move(options));
  // The setting alone creates no sandbox, and the session still opens.
  EXPECT_EQ(s->tool_context.sandbox, nullptr);
  EXPECT_EQ(
      logs.find("sandbox_config is set but no sandbox_handle was provided — bash commands will run locally")
          .size(),
      1u);
}

}  // namespace
}  // namespace qavo::testing
