// Plan execution: passes over the ready steps of a plan until none is
// ready. Steps are tracked by their position in the plan, not by id: ids
// are not unique in every plan, and a later step that shares an id with an
// earlier one would otherwise stay ready for ever while its namesake is
// marked in its place. Dependencies still name the first step with the id.
#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/loop.hpp"
#include "agent/run_state.hpp"
#include "platform/runtime/task_set.hpp"
#include "platform/trace/log.hpp"
#include "prompts/render.hpp"

namespace qavo::agent {
namespace {

using planning::TaskStatus;

// What one plan run works on; lives in execute_plan's frame, and every
// function below is awaited from there.
struct PlanState {
  const AgentLoop& loop;
  planning::ExecutionPlan plan;            // a copy: the caller's plan is never changed
  std::vector<llm::Message> conversation;  // grows and is replaced as steps run
  PlanRun run;
  llm::TokenUsage usage;  // the steps' totals; cache counts stay absent
  std::uint64_t tool_calls = 0;
  std::optional<std::string> last_reply;      // the text of the last step that completed
  std::optional<Error> last_failure;          // of the last step that failed
  std::map<std::size_t, std::string> causes;  // why each failed step failed, by position

  std::uint64_t total_steps() const { return plan.steps.size(); }
  const planning::Task& step(std::size_t at) const { return plan.steps[at]; }

  rt::Task<void> emit(AgentEvent event) const {
    if (!run.events) co_return;
    // A consumer that went away loses the event; the plan goes on.
    (void)co_await run.events->send(std::move(event));
  }
};

// The message that shows the model the whole plan. Put together in one
// pass, so a goal that itself holds "{steps}" stays as it was written.
std::string plan_message(const planning::ExecutionPlan& plan) {
  std::string steps;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (i > 0) steps += '\n';
    steps += std::to_string(i + 1) + ". " + plan.steps[i].content;
  }
  return "Goal: " + plan.goal + "\n\nExecute the following plan step by step:\n" + steps + "\n";
}

std::string step_prompt(std::size_t number, const std::string& content) {
  return prompts::render("Execute step {step_num}: {description}\n",
                         {{"step_num", std::to_string(number)}, {"description", content}});
}

RunRequest step_request(const PlanState& ps, std::vector<llm::Message> history, std::size_t at) {
  std::string prompt = step_prompt(at + 1, ps.step(at).content);
  return RunRequest{std::move(history), prompt,        std::move(prompt),
                    std::nullopt,       ps.run.events, ps.run.cancel.child_token()};
}

// Events and requests are named before a co_await: g++ 12 frees an
// aggregate that lives across a co_await of the same expression twice.
rt::Task<void> start_step(PlanState& ps, std::size_t at) {
  ps.plan.steps[at].status = TaskStatus::InProgress;
  AgentEvent event{AgentEvent::StepStart{ps.step(at).id, ps.step(at).content, at + 1, ps.total_steps()}};
  co_await ps.emit(std::move(event));
}

rt::Task<void> end_step(PlanState& ps, std::size_t at, TaskStatus status) {
  ps.plan.steps[at].status = status;
  AgentEvent event{AgentEvent::StepEnd{ps.step(at).id, status, at + 1, ps.total_steps()}};
  co_await ps.emit(std::move(event));
}

// A step's run has returned: the totals, its status and its step_end. A
// step whose run the plan's cancellation ended is cancelled, not failed.
rt::Task<void> settle_step(PlanState& ps, std::size_t at, const Expected<AgentResult>& result) {
  if (result) {
    ps.usage.prompt_tokens += result->usage.prompt_tokens;
    ps.usage.completion_tokens += result->usage.completion_tokens;
    ps.usage.total_tokens += result->usage.total_tokens;
    ps.tool_calls += result->tool_calls_count;
    ps.last_reply = result->text;
    co_await end_step(ps, at, TaskStatus::Completed);
    co_return;
  }
  if (ps.run.cancel.is_cancelled()) {
    co_await end_step(ps, at, TaskStatus::Cancelled);
    co_return;
  }
  trace::error("Plan step '{}' failed: {}", ps.step(at).id, result.error().message());
  ps.causes[at] = result.error().to_string();
  ps.last_failure = result.error();
  co_await end_step(ps, at, TaskStatus::Failed);
}

// One ready step on the shared conversation, which becomes its run's.
rt::Task<void> run_single(PlanState& ps, std::size_t at) {
  co_await start_step(ps, at);
  RunRequest request = step_request(ps, ps.conversation, at);  // named: see start_step
  auto result = co_await ps.loop.run_turns(std::move(request));
  if (result) ps.conversation = result->messages;
  co_await settle_step(ps, at, result);
}

struct StepOutcome {
  std::size_t at;
  Expected<AgentResult> result;
};

// One step of a wave, on a copy of the loop and of the conversation that
// the task owns.
rt::Task<StepOutcome> run_wave_step(AgentLoop loop, RunRequest request, std::size_t at) {
  auto result = co_await loop.run_turns(std::move(request));
  co_return StepOutcome{at, std::move(result)};
}

// Several ready steps at once, each on its own copy of the conversation;
// only a summary of the completed ones comes back into it.
rt::Task<void> run_wave(PlanState& ps, std::vector<std::size_t> wave) {
  for (std::size_t at : wave) co_await start_step(ps, at);
  // Owned here: leaving early (the whole run dropped) aborts the steps.
  rt::TaskSet<StepOutcome> set;
  for (std::size_t at : wave) set.spawn(run_wave_step(ps.loop, step_request(ps, ps.conversation, at), at));

  std::vector<std::string> lines;
  // The last reply of a wave is its last completed step in plan order:
  // finishing order would make it a matter of timing.
  std::optional<std::pair<std::size_t, std::string>> last_in_plan_order;
  while (auto joined = co_await set.join_next()) {
    if (!*joined) {
      trace::error("JoinSet task panicked: {}", joined->error().message());
      continue;
    }
    StepOutcome& outcome = **joined;
    const std::size_t at = outcome.at;
    if (outcome.result) {
      lines.push_back("- Step " + std::to_string(at + 1) + " (" + ps.step(at).id +
                      "): " + outcome.result->text);
      if (!last_in_plan_order || at > last_in_plan_order->first)
        last_in_plan_order.emplace(at, outcome.result->text);
    }
    co_await settle_step(ps, at, outcome.result);
  }
  if (last_in_plan_order) ps.last_reply = std::move(last_in_plan_order->second);
  // A step whose task ended without an outcome has failed: its dependants
  // can never run, and its consumers hear that it ended.
  for (std::size_t at : wave) {
    if (ps.step(at).status != TaskStatus::InProgress) continue;
    ps.last_failure = Error("Plan step '" + ps.step(at).id + "' ended without an outcome");
    ps.causes[at] = "ended without an outcome";
    co_await end_step(ps, at, TaskStatus::Failed);
  }
  if (lines.empty()) co_return;
  std::ranges::sort(lines);
  std::string joined_lines;
  for (const std::string& line : lines) {
    if (!joined_lines.empty()) joined_lines += '\n';
    joined_lines += line;
  }
  ps.conversation.push_back(llm::Message::user(prompts::render(
      "The following steps were executed in parallel:\n{results}\n\nContinue with the next steps.\n",
      {{"results", joined_lines}})));
}

rt::Task<void> report_progress(const PlanState& ps) {
  if (!ps.loop.config.goal_tracking) co_return;
  const std::uint64_t completed = ps.plan.completed_count();
  AgentEvent event{AgentEvent::GoalProgress{ps.plan.goal, ps.plan.progress(), completed, ps.total_steps()}};
  co_await ps.emit(std::move(event));
}

void warn_blocked(const planning::ExecutionPlan& plan) {
  if (!plan.has_deadlock()) return;
  trace::warn("Plan deadlock detected: {} pending steps with unresolvable dependencies",
              plan.pending_count());
}

// The closing line of a plan that left steps undone, so that a caller who
// reads only the text sees it: "Steps failed: b (cause); blocked: c, d".
// Blocked steps are those still pending, waiting on a failed or unknown step.
std::optional<std::string> unfinished_note(const PlanState& ps) {
  std::string failed;
  for (const auto& [at, cause] : ps.causes) {
    if (!failed.empty()) failed += "; ";
    failed += ps.step(at).id + " (" + cause + ")";
  }
  std::string blocked;
  for (const planning::Task& step : ps.plan.steps) {
    if (step.status != TaskStatus::Pending) continue;
    if (!blocked.empty()) blocked += ", ";
    blocked += step.id;
  }
  if (failed.empty() && blocked.empty()) return std::nullopt;
  if (failed.empty()) return "Steps blocked: " + blocked;
  if (blocked.empty()) return "Steps failed: " + failed;
  return "Steps failed: " + failed + "; blocked: " + blocked;
}

}  // namespace

