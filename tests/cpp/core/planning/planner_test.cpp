// The model-driven planner: its three questions as sent, the reply readers
// (the object cut out of fenced and messy replies, what is accepted and
// refused), and the fallbacks that answer without the model.
#include "planning/llm_planner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/fake_llm_client.hpp"

namespace qavo::planning {
namespace {

using testing::FakeLlmClient;
using testing::reply_step;
using testing::text_reply;

// A whole file of golden/, every byte.
std::string golden_text(const char* name) {
  // Binary mode keeps the stored line ends, which the byte-for-byte prompt comparison needs on
  // platforms that translate them in text mode.
  std::ifstream in(std::string(QAVO_PLANNING_GOLDEN_DIR) + "/" + name, std::ios::binary);
  // Throwing stops the test with the file's name; an unopened stream would otherwise read as empty
  // text and show up only as a puzzling prompt mismatch.
  if (!in) throw std::runtime_error(std::string("cannot open golden file ") + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Planner, AsksEachQuestionOnceWithItsPromptAndNoTools) {
  auto client = std::make_shared<FakeLlmClient>();
  // The reply's object split over two text blocks reads as one text.
  llm::LlmResponse split = text_reply(R"({"goal": "g", "complexity": "Simple", )");
  // Neither block is valid JSON alone. Only the two joined with nothing between or lost give a
  // complete object, so the plan reads only if both blocks are used.
  split.message.content.emplace_back(llm::ContentBlock::Text{R"("steps": []})"});
  // The fake hands out its replies in the order pushed, so the calls below must run as plan, goal,
  // verdict.
  client->push(reply_step(split));
  client->push(reply_step(text_reply(R"({"description": "d", "success_criteria": ["a"]})")));
  client->push(reply_step(text_reply(R"({"achieved": true, "progress": 0.5})")));

  auto plan = rt::block_on(LlmPlanner::create_plan(client, "the task"));
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->goal, "g");
  EXPECT_EQ(plan->complexity, Complexity::Simple);
  auto goal = rt::block_on(LlmPlanner::extract_goal(client, "the task"));
  ASSERT_TRUE(goal) << goal.error().to_string();
  // The goal read from the second reply goes into the third question. That is why the last
  // expected user text holds "Goal: d" and "Success Criteria: a".
  auto verdict = rt::block_on(LlmPlanner::check_achievement(client, *goal, "S"));
  ASSERT_TRUE(verdict) << verdict.error().to_string();
  // The reply names no remaining criteria, and that reads as an empty list. 0.5 is exact in
  // binary, so comparing floats for equality holds.
  EXPECT_EQ(*verdict, (AchievementResponse{true, 0.5f, {}}));

  const auto requests = client->requests();
  // This must stop the test on a wrong count: the loop runs over the requests, and a fourth would
  // index past the three expected prompts and user texts.
  ASSERT_EQ(requests.size(), 3u);
  // Each question's system text as sent, byte for byte.
  const std::string prompts[] = {golden_text("planning_prompt.txt"), golden_text("goal_prompt.txt"),
                                 golden_text("evaluation_prompt.txt")};
  const std::string users[] = {"the task", "the task", "Goal: d\nSuccess Criteria: a\nCurrent State: S"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_FALSE(requests[i].streaming);
    EXPECT_EQ(requests[i].system, prompts[i]);
    EXPECT_TRUE(requests[i].tools.empty());
    // Comparing the whole vector also shows that each question stands alone: one user message,
    // with nothing carried over from the question before.
    EXPECT_EQ(requests[i].messages, std::vector<llm::Message>{llm::Message::user(users[i])});
  }
}

TEST(Planner, AModelFailureNamesTheQuestion) {
  auto client = std::make_shared<FakeLlmClient>();
  // The same failing step answers every call, so all three questions meet it without a push for
  // each.
  client->repeat(testing::error_step("HTTP 500"));
  auto plan = rt::block_on(LlmPlanner::create_plan(client, "t"));
  auto goal = rt::block_on(LlmPlanner::extract_goal(client, "t"));
  auto verdict = rt::block_on(LlmPlanner::check_achievement(client, AgentGoal::create("g"), "s"));
  ASSERT_FALSE(plan);
  ASSERT_FALSE(goal);
  ASSERT_FALSE(verdict);
  // The chain runs from the outermost context to the cause, while message() gives the outermost
  // text alone. The planner's own sentence therefore comes first and the client's "HTTP 500"
  // second.
  EXPECT_EQ(plan.error().chain(),
            (std::vector<std::string>{"LLM call failed during plan creation", "HTTP 500"}));
  EXPECT_EQ(goal.error().message(), "LLM call failed during goal extraction");
  EXPECT_EQ(verdict.error().message(), "LLM call failed during achievement check");
}

TEST(Planner, CutsTheObjectOutOfAReply) {
  // The cut runs from the first opening brace to the last closing one, which keeps nested objects
  // whole and drops fences and chatter. With a brace missing, or the last "}" ahead of the first
  // "{", the whole reply comes back with its outer whitespace trimmed, including Unicode spaces
  // such as U+00A0 and U+2003.
  const std::pair<const char*, const char*> cases[] = {
      {"Here is the plan:\n```json\n{\"a\": {\"b\": 1}}\n```\nGood luck!", "{\"a\": {\"b\": 1}}"},
      {"  \u00a0no braces here\u2003\n", "no braces here"},
      {"} before {", "} before {"},
      {"open { only", "open { only"},
      {"close } only", "close } only"},
      // Nothing checks the braces balance: two objects give one range.
      {"{\"a\":1} and {\"b\":2}", "{\"a\":1} and {\"b\":2}"},
      {"", ""},
  };
  for (const auto& [reply, cut] : cases) EXPECT_EQ(LlmPlanner::extract_json(reply), cut) << reply;
}

TEST(Planner, ReadsPlanReplies) {
  // One reply gathers what the reader must tolerate: text and a fence around the object, an
  // unknown field ("extra"), a null tool, and steps that leave out optional fields.
  auto plan = LlmPlanner::parse_plan_response(
      "Sure! ```json\n"
      R"({"goal": "Ship", "complexity": "Complex", "steps": [)"
      R"({"id": "s1", "description": "Build", "tool": "bash", "status": "failed", "priority": "high",)"
      R"( "success_criteria": "green"},)"
      R"({"id": "s2", "description": "Test", "tool": null, "dependencies": ["s1"]}],)"
      R"( "required_tools": ["bash", "read", "bash"], "extra": 1})"
      "\n```\nThat is all.");
  ASSERT_TRUE(plan) << plan.error().to_string();
  ExecutionPlan want = ExecutionPlan::create("Ship", Complexity::Complex);
  // Status and priority are left at their defaults on purpose: the reply's "failed" and "high"
  // must not reach the task, since a new plan's steps have not run yet.
  Task s1;
  s1.id = "s1";
  s1.content = "Build";
  s1.tool = "bash";
  s1.success_criteria = "green";
  // No tool is set here, because the reply's null must read the same as an absent tool.
  Task s2;
  s2.id = "s2";
  s2.content = "Test";
  s2.dependencies = {"s1"};
  want.add_step(s1);
  want.add_step(s2);
  // The reply lists bash, read, bash; a repeated tool is kept once, at its first place.
  want.required_tools = {"bash", "read"};
  EXPECT_EQ(*plan, want);

  // Exact complexity names only; the rest is Medium.
  const std::pair<const char*, Complexity> complexities[] = {
      {"Simple", Complexity::Simple},           {"Complex", Complexity::Complex},
      {"VeryComplex", Complexity::VeryComplex}, {"Medium", Complexity::Medium},
      {"simple", Complexity::Medium},           {"complex", Complexity::Medium},
      {"Very Complex", Complexity::Medium},
  };
  // An unknown or differently cased name does not refuse the plan. "simple" still reads, but as
  // Medium, so only the class is lost and not the steps.
  for (const auto& [name, want_class] : complexities) {
    auto read = LlmPlanner::parse_plan_response(std::string(R"({"goal":"g","complexity":")") + name +
                                                R"(","steps":[]})");
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(read->complexity, want_class) << name;
    EXPECT_TRUE(read->steps.empty());
    EXPECT_TRUE(read->required_tools.empty());
  }
  // The reader also takes a record as the array of its values.
  auto as_array = LlmPlanner::parse_plan_response(R"(["g", "Simple", [["a", "do a", null, [], null]], []])");
  ASSERT_TRUE(as_array) << as_array.error().to_string();
  // Position stands in for the field name: "do a" is second in the step's array, where the
  // description belongs. Reordering the fields the reader declares would break this form.
  EXPECT_EQ(as_array->steps.at(0).content, "do a");
}

TEST(Planner, RefusesRepliesThatDoNotRead) {
  const std::pair<const char*, const char*> plans[] = {
      {"no json at all", "expected"},
      {R"({"goal":"g","complexity":"Simple","steps":[{"description":"d"}]})", "missing field `id`"},
      {R"({"goal":"g","complexity":"Simple","steps":[{"id":"a"}]})", "missing field `description`"},
      {R"({"goal":"g","complexity":"Simple","steps":{}})", "invalid type"},
      {R"({"goal":"g","goal":"h","complexity":"Simple","steps":[]})", "duplicate field `goal`"},
  };
  // Text without braces is passed on whole, so "no json at all" fails in the JSON reader itself.
  // The other replies are valid JSON that breaks the record: a missing field, a wrong type, or a
  // key given twice.
  for (const auto& [reply, cause] : plans) {
    auto read = LlmPlanner::parse_plan_response(reply);
    ASSERT_FALSE(read) << reply;
    // The chain must hold the context and the cause, and this has to be asserted before element 1
    // is read below.
    ASSERT_EQ(read.error().chain().size(), 2u) << reply;
    EXPECT_EQ(read.error().message(), "Failed to parse plan JSON from LLM response");
    EXPECT_NE(read.error().chain()[1].find(cause), std::string::npos) << read.error().chain()[1];
  }
  // The success criteria are required in a goal; an empty list is accepted in the next test, a
  // missing one is not.
  auto goal = LlmPlanner::parse_goal_response(R"({"description":"d"})");
  ASSERT_FALSE(goal);
  EXPECT_EQ(goal.error().message(), "Failed to parse goal JSON from LLM response");
  // The string "yes" is not converted to a boolean. An unclear verdict is refused rather than
  // guessed.
  auto verdict = LlmPlanner::parse_achievement_response(R"({"achieved":"yes","progress":1})");
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), "Failed to parse achievement JSON from LLM response");
  // Progress has no default, so a verdict without it is refused even when achieved is given.
  EXPECT_FALSE(LlmPlanner::parse_achievement_response(R"({"achieved":true})"));
}

