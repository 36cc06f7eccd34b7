#pragma once
// What the plan-run tests share: a model client that answers each call by
// what it asks (the planner's questions by their system prompt, a plan step
// by its step prompt), so steps that run at once get their own replies
// whatever order they call in; and a loop on it over the loop tests'
// fixture.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cpp/core/agent_loop/loop_fixture.hpp"
#include "llm/client.hpp"
#include "platform/runtime/cancellation.hpp"

namespace qavo::testing {

class PlanClient : public llm::LlmClient {
 public:
  // The replies to the planner's questions; absent: the call fails.
  std::optional<std::string> goal_reply;
  std::optional<std::string> plan_reply;
  std::optional<std::string> verdict_reply;
  // A step whose prompt contains the key answers this text; any other step
  // answers "did: " and the step prompt without its line feed.
  std::map<std::string, std::string> step_replies;
  std::set<std::string> failing_steps;   // keys of steps whose model call fails
  std::set<std::string> throwing_steps;  // keys of steps whose model call throws
  // When set, every step call waits until it is cancelled.
  std::shared_ptr<rt::CancellationToken> gate;

  rt::Task<Expected<llm::LlmResponse>> complete(llm::MessageList messages,
                                                const std::optional<std::string>& system,
                                                const std::vector<llm::ToolDefinition>& tools) override;
  rt::Task<Expected<rt::Receiver<llm::StreamEvent>>> complete_streaming(
      llm::MessageList messages, const std::optional<std::string>& system,
      const std::vector<llm::ToolDefinition>& tools) override;

  // One recorded call: its system prompt and messages.
  struct Call {
    std::optional<std::string> system;
    std::vector<llm::Message> messages;
  };
  std::vector<Call> calls() const;
  // The last user text of each step call, in call order.
  std::vector<std::string> step_prompts() const;
  std::size_t in_flight() const;
  std::size_t most_in_flight() const;
  // Waits until `n` step calls wait at the gate at once, at most ten seconds.
  bool wait_in_flight(std::size_t n) const;

 private:
  rt::Task<Expected<llm::LlmResponse>> answer(std::vector<llm::Message> messages,
                                              std::optional<std::string> system);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
};

// The last user message's text.
std::string last_user_text(const std::vector<llm::Message>& messages);

// A step of a plan, pending.
planning::Task step(std::string id, std::string content, std::vector<std::string> dependencies = {});
planning::ExecutionPlan plan_of(std::string goal, std::vector<planning::Task> steps);

class PlanTest : public LoopTest {
 protected:
  PlanTest();

  agent::AgentLoop plan_loop() const;
  // The plan run on its own, with an event channel.
  RunOutcome run_plan(planning::ExecutionPlan plan, std::size_t max_wave = agent::kMaxWaveSteps,
                      std::vector<llm::Message> history = {});
  // The session-level run of a prompt (logged and hooked), with an event channel.
  RunOutcome run_session_prompt(std::string prompt, std::vector<llm::Message> history = {});

  std::shared_ptr<PlanClient> model = std::make_shared<PlanClient>();
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
};

// The kinds of the events among `types`, in order.
std::vector<std::string> only(const std::vector<std::string>& types, const std::set<std::string>& kinds);

}  // namespace qavo::testing
