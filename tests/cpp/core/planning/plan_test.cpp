// Plan and goal records: tasks read and written as JSON (the sparse keys,
// the "description" alias, defaults), rejected tasks, plans and goals
// written with all their keys; and the plan's questions (ready steps,
// deadlock, progress) and changes.
#include "planning/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ids/clock.hpp"

namespace qavo::planning {
namespace {

// Each case pairs an input with the exact text it must be written as, which pins key order and
// left-out keys as well as values.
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
    // The error is streamed only when the assertion fails, so error() is not called on a task that
    // was read.
    ASSERT_TRUE(task) << text << "\n" << task.error().to_string();
    EXPECT_EQ(json::dump(*task), written) << text;
    // Reading the written form back must give an equal task, which shows that the keys left out
    // stand for the defaults and that no set value is lost on the way.
    auto again = json::from_text<Task>(written);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *task);
  }
  // Checks the fields in memory, not just the text: the alias fills content, the priority defaults
  // to medium, and tool and success criteria are absent rather than empty.
  auto read = json::from_text<Task>(R"({"id":"1","description":"Do it","status":"pending"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read,
            (Task{"1", "Do it", TaskStatus::Pending, TaskPriority::Medium, std::nullopt, {}, std::nullopt}));
}

// Pins whole messages. The alias counts as `content` even when given twice, variant words are
// case-sensitive, and a null dependency list is refused although a null tool is accepted.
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
    // Fatal, because the next line asks for an error that a successfully read task does not hold.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), error) << text;
  }
  // A malformed task fails the whole list that holds it.
  auto list =
      json::from_text<std::vector<Task>>(R"([{"id":"1","content":"c","status":"pending"},{"id":"2"}])");
  ASSERT_FALSE(list);
  // The second task lacks both content and status; content is the one reported.
  EXPECT_EQ(list.error().message(), "missing field `content`");
}

// Plans and goals write empty lists and a null achieved_at, unlike tasks, which leave such keys
// out. A task inside a plan keeps its own sparse form, so step "a" has no dependencies key.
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
  // Medium is the one complexity that none of the plans above carries.
  EXPECT_EQ(json::dump(json::Ordered(Complexity::Medium)), R"("Medium")");

  // The float 0.8f must come out as 0.8, not as the longer digits it shows when widened to a
  // double. A negative creation time is written as it is.
  const std::pair<AgentGoal, const char*> goals[] = {
      {AgentGoal{"Ship it", {}, 0.0f, false, 1700000000, std::nullopt},
       R"({"description":"Ship it","success_criteria":[],"progress":0.0,"achieved":false,"created_at":1700000000,)"
       R"("achieved_at":null})"},
      {AgentGoal{"", {"a", "b"}, 0.8f, true, -1, 1700000100},
       R"({"description":"","success_criteria":["a","b"],"progress":0.8,"achieved":true,)"
       R"("created_at":-1,"achieved_at":1700000100})"},
  };
  for (const auto& [goal, text] : goals) EXPECT_EQ(json::dump(goal), text);
}

Task step_of(std::string id, TaskStatus status, std::vector<std::string> dependencies = {}) {
  Task t;
  t.id = std::move(id);
  // Built from t.id because the parameter has already been moved from; id "a" gives "do a".
  t.content = "do " + t.id;
  t.status = status;
  t.dependencies = std::move(dependencies);
  return t;
}

// The ready steps are pointers to tasks, so the ids are copied out for comparing; plan order is
// kept.
std::vector<std::string> ready_ids(const ExecutionPlan& plan) {
  std::vector<std::string> out;
  for (const Task* t : plan.get_ready_steps()) out.push_back(t->id);
  return out;
}

