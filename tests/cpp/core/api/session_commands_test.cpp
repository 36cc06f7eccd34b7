// Slash commands and scheduled prompts through a live session: the short-cut
// in send and stream (and the order of the streamed events), the actions
// the session carries out, the fired prompts after a run, and the token
// totals that /cost and save read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "agent/loop.hpp"
#include "api/agent.hpp"
#include "api_fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/fake_security.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::testing {
namespace {
using namespace std::chrono_literals;
using Event = protocol::AgentEvent;

// A conversation of n text messages, user and assistant in turn.
std::vector<llm::Message> turns(std::size_t n) {
  std::vector<llm::Message> out;
  for (std::size_t i = 0; i < n; ++i) {
    llm::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content.push_back(llm::ContentBlock::Text{"message " + std::to_string(i)});
    out.push_back(std::move(m));
  }
  return out;
}

class SessionCommands : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
  std::shared_ptr<store::MemorySessionStore> store = std::make_shared<store::MemorySessionStore>();
  TempDir ws;
  std::shared_ptr<api::AgentSession> s = open();

  std::shared_ptr<api::AgentSession> open() {
    api::SessionOptions o =
        api::SessionOptions{}.with_session_store(store).with_session_id("0123456789abcdef");
    o.circuit_breaker_threshold = 1;  // a failing call fails the run at once
    return *agent->session(ws.str(), std::move(o));
  }
  Result<agent::AgentResult> send(std::string prompt) { return rt::block_on(s->send(std::move(prompt))); }
  // Every event of a streamed prompt, once its stream has ended.
  std::vector<Event> stream(std::string prompt) {
    auto handle = s->stream(std::move(prompt));
    std::vector<Event> events;
    rt::block_on([&]() -> rt::Task<void> {
      while (auto e = co_await handle.events.recv()) events.push_back(std::move(*e));
    }());
    return events;
  }
  static std::vector<std::string_view> types(const std::vector<Event>& events) {
    std::vector<std::string_view> out;
    for (const auto& e : events) out.push_back(e.type());
    return out;
  }
};

