// Agent events as JSON: one event of each kind against hand-written golden
// lines (declaration order), the byte-ordered form merged into an
// orchestrator event, the absent-value and float rules, and the lane record
// that "external_task_pending" carries.
#include "protocol/agent_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/golden.hpp"

namespace qavo::protocol {
namespace {

using E = AgentEvent;
using llm::TokenUsage;
using planning::Task;
using planning::TaskPriority;
using planning::TaskStatus;

std::vector<std::string> golden_lines(const std::string& name) {
  return testing::golden_lines(std::string(QAVO_PROTOCOL_GOLDEN_DIR) + "/" + name);
}

// Derives the total, so run_usage(2400, 170) carries 2570. The two cache counts stay absent here;
// the TurnEnd sample spells out its usage to have them present, one of them as 0.
TokenUsage run_usage(std::uint64_t p, std::uint64_t c) {
  return TokenUsage{p, c, p + c, std::nullopt, std::nullopt};
}

// One event of each kind, in declaration order.
std::vector<AgentEvent> one_of_each_kind() {
  // The first task has a tool name and no dependencies; the second has no tool and depends on
  // step-1. One plan thus covers both forms of each field.
  const planning::ExecutionPlan plan{
      "Add a CLI flag",
      {Task{"step-1", "Read the parser", TaskStatus::Pending, TaskPriority::High, "read", {}, std::nullopt},
       Task{"step-2",
            "Add the flag",
            TaskStatus::Pending,
            TaskPriority::Medium,
            std::nullopt,
            {"step-1"},
            std::nullopt}},
      planning::Complexity::Medium,
      {"read", "write"},
      2};
  const planning::AgentGoal goal{
      "Add a CLI flag", {"flag parsed", "help text shown"}, 0.0f, false, 1700000000, std::nullopt};
  // The position in this list matters: entry i must hold the kind with variant index i, and line i
  // of events.jsonl must be its JSON. A new kind goes in at its place of declaration, together
  // with its golden line. In the first text the bytes C3 A9 are the UTF-8 form of é; the period
  // after them ends the hex escape, where a hex digit would have been taken into it.
  return {
      E::AgentStart{"Explain caf\xC3\xA9.py"},
      E::TurnStart{1},
      E::TextDelta{"Looking at \"main.py\"\n"},
      E::ToolStart{"toolu_01", "read"},
      E::ToolInputDelta{"{\"path\": \"ma"},
      E::ToolEnd{"toolu_01", "read", "print('hi')", 0, std::nullopt},
      E::ToolOutputDelta{"toolu_02", "bash", "ok\n"},
      E::TurnEnd{1, TokenUsage{1200, 85, 1285, 1024, 0}},
      E::AgentEnd{"Done.", run_usage(2400, 170), std::nullopt},
      E::Error{"LLM error: rate limited"},
      E::ConfirmationRequired{"toolu_03", "bash", json::Value{{"timeout", 30}, {"command", "rm -rf build"}},
                              30000},
      E::ConfirmationReceived{"toolu_03", false, std::nullopt},
      E::ConfirmationTimeout{"toolu_03", "rejected"},
      E::ExternalTaskPending{"sess-1-7", "sess-1", SessionLane::Execute, "bash",
                             json::Value{{"command", "make"}}, 60000},
      E::ExternalTaskCompleted{"sess-1-7", "sess-1", true},
      E::PermissionDenied{"toolu_04", "write", json::Value{{"path", "/etc/passwd"}},
                          "Denied by rule write(/etc/**)"},
      E::ContextResolving{{"docs", "tickets"}},
      E::ContextResolved{3, 512},
      E::CommandDeadLettered{"cmd-9", "bash", "skill", "timed out", 3},
      E::CommandRetry{"cmd-9", "bash", "skill", 2, 200},
      E::QueueAlert{"warning", "queue_depth", "Query lane has 40 pending commands"},
      E::TaskUpdated{
          "sess-1",
          {Task{"1", "Write tests", TaskStatus::InProgress, TaskPriority::High, "write", {"0"}, "tests pass"},
           Task{"2", "Ship", TaskStatus::Pending, TaskPriority::Medium, std::nullopt, {}, std::nullopt}}},
      E::MemoryStored{"mem-1", "success", 0.7f, {"python", "tests"}},
      E::MemoryRecalled{"mem-1", "Use pytest -x", 0.8f},
      E::MemoriesSearched{std::nullopt, {"tests"}, 2},
      E::MemoryCleared{"short_term", 5},
      E::SubagentStart{"task-1", "subagent-task-1", "sess-1", "explore", "Find the config loader"},
      E::SubagentProgress{"task-1", "subagent-task-1", "running", json::Value{{"tool", "grep"}, {"step", 2}}},
      E::SubagentEnd{"task-1", "subagent-task-1", "explore", "Found it in config.py", true},
      E::PlanningStart{"Add a CLI flag"},
      E::PlanningEnd{plan, 2},
      E::StepStart{"step-1", "Read the parser", 1, 2},
      E::StepEnd{"step-1", TaskStatus::Completed, 1, 2},
      E::GoalExtracted{goal},
      E::GoalProgress{"Add a CLI flag", 0.5f, 1, 2},
      E::GoalAchieved{"Add a CLI flag", 2, -5},
      E::ContextCompacted{"sess-1", 42, 6, 0.85f},
      E::PersistenceFailed{"sess-1", "save", "IO error: No space left on device (os error 28)"},
      E::BtwAnswer{"What does main do?", "It parses flags.", run_usage(300, 20)},
  };
}

TEST(AgentEventJson, OneOfEachKindMatchesGoldenLines) {
  const auto events = one_of_each_kind();
  const auto lines = golden_lines("events.jsonl");
  // The variant's size is known to the compiler, so a kind added without a sample here fails this
  // check.
  ASSERT_EQ(events.size(), std::variant_size_v<AgentEvent::Kind>);
  // The loop uses one index for both lists, so their sizes have to agree before it starts.
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Together with the size check this proves that each kind occurs exactly once. It also stops
    // at the first misplaced sample, since the later ones would be compared with the wrong lines.
    ASSERT_EQ(events[i].kind.index(), i) << "kinds out of declaration order";
    EXPECT_EQ(json::dump(events[i]), lines[i]) << "kind #" << i << " " << events[i].type();
    // A copy writes the same.
    const AgentEvent copy = events[i];
    EXPECT_EQ(json::dump(copy), lines[i]);
  }
}

// The orchestrator's merge: its own "event_type" and "id" first, then every
// key of the event's free-form value; the object keeps byte order.
json::Value merged(const std::string& subagent_id, const AgentEvent& e) {
  json::Value out{{"event_type", "sub_agent_internal_event"}, {"id", subagent_id}};
  // Converted to the free-form value first, because dumping the event directly would keep
  // declaration order. The named variable also keeps the value alive for as long as the loop below
  // walks its items.
  const json::Value fields = json::to_value(e);
  // Assigns by key, so where an event has a key of the same name as one set above, the event's
  // value is the one that remains.
  for (const auto& [key, value] : fields.items()) out[key] = value;
  return out;
}

TEST(AgentEventJson, MergedIntoOrchestratorEventInByteOrder) {
  // Sets three fields and leaves the others untouched. A meta with nothing set is written as {},
  // as the next test shows, so the golden line needs no more than these three.
  llm::LlmResponseMeta meta;
  meta.provider = "test-provider";
  meta.request_model = "model-a";
  meta.duration_ms = 900;
  const planning::ExecutionPlan plan{
      "g",
      {Task{"s1", "c", TaskStatus::Skipped, TaskPriority::Low, std::nullopt, {"s0"}, std::nullopt}},
      planning::Complexity::Simple,
      {},
      1};
  // Covers a flat event, one with nested usage and meta, and one with a nested plan. In the last,
  // "estimated_steps" and "event_type" share their first letter and then s comes before v, so a
  // key of the event lands ahead of the orchestrator's own, although it was inserted later.
  const std::pair<std::string, AgentEvent> cases[] = {
      {"subagent-1", E::TurnStart{2}},
      {"subagent-2", E::AgentEnd{"Done.", run_usage(1, 2), meta}},
      {"subagent-2", E::PlanningEnd{plan, 1}},  // "estimated_steps" sorts before "event_type"
  };
  const auto lines = golden_lines("merged.jsonl");
  // The loop is bounded by the number of lines. A shorter file would leave cases unchecked and a
  // longer one would read past the end of the array.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(json::dump(merged(cases[i].first, cases[i].second)), lines[i]) << cases[i].second.type();

  // Alone, too, the free-form value sorts the keys.
  EXPECT_EQ(json::dump(json::to_value(AgentEvent(E::ToolEnd{"t1", "read", "x", 1, json::Value::object()}))),
            R"({"exit_code":1,"id":"t1","metadata":{},"name":"read","output":"x","type":"tool_end"})");
}

// The other side of each absent-value and float rule, and empty values.
TEST(AgentEventJson, AbsentValuesFloatsAndEmptyValues) {
  // JSON has no number for NaN or infinity, so the cases using these two expect null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A present but empty value is written, not dropped: metadata {} and null stay apart, and an
  // empty reason or query comes out as "". The float 1/3 becomes 0.33333334, the shortest digits
  // that read back as the same float; widened to double first, it would show more digits. The
  // integer limits come out digit for digit, which a detour through double would break, since it
  // cannot hold each integer above 2^53.
  const std::pair<AgentEvent, const char*> cases[] = {
      {E::ToolEnd{"1", "ls", "", 1, json::Value::object()},
       R"({"type":"tool_end","id":"1","name":"ls","output":"","exit_code":1,"metadata":{}})"},
      {E::ToolEnd{"1", "ls", "", -1, json::Value(nullptr)},
       R"({"type":"tool_end","id":"1","name":"ls","output":"","exit_code":-1,"metadata":null})"},
      {E::AgentEnd{"", TokenUsage{}, llm::LlmResponseMeta{}},
       R"({"type":"agent_end","text":"","usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,)"
       R"("cache_read_tokens":null,"cache_write_tokens":null},"meta":{}})"},
      {E::ConfirmationReceived{"t", true, "looks safe"},
       R"({"type":"confirmation_received","tool_id":"t","approved":true,"reason":"looks safe"})"},
      {E::ConfirmationReceived{"t", true, ""},
       R"({"type":"confirmation_received","tool_id":"t","approved":true,"reason":""})"},
      {E::MemoriesSearched{"", {}, 0},
       R"({"type":"memories_searched","query":"","tags":[],"result_count":0})"},
      {E::MemoryStored{"", "", static_cast<float>(nan), {}},
       R"({"type":"memory_stored","memory_id":"","memory_type":"","importance":null,"tags":[]})"},
      {E::MemoryRecalled{"m", "c", -inf},
       R"({"type":"memory_recalled","memory_id":"m","content":"c","relevance":null})"},
      {E::GoalProgress{"g", 1.0f / 3.0f, 1, 3},
       R"({"type":"goal_progress","goal":"g","progress":0.33333334,"completed_steps":1,"total_steps":3})"},
      {E::ContextResolving{}, R"({"type":"context_resolving","providers":[]})"},
      {E::TaskUpdated{}, R"({"type":"task_updated","session_id":"","tasks":[]})"},
      {E::ExternalTaskPending{"", "", SessionLane::Control, "", json::Value(), 0},
       R"({"type":"external_task_pending","task_id":"","session_id":"","lane":"Control","command_type":"",)"
       R"("payload":null,"timeout_ms":0})"},
      {E::CommandRetry{"c", "t", "Execute", std::numeric_limits<std::uint32_t>::max(),
                       std::numeric_limits<std::uint64_t>::max()},
       R"({"type":"command_retry","command_id":"c","command_type":"t","lane":"Execute","attempt":4294967295,)"
       R"("delay_ms":18446744073709551615})"},
      {E::GoalAchieved{"g", 0, std::numeric_limits<std::int64_t>::min()},
       R"({"type":"goal_achieved","goal":"g","total_steps":0,"duration_ms":-9223372036854775808})"},
      {AgentEvent{}, R"({"type":"agent_start","prompt":""})"},
  };
  // The last case is a default-constructed event. A variant starts out with its first alternative,
  // hence agent_start with an empty prompt.
  for (const auto& [event, text] : cases) EXPECT_EQ(json::dump(event), text) << event.type();
}

