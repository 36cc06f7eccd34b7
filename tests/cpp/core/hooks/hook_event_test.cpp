// Hook events as JSON: one event of each kind against hand-written golden
// lines (kind order), and the accessors the hook matchers use.
#include "hooks/hook_event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/write.hpp"

#include "support/golden.hpp"

namespace qavo::hooks {
namespace {

// The directory comes from a macro and is used as a path prefix, so callers pass just the file
// name.
std::vector<std::string> golden_lines(const std::string& name) {
  return testing::golden_lines(std::string(QAVO_HOOKS_GOLDEN_DIR) + "/" + name);
}

// One event of each kind, in kind order.
std::vector<HookEvent> one_of_each_kind() {
  // The order is part of the data: position i must be the kind with enum value i and also line i
  // of the golden file, and the accessor table below relies on it too. The odd values are there
  // for the writer: quotes, backslashes, a tab, a control byte, UTF-8 text, absent optionals,
  // empty lists and the largest 64-bit number.
  return {
      PreToolUseEvent{"sess-1",
                      "bash",
                      json::Value{{"timeout", 5000}, {"command", "ls -la"}},
                      "/work/proj caf\xC3\xA9",
                      {"read => ok", "bash => error"}},
      PostToolUseEvent{"sess-1", "read", json::Value{{"file_path", "src/main.rs"}},
                       ToolResultData{false, "line\tone\n\x01", 1, 12}},
      GenerateStartEvent{"sess-1", "Fix the \"bug\" in C:\\src", std::nullopt, "", "", {"read", "bash"}},
      GenerateEndEvent{"sess-1",
                       "Fix it",
                       "Reading.",
                       {ToolCallInfo{"read", json::Value{{"file_path", "a.rs"}}}},
                       TokenUsageInfo{120, 30, 150},
                       840},
      SessionStartEvent{"sess-1", "You are helpful.", "provider-a", "model-a"},
      SessionEndEvent{"sess-1", 4200, 7, 90000},
      SkillLoadEvent{"code-review", {"read", "grep"}, std::nullopt, "Reviews diffs", 1700000000000},
      SkillUnloadEvent{"code-review", {}, std::numeric_limits<std::uint64_t>::max()},
      PrePromptEvent{"", "Explain main.py", "System.", 0},
      PostResponseEvent{"sess-1", "Done.", 3, TokenUsageInfo{2400, 170, 2570}, 5120},
      OnErrorEvent{"sess-1", ErrorType::LlmFailure, "LLM call failed: timeout",
                   json::Value{{"turn", 2}, {"attempt", 3}}},
  };
}

TEST(HookEventJson, OneOfEachKindMatchesGoldenLines) {
  const auto events = one_of_each_kind();
  const auto lines = golden_lines("events.jsonl");
  // Ties the list to the payload variant: a new alternative without a sample event fails here,
  // before the lines are compared.
  ASSERT_EQ(events.size(), std::variant_size_v<HookEvent::Payload>);
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Stops at the first kind out of place, since the comparisons after it would pair events with
    // the wrong lines.
    ASSERT_EQ(static_cast<std::size_t>(events[i].event_type()), i) << "kinds out of order";
    EXPECT_EQ(json::dump(events[i]), lines[i]) << "kind #" << i << " " << text_form(events[i].event_type());
    // A copy is deep and writes the same.
    const HookEvent copy = events[i];
    EXPECT_EQ(json::dump(copy), lines[i]);
  }
  // The text form is for logs; the JSON carries the name.
  EXPECT_EQ(text_form(HookEventType::OnError), "OnError");
  EXPECT_EQ(text_form(ErrorType::LlmFailure), "LlmFailure");
}

TEST(HookEvent, AccessorsForMatchers) {
  const auto events = one_of_each_kind();
  // An absent tool or skill is nullopt, while a missing session id is an empty string. The views
  // point at string literals, so they stay valid.
  struct Expected {
    std::string_view session_id;
    std::optional<std::string_view> tool;
    std::optional<std::string_view> skill;
  };
  // Same order as one_of_each_kind. The skill events carry no session id, and the pre-prompt
  // sample is built with an empty one; all three read as "".
  const Expected expected[] = {
      {"sess-1", "bash", std::nullopt},       {"sess-1", "read", std::nullopt},
      {"sess-1", std::nullopt, std::nullopt}, {"sess-1", std::nullopt, std::nullopt},
      {"sess-1", std::nullopt, std::nullopt}, {"sess-1", std::nullopt, std::nullopt},
      {"", std::nullopt, "code-review"},      {"", std::nullopt, "code-review"},
      {"", std::nullopt, std::nullopt},       {"sess-1", std::nullopt, std::nullopt},
      {"sess-1", std::nullopt, std::nullopt},
  };
  ASSERT_EQ(std::size(expected), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const HookEvent& e = events[i];
    // Adds the kind's name to failures in this pass, which would otherwise show just the values.
    SCOPED_TRACE(std::string(text_form(e.event_type())));
    EXPECT_EQ(e.session_id(), expected[i].session_id);
    EXPECT_EQ(e.tool_name(), expected[i].tool);
    EXPECT_EQ(e.skill_name(), expected[i].skill);
    // The arguments pointer must be non-null exactly where there is a tool name: the two tool-use
    // events at the front.
    EXPECT_EQ(e.tool_args() != nullptr, expected[i].tool.has_value());
  }
  // The sample was built with timeout first; the comparison does not depend on the order of the
  // keys.
  EXPECT_EQ(*events[0].tool_args(), (json::Value{{"command", "ls -la"}, {"timeout", 5000}}));
}

}  // namespace
}  // namespace qavo::hooks
