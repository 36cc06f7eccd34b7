// Prompt intake: the pre-prompt hook, screening, memory recall and the
// context providers, and what they make of the run's system prompt.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "memory/agent_memory.hpp"

namespace qavo::testing {
namespace {

using protocol::AgentEvent;
using Types = std::vector<std::string>;

using FakeStore = FakeMemoryStore;

// Sets the id and timestamp after create, so a test can name the id it expects in an event and fix
// the age that goes into an item's relevance.
memory::MemoryItem recalled_item(std::string id, std::string content, ids::SysTime at, float importance) {
  memory::MemoryItem item = memory::MemoryItem::create(std::move(content)).with_importance(importance);
  item.id = std::move(id);
  item.timestamp = at;
  return item;
}

// Notes each query and completed turn, and answers queries with the result it was built with. The
// mutex guards both lists while a run writes them; the tests read them without it, after the run
// has returned.
class FakeProvider : public ContextProvider {
 public:
  FakeProvider(std::string name, std::optional<ContextResult> answer)
      : name_(std::move(name)), answer_(answer) {}
  std::string name() const override { return name_; }
  rt::Task<Expected<ContextResult>> query(ContextQuery q) override {
    {
      // The query is noted before the answer is chosen, so a failing provider's queries are
      // recorded too. The inner block releases the lock before the coroutine returns.
      std::lock_guard lock(mu);
      queries.push_back(q);
    }
    // No answer means a failing provider. An empty ContextResult is different: a successful answer
    // that has no items.
    if (!answer_) co_return std::unexpected(Error("provider offline"));
    co_return *answer_;
  }
  rt::Task<Expected<void>> on_turn_complete(std::string session_id, std::string prompt,
                                            std::string response) override {
    std::lock_guard lock(mu);
    completions.push_back({session_id, prompt, response});
    co_return Expected<void>();
  }
  std::mutex mu;
  std::vector<ContextQuery> queries;
  std::vector<std::vector<std::string>> completions;