rt::Task<Expected<AgentResult>> AgentLoop::execute_plan(std::vector<llm::Message> history,
                                                        planning::ExecutionPlan plan, PlanRun run) const {
  if (plan.steps.size() > kMaxPlanSteps)
    co_return std::unexpected(Error(
        fmt::format("a plan holds at most {} steps; this one has {}", kMaxPlanSteps, plan.steps.size())));
  PlanState ps{*this, std::move(plan), std::move(history), std::move(run), {}, 0, std::nullopt, std::nullopt,
               {}};
  ps.conversation.push_back(llm::Message::user(plan_message(ps.plan)));
  const std::size_t wave_bound = std::max<std::size_t>(ps.run.max_wave, 1);

  for (;;) {
    if (ps.run.cancel.is_cancelled()) co_return std::unexpected(detail::cancelled_error());
    std::vector<std::size_t> ready = ps.plan.ready_positions();
    if (ready.empty()) {
      warn_blocked(ps.plan);
      break;
    }
    if (ready.size() == 1 || wave_bound == 1) {
      co_await run_single(ps, ready.front());
    } else {
      if (ready.size() > wave_bound) ready.resize(wave_bound);
      co_await run_wave(ps, std::move(ready));
    }
    co_await report_progress(ps);
  }

  // A plan in which nothing completed has not done the task.
  if (!ps.last_reply) {
    if (ps.last_failure)
      co_return std::unexpected(std::move(*ps.last_failure).context("Every plan step failed"));
    co_return std::unexpected(Error("The plan has no step that can run"));
  }
  AgentResult result;
  result.text = std::move(*ps.last_reply);
  // A plan that left steps undone is not reported as a plain success.
  if (auto note = unfinished_note(ps)) result.text += "\n\n" + *note;
  result.messages = std::move(ps.conversation);
  result.usage = ps.usage;
  result.tool_calls_count = ps.tool_calls;
  co_return result;
}

}  // namespace qavo::agent
