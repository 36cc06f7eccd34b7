// send, cancel and save against the scripted model client: the history is
// replaced only by a successful run on the session's own history, auto-save
// follows each such run once, and each run in flight keeps its own token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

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
class CountingStore final : public session::SessionStore {
 public:
  rt::Task<Expected<void>> save(session::SessionData data) const override {
    ++saves;
    co_return co_await inner.save(std::move(data));
  }
  rt::Task<Expected<std::optional<session::SessionData>>> load(std::string id) const override {
    co_return co_await inner.load(std::move(id));
  }
  rt::Task<Expected<void>> remove(std::string id) const override {
    co_return co_await inner.remove(std::move(id));
  }
  rt::Task<Expected<std::vector<std::string>>> list() const override { co_return co_await inner.list(); }
  rt::Task<bool> exists(std::string id) const override { co_return co_await inner.exists(std::move(id)); }
  std::string_view backend_name() const override { return "counting"; }

  session::MemorySessionStore inner;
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
  ASSERT_EQ(s->history_snapshot().size(), 2u);
  EXPECT_EQ(s->history_snapshot()[0].text(), "hi");
  EXPECT_EQ(store->saves, 1);

  // A caller's history: the run sees it, the session keeps its own and does not save.
  client->push(reply_step(text_reply("aside")));
  auto aside = send(*s, "q", std::vector{llm::Message::user("other")});
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(aside->messages.front().text(), "other");
  EXPECT_EQ(client->requests().back().messages.front().text(), "other");
  EXPECT_EQ(s->history_snapshot().size(), 2u);
  EXPECT_EQ(store->saves, 1);

  // A failed run changes nothing.
  client->push(error_step("boom"));
  auto failed = send(*s, "again");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CodeError::Kind::Internal);
  EXPECT_EQ(s->history_snapshot().size(), 2u);
  EXPECT_EQ(store->saves, 1);

  // The next send continues the stored conversation and saves again.
  client->push(reply_step(text_reply("more")));
  ASSERT_TRUE(send(*s, "next").has_value());
  EXPECT_EQ(client->requests().back().messages.size(), 3u);
  EXPECT_EQ(s->history_snapshot().size(), 4u);
  EXPECT_EQ(store->saves, 2);
  auto record = *rt::block_on(store->load("s"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->messages, s->history_snapshot());
  EXPECT_EQ(record->workspace, ws.str());
}

TEST_F(Send, SaveKeepsTheStoredCreationTime) {
  auto s = open();
  ASSERT_TRUE(
      rt::block_on(store->inner.save({.id = "s", .workspace = "/old", .created_at = 5, .updated_at = 5})));
  ASSERT_TRUE(rt::block_on(s->save()).has_value());
  auto record = **rt::block_on(store->load("s"));
  EXPECT_EQ(record.created_at, 5);
  EXPECT_GT(record.updated_at, 5);
  EXPECT_EQ(record.workspace, ws.str());
}

TEST_F(Send, SaveWithoutAStoreSucceedsAndSaysSo) {
  auto s = *agent->session(ws.str());
  trace::CaptureSink logs;
  EXPECT_TRUE(rt::block_on(s->save()).has_value());
  EXPECT_EQ(logs.find("Session " + s->session_id + " has no session store — nothing saved").size(), 1u);
}

// A held step whose start the test can wait for.
FakeLlmClient::Step held_step(std::string text) {
  auto step = reply_step(text_reply(std::move(text)));
  step.hold = std::make_shared<rt::CancellationToken>();
  step.started = std::make_shared<rt::CancellationToken>();
  return step;
}

bool wait_started(const FakeLlmClient::Step& step) {
  return rt::block_on(rt::timeout(10s, step.started->cancelled())).has_value();
}

TEST_F(Send, CancelStopsEveryRunInFlight) {
  auto s = open();
  EXPECT_FALSE(s->cancel());  // nothing running
  auto a = held_step("a");
  auto b = held_step("b");
  client->push(a);
  client->push(b);
  auto run_a = rt::spawn(s->send("first"));
  ASSERT_TRUE(wait_started(a));
  auto run_b = rt::spawn(s->send("second"));
  ASSERT_TRUE(wait_started(b));

  EXPECT_TRUE(s->cancel());
  for (auto* run : {&run_a, &run_b}) {
    auto out = rt::block_on(rt::timeout(10s, run->join()));
    ASSERT_TRUE(out.has_value() && out->has_value());
    ASSERT_FALSE(out->value().has_value());
    EXPECT_EQ(out->value().error().to_string(), "Operation cancelled by user");
  }
  EXPECT_TRUE(s->history_snapshot().empty());
  EXPECT_FALSE(s->cancel());  // both runs took their tokens with them
  a.hold->cancel();
  b.hold->cancel();
}

TEST_F(Send, OneRunEndingLeavesTheOthersToken) {
  auto s = open();
  auto slow = held_step("slow");
  auto quick = held_step("quick");
  client->push(slow);
  client->push(quick);
  auto run_slow = rt::spawn(s->send("slow"));
  ASSERT_TRUE(wait_started(slow));
  auto run_quick = rt::spawn(s->send("quick"));
  ASSERT_TRUE(wait_started(quick));
  quick.hold->cancel();  // the quick run's model call answers
  auto done = rt::block_on(rt::timeout(10s, run_quick.join()));
  ASSERT_TRUE(done.has_value() && done->has_value() && done->value().has_value());
  EXPECT_EQ(done->value()->text, "quick");

  EXPECT_TRUE(s->cancel());  // the slow run is still reachable
  auto out = rt::block_on(rt::timeout(10s, run_slow.join()));
  ASSERT_TRUE(out.has_value() && out->has_value());
  ASSERT_FALSE(out->value().has_value());
  EXPECT_EQ(out->value().error().to_string(), "Operation cancelled by user");
  EXPECT_EQ(s->history_snapshot().size(), 2u);  // only the quick run's conversation
  slow.hold->cancel();
}

}  // namespace
}  // namespace qavo::testing
