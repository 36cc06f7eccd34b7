#pragma once
// AgentEvent: one observable event of an agent run, 39 kinds in declaration
// order. Written as one JSON object: "type" (the kind's tag) first, then the
// kind's fields in declaration order. json::to_value(event) gives the same
// object with its keys (and the nested objects' keys) in byte order, the form
// merged into orchestrator events. Events are never read back.
//
// Absent values: `ToolEnd::metadata`, `AgentEnd::meta` and `origin` leave
// their key out; every other field is always written, the optional texts as
// null.
//
// A delegated child's events are relayed to its parent's listeners with
// `origin` set to the child run's id, so that a listener tells them from
// its own run's: only an agent_end or error without an origin ends a run.
// f32 fields are written widened to double; NaN and infinities as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "llm/response.hpp"
#include "planning/plan.hpp"
#include "platform/base/variant.hpp"
#include "platform/json/record.hpp"
#include "protocol/session_lane.hpp"

namespace qavo::protocol {

struct AgentEvent {
  using TokenUsage = llm::TokenUsage;

  // "agent_start": a run begins with this prompt.
  struct AgentStart {
    std::string prompt;
  };
  // "turn_start": a model turn begins; the first turn of a run is 1.
  struct TurnStart {
    std::uint64_t turn = 0;
  };
  // "text_delta": the next piece of a streamed reply's text.
  struct TextDelta {
    std::string text;
  };
  // "tool_start": a streamed reply begins a tool call.
  struct ToolStart {
    std::string id;
    std::string name;
  };
  // "tool_input_delta": the next piece of the current call's JSON arguments.
  struct ToolInputDelta {
    std::string delta;
  };
  // "tool_end": a tool call finished (exit code 0 on success).
  struct ToolEnd {
    std::string id;
    std::string name;
    std::string output;
    std::int32_t exit_code = 0;
    std::optional<json::Value> metadata;  // key left out when absent
  };
  // "tool_output_delta": a piece of a running tool's streamed output.
  struct ToolOutputDelta {
    std::string id;
    std::string name;
    std::string delta;
  };
  // "turn_end": a turn's reply is complete, with that call's usage.
  struct TurnEnd {
    std::uint64_t turn = 0;
    TokenUsage usage;
  };
  // "agent_end": the run finished with its accumulated usage.
  struct AgentEnd {
    std::string text;
    TokenUsage usage;
    std::optional<llm::LlmResponseMeta> meta;  // key left out when absent
  };
  // "error": the run failed.
  struct Error {
    std::string message;
  };
  // "confirmation_required": a call waits for a human for at most timeout_ms.
  struct ConfirmationRequired {
    std::string tool_id;
    std::string tool_name;
    json::Value args;
    std::uint64_t timeout_ms = 0;
  };
  // "confirmation_received": the human answered.
  struct ConfirmationReceived {
    std::string tool_id;
    bool approved = false;
    std::optional<std::string> reason;  // null when absent
  };
  // "confirmation_timeout": no answer in time; "rejected" or "auto_approved".
  struct ConfirmationTimeout {
    std::string tool_id;
    std::string action_taken;
  };
  // "external_task_pending": a queued command was handed to the host.
  struct ExternalTaskPending {
    std::string task_id;
    std::string session_id;
    SessionLane lane = SessionLane::Control;
    std::string command_type;
    json::Value payload;
    std::uint64_t timeout_ms = 0;
  };
  // "external_task_completed": an external task finished.
  struct ExternalTaskCompleted {
    std::string task_id;
    std::string session_id;
    bool success = false;
  };
  // "permission_denied": the permission policy refused a call.
  struct PermissionDenied {
    std::string tool_id;
    std::string tool_name;
    json::Value args;
    std::string reason;
  };
  // "context_resolving": the context providers about to be queried.
  struct ContextResolving {
    std::vector<std::string> providers;
  };
  // "context_resolved": the providers' items were gathered.
  struct ContextResolved {
    std::uint64_t total_items = 0;
    std::uint64_t total_tokens = 0;
  };
  // "command_dead_lettered": a queued command failed for good.
  struct CommandDeadLettered {
    std::string command_id;
    std::string command_type;
    std::string lane;  // plain text here
    std::string error;
    std::uint32_t attempts = 0;
  };
  // "command_retry": a queued command will be retried after delay_ms.
  struct CommandRetry {
    std::string command_id;
    std::string command_type;
    std::string lane;  // plain text here
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;
  };
  // "queue_alert": the lane queue raised an alert.
  struct QueueAlert {
    std::string level;
    std::string alert_type;
    std::string message;
  };
  // "task_updated": the session's whole task list after a change.
  struct TaskUpdated {
    std::string session_id;
    std::vector<planning::Task> tasks;
  };
  // "memory_stored": an item was stored in long-term memory.
  struct MemoryStored {
    std::string memory_id;
    std::string memory_type;
    float importance = 0.0f;
    std::vector<std::string> tags;
  };
  // "memory_recalled": a remembered item was recalled for the prompt.
  struct MemoryRecalled {
    std::string memory_id;
    std::string content;
    float relevance = 0.0f;
  };
  // "memories_searched": memory was searched.
  struct MemoriesSearched {
    std::optional<std::string> query;  // null when absent
    std::vector<std::string> tags;
    std::uint64_t result_count = 0;
  };
  // "memory_cleared": items of a memory tier were removed.
  struct MemoryCleared {
    std::string tier;
    std::uint64_t count = 0;
  };
  // "subagent_start": a delegated task started a child run.
  struct SubagentStart {
    std::string task_id;
    std::string session_id;
    std::string parent_session_id;
    std::string agent;
    std::string description;
  };
  // "subagent_progress": progress report of a child run.
  struct SubagentProgress {
    std::string task_id;
    std::string session_id;
    std::string status;
    json::Value metadata;
  };
  // "subagent_end": a child run finished.
  struct SubagentEnd {
    std::string task_id;
    std::string session_id;
    std::string agent;
    std::string output;
    bool success = false;
  };
  // "planning_start": planning of a task begins.
  struct PlanningStart {
    std::string prompt;
  };
  // "planning_end": the plan is ready.
  struct PlanningEnd {
    planning::ExecutionPlan plan;
    std::uint64_t estimated_steps = 0;
  };
  // "step_start": a plan step begins (numbered by position, from 1).
  struct StepStart {
    std::string step_id;
    std::string description;
    std::uint64_t step_number = 0;
    std::uint64_t total_steps = 0;
  };
  // "step_end": a plan step ended with this status.
  struct StepEnd {
    std::string step_id;
    planning::TaskStatus status = planning::TaskStatus::Pending;
    std::uint64_t step_number = 0;
    std::uint64_t total_steps = 0;
  };
  // "goal_extracted": the goal of the task was extracted.
  struct GoalExtracted {
    planning::AgentGoal goal;
  };
  // "goal_progress": progress toward the goal (its description text).
  struct GoalProgress {
    std::string goal;
    float progress = 0.0f;  // 0 to 1
    std::uint64_t completed_steps = 0;
    std::uint64_t total_steps = 0;
  };
  // "goal_achieved": the goal was judged achieved.
  struct GoalAchieved {
    std::string goal;
    std::uint64_t total_steps = 0;
    std::int64_t duration_ms = 0;
  };
  // "context_compacted": the history was compacted; percent_before is the
  // fill that triggered it as a fraction (0.85), not a percentage.
  struct ContextCompacted {
    std::string session_id;
    std::uint64_t before_messages = 0;
    std::uint64_t after_messages = 0;
    float percent_before = 0.0f;
  };
  // "persistence_failed": saving or loading session state failed.
  struct PersistenceFailed {
    std::string session_id;
    std::string operation;
    std::string error;
  };
  // "btw_answer": the answer to a side question and its call's usage.
  struct BtwAnswer {
    std::string question;
    std::string answer;
    TokenUsage usage;
  };

