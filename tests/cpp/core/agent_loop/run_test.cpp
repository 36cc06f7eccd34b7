// A whole run: its events in order, its result, its limits and its exits.
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "platform/runtime/runtime.hpp"

namespace qavo::testing {
namespace {

using protocol::AgentEvent;
using Types = std::vector<std::string>;

// Adds nothing to LoopTest but a suite name. GoogleTest builds a new fixture object for each test,
// so a changed loop_config or client does not leak into the next one.
class RunTest : public LoopTest {};

// The plain case, one streamed reply without tools. It pins down the event order, the returned
// result and the request that the model receives.
TEST_F(RunTest, StreamedReplyGivesEventsInOrderAndTheResult) {
  client->push(reply_step(text_reply("All done.", usage_of(100, 20, 120))));
  auto out = run("fix it");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.types(), (Types{"agent_start", "turn_start", "text_delta", "turn_end", "agent_end"}));
  EXPECT_EQ(out.result->text, "All done.");
  EXPECT_EQ(out.result->usage, usage_of(100, 20, 120));
  EXPECT_EQ(out.result->tool_calls_count, 0u);
  // The history holds the prompt and the reply. The system prompt is not part of it; it travels in
  // its own field of the request, as checked below.
  ASSERT_EQ(out.result->messages.size(), 2u);
  EXPECT_EQ(out.result->messages[0], llm::Message::user("fix it"));
  EXPECT_EQ(out.result->messages[1].text(), "All done.");

  auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].streaming);
  EXPECT_EQ(requests[0].system, SystemPromptSlots::build({}));
  EXPECT_EQ(requests[0].messages, (std::vector<llm::Message>{llm::Message::user("fix it")}));
  EXPECT_EQ(out.of<AgentEvent::AgentStart>()[0].prompt, "fix it");
  // Turns are numbered from 1, not 0.
  EXPECT_EQ(out.of<AgentEvent::TurnStart>()[0].turn, 1u);
}

// The event sender decides how the model is called: without one the request is not a streaming
// request, yet the result is the same text.
TEST_F(RunTest, WithoutEventChannelTheCallIsPlainAndNothingIsSent) {
  client->push(reply_step(text_reply("All done.")));
  auto out = run("fix it", /*streamed=*/false);
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_TRUE(out.events.empty());
  EXPECT_FALSE(client->requests().at(0).streaming);
  EXPECT_EQ(out.result->text, "All done.");
}

// The limit is tested before a turn starts. With 0 the run fails without asking the model; with N
// the model is asked N times, the tool calls of all N replies run, and the run fails where turn N
// + 1 would begin.
TEST_F(RunTest, TurnLimitTexts) {
  struct Case {
    std::uint64_t max_rounds;
    std::size_t model_calls;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{50, 50}}) {
    SCOPED_TRACE(c.max_rounds);
    // A new client starts the call count at zero again, so calls() can be compared with the case's
    // own number.
    client = std::make_shared<FakeLlmClient>();
    add_tool("probe", answers("ok"));
    // The same reply comes back for each request, so the model never finishes by itself and the
    // limit is what ends the run.
    client->repeat(reply_step(tool_reply({{"c", "probe", json::Value::object()}})));
    loop_config.max_tool_rounds = c.max_rounds;
    // All calls here are identical, up to 50 of them. The threshold is set far above that so the
    // check for repeated calls cannot end the run before the turn limit does.
    loop_config.duplicate_tool_call_threshold = 1000;
    auto out = run("loop");
    ASSERT_FALSE(out.result);
    const std::string expected = "Max tool rounds (" + std::to_string(c.max_rounds) + ") exceeded";
    EXPECT_EQ(out.error(), expected);
    EXPECT_EQ(client->calls(), c.model_calls);
    EXPECT_EQ(out.types().back(), "error");
    EXPECT_EQ(out.of<AgentEvent::Error>().back().message, expected);
    EXPECT_EQ(out.of<AgentEvent::TurnStart>().size(), c.model_calls);
    EXPECT_EQ(out.of<AgentEvent::ToolEnd>().size(), c.model_calls);  // the last turn's calls ran
    // An error event closes a failed run in place of agent_end; the two do not both appear.
    EXPECT_TRUE(out.of<AgentEvent::AgentEnd>().empty());
  }
}

