// The `task` and `parallel_task` tools over a scripted runner: what they
// read from their arguments, what they pass on and how they word the reply.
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

// Answers each task by its agent: "nobody" is unknown, "failing" a child
// that failed, anything else succeeds with "did: {prompt}".
class ScriptedRunner : public subagents::TaskRunner {
 public:
  // Refuses the same single name that answer() refuses, so checking an agent first and simply
  // running its task lead to the same verdict.
  bool has_agent(std::string_view agent) const override { return agent != "nobody"; }
  rt::Task<Expected<TaskResult>> execute(TaskParams params, const tools::ToolContext&,
                                         std::optional<subagents::AgentEventSender>) const override {
    // Recorded before the answer is worked out, so seen() also holds tasks that end in an error.
    note(params);
    co_return answer(params);
  }
  Expected<std::string> execute_background(TaskParams params, const tools::ToolContext&,
                                           std::optional<subagents::AgentEventSender>) const override {
    // Unlike the other two paths this one never asks answer(): every agent, even "nobody", would
    // get the same fixed id here.
    note(params);
    return "task-background";
  }
  rt::Task<std::vector<TaskResult>> execute_parallel(
      std::vector<TaskParams> tasks, const tools::ToolContext&,
      std::optional<subagents::AgentEventSender>) const override {
    std::vector<TaskResult> out;
    for (auto& p : tasks) {
      note(p);
      auto r = answer(p);
      // An error cannot travel inside a vector of results, so it becomes a failed entry in the
      // task's own place. `success` is not set and keeps its default, which the parallel test
      // below expects to read as [ERR].
      out.push_back(r ? *r : TaskResult{.agent = p.agent, .output = "Task failed: " + r.error().to_string()});
    }
    co_return out;
  }

  // Hands out a copy made under the lock, so callers can index it without holding the mutex.
  std::vector<TaskParams> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Keeps two kinds of failure apart: an unknown agent yields an error and no result, while
  // "failing" yields a proper result with `success` false.
  static Expected<TaskResult> answer(const TaskParams& p) {
    if (p.agent == "nobody") return std::unexpected(Error("Unknown agent type: 'nobody'"));
    return TaskResult{.task_id = "task-1",
                      .session_id = "subagent-task-1",
                      .agent = p.agent,
                      .output = p.agent == "failing" ? "Task failed: broke" : "did: " + p.prompt,
                      .success = p.agent != "failing"};
  }
  void note(const TaskParams& p) const {
    std::lock_guard lock(mu_);
    seen_.push_back(p);
  }
  // Mutable because the runner's interface is const, yet each call has to be recorded.
  mutable std::mutex mu_;
  mutable std::vector<TaskParams> seen_;
};

struct Tools {
  // Must stay the first member: members are initialised in declaration order and both tools are
  // built from this pointer. Sharing one runner lets seen() cover the calls of either tool.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  subagents::TaskTool task{runner};
  subagents::ParallelTaskTool parallel{runner};
  tools::ToolContext ctx{std::filesystem::temp_directory_path()};

  Expected<tools::ToolOutput> call(const tools::Tool& tool, const json::Value& args) {
    // Blocks until the coroutine has finished, so the references to `args` and `ctx` stay valid
    // for the whole execution.
    return rt::block_on(tool.execute(args, ctx));
  }
};