  using Kind =
      std::variant<AgentStart, TurnStart, TextDelta, ToolStart, ToolInputDelta, ToolEnd, ToolOutputDelta,
                   TurnEnd, AgentEnd, Error, ConfirmationRequired, ConfirmationReceived, ConfirmationTimeout,
                   ExternalTaskPending, ExternalTaskCompleted, PermissionDenied, ContextResolving,
                   ContextResolved, CommandDeadLettered, CommandRetry, QueueAlert, TaskUpdated, MemoryStored,
                   MemoryRecalled, MemoriesSearched, MemoryCleared, SubagentStart, SubagentProgress,
                   SubagentEnd, PlanningStart, PlanningEnd, StepStart, StepEnd, GoalExtracted, GoalProgress,
                   GoalAchieved, ContextCompacted, PersistenceFailed, BtwAnswer>;

  AgentEvent() = default;
  template <class K>
  requires AlternativeOf<K, Kind> AgentEvent(K&& k) : kind(std::forward<K>(k)) {}

  // The kind's tag value ("agent_start" ... "btw_answer").
  std::string_view type() const;

  // True for agent_end and error of this run's own, not a relayed child's.
  bool ends_run() const {
    return !origin && (std::holds_alternative<AgentEnd>(kind) || std::holds_alternative<Error>(kind));
  }

  // The kind's alternative, or nullptr when the event is another kind.
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }

  Kind kind;
  // The id of the delegated child run ("subagent-task-…") this event was
  // relayed from; absent for the run's own events. Written last, as "origin".
  std::optional<std::string> origin;
};

void to_json(json::Ordered& j, const AgentEvent& e);

}  // namespace qavo::protocol
