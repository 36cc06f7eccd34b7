/*
 * Turns a task into a plan, a goal or a verdict with one model call each, and builds plainer
 * answers from the text alone for when that fails. A question goes through ask, which sends a
 * system prompt and a single user message; read_reply then cuts the JSON object out of the reply
 * and reads it into a record, whose values a parse method hands on in the planning types. Errors
 * come back as Expected values, with context added where the call or the reading failed. Nothing
 * is kept between calls.
 */
#include "planning/llm_planner.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/json/record.hpp"
#include "platform/text/case.hpp"
#include "platform/text/whitespace.hpp"
#include "prompts/render.hpp"

namespace qavo::planning {

// The keys here are those the readers of PlanResponse and StepResponse look up, and the four class
// names those complexity_of compares, so the schema and the readers must change together.
const std::string_view LlmPlanner::kPlanningPrompt =
    "You are a planning assistant. Given a task description, create a structured execution plan. Respond "
    "with JSON only, no markdown fences. Use this schema:\n"
    R"({"goal": "...", "complexity": "Simple|Medium|Complex|VeryComplex", "steps": [{"id": "step-1", )"
    R"("description": "...", "tool": "bash|read|write|...", "dependencies": [], "success_criteria": "..."}], )"
    R"("required_tools": ["bash", "read"]})"
    "\n";
const std::string_view LlmPlanner::kGoalPrompt =
    "You are a goal extraction assistant. Given a task description, extract the primary goal and measurable "
    "success criteria. Respond with JSON only, no markdown fences. Use this schema:\n"
    R"({"description": "...", "success_criteria": ["criterion 1", "criterion 2"]})"
    "\n";
const std::string_view LlmPlanner::kEvaluationPrompt =
    "You are an evaluation assistant. Given a goal with success criteria and the current state, evaluate "
    "progress. Respond with JSON only, no markdown fences. Use this schema:\n"
    R"({"achieved": true|false, "progress": 0.0-1.0, "remaining_criteria": ["..."]})"
    "\n";

namespace {

// The reply records, read only. Each may also be given as an array of its
// values in declaration order.
struct StepResponse {
  std::string id;
  std::string description;
  std::optional<std::string> tool;
  // Ids of other steps, passed on to the Task unchecked; an id that no step has keeps the step
  // from ever becoming ready.
  std::vector<std::string> dependencies;
  std::optional<std::string> success_criteria;
};

json::Status read_json(json::In in, StepResponse& s) {
  return json::RecordReader(in, "struct StepResponse")
      .required("id", s.id)
      .required("description", s.description)
      .optional("tool", s.tool)
      .defaulted("dependencies", s.dependencies)
      .optional("success_criteria", s.success_criteria)
      .read();
}

struct PlanResponse {
  std::string goal;
  // Kept as text so that an unknown name becomes Medium in complexity_of instead of failing the
  // whole reply.
  std::string complexity;
  std::vector<StepResponse> steps;
  std::vector<std::string> required_tools;
};

json::Status read_json(json::In in, PlanResponse& p) {
  return json::RecordReader(in, "struct PlanResponse")
      .required("goal", p.goal)
      .required("complexity", p.complexity)
      .required("steps", p.steps)
      .defaulted("required_tools", p.required_tools)
      .read();
}

struct GoalResponse {
  std::string description;
  std::vector<std::string> success_criteria;
};

json::Status read_json(json::In in, GoalResponse& g) {
  return json::RecordReader(in, "struct GoalResponse")
      .required("description", g.description)
      .required("success_criteria", g.success_criteria)
      .read();
}

}  // namespace

// Stands outside the unnamed namespace, beside its type, because argument-dependent lookup does
// not search an unnamed namespace nested in the type's own. The range of progress is not checked
// here; parse_achievement_response clamps it.
json::Status read_json(json::In in, AchievementResponse& a) {
  return json::RecordReader(in, "struct AchievementResponse")
      .required("achieved", a.achieved)
      .required("progress", a.progress)
      .defaulted("remaining_criteria", a.remaining_criteria)
      .read();
}

namespace {

// The one model call of a question: its reply text, or `failed` over the
// client's error.
rt::Task<Expected<std::string>> ask(std::shared_ptr<llm::LlmClient> client, std::string_view system,
                                    std::string question, std::string failed) {
  // The arguments are named locals, so they live in the coroutine frame until the awaited call
  // ends, even if the client holds references to them. `system` is only a view: its text must
  // outlive the call, as the static prompts do.
  const std::vector<llm::Message> messages{llm::Message::user(std::move(question))};
  const std::optional<std::string> system_text{std::string(system)};
  const std::vector<llm::ToolDefinition> no_tools;
  auto reply = co_await client->complete(messages, system_text, no_tools);
  if (!reply) co_return std::unexpected(std::move(reply.error()).context(std::move(failed)));
  co_return reply->message.text();
}

// Exact names only: anything else, "Medium" included, is Medium.
Complexity complexity_of(std::string_view name) {
  if (name == "Simple") return Complexity::Simple;
  if (name == "Complex") return Complexity::Complex;
  if (name == "VeryComplex") return Complexity::VeryComplex;
  // A differently cased name such as "complex" ends here too.
  return Complexity::Medium;
}

// T selects the read_json overload. The reader's error is turned into text first and then wrapped
// in `failed`, which names the kind of reply that could not be read.
template <class T>
Expected<T> read_reply(std::string_view text, std::string failed) {
  auto read = json::from_text<T>(LlmPlanner::extract_json(text));
  if (!read) return std::unexpected(Error(read.error().to_string()).context(std::move(failed)));
  return std::move(*read);
}

}  // namespace

// The result is a view into `text`, so it is valid only as long as the caller's string.
std::string_view LlmPlanner::extract_json(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const std::size_t open = trimmed.find('{');
  // The last brace, not the first closing one, so nested objects such as the steps stay whole.
  const std::size_t close = trimmed.rfind('}');
  // Without a usable pair of braces the text goes on as it is, and the JSON reader reports the
  // error.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return trimmed;
  // The 1 keeps the closing brace: in `ok {"a":1}.` open is 3 and close is 9, which gives the 7
  // characters of the object.
  return trimmed.substr(open, close - open + 1);
}

Expected<ExecutionPlan> LlmPlanner::parse_plan_response(std::string_view text) {
  auto reply = read_reply<PlanResponse>(text, "Failed to parse plan JSON from LLM response");
  if (!reply) return std::unexpected(std::move(reply.error()));
  ExecutionPlan plan = ExecutionPlan::create(std::move(reply->goal), complexity_of(reply->complexity));
  for (StepResponse& step : reply->steps) {
    // The reply carries no status or priority, so each step starts with the defaults, Pending and
    // Medium.
    Task task;
    task.id = std::move(step.id);
    task.content = std::move(step.description);
    task.tool = std::move(step.tool);
    task.dependencies = std::move(step.dependencies);
    task.success_criteria = std::move(step.success_criteria);
    plan.add_step(std::move(task));
  }
  // Goes through add_required_tool to drop repeats: "bash", "read", "bash" leaves two names.
  for (std::string& tool : reply->required_tools) plan.add_required_tool(std::move(tool));
  return plan;
}

Expected<AgentGoal> LlmPlanner::parse_goal_response(std::string_view text) {
  auto reply = read_reply<GoalResponse>(text, "Failed to parse goal JSON from LLM response");
  if (!reply) return std::unexpected(std::move(reply.error()));
  AgentGoal goal = AgentGoal::create(std::move(reply->description));
  goal.success_criteria = std::move(reply->success_criteria);
  return goal;
}

Expected<AchievementResponse> LlmPlanner::parse_achievement_response(std::string_view text) {
  auto reply = read_reply<AchievementResponse>(text, "Failed to parse achievement JSON from LLM response");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A progress of 1.4 becomes 1 and -0.2 becomes 0. `achieved` stays as the model gave it, even
  // where the two disagree.
  reply->progress = std::clamp(reply->progress, 0.0f, 1.0f);
  return reply;
}

std::string LlmPlanner::achievement_question(const AgentGoal& goal, std::string_view state) {
  std::string criteria;
  for (const std::string& c : goal.success_criteria) {
    // The separator goes in only once there is text before it, so "a" and "b" give "a; b"; without
    // criteria the label is followed by nothing.
    if (!criteria.empty()) criteria += "; ";
    criteria += c;
  }
  return "Goal: " + goal.description + "\nSuccess Criteria: " + criteria +
         "\nCurrent State: " + std::string(state);
}

// The client and the task are taken by value because a coroutine keeps its parameters in its
// frame, while a reference could dangle once the caller moves on.
rt::Task<Expected<ExecutionPlan>> LlmPlanner::create_plan(std::shared_ptr<llm::LlmClient> client,
                                                          std::string task) {
  auto reply = co_await ask(std::move(client), kPlanningPrompt, std::move(task),
                            "LLM call failed during plan creation");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return parse_plan_response(*reply);
}

rt::Task<Expected<AgentGoal>> LlmPlanner::extract_goal(std::shared_ptr<llm::LlmClient> client,
                                                       std::string task) {
  auto reply =
      co_await ask(std::move(client), kGoalPrompt, std::move(task), "LLM call failed during goal extraction");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return parse_goal_response(*reply);
}

rt::Task<Expected<AchievementResponse>> LlmPlanner::check_achievement(std::shared_ptr<llm::LlmClient> client,
                                                                      AgentGoal goal, std::string state) {
  // The question is built as a string of its own before the call, so ask does not depend on `goal`
  // or `state`.
  auto reply = co_await ask(std::move(client), kEvaluationPrompt, achievement_question(goal, state),
                            "LLM call failed during achievement check");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return parse_achievement_response(*reply);
}

ExecutionPlan LlmPlanner::fallback_plan(std::string_view task) {
  // Each limit belongs to the class above it: 49 bytes is Simple, 50 is Medium, 150 is Complex and
  // 300 is VeryComplex.
  const Complexity complexity = task.size() < 50    ? Complexity::Simple
                                : task.size() < 150 ? Complexity::Medium
                                : task.size() < 300 ? Complexity::Complex
                                                    : Complexity::VeryComplex;
  ExecutionPlan plan = ExecutionPlan::create(std::string(task), complexity);
  // The enum value is the index, so kFallbackSteps must follow the order of Complexity: a task of
  // 200 bytes is Complex, index 2, and gets 7 steps.
  const std::size_t count = kFallbackSteps[static_cast<std::size_t>(complexity)];
  for (std::size_t n = 1; n <= count; ++n) {
    const std::string number = std::to_string(n);
    Task task;
    task.id = "step-" + number;
    task.content = prompts::render("Execute step {step_num} of the plan\n", {{"step_num", number}});
    // No dependencies are set, so all the steps are ready at once.
    plan.add_step(std::move(task));
  }
  return plan;
}

AgentGoal LlmPlanner::fallback_goal(std::string_view task) {
  AgentGoal goal = AgentGoal::create(std::string(task));
  goal.success_criteria = {"Task is completed successfully", "All requirements are met"};
  return goal;
}

AchievementResponse LlmPlanner::fallback_check_achievement(const AgentGoal& goal, std::string_view state) {
  // Whole words only: "done" is no part of "abandoned". A state that says
  // it is not there yet, or that something failed, is not achieved,
  // whatever else it says: "failed to complete" and "could not be finished"
  // hold the very words that count as achieved.
  static constexpr std::array<std::string_view, 5> kDone = {"complete", "completed", "done", "finished",
                                                            "achieved"};
  static constexpr std::array<std::string_view, 22> kAgainst = {
      "not",     "never",      "cannot",     "can't",       "couldn't", "won't",    "wasn't", "isn't",
      "didn't",  "incomplete", "unfinished", "uncompleted", "undone",   "failed",   "fail",   "fails",
      "failure", "failing",    "abandoned",  "unable",      "pending",  "partially"};
  // The word lists and word_byte know lower case only. This string must outlive the loop, whose
  // words are views into it.
  const std::string lower = text::to_lower(state);
  // Both flags are gathered over the whole state, since a word against may come after one that
  // counts as done.
  bool done = false;
  bool against = false;
  // A word is a run of letters, digits and apostrophes; a byte past ASCII
  // counts as a letter, so "überall" stays one word.
  const auto word_byte = [](unsigned char c) {
    // The parameter is unsigned so that bytes past ASCII compare as 0x80 or more even where char
    // is signed.
    return c >= 0x80 || c == '\'' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  for (std::size_t i = 0; i < lower.size();) {
    if (!word_byte(static_cast<unsigned char>(lower[i]))) {
      ++i;
      continue;
    }
    // "Not done." gives "not" from 0 to 3 and "done" from 4 to 8; both flags are set, so the goal
    // counts as not achieved.
    std::size_t end = i;
    while (end < lower.size() && word_byte(static_cast<unsigned char>(lower[end]))) ++end;
    const std::string_view word(lower.data() + i, end - i);
    done = done || std::ranges::find(kDone, word) != kDone.end();
    against = against || std::ranges::find(kAgainst, word) != kAgainst.end();
    // `end` is past `i` here, because the byte at `i` passed word_byte, so the loop always moves
    // forward.
    i = end;
  }
  if (done && !against)
    return AchievementResponse{.achieved = true, .progress = 1.0f, .remaining_criteria = {}};
  // Also the answer for an empty state, where neither flag is set.
  return AchievementResponse{
      .achieved = false, .progress = goal.progress, .remaining_criteria = goal.success_criteria};
}

}  // namespace qavo::planning