TEST(Planner, ReadsGoalsAndVerdicts) {
  // Keys may come in any order, and the leading "ok " is cut away before the object is read.
  auto goal = LlmPlanner::parse_goal_response(R"(ok {"success_criteria": [], "description": "d"})");
  ASSERT_TRUE(goal) << goal.error().to_string();
  EXPECT_EQ(goal->description, "d");
  EXPECT_TRUE(goal->success_criteria.empty());

  // Progress outside 0 to 1 is pulled to the nearer end instead of refused: 1.7 becomes 1 and -0.5
  // becomes 0, while 0.25 passes unchanged.
  const std::pair<const char*, float> progress[] = {{"1.7", 1.0f}, {"-0.5", 0.0f}, {"0.25", 0.25f}};
  for (const auto& [given, kept] : progress) {
    auto verdict = LlmPlanner::parse_achievement_response(std::string(R"({"achieved": false, "progress": )") +
                                                          given + "}");
    ASSERT_TRUE(verdict) << given;
    EXPECT_EQ(verdict->progress, kept) << given;
    EXPECT_TRUE(verdict->remaining_criteria.empty());
  }

  AgentGoal bare = AgentGoal::create("D");
  // With no criteria the label stays, followed by its space and nothing else, so the question
  // keeps its three lines.
  EXPECT_EQ(LlmPlanner::achievement_question(bare, "S"), "Goal: D\nSuccess Criteria: \nCurrent State: S");
}

