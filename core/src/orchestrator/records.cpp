// JSON forms and texts of the orchestrator's records.
#include "orchestrator/records.hpp"

#include <utility>

#include "platform/base/debug_form.hpp"

namespace qavo::orchestrator {
namespace {

// Merges several lambdas into one visitor for std::visit. The using line brings every call
// operator into one overload set. None of the visitors below has a catch-all, so a new alternative
// in a variant fails to compile until each visitor over it handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Tests presence and not the value: a stored 0 comes out as 0, and only an empty optional becomes
// null.
json::Value optional_number(const std::optional<std::uint64_t>& v) {
  return v ? json::Value(*v) : json::Value();
}

// debug_quote with the NUL character as \0, the form states are shown in.
std::string quoted(const std::string& s) {
  std::string q = debug_quote(s);
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    // The escape is five characters long. When the text itself holds a backslash followed by u{0},
    // quoting doubles the backslash, and the look at the preceding character keeps that text from
    // being taken for a NUL.
    if (q.compare(i, 5, "\\u{0}") == 0 && (i == 0 || q[i - 1] != '\\')) {
      out += "\\0";
      i += 4;
    } else {
      out += q[i];
    }
  }
  return out;
}

}  // namespace

// A relative path, so the directory it names depends on the working directory of the process.
std::string default_workspace() { return "."; }

// Sets only the two required fields; all others keep the defaults of the record.
SubAgentConfig SubAgentConfig::make(std::string agent_type, std::string prompt) {
  SubAgentConfig c;
  c.agent_type = std::move(agent_type);
  c.prompt = std::move(prompt);
  return c;
}

// The with_ setters can be called only on an rvalue, so they chain straight off make, as in
// make(type, prompt).with_agent_dirs(dirs). Each one replaces the earlier value instead of adding
// to it, and moves the whole record out; a named config has to be passed through std::move.
SubAgentConfig SubAgentConfig::with_agent_dirs(std::vector<std::string> dirs) && {
  agent_dirs = std::move(dirs);
  return std::move(*this);
}
SubAgentConfig SubAgentConfig::with_skill_dirs(std::vector<std::string> dirs) && {
  skill_dirs = std::move(dirs);
  return std::move(*this);
}
SubAgentConfig SubAgentConfig::with_permissive_deny(std::vector<std::string> rules) && {
  permissive_deny = std::move(rules);
  return std::move(*this);
}
SubAgentConfig SubAgentConfig::with_lane_config(session_lane_queue::SessionQueueConfig config) && {
  lane_config = std::move(config);
  return std::move(*this);
}

// The role stays unset, which run_team treats as a worker.
AgentSlot AgentSlot::make(std::string agent_type, std::string prompt) {
  return AgentSlot{SubAgentConfig::make(std::move(agent_type), std::move(prompt)), std::nullopt};
}

json::Value to_value(const SubAgentConfig& c) {
  json::Value j = json::Value::object();
  j["agent_type"] = c.agent_type;
  j["description"] = c.description;
  j["prompt"] = c.prompt;
  j["permissive"] = c.permissive;
  j["permissive_deny"] = c.permissive_deny;
  // The two limits are always written, as null when unset, while parent_id and lane_config below
  // are left out entirely when empty. A reader has to accept both forms of absence.
  j["max_steps"] = optional_number(c.max_steps);
  j["timeout_ms"] = optional_number(c.timeout_ms);
  if (c.parent_id) j["parent_id"] = *c.parent_id;
  j["metadata"] = c.metadata;
  j["workspace"] = c.workspace;
  j["agent_dirs"] = c.agent_dirs;
  j["skill_dirs"] = c.skill_dirs;
  if (c.lane_config) j["lane_config"] = json::Value(json::Ordered(*c.lane_config));
  return j;
}

// Paused counts as active because the subagent can still resume; Completed, Cancelled and Error
// are the end states. This is wider than what wait_all waits for, so the two conditions are not
// interchangeable.
bool SubAgentState::is_active() const {
  return std::holds_alternative<Initializing>(kind) || std::holds_alternative<Running>(kind) ||
         std::holds_alternative<Paused>(kind);
}

