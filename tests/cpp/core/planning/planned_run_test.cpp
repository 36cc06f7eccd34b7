// The planned run as the session-level run takes it: the order of its
// events with goal tracking on and off, the planner's fallbacks, a run in
// which every step fails, and a cancel from another thread while a wave of
// steps waits on the model.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cpp/platform/process/process_test_support.hpp"
#include "plan_fixture.hpp"
#include "planning/llm_planner.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::testing {
namespace {

using planning::LlmPlanner;
using planning::TaskStatus;
using proc::test_support::eventually;
using E = protocol::AgentEvent;

// Other event types are filtered out before orders are compared, so the lists below pin only the
// outline of a run.
const std::set<std::string> kRunKinds = {"planning_start", "goal_extracted", "planning_end",  "step_start",
                                         "step_end",       "goal_progress",  "goal_achieved", "agent_start",
                                         "agent_end",      "error"};

// The JSON sits in a code fence, so the planner has to find it inside the reply. Step b depends on
// a, which fixes the order of the steps and their events.
constexpr const char* kTwoStepPlan =
    "```json\n"
    R"({"goal": "Ship", "complexity": "Simple", "steps": [{"id": "a", "description": "Build A"},)"
    R"( {"id": "b", "description": "Build B", "dependencies": ["a"]}]})"
    "\n```";

class PlannedRunTest : public PlanTest {
 protected:
  // Only a default: a test may switch it off again before it starts a run, because the loop is
  // built from the config at that point.
  PlannedRunTest() { loop_config.planning_enabled = true; }

  // Names the planner questions in the order they were asked; step calls match none of the three
  // prompts and add nothing.
  std::vector<std::string> planner_systems() const {
    std::vector<std::string> out;
    for (const auto& call : model->calls()) {
      if (call.system == LlmPlanner::kGoalPrompt) out.push_back("goal");
      if (call.system == LlmPlanner::kPlanningPrompt) out.push_back("plan");
      if (call.system == LlmPlanner::kEvaluationPrompt) out.push_back("verdict");
    }
    return out;
  }

  trace::CaptureSink capture;
};

TEST_F(PlannedRunTest, EventsInOrderWithGoalTracking) {
  loop_config.goal_tracking = true;
  model->goal_reply = R"({"description": "Shipped", "success_criteria": ["a", "b"]})";
  model->plan_reply = kTwoStepPlan;
  model->verdict_reply = R"({"achieved": true, "progress": 1.0})";
  model->step_replies = {{"Build A", "A built"}, {"Build B", "B built"}};
  const llm::Message earlier = llm::Message::user("earlier");

  auto out = run_session_prompt("ship it", {earlier});
  ASSERT_TRUE(out.result) << out.error();
  // Each step has its own agent_start, but agent_end comes once, for the whole run, after the goal
  // events. Progress is reported after every step.
  EXPECT_EQ(only(out.types(), kRunKinds),
            (std::vector<std::string>{"planning_start", "goal_extracted", "planning_end", "step_start",
                                      "agent_start", "step_end", "goal_progress", "step_start", "agent_start",
                                      "step_end", "goal_progress", "goal_achieved", "agent_end"}));
  EXPECT_EQ(out.of<E::PlanningStart>().at(0).prompt, "ship it");
  EXPECT_EQ(out.of<E::GoalExtracted>().at(0).goal.success_criteria, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.of<E::PlanningEnd>().at(0).estimated_steps, 2u);
  EXPECT_EQ(out.of<E::PlanningEnd>().at(0).plan.steps.at(1).dependencies, (std::vector<std::string>{"a"}));
  const auto achieved = out.of<E::GoalAchieved>().at(0);
  EXPECT_EQ(achieved.goal, "Shipped");
  // total_steps is the number of messages in the final conversation, history and prompt included,
  // not the plan's two steps.
  EXPECT_EQ(achieved.total_steps, out.result->messages.size());

  // The user's prompt stays in the conversation, the result is the last
  // reply, and the run's usage is the steps' alone.
  ASSERT_GE(out.result->messages.size(), 3u);
  EXPECT_EQ(out.result->messages[0], earlier);
  EXPECT_EQ(out.result->messages[1], llm::Message::user("ship it"));
  EXPECT_EQ(out.result->text, "B built");
  // Two steps at 5 tokens each make 10; the three planner calls at 200 each would have brought it
  // to 610.
  EXPECT_EQ(out.result->usage.total_tokens, 10u);
  const auto end = out.of<E::AgentEnd>().at(0);
  EXPECT_EQ(end.text, "B built");
  EXPECT_EQ(end.usage.total_tokens, 10u);

  EXPECT_EQ(planner_systems(), (std::vector<std::string>{"goal", "plan", "verdict"}));
  // The verdict is the last call of the run. It gets the extracted goal, the criteria joined by ";
  // ", and the last step's reply as the current state.
  EXPECT_EQ(last_user_text(model->calls().back().messages),
            "Goal: Shipped\nSuccess Criteria: a; b\nCurrent State: B built");
  // Polled, because the hook may arrive after the run has returned. There must then be one
  // response for the run, not one per step.
  ASSERT_TRUE(eventually([&] { return !hooks->of<hooks::PostResponseEvent>().empty(); }));
  const auto responses = hooks->of<hooks::PostResponseEvent>();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].response_text, "B built");
}

