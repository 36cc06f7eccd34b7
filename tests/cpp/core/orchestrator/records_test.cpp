// The JSON forms and texts of the orchestrator's records.
#include <gtest/gtest.h>

#include "orchestrator/records.hpp"
#include "platform/json/write.hpp"

namespace qavo::orchestrator {
namespace {

using E = OrchestratorEvent;

std::string dump(const json::Value& v) { return json::dump(v); }

TEST(OrchestratorRecords, ConfigWritesItsElevenKeysInByteOrder) {
  auto c = SubAgentConfig::make("general", "do it");
  // Comparing the whole text pins the key order and the defaults. An unset max_steps, metadata or
  // timeout_ms is written as null, while an unset parent_id or lane_config is left out, which
  // keeps the count at eleven.
  EXPECT_EQ(dump(to_value(c)),
            R"({"agent_dirs":[],"agent_type":"general","description":"","max_steps":null,"metadata":null,)"
            R"("permissive":false,"permissive_deny":[],"prompt":"do it","skill_dirs":[],"timeout_ms":null,)"
            R"("workspace":"."})");
  c.parent_id = "p";
  // The config is moved through the call and assigned back. Even an empty lane config counts as
  // set and is written as an object.
  c = std::move(c).with_lane_config({});
  auto j = to_value(c);
  EXPECT_EQ(j["parent_id"], "p");
  EXPECT_TRUE(j["lane_config"].is_object());
}

TEST(OrchestratorRecords, EventsAndSignals) {
  struct Case {
    E event;
    const char* json;
  };
  // Sets the first parameter and leaves the second empty. Only max_steps then appears in the JSON,
  // and the signal with neither set shrinks to its type alone.
  ControlSignal adjust{ControlSignal::AdjustParams{7, std::nullopt}};
  // States without data are written as a bare string such as "Running", those with data as an
  // object keyed by the state's name. Empty optionals, such as the error of a signal that was
  // applied, leave no key behind.
  const Case cases[] = {
      {{"subagent-1", E::StateChanged{{SubAgentState::Running{}}, {SubAgentState::Completed{true, "done"}}}},
       R"({"event_type":"sub_agent_state_changed","id":"subagent-1","new_state":{"Completed":{"output":"done",)"
       R"("success":true}},"old_state":"Running"})"},
      {{"subagent-1", E::SignalApplied{{ControlSignal::AdjustParams{}}, true, std::nullopt}},
       R"({"event_type":"control_signal_applied","id":"subagent-1","signal":{"type":"adjust_params"},)"
       R"("success":true})"},
      {{"subagent-1", E::SignalApplied{adjust, false, "Cancelled by orchestrator"}},
       R"({"error":"Cancelled by orchestrator","event_type":"control_signal_applied","id":"subagent-1",)"
       R"("signal":{"max_steps":7,"type":"adjust_params"},"success":false})"},
      {{"subagent-2", E::Completed{false, "x", 12, std::nullopt}},
       R"({"duration_ms":12,"event_type":"sub_agent_completed","id":"subagent-2","output":"x","success":false})"},
      // A child's tool event keeps the subagent's id; the call's own id moves aside.
      {{"subagent-3", E::Internal{protocol::AgentEvent::ToolOutputDelta{"call-9", "bash", "out"}}},
       R"({"delta":"out","event_type":"sub_agent_internal_event","id":"subagent-3","name":"bash",)"
       R"("tool_id":"call-9","type":"tool_output_delta"})"},
      {{"subagent-3", E::Internal{protocol::AgentEvent::TextDelta{"hi"}}},
       R"({"event_type":"sub_agent_internal_event","id":"subagent-3","text":"hi","type":"text_delta"})"},
      {{"subagent-4",
        E::ExternalTaskPending{"t1", protocol::SessionLane::Query, "read", json::Value::object(), 5}},
       R"({"command_type":"read","event_type":"external_task_pending","id":"subagent-4","lane":"Query",)"
       R"("payload":{},"task_id":"t1","timeout_ms":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(to_value(c.event)), c.json) << c.event.type();

  // Checked by key instead of by full text: the missing parent is omitted, and the whole config is
  // nested in the event.
  auto started =
      to_value(E{"subagent-1", E::Started{"general", "", std::nullopt, SubAgentConfig::make("g", "p")}});
  EXPECT_FALSE(started.contains("parent_id"));
  EXPECT_TRUE(started["config"].is_object());
}

TEST(OrchestratorRecords, StateTextsEscapeTheirValues) {
  EXPECT_EQ((SubAgentState{SubAgentState::Paused{}}.text()), "Paused");
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces. In the expected raw string the quote and the newline stand as backslash escapes, so
  // the text stays on one line.
  EXPECT_EQ((SubAgentState{SubAgentState::Completed{true, "say \"hi\"\nbye"}}.text()),
            R"(Completed { success: true, output: "say \"hi\"\nbye" })");
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold only "a".
  EXPECT_EQ((SubAgentState{SubAgentState::Error{std::string("a\0b", 3)}}.text()),
            R"(Error { message: "a\0b" })");
  EXPECT_TRUE((SubAgentState{SubAgentState::Initializing{}}.is_active()));
  EXPECT_FALSE((SubAgentState{SubAgentState::Cancelled{}}.is_active()));
}

TEST(OrchestratorRecords, RoleNamesAreExact) {
  EXPECT_EQ(team::role_from_text("lead"), TeamRole::Lead);
  EXPECT_EQ(team::role_from_text("reviewer"), TeamRole::Reviewer);
  // Matching is case-sensitive, and an unknown name gives no role instead of a default one.
  EXPECT_EQ(team::role_from_text("Lead"), std::nullopt);
}

}  // namespace
}  // namespace qavo::orchestrator
