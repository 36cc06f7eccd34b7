// Unfinished-looking replies: the heuristic and the continuation limits.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "agent/continuation.hpp"
#include "loop_fixture.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::testing {
namespace {

using agent::AgentLoop;

TEST(LooksIncomplete, Cases) {
  // At 90 characters the line is too long for a closing colon or comma to count as a sign of
  // unfinished work.
  const std::string long_line(90, 'x');
  struct Case {
    std::string text;
    bool incomplete;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"   \n\t ", true},
      {"Next steps:", true},
      {"Next steps:\n- run the tests", false},
      {long_line + ":", false},
      {long_line + ",", false},
      {"and then,", true},
      {"..", false},
      {"\u2026", true},
      {"Wait...", true},
      {"Done.", false},
      {"All tests pass.", false},
      {"Then I will", false},
      {"I WILL fix it.", true},
      {"Let me know if you need anything else.", true},
      {"You know it works.", true},  // "now i" inside "know it"
      {"I\u2019ll fix it.", false},  // a typographic apostrophe matches no phrase
      {"I'll fix it.", true},
      {"Summary\n\nIt was hard to do this by hand, but it is done.", true},
      {"I'm going to stop here.", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AgentLoop::looks_incomplete(c.text), c.incomplete) << "[" << c.text << "]";
}

// One sentence per phrase, in the table's order, long enough that no
// ending punctuation counts and with no other phrase inside (but those the
// phrase itself holds, as "i'll start" holds "i'll ").
TEST(LooksIncomplete, EveryPhraseOfTheTable) {
  // Ends in a plain word and adds length, so that the phrase at the front is the one thing left to
  // make a sentence look unfinished.
  const std::string tail = " the remaining parts of the change once the build has finished running";
  struct Case {
    std::string_view phrase;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"i'll ", "Right, I'll handle" + tail},
      {"i will ", "Fine, I WILL handle" + tail},
      {"let me ", "Let me handle" + tail},
      {"i need to ", "I need to handle" + tail},
      {"i should ", "I should handle" + tail},
      {"next, i", "Next, I handle" + tail},
      {"first, i", "First, I handle" + tail},
      {"now i", "Now I handle" + tail},
      {"i'll start", "I'll start on" + tail},
      {"i'll begin", "I'll begin on" + tail},
      {"i'll now", "I'll now handle" + tail},
      {"let's start", "Let's start on" + tail},
      {"let's begin", "Let's begin on" + tail},
      {"to do this", "To do this we handle" + tail},
      {"i'm going to", "I'm going to handle" + tail},
  };
  // A phrase added to the table fails here until it has a sentence of its own, and the loop below
  // can index both lists together.
  ASSERT_EQ(cases.size(), agent::kIncompletePhrases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.phrase, agent::kIncompletePhrases[i]);
    std::string lower = c.text;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (std::string_view other : agent::kIncompletePhrases) {
      // For \"i'll start\" the sentence must hold that phrase and also \"i'll \", which is part of
      // it; for \"i'll \" it must hold that one alone. Any other match would let the wrong phrase
      // make the sentence count as unfinished.
      const bool expected = other == c.phrase || c.phrase.find(other) != std::string_view::npos;
      EXPECT_EQ(lower.find(other) != std::string::npos, expected) << "phrase [" << other << "]";
    }
    EXPECT_TRUE(AgentLoop::looks_incomplete(c.text));
    // The same sentence without the phrase reads as a finished answer.
    std::string without = lower;
    // The phrases are in lower case, so the cut is made in the lowered copy.
    without.erase(lower.find(c.phrase), c.phrase.size());
    EXPECT_FALSE(AgentLoop::looks_incomplete(without)) << "[" << without << "]";
  }
}

TEST(ContinuationPrompt, Text) {
  // Length and ending together pin the prompt without repeating its text; the final newline is
  // part of it.
  EXPECT_EQ(agent::kContinuationPrompt.size(), 198u);
  EXPECT_TRUE(agent::kContinuationPrompt.ends_with("just act.\n"));
}

class ContinuationTest : public LoopTest {};