// A step is ready when it is pending and its dependencies are completed; a plan is deadlocked when
// steps are pending but none is ready. Progress is the completed share of all steps, so failed and
// skipped ones lower it.
TEST(PlanRecords, ReadyStepsDeadlockAndProgress) {
  using S = TaskStatus;
  struct Case {
    const char* name;
    std::vector<Task> steps;
    std::vector<std::string> ready;
    bool deadlock;
    std::size_t pending;
    float progress;
  };
  // In "repeated id", y looks only at the first x, which is pending, so the completed second x
  // does not free it: x alone is ready, two steps are pending and progress is 1 of 3. The empty
  // plan reports 0 instead of dividing by zero.
  const Case cases[] = {
      {"empty plan", {}, {}, false, 0, 0.0f},
      {"unknown dependency", {step_of("a", S::Pending, {"nope"})}, {}, true, 1, 0.0f},
      {"met dependency",
       {step_of("a", S::Completed), step_of("b", S::Pending, {"a"})},
       {"b"},
       false,
       1,
       0.5f},
      {"failed dependency", {step_of("a", S::Failed), step_of("b", S::Pending, {"a"})}, {}, true, 1, 0.0f},
      {"own id", {step_of("a", S::Pending, {"a"})}, {}, true, 1, 0.0f},
      // A dependency on a repeated id follows the first step with it.
      {"repeated id",
       {step_of("x", S::Pending), step_of("x", S::Completed), step_of("y", S::Pending, {"x"})},
       {"x"},
       false,
       2,
       1.0f / 3.0f},
      {"one third",
       {step_of("a", S::Completed), step_of("b", S::Failed), step_of("c", S::Skipped)},
       {},
       false,
       0,
       0.33333334f},
      {"in plan order",
       {step_of("c", S::Pending), step_of("a", S::Pending), step_of("b", S::InProgress)},
       {"c", "a"},
       false,
       2,
       0.0f},
  };
  for (const auto& c : cases) {
    ExecutionPlan plan = ExecutionPlan::create("g", Complexity::Medium);
    // Steps go in through add_step, since that is what keeps estimated_steps equal to the number
    // of steps.
    for (const auto& s : c.steps) plan.add_step(s);
    EXPECT_EQ(plan.estimated_steps, c.steps.size()) << c.name;
    EXPECT_EQ(ready_ids(plan), c.ready) << c.name;
    EXPECT_EQ(plan.has_deadlock(), c.deadlock) << c.name;
    EXPECT_EQ(plan.pending_count(), c.pending) << c.name;
    // Exact float comparison works here: 1.0f / 3.0f and 0.33333334f are the same float, and 0 and
    // 0.5 have exact forms.
    EXPECT_EQ(plan.progress(), c.progress) << c.name;
  }
}

TEST(PlanRecords, ChangesToAPlan) {
  ExecutionPlan plan = ExecutionPlan::create("g", Complexity::Simple);
  plan.add_step(step_of("x", TaskStatus::Pending));
  plan.add_step(step_of("x", TaskStatus::Pending));
  plan.add_step(step_of("y", TaskStatus::Pending, {"x"}));
  // A full copy, so that marking an unknown id is shown to change nothing anywhere in the plan.
  const ExecutionPlan before = plan;
  plan.mark_status("nope", TaskStatus::Failed);
  EXPECT_EQ(plan, before);
  // With two steps called x, only the first is marked; the second stays pending.
  plan.mark_status("x", TaskStatus::Completed);
  EXPECT_EQ(plan.steps[0].status, TaskStatus::Completed);
  EXPECT_EQ(plan.steps[1].status, TaskStatus::Pending);
  // Positions tell the two x steps apart where ids could not. Position 1 is the second x, which
  // has no dependencies; position 2 is y, freed because its dependency follows the first x, now
  // completed.
  EXPECT_EQ(plan.ready_positions(), (std::vector<std::size_t>{1, 2}));

  // A repeated tool is dropped, but names are compared by case, so "bash" and "Bash" both stay, in
  // the order first added.
  for (const char* tool : {"bash", "bash", "Bash", "read"}) plan.add_required_tool(tool);
  EXPECT_EQ(plan.required_tools, (std::vector<std::string>{"bash", "Bash", "read"}));
}

TEST(PlanRecords, ANewGoal) {
  // The clock is read on both sides of the creation, so the check holds even if the second changes
  // in between.
  const auto before = static_cast<std::int64_t>(ids::unix_seconds());
  const AgentGoal goal = AgentGoal::create("Ship it");
  const auto after = static_cast<std::int64_t>(ids::unix_seconds());
  EXPECT_EQ(goal.description, "Ship it");
  EXPECT_TRUE(goal.success_criteria.empty());
  EXPECT_EQ(goal.progress, 0.0f);
  EXPECT_FALSE(goal.achieved);
  EXPECT_FALSE(goal.achieved_at);
  EXPECT_GE(goal.created_at, before);
  EXPECT_LE(goal.created_at, after);
}

}  // namespace
}  // namespace qavo::planning
