// libFuzzer harness of the planner's reading of a model's reply: the JSON
// cut from the reply, then read as a plan, a goal and an achievement. The
// promises:
// - the cut lies inside the reply and is the trimmed reply, or runs from a
//   "{" to a "}";
// - a reply that does not read fails with the reader's message under the
//   planner's own;
// - an achievement's progress lies in [0, 1].
#include <cstdint>
#include <string_view>

#include "planning/llm_planner.hpp"
#include "tests/fuzz/broken.hpp"

namespace {

template <class... Detail>
[[noreturn]] void broken(const char* promise, Detail... detail) {
  qavo::fuzz::broken("fuzz_plan_json", promise, detail...);
}

using qavo::planning::LlmPlanner;

template <class T>
void check_failure(const qavo::Expected<T>& read, std::string_view what, std::string_view input) {
  if (read) return;
  const std::string text = read.error().to_string();
  if (text.find(what) == std::string::npos) broken("a failure names what failed to read", text);
  (void)input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view cut = LlmPlanner::extract_json(input);
  if (!cut.empty() && (cut.data() < input.data() || cut.data() + cut.size() > input.data() + size))
    broken("the cut lies inside the reply", input);
  const auto open = input.find('{');
  const auto close = input.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open &&
      cut != input.substr(open, close - open + 1))
    broken("the cut runs from the first brace to the last", input);
  check_failure(LlmPlanner::parse_plan_response(input), "Failed to parse plan JSON from LLM response", input);
  check_failure(LlmPlanner::parse_goal_response(input), "Failed to parse goal JSON from LLM response", input);
  auto achievement = LlmPlanner::parse_achievement_response(input);
  check_failure(achievement, "Failed to parse achievement JSON from LLM response", input);
  if (achievement && !(achievement->progress >= 0.0f && achievement->progress <= 1.0f))
    broken("progress lies in [0, 1]", input);
  return 0;
}
