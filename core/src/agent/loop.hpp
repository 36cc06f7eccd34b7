#pragma once
// AgentLoop: the engine of one agent run. A run takes a history and a
// prompt, lets the model work on them turn by turn (a model call, then the
// tool calls it asked for) and ends with an AgentResult or an error, sending
// AgentEvents on the run's event channel when it has one. A run only reads
// the loop; several runs may use one loop at once.
//
// The operations are coroutines on `this`: the caller keeps the loop alive
// until the returned task has completed (await it directly). Tasks that a run
// leaves behind (output forwarders, detached hooks) hold only shared parts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.hpp"
#include "agent/result.hpp"
#include "context/context_result.hpp"
#include "hooks/hook_event.hpp"
#include "llm/client.hpp"
#include "llm/message_list.hpp"
#include "planning/plan.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/event_sender.hpp"
#include "session_lane_queue/session_lane_queue.hpp"
#include "tools/executor.hpp"
#include "tools/nested_calls.hpp"
#include "tools/tool_context.hpp"

namespace qavo::agent {

using protocol::AgentEvent;
using protocol::EventSender;

// What one run is given.
struct RunRequest {
  llm::History history;                   // the run starts from it; its shared front is never changed
  std::string user_message;               // appended as a user message when not empty
  std::string prompt;                     // the run's prompt, before the pre-prompt hook
  std::optional<std::string> session_id;  // the empty text stands in where a text is needed
  std::optional<EventSender> events;      // absent: no events and no streaming
  rt::CancellationToken cancel;           // shared with the caller
};

// What a run entry does around the turns besides running them.
enum class RunObservation {
  Quiet,   // nothing logged, no hook of the outcome
  Logged,  // the run's start and outcome logged
  Hooked,  // logged, then post_response or on_error fired detached on the way out
};

// How a caller reaches one run: its session, its events, its stop.
struct RunOptions {
  std::optional<std::string> session_id = std::nullopt;  // the empty text stands in where a text is needed
  std::optional<EventSender> events = std::nullopt;      // absent: no events and no streaming
  std::optional<rt::CancellationToken> cancel = std::nullopt;  // absent: a token nobody else holds
  RunObservation observation = RunObservation::Quiet;
};

// The most steps of a plan that run at once: a wave of more ready steps
// runs its first ones (in plan order) and leaves the rest to the next pass.
// The steps of a wave share the workspace and the model client, so more of
// them at once mostly adds contention.
inline constexpr std::size_t kMaxWaveSteps = 4;
// The most steps a plan may hold: each step is a run of its own, and a task
// that needs more is better planned again than run as one plan. A model's
// longer plan is taken as a failed plan (the fallback runs); execute_plan
// refuses one, naming the limit.
inline constexpr std::size_t kMaxPlanSteps = 50;

// How execute_plan runs a plan.
struct PlanRun {
  std::optional<EventSender> events = std::nullopt;  // absent: no events
  rt::CancellationToken cancel;                      // reaches every step's turns
  std::size_t max_wave = kMaxWaveSteps;              // 1: one step after another on the shared history
};

// A plan for a prompt and where it came from.
struct PlanChoice {
  planning::ExecutionPlan plan;
  bool fallback = false;  // the model's plan failed: the model-free plan of generic steps
};

// The loop's waits and bounds that a caller may shorten: the defaults serve
// every run; tests pass shorter ones so that a retry or a stuck observer
// does not hold them up.
struct LoopTimings {
  // The pause after failed model-call attempt k is k times this.
  std::chrono::milliseconds retry_pause_unit{100};
  // A detached observer notification gets at most this long; at most
  // `max_observers_in_flight` of them run at once per hook executor. A late
  // or surplus one is dropped with a warning.
  std::chrono::milliseconds observer_timeout{30000};
  std::size_t max_observers_in_flight = 64;
};

class AgentLoop {
 public:
  AgentLoop(std::shared_ptr<llm::LlmClient> llm_client, std::shared_ptr<tools::ToolExecutor> tool_executor,
            tools::ToolContext tool_context, AgentConfig config,
            std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue = nullptr,
            LoopTimings timings = {});

  // Fixed at construction: runs share one loop at once, so a different
  // setting is a different loop.
  const std::shared_ptr<llm::LlmClient> llm_client;                        // every model call of a run
  const std::shared_ptr<tools::ToolExecutor> tool_executor;                // runs the tool calls
  const tools::ToolContext tool_context;                                   // copied for every tool call
  const AgentConfig config;                                                // the run settings
  const std::shared_ptr<session_lane_queue::SessionLaneQueue> lane_queue;  // relays its events when set
  const LoopTimings timings;

  // What a model call without a tool index offers now, in name order: the
  // current list of config.tool_source when set, else config.tools, sorted
  // once here, not for each call.
  std::shared_ptr<const std::vector<llm::ToolDefinition>> tools_in_name_order() const {
    return config.tool_source ? config.tool_source->current() : fixed_tools_;
  }