// One reply mixes a call that works, one whose tool reports an error and one to a tool that does
// not exist. None of them stops the others or the run, and each gets an answer under its own id.
TEST_F(RunTest, EveryToolCallGetsItsOwnResultInCallOrder) {
  add_tool("alpha", answers("alpha ok"));
  add_tool("beta",
           [](const json::Value&, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
             co_return tools::ToolOutput::error("beta failed");
           });
  client->push(reply_step(tool_reply({{"c1", "alpha", {{"x", 1}}},
                                      {"c2", "beta", json::Value::object()},
                                      {"c3", "nosuch", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  // Failed and unknown calls count as well.
  EXPECT_EQ(out.result->tool_calls_count, 3u);

  const auto& m = out.result->messages;
  ASSERT_EQ(m.size(), 6u);  // user, assistant, 3 results, final
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"c1", "alpha ok", false}, {"c2", "beta failed", true}, {"c3", "Unknown tool: nosuch", true}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [id, text, is_error] = expected[i];
    // Results start at index 2, after the user message and the assistant message that holds the
    // calls.
    EXPECT_EQ(m[2 + i], llm::Message::tool_result(id, text, is_error)) << i;
  }
  auto ends = out.of<AgentEvent::ToolEnd>();
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].id, "c1");
  // An error that the tool itself returns shows up as exit code 1, with the tool's text unchanged.
  EXPECT_EQ(ends[1].exit_code, 1);
  EXPECT_EQ(ends[2].output, "Unknown tool: nosuch");
  // The second model call sees the calls answered.
  EXPECT_EQ(client->requests().at(1).messages, std::vector<llm::Message>(m.begin(), m.begin() + 5));
  // Starts and argument deltas come while the reply is streamed, so they stand before turn_end.
  // The tools run after the reply is complete, which puts all three tool_end events between the
  // first turn_end and the next turn_start.
  EXPECT_EQ(out.types(),
            (Types{"agent_start", "turn_start", "tool_start", "tool_input_delta", "tool_start",
                   "tool_input_delta", "tool_start", "tool_input_delta", "turn_end", "tool_end", "tool_end",
                   "tool_end", "turn_start", "text_delta", "turn_end", "agent_end"}));
}

// Redaction differs by where the text goes. What leaves the run, the final text and the events
// checked here, is redacted, and so is tool output before it enters the history. The model's own
// words stay unredacted in the history.
TEST_F(RunTest, FinalTextIsRedactedButTheHistoryKeepsTheModelsText) {
  auto security = std::make_shared<FakeSecurity>();
  loop_config.security_provider = security;
  add_tool("peek", answers("a secret output"));
  client->push(reply_step(tool_reply({{"c1", "peek", json::Value::object()}})));
  client->push(reply_step(text_reply("The secret is safe.")));
  auto out = run("my secret prompt");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.result->text, "The [REDACTED] is safe.");
  EXPECT_EQ(out.of<AgentEvent::AgentEnd>().at(0).text, "The [REDACTED] is safe.");
  EXPECT_EQ(out.result->messages.back().text(), "The secret is safe.");
  EXPECT_EQ(out.of<AgentEvent::ToolEnd>().at(0).output, "a [REDACTED] output");
  // The redacted output is what the history holds, so the second model call does not get the
  // original tool text.
  EXPECT_EQ(out.result->messages[2], llm::Message::tool_result("c1", "a [REDACTED] output", false));
  // The provider is given the prompt as typed, once.
  EXPECT_EQ(security->tainted, (std::vector<std::string>{"my secret prompt"}));
}

// The sums are 100 + 200, 10 + 20 and 110 + 220. The last two arguments of usage_of are the cache
// counts: they are left out of the run's total, while turn_end reports the 7 and 3 of its own
// turn.
TEST_F(RunTest, UsageIsSummedWithoutCacheCountsWhileTurnEndKeepsThem) {
  add_tool("probe", answers("ok"));
  client->push(
      reply_step(tool_reply({{"c1", "probe", json::Value::object()}}, usage_of(100, 10, 110, 7, 3))));
  client->push(reply_step(text_reply("Finished.", usage_of(200, 20, 220, 9, std::nullopt))));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.result->usage, usage_of(300, 30, 330));
  EXPECT_EQ(out.of<AgentEvent::AgentEnd>().at(0).usage, out.result->usage);
  auto ends = out.of<AgentEvent::TurnEnd>();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].usage, usage_of(100, 10, 110, 7, 3));
  EXPECT_EQ(ends[1].turn, 2u);
}

