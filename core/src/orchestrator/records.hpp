#pragma once
// The records that cross the orchestrator's boundary: what a subagent runs
// (SubAgentConfig, and AgentSlot for teams), the orchestrator's settings, a
// subagent's state, activity and listing record, the control signals a host
// sends and the events it receives. Events, signals and states are written
// as generic JSON values, so every object lists its keys in ascending byte
// order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/response.hpp"
#include "planning/plan.hpp"
#include "platform/json/value.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/session_lane.hpp"
#include "session_lane_queue/queue_config.hpp"
#include "team/team_task.hpp"

namespace qavo::orchestrator {

// "." : the workspace of a subagent that names none.
std::string default_workspace();

struct OrchestratorConfig {
  std::string name = "agent";                 // read by nothing
  std::size_t event_buffer = 1000;            // the event broadcast's capacity, above 0
  std::size_t control_buffer = 100;           // each control channel's capacity, above 0
  std::size_t max_concurrent_subagents = 50;  // active subagents a spawn may find
};

// A team member's role: the team's own (team::to_text, team::role_from_text).
using team::TeamRole;

// What one subagent runs. The with_ builders replace the whole field.
struct SubAgentConfig {
  std::string agent_type;
  std::string description;
  std::string prompt;
  bool permissive = false;  // relaxes "ask" to allow, never a deny
  std::vector<std::string> permissive_deny;
  std::optional<std::uint64_t> max_steps;
  std::optional<std::uint64_t> timeout_ms;  // carried and reported only
  std::optional<std::string> parent_id;
  json::Value metadata;  // null
  std::string workspace = default_workspace();
  std::vector<std::string> agent_dirs;
  std::vector<std::string> skill_dirs;
  std::optional<session_lane_queue::SessionQueueConfig> lane_config;

  static SubAgentConfig make(std::string agent_type, std::string prompt);
  SubAgentConfig with_agent_dirs(std::vector<std::string> dirs) &&;
  SubAgentConfig with_skill_dirs(std::vector<std::string> dirs) &&;
  SubAgentConfig with_permissive_deny(std::vector<std::string> rules) &&;
  SubAgentConfig with_lane_config(session_lane_queue::SessionQueueConfig config) &&;
};

// The one declaration of a standalone subagent or a team member: the
// configuration's fields and an optional role.
struct AgentSlot {
  SubAgentConfig config;
  std::optional<TeamRole> role;

  static AgentSlot make(std::string agent_type, std::string prompt);
};

json::Value to_value(const SubAgentConfig& c);

// A subagent's state; the first three kinds are active.
struct SubAgentState {
  struct Initializing {};
  struct Running {};
  struct Paused {};
  struct Completed {
    bool success = false;
    std::string output;
  };
  struct Cancelled {};
  struct Error {
    std::string message;
  };
  using Kind = std::variant<Initializing, Running, Paused, Completed, Cancelled, Error>;
  Kind kind;

  bool is_active() const;
  // "Running", "Completed { success: true, output: \"done\" }", ...
  std::string text() const;
};

json::Value to_value(const SubAgentState& s);

// What a subagent is doing right now.
struct SubAgentActivity {
  struct Idle {};
  struct CallingTool {
    std::string tool_name;
    json::Value args;
  };
  struct RequestingLlm {
    std::uint64_t message_count = 0;
  };
  struct WaitingForControl {
    std::string reason;
  };
  using Kind = std::variant<Idle, CallingTool, RequestingLlm, WaitingForControl>;
  Kind kind;

  // "idle", "calling_tool", "requesting_llm", "waiting_for_control".
  std::string_view type() const;
};

// The listing record of one subagent, made by the orchestrator's queries.
struct SubAgentInfo {
  std::string id;
  std::string agent_type;
  std::string description;
  std::string state;  // SubAgentState::text()
  std::optional<std::string> parent_id;
  std::uint64_t created_at = 0;  // ms since the epoch: the handle was made
  std::uint64_t updated_at = 0;  // ms since the epoch: this record was made
  std::optional<SubAgentActivity> current_activity;
};

// A command to a running subagent.
struct ControlSignal {
  struct Pause {};
  struct Resume {};
  struct Cancel {};
  struct AdjustParams {
    std::optional<std::uint64_t> max_steps;
    std::optional<std::uint64_t> timeout_ms;
  };
  struct InjectPrompt {
    std::string prompt;
  };
  using Kind = std::variant<Pause, Resume, Cancel, AdjustParams, InjectPrompt>;
  Kind kind;
};

json::Value to_value(const ControlSignal& s);

// A notification about one subagent; every kind names it by `id`.
struct OrchestratorEvent {
  struct Started {
    std::string agent_type;
    std::string description;
    std::optional<std::string> parent_id;
    SubAgentConfig config;
  };
  struct Completed {
    bool success = false;
    std::string output;
    std::uint64_t duration_ms = 0;
    std::optional<llm::TokenUsage> token_usage;
  };
  struct StateChanged {
    SubAgentState old_state;
    SubAgentState new_state;
  };
  struct Progress {
    std::uint64_t step = 0;
    std::uint64_t total_steps = 0;
    std::string message;
  };
  // A child run's event passed on. Its own "id" (a tool call's) is written
  // under "tool_id", so that "id" always names the subagent.
  struct Internal {
    protocol::AgentEvent event;
  };
  struct PlanningStarted {
    std::string goal;
  };
  struct PlanningCompleted {
    planning::ExecutionPlan plan;
  };
  struct ToolStarted {
    std::string tool_id;
    std::string tool_name;
    json::Value args;
  };
  struct ToolCompleted {
    std::string tool_id;
    std::string tool_name;
    std::string result;
    std::int32_t exit_code = 0;
    std::uint64_t duration_ms = 0;
  };
  struct SignalReceived {
    ControlSignal signal;
  };
  struct SignalApplied {
    ControlSignal signal;
    bool success = false;
    std::optional<std::string> error;
  };
  struct ExternalTaskPending {
    std::string task_id;
    protocol::SessionLane lane = protocol::SessionLane::Control;
    std::string command_type;
    json::Value payload;
    std::uint64_t timeout_ms = 0;
  };
  struct ExternalTaskCompleted {
    std::string task_id;
    bool success = false;
  };
  using Kind = std::variant<Started, Completed, StateChanged, Progress, Internal, PlanningStarted,
                            PlanningCompleted, ToolStarted, ToolCompleted, SignalReceived, SignalApplied,
                            ExternalTaskPending, ExternalTaskCompleted>;

  std::string id;
  Kind kind;

  // The "event_type" tag of the kind.
  std::string_view type() const;
};

json::Value to_value(const OrchestratorEvent& e);

}  // namespace qavo::orchestrator