TEST_F(SessionCommands, AnsweredWithoutAModelRunAndWithoutTouchingTheHistory) {
  s->history().replace(turns(2));
  auto unknown = send("  /deploy now");
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  EXPECT_EQ(unknown->text, "Unknown command: /deploy\nType /help for available commands.");
  EXPECT_EQ(unknown->usage, llm::TokenUsage{});
  EXPECT_EQ(unknown->tool_calls_count, 0u);
  EXPECT_EQ(unknown->messages.size(), 2u);
  EXPECT_EQ(s->history().snapshot().size(), 2u);
  EXPECT_EQ(client->calls(), 0u);

  auto cleared = send("/clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->text, "Cleared 2 messages.");
  EXPECT_TRUE(cleared->messages.empty());
  EXPECT_TRUE(s->history().snapshot().empty());
}

TEST_F(SessionCommands, TwelveCommandsAndAHostCommandReplacesABuiltIn) {
  EXPECT_EQ(s->commands().size(), 12u);
  EXPECT_TRUE(send("/cron-list")->text.starts_with("No scheduled tasks."));

  class Help final : public commands::SlashCommand {
   public:
    std::string name() const override { return "help"; }
    std::string description() const override { return "host help"; }
    commands::CommandOutput execute(const std::string& args, const commands::CommandContext& ctx) override {
      return {"host help for " + ctx.session_id + " [" + args + "]", std::nullopt};
    }
  };
  s->commands().add(std::make_shared<Help>());
  EXPECT_EQ(send("/help me")->text, "host help for 0123456789abcdef [me]");
  // Only this session's registry changed.
  auto other = open();
  EXPECT_TRUE(rt::block_on(other->send("/help"))->text.starts_with("Available commands:"));
}

TEST_F(SessionCommands, CostAndSaveCarryTheSessionsRealUsage) {
  client->push(reply_step(text_reply("one", usage_of(10, 5, 15))));
  client->push(reply_step(text_reply("two", usage_of(20, 10, 30))));
  ASSERT_TRUE(send("hi"));
  ASSERT_TRUE(send("again"));
  // 30 prompt tokens at 1000 and 15 completion tokens at 2000 per million.
  EXPECT_EQ(send("/cost")->text,
            "Session: 01234567\nModel:   anthropic/claude-sonnet\nTokens:  45\nCost:    $0.0600");
  EXPECT_EQ(send("/history")->text, "Messages: 4\nTokens:   45\nSession:  01234567");

  // A stored record's creation time and tasks are carried over.
  store::SessionData earlier{.id = s->session_id, .created_at = 42};
  planning::Task task;
  task.id = "t1";
  task.content = "ship it";
  earlier.tasks.push_back(task);
  ASSERT_TRUE(rt::block_on(store->save(earlier)));
  ASSERT_TRUE(rt::block_on(s->save()));
  auto saved = rt::block_on(store->load(s->session_id));
  ASSERT_TRUE(saved && *saved);
  const store::SessionData& record = **saved;
  EXPECT_EQ(record.created_at, 42);
  EXPECT_EQ(record.tasks, earlier.tasks);
  EXPECT_EQ(record.total_usage, usage_of(30, 15, 45));
  EXPECT_DOUBLE_EQ(record.total_cost, 0.06);
  ASSERT_EQ(record.cost_records.size(), 2u);
  EXPECT_EQ(record.cost_records[1].provider, "anthropic");
  EXPECT_EQ(record.cost_records[1].model, "claude-sonnet");
  EXPECT_EQ(record.cost_records[1].total_tokens, 30u);
  EXPECT_DOUBLE_EQ(record.cost_records[1].cost_usd.value_or(-1), 0.04);
  EXPECT_EQ(record.cost_records[1].session_id, s->session_id);
}

TEST_F(SessionCommands, ModelSwitchesTheClientOrAnswersWithTheLookupText) {
  const std::string kept = s->model_name();
  auto unknown = send("/model nope/x");
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  EXPECT_EQ(
      unknown->text,
      "Cannot switch model to nope/x: provider 'nope' or model 'x' not found in config\nCurrent model: " +
          kept);
  EXPECT_EQ(s->llm_client(), client);
  EXPECT_EQ(s->model_name(), kept);

  EXPECT_EQ(s->agent_loop()->llm_client, client);  // kept until the switch
  auto switched = send("/model openai/gpt-4o");
  ASSERT_TRUE(switched) << switched.error().to_string();
  EXPECT_EQ(switched->text, "Switching model to: openai/gpt-4o");
  EXPECT_EQ(s->model_name(), "openai/gpt-4o");
  EXPECT_NE(s->llm_client(), client);
  EXPECT_EQ(s->build_agent_loop().llm_client, s->llm_client());
  EXPECT_EQ(s->agent_loop()->llm_client, s->llm_client());
  EXPECT_EQ(send("/model")->text, "Current model: openai/gpt-4o");
}

TEST_F(SessionCommands, ToolsListsWhatTheModelIsOffered) {
  s->tool_executor->registry()->register_tool(FakeTool::answering("mcp__late__probe", "ok"));
  const std::string listing = send("/tools")->text;
  EXPECT_NE(listing.find("\nMCP (1):\n  \u2022 mcp__late__probe"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  \u2022 read\n"), std::string::npos) << listing;
  EXPECT_EQ(send("/mcp")->text, "MCP: 1 server(s), 1 tool(s)\n\n  late (1 tools)\n    \u2022 probe");
}

// Sends share one run engine while it fits; a tool registered or removed
// in between is in the next send's offer, which is in name order.
TEST_F(SessionCommands, EachSendOffersTheToolsRegisteredThen) {
  const auto offered = [&] {
    const auto requests = client->requests();
    std::vector<std::string> names;
    for (const auto& t : requests.back().tools) names.push_back(t.name);
    return names;
  };
  client->push(reply_step(text_reply("one")));
  ASSERT_TRUE(send("a"));
  const std::vector<std::string> builtins = offered();
  EXPECT_TRUE(std::ranges::is_sorted(builtins));
  EXPECT_EQ(s->agent_loop(), s->agent_loop());

  s->tool_executor->registry()->register_tool(FakeTool::answering("mcp__late__probe", "ok"));
  client->push(reply_step(text_reply("two")));
  ASSERT_TRUE(send("b"));
  std::vector<std::string> with_probe = builtins;
  with_probe.insert(std::ranges::upper_bound(with_probe, "mcp__late__probe"), "mcp__late__probe");
  EXPECT_EQ(offered(), with_probe);

  ASSERT_TRUE(s->tool_executor->registry()->unregister("mcp__late__probe"));
  client->push(reply_step(text_reply("three")));
  ASSERT_TRUE(send("c"));
  EXPECT_EQ(offered(), builtins);
}

TEST_F(SessionCommands, CompactSummarisesTheHistoryWithTheSessionsClient) {
  s->history().replace(turns(3));
  EXPECT_EQ(send("/compact")->text,
            "Compacting context... (3 messages, 0 tokens)\nNothing to compact: 3 messages.");
  EXPECT_EQ(client->calls(), 0u);

  s->history().replace(turns(40));
  client->push(reply_step(text_reply("the summary")));
  auto compacted = send("/compact");
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  const std::size_t after = s->history().snapshot().size();
  EXPECT_LT(after, 40u);
  EXPECT_EQ(compacted->text, "Compacting context... (40 messages, 0 tokens)\nCompacted 40 messages into " +
                                 std::to_string(after) + ".");
  EXPECT_NE(s->history().snapshot()[2].text().find("the summary"), std::string::npos);

  s->history().replace(turns(40));
  client->push(error_step("overloaded"));
  auto failed = send("/compact");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("Failed to generate conversation summary"), std::string::npos);
  EXPECT_EQ(s->history().snapshot().size(), 40u);
}

TEST_F(SessionCommands, BtwInSendAnswersOnACopy) {
  s->history().replace(turns(2));
  client->push(reply_step(text_reply("it was main.cpp", usage_of(7, 3, 10))));
  auto answered = send("/btw  which file? ");
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->text, "it was main.cpp");
  EXPECT_EQ(answered->usage, usage_of(7, 3, 10));
  EXPECT_EQ(s->history().snapshot().size(), 2u);
  ASSERT_EQ(client->requests().size(), 1u);
  EXPECT_EQ(client->requests()[0].messages.back().text(), "which file?");
  EXPECT_TRUE(client->requests()[0].tools.empty());
  EXPECT_EQ(send("/cost")->text.find("Tokens:  10") != std::string::npos, true);

  client->push(error_step("down"));
  EXPECT_FALSE(send("/btw again?"));
}

TEST_F(SessionCommands, StreamedCommandsGiveTheirTextThenAgentEnd) {
  s->history().replace(turns(5));
  auto help = stream("/help");
  ASSERT_EQ(types(help), (std::vector<std::string_view>{"text_delta", "agent_end"}));
  const std::string help_text = help[0].get<Event::TextDelta>()->text;
  EXPECT_TRUE(help_text.starts_with("Available commands:")) << help_text;
  EXPECT_EQ(help[1].get<Event::AgentEnd>()->text, help_text);
  EXPECT_EQ(help[1].get<Event::AgentEnd>()->usage, llm::TokenUsage{});
  EXPECT_FALSE(s->cancel());

  auto unknown = stream("/nope");
  ASSERT_EQ(types(unknown), (std::vector<std::string_view>{"text_delta", "agent_end"}));
  EXPECT_EQ(unknown[0].get<Event::TextDelta>()->text,
            "Unknown command: /nope\nType /help for available commands.");

  auto usage = stream("/btw");
  ASSERT_EQ(types(usage), (std::vector<std::string_view>{"text_delta", "agent_end"}));
  EXPECT_TRUE(usage[0].get<Event::TextDelta>()->text.starts_with("Usage: /btw <question>"));

  auto cleared = stream("/clear");
  ASSERT_EQ(types(cleared), (std::vector<std::string_view>{"text_delta", "agent_end"}));
  EXPECT_EQ(cleared[0].get<Event::TextDelta>()->text, "Cleared 5 messages.");
  EXPECT_TRUE(s->history().snapshot().empty());

  auto failed_switch = stream("/model nope/x");
  ASSERT_EQ(types(failed_switch), (std::vector<std::string_view>{"text_delta", "agent_end"}));
  EXPECT_TRUE(failed_switch[0].get<Event::TextDelta>()->text.starts_with(
      "Cannot switch model to nope/x: provider 'nope' or model 'x' not found in config"));
  EXPECT_EQ(client->calls(), 0u);
}

TEST_F(SessionCommands, StreamedBtwGivesItsAnswerOrOneError) {
  client->push(reply_step(text_reply("forty-two", usage_of(4, 2, 6))));
  auto answered = stream("/btw  what is it? ");
  ASSERT_EQ(types(answered), (std::vector<std::string_view>{"btw_answer", "agent_end"}));
  const auto* answer = answered[0].get<Event::BtwAnswer>();
  EXPECT_EQ(answer->question, "what is it?");
  EXPECT_EQ(answer->answer, "forty-two");
  EXPECT_EQ(answer->usage, usage_of(4, 2, 6));
  EXPECT_EQ(answered[1].get<Event::AgentEnd>()->text, "forty-two");
  EXPECT_EQ(answered[1].get<Event::AgentEnd>()->usage, llm::TokenUsage{});

  client->push(error_step("down"));
  auto failed = stream("/btw what now?");
  ASSERT_EQ(types(failed), (std::vector<std::string_view>{"error"}));
  EXPECT_TRUE(failed[0].get<Event::Error>()->message.starts_with("btw failed: "))
      << failed[0].get<Event::Error>()->message;
  EXPECT_TRUE(s->history().snapshot().empty());
}

// One path answers a command for send and stream alike, so every answer,
// a streamed side question's included, passes the provider exactly once.
TEST_F(SessionCommands, EveryAnswerPassesTheSecurityProviderOnce) {
  api::SessionOptions o;
  // Marks every text it is given, so that a text passed twice shows it.
  o.security_provider =
      FakeSecurity::rewriting([](std::string_view text) { return "<" + std::string(text) + ">"; });
  s = *agent->session(ws.str(), std::move(o));
  client->repeat(reply_step(text_reply("forty-two")));
  const std::string unknown = "<Unknown command: /nope\nType /help for available commands.>";

  EXPECT_EQ(send("/nope")->text, unknown);
  EXPECT_EQ(send("/btw what is it?")->text, "<forty-two>");

  auto said = stream("/nope");
  ASSERT_EQ(types(said), (std::vector<std::string_view>{"text_delta", "agent_end"}));
  EXPECT_EQ(said[0].get<Event::TextDelta>()->text, unknown);
  EXPECT_EQ(said[1].get<Event::AgentEnd>()->text, unknown);
  auto side = stream("/btw what is it?");
  ASSERT_EQ(types(side), (std::vector<std::string_view>{"btw_answer", "agent_end"}));
  EXPECT_EQ(side[0].get<Event::BtwAnswer>()->answer, "<forty-two>");
  EXPECT_EQ(side[1].get<Event::AgentEnd>()->text, "<forty-two>");
}

// Fires the session's scheduler by hand: zero-interval tasks are due at
// once; one-shot tasks go with their firing, so the real ticker fires no
// more of them.
std::vector<std::string> fire(api::AgentSession& s, const std::vector<std::string>& prompts) {
  std::vector<std::string> ids;
  const auto& scheduler = s.schedule().scheduler();
  for (const auto& p : prompts) ids.push_back(*scheduler->create_task(p, 0s, false));
  scheduler->tick();
  std::sort(ids.begin(), ids.end());  // fires go out in id order
  return ids;
}

TEST_F(SessionCommands, FiredPromptsRunAfterASuccessfulSendInFiringOrder) {
  auto ids = fire(*s, {"first", "second"});
  std::vector<std::string> order;
  for (const auto& info : s->schedule().scheduler()->list_tasks()) order.push_back(info.prompt);
  EXPECT_TRUE(order.empty());

  client->push(reply_step(text_reply("outer")));
  // A failed stream set-up falls back to a plain call: two failing steps.
  client->push(error_step("nested fails"));
  client->push(error_step("nested fails"));
  client->push(reply_step(text_reply("nested ok")));
  auto outer = send("hi");
  ASSERT_TRUE(outer) << outer.error().to_string();
  EXPECT_EQ(outer->text, "outer");
  ASSERT_EQ(client->calls(), 4u);
  // The first fire failed and left the history; the second continued it.
  auto history = s->history().snapshot();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[3].text(), "nested ok");
  const std::string second_prompt = client->requests()[3].messages[2].text();
  EXPECT_TRUE(second_prompt == "first" || second_prompt == "second");
  EXPECT_NE(client->requests()[1].messages.back().text(), second_prompt);

  EXPECT_TRUE(s->schedule().take_fired().empty());
}

