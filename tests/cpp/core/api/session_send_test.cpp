// send, cancel and save against the scripted model client: the history is
// replaced only by a successful run on the session's own history, auto-save
// follows each such run once, and each run in flight keeps its own token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/agent.hpp"
#include "api_fixture.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/capture.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {
using namespace std::chrono_literals;

// The memory store, counting saves.
class CountingStore final : public store::SessionStore {
 public:
  rt::Task<Expected<void>> save(store::SessionData data) const override {
    ++saves;
    auto saving = inner.save(std::move(data));  // named: an aggregate across a co_await
    co_return co_await std::move(saving);
  }
  rt::Task<Expected<std::optional<store::SessionData>>> load(std::string id) const override {
    co_return co_await inner.load(std::move(id));
  }
  rt::Task<Expected<void>> remove(std::string id) const override {
    co_return co_await inner.remove(std::move(id));
  }
  rt::Task<Expected<std::vector<std::string>>> list() const override { co_return co_await inner.list(); }
  rt::Task<bool> exists(std::string id) const override { co_return co_await inner.exists(std::move(id)); }
  std::string_view backend_name() const override { return "counting"; }

  store::MemorySessionStore inner;
  mutable std::atomic<int> saves = 0;
};

class Send : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  TempDir ws;

  std::shared_ptr<api::AgentSession> open(bool auto_save = false) {
    api::SessionOptions o = api::SessionOptions{}.with_session_store(store).with_session_id("s");
    o.auto_save = auto_save;
    o.circuit_breaker_threshold = 1;  // a failing call fails the run at once
    return *agent->session(ws.str(), std::move(o));
  }
  static Result<agent::AgentResult> send(api::AgentSession& s, std::string prompt,
                                         std::optional<std::vector<llm::Message>> history = std::nullopt) {
    return rt::block_on(s.send(std::move(prompt), std::move(history)));
  }
};

TEST_F(Send, HistoryReplacedOnlyBySuccessOnTheSessionsOwnHistory) {
  auto s = open(true);
  client->push(reply_step(text_reply("hello")));
  auto first = send(*s, "hi");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->text, "hello");
  ASSERT_EQ(s->history().snapshot().size(), 2u);
  EXPECT_EQ(s->history().snapshot()[0].text(), "hi");
  EXPECT_EQ(store->saves, 1);

  // A caller's history: the run sees it, the session keeps its own and does not save.
  client->push(reply_step(text_reply("aside")));
  auto aside = send(*s, "q", std::vector{llm::Message::user("other")});
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(aside->messages.front().text(), "other");
  EXPECT_EQ(client->requests().back().messages.front().text(), "other");
  EXPECT_EQ(s->history().snapshot().size(), 2u);
  EXPECT_EQ(store->saves, 1);

  // A failed run changes nothing.
  client->push(error_step("boom"));
  auto failed = send(*s, "again");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CodeError::Kind::Internal);
  EXPECT_EQ(s->history().snapshot().size(), 2u);
  EXPECT_EQ(store->saves, 1);

  // The next send continues the stored conversation and saves again.
  client->push(reply_step(text_reply("more")));
  ASSERT_TRUE(send(*s, "next").has_value());
  EXPECT_EQ(client->requests().back().messages.size(), 3u);
  EXPECT_EQ(s->history().snapshot().size(), 4u);
  EXPECT_EQ(store->saves, 2);
  auto record = *rt::block_on(store->load("s"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->messages, s->history().snapshot());
  EXPECT_EQ(record->config.workspace, ws.str());
}

TEST_F(Send, SaveKeepsTheStoredCreationTime) {
  auto s = open();
  ASSERT_TRUE(rt::block_on(
      store->inner.save({.id = "s", .config = {.workspace = "/old"}, .created_at = 5, .updated_at = 5})));
  ASSERT_TRUE(rt::block_on(s->save()).has_value());
  auto record = **rt::block_on(store->load("s"));
  EXPECT_EQ(record.created_at, 5);
  EXPECT_GT(record.updated_at, 5);
  EXPECT_EQ(record.config.workspace, ws.str());
}