 private:
  std::string name_;
  std::optional<ContextResult> answer_;
};

ContextResult result_of(std::string content, std::uint64_t tokens) {
  ContextResult r;
  r.items.push_back(ContextItem{"i1", std::move(content), std::string("docs"), {}, ContextType::Resource});
  // The total is the caller's number and is not counted from the content, so a test can expect
  // exactly that number in the resolved event.
  r.total_tokens = tokens;
  return r;
}

class IntakeTest : public LoopTest {
 protected:
  // The system prompt of untouched slots, the baseline for a run that adds nothing. It stops
  // matching once a test edits loop_config.prompt_slots.
  std::string slot_text = SystemPromptSlots::build({});
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
};

// Once the hook answers with a "prompt" string, everything after it works on "better": the
// generate hooks, the security provider, the memory search and the message sent. What comes before
// the answer, the start event and the hook's own input, still carries "go".
TEST_F(IntakeTest, ReplacedPromptIsWhatTheRunAndTheModelSee) {
  auto store = std::make_shared<FakeStore>();
  auto security = std::make_shared<FakeSecurity>();
  loop_config.hook_engine = hooks;
  loop_config.memory = std::make_shared<memory::AgentMemory>(store);
  loop_config.security_provider = security;
  hooks->answers[hooks::HookEventType::PrePrompt] =
      hooks::HookResult::Continue{json::Value{{"prompt", "better"}}};
  client->push(reply_step(text_reply("Finished.")));
  const std::vector<llm::Message> history = {llm::Message::user("earlier")};
  auto out = run("go", true, history, std::string("s-9"));
  ASSERT_TRUE(out.result) << out.error();

  EXPECT_EQ(out.of<AgentEvent::AgentStart>().at(0).prompt, "go");
  // The order is part of the check: pre-prompt first, then the start and the end of the one model
  // call.
  auto fired = hooks->fired();
  auto* pre = fired.at(0).get<hooks::PrePromptEvent>();
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(pre->session_id, "s-9");
  EXPECT_EQ(pre->prompt, "go");
  EXPECT_EQ(pre->system_prompt, slot_text);
  // Only the "earlier" message of the history is counted; the prompt is not yet part of the
  // conversation when the hook fires.
  EXPECT_EQ(pre->message_count, 1u);
  EXPECT_EQ(fired.at(1).get<hooks::GenerateStartEvent>()->prompt, "better");
  EXPECT_EQ(fired.at(2).get<hooks::GenerateEndEvent>()->prompt, "better");
  EXPECT_EQ(security->tainted, (std::vector<std::string>{"better"}));
  // The recall makes one search, for the replaced text, with a limit of 5.
  EXPECT_EQ(store->queries, (std::vector<std::pair<std::string, std::size_t>>{{"better", 5}}));
  EXPECT_EQ(client->requests().at(0).messages.back(), llm::Message::user("better"));
}

// Three shapes that must leave "go" in place: a "prompt" that is a number, a bare string instead
// of an object, and an object without a "prompt" member. In each case the run goes on as if the
// hook had changed nothing.
TEST_F(IntakeTest, OnlyAStringPromptMemberReplacesThePrompt) {
  loop_config.hook_engine = hooks;
  for (json::Value value : {json::Value{{"prompt", 5}}, json::Value("better"), json::Value{{"other", "x"}}}) {
    SCOPED_TRACE(value.dump());
    // A new client for each value, so that requests().at(0) is this run's request and not the
    // first one's.
    client = std::make_shared<FakeLlmClient>();
    hooks->answers[hooks::HookEventType::PrePrompt] = hooks::HookResult::Continue{value};
    client->push(reply_step(text_reply("Finished.")));
    auto out = run("go");
    ASSERT_TRUE(out.result) << out.error();
    EXPECT_EQ(client->requests().at(0).messages.back(), llm::Message::user("go"));
  }
}

// The client gets no script, since the run has to end before asking it. The agent has already
// started by then, so the events are a start and an error with no turn between them.
TEST_F(IntakeTest, ABlockedPromptEndsTheRunBeforeAnyModelCall) {
  loop_config.hook_engine = hooks;
  hooks->answers[hooks::HookEventType::PrePrompt] = hooks::HookResult::Block{"contains credentials"};
  auto out = run("go");
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error(), "Prompt blocked by pre-prompt hook: contains credentials");
  EXPECT_EQ(out.types(), (Types{"agent_start", "error"}));
  EXPECT_EQ(client->calls(), 0u);
}

TEST_F(IntakeTest, RecalledMemoriesExtendTheSystemPrompt) {
  auto store = std::make_shared<FakeStore>();
  const auto now = ids::now_utc();
  // Importance 1 and 0 are the two ends of the relevance range, and both items share one
  // timestamp, so importance alone separates them.
  store->items = {recalled_item("m1", "use the cache", now, 1.0f),
                  recalled_item("m2", "first line\nsecond line", now, 0.0f)};
  loop_config.memory = std::make_shared<memory::AgentMemory>(store);
  // Each memory gets one dash. The line break inside the second memory is kept as it is, with no
  // dash or indent for its second line.
  const std::string with_memories =
      slot_text + "\n\n## Relevant past experience\n- use the cache\n- first line\nsecond line";

  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed);
    client = std::make_shared<FakeLlmClient>();
    client->push(reply_step(text_reply("Finished.")));
    auto out = run("go", streamed);
    ASSERT_TRUE(out.result) << out.error();
    EXPECT_EQ(client->requests().at(0).system, with_memories);
    // A plain run has no event channel, so only its system prompt can be compared.
    if (!streamed) continue;
    EXPECT_EQ(out.types(), (Types{"agent_start", "memory_recalled", "memory_recalled", "memories_searched",
                                  "turn_start", "text_delta", "turn_end", "agent_end"}));
    auto recalled = out.of<AgentEvent::MemoryRecalled>();
    EXPECT_EQ(recalled[0].memory_id, "m1");
    EXPECT_NEAR(recalled[0].relevance, 1.0f, 1e-4);  // 0.7 + 0.3 for an item of today
    // 0.7 * 0 + 0.3: the importance part is gone and the recency part remains. The tolerance
    // covers the moment between making the item and recalling it.
    EXPECT_NEAR(recalled[1].relevance, 0.3f, 1e-4);
    auto searched = out.of<AgentEvent::MemoriesSearched>().at(0);
    EXPECT_EQ(searched.query, "go");
    EXPECT_TRUE(searched.tags.empty());
    EXPECT_EQ(searched.result_count, 2u);
  }

  // A failing store costs the run its memories and nothing else: the prompt falls back to the bare
  // slots, and neither memory event is sent.
  store->fail = true;
  client = std::make_shared<FakeLlmClient>();
  client->push(reply_step(text_reply("Finished.")));
  auto failed = run("go");
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(client->requests().at(0).system, slot_text);
  EXPECT_EQ(failed.types(), (Types{"agent_start", "turn_start", "text_delta", "turn_end", "agent_end"}));
}