// A task cancelled after its fire went out (its tick was due, the fire
// waits for the next send) is never run; a fire beside it still is.
TEST_F(SessionCommands, AFireWaitingWhenItsTaskIsCancelledIsDropped) {
  const auto& scheduler = s->schedule().scheduler();
  ASSERT_TRUE(scheduler->create_task("kept", 0s, false));
  const std::string dropped = *scheduler->create_task("dropped", 0s, true);
  scheduler->tick();
  ASSERT_EQ(scheduler->list_tasks().size(), 1u);  // the one-shot went with its fire
  EXPECT_EQ(scheduler->list_tasks()[0].fire_count, 1u);

  auto cancelled = send("/cron-cancel " + dropped);
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_TRUE(scheduler->list_tasks().empty());

  client->push(reply_step(text_reply("outer")));
  client->push(reply_step(text_reply("kept ran")));
  auto outer = send("hi");
  ASSERT_TRUE(outer) << outer.error().to_string();
  EXPECT_EQ(outer->text, "outer");
  std::vector<std::string> prompts;
  for (const auto& request : client->requests()) prompts.push_back(request.messages.back().text());
  EXPECT_EQ(prompts, (std::vector<std::string>{"hi", "kept"}));
  EXPECT_TRUE(s->schedule().take_fired().empty());
}

TEST_F(SessionCommands, FiredPromptsWaitAfterAFailedSend) {
  fire(*s, {"later"});
  EXPECT_FALSE(s->schedule().started());
  client->push(error_step("outer fails"));
  EXPECT_FALSE(send("hi"));
  EXPECT_TRUE(s->schedule().started());  // by the first prompt, failed or not
  const std::size_t calls = client->calls();
  {
    auto queued = s->schedule().take_fired();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].prompt, "later");
  }
  // A command answer runs no fired prompt either.
  fire(*s, {"still later"});
  EXPECT_TRUE(send("/cost"));
  EXPECT_EQ(client->calls(), calls);
}

}  // namespace
}  // namespace qavo::testing
