/*
 * Plays a scripted model for plan runs and wraps the loop calls that use it. Both ways of calling
 * the client go through one routine, which records the call, tells planner questions from step
 * calls by the system prompt, and picks a reply, an error or a throw. The call record and the
 * in-flight counts share one mutex, and a condition variable wakes a test waiting for steps to
 * gather at the gate. Replies, keys and gate are read without that mutex, so they are set before
 * the run starts.
 */
#include "plan_fixture.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "planning/llm_planner.hpp"
#include "platform/runtime/channel.hpp"

namespace qavo::testing {

using planning::LlmPlanner;

// Searches from the back, so later messages of other roles are skipped; without a user message the
// result is an empty string.
std::string last_user_text(const std::vector<llm::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "user") return it->text();
  return {};
}

namespace {

// Counts a step call as waiting at the gate for as long as it lives, so a
// call that the run's cancellation ends is counted out as well.
struct InFlight {
  InFlight(std::mutex& mu, std::condition_variable& cv, std::size_t& now, std::size_t& most)
      : mu(mu), cv(cv), now(now) {
    std::lock_guard lock(mu);
    // The peak is raised under the same lock as the count, so two steps entering together cannot
    // miss a peak of 2.
    most = std::max(most, ++now);
    cv.notify_all();
  }
  ~InFlight() {
    std::lock_guard lock(mu);
    --now;
    cv.notify_all();
  }
  std::mutex& mu;
  std::condition_variable& cv;
  std::size_t& now;
};

// Returns the first key, in sorted order, that occurs anywhere in the prompt, or null; the pointer
// points into `keys`.
const std::string* key_in(const std::set<std::string>& keys, const std::string& prompt) {
  for (const auto& key : keys)
    if (prompt.find(key) != std::string::npos) return &key;
  return nullptr;
}

}  // namespace

rt::Task<Expected<llm::LlmResponse>> PlanClient::answer(std::vector<llm::Message> messages,
                                                        std::optional<std::string> system) {
  {
    // Recorded before a reply is chosen, so calls that fail, throw or are cancelled show up too.
    // The lock ends with this block because InFlight takes the same non-recursive mutex below.
    std::lock_guard lock(mu_);
    calls_.push_back(Call{system, messages});
  }
  // Planner usage is far larger than a step's 5 tokens, so a total that wrongly included it would
  // stand out.
  const auto planner = [](const std::optional<std::string>& reply) -> Expected<llm::LlmResponse> {
    if (!reply) return std::unexpected(Error("provider down").with_retry(Error::Retry::final));
    return text_reply(*reply, usage_of(100, 100, 200));
  };
  // Planner questions return before the gate, so they are neither held nor counted as in flight.
  if (system == LlmPlanner::kGoalPrompt) co_return planner(goal_reply);
  if (system == LlmPlanner::kPlanningPrompt) co_return planner(plan_reply);
  if (system == LlmPlanner::kEvaluationPrompt) co_return planner(verdict_reply);

  const std::string prompt = last_user_text(messages);
  if (gate) {
    // Leaves its scope before the reply is chosen, so a step let through is no longer counted when
    // it answers.
    InFlight counted(mu_, cv_, in_flight_, most_in_flight_);
    co_await gate->cancelled();
  }
  if (key_in(throwing_steps, prompt)) throw std::runtime_error("step model crashed");
  if (key_in(failing_steps, prompt))
    co_return std::unexpected(Error("step model failed").with_retry(Error::Retry::final));
  // Keys are tried in sorted order and the first one contained wins: with "Build" and "Build A",
  // the prompt "Build A" gets the reply of "Build".
  for (const auto& [key, reply] : step_replies)
    if (prompt.find(key) != std::string::npos) co_return text_reply(reply, usage_of(3, 2, 5));
  std::string said = prompt;
  if (said.ends_with('\n')) said.pop_back();
  co_return text_reply("did: " + said, usage_of(3, 2, 5));
}

