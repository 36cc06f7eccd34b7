/*
 * Turns an agent event into a JSON object. The variant's index selects the tag from a table, and
 * std::visit selects the fields overload that writes the keys of the kind held. The table depends
 * on the order of the variant's alternatives, while the overloads are matched by type and could
 * stand in any order. A new kind therefore needs an alternative, a tag at the same position and an
 * overload.
 */
#include "protocol/agent_event.hpp"

#include <array>

#include "platform/json/write.hpp"

namespace qavo::protocol {

namespace {

using E = AgentEvent;
using W = json::ObjectWriter;

// Tag values in the order of the kinds.
constexpr std::array<std::string_view, 39> kTags = {
    "agent_start",
    "turn_start",
    "text_delta",
    "tool_start",
    "tool_input_delta",
    "tool_end",
    "tool_output_delta",
    "turn_end",
    "agent_end",
    "error",
    "confirmation_required",
    "confirmation_received",
    "confirmation_timeout",
    "external_task_pending",
    "external_task_completed",
    "permission_denied",
    "context_resolving",
    "context_resolved",
    "command_dead_lettered",
    "command_retry",
    "queue_alert",
    "task_updated",
    "memory_stored",
    "memory_recalled",
    "memories_searched",
    "memory_cleared",
    "subagent_start",
    "subagent_progress",
    "subagent_end",
    "planning_start",
    "planning_end",
    "step_start",
    "step_end",
    "goal_extracted",
    "goal_progress",
    "goal_achieved",
    "context_compacted",
    "persistence_failed",
    "btw_answer",
};
// Compares sizes only. Two swapped tags still compile and mislabel both kinds, and raising the
// array's count without adding a tag leaves an empty last entry that also passes.
static_assert(kTags.size() == std::variant_size_v<AgentEvent::Kind>, "one tag per kind");

// Each kind's fields in declaration order, after the "type" key.
void fields(W& w, const E::AgentStart& e) { w.field("prompt", e.prompt); }
void fields(W& w, const E::TurnStart& e) { w.field("turn", e.turn); }
void fields(W& w, const E::TextDelta& e) { w.field("text", e.text); }
// Each field call returns the writer, so calls chain, and the order of the chain is the order in
// which the keys are added. Reordering a chain changes the written event.
void fields(W& w, const E::ToolStart& e) { w.field("id", e.id).field("name", e.name); }
void fields(W& w, const E::ToolInputDelta& e) { w.field("delta", e.delta); }
// An exit code is written for failures and successes alike; only metadata goes through
// field_if_present, so its key may be missing.
void fields(W& w, const E::ToolEnd& e) {
  w.field("id", e.id)
      .field("name", e.name)
      .field("output", e.output)
      .field("exit_code", e.exit_code)
      .field_if_present("metadata", e.metadata);
}
void fields(W& w, const E::ToolOutputDelta& e) {
  w.field("id", e.id).field("name", e.name).field("delta", e.delta);
}
void fields(W& w, const E::TurnEnd& e) { w.field("turn", e.turn).field("usage", e.usage); }
void fields(W& w, const E::AgentEnd& e) {
  w.field("text", e.text).field("usage", e.usage).field_if_present("meta", e.meta);
}
void fields(W& w, const E::Error& e) { w.field("message", e.message); }
void fields(W& w, const E::ConfirmationRequired& e) {
  w.field("tool_id", e.tool_id)
      .field("tool_name", e.tool_name)
      .field("args", e.args)
      .field("timeout_ms", e.timeout_ms);
}
// The reason uses field rather than field_if_present, so its key stays even when no reason was
// given.
void fields(W& w, const E::ConfirmationReceived& e) {
  w.field("tool_id", e.tool_id).field("approved", e.approved).field("reason", e.reason);
}
void fields(W& w, const E::ConfirmationTimeout& e) {
  w.field("tool_id", e.tool_id).field("action_taken", e.action_taken);
}
// The lane is a SessionLane value here, so its written form comes from that type's JSON
// conversion. The dead-letter and retry events below carry a string that is written as it stands.
void fields(W& w, const E::ExternalTaskPending& e) {
  w.field("task_id", e.task_id)
      .field("session_id", e.session_id)
      .field("lane", e.lane)
      .field("command_type", e.command_type)
      .field("payload", e.payload)
      .field("timeout_ms", e.timeout_ms);
}
void fields(W& w, const E::ExternalTaskCompleted& e) {
  w.field("task_id", e.task_id).field("session_id", e.session_id).field("success", e.success);
}
void fields(W& w, const E::PermissionDenied& e) {
  w.field("tool_id", e.tool_id)
      .field("tool_name", e.tool_name)
      .field("args", e.args)
      .field("reason", e.reason);
}
void fields(W& w, const E::ContextResolving& e) { w.field("providers", e.providers); }
void fields(W& w, const E::ContextResolved& e) {
  w.field("total_items", e.total_items).field("total_tokens", e.total_tokens);
}
void fields(W& w, const E::CommandDeadLettered& e) {
  w.field("command_id", e.command_id)
      .field("command_type", e.command_type)
      .field("lane", e.lane)
      .field("error", e.error)
      .field("attempts", e.attempts);
}
// Carries the number of a single attempt under "attempt", whereas the dead-letter event uses
// "attempts"; listeners must read the two keys separately.
void fields(W& w, const E::CommandRetry& e) {
  w.field("command_id", e.command_id)
      .field("command_type", e.command_type)
      .field("lane", e.lane)
      .field("attempt", e.attempt)
      .field("delay_ms", e.delay_ms);
}
void fields(W& w, const E::QueueAlert& e) {
  w.field("level", e.level).field("alert_type", e.alert_type).field("message", e.message);
}
void fields(W& w, const E::TaskUpdated& e) { w.field("session_id", e.session_id).field("tasks", e.tasks); }
void fields(W& w, const E::MemoryStored& e) {
  w.field("memory_id", e.memory_id)
      .field("memory_type", e.memory_type)
      .field("importance", e.importance)
      .field("tags", e.tags);
}
void fields(W& w, const E::MemoryRecalled& e) {
  w.field("memory_id", e.memory_id).field("content", e.content).field("relevance", e.relevance);
}
void fields(W& w, const E::MemoriesSearched& e) {
  w.field("query", e.query).field("tags", e.tags).field("result_count", e.result_count);
}
void fields(W& w, const E::MemoryCleared& e) { w.field("tier", e.tier).field("count", e.count); }
void fields(W& w, const E::SubagentStart& e) {
  w.field("task_id", e.task_id)
      .field("session_id", e.session_id)
      .field("parent_session_id", e.parent_session_id)
      .field("agent", e.agent)
      .field("description", e.description);
}
// Unlike the metadata of ToolEnd, this one is a plain value and not an optional, so the key is
// written each time.
void fields(W& w, const E::SubagentProgress& e) {
  w.field("task_id", e.task_id)
      .field("session_id", e.session_id)
      .field("status", e.status)
      .field("metadata", e.metadata);
}
// The parent session is not repeated here; a listener that needs it has to remember it from the
// start event and match on task_id or session_id.
void fields(W& w, const E::SubagentEnd& e) {
  w.field("task_id", e.task_id)
      .field("session_id", e.session_id)
      .field("agent", e.agent)
      .field("output", e.output)
      .field("success", e.success);
}
void fields(W& w, const E::PlanningStart& e) { w.field("prompt", e.prompt); }
// The estimate is a field of its own and is written as stored, without being compared with the
// steps in the plan.
void fields(W& w, const E::PlanningEnd& e) {
  w.field("plan", e.plan).field("estimated_steps", e.estimated_steps);
}
void fields(W& w, const E::StepStart& e) {
  w.field("step_id", e.step_id)
      .field("description", e.description)
      .field("step_number", e.step_number)
      .field("total_steps", e.total_steps);
}
void fields(W& w, const E::StepEnd& e) {
  w.field("step_id", e.step_id)
      .field("status", e.status)
      .field("step_number", e.step_number)
      .field("total_steps", e.total_steps);
}
void fields(W& w, const E::GoalExtracted& e) { w.field("goal", e.goal); }
// Progress is the one float passed through json::shortest_double first. Importance, relevance and
// percent_before go straight to field, where widening shows: 0.1f as a double is about
// 0.10000000149.
void fields(W& w, const E::GoalProgress& e) {
  w.field("goal", e.goal)
      .field("progress", json::shortest_double(e.progress))
      .field("completed_steps", e.completed_steps)
      .field("total_steps", e.total_steps);
}
// The duration is signed, unlike the timeouts and delays of other kinds, so a negative value would
// be written as such.
void fields(W& w, const E::GoalAchieved& e) {
  w.field("goal", e.goal).field("total_steps", e.total_steps).field("duration_ms", e.duration_ms);
}
void fields(W& w, const E::ContextCompacted& e) {
  w.field("session_id", e.session_id)
      .field("before_messages", e.before_messages)
      .field("after_messages", e.after_messages)
      .field("percent_before", e.percent_before);
}
void fields(W& w, const E::PersistenceFailed& e) {
  w.field("session_id", e.session_id).field("operation", e.operation).field("error", e.error);
}
void fields(W& w, const E::BtwAnswer& e) {
  w.field("question", e.question).field("answer", e.answer).field("usage", e.usage);
}

}  // namespace

// A TurnStart has index 1 and gives "turn_start". The kind must hold a value, since a valueless
// variant has no index in the table. The view points to a string literal and so outlives the
// event.
std::string_view AgentEvent::type() const { return kTags[kind.index()]; }

// The order of the three steps puts the type first and the origin last. TurnStart with turn 2
// gives {"type":"turn_start","turn":2}, and a relayed one has "origin" after the turn. A kind
// without a fields overload fails to compile at the visit.
void to_json(json::Ordered& j, const AgentEvent& e) {
  W w(j);
  w.field("type", e.type());
  std::visit([&](const auto& k) { fields(w, k); }, e.kind);
  w.field_if_present("origin", e.origin);
}

}  // namespace qavo::protocol
