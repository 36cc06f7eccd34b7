// The producers beside the loop: tool output forwarders and the relay of the
// session's event broadcast.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "loop_fixture.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/time.hpp"
#include "security/default_security_provider.hpp"
#include "support/fake_lane_queue.hpp"

namespace qavo::testing {
namespace {

using protocol::AgentEvent;

AgentEvent pending(std::string id) { return AgentEvent::ExternalTaskCompleted{std::move(id), "s", true}; }

class OutputRelayTest : public LoopTest {};

TEST_F(OutputRelayTest, ToolOutputPiecesBecomeDeltasOfTheirCall) {
  add_tool("bash",
           [](const json::Value&, const tools::ToolContext& ctx) -> rt::Task<Expected<tools::ToolOutput>> {
             if (ctx.stream_tx)
               for (const char* line : {"one\n", "two\n", "three\n"})
                 (void)co_await ctx.stream_tx->send(tools::ToolStreamEvent::output_delta(line));
             co_return tools::ToolOutput::success("one\ntwo\nthree\n");
           });
  client->push(reply_step(tool_reply({{"b1", "bash", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  auto deltas = out.of<AgentEvent::ToolOutputDelta>();
  ASSERT_EQ(deltas.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(deltas[i].id, "b1");
    EXPECT_EQ(deltas[i].name, "bash");
  }
  EXPECT_EQ(deltas[0].delta, "one\n");
  EXPECT_EQ(deltas[2].delta, "three\n");
  // After the call's tool_start; the result is the same with or without streaming.
  const auto types = out.types();
  const auto first_delta = std::find(types.begin(), types.end(), "tool_output_delta");
  EXPECT_LT(std::find(types.begin(), types.end(), "tool_start"), first_delta);
  EXPECT_EQ(out.result->messages[2], llm::Message::tool_result("b1", "one\ntwo\nthree\n", false));

  client = std::make_shared<FakeLlmClient>();
  client->push(reply_step(tool_reply({{"b1", "bash", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto quiet = run("go", false);
  ASSERT_TRUE(quiet.result);
  EXPECT_EQ(quiet.result->messages[2], out.result->messages[2]);
}

// A tool's live output is redacted like its final output, a secret split
// across two pieces included.
TEST_F(OutputRelayTest, OutputPiecesAreRedactedAsTheyStream) {
  loop_config.security_provider = security::DefaultSecurityProvider::with_config({});
  add_tool("bash",
           [](const json::Value&, const tools::ToolContext& ctx) -> rt::Task<Expected<tools::ToolOutput>> {
             for (const char* piece : {"token sk-abcdefghij", "klmnopqrstuvwx\n", "done\n"})
               (void)co_await ctx.stream_tx->send(tools::ToolStreamEvent::output_delta(piece));
             co_return tools::ToolOutput::success("token sk-abcdefghijklmnopqrstuvwx\ndone\n");
           });
  client->push(reply_step(tool_reply({{"b1", "bash", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  std::string text;
  for (const auto& delta : out.of<AgentEvent::ToolOutputDelta>()) {
    EXPECT_EQ(delta.delta.find("sk-"), std::string::npos) << delta.delta;
    EXPECT_EQ(delta.id, "b1");
    text += delta.delta;
  }
  EXPECT_EQ(text, "token [REDACTED:API_KEY]\ndone\n");
  ASSERT_EQ(out.of<AgentEvent::ToolEnd>().size(), 1u);
  EXPECT_EQ(out.of<AgentEvent::ToolEnd>()[0].output, text);
}

// More pieces than the call's output channel holds: the tool waits on its
// sends, so they reach the run only if forwarded while the tool runs; every
// one comes, in order, before the call's tool_end.
TEST_F(OutputRelayTest, OutputBeyondTheChannelsRoomIsForwardedWhileTheToolRuns) {
  constexpr int kPieces = 200;
  int refused = 0;
  add_tool("bash",
           [&](const json::Value&, const tools::ToolContext& ctx) -> rt::Task<Expected<tools::ToolOutput>> {
             for (int i = 0; i < kPieces; ++i) {
               auto sent = co_await rt::timeout(
                   std::chrono::seconds(10),
                   ctx.stream_tx->send(tools::ToolStreamEvent::output_delta(std::to_string(i))));
               if (!sent || !*sent) {
                 ++refused;
                 break;
               }
             }
             co_return tools::ToolOutput::success("done");
           });
  client->push(reply_step(tool_reply({{"b1", "bash", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(refused, 0);
  auto deltas = out.of<AgentEvent::ToolOutputDelta>();
  ASSERT_EQ(deltas.size(), static_cast<std::size_t>(kPieces));
  for (int i = 0; i < kPieces; ++i) EXPECT_EQ(deltas[i].delta, std::to_string(i));
  const auto types = out.types();
  const auto end = std::find(types.begin(), types.end(), "tool_end");
  EXPECT_EQ(std::count(types.begin(), end, "tool_output_delta"), kPieces);
}

// A tool may keep a copy of its context past its call (a command left in a
// lane queue does): the run neither waits for it nor takes its later output.
TEST_F(OutputRelayTest, AContextKeptPastTheCallNeitherHoldsTheRunNorReachesIt) {
  std::optional<tools::ToolContext> kept;
  add_tool("bash",
           [&](const json::Value&, const tools::ToolContext& ctx) -> rt::Task<Expected<tools::ToolOutput>> {
             kept = ctx;
             (void)co_await ctx.stream_tx->send(tools::ToolStreamEvent::output_delta("during"));
             co_return tools::ToolOutput::success("ok");
           });
  client->push(reply_step(tool_reply({{"b1", "bash", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  ASSERT_TRUE(kept && kept->stream_tx);
  EXPECT_FALSE(kept->stream_tx->try_send(tools::ToolStreamEvent::output_delta("after")));
  auto deltas = out.of<AgentEvent::ToolOutputDelta>();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].delta, "during");
}

TEST_F(OutputRelayTest, SessionEventsAreRelayedOnlyWhileTheRunLasts) {
  auto queue = std::make_shared<FakeLaneQueue>();
  lane_queue = queue;
  queue->tx.send(pending("before"));  // nobody subscribed yet: lost
  std::size_t receivers_during_call = 0;
  add_tool("probe",
           [&](const json::Value&, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
             receivers_during_call = queue->tx.receiver_count();
             queue->tx.send(pending("during"));
             co_return tools::ToolOutput::success("ok");
           });
  client->push(reply_step(tool_reply({{"c1", "probe", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(receivers_during_call, 1u);
  auto relayed = out.of<AgentEvent::ExternalTaskCompleted>();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].task_id, "during");
  EXPECT_EQ(out.types().front(), "agent_start");
  // The run stopped its relay (the event channel closed, or run() would have failed).
  EXPECT_EQ(queue->tx.receiver_count(), 0u);

  client = std::make_shared<FakeLlmClient>();
  client->push(reply_step(tool_reply({{"c1", "probe", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  ASSERT_TRUE(run("go", false).result);
  EXPECT_EQ(receivers_during_call, 0u);  // no event channel, no relay
}

// Holds each subagent_end for a while before it is delivered: a relay slow
// to hand on what the session broadcast.
class SlowSubagentEnds final : public protocol::EventTap {
 public:
  rt::Task<void> on_event(const AgentEvent& event) override {
    if (event.get<AgentEvent::SubagentEnd>()) co_await rt::sleep(std::chrono::milliseconds(300));
  }
};

TEST_F(OutputRelayTest, WhatTheRelayTookComesBeforeTheRunsEnd) {
  auto queue = std::make_shared<FakeLaneQueue>();
  lane_queue = queue;
  // A delegating tool: its child's end is broadcast just before it returns.
  add_tool("task",
           [&](const json::Value&, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
             queue->tx.send(AgentEvent::SubagentEnd{"task-1", "child-1", "general", "done", true});
             co_return tools::ToolOutput::success("done");
           });
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the run fails" : "the run ends");
    client = std::make_shared<FakeLlmClient>();
    client->push(reply_step(tool_reply({{"t1", "task", json::Value::object()}})));
    if (fails) {
      auto gone = error_step("model gone");
      gone.error_retry = Error::Retry::final;
      client->push(std::move(gone));
    } else {
      client->push(reply_step(text_reply("Finished.")));
    }
    auto [tx, rx] = rt::channel<AgentEvent>(4096);
    std::optional<agent::EventSender> events(
        agent::EventSender(std::make_shared<SlowSubagentEnds>(), std::move(tx)));
    const auto result =
        rt::block_on(make_loop().run_prompt({}, "go", {.events = std::move(events), .cancel = cancel}));
    EXPECT_EQ(bool(result), !fails);
    std::vector<std::string> kinds;
    while (auto event = rx.try_recv()) kinds.emplace_back(event->type());
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), fails ? "error" : "agent_end");
    EXPECT_EQ(std::ranges::count(kinds, "subagent_end"), 1);
  }
}

}  // namespace
}  // namespace qavo::testing