// The record a save writes: its keys in order, the session's own values
// where the session has them, and a file store's file on disk.
TEST_F(Send, SaveWritesTheSessionsRecord) {
  TempDir sessions;
  api::SessionOptions o =
      api::SessionOptions{}.with_file_session_store(sessions.str()).with_session_id("a/b");
  o.planning = true;
  auto s = *agent->session(ws.str(), std::move(o));
  // A planned run: the plan question, then each step of the plan made for it.
  client->repeat(reply_step(text_reply("hello")));
  ASSERT_TRUE(send(*s, "hi").has_value());
  ASSERT_TRUE(rt::block_on(s->save()).has_value());
  auto record = rt::block_on(s->session_store->load("a/b"));
  ASSERT_TRUE(record.has_value() && record->has_value());
  const json::Ordered doc = json::Ordered(**record);
  std::vector<std::string> keys, config_keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  for (const auto& [k, v] : doc["config"].items()) config_keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "config", "state", "messages", "context_usage", "total_usage",
                                      "total_cost", "cost_records", "tool_names", "thinking_enabled",
                                      "thinking_budget", "created_at", "updated_at", "tasks"}));
  EXPECT_EQ(config_keys, (std::vector<std::string>{"name", "workspace", "system_prompt", "max_context_length",
                                                   "auto_compact", "auto_compact_threshold", "storage_type",
                                                   "planning_enabled", "goal_tracking"}));
  const store::SessionData& d = **record;
  EXPECT_EQ(d.config.system_prompt, SystemPromptSlots::build(s->config.prompt_slots));
  EXPECT_TRUE(d.config.planning_enabled);
  EXPECT_EQ(d.tool_names, store::SessionData::tool_names_from_definitions(s->config.tools));
  EXPECT_FALSE(d.tool_names.empty());
  EXPECT_EQ(d.messages, s->history().snapshot());
  EXPECT_EQ(d.created_at, d.updated_at);
  EXPECT_EQ(d.state, store::SessionState::Active);
}

TEST_F(Send, SaveWithoutAStoreSucceedsAndSaysSo) {
  auto s = *agent->session(ws.str());
  trace::CaptureSink logs;
  EXPECT_TRUE(rt::block_on(s->save()).has_value());
  EXPECT_EQ(logs.find("Session " + s->session_id + " has no session store — nothing saved").size(), 1u);
}

// A send whose model call waits until the test releases it.
struct HeldRun {
  FakeLlmClient::Step step;
  rt::JoinHandle<Result<agent::AgentResult>> run;

  // Lets the model call answer.
  void release() const { step.hold->cancel(); }
  // The send's outcome; fails the test when it does not end in time.
  Result<agent::AgentResult> outcome() const {
    auto out = rt::block_on(rt::timeout(10s, run.join()));
    EXPECT_TRUE(out.has_value() && out->has_value());
    if (!out || !out->has_value()) return std::unexpected(CodeError::session("did not end"));
    return std::move(**out);
  }
};

HeldRun start_held(api::AgentSession& s, FakeLlmClient& client, std::string text,
                   std::optional<std::vector<llm::Message>> history = std::nullopt) {
  auto step = reply_step(text_reply(text));
  step.hold = std::make_shared<rt::CancellationToken>();
  step.started = std::make_shared<rt::CancellationToken>();
  client.push(step);
  HeldRun held{step, rt::spawn(s.send(std::move(text), std::move(history)))};
  EXPECT_TRUE(rt::block_on(rt::timeout(10s, step.started->cancelled())).has_value());
  return held;
}

// Polls, with a bound, until `n` runs are registered on the session.
bool wait_for_runs(api::AgentSession& s, std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (s.runs().tokens().size() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Two sends on the session's history at once (a double click): the second
// waits for the first to write its exchange back, then runs on it, so that
// the history holds both and the second model call saw the first exchange.
TEST_F(Send, SendsOnTheHistoryTakeTurns) {
  auto s = open(true);
  HeldRun first = start_held(*s, *client, "one");
  client->push(reply_step(text_reply("aside")));  // the model's replies in the order asked
  client->push(reply_step(text_reply("two")));
  auto second = rt::spawn(s->send("two"));
  ASSERT_TRUE(wait_for_runs(*s, 2));
  EXPECT_EQ(client->calls(), 1u);  // the second waits for its turn
  // A run on the caller's own messages changes no history and does not wait.
  auto aside = rt::block_on(rt::timeout(10s, s->send("aside", std::vector{llm::Message::user("x")})));
  ASSERT_TRUE(aside.has_value() && aside->has_value());

  first.release();
  ASSERT_TRUE(first.outcome().has_value());
  auto out = rt::block_on(rt::timeout(10s, second.join()));
  ASSERT_TRUE(out.has_value() && out->has_value());
  ASSERT_TRUE(out->value().has_value()) << out->value().error().to_string();
  const auto history = s->history().snapshot();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].text(), "one");
  EXPECT_EQ(history[1].text(), "one");
  EXPECT_EQ(history[2].text(), "two");
  EXPECT_EQ(history[3].text(), "two");
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests.back().messages, std::vector<llm::Message>(history.begin(), history.begin() + 3));
  EXPECT_EQ(store->saves, 2);
}