TEST_F(ContinuationTest, UnfinishedRepliesAreContinuedWithinTheLimits) {
  struct Case {
    std::string name;
    bool enabled;
    std::uint32_t max_continuations;
    std::uint64_t max_rounds;
    std::size_t model_calls;
  };
  // A continuation uses up a turn, so the number of calls is 1 plus the smaller of the
  // continuation limit and the turns left after the first. The defaults give 1 + min(3, 49) = 4,
  // and a limit of 2 turns gives 1 + min(3, 1) = 2.
  const std::vector<Case> cases = {
      {"defaults: three continuations", true, 3, 50, 4},
      {"turn limit leaves room for one", true, 3, 2, 2},
      {"a single turn is the last one", true, 3, 1, 1},
      {"zero continuations", true, 0, 50, 1},
      {"switched off", false, 3, 50, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    // The model gives the same unfinished reply every time, so nothing but the limits or the
    // switch can end the run.
    client->repeat(reply_step(text_reply("I'll look into it.")));
    loop_config.continuation_enabled = c.enabled;
    loop_config.max_continuation_turns = c.max_continuations;
    loop_config.max_tool_rounds = c.max_rounds;
    auto out = run("go");
    ASSERT_TRUE(out.result) << out.error();
    EXPECT_EQ(client->calls(), c.model_calls);
    // Reaching a limit is not an error: the last unfinished reply becomes the answer.
    EXPECT_EQ(out.result->text, "I'll look into it.");
    // Each continuation leaves the unfinished reply followed by the nudge.
    const auto& m = out.result->messages;
    // One prompt, one reply per call and one nudge between replies. Four calls give 1 + 4 + 3 = 8
    // messages.
    ASSERT_EQ(m.size(), 1 + 2 * c.model_calls - 1);
    // The nudges stand at the even places from 2 on. With 8 messages these are 2, 4 and 6, and the
    // last reply at 7 is left out.
    for (std::size_t i = 2; i + 1 < m.size(); i += 2)
      EXPECT_EQ(m[i], llm::Message::user(std::string(agent::kContinuationPrompt)));
  }
}

TEST_F(ContinuationTest, TheCountIsNotResetByToolTurns) {
  add_tool("probe", answers("ok"));
  loop_config.max_continuation_turns = 2;
  for (int i = 0; i < 3; ++i) {
    client->push(reply_step(text_reply("Let me check.")));
    // The id and the argument differ each time, so the calls are not duplicates of one another.
    client->push(reply_step(tool_reply({{"c" + std::to_string(i), "probe", {{"i", i}}}})));
  }
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  // Continued twice; the third unfinished reply is final.
  EXPECT_EQ(client->calls(), 5u);
  // Text, tool, text, tool, text: the third tool reply is never requested, since a tool turn in
  // between gives no continuation back.
  EXPECT_EQ(out.result->tool_calls_count, 2u);
}

// A refusal is the run's answer: it is not pressed with the nudge, even
// when it reads as unfinished, and one without words still answers.
TEST_F(ContinuationTest, ARefusalEndsTheRunAsItsAnswer) {
  struct Case {
    std::string name;
    std::string text;
    std::string stop_reason;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"with words", "I can't help with that, but let me suggest something else.", "refusal",
       "I can't help with that, but let me suggest something else."},
      {"without a word", "", "refusal", "The model declined to answer (stop reason: refusal)."},
      {"the content filter", "", "content_filter",
       "The model declined to answer (stop reason: content_filter)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    llm::LlmResponse reply = text_reply(c.text);
    // Leaves the reply without any content block, so the answer has to be built from the stop
    // reason.
    if (c.text.empty()) reply.message.content.clear();
    reply.stop_reason = c.stop_reason;
    // Repeated rather than pushed once, so a wrong continuation would get a reply and show up as a
    // second call. The first case contains \"let me \", which would otherwise count as unfinished.
    client->repeat(reply_step(reply));
    auto out = run("go");
    ASSERT_TRUE(out.result) << out.error();
    EXPECT_EQ(client->calls(), 1u);
    EXPECT_EQ(out.result->text, c.answer);
    ASSERT_EQ(out.result->messages.size(), 2u);
    // The answer built for a wordless refusal is stored in the history too, so the conversation
    // does not end on an empty message.
    EXPECT_EQ(out.result->messages[1].text(), c.answer);
  }
}

// A reply cut at the output limit that nothing continues says so: a warning,
// and the stop reason in the metadata of agent_end.
TEST_F(ContinuationTest, AFinalReplyCutAtTheLimitIsReported) {
  trace::CaptureSink capture;
  for (const std::string stop : {"max_tokens", "length"}) {
    SCOPED_TRACE(stop);
    client = std::make_shared<FakeLlmClient>();
    // Reads as a finished answer, so no nudge follows and the cut reply is the final one.
    llm::LlmResponse reply = text_reply("The answer is forty-two. The reasons are these.");
    reply.stop_reason = stop;
    client->push(reply_step(reply));
    auto out = run("go");
    ASSERT_TRUE(out.result) << out.error();
    const auto ends = out.of<protocol::AgentEvent::AgentEnd>();
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_TRUE(ends[0].meta);
    EXPECT_EQ(ends[0].meta->stop_reason, stop);
  }
  // One warning for each of the two stop reasons.
  EXPECT_EQ(capture.find("Final reply was cut at the output limit").size(), 2u);
  // A reply that ended as usual keeps its metadata without a warning.
  client = std::make_shared<FakeLlmClient>();
  llm::LlmResponse reply = text_reply("Done.");
  reply.meta = llm::LlmResponseMeta{};
  client->push(reply_step(reply));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  const auto ends = out.of<protocol::AgentEvent::AgentEnd>();
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_TRUE(ends[0].meta);
  EXPECT_EQ(ends[0].meta->stop_reason, "end_turn");
  // The sink has kept its records from the loop above, so an unchanged count of 2 means that the
  // ordinary reply added none.
  EXPECT_EQ(capture.find("Final reply was cut at the output limit").size(), 2u);
}

}  // namespace
}  // namespace qavo::testing