rt::Task<Expected<llm::LlmResponse>> PlanClient::complete(llm::MessageList messages,
                                                          const std::optional<std::string>& system,
                                                          const std::vector<llm::ToolDefinition>&) {
  co_return co_await answer(messages.to_vector(), system);
}

rt::Task<Expected<rt::Receiver<llm::StreamEvent>>> PlanClient::complete_streaming(
    llm::MessageList messages, const std::optional<std::string>& system,
    const std::vector<llm::ToolDefinition>&) {
  auto reply = co_await answer(messages.to_vector(), system);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto [tx, rx] = rt::channel<llm::StreamEvent>(llm::kStreamChannelCapacity);
  // The receiver is handed out only after all events are queued, so nothing may wait for room
  // here. The pieces are made before the reply is moved into the closing Done.
  for (auto& piece : FakeLlmClient::pieces_of(*reply)) (void)tx.try_send(std::move(piece));
  (void)tx.try_send(llm::StreamEvent{llm::StreamEvent::Done{std::move(*reply)}});
  co_return std::move(rx);
}

std::vector<PlanClient::Call> PlanClient::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> PlanClient::step_prompts() const {
  std::vector<std::string> out;
  for (const auto& call : calls()) {
    if (call.system == LlmPlanner::kGoalPrompt || call.system == LlmPlanner::kPlanningPrompt ||
        call.system == LlmPlanner::kEvaluationPrompt)
      continue;
    out.push_back(last_user_text(call.messages));
  }
  return out;
}

std::size_t PlanClient::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

std::size_t PlanClient::most_in_flight() const {
  std::lock_guard lock(mu_);
  return most_in_flight_;
}

// Returns false on timeout; the count is checked first, so steps already waiting are enough.
bool PlanClient::wait_in_flight(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight_ >= n; });
}

planning::Task step(std::string id, std::string content, std::vector<std::string> dependencies) {
  planning::Task task;
  task.id = std::move(id);
  task.content = std::move(content);
  task.dependencies = std::move(dependencies);
  return task;
}

planning::ExecutionPlan plan_of(std::string goal, std::vector<planning::Task> steps) {
  auto plan = planning::ExecutionPlan::create(std::move(goal), planning::Complexity::Medium);
  for (auto& s : steps) plan.add_step(std::move(s));
  return plan;
}

PlanTest::PlanTest() {
  loop_config.continuation_enabled = false;
  loop_config.hook_engine = hooks;
}

// Reads the fields at each call, so a test can change the config or replace the model between
// runs.
agent::AgentLoop PlanTest::plan_loop() const {
  return agent::AgentLoop(model, executor, tools::ToolContext(workspace.path()), loop_config, lane_queue,
                          quick_timings());
}

RunOutcome PlanTest::run_plan(planning::ExecutionPlan plan, std::size_t max_wave,
                              std::vector<llm::Message> history) {
  return run_with(
      plan_loop(),
      [&](const agent::AgentLoop& loop, std::optional<agent::EventSender> tx) {
        return loop.execute_plan(history, plan,
                                 {.events = std::move(tx), .cancel = cancel, .max_wave = max_wave});
      },
      true);
}

RunOutcome PlanTest::run_session_prompt(std::string prompt, std::vector<llm::Message> history) {
  return run_with(
      plan_loop(),
      [&](const agent::AgentLoop& loop, std::optional<agent::EventSender> tx) {
        return loop.run_prompt(history, prompt,
                               {.session_id = "s-1",
                                .events = std::move(tx),
                                .cancel = cancel,
                                .observation = agent::RunObservation::Hooked});
      },
      true);
}

std::vector<std::string> only(const std::vector<std::string>& types, const std::set<std::string>& kinds) {
  std::vector<std::string> out;
  for (const auto& t : types)
    if (kinds.contains(t)) out.push_back(t);
  return out;
}

}  // namespace qavo::testing