// A relayed child's event keeps its kind and fields and names the child
// run last; only a run's own agent_end or error ends it.
TEST(AgentEventJson, ARelayedEventNamesItsRunAndEndsNothing) {
  // Has no meta, and the JSON below has no "meta" key, whereas the absent cache counts inside
  // usage are written as null. Whether absence drops the key or writes null thus depends on the
  // field.
  AgentEvent end{E::AgentEnd{"child", TokenUsage{}, std::nullopt}};
  EXPECT_TRUE(end.ends_run());
  // Setting the origin is what marks the event as relayed: the kind stays agent_end, yet ends_run
  // turns false. Without this, a child finishing would look like the end of the parent's run.
  end.origin = "subagent-task-1";
  EXPECT_FALSE(end.ends_run());
  EXPECT_EQ(json::dump(end),
            R"({"type":"agent_end","text":"child","usage":{"prompt_tokens":0,"completion_tokens":0,)"
            R"("total_tokens":0,"cache_read_tokens":null,"cache_write_tokens":null},)"
            R"("origin":"subagent-task-1"})");
  AgentEvent failed{E::Error{"x"}};
  EXPECT_TRUE(failed.ends_run());
  failed.origin = "subagent-task-1";
  EXPECT_FALSE(failed.ends_run());
  // Without an origin the kind decides, and a text delta does not end a run.
  EXPECT_FALSE(AgentEvent{E::TextDelta{"x"}}.ends_run());
}