TEST_F(RunTest, GenerationHooksSeeEveryTurnAndCannotStopIt) {
  auto hooks = std::make_shared<FakeHooks>();
  // Retry and Skip are answers that could hold up or drop a step elsewhere. Here both must be
  // ignored: the run still makes two model calls and succeeds.
  hooks->answers[hooks::HookEventType::GenerateStart] = hooks::HookResult::Retry{5};
  hooks->answers[hooks::HookEventType::GenerateEnd] = hooks::HookResult::Skip{};
  loop_config.hook_engine = hooks;
  add_tool("zeta", answers("ok"));
  add_tool("alpha", answers("ok"));
  client->push(reply_step(tool_reply({{"c1", "zeta", {{"q", 1}}}}, usage_of(7, 3, 10))));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go", true, {}, std::string("s-3"));
  ASSERT_TRUE(out.result) << out.error();
  using K = hooks::HookEventType;
  // The post-tool-use event is detached and may arrive anywhere: left out.
  std::vector<hooks::HookEvent> fired;
  std::vector<K> kinds;
  for (auto& e : hooks->fired()) {
    if (e.event_type() == K::PostToolUse) continue;
    kinds.push_back(e.event_type());
    fired.push_back(std::move(e));
  }
  // An ASSERT, because the fixed indexes 1, 2 and 5 below rely on exactly this sequence.
  // PreToolUse appears once, between the turns, since only the first reply calls a tool.
  ASSERT_EQ(kinds, (std::vector<K>{K::PrePrompt, K::GenerateStart, K::GenerateEnd, K::PreToolUse,
                                   K::GenerateStart, K::GenerateEnd}));
  auto* start = fired[1].get<hooks::GenerateStartEvent>();
  EXPECT_EQ(start->session_id, "s-3");
  EXPECT_EQ(start->system_prompt, SystemPromptSlots::build({}));
  EXPECT_EQ(start->model_provider, "");
  // Tools are listed in the order they were added, not by name; zeta and alpha were chosen so that
  // sorting would show.
  EXPECT_EQ(start->available_tools, (std::vector<std::string>{"zeta", "alpha"}));
  auto* end = fired[2].get<hooks::GenerateEndEvent>();
  // A reply that only calls tools has no text, and the hook sees an empty string. The usage below
  // is that of this turn alone.
  EXPECT_EQ(end->response_text, "");
  ASSERT_EQ(end->tool_calls.size(), 1u);
  EXPECT_EQ(end->tool_calls[0].name, "zeta");
  EXPECT_EQ(end->tool_calls[0].args, (json::Value{{"q", 1}}));
  EXPECT_EQ(end->usage.total_tokens, 10);
  EXPECT_EQ(fired[5].get<hooks::GenerateEndEvent>()->response_text, "Finished.");
}

// A supervisor is asked this as a pre-prompt request: its block refuses the
// model call, as a pre-prompt block refuses the prompt.
TEST_F(RunTest, AGenerateStartBlockEndsTheRunBeforeTheModelCall) {
  auto hooks = std::make_shared<FakeHooks>();
  hooks->answers[hooks::HookEventType::GenerateStart] = hooks::HookResult::Block{"not now"};
  loop_config.hook_engine = hooks;
  // A reply is ready on purpose: if the block were ignored, the run would succeed and the checks
  // below would catch it.
  client->push(reply_step(text_reply("never asked")));
  auto out = run("go");
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error(), "Model call blocked by generate-start hook: not now");
  EXPECT_EQ(out.of<AgentEvent::Error>().at(0).message, out.error());
  EXPECT_EQ(client->calls(), 0u);
}

TEST_F(RunTest, ReplyWithoutTextEndsWithTheEmptyText) {
  // Only one reply is scripted, so the run has to end with it instead of asking the model to go
  // on.
  loop_config.continuation_enabled = false;
  llm::LlmResponse empty = text_reply("");
  // Leaves a message with no content blocks at all, which is less than a block holding an empty
  // text.
  empty.message.content.clear();
  client->push(reply_step(empty));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(out.result->text, "");
  EXPECT_EQ(out.of<AgentEvent::AgentEnd>().at(0).text, "");
}

// The prompt in agent_start is derived from the given history: the last user message wins over
// earlier ones, and a history without a user message gives an empty prompt instead of an error.
TEST_F(RunTest, EntryFromMessagesTakesThePromptFromTheLastUserMessage) {
  struct Case {
    std::vector<llm::Message> messages;
    std::string prompt;
  };
  llm::Message assistant = text_reply("earlier").message;
  const std::vector<Case> cases = {
      {{llm::Message::user("first"), assistant, llm::Message::user("second")}, "second"},
      {{assistant}, ""},
  };
  for (const auto& c : cases) {
    client = std::make_shared<FakeLlmClient>();
    client->push(reply_step(text_reply("Finished.")));
    auto out = run_with(
        make_loop(),
        [&](const agent::AgentLoop& loop, std::optional<agent::EventSender> tx) {
          return loop.run_messages(c.messages, {.events = std::move(tx)});
        },
        true);
    ASSERT_TRUE(out.result) << out.error();
    EXPECT_EQ(out.of<AgentEvent::AgentStart>().at(0).prompt, c.prompt);
    // No user message is appended: the model sees the messages as given.
    EXPECT_EQ(client->requests().at(0).messages, c.messages);
  }
}

TEST_F(RunTest, ConsumerGoneDoesNotStopTheRun) {
  add_tool("probe", answers("ok"));
  client->push(reply_step(tool_reply({{"c1", "probe", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto loop = make_loop();
  // The channel has room for one event and its receiver is destroyed in the block below. A send
  // that waited for room, or that treated the closed channel as a failure, would hang or end the
  // run; the run must finish both turns regardless.
  auto [tx, rx] = rt::channel<AgentEvent>(1);
  { auto gone = std::move(rx); }
  auto result = rt::block_on(loop.run_prompt({}, "go", {.events = std::move(tx), .cancel = cancel}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "Finished.");
  EXPECT_EQ(result->tool_calls_count, 1u);
}

}  // namespace
}  // namespace qavo::testing
