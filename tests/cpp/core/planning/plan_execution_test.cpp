// Plan execution: waves of ready steps (several at once on copies of the
// conversation, at most the bound of them) and single steps on the shared
// one, the messages and events they leave, and the plans that end early:
// a failing step, a plan where every step fails, a deadlock, repeated ids,
// a step whose task crashes. Cancelling a plan: planned_run_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "plan_fixture.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::testing {
namespace {

using planning::TaskStatus;
using E = protocol::AgentEvent;

const std::set<std::string> kStepKinds = {"step_start", "step_end", "goal_progress"};

std::vector<std::string> texts(const std::vector<llm::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.role + ": " + m.text());
  return out;
}

class PlanExecutionTest : public PlanTest {
 protected:
  trace::CaptureSink capture;
};

TEST_F(PlanExecutionTest, AWaveOfReadyStepsThenTheirDependant) {
  loop_config.goal_tracking = true;
  model->step_replies = {{"Build A", "A built"}, {"Build C", "C built"}, {"Build B", "B built"}};
  const llm::Message earlier = llm::Message::user("earlier");
  auto out = run_plan(plan_of("Ship {steps}", {step("a", "Build A"), step("b", "Build B {step_num}", {"a"}),
                                               step("c", "Build C")}),
                      agent::kMaxWaveSteps, {earlier});
  ASSERT_TRUE(out.result) << out.error();

  // A and C at once, both announced before either ends; then B alone.
  auto starts = out.of<E::StepStart>();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].step_id, "a");
  EXPECT_EQ(starts[1].step_id, "c");
  EXPECT_EQ(starts[2].step_id, "b");
  EXPECT_EQ(starts[1].step_number, 3u);
  EXPECT_EQ(starts[2].description, "Build B {step_num}");
  EXPECT_EQ(starts[2].total_steps, 3u);
  const auto kinds = only(out.types(), kStepKinds);
  EXPECT_EQ(kinds, (std::vector<std::string>{"step_start", "step_start", "step_end", "step_end",
                                             "goal_progress", "step_start", "step_end", "goal_progress"}));
  for (const auto& end : out.of<E::StepEnd>()) EXPECT_EQ(end.status, TaskStatus::Completed);
  auto progress = out.of<E::GoalProgress>();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].goal, "Ship {steps}");
  EXPECT_EQ(progress[0].completed_steps, 2u);
  EXPECT_EQ(progress[1].progress, 1.0f);

  // The plan message is made once: the goal's "{steps}" stays as written.
  const std::string plan_text =
      "Goal: Ship {steps}\n\nExecute the following plan step by step:\n1. Build A\n2. Build B {step_num}\n3. "
      "Build C\n";
  const std::string summary =
      "The following steps were executed in parallel:\n- Step 1 (a): A built\n- Step 3 (c): C built\n\n"
      "Continue with the next steps.\n";
  EXPECT_EQ(texts(out.result->messages),
            (std::vector<std::string>{"user: earlier", "user: " + plan_text, "user: " + summary,
                                      "user: Execute step 2: Build B {step_num}\n", "assistant: B built"}));
  // The result is the model's last reply, not the plan's messages.
  EXPECT_EQ(out.result->text, "B built");
  EXPECT_EQ(out.result->usage.total_tokens, 15u);
  EXPECT_FALSE(out.result->usage.cache_read_tokens);
  // Each wave step saw the conversation as the wave found it.
  for (const auto& call : model->calls()) {
    const std::string prompt = last_user_text(call.messages);
    if (prompt.find("Build B") != std::string::npos) continue;
    EXPECT_EQ(call.messages.size(), 3u) << prompt;
  }
}

TEST_F(PlanExecutionTest, AWaveRunsAtMostTheBoundOfStepsAtOnce) {
  model->gate = std::make_shared<rt::CancellationToken>();
  std::vector<planning::Task> steps;
  for (int i = 1; i <= 6; ++i) steps.push_back(step("s" + std::to_string(i), "part " + std::to_string(i)));
  std::thread opener([&] {
    // The steps of the first wave wait at the gate together.
    EXPECT_TRUE(model->wait_in_flight(agent::kMaxWaveSteps));
    model->gate->cancel();
  });
  auto out = run_plan(plan_of("g", steps));
  opener.join();
  ASSERT_TRUE(out.result) << out.error();

  EXPECT_EQ(model->most_in_flight(), agent::kMaxWaveSteps);
  EXPECT_EQ(model->step_prompts().size(), 6u);
  // The first wave announced its four steps, the second the other two.
  const auto kinds = only(out.types(), {"step_start", "step_end"});
  const auto first_end = std::ranges::find(kinds, "step_end") - kinds.begin();
  EXPECT_EQ(first_end, 4);
  std::vector<std::string> first_wave;
  for (const auto& s : out.of<E::StepStart>()) first_wave.push_back(s.step_id);
  EXPECT_EQ(first_wave, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));
  // Two waves, two summaries, and the last reply of the second in plan order.
  std::size_t summaries = 0;
  for (const auto& m : out.result->messages)
    summaries += m.text().starts_with("The following steps were executed in parallel") ? 1 : 0;
  EXPECT_EQ(summaries, 2u);
  EXPECT_EQ(out.result->text, "did: Execute step 6: part 6");
}