TEST_F(PlannedRunTest, WithoutGoalTrackingOrWithoutPlanning) {
  model->plan_reply = kTwoStepPlan;
  auto planned = run_session_prompt("ship it");
  ASSERT_TRUE(planned.result) << planned.error();
  EXPECT_EQ(only(planned.types(), kRunKinds),
            (std::vector<std::string>{"planning_start", "planning_end", "step_start", "agent_start",
                                      "step_end", "step_start", "agent_start", "step_end", "agent_end"}));
  // Without goal tracking the planner is asked for the plan alone, with neither goal extraction
  // nor a verdict.
  EXPECT_EQ(planner_systems(), (std::vector<std::string>{"plan"}));

  // Goal tracking alone changes nothing in a run.
  model = std::make_shared<PlanClient>();
  loop_config.planning_enabled = false;
  loop_config.goal_tracking = true;
  auto plain = run_session_prompt("ship it");
  ASSERT_TRUE(plain.result) << plain.error();
  EXPECT_EQ(only(plain.types(), kRunKinds), (std::vector<std::string>{"agent_start", "agent_end"}));
  // Asks the new client, whose record started empty, so the first run's plan question does not
  // count here.
  EXPECT_TRUE(planner_systems().empty());
}

TEST_F(PlannedRunTest, FallsBackWhenThePlannerFails) {
  loop_config.goal_tracking = true;
  // No planner reply: each question fails and its fallback answers.
  const std::pair<const char*, bool> verdicts[] = {{"All done.", true}, {"Not done yet.", false}};
  for (const auto& [last_reply, achieved] : verdicts) {
    SCOPED_TRACE(last_reply);
    model = std::make_shared<PlanClient>();
    // Steps are counted only while a gate is set; without this one, most_in_flight() would stay 0
    // and could not show that the steps ran singly.
    model->gate = std::make_shared<rt::CancellationToken>();
    model->gate->cancel();  // counted, never held
    // Only the second step gets this text, and its reply is what the fallback verdict judges.
    model->step_replies = {{"Execute step 2", last_reply}};
    // Each warning is expected exactly once per round, so those of the round before must go.
    capture.clear();
    auto out = run_session_prompt("short task");
    ASSERT_TRUE(out.result) << out.error();

    for (const char* warning :
         {"LLM goal extraction failed, using fallback: LLM call failed during goal extraction",
          "LLM plan creation failed, using fallback: LLM call failed during plan creation",
          "LLM achievement check failed, using fallback: LLM call failed during achievement "
          "check"})
      EXPECT_EQ(capture.find(warning).size(), 1u) << warning;
    const auto plan = out.of<E::PlanningEnd>().at(0).plan;
    EXPECT_EQ(plan.goal, "short task");
    EXPECT_EQ(plan.steps.size(), 2u);
    EXPECT_EQ(out.of<E::GoalExtracted>().at(0).goal.description, "short task");
    // The fallback's generic steps run one after another, each seeing the last.
    EXPECT_EQ(model->most_in_flight(), 1u);
    // The verdict question is still asked although it fails; the fallback judges only after that.
    EXPECT_EQ(model->calls().back().system, std::string(LlmPlanner::kEvaluationPrompt));
    EXPECT_EQ(out.of<E::GoalAchieved>().size(), achieved ? 1u : 0u);
    EXPECT_EQ(out.result->text, last_reply);
  }
}