// Cancelling reaches the run in its model call and the send still waiting
// for its turn; the turn is free again afterwards.
TEST_F(Send, CancelStopsEveryRunInFlight) {
  auto s = open();
  EXPECT_FALSE(s->cancel());  // nothing running
  HeldRun a = start_held(*s, *client, "a");
  HeldRun b = start_held(*s, *client, "b", std::vector{llm::Message::user("own")});
  auto waiting = rt::spawn(s->send("c"));
  ASSERT_TRUE(wait_for_runs(*s, 3));
  EXPECT_TRUE(s->cancel());
  for (const HeldRun* run : {&a, &b}) {
    auto out = run->outcome();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), "Operation cancelled by user");
  }
  auto c = rt::block_on(rt::timeout(10s, waiting.join()));
  ASSERT_TRUE(c.has_value() && c->has_value());
  ASSERT_FALSE(c->value().has_value());
  EXPECT_EQ(c->value().error().to_string(), "Operation cancelled by user");
  EXPECT_EQ(client->calls(), 2u);  // c never reached the model
  EXPECT_TRUE(s->history().snapshot().empty());
  EXPECT_FALSE(s->cancel());  // the runs took their tokens with them
  a.release();
  b.release();
  client->push(reply_step(text_reply("after")));
  auto after = send(*s, "after");
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_EQ(s->history().snapshot().size(), 2u);
}

TEST_F(Send, CancelLogsWhetherItStoppedARun) {
  auto s = open();
  trace::CaptureSink logs;
  EXPECT_FALSE(s->cancel());
  HeldRun run = start_held(*s, *client, "a");
  EXPECT_TRUE(s->cancel());
  (void)run.outcome();
  run.release();
  const auto idle = logs.find("No ongoing operation to cancel");
  const auto cancelled = logs.find("Cancelled ongoing operation");
  ASSERT_EQ(idle.size(), 1u);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(idle[0].level, trace::Level::Debug);
  EXPECT_EQ(cancelled[0].level, trace::Level::Info);
  for (const auto* record : {&idle[0], &cancelled[0]}) {
    ASSERT_NE(record->field("session_id"), nullptr);
    EXPECT_EQ(std::get<std::string>(*record->field("session_id")), "s");
  }
}

// A team member's turn is a plain send: it continues the history and gives
// the reply text; a failed send's error comes back unchanged.
TEST_F(Send, ExecuteIsASendOnTheHistory) {
  auto s = open();
  team::AgentExecutor& member = *s;
  client->push(reply_step(text_reply("first")));
  client->push(error_step("provider down"));
  auto first = rt::block_on(member.execute("one"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(s->history().snapshot().size(), 2u);
  auto failed = rt::block_on(member.execute("two"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("provider down"), std::string::npos)
      << failed.error().to_string();
  EXPECT_EQ(s->history().snapshot().size(), 2u);
}

TEST_F(Send, OneRunEndingLeavesTheOthersToken) {
  auto s = open();
  HeldRun slow = start_held(*s, *client, "slow");
  HeldRun quick = start_held(*s, *client, "quick", std::vector{llm::Message::user("own")});
  quick.release();
  auto done = quick.outcome();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(done->text, "quick");

  EXPECT_TRUE(s->cancel());  // the slow run is still reachable
  auto out = slow.outcome();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "Operation cancelled by user");
  EXPECT_TRUE(s->history().snapshot().empty());  // neither run changed it
  slow.release();
}

// A run on the session's history hands back only what it added, appended to
// the history it started from; a history changed while it ran (here as
// resume or /clear change it) is replaced by the run's messages whole.
TEST_F(Send, ARunAppendsToItsOwnHistoryAndReplacesAChangedOne) {
  auto s = open();
  client->push(reply_step(text_reply("one")));
  ASSERT_TRUE(send(*s, "first").has_value());
  client->push(reply_step(text_reply("two")));
  auto second = send(*s, "second");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kept_messages, 2u);
  EXPECT_EQ(s->history().snapshot(), second->messages);
  ASSERT_EQ(s->history().snapshot().size(), 4u);

  HeldRun held = start_held(*s, *client, "held");
  s->history().replace({llm::Message::user("elsewhere")});
  held.release();
  auto out = held.outcome();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(s->history().snapshot(), out->messages);
  ASSERT_EQ(s->history().snapshot().size(), 6u);
  EXPECT_EQ(s->history().snapshot()[4].text(), "held");
}

// Runs share the session's history rather than copy it: what one still
// holds stays as it was while a send appends to the session's, and a send
// that wants only the text gets no messages but leaves the history whole.
TEST_F(Send, ASharedHistoryStaysAsItWasForThoseStillHoldingIt) {
  auto s = open();
  client->push(reply_step(text_reply("one")));
  ASSERT_TRUE(send(*s, "first").has_value());
  std::uint64_t generation = 0;
  const llm::History::Front reading = s->history().shared(generation);  // as a stream still running holds it
  const std::vector<llm::Message> before = *reading;

  client->push(reply_step(text_reply("two")));
  auto second = send(*s, "second");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*reading, before);
  EXPECT_EQ(s->history().snapshot(), second->messages);
  ASSERT_EQ(second->messages.size(), 4u);
  EXPECT_EQ(second->front, nullptr);

  client->push(reply_step(text_reply("three")));
  auto third = rt::block_on(s->send("third", std::nullopt, api::AgentSession::ResultHistory::none));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->text, "three");
  EXPECT_TRUE(third->messages.empty());
  EXPECT_EQ(*reading, before);
  const std::vector<llm::Message> now = s->history().snapshot();
  ASSERT_EQ(now.size(), 6u);
  EXPECT_EQ(std::vector<llm::Message>(now.begin(), now.begin() + 4), second->messages);
  EXPECT_EQ(now[4].text(), "third");
  EXPECT_EQ(now[5].text(), "three");
  EXPECT_EQ(client->requests().back().messages, std::vector<llm::Message>(now.begin(), now.begin() + 5));
}