  // The three ways into the turns (run_entry.cpp). A run for a new prompt:
  // the prompt is both the user message and the run's prompt. Observed
  // (Logged or Hooked) it is the session-level run, logged as
  // "qavo.agent.execute ...", where the planned run branches off; Quiet it
  // is the plain turn loop, which the planned run's steps take.
  rt::Task<Expected<AgentResult>> run_prompt(llm::History history, std::string prompt,
                                             RunOptions options) const;
  // A run over messages that already end with the user's turn: no user
  // message is appended; the prompt is the text of the last "user"
  // message. Never planned; logged as "qavo.agent.execute_from_messages ...".
  rt::Task<Expected<AgentResult>> run_messages(llm::History messages, RunOptions options) const;
  // The turns themselves: intake, then turns until a final reply or a
  // failure. Logs nothing and fires no hook of the run's outcome.
  rt::Task<Expected<AgentResult>> run_turns(RunRequest request) const;

  // The planned run (planned_run.cpp), which the session-level run takes
  // when planning_enabled is set: goal (with goal_tracking), plan, the plan
  // run on the history with the prompt appended, goal check. Its events go
  // out in order, and it ends them once: the steps' own agent_end and error
  // events are held back, and one agent_end (or error) closes the run; a
  // cancelled run ends with neither, as a plain one does.
  rt::Task<Expected<AgentResult>> execute_with_planning(std::vector<llm::Message> history, std::string prompt,
                                                        std::optional<EventSender> events,
                                                        rt::CancellationToken cancel) const;
  // The planner's questions on the loop's model client; a failed question
  // is logged and answered by the planner's fallback, so these never fail.
  rt::Task<planning::AgentGoal> extract_goal(std::string prompt) const;
  rt::Task<PlanChoice> plan(std::string prompt) const;
  rt::Task<bool> check_goal_achievement(planning::AgentGoal goal, std::string state) const;
  // Runs the plan in passes over its ready steps (plan_execution.cpp): one
  // ready step on the shared history, several (at most run.max_wave) at
  // once on copies of it, of which only a summary comes back. The result's
  // text is the last reply of a step (the last in plan order within a
  // wave), followed by a line naming the failed steps with their causes and
  // the blocked ones when any step did not complete. Fails when no step
  // completed, or when run.cancel was cancelled.
  rt::Task<Expected<AgentResult>> execute_plan(std::vector<llm::Message> history,
                                               planning::ExecutionPlan plan, PlanRun run) const;

  // The slot text of the run settings' prompt slots.
  std::string system_prompt() const;
  // The slot text extended with the tool-server tools, the project paragraph
  // and the context results. Reads the file system; never fails.
  std::string build_augmented_system_prompt(const std::vector<ContextResult>& results) const;
  // execute_tool_queued_or_direct with the loop's tool context (and
  // `nested` as the route of the calls it runs, when given, and how the
  // checks let the call through); with `events`, the call's output pieces
  // become its tool_output_delta events, all sent before this returns.
  rt::Task<Expected<tools::ToolResult>> execute_tool_relaying_output(
      const std::optional<EventSender>& events, const llm::ToolCall& call, const json::Value& args,
      rt::CancellationToken cancel, std::shared_ptr<const tools::NestedCalls> nested = nullptr,
      tools::CallAdmission admission = {}) const;
  // Runs one admitted tool call: as a command on the lane queue when the
  // loop has one, else directly (execute_tool_timed). A queued call runs
  // directly as well only when the queue never started it. Cancelling
  // `cancel` ends the wait, and a direct call's work with it.
  rt::Task<Expected<tools::ToolResult>> execute_tool_queued_or_direct(
      const std::string& tool_name, const json::Value& args, const tools::ToolContext& ctx,
      std::optional<rt::CancellationToken> cancel = std::nullopt) const;
  // The direct route: the tool executor, bounded by `tool_timeout_ms` when set.
  rt::Task<Expected<tools::ToolResult>> execute_tool_timed(const std::string& tool_name,
                                                           const json::Value& args,
                                                           const tools::ToolContext& ctx) const;

  // Whether the settings' hook engine would answer every event at once with
  // an empty continue, as the session's own engine does while it holds no
  // hooks: the loop then neither makes the events nor fires them, and goes
  // on as that answer has it (a cancelled run still ends where an awaited
  // hook would have seen the cancellation).
  bool hooks_idle() const;

  // The observing hooks, fired detached when the settings carry a hook
  // engine (and it is not idle): the caller never waits for a handler, and nothing it answers
  // changes the run. Given the caller's strand, a notification starts
  // there and only one that waits is left running detached.
  void fire_post_tool_use(std::string session_id, std::string tool, const json::Value& args,
                          std::string output, bool success, std::uint64_t duration_ms,
                          const rt::Executor* caller = nullptr) const;
  void fire_post_response(std::string session_id, std::string response_text, std::uint64_t tool_calls_count,
                          const llm::TokenUsage& usage, std::uint64_t duration_ms) const;
  void fire_on_error(std::string session_id, hooks::ErrorType error_type, std::string message,
                     json::Value context) const;

  // "{name}:{args}": the arguments' text (a string as it is, else compact
  // JSON with sorted keys) with white space runs collapsed, cut after 180
  // bytes on a character boundary with "..." appended.
  static std::string tool_call_signature(std::string_view name, const json::Value& args);
  // Whether a reply text without tool calls looks unfinished.
  static bool looks_incomplete(std::string_view text);
  // One of the five write tools that may run in a concurrent batch.
  static bool is_parallel_safe_write(std::string_view tool_name);
  // The "path" string of a write call's arguments.
  static std::optional<std::string> extract_write_path(const json::Value& args);

 private:
  std::shared_ptr<const std::vector<llm::ToolDefinition>> fixed_tools_;  // config.tools in name order
};

}  // namespace qavo::agent