TEST(Planner, FallbackPlanBySizeOfTheTask) {
  // The pairs sit on both sides of each threshold: under 50 gives Simple with 2 steps, 50 to 149
  // Medium with 4, 150 to 299 Complex with 7, and from 300 VeryComplex with 10.
  const std::pair<std::string, std::pair<Complexity, std::size_t>> cases[] = {
      {"", {Complexity::Simple, 2}},
      {std::string(49, 'x'), {Complexity::Simple, 2}},
      {std::string(50, 'x'), {Complexity::Medium, 4}},
      {std::string(149, 'x'), {Complexity::Medium, 4}},
      {std::string(150, 'x'), {Complexity::Complex, 7}},
      {std::string(299, 'x'), {Complexity::Complex, 7}},
      {std::string(300, 'x'), {Complexity::VeryComplex, 10}},
      // Twenty characters of three bytes each: 60 bytes.
      {[] {
         // Counted as characters, 20 would fall under 50 and give Simple. Medium is expected
         // because the size is taken in bytes.
         std::string s;
         for (int i = 0; i < 20; ++i) s += "\u4e2d";
         return s;
       }(),
       {Complexity::Medium, 4}},
  };
  for (const auto& [task, want] : cases) {
    const ExecutionPlan plan = LlmPlanner::fallback_plan(task);
    EXPECT_EQ(plan.goal, task);
    EXPECT_EQ(plan.complexity, want.first) << task.size();
    // Asserted, so that the walk over the steps below always covers the expected number.
    ASSERT_EQ(plan.steps.size(), want.second) << task.size();
    EXPECT_EQ(plan.estimated_steps, want.second);
    EXPECT_TRUE(plan.required_tools.empty());
    // Ids and texts count from 1 while the vector counts from 0, hence the n - 1.
    for (std::size_t n = 1; n <= plan.steps.size(); ++n) {
      const Task& s = plan.steps[n - 1];
      EXPECT_EQ(s.id, "step-" + std::to_string(n));
      // The newline at the end belongs to the step's text.
      EXPECT_EQ(s.content, "Execute step " + std::to_string(n) + " of the plan\n");
      EXPECT_EQ(s.status, TaskStatus::Pending);
      EXPECT_EQ(s.priority, TaskPriority::Medium);
      EXPECT_TRUE(s.dependencies.empty());
      EXPECT_FALSE(s.tool || s.success_criteria);
    }
  }
  const AgentGoal goal = LlmPlanner::fallback_goal("task");
  EXPECT_EQ(goal.description, "task");
  EXPECT_EQ(goal.success_criteria,
            (std::vector<std::string>{"Task is completed successfully", "All requirements are met"}));
}

