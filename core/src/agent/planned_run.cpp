// The planned run: the session-level run when planning is on. The model is
// asked for a goal (with goal tracking) and a plan, the plan runs on the
// turns, and the goal is checked against the last reply. No planner failure
// fails the run: each question falls back to the planner's own answer.
#include <fmt/core.h>

#include <chrono>
#include <utility>
#include <vector>

#include "agent/loop.hpp"
#include "agent/run_state.hpp"
#include "planning/llm_planner.hpp"
#include "platform/ids/clock.hpp"
#include "platform/runtime/join_all.hpp"
#include "platform/runtime/race.hpp"
#include "platform/trace/log.hpp"

namespace qavo::agent {
namespace {

using planning::LlmPlanner;

// Room between the planned run and the relay that hands its events on.
constexpr std::size_t kRelayCapacity = 64;

rt::Task<void> emit(const std::optional<EventSender>& events, AgentEvent event) {
  if (!events) co_return;
  // A consumer that went away loses the event; the run goes on.
  (void)co_await events->send(std::move(event));
}

// The phases in order. The planner's questions are raced against the run's
// cancellation, so a cancel during planning ends the run as promptly as
// one during the steps.
rt::Task<Expected<AgentResult>> run_planned(const AgentLoop& loop, std::vector<llm::Message> history,
                                            std::string prompt, std::optional<EventSender> events,
                                            rt::CancellationToken cancel) {
  // Events are named before they are sent: g++ 12 frees an aggregate that
  // lives across a co_await of the same expression twice.
  AgentEvent started_event{AgentEvent::PlanningStart{prompt}};
  co_await emit(events, std::move(started_event));

  std::optional<planning::AgentGoal> goal;
  if (loop.config.goal_tracking) {
    auto extracted = co_await rt::with_cancel(cancel, loop.extract_goal(prompt));
    if (!extracted) co_return std::unexpected(detail::cancelled_error());
    goal = std::move(*extracted);
    AgentEvent extracted_event{AgentEvent::GoalExtracted{*goal}};
    co_await emit(events, std::move(extracted_event));
  }

  auto chosen = co_await rt::with_cancel(cancel, loop.plan(prompt));
  if (!chosen) co_return std::unexpected(detail::cancelled_error());
  const std::uint64_t steps = chosen->plan.steps.size();
  AgentEvent planned_event{AgentEvent::PlanningEnd{chosen->plan, steps}};
  co_await emit(events, std::move(planned_event));

  const ids::MonoTime started = std::chrono::steady_clock::now();
  // The user's words stay in the conversation, ahead of the plan.
  history.push_back(llm::Message::user(prompt));
  // The fallback's steps are generic texts without dependencies: run side
  // by side they would be copies of one task on one workspace.
  PlanRun run{.events = events, .cancel = cancel, .max_wave = chosen->fallback ? 1 : kMaxWaveSteps};
  auto result = co_await loop.execute_plan(std::move(history), std::move(chosen->plan), std::move(run));
  if (!result || !goal) co_return result;

  auto achieved = co_await rt::with_cancel(cancel, loop.check_goal_achievement(*goal, result->text));
  if (!achieved) co_return std::unexpected(detail::cancelled_error());
  if (*achieved) {
    const auto elapsed =
        static_cast<std::int64_t>(ids::whole_millis(std::chrono::steady_clock::now() - started));
    AgentEvent achieved_event{AgentEvent::GoalAchieved{goal->description, result->messages.size(), elapsed}};
    co_await emit(events, std::move(achieved_event));
  }
  co_return result;
}

// Hands the planned run's events on in the order they were sent, less the
// end and error events of the steps' own runs: the consumer of a run takes
// either as the end of the run, and the planned run has more steps to go.
rt::Task<void> relay_events(rt::Receiver<AgentEvent> from, EventSender to) {
  bool listening = true;
  while (auto event = co_await from.recv()) {
    if (!listening || event->get<AgentEvent::AgentEnd>() || event->get<AgentEvent::Error>()) continue;
    // A consumer that went away stops the delivery, not the draining.
    if (!co_await to.send(std::move(*event))) listening = false;
  }
}

// Stores the run's outcome where execute_with_planning reads it.
rt::Task<void> run_into(std::shared_ptr<std::optional<Expected<AgentResult>>> out,
                        rt::Task<Expected<AgentResult>> run) {
  out->emplace(co_await std::move(run));
}

}  // namespace

rt::Task<Expected<AgentResult>> AgentLoop::execute_with_planning(std::vector<llm::Message> history,
                                                                 std::string prompt,
                                                                 std::optional<EventSender> events,
                                                                 rt::CancellationToken cancel) const {
  if (!events)
    co_return co_await run_planned(*this, std::move(history), std::move(prompt), std::nullopt, cancel);

  auto [tx, rx] = rt::channel<AgentEvent>(kRelayCapacity);
  auto outcome = std::make_shared<std::optional<Expected<AgentResult>>>();
  // The run and its relay side by side; the relay ends once the run and
  // its steps have let go of every sender.
  std::vector<rt::Task<void>> both;
  both.push_back(
      run_into(outcome, run_planned(*this, std::move(history), std::move(prompt), std::move(tx), cancel)));
  both.push_back(relay_events(std::move(rx), *events));
  auto ended = co_await rt::join_all(std::move(both));
  for (auto& task : ended) {
    if (!task) std::rethrow_exception(task.error());
  }

  Expected<AgentResult> result = std::move(**outcome);
  // A cancelled run ends after the events sent so far, as a plain run does.
  if (!result && cancel.is_cancelled()) co_return result;
  AgentEvent last = result ? AgentEvent{AgentEvent::AgentEnd{result->text, result->usage, std::nullopt}}
                           : AgentEvent{AgentEvent::Error{result.error().message()}};
  co_await emit(events, std::move(last));
  co_return result;
}

rt::Task<planning::AgentGoal> AgentLoop::extract_goal(std::string prompt) const {
  auto goal = co_await LlmPlanner::extract_goal(llm_client, prompt);
  if (goal) co_return std::move(*goal);
  trace::warn("LLM goal extraction failed, using fallback: {}", goal.error().message());
  co_return LlmPlanner::fallback_goal(prompt);
}

rt::Task<PlanChoice> AgentLoop::plan(std::string prompt) const {
  auto plan = co_await LlmPlanner::create_plan(llm_client, prompt);
  if (plan && plan->steps.size() > kMaxPlanSteps)
    plan = std::unexpected(Error(
        fmt::format("the plan has {} steps; a plan holds at most {}", plan->steps.size(), kMaxPlanSteps)));
  if (plan) co_return PlanChoice{std::move(*plan), false};
  trace::warn("LLM plan creation failed, using fallback: {}", plan.error().message());
  co_return PlanChoice{LlmPlanner::fallback_plan(prompt), true};
}

rt::Task<bool> AgentLoop::check_goal_achievement(planning::AgentGoal goal, std::string state) const {
  auto verdict = co_await LlmPlanner::check_achievement(llm_client, goal, state);
  if (verdict) co_return verdict->achieved;
  trace::warn("LLM achievement check failed, using fallback: {}", verdict.error().message());
  co_return LlmPlanner::fallback_check_achievement(goal, state).achieved;
}

}  // namespace qavo::agent