// The display form, separate from the JSON form below. States without data give their bare name,
// and the free text of the other two goes through quoted. The explicit return types matter:
// std::visit needs the same type from every lambda, and the literals alone would give const char*.
std::string SubAgentState::text() const {
  return std::visit(
      Overloaded{
          [](const Initializing&) -> std::string { return "Initializing"; },
          [](const Running&) -> std::string { return "Running"; },
          [](const Paused&) -> std::string { return "Paused"; },
          [](const Completed& c) -> std::string {
            return std::string("Completed { success: ") + (c.success ? "true" : "false") +
                   ", output: " + quoted(c.output) + " }";
          },
          [](const Cancelled&) -> std::string { return "Cancelled"; },
          [](const Error& e) -> std::string { return "Error { message: " + quoted(e.message) + " }"; },
      },
      kind);
}

// A state without data is a plain string, and one with data is an object whose single key is the
// state's name: "Paused", but {"Completed": {"success": true, "output": "ok"}}. Readers must check
// for a string before looking up a key.
json::Value to_value(const SubAgentState& s) {
  return std::visit(Overloaded{
                        [](const SubAgentState::Initializing&) { return json::Value("Initializing"); },
                        [](const SubAgentState::Running&) { return json::Value("Running"); },
                        [](const SubAgentState::Paused&) { return json::Value("Paused"); },
                        [](const SubAgentState::Completed& c) {
                          return json::Value{{"Completed", {{"success", c.success}, {"output", c.output}}}};
                        },
                        [](const SubAgentState::Cancelled&) { return json::Value("Cancelled"); },
                        [](const SubAgentState::Error& e) {
                          return json::Value{{"Error", {{"message", e.message}}}};
                        },
                    },
                    s.kind);
}

// Gives only the tag; the data an activity carries is not part of it. The views point at string
// literals, so they stay valid after the activity is gone.
std::string_view SubAgentActivity::type() const {
  return std::visit(Overloaded{
                        [](const Idle&) { return std::string_view("idle"); },
                        [](const CallingTool&) { return std::string_view("calling_tool"); },
                        [](const RequestingLlm&) { return std::string_view("requesting_llm"); },
                        [](const WaitingForControl&) { return std::string_view("waiting_for_control"); },
                    },
                    kind);
}

// Unlike states, every signal is an object with its tag under "type", including those without
// data.
json::Value to_value(const ControlSignal& s) {
  return std::visit(Overloaded{
                        [](const ControlSignal::Pause&) {
                          return json::Value{{"type", "pause"}};
                        },
                        [](const ControlSignal::Resume&) {
                          return json::Value{{"type", "resume"}};
                        },
                        [](const ControlSignal::Cancel&) {
                          return json::Value{{"type", "cancel"}};
                        },
                        [](const ControlSignal::AdjustParams& a) {
                          json::Value j{{"type", "adjust_params"}};
                          // Only the parameters that are set appear: max_steps 5 with no timeout
                          // gives {"type": "adjust_params", "max_steps": 5}, and a signal with
                          // neither carries just its type.
                          if (a.max_steps) j["max_steps"] = *a.max_steps;
                          if (a.timeout_ms) j["timeout_ms"] = *a.timeout_ms;
                          return j;
                        },
                        [](const ControlSignal::InjectPrompt& p) {
                          return json::Value{{"type", "inject_prompt"}, {"prompt", p.prompt}};
                        },
                    },
                    s.kind);
}

// The wire names can't be derived from the alternatives' names: the first five carry the
// sub_agent_ prefix and the rest do not. to_value writes this string as event_type, so changing
// one changes the JSON that consumers match on.
std::string_view OrchestratorEvent::type() const {
  return std::visit(
      Overloaded{
          [](const Started&) { return std::string_view("sub_agent_started"); },
          [](const Completed&) { return std::string_view("sub_agent_completed"); },
          [](const StateChanged&) { return std::string_view("sub_agent_state_changed"); },
          [](const Progress&) { return std::string_view("sub_agent_progress"); },
          [](const Internal&) { return std::string_view("sub_agent_internal_event"); },
          [](const PlanningStarted&) { return std::string_view("planning_started"); },
          [](const PlanningCompleted&) { return std::string_view("planning_completed"); },
          [](const ToolStarted&) { return std::string_view("tool_execution_started"); },
          [](const ToolCompleted&) { return std::string_view("tool_execution_completed"); },
          [](const SignalReceived&) { return std::string_view("control_signal_received"); },
          [](const SignalApplied&) { return std::string_view("control_signal_applied"); },
          [](const ExternalTaskPending&) { return std::string_view("external_task_pending"); },
          [](const ExternalTaskCompleted&) { return std::string_view("external_task_completed"); },
      },
      kind);
}

