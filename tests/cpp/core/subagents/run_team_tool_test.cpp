// The `run_team` tool over a scripted task runner: each member's prompt is a
// delegated task of the member's agent type, and the reply sums up the team.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "subagents/task_runner.hpp"
#include "subagents/task_tools.hpp"

namespace qavo::testing {
namespace {

using subagents::TaskParams;
using subagents::TaskResult;

// "planner" lists two tasks (or, for a goal holding "prose", answers without
// JSON), "judge" approves, "nobody" is unknown, any other agent answers
// "did: {prompt}".
class TeamScript final : public subagents::TaskRunner {
 public:
  bool has_agent(std::string_view agent) const override { return agent != "nobody"; }
  rt::Task<Expected<TaskResult>> execute(TaskParams p, const tools::ToolContext&,
                                         std::optional<subagents::AgentEventSender>) const override {
    {
      std::lock_guard lock(mu_);
      seen.push_back(p);
    }
    if (p.agent == "nobody") co_return std::unexpected(Error("Unknown agent type: 'nobody'"));
    std::string out = "did: " + p.prompt;
    if (p.agent == "planner")
      out = p.prompt.find("prose") != std::string::npos ? "no plan" : R"({"tasks": ["first", "second"]})";
    if (p.agent == "judge") out = "APPROVED: fine";
    co_return TaskResult{.agent = p.agent, .output = out, .success = true};
  }
  Expected<std::string> execute_background(TaskParams, const tools::ToolContext&,
                                           std::optional<subagents::AgentEventSender>) const override {
    return "unused";
  }
  rt::Task<std::vector<TaskResult>> execute_parallel(
      std::vector<TaskParams>, const tools::ToolContext&,
      std::optional<subagents::AgentEventSender>) const override {
    co_return std::vector<TaskResult>{};
  }
  mutable std::mutex mu_;
  mutable std::vector<TaskParams> seen;
};

struct RunTeam : ::testing::Test {
  std::shared_ptr<TeamScript> script = std::make_shared<TeamScript>();
  subagents::RunTeamTool tool{script};
  tools::ToolContext ctx{std::filesystem::temp_directory_path()};
  Expected<tools::ToolOutput> run(json::Value args) { return rt::block_on(tool.execute(args, ctx)); }
};

TEST_F(RunTeam, SumsUpTheDoneTasks) {
  auto out =
      run({{"goal", "ship"}, {"lead_agent", "planner"}, {"reviewer_agent", "judge"}, {"max_steps", 3}});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->succeeded);
  EXPECT_EQ(out->content,
            "Team run complete. Done: 2, Rejected: 0, Rounds: 0\n\n"
            "[DONE] first\n  Result: did: first\n\n"
            "[DONE] second\n  Result: did: second\n\n");
  std::lock_guard lock(script->mu_);
  for (const auto& p : script->seen) {
    EXPECT_TRUE(p.permissive);
    EXPECT_EQ(p.max_steps, 3u);
  }
  EXPECT_EQ(script->seen.at(1).agent, "general");  // the worker's default
}

TEST_F(RunTeam, FailuresOfArgumentsAndLead) {
  struct Case {
    json::Value args;
    const char* error;
  };
  const Case cases[] = {
      {json::Value::object(), "Invalid run_team parameters: missing field `goal`"},
      // Any of the three types unknown fails before a member runs.
      {{{"goal", "x"}, {"lead_agent", "nobody"}}, "Unknown agent type: 'nobody'"},
      {{{"goal", "x"}, {"worker_agent", "nobody"}}, "Unknown agent type: 'nobody'"},
      {{{"goal", "x"}, {"lead_agent", "planner"}, {"reviewer_agent", "nobody"}},
       "Unknown agent type: 'nobody'"},
      {{{"goal", "prose"}, {"lead_agent", "planner"}},
       "Team run failed: lead response contains no JSON object: no plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = run(c.args);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), c.error);
  }
  EXPECT_EQ(script->seen.size(), 1u);  // only the prose case's lead ran
  EXPECT_EQ(tool.name(), "run_team");
  EXPECT_EQ(tool.parameters()["required"], json::Value::array({"goal"}));
}

}  // namespace
}  // namespace qavo::testing