TEST_F(PlanExecutionTest, ABoundOfOneRunsTheStepsInTurnOnTheSharedConversation) {
  model->gate = std::make_shared<rt::CancellationToken>();
  model->gate->cancel();  // counted, never held
  auto out = run_plan(plan_of("g", {step("s1", "one"), step("s2", "two"), step("s3", "three")}), 1);
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(model->most_in_flight(), 1u);
  EXPECT_EQ(only(out.types(), {"step_start", "step_end"}),
            (std::vector<std::string>{"step_start", "step_end", "step_start", "step_end", "step_start",
                                      "step_end"}));
  // Each step sees the replies of the ones before it; no summary.
  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].messages.size(), 6u);
  EXPECT_EQ(calls[2].messages[4].text(), "did: Execute step 2: two");
  EXPECT_EQ(out.result->messages.size(), 7u);
  EXPECT_EQ(out.result->text, "did: Execute step 3: three");
}

TEST_F(PlanExecutionTest, PlansThatEndEarly) {
  struct Case {
    const char* name;
    std::vector<planning::Task> steps;
    std::set<std::string> failing;
    std::set<std::string> throwing;
    std::optional<std::string> error;    // the run's, when it fails
    std::vector<std::string> ends;       // "{id} {status}" of the step_end events
    std::vector<std::string> asked;      // the step prompts, sorted
    std::optional<std::string> blocked;  // the deadlock warning's text
    std::optional<std::string> text;     // the result's, when it succeeds
  };
  const Case cases[] = {
      {"a failed step blocks its dependant",
       {step("a", "alpha"), step("b", "beta", {"a"}), step("c", "gamma")},
       {"alpha"},
       {},
       std::nullopt,
       {"a failed", "c completed"},
       {"Execute step 1: alpha\n", "Execute step 3: gamma\n"},
       "Plan deadlock detected: 1 pending steps with unresolvable dependencies",
       "did: Execute step 3: gamma\n\nSteps failed: a (LLM call failed: step model failed); blocked: b"},
      {"every step fails",
       {step("a", "alpha"), step("b", "beta")},
       {"alpha", "beta"},
       {},
       "Every plan step failed",
       {"a failed", "b failed"},
       {"Execute step 1: alpha\n", "Execute step 2: beta\n"},
       std::nullopt,
       std::nullopt},
      {"nothing can start",
       {step("a", "alpha", {"ghost"}), step("b", "beta", {"b"})},
       {},
       {},
       "The plan has no step that can run",
       {},
       {},
       "Plan deadlock detected: 2 pending steps with unresolvable dependencies",
       std::nullopt},
      // Tracked by position, both steps named x run, and the one that
      // depends on x follows the first of them.
      {"repeated ids end",
       {step("x", "first"), step("x", "second"), step("y", "after", {"x"})},
       {},
       {},
       std::nullopt,
       {"x completed", "x completed", "y completed"},
       {"Execute step 1: first\n", "Execute step 2: second\n", "Execute step 3: after\n"},
       std::nullopt,
       "did: Execute step 3: after"},
      {"a crashed wave step fails and blocks its dependant",
       {step("a", "alpha"), step("b", "beta", {"a"}), step("c", "gamma")},
       {},
       {"alpha"},
       std::nullopt,
       {"c completed", "a failed"},
       {"Execute step 1: alpha\n", "Execute step 3: gamma\n"},
       "Plan deadlock detected: 1 pending steps with unresolvable dependencies",
       "did: Execute step 3: gamma\n\nSteps failed: a (ended without an outcome); blocked: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<PlanClient>();
    model->failing_steps = c.failing;
    model->throwing_steps = c.throwing;
    capture.clear();
    auto out = run_plan(plan_of("g", c.steps));
    if (c.error) {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out.result) << out.error();
      // The text names what the plan left undone; the history keeps the reply.
      EXPECT_EQ(out.result->text, c.text);
    }
    std::vector<std::string> ends;
    for (const auto& e : out.of<E::StepEnd>()) {
      const auto names = planning::json_names(TaskStatus{});
      ends.push_back(e.step_id + " " + std::string(names[static_cast<std::size_t>(e.status)]));
    }
    // A wave's ends come in finishing order: compared as sets.
    std::ranges::sort(ends);
    auto want = c.ends;
    std::ranges::sort(want);
    EXPECT_EQ(ends, want);
    auto asked = model->step_prompts();
    std::ranges::sort(asked);
    EXPECT_EQ(asked, c.asked);
    if (c.blocked) {
      EXPECT_EQ(capture.find(*c.blocked).size(), 1u);
    } else {
      EXPECT_TRUE(
          capture.find("Plan deadlock detected: 1 pending steps with unresolvable dependencies").empty());
    }
  }
  EXPECT_EQ(capture.find("JoinSet task panicked: task failed: step model crashed").size(), 1u);
}

}  // namespace
}  // namespace qavo::testing