TEST(TaskTool, PassesTheTaskOnAndRepliesWithTheChildsOutputAndSuccess) {
  Tools t;
  // "colour" is no field of a task; the call is still expected to succeed, so unknown keys are
  // tolerated.
  auto out = t.call(t.task, {{"agent", "general"},
                             {"description", "d"},
                             {"prompt", "fix it"},
                             {"max_steps", 6},
                             {"permissive", true},
                             {"colour", "blue"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, "did: fix it");
  EXPECT_TRUE(out->succeeded);
  // An ASSERT, because the lines below index the first element and must not run on an empty list.
  ASSERT_EQ(t.runner->seen().size(), 1u);
  EXPECT_EQ(t.runner->seen()[0].max_steps, 6u);
  EXPECT_TRUE(t.runner->seen()[0].permissive);

  // A child that failed is still a readable reply: the call returns output, and only the
  // `succeeded` flag tells the failure.
  out = t.call(t.task, {{"agent", "failing"}, {"description", "d"}, {"prompt", "p"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, "Task failed: broke");
  EXPECT_FALSE(out->succeeded);

  // The reply carries the id from execute_background, and success here means only that the task
  // was started.
  out = t.call(t.task, {{"agent", "explore"}, {"description", "d"}, {"prompt", "p"}, {"background", true}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, "Task started in background. Task ID: task-background");
  EXPECT_TRUE(out->succeeded);

  // An unknown agent is an error of the call itself, with the runner's text passed through
  // unchanged.
  auto unknown = t.call(t.task, {{"agent", "nobody"}, {"description", "d"}, {"prompt", "p"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Unknown agent type: 'nobody'");
}

TEST(TaskTool, UnreadableArgumentsFailNamingWhatIsWrong) {
  Tools t;
  struct Case {
    // A reference into `t`, which therefore has to outlive the cases.
    const tools::Tool& tool;
    json::Value args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {t.task, {{"description", "d"}, {"prompt", "p"}}, "Invalid task parameters: missing field `agent`"},
      {t.task, "explore",
       "Invalid task parameters: invalid type: string \"explore\", expected struct TaskParams"},
      {t.parallel, json::Value::object(), "Invalid parallel task parameters: missing field `tasks`"},
      {t.parallel,
       {{"tasks", {"explore"}}},
       "Invalid parallel task parameters: invalid type: string \"explore\", expected struct TaskParams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto out = t.call(c.tool, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.error);
  }
  // The runner records a task before judging it, so an empty list proves that every bad argument
  // was refused before anything ran.
  EXPECT_TRUE(t.runner->seen().empty());
}

TEST(ParallelTaskTool, ListsEveryTaskInOrderAndFailsWhenAnyTaskFailed) {
  Tools t;
  // An empty list is answered with an unsuccessful reply, not with an error, unlike a missing
  // `tasks` field.
  auto empty = t.call(t.parallel, {{"tasks", json::Value::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "No tasks provided");
  EXPECT_FALSE(empty->succeeded);

  json::Value tasks = json::Value::array();
  // The background flag changes nothing in a parallel call: the reply below still carries this
  // task's full output, "did: one".
  tasks.push_back({{"agent", "explore"}, {"description", "a"}, {"prompt", "one"}, {"background", true}});
  tasks.push_back({{"agent", "nobody"}, {"description", "b"}, {"prompt", "two"}});
  tasks.push_back({{"agent", "plan"}, {"description", "c"}, {"prompt", "three"}});
  auto out = t.call(t.parallel, {{"tasks", tasks}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content,
            "Executed 3 tasks in parallel:\n\n"
            "--- Task 1 (explore) [OK] ---\ndid: one\n\n"
            "--- Task 2 (nobody) [ERR] ---\nTask failed: Unknown agent type: 'nobody'\n\n"
            "--- Task 3 (plan) [OK] ---\ndid: three\n\n");
  EXPECT_FALSE(out->succeeded);

  // Drops the "nobody" task at index 1. The two left both succeed, which turns the overall flag to
  // true.
  tasks.erase(1);
  out = t.call(t.parallel, {{"tasks", tasks}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->succeeded);
}

TEST(TaskTool, SchemasListTheRequiredFields) {
  const auto task = subagents::task_params_schema();
  EXPECT_EQ(task["required"], json::Value::array({"agent", "description", "prompt"}));
  EXPECT_EQ(task["properties"]["background"]["default"], false);
  EXPECT_EQ(task["examples"].size(), 2u);
  const auto parallel = subagents::parallel_task_params_schema();
  // The schema asks for at least one task, although the tool also has an answer for an empty list.
  EXPECT_EQ(parallel["properties"]["tasks"]["minItems"], 1);
  EXPECT_EQ(parallel["properties"]["tasks"]["items"]["required"],
            json::Value::array({"agent", "description", "prompt"}));
}

}  // namespace
}  // namespace qavo::testing