// Step b depends on the failing a, so it never starts. One failure and no completed step are
// enough for the run to count as failed.
TEST_F(PlannedRunTest, EveryStepFailedFailsTheRun) {
  model->plan_reply = kTwoStepPlan;
  model->failing_steps = {"Build A"};
  auto out = run_session_prompt("ship it");
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error(), "Every plan step failed");
  // The chain runs from the run's own error to the cause; the messages for the user carry only the
  // first part.
  EXPECT_EQ(out.result.error().chain(),
            (std::vector<std::string>{"Every plan step failed", "LLM call failed: step model failed"}));
  // One end of the run, its error, after the failed step.
  EXPECT_EQ(only(out.types(), kRunKinds),
            (std::vector<std::string>{"planning_start", "planning_end", "step_start", "agent_start",
                                      "step_end", "error"}));
  EXPECT_EQ(out.of<E::StepEnd>().at(0).status, TaskStatus::Failed);
  EXPECT_EQ(out.of<E::Error>().at(0).message, "Every plan step failed");
  ASSERT_TRUE(eventually([&] { return !hooks->of<hooks::OnErrorEvent>().empty(); }));
  // Looked at once the error hook has arrived, because straight after the run an empty list might
  // only mean that no hook had been delivered yet.
  EXPECT_TRUE(hooks->of<hooks::PostResponseEvent>().empty());
}

TEST_F(PlannedRunTest, CancelFromAnotherThreadStopsTheRunningSteps) {
  model->plan_reply =
      R"({"goal": "g", "complexity": "Simple", "steps": [{"id": "a", "description": "alpha"},)"
      R"( {"id": "b", "description": "beta"}, {"id": "c", "description": "gamma", "dependencies": ["a"]}]})";
  model->gate = std::make_shared<rt::CancellationToken>();  // never opened: only the cancel ends the steps
  // Started before the run, which blocks this thread until it ends.
  std::thread canceller([&] {
    // alpha and beta have no dependencies and wait at the gate together; gamma needs a. The check
    // is not fatal, so the cancel below follows even after a timeout.
    EXPECT_TRUE(model->wait_in_flight(2));
    cancel.cancel();
    // Steps the cancel did not reach are let go, so that the test ends.
    if (!eventually([&] { return model->in_flight() == 0; })) {
      ADD_FAILURE() << "a step went on after the cancel";
      model->gate->cancel();
    }
  });
  auto out = run_session_prompt("go");
  // Joined before the first fatal assertion: a failed ASSERT leaves the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error(), "Operation cancelled by user");
  // Zero shows that both waiting calls were really unwound, since the count falls only when their
  // guards are destroyed.
  EXPECT_EQ(model->in_flight(), 0u);
  std::vector<TaskStatus> statuses;
  for (const auto& e : out.of<E::StepEnd>()) statuses.push_back(e.status);
  // One end for each step that had started; gamma gets none.
  EXPECT_EQ(statuses, (std::vector<TaskStatus>{TaskStatus::Cancelled, TaskStatus::Cancelled}));
  EXPECT_EQ(model->step_prompts().size(), 2u);  // the dependant never started
  // A cancelled run ends after the events sent so far: no end, no error.
  EXPECT_EQ(out.types().back(), "step_end");
  EXPECT_TRUE(out.of<E::AgentEnd>().empty());
  EXPECT_TRUE(out.of<E::Error>().empty());
}

}  // namespace
}  // namespace qavo::testing
