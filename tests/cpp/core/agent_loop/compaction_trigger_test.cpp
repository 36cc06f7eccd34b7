// The automatic compaction check after each reply.
#include <set>

#include <gtest/gtest.h>

#include "loop_fixture.hpp"

namespace qavo::testing {
namespace {

using protocol::AgentEvent;

class CompactionTriggerTest : public LoopTest {
 protected:
  // With the nudge for unfinished replies switched off, each model call is either a turn of the
  // run or the summary request, so the tests can count calls exactly.
  CompactionTriggerTest() { loop_config.continuation_enabled = false; }
};

TEST_F(CompactionTriggerTest, TriggersFromTheThresholdOn) {
  struct Case {
    std::string name;
    bool auto_compact;
    float threshold;
    std::uint64_t window;
    std::uint64_t prompt_tokens;
    bool triggers;
  };
  // The check compares prompt tokens divided by the window with the threshold, and equality
  // counts: 160000 / 200000 is 0.8 and triggers, 159999 / 200000 is 0.799995 and does not. A
  // window of 0 gives no share to compare, so nothing triggers. With a threshold of 0, even 0
  // tokens are enough, and a share above 1, here 1.5, triggers as well.
  const std::vector<Case> cases = {
      {"exactly at the threshold", true, 0.8f, 200000, 160000, true},
      {"one token below", true, 0.8f, 200000, 159999, false},
      {"switched off", false, 0.8f, 200000, 190000, false},
      {"no window", true, 0.8f, 0, 190000, false},
      {"threshold 0 with no tokens", true, 0.0f, 200000, 0, true},
      {"beyond the window", true, 0.8f, 200000, 300000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    client->push(reply_step(text_reply("Finished.", usage_of(c.prompt_tokens, 1, c.prompt_tokens + 1))));
    loop_config.auto_compact = c.auto_compact;
    loop_config.auto_compact_threshold = c.threshold;
    loop_config.max_context_tokens = c.window;
    auto out = run("go", true, {}, std::string("s-2"));
    ASSERT_TRUE(out.result) << out.error();
    auto compacted = out.of<AgentEvent::ContextCompacted>();
    ASSERT_EQ(compacted.size(), c.triggers ? 1u : 0u);
    EXPECT_EQ(client->calls(), 1u);  // too short to summarise
    if (!c.triggers) continue;
    EXPECT_EQ(compacted[0].session_id, "s-2");
    // The two messages are the prompt and the reply. Nothing is summarised, so the count stays at
    // 2, yet the event is still sent.
    EXPECT_EQ(compacted[0].before_messages, 2u);
    EXPECT_EQ(compacted[0].after_messages, 2u);
    // Despite the name this is a fraction, not a percentage: 0.8 for the first case and 1.5 for
    // the last. The case with a window of 0 has already left the loop, so there is no division by
    // zero.
    EXPECT_FLOAT_EQ(compacted[0].percent_before,
                    static_cast<float>(c.prompt_tokens) / static_cast<float>(c.window));
    // The compaction is reported before the run ends; agent_end stays the last event.
    EXPECT_EQ(out.types().back(), "agent_end");
  }
}

// Every tool_use has its tool_result in the next message, and every
// tool_result answers the tool_use just before it.
void expect_pairs_intact(const std::vector<llm::Message>& m) {
  for (std::size_t i = 0; i < m.size(); ++i) {
    for (const auto& block : m[i].content) {
      if (auto* use = block.get<llm::ContentBlock::ToolUse>()) {
        // Guards the access to the next message. A failed assertion returns from this helper
        // alone, and the calling test carries on.
        ASSERT_LT(i + 1, m.size()) << "call " << use->id << " without result";
        // The result has to be the first block of the next message.
        auto* result = m[i + 1].content.at(0).get<llm::ContentBlock::ToolResult>();
        ASSERT_NE(result, nullptr) << "call " << use->id << " parted from its result";
        EXPECT_EQ(result->tool_use_id, use->id);
      }
      if (auto* result = block.get<llm::ContentBlock::ToolResult>()) {
        ASSERT_GT(i, 0u) << "result " << result->tool_use_id << " without call";
        auto& prev = m[i - 1].content;
        // Looks at the last block of the previous message, where a call stands after any text. The
        // ids are compared in the branch above, from the call's side.
        auto* use = prev.empty() ? nullptr : prev.back().get<llm::ContentBlock::ToolUse>();
        ASSERT_NE(use, nullptr) << "result " << result->tool_use_id << " parted from its call";
      }
    }
  }
}

TEST_F(CompactionTriggerTest, ALongHistoryIsSummarisedWithToolPairsIntact) {
  std::vector<llm::Message> history = {llm::Message::user("start")};
  for (int k = 0; k < 19; ++k) {
    const std::string id = "t" + std::to_string(k);
    history.push_back(tool_reply({{id, "probe", {{"k", k}}}}).message);
    history.push_back(llm::Message::tool_result(id, "output " + std::to_string(k), false));
  }
  history.push_back(text_reply("Noted.").message);
  // One opening message, 19 pairs of call and result, and one closing reply: 1 + 38 + 1.
  ASSERT_EQ(history.size(), 40u);

  loop_config.auto_compact = true;
  add_tool("probe", answers("ok"));
  // The reply asks for a tool; its call must still run after compaction and
  // answer after the compacted history.
  client->push(
      reply_step(tool_reply({{"t-new", "probe", json::Value::object()}}, usage_of(190000, 1, 190001))));
  // Replies are taken in order, so this one answers the summary request that compaction makes
  // between the two turns.
  client->push(reply_step(text_reply("Summary of the work.")));
  // Its 1000 tokens are too few to set off a second compaction, which is why a single event is
  // expected below.
  client->push(reply_step(text_reply("Finished.", usage_of(1000, 1, 1001))));
  // Given as a session gives it, a front shared with others: compaction
  // rewrites a copy of its own and leaves the front as it was.
  const auto front = std::make_shared<const std::vector<llm::Message>>(history);
  auto out = run("go", true, llm::History(front, {}));
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(*front, history);
  // After compaction the result no longer refers to the shared front: it keeps 0 messages of it,
  // and its own list is the entire history.
  EXPECT_EQ(out.result->front, nullptr);
  EXPECT_EQ(out.result->kept_messages, 0u);

  auto requests = client->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The second request is the one for the summary: not streamed, and sent without a system prompt
  // or tools.
  EXPECT_FALSE(requests[1].streaming);
  EXPECT_FALSE(requests[1].system);
  EXPECT_TRUE(requests[1].tools.empty());

  auto compacted = out.of<AgentEvent::ContextCompacted>();
  ASSERT_EQ(compacted.size(), 1u);
  // The 40 earlier messages, the new prompt and the reply with the tool call. The tool has not run
  // yet, so its result is not counted.
  EXPECT_EQ(compacted[0].before_messages, 42u);
  EXPECT_LT(compacted[0].after_messages, 42u);

  const auto& m = out.result->messages;
  expect_pairs_intact(m);
  bool has_summary = false;
  for (const auto& msg : m) has_summary |= msg.text().find("Summary of the work.") != std::string::npos;
  EXPECT_TRUE(has_summary);
  // The new call's result follows the compacted history, then the final reply.
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[m.size() - 2], llm::Message::tool_result("t-new", "ok", false));
  // The last request carried everything in the final history except the reply it produced, so the
  // model saw the compacted messages and not the old ones.
  EXPECT_EQ(requests[2].messages, std::vector<llm::Message>(m.begin(), m.end() - 1));
}

}  // namespace
}  // namespace qavo::testing
