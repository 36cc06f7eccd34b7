/*
 * Tests compact_messages(), which replaces the middle of a long conversation with one summary
 * written by the model. A scripted FakeLlmClient supplies the replies, compact() blocks until the
 * call is done, and the tests then check the result, the recorded requests and the captured log
 * lines. The first 2 and the last 20 messages are kept, and up to 30 messages nothing is done. The
 * later tests lay tool calls and their results across those two cuts; split_of() and
 * expect_pairs_intact() read from the result where the cuts fell and whether a pair was parted.
 * Replies must be pushed before compact() runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compaction/compaction.hpp"
#include "conversation_builders.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "prompts/render.hpp"
#include "support/fake_llm_client.hpp"

namespace qavo::compaction {
namespace {

using llm::ContentBlock;
using llm::Message;
using testing::error_step;
using testing::FakeLlmClient;
using testing::reply_step;
using testing::text_reply;

// n plain messages, alternating user/assistant, with texts "m0", "m1", ...
Conversation plain(std::size_t n) {
  Conversation messages;
  for (std::size_t i = 0; i < n; ++i)
    messages.push_back(test::text_message(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  return messages;
}

// The tests tell three outcomes apart: an error when no summary could be had, an empty optional
// when the conversation is to stay as it is, and otherwise the new conversation.
Expected<std::optional<Conversation>> compact(const Conversation& messages,
                                              const std::shared_ptr<FakeLlmClient>& client,
                                              std::string session_id = "s1") {
  return rt::block_on(compact_messages(std::move(session_id), messages, client));
}

// The text expected in the summary message. split_of() finds that message by the prefix, so no
// other message in its input may begin with it.
std::string summary_text(const std::string& model_text) { return std::string(kSummaryPrefix) + model_text; }

TEST(SummaryPrompt, IsTheFixedTemplateWithOnePlaceholderOnTheLastLine) {
  // The size is in bytes, so the arrow checked below counts as three in UTF-8. An edit that
  // changes the length shows up here even when it is far from the phrases checked one by one.
  EXPECT_EQ(kSummaryPromptTemplate.size(), 1079u);
  EXPECT_EQ(std::count(kSummaryPromptTemplate.begin(), kSummaryPromptTemplate.end(), '\n'), 37);
  EXPECT_TRUE(kSummaryPromptTemplate.starts_with(
      "Summarise the conversation below into a compact context block. The summary will\n"));
  EXPECT_TRUE(kSummaryPromptTemplate.ends_with("\n---\n\nConversation:\n{conversation}\n"));
  // The first brace in the template is the one that opens the placeholder, so no other braced text
  // comes before it.
  EXPECT_EQ(kSummaryPromptTemplate.find('{'), kSummaryPromptTemplate.find("{conversation}"));
  EXPECT_NE(kSummaryPromptTemplate.find("verbatim in a \"Goal\" section.\n"), std::string_view::npos);
  EXPECT_NE(kSummaryPromptTemplate.find("- `command` \u2192 <outcome>\n"), std::string_view::npos);
}

TEST(CompactMessages, ThirtyMessagesAreLeftAloneWithoutAModelCall) {
  auto client = std::make_shared<FakeLlmClient>();
  // The sink has to exist before the call whose log lines it is to hold.
  trace::CaptureSink logs;
  const auto result = compact(plain(30), client, "s30");
  ASSERT_TRUE(result.has_value());
  // Success with an empty optional: 30 is the threshold itself, and compaction starts above it.
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(client->requests().empty());
  const auto lines = logs.find("Session s30 has 30 messages, no compaction needed (threshold: 30)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, trace::Level::Debug);
  EXPECT_TRUE(logs.find("Compacting session s30 with 30 messages").empty());
}

TEST(CompactMessages, ThirtyOneMessagesBecomeHeadSummaryAndTail) {
  auto client = std::make_shared<FakeLlmClient>();
  client->push(reply_step(text_reply("## Goal\nfix the build")));
  // 31 is the smallest length that is compacted: 2 messages at the head, 20 at the tail and 31 - 2
  // - 20 = 9 between them.
  const Conversation before = plain(31);
  trace::CaptureSink logs;
  const auto result = compact(before, client);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  const Conversation& after = **result;

  // 2 head messages, 1 summary and 20 tail messages.
  ASSERT_EQ(after.size(), 23u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], Message::user(summary_text("## Goal\nfix the build")));
  // The tail starts at 31 - 20 = 11 in the old conversation and at 3 in the new one, behind the
  // head and the summary.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(after[3 + i], before[11 + i]) << i;

  // One request: the template around "role: text" lines of messages 2..10.
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request carries neither a system prompt nor tools; the instructions and the conversation
  // travel together in one user message.
  EXPECT_FALSE(requests[0].system.has_value());
  EXPECT_TRUE(requests[0].tools.empty());
  const std::string conversation =
      "user: m2\n\nassistant: m3\n\nuser: m4\n\nassistant: m5\n\nuser: m6\n\nassistant: m7\n\n"
      "user: m8\n\nassistant: m9\n\nuser: m10";
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0],
            Message::user(prompts::render(kSummaryPromptTemplate, {{"conversation", conversation}})));

  for (const char* line :
       {"Compacting session s1 with 31 messages", "Compaction complete: 31 messages -> 23 messages"}) {
    ASSERT_EQ(logs.find(line).size(), 1u) << line;
    EXPECT_EQ(logs.find(line)[0].level, trace::Level::Info);
  }
  // The 21 chars are the model's text alone, without the prefix: 7 for the heading, 1 line feed
  // and 13 for "fix the build".
  for (const char* line :
       {"Compaction split: 2 initial, 9 to summarize, 20 recent", "Generated summary: 21 chars"}) {
    ASSERT_EQ(logs.find(line).size(), 1u) << line;
    EXPECT_EQ(logs.find(line)[0].level, trace::Level::Debug);
  }
}

// Tool calls, results and images add nothing to a line; the model is still
// asked. A middle message without text gives "role: ".
TEST(CompactMessages, MiddleWithoutTextStillAsksForASummary) {
  // 2 plain messages, the call, its result and 27 more make 31, so the middle is indices 2 to 10:
  // the pair and m0 to m6. The pair lies wholly inside it, and neither cut has to move.
  Conversation messages = plain(2);
  messages.push_back(test::tool_calls({"a"}));
  Message results = test::tool_results({"a"});
  results.content.push_back(llm::Attachment{{1, 2, 3}, "image/png"}.to_content_block());
  messages.push_back(results);
  for (Message& m : plain(27)) messages.push_back(m);
  auto client = std::make_shared<FakeLlmClient>();
  client->push(reply_step(text_reply("s")));
  const auto result = compact(messages, client);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const std::string prompt = client->requests().at(0).messages.at(0).text();
  EXPECT_TRUE(
      prompt.ends_with("Conversation:\nassistant: calling tools\n\nuser: \n\nuser: m0\n\nassistant: m1\n\n"
                       "user: m2\n\nassistant: m3\n\nuser: m4\n\nassistant: m5\n\nuser: m6\n"))
      << prompt;
}

TEST(CompactMessages, FailedOrEmptySummaryIsAnErrorAndNoConversation) {
  // Each case scripts one bad reply and names the cause that to_string() must show behind the
  // fixed message.
  struct Case {
    const char* name;
    std::function<void(FakeLlmClient&)> script;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"model call fails", [](FakeLlmClient& c) { c.push(error_step("Llm error: HTTP 500")); },
       "Llm error: HTTP 500"},
      // Adopting an empty summary would drop the middle with nothing in its place.
      {"empty summary", [](FakeLlmClient& c) { c.push(reply_step(text_reply(""))); },
       "the model's reply holds no summary text"},
      {"blank summary", [](FakeLlmClient& c) { c.push(reply_step(text_reply(" \n\t"))); },
       "the model's reply holds no summary text"},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<FakeLlmClient>();
    c.script(*client);
    trace::CaptureSink logs;
    // If it went through, 40 messages would become 2 + 1 + 20 = 23, the figures of the completion
    // line that must be absent below.
    const auto result = compact(plain(40), client);
    ASSERT_FALSE(result.has_value()) << c.name;
    // message() gives the outer error alone, while to_string() appends the cause after a colon.
    EXPECT_EQ(result.error().message(), "Failed to generate conversation summary") << c.name;
    EXPECT_EQ(result.error().to_string(), "Failed to generate conversation summary: " + c.cause) << c.name;
    EXPECT_EQ(client->requests().size(), 1u) << c.name;  // no retry here
    EXPECT_TRUE(logs.find("Compaction complete: 40 messages -> 23 messages").empty()) << c.name;
  }
}

TEST(CompactMessages, AnEarlierSummaryIsSummarisedAgainWithTheMiddle) {
  auto client = std::make_shared<FakeLlmClient>();
  client->push(reply_step(text_reply("first")));
  client->push(reply_step(text_reply("second")));
  Conversation conversation = plain(31);
  // Now 23 messages: m0, m1, the first summary at index 2, then m11 to m30.
  conversation = *compact(conversation, client).value();
  for (Message& m : plain(8)) conversation.push_back(m);  // 31 again
  const auto again = compact(conversation, client);
  ASSERT_TRUE(again.has_value() && again->has_value());
  // The new summary stands where the old one stood, so summaries don't pile up at the head.
  EXPECT_EQ((**again)[2], Message::user(summary_text("second")));
  const std::string prompt = client->requests().at(1).messages.at(0).text();
  // The middle is again indices 2 to 10, so the old summary leads it, prefix included, and m11 to
  // m18 follow.
  EXPECT_NE(prompt.find("\nuser: " + summary_text("first") + "\n\nassistant: m11\n\n"), std::string::npos)
      << prompt;
}

// --- Tool calls and their results stay on the same side of the summary ---

// Every result in `after` follows its call, and every call that had a result
// in `before` still has it.
void expect_pairs_intact(const Conversation& before, const Conversation& after, const std::string& label) {
  // Ids that have a result in the input. A call missing from this set is still pending, and no
  // result is demanded for it later.
  std::set<std::string> answered_before;
  for (const Message& m : before) {
    for (const ContentBlock& b : m.content) {
      if (const auto* r = b.get<ContentBlock::ToolResult>()) answered_before.insert(r->tool_use_id);
    }
  }
  // Filled while walking forward, so a result placed ahead of its call fails just like one whose
  // call is gone.
  std::set<std::string> calls_seen;
  std::set<std::string> results_seen;
  for (const Message& m : after) {
    for (const ContentBlock& b : m.content) {
      if (const auto* use = b.get<ContentBlock::ToolUse>()) calls_seen.insert(use->id);
      if (const auto* r = b.get<ContentBlock::ToolResult>()) {
        EXPECT_TRUE(calls_seen.contains(r->tool_use_id))
            << label << ": result " << r->tool_use_id << " without its call";
        results_seen.insert(r->tool_use_id);
      }
    }
  }
  // A pair that was summarised away as a whole leaves no id in calls_seen and so passes.
  for (const std::string& id : calls_seen) {
    if (answered_before.contains(id)) {
      EXPECT_TRUE(results_seen.contains(id)) << label << ": call " << id << " lost its result";
    }
  }
}

// The split sizes of a compacted conversation: messages before the summary,
// messages after it.
std::pair<std::size_t, std::size_t> split_of(const Conversation& after) {
  // The index of the summary is the size of the head, and what lies behind it is the tail: 23
  // messages with the summary at 2 give {2, 20}.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i].text().starts_with(kSummaryPrefix)) return {i, after.size() - i - 1};
  }
  // Without a summary the whole conversation counts as head.
  return {after.size(), 0};
}

// A call at `at` answered at `at + 1`, in a conversation of `n` plain messages.
Conversation with_pair_at(std::size_t n, std::size_t at) {
  // at + 1 must be below n, since both messages are overwritten in place. The length stays n, and
  // with it the places where the cuts would fall.
  Conversation messages = plain(n);
  messages[at] = test::tool_calls({"p"});
  messages[at + 1] = test::tool_results({"p"});
  return messages;
}

TEST(CompactMessagesToolPairs, OnePairAtEveryPositionStaysTogether) {
  for (std::size_t n : {31u, 32u, 45u}) {
    // Runs up to n - 2, so the pair is tried wholly inside the head, the middle and the tail as
    // well as across both cuts.
    for (std::size_t at = 0; at + 1 < n; ++at) {
      auto client = std::make_shared<FakeLlmClient>();
      client->push(reply_step(text_reply("summary")));
      const Conversation before = with_pair_at(n, at);
      const auto result = compact(before, client);
      const std::string label = "n=" + std::to_string(n) + " pair at " + std::to_string(at);
      ASSERT_TRUE(result.has_value() && result->has_value()) << label;
      expect_pairs_intact(before, **result, label);
      const auto [head, tail] = split_of(**result);
      // The kept parts grow by the one message that completes the pair, and
      // never shrink below 2 and 20.
      const std::size_t want_head = at == 1 ? 3 : 2;
      // The tail would start at n - 20. A result at that index has its call just before it, so the
      // cut moves back by one: for n = 31 a pair at 10 and 11 gives a tail of 21. The head grows
      // the other way and takes in index 2 when the call is at 1.
      const std::size_t want_tail = at + 1 == n - 20 ? 21 : 20;
      EXPECT_EQ(head, want_head) << label;
      EXPECT_EQ(tail, want_tail) << label;
    }
  }
}

// The shape the turn loop produces: a prompt, then calls and results in
// turn, several calls in one reply, and last the reply just received whose
// calls have not run yet.
TEST(CompactMessagesToolPairs, LoopShapedConversationsKeepEveryPairAndThePendingCalls) {
  struct Case {
    const char* name;
    std::size_t turns;
    std::size_t calls_per_turn;
  };
  for (const Case& c : {Case{"single calls, odd length", 15, 1}, Case{"single calls, even length", 16, 1},
                        Case{"three calls per reply", 17, 3}, Case{"long run", 40, 2}}) {
    Conversation before{test::text_message("user", "fix the build")};
    for (std::size_t t = 0; t < c.turns; ++t) {
      // Ids such as "3.1" are unique across turns, which the id sets in expect_pairs_intact()
      // depend on.
      std::vector<std::string> ids;
      for (std::size_t k = 0; k < c.calls_per_turn; ++k)
        ids.push_back(std::to_string(t) + "." + std::to_string(k));
      // With the prompt at index 0, turn t has its calls at 2t + 1 and its results at 2t + 2.
      before.push_back(test::tool_calls(ids));
      before.push_back(test::tool_results(ids));
    }
    before.push_back(test::tool_calls({"pending"}));
    auto client = std::make_shared<FakeLlmClient>();
    client->push(reply_step(text_reply("summary")));
    const auto result = compact(before, client);
    ASSERT_TRUE(result.has_value() && result->has_value()) << c.name;
    const Conversation& after = **result;
    expect_pairs_intact(before, after, c.name);
    // The pending call is the newest message and must come through unchanged, though nothing
    // answers it.
    EXPECT_EQ(after.back(), before.back()) << c.name;
    const auto [head, tail] = split_of(after);
    EXPECT_GE(head, 2u) << c.name;
    EXPECT_GE(tail, 20u) << c.name;
    // Both plain cuts would part a pair here: index 1 is a call answered at 2, and index n - 20 is
    // a result in all four cases. Completing both pairs gives 3 + 21 = 24. With 15 turns n is 32,
    // and the tail starts at 11 instead of 12.
    EXPECT_LE(head + tail, 24u) << c.name;
    EXPECT_EQ(after.size(), head + 1 + tail) << c.name;
  }
}

// A call near the start answered at the very end leaves no middle that can
// be summarised without parting them: nothing is compacted.
TEST(CompactMessagesToolPairs, PairSpanningTheWholeConversationLeavesItAlone) {
  // 35 messages are past the threshold, so it is the pair and not the length that prevents
  // compaction: to keep the call at 1 with its result, the head would have to reach index 34.
  Conversation messages = plain(35);
  messages[1] = test::tool_calls({"long"});
  messages[34] = test::tool_results({"long"});
  auto client = std::make_shared<FakeLlmClient>();
  const auto result = compact(messages, client);
  ASSERT_TRUE(result.has_value());
  // The outcome is the same as for a short conversation, not an error, and no model call is spent
  // on it.
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(client->requests().empty());
}

}  // namespace
}  // namespace qavo::compaction
