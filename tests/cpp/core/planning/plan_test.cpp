// Plan and goal records as JSON: tasks read and written (the sparse keys,
// the "description" alias, defaults), rejected tasks, and plans and goals
// written with all their keys.
#include "planning/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qavo::planning {
namespace {

TEST(PlanRecords, TasksRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      // Only the four keys when nothing else is set; "description" read as content.
      {R"({"id":"1","description":"Do it","status":"pending"})",
       R"({"id":"1","content":"Do it","status":"pending","priority":"medium"})"},
      // Null optionals and an empty list stay out; any key order; unknown keys skipped.
      {R"({"success_criteria":null,"tool":null,"dependencies":[],"status":"cancelled","content":"c","id":"",)"
       R"("priority":"low","owner":{"x":[1]}})",
       R"({"id":"","content":"c","status":"cancelled","priority":"low"})"},
      // Everything set, an empty tool text kept, the status words.
      {R"({"id":"2","content":"c","status":"in_progress","priority":"high","tool":"","dependencies":["1","1"],)"
       R"("success_criteria":"green"})",
       R"({"id":"2","content":"c","status":"in_progress","priority":"high","tool":"","dependencies":["1","1"],)"
       R"("success_criteria":"green"})"},
      {R"({"id":"3","content":"c","status":"completed"})",
       R"({"id":"3","content":"c","status":"completed","priority":"medium"})"},
      {R"({"id":"4","content":"c","status":"failed"})",
       R"({"id":"4","content":"c","status":"failed","priority":"medium"})"},
      {R"({"id":"5","content":"c","status":"skipped","success_criteria":""})",
       R"({"id":"5","content":"c","status":"skipped","priority":"medium","success_criteria":""})"},
  };
  for (const auto& [text, written] : cases) {
    auto task = json::from_text<Task>(text);
    ASSERT_TRUE(task) << text << "\n" << task.error().to_string();
    EXPECT_EQ(json::dump(*task), written) << text;
    auto again = json::from_text<Task>(written);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *task);
  }
  auto read = json::from_text<Task>(R"({"id":"1","description":"Do it","status":"pending"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read,
            (Task{"1", "Do it", TaskStatus::Pending, TaskPriority::Medium, std::nullopt, {}, std::nullopt}));
}

TEST(PlanRecords, RejectsMalformedTasks) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"1","content":"c"})", "missing field `status`"},
      {R"({"content":"c","status":"pending"})", "missing field `id`"},
      {R"({"id":"1","status":"pending"})", "missing field `content`"},
      {R"({"id":"1","content":"c","description":"d","status":"pending"})", "duplicate field `content`"},
      {R"({"id":"1","description":"c","description":"d","status":"pending"})", "duplicate field `content`"},
      {R"({"id":"1","content":"c","status":"done"})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`, `failed`, `skipped`, "
       "`cancelled`"},
      {R"({"id":"1","content":"c","status":"Pending"})",
       "unknown variant `Pending`, expected one of `pending`, `in_progress`, `completed`, `failed`, "
       "`skipped`, "
       "`cancelled`"},
      {R"({"id":"1","content":"c","status":"pending","priority":"High"})",
       "unknown variant `High`, expected one of `high`, `medium`, `low`"},
      {R"({"id":1,"content":"c","status":"pending"})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"1","content":"c","status":"pending","dependencies":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"1","content":"c","status":"pending","dependencies":[2]})",
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& [text, error] : cases) {
    auto r = json::from_text<Task>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), error) << text;
  }
  // A malformed task fails the whole list that holds it.
  auto list =
      json::from_text<std::vector<Task>>(R"([{"id":"1","content":"c","status":"pending"},{"id":"2"}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "missing field `content`");
}

TEST(PlanRecords, PlansAndGoalsWriteAllKeys) {
  const std::pair<ExecutionPlan, const char*> plans[] = {
      {ExecutionPlan{"g", {}, Complexity::Simple, {}, 0},
       R"({"goal":"g","steps":[],"complexity":"Simple","required_tools":[],"estimated_steps":0})"},
      {ExecutionPlan{"",
                     {Task{"a", "x", TaskStatus::Completed, TaskPriority::Low, "bash", {}, std::nullopt}},
                     Complexity::VeryComplex,
                     {"bash", "Bash"},
                     1},
       R"({"goal":"","steps":[{"id":"a","content":"x","status":"completed","priority":"low","tool":"bash"}],)"
       R"("complexity":"VeryComplex","required_tools":["bash","Bash"],"estimated_steps":1})"},
      {ExecutionPlan{"g", {}, Complexity::Complex, {}, 0},
       R"({"goal":"g","steps":[],"complexity":"Complex","required_tools":[],"estimated_steps":0})"},
  };
  for (const auto& [plan, text] : plans) EXPECT_EQ(json::dump(plan), text);
  EXPECT_EQ(json::dump(json::Ordered(Complexity::Medium)), R"("Medium")");

  const std::pair<AgentGoal, const char*> goals[] = {
      {AgentGoal{"Ship it", {}, 0.0f, false, 1700000000, std::nullopt},
       R"({"description":"Ship it","success_criteria":[],"progress":0.0,"achieved":false,"created_at":1700000000,)"
       R"("achieved_at":null})"},
      {AgentGoal{"", {"a", "b"}, 0.8f, true, -1, 1700000100},
       R"({"description":"","success_criteria":["a","b"],"progress":0.800000011920929,"achieved":true,)"
       R"("created_at":-1,"achieved_at":1700000100})"},
  };
  for (const auto& [goal, text] : goals) EXPECT_EQ(json::dump(goal), text);
}

}  // namespace
}  // namespace qavo::planning