// Builds one flat object: the visitor adds the fields of the event's own kind, then the tag and
// subagent id common to all kinds are written over them.
json::Value to_value(const OrchestratorEvent& e) {
  json::Value j = json::Value::object();
  using E = OrchestratorEvent;
  std::visit(Overloaded{
                 [&](const E::Started& s) {
                   j["agent_type"] = s.agent_type;
                   j["description"] = s.description;
                   if (s.parent_id) j["parent_id"] = *s.parent_id;
                   // The whole configuration is nested under its own key, so its agent_type and
                   // description appear here a second time.
                   j["config"] = to_value(s.config);
                 },
                 [&](const E::Completed& c) {
                   j["success"] = c.success;
                   j["output"] = c.output;
                   j["duration_ms"] = c.duration_ms;
                   if (c.token_usage) j["token_usage"] = json::Value(json::Ordered(*c.token_usage));
                 },
                 [&](const E::StateChanged& s) {
                   j["old_state"] = to_value(s.old_state);
                   j["new_state"] = to_value(s.new_state);
                 },
                 [&](const E::Progress& p) {
                   j["step"] = p.step;
                   j["total_steps"] = p.total_steps;
                   j["message"] = p.message;
                 },
                 [&](const E::Internal& i) {
                   json::Value inner = json::Value(json::Ordered(i.event));
                   // The wrapped event's fields are lifted to the top level instead of being
                   // nested. Moving the values out empties only the local JSON copy; the event
                   // itself is const and stays intact for its other readers.
                   for (auto& [key, value] : inner.items()) {
                     // The tool call's own id moves aside: "id" names the subagent.
                     j[key == "id" ? "tool_id" : key] = std::move(value);
                   }
                 },
                 [&](const E::PlanningStarted& p) { j["goal"] = p.goal; },
                 [&](const E::PlanningCompleted& p) { j["plan"] = json::Value(json::Ordered(p.plan)); },
                 [&](const E::ToolStarted& t) {
                   j["tool_id"] = t.tool_id;
                   j["tool_name"] = t.tool_name;
                   j["args"] = t.args;
                 },
                 [&](const E::ToolCompleted& t) {
                   j["tool_id"] = t.tool_id;
                   j["tool_name"] = t.tool_name;
                   j["result"] = t.result;
                   j["exit_code"] = t.exit_code;
                   j["duration_ms"] = t.duration_ms;
                 },
                 [&](const E::SignalReceived& s) { j["signal"] = to_value(s.signal); },
                 [&](const E::SignalApplied& s) {
                   j["signal"] = to_value(s.signal);
                   j["success"] = s.success;
                   // The key is present only when an error was recorded; success is written either
                   // way.
                   if (s.error) j["error"] = *s.error;
                 },
                 [&](const E::ExternalTaskPending& t) {
                   j["task_id"] = t.task_id;
                   j["lane"] = std::string(json::enum_name(t.lane));
                   j["command_type"] = t.command_type;
                   j["payload"] = t.payload;
                   j["timeout_ms"] = t.timeout_ms;
                 },
                 [&](const E::ExternalTaskCompleted& t) {
                   j["task_id"] = t.task_id;
                   j["success"] = t.success;
                 },
             },
             e.kind);
  // These two come last on purpose: an internal event can bring arbitrary keys, and a later
  // assignment wins. An inner "id" of "t1" has already moved to tool_id, so "id" here is always
  // the subagent's.
  j["event_type"] = std::string(e.type());
  j["id"] = e.id;
  return j;
}

}  // namespace qavo::orchestrator
