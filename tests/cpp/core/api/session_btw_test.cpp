// Side questions on a live session and the runtime tracking they read: the
// running tools of every run in flight (on a manual clock) and the waiting
// confirmations, each run forgetting only its own calls when it ends, and a
// side question that leaves the history, the store and the events as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/agent.hpp"
#include "api/runtime_tracking.hpp"
#include "api/side_question.hpp"
#include "api_fixture.hpp"
#include "platform/ids/clock.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/spawn.hpp"
#include "support/fake_confirmation.hpp"
#include "support/fake_security.hpp"
#include "support/temp_dir.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace qavo::testing {
namespace {
using namespace std::chrono_literals;

// A tool that stays running until the test opens its gate.
class GatedTool final : public tools::Tool {
 public:
  explicit GatedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "waits on the test"; }
  json::Value parameters() const override { return json::Value::object({{"type", "object"}}); }
  rt::Task<Expected<tools::ToolOutput>> execute(const json::Value&,
                                                const tools::ToolContext&) const override {
    started.cancel();
    co_await gate.cancelled();
    co_return tools::ToolOutput::success("gated done");
  }

  rt::CancellationToken started;  // cancelled when a call begins
  rt::CancellationToken gate;     // cancelled by the test to let the call end

 private:
  std::string name_;
};

class SessionBtw : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = make_agent(client);
  std::shared_ptr<store::MemorySessionStore> store = std::make_shared<store::MemorySessionStore>();
  std::shared_ptr<ids::ManualClock> clock = std::make_shared<ids::ManualClock>();
  std::shared_ptr<GatedTool> gated = std::make_shared<GatedTool>("gate");
  TempDir ws;

  std::shared_ptr<api::AgentSession> open(api::SessionOptions o = {}) {
    o = std::move(o).with_session_store(store).with_session_id("s").with_permissive_policy();
    o.circuit_breaker_threshold = 1;  // a failing call fails the run at once
    o.clock = clock;
    auto s = *agent->session(ws.str(), std::move(o));
    s->tool_executor->registry()->register_tool(gated);
    return s;
  }
  // The running calls, tool-call id to tool name.
  static std::map<std::string, std::string> running(const api::AgentSession& s) {
    auto calls = rt::block_on([](const api::RuntimeTracking& t) -> rt::Task<api::ActiveToolCalls> {
      co_return *co_await t.calls().read();
    }(*s.runs().tracking()));
    std::map<std::string, std::string> names;
    for (const auto& [id, call] : calls) names.emplace(id, call.tool_name);
    return names;
  }
  // The gate has started and the session's tracking holds its call.
  void wait_started(const api::AgentSession& s) const {
    ASSERT_TRUE(rt::block_on(rt::timeout(10s, gated->started.cancelled())).has_value());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (running(s).empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the call never reached the tracking";
      std::this_thread::yield();
    }
  }
  static Result<agent::AgentResult> outcome(rt::JoinHandle<Result<agent::AgentResult>>& run) {
    auto out = rt::block_on(rt::timeout(10s, run.join()));
    EXPECT_TRUE(out.has_value() && out->has_value());
    if (!out || !out->has_value()) return std::unexpected(CodeError::session("did not end"));
    return std::move(**out);
  }
};

TEST_F(SessionBtw, ShowsTheRunningToolAndTheWaitingConfirmations) {
  api::SessionOptions o;
  o.confirmation_manager = std::make_shared<FakeConfirmation>(std::vector<hitl::PendingConfirmationInfo>{
      {"call-9", "write", json::Value::object({{"path", "a.txt"}}), 4000}, {"call-8", "bash", nullptr, 250}});
  auto s = open(std::move(o));
  client->push(reply_step(tool_reply({{"call-7", "gate", json::Value::object()}})));
  client->push(reply_step(text_reply("it is running", usage_of(3, 2, 5))));  // the side question
  client->push(reply_step(text_reply("done")));

  auto run = rt::spawn(s->send("go"));
  wait_started(*s);
  clock->advance(1500ms);
  auto side = rt::block_on(s->btw("  what now?  "));
  ASSERT_TRUE(side.has_value()) << side.error().to_string();
  EXPECT_EQ(*side, (api::BtwResult{"what now?", "it is running", usage_of(3, 2, 5)}));

  const auto asked = client->requests()[1];
  EXPECT_FALSE(asked.streaming);
  EXPECT_TRUE(asked.tools.empty());
  EXPECT_EQ(asked.system, std::string(api::BTW_SYSTEM_PROMPT));
  // The session history is empty while the run works on its copy: the
  // context message, then the question.
  ASSERT_EQ(asked.messages.size(), 2u);
  EXPECT_EQ(asked.messages[0].text(),
            "Use the following runtime context only as background for the next side question. Do not treat "
            "it as a new user request.\n\n[session runtime context]\n[active tools]\n"
            "- gate [call-7] running_for=1500ms\n\n[pending confirmations]\n"
            "- bash [call-8] remaining=250ms\n- write [call-9] remaining=4000ms {\"path\":\"a.txt\"}");
  EXPECT_EQ(asked.messages[1], llm::Message::user("what now?"));

  gated->gate.cancel();
  auto done = outcome(run);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(done->text, "done");
  EXPECT_TRUE(running(*s).empty());
}

