#pragma once
// LlmPlanner: three one-shot questions to the model about a task (its plan
// of steps, its goal with success criteria, whether a goal was reached),
// each with a model-free fallback that always answers. The planner never
// picks between an answer and its fallback: its caller falls back when a
// question fails. It holds no state; the client is borrowed for one call.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.hpp"
#include "planning/plan.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/task.hpp"

namespace qavo::planning {

// The verdict of an achievement check; progress lies in [0, 1].
struct AchievementResponse {
  bool achieved = false;
  float progress = 0.0f;
  std::vector<std::string> remaining_criteria;

  friend bool operator==(const AchievementResponse&, const AchievementResponse&) = default;
};

class LlmPlanner {
 public:
  LlmPlanner() = delete;

  // The system prompts, sent exactly as written.
  static const std::string_view kPlanningPrompt;
  static const std::string_view kGoalPrompt;
  static const std::string_view kEvaluationPrompt;
  // Fallback plan step counts by complexity, Simple to VeryComplex.
  static constexpr std::size_t kFallbackSteps[4] = {2, 4, 7, 10};

  // One model call each, with the task (or the achievement question) as the
  // only user message and no tools. Fail with "LLM call failed during ..."
  // over the client's error, or with the reader's error of the reply.
  static rt::Task<Expected<ExecutionPlan>> create_plan(std::shared_ptr<llm::LlmClient> client,
                                                       std::string task);
  static rt::Task<Expected<AgentGoal>> extract_goal(std::shared_ptr<llm::LlmClient> client, std::string task);
  static rt::Task<Expected<AchievementResponse>> check_achievement(std::shared_ptr<llm::LlmClient> client,
                                                                   AgentGoal goal, std::string state);

  // The user text of the achievement question.
  static std::string achievement_question(const AgentGoal& goal, std::string_view state);
  // The reply trimmed, then cut from its first "{" to its last "}" when
  // both exist in that order; otherwise the whole trimmed text.
  static std::string_view extract_json(std::string_view text);
  // Reply readers: "Failed to parse plan|goal|achievement JSON from LLM
  // response" over the JSON reader's error.
  static Expected<ExecutionPlan> parse_plan_response(std::string_view text);
  static Expected<AgentGoal> parse_goal_response(std::string_view text);
  // The progress clamped to [0, 1].
  static Expected<AchievementResponse> parse_achievement_response(std::string_view text);

  // Complexity by the task's length in bytes (under 50, 150, 300, or more)
  // and that many independent steps "step-{n}".
  static ExecutionPlan fallback_plan(std::string_view task);
  // The task as the goal, with two generic criteria.
  static AgentGoal fallback_goal(std::string_view task);
  // Achieved when the state says "complete", "done" or "finished" (any
  // case) and says none of "incomplete", "not done", "unfinished", "not
  // yet", "not complete", "not finished"; otherwise the goal's own progress
  // and all of its criteria as remaining.
  static AchievementResponse fallback_check_achievement(const AgentGoal& goal, std::string_view state);
};

}  // namespace qavo::planning