// The event types of a stream, received on the test's thread until it ends.
std::vector<std::string> drain(api::StreamHandle& h) {
  std::vector<std::string> types;
  while (auto event = rt::block_on(rt::timeout(10s, h.events.recv())).value_or(std::nullopt)) {
    types.emplace_back(event->type());
  }
  EXPECT_TRUE(rt::block_on(rt::timeout(10s, h.done.join())).has_value());
  return types;
}

TEST_F(Send, StreamGivesTheRunsEventsAndLeavesTheHistory) {
  auto s = open(true);
  client->push(reply_step(text_reply("streamed")));
  auto h = s->stream("go");
  auto types = drain(h);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "agent_start");
  EXPECT_EQ(types.back(), "agent_end");
  EXPECT_NE(std::ranges::find(types, "text_delta"), types.end());
  EXPECT_TRUE(client->requests().front().streaming);
  EXPECT_TRUE(s->history().snapshot().empty());
  EXPECT_EQ(store->saves, 0);
  EXPECT_FALSE(s->cancel());
}

TEST_F(Send, CancelStopsAStreamMidStream) {
  auto s = open();
  auto step = reply_step(text_reply("never finished"));
  step.mid_stream = std::make_shared<rt::CancellationToken>();
  step.streaming = std::make_shared<rt::CancellationToken>();
  client->push(step);
  auto h = s->stream("go");
  ASSERT_TRUE(rt::block_on(rt::timeout(10s, step.streaming->cancelled())).has_value());
  EXPECT_TRUE(s->cancel());
  auto types = drain(h);
  EXPECT_EQ(std::ranges::find(types, "agent_end"), types.end());
  EXPECT_EQ(std::ranges::find(types, "error"), types.end());
  EXPECT_FALSE(s->cancel());
  step.mid_stream->cancel();
}

TEST_F(Send, AttachmentsGoBeforeThePromptAndAreCancelledToo) {
  auto s = open(true);
  const std::vector<llm::Attachment> png = {{.data = {0x89, 'P', 'N', 'G'}, .media_type = "image/png"}};
  client->push(reply_step(text_reply("a picture")));
  auto sent = rt::block_on(s->send_with_attachments("what is this?", png));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  const auto requests = client->requests();
  const auto& asked = requests.back().messages;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], llm::Message::user_with_attachments("what is this?", png));
  EXPECT_EQ(s->history().snapshot().size(), 2u);
  EXPECT_EQ(store->saves, 1);

  // The streamed form reaches cancel like any other run and leaves the history.
  auto step = reply_step(text_reply("never"));
  step.hold = std::make_shared<rt::CancellationToken>();
  step.started = std::make_shared<rt::CancellationToken>();
  client->push(step);
  auto h = s->stream_with_attachments("and this?", png);
  ASSERT_TRUE(rt::block_on(rt::timeout(10s, step.started->cancelled())).has_value());
  EXPECT_TRUE(s->cancel());
  auto types = drain(h);
  EXPECT_EQ(std::ranges::find(types, "agent_end"), types.end());
  EXPECT_EQ(s->history().snapshot().size(), 2u);
  EXPECT_FALSE(s->cancel());
  step.hold->cancel();
}

}  // namespace
}  // namespace qavo::testing