// One provider answers, one fails and one answers with nothing. The failure must not end the run
// or hide the answer of the first.
TEST_F(IntakeTest, ContextProvidersAnswerIntoTheSystemPromptAndHearTheRedactedReply) {
  auto first = std::make_shared<FakeProvider>("docs", result_of("Use tabs.", 12));
  auto failing = std::make_shared<FakeProvider>("broken", std::nullopt);
  auto empty = std::make_shared<FakeProvider>("empty", ContextResult{});
  loop_config.context_providers = {first, failing, empty};
  loop_config.prompt_slots.edit().guidelines = "Be brief.";  // no project paragraph
  loop_config.security_provider = std::make_shared<FakeSecurity>();
  auto store = std::make_shared<FakeStore>();
  store->items = {recalled_item("m1", "remembered", ids::now_utc(), 0.5f)};
  loop_config.memory = std::make_shared<memory::AgentMemory>(store);
  client->push(reply_step(text_reply("A secret answer.")));

  auto out = run("go", true, {}, std::string("s-1"));
  ASSERT_TRUE(out.result) << out.error();
  // Built anew because the guidelines were edited above, so slot_text no longer describes this
  // run.
  const std::string slots = SystemPromptSlots::build(loop_config.prompt_slots);
  // The order is fixed: slots, then memories, then context. The failing and the empty provider
  // leave no block behind.
  EXPECT_EQ(
      client->requests().at(0).system,
      slots +
          "\n\n## Relevant past experience\n- remembered\n\n<context source=\"docs\" type=\"Resource\">\n"
          "Use tabs.\n</context>");
  // All three are named, in configured order, since this event lists who is asked and not who
  // answered. The totals below come from the one item of the first provider.
  EXPECT_EQ(out.of<AgentEvent::ContextResolving>().at(0).providers,
            (std::vector<std::string>{"docs", "broken", "empty"}));
  auto resolved = out.of<AgentEvent::ContextResolved>().at(0);
  EXPECT_EQ(resolved.total_items, 1u);
  EXPECT_EQ(resolved.total_tokens, 12u);
  ASSERT_EQ(first->queries.size(), 1u);
  EXPECT_EQ(first->queries[0].query, "go");
  EXPECT_EQ(first->queries[0].session_id, "s-1");
  // The provider gets the session, the prompt and the reply after redaction: "A secret answer."
  // has become "A [REDACTED] answer."
  EXPECT_EQ(first->completions,
            (std::vector<std::vector<std::string>>{{"s-1", "go", "A [REDACTED] answer."}}));

  // Without a session id the providers are not told.
  client = std::make_shared<FakeLlmClient>();
  client->push(reply_step(text_reply("Again.")));
  // The same providers serve a second run without a session. They are still queried, now with an
  // empty session id, but the list of completed turns stays at one.
  ASSERT_TRUE(run("go").result);
  EXPECT_EQ(first->completions.size(), 1u);
  EXPECT_EQ(first->queries.at(1).session_id, "");
}

}  // namespace
}  // namespace qavo::testing