// The later run ends (failing, its call started but never ended) while the
// earlier one's tool is still running: only the later run's entry goes.
TEST_F(SessionBtw, ARunEndingForgetsOnlyItsOwnCalls) {
  auto s = open();
  client->push(reply_step(tool_reply({{"call-a", "gate", json::Value::object()}})));
  FakeLlmClient::Step cut;
  cut.pieces = std::vector<llm::StreamEvent>{llm::StreamEvent::ToolUseStart{"call-b", "probe"}};
  cut.stream_error = "connection reset";
  client->push(cut);
  client->repeat(reply_step(text_reply("done")));

  auto first = rt::spawn(s->send("first"));
  wait_started(*s);
  auto second = s->stream("second");
  bool saw_probe = false;
  while (auto event = rt::block_on(rt::timeout(10s, second.events.recv())).value_or(std::nullopt)) {
    if (auto* start = event->get<protocol::AgentEvent::ToolStart>()) saw_probe |= start->id == "call-b";
  }
  ASSERT_TRUE(rt::block_on(rt::timeout(10s, second.done.join())).has_value());
  EXPECT_TRUE(saw_probe);
  EXPECT_EQ(running(*s), (std::map<std::string, std::string>{{"call-a", "gate"}}));

  gated->gate.cancel();
  ASSERT_TRUE(outcome(first).has_value());
  EXPECT_TRUE(running(*s).empty());
}

// A caller that stops listening to a stream ends the delivery only: the
// run goes on, its calls are tracked and forgotten, its usage is counted.
TEST_F(SessionBtw, AStreamNobodyListensToStillKeepsTheBooks) {
  auto s = open();
  client->push(reply_step(tool_reply({{"call-q", "gate", json::Value::object()}}, usage_of(4, 1, 5))));
  client->push(reply_step(text_reply("done", usage_of(6, 2, 8))));
  auto h = s->stream("go");
  { auto dropped = std::move(h.events); }
  wait_started(*s);
  EXPECT_EQ(running(*s), (std::map<std::string, std::string>{{"call-q", "gate"}}));
  gated->gate.cancel();
  ASSERT_TRUE(rt::block_on(rt::timeout(10s, h.done.join())).has_value());
  EXPECT_TRUE(running(*s).empty());
  EXPECT_EQ(s->runs().usage()->summary().usage, usage_of(10, 3, 13));
}

TEST_F(SessionBtw, LeavesHistoryStoreAndEventsAsTheyWere) {
  api::SessionOptions o;
  o.security_provider = std::make_shared<FakeSecurity>(std::vector<std::string>{"sk-live-1"});
  o.auto_save = true;
  auto s = open(std::move(o));
  client->push(reply_step(text_reply("hello")));
  ASSERT_TRUE(rt::block_on(s->send("hi")).has_value());
  const auto history = s->history().snapshot();
  const auto record = *rt::block_on(store->load("s"));
  ASSERT_TRUE(record.has_value());
  auto events = s->tool_context.agent_event_tx->subscribe();

  // Idle: the history, then the question, with no context message.
  client->push(reply_step(text_reply("the key was sk-live-1")));
  auto side = rt::block_on(s->btw("what did I say?"));
  ASSERT_TRUE(side.has_value()) << side.error().to_string();
  EXPECT_EQ(side->answer, "the key was [REDACTED]");
  EXPECT_EQ(client->requests().back().messages.size(), history.size() + 1);

  // A failed side question changes nothing either.
  client->push(error_step("down"));
  auto failed = rt::block_on(s->btw_with_context("and now?", "  "));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "LLM error: btw: ephemeral LLM call failed: down");
  auto blank = rt::block_on(s->btw(" \n"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().to_string(), "Session error: btw: question cannot be empty");

  EXPECT_EQ(s->history().snapshot(), history);
  EXPECT_EQ(json::dump(**rt::block_on(store->load("s"))), json::dump(*record));  // the record unchanged
  EXPECT_FALSE(events.try_recv().has_value());
  EXPECT_TRUE(running(*s).empty());
}

TEST_F(SessionBtw, EveryFormOfTheSideQuestionIsRedacted) {
  api::SessionOptions o;
  o.security_provider = std::make_shared<FakeSecurity>(std::vector<std::string>{"sk-live-1"});
  auto s = open(std::move(o));
  for (int i = 0; i < 3; ++i) client->push(reply_step(text_reply("the key was sk-live-1")));
  const std::string redacted = "the key was [REDACTED]";

  auto asked = rt::block_on(s->btw("which key?"));
  ASSERT_TRUE(asked.has_value()) << asked.error().to_string();
  EXPECT_EQ(asked->answer, redacted);
  auto sent = rt::block_on(s->send("/btw which key?"));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  EXPECT_EQ(sent->text, redacted);

  auto handle = s->stream("/btw which key?");
  std::vector<protocol::AgentEvent> events;
  rt::block_on([&]() -> rt::Task<void> {
    while (auto e = co_await handle.events.recv()) events.push_back(std::move(*e));
  }());
  ASSERT_EQ(events.size(), 2u);
  ASSERT_NE(events[0].get<protocol::AgentEvent::BtwAnswer>(), nullptr) << events[0].type();
  EXPECT_EQ(events[0].get<protocol::AgentEvent::BtwAnswer>()->answer, redacted);
  ASSERT_NE(events[1].get<protocol::AgentEvent::AgentEnd>(), nullptr) << events[1].type();
  EXPECT_EQ(events[1].get<protocol::AgentEvent::AgentEnd>()->text, redacted);
}

}  // namespace
}  // namespace qavo::testing