// Covers a lane in both directions as JSON, its use as a map key, and the choice of a lane from a
// tool name.
TEST(SessionLane, NamesReadingAndToolLanes) {
  // The first entry spells out std::pair so that the list's element type can be deduced; the other
  // braces convert to it. The names include their quotes because a lane is dumped as a JSON
  // string.
  for (auto [lane, name] : {std::pair{SessionLane::Control, "\"Control\""},
                            {SessionLane::Query, "\"Query\""},
                            {SessionLane::Execute, "\"Execute\""},
                            {SessionLane::Generate, "\"Generate\""}}) {
    EXPECT_EQ(json::dump(json::Ordered(lane)), name);
    EXPECT_EQ(json::from_text<SessionLane>(name), lane);
  }
  // A lane is also read from an object with the lane's name as its one key and null as the value.
  EXPECT_EQ(json::from_text<SessionLane>(R"({"Generate":null})"), SessionLane::Generate);
  // Each text fails for a different reason: the name has the wrong case, the object's value is not
  // null, or the JSON is neither a string nor an object. The messages are compared word for word,
  // so the order of the names in the first one counts too.
  const std::pair<const char*, const char*> rejected[] = {
      {R"("control")",
       "unknown variant `control`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
      {R"({"Query":1})", "invalid type: integer `1`, expected unit"},
      {"1", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& [text, error] : rejected) {
    auto r = json::from_text<SessionLane>(text);
    // The error can be read just when parsing failed, so a text accepted by mistake has to stop
    // the test here.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), error) << text;
  }
  // Lane-keyed maps read the names as keys.
  auto timeouts = json::from_text<std::map<SessionLane, std::uint64_t>>(R"({"Query":5,"Execute":7})");
  // The map is dereferenced next, which needs a successful result; on failure the message shows
  // why.
  ASSERT_TRUE(timeouts) << timeouts.error().to_string();
  EXPECT_EQ(*timeouts,
            (std::map<SessionLane, std::uint64_t>{{SessionLane::Query, 5}, {SessionLane::Execute, 7}}));

  for (const char* tool : {"read", "glob", "ls", "grep", "list_files", "search", "web_fetch", "web_search"})
    EXPECT_EQ(protocol::from_tool_name(tool), SessionLane::Query) << tool;
  // Names outside the query set fall back to Execute. The match is exact: "Read" has a different
  // case, "read " a trailing space, and "mcp__fs__read" merely contains the name.
  for (const char* tool : {"write", "bash", "Read", "", "read ", "mcp__fs__read", "Skill"})
    EXPECT_EQ(protocol::from_tool_name(tool), SessionLane::Execute) << tool;
}

}  // namespace
}  // namespace qavo::protocol