TEST(Planner, FallbackAchievementReadsTheState) {
  AgentGoal goal = AgentGoal::create("g");
  goal.success_criteria = {"a", "b"};
  // A value other than zero shows that the fallback carries the goal's progress over instead of
  // resetting it.
  goal.progress = 0.25f;
  // Matching ignores case and punctuation, and a negation or failure anywhere outweighs a done
  // word: "step 1 done, step 2 not finished" contains "done" and is still not achieved.
  const std::pair<const char*, bool> cases[] = {
      {"EVERYTHING IS COMPLETE", true},
      {"all Done.", true},
      {"finished the refactor", true},
      {"The work is ÜBERALL COMPLETED", true},
      {"nothing happened", false},
      // A state that says it is not there yet is not achieved, though
      // the words that count as achieved are in it.
      {"The migration is incomplete", false},
      {"not done yet", false},
      {"Unfinished: two files", false},
      {"Tests written, docs not yet complete", false},
      {"The build is NOT COMPLETE", false},
      {"step 1 done, step 2 not finished", false},
      // Whole words: the done words inside other words count for nothing,
      // and a failure decides against.
      {"The task was abandoned", false},
      {"I failed to complete the migration", false},
      {"The refactor could not be finished", false},
      {"Completion pending; undone work remains", false},
      {"donetsk", false},
      {"Done: all three files written", true},
  };
  for (const auto& [state, achieved] : cases) {
    const AchievementResponse verdict = LlmPlanner::fallback_check_achievement(goal, state);
    EXPECT_EQ(verdict.achieved, achieved) << state;
    if (achieved) {
      // An achieved verdict sets progress to 1 and leaves no criteria, whatever the goal held
      // before.
      EXPECT_EQ(verdict, (AchievementResponse{true, 1.0f, {}})) << state;
    } else {
      // Otherwise nothing is judged criterion by criterion: the goal's progress stays at 0.25 and
      // both criteria are returned as remaining.
      EXPECT_EQ(verdict, (AchievementResponse{false, 0.25f, {"a", "b"}})) << state;
    }
  }
}

}  // namespace
}  // namespace qavo::planning
