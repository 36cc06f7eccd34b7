// What one reply may start and what reaches it: the bounds of batch,
// parallel_task, background tasks and a child's steps, the tools a child is
// offered, a cancel that reaches background tasks, and a team member's
// prompt that is never a command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "api/agent.hpp"
#include "api/agent_session.hpp"
#include "api/session_tools.hpp"
#include "api_fixture.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "subagents/task_executor.hpp"
#include "subagents/task_tools.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin/batch.hpp"

namespace qavo::testing {
namespace {

using permissions::PermissionDecision;
using permissions::PermissionPolicy;

class Routes : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
  TempDir ws;

  std::shared_ptr<api::AgentSession> open(
      api::SessionOptions options = api::SessionOptions{}.with_permissive_policy()) {
    auto s = agent->session(ws.str(), std::move(options));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return *s;
  }
};

json::Value task_args(const char* agent_type) {
  return {{"agent", agent_type}, {"description", "d"}, {"prompt", "p"}};
}

// The text of a call that failed, as an error or as a failed result.
std::string failure_text(const Result<api::ToolCallResult>& out) {
  if (!out) return out.error().to_string();
  EXPECT_NE(out->exit_code, 0) << out->output;
  return out->output;
}

TEST_F(Routes, OneCallStartsNoMoreThanItsLimitAndSaysWhichLimit) {
  auto s = open();
  json::Value invocations = json::Value::array();
  for (std::size_t i = 0; i <= tools::builtin::BatchTool::kMaxInvocations; ++i)
    invocations.push_back({{"tool", "bash"}, {"args", {{"command", "touch never"}}}});
  json::Value tasks = json::Value::array();
  for (std::size_t i = 0; i <= subagents::ParallelTaskTool::kMaxTasks; ++i)
    tasks.push_back(task_args("explore"));
  json::Value steps = task_args("explore");
  steps["max_steps"] = 1000;
  struct Case {
    const char* tool;
    json::Value args;
    const char* says;
  };
  const Case cases[] = {
      {"batch", {{"invocations", invocations}}, "a batch holds at most 50 invocations; 51 were given"},
      {"parallel_task", {{"tasks", tasks}}, "parallel_task runs at most 16 tasks per call; 17 were given"},
      {"task", steps, "max_steps 1000 is above the limit of "},
  };
  for (const auto& c : cases) {
    const std::string said = failure_text(rt::block_on(s->tools().call(c.tool, c.args)));
    EXPECT_NE(said.find(c.says), std::string::npos) << c.tool << ": " << said;
  }
  EXPECT_FALSE(std::filesystem::exists(ws.path() / "never"));
  EXPECT_EQ(client->calls(), 0u);  // no child ran
}

TEST_F(Routes, AChildTakesNoMoreStepsThanItsParentMay) {
  api::SessionOptions options = api::SessionOptions{}.with_permissive_policy();
  options.max_tool_rounds = 3;
  auto s = open(std::move(options));
  json::Value asked = task_args("general");
  asked["max_steps"] = 4;
  const std::string refused = failure_text(rt::block_on(s->tools().call("task", asked)));
  EXPECT_NE(refused.find("above the limit of 3 steps"), std::string::npos) << refused;
  // Without an ask of its own the child stops at the parent's 3 turns.
  client->repeat(reply_step(tool_reply({{"c", "ls", {{"path", "."}}}})));
  auto ran = rt::block_on(s->tools().call("task", task_args("general")));
  ASSERT_TRUE(ran.has_value());
  EXPECT_NE(ran->exit_code, 0);
  EXPECT_EQ(client->calls(), 3u);
}

TEST_F(Routes, AChildIsOfferedWhatItsDefinitionMayRun) {
  auto s = open();
  client->push(reply_step(text_reply("general done")));
  client->push(reply_step(text_reply("explore done")));
  ASSERT_TRUE(rt::block_on(s->tools().call("task", task_args("general"))).has_value());
  ASSERT_TRUE(rt::block_on(s->tools().call("task", task_args("explore"))).has_value());
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  auto offered = [&](std::size_t i, const char* name) {
    return std::ranges::any_of(requests[i].tools, [&](const auto& d) { return d.name == name; });
  };
  // general: full access (task is never a child's); explore: only what it may read with.
  for (const char* name : {"patch", "web_fetch", "batch", "git_worktree", "bash", "write"})
    EXPECT_TRUE(offered(0, name)) << "general lacks " << name;
  for (const char* name : {"read", "grep", "bash"}) EXPECT_TRUE(offered(1, name)) << "explore lacks " << name;
  for (const char* name : {"write", "edit", "patch", "web_fetch", "git_worktree"})
    EXPECT_FALSE(offered(1, name)) << "explore is offered " << name;
}

TEST_F(Routes, CancelReachesTheBackgroundTasks) {
  auto s = open();
  auto gate = std::make_shared<rt::CancellationToken>();
  auto started = std::make_shared<rt::CancellationToken>();
  FakeLlmClient::Step held = reply_step(text_reply("never seen"));
  held.hold = gate;
  held.started = started;
  client->push(held);
  json::Value args = task_args("explore");
  args["background"] = true;
  auto out = rt::block_on(s->tools().call("task", args));
  ASSERT_TRUE(out.has_value());
  const auto at = out->output.find("task-");
  ASSERT_NE(at, std::string::npos) << out->output;
  const std::string id = out->output.substr(at);
  for (int i = 0; i < 3000 && !started->is_cancelled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started->is_cancelled());
  EXPECT_TRUE(s->cancel());
  auto finished = [&] {
    auto task = s->task_executor->background_result(id);
    return task && task->result;
  };
  for (int i = 0; i < 3000 && !finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(finished());
  const auto result = *s->task_executor->background_result(id)->result;
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.output.find("cancelled"), std::string::npos) << result.output;
  gate->cancel();
}

TEST_F(Routes, AnAskInsideABatchIsRefusedAsADirectCallIs) {
  auto policy = json::from_value<PermissionPolicy>(
      json::Value{{"ask", json::Value::array({"bash"})}, {"default_decision", "allow"}});
  auto s = open(api::SessionOptions{}.with_permission_checker(std::make_shared<PermissionPolicy>(*policy)));
  const json::Value touch = {{"command", "touch M"}};
  client->push(reply_step(tool_reply({{"d", "bash", touch}})));
  client->push(reply_step(tool_reply(
      {{"b", "batch", {{"invocations", json::Value::array({{{"tool", "bash"}, {"args", touch}}})}}}})));
  client->push(reply_step(text_reply("done")));
  ASSERT_TRUE(rt::block_on(s->send("try both")).has_value());
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 3u);
  auto result_text = [](const llm::Message& m) {
    const auto* r = m.content.front().get<llm::ContentBlock::ToolResult>();
    return r ? std::get<std::string>(r->content.form) : std::string();
  };
  const std::string direct = result_text(requests[1].messages.back());
  EXPECT_NE(direct.find("requires confirmation"), std::string::npos) << direct;
  EXPECT_NE(result_text(requests[2].messages.back()).find(direct), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ws.path() / "M"));
}

TEST_F(Routes, ATeamMembersPromptIsNeverACommand) {
  auto s = open();
  client->push(reply_step(text_reply("first")));
  client->push(reply_step(text_reply("cleared?")));
  ASSERT_TRUE(rt::block_on(s->send("hello")).has_value());
  const std::size_t before = s->history().size();
  auto answer = rt::block_on(s->execute("/clear"));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(*answer, "cleared?");
  EXPECT_EQ(s->history().size(), before + 2);
  EXPECT_EQ(client->requests().back().messages.back().text(), "/clear");
}

}  // namespace
}  // namespace qavo::testing
