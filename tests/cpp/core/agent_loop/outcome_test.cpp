// The outcome handling of one call: its steps in order, the recent
// outcomes, memory records and the post-tool-use event.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "loop_fixture.hpp"
#include "memory/agent_memory.hpp"
#include "platform/trace/capture.hpp"

namespace qavo::testing {
namespace {

using permissions::PermissionDecision;
using protocol::AgentEvent;

// Fixture whose hook executor and memory store record what reaches them, so a test can compare
// three views of one call: the event stream of the run, the stored records and the hook events.
// Post-tool-use hooks are detached and may still be on their way when a run returns, so tests read
// them through post_events, while they read the store directly after the run.
class OutcomeTest : public LoopTest {
 protected:
  // Member initialisers run before this body, so hooks and store already exist here. The tests
  // keep their own handles to both and change them later, before the run.
  OutcomeTest() {
    loop_config.hook_engine = hooks;
    loop_config.memory = std::make_shared<memory::AgentMemory>(store);
  }

  // Waits for the detached post-tool-use events of a run.
  std::vector<hooks::PostToolUseEvent> post_events(std::size_t n) {
    // Waits on the count of events of every kind, since other hooks fire too, and looks again for
    // post-tool-use events after each new arrival. With 5 events fired and too few of the wanted
    // kind, it waits for a 6th, then a 7th, and so on.
    for (std::size_t total = hooks->fired().size();; ++total) {
      if (hooks->of<hooks::PostToolUseEvent>().size() >= n) break;
      if (!hooks->wait_for_count(total + 1, std::chrono::seconds(10))) break;
    }
    // After a wait of ten seconds without a new event this can hold fewer than n entries, so
    // callers check the size or use at().
    return hooks->of<hooks::PostToolUseEvent>();
  }

  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<FakeMemoryStore> store = std::make_shared<FakeMemoryStore>();
  trace::CaptureSink capture;
};

// Redaction comes first and every later step sees the redacted output; the
// post-tool-use hook has started before the memory record is stored, and
// memory_stored comes before tool_end. The prompt is redacted before it goes
// into the record.
TEST_F(OutcomeTest, StepsOfOneCallInOrder) {
  // One journal shared by the redactor, the hooks and the store puts their entries into a single
  // order that can be compared.
  auto journal = std::make_shared<Journal>();
  auto security = std::make_shared<FakeSecurity>();
  security->journal = journal;
  loop_config.security_provider = security;
  hooks->journal = journal;
  store->journal = journal;
  // Ties the store to the arrival of the hook. The hook is detached, so without this link the two
  // journal entries could come in either order.
  store->after = hooks->post_tool_use_seen;
  add_tool("probe", answers("found secret"));
  client->push(reply_step(tool_reply({{"c1", "probe", {{"q", 1}}}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("find the secret", true, {}, std::string("s-9"));
  ASSERT_TRUE(out.result) << out.error();

  const std::string stored = "Success: find the [REDACTED]\nTools: probe\nResult: found [REDACTED]";
  // The prompt's redaction for the record may come before or after the
  // detached hook arrives; the record's content shows it happened.
  std::vector<std::string> steps;
  // Leaves out the entries made before the tool's output exists, and the prompt's redaction, whose
  // place is not fixed. What remains starts at the redaction of the output.
  for (const auto& e : journal->entries())
    if (e.rfind("generate_", 0) != 0 && e != "pre_prompt" && e != "pre_tool_use" &&
        e != "sanitize find the secret")
      steps.push_back(e);
  // The reply is redacted as it streams, then whole for agent_end.
  EXPECT_EQ(steps, (std::vector<std::string>{"sanitize found secret", "post_tool_use", "store " + stored,
                                             "sanitize Finished.", "sanitize Finished."}));

  std::vector<std::string> tail;
  for (const auto& t : out.types())
    if (t == "memory_stored" || t == "tool_end") tail.push_back(t);
  EXPECT_EQ(tail, (std::vector<std::string>{"memory_stored", "tool_end"}));
  auto mem = out.of<AgentEvent::MemoryStored>().at(0);
  EXPECT_EQ(mem.memory_type, "success");
  EXPECT_FLOAT_EQ(mem.importance, 0.8f);
  // The event's tags name the tool, while the stored record below carries "pattern" in that place,
  // so the two lists are checked apart.
  EXPECT_EQ(mem.tags, (std::vector<std::string>{"success", "probe"}));
  EXPECT_EQ(mem.memory_id.size(), 36u);
  EXPECT_EQ(out.of<AgentEvent::ToolEnd>().at(0).output, "found [REDACTED]");
  // Message 0 is the prompt, 1 the assistant's tool call and 2 the tool result.
  EXPECT_EQ(out.result->messages.at(2), llm::Message::tool_result("c1", "found [REDACTED]", false));

  ASSERT_EQ(store->stored.size(), 1u);
  const auto& item = store->stored[0];
  EXPECT_EQ(item.content, stored);
  EXPECT_EQ(item.tags, (std::vector<std::string>{"success", "pattern"}));
  EXPECT_EQ(item.metadata,
            (std::map<std::string, std::string>{{"prompt", "find the [REDACTED]"}, {"tools", "probe"}}));

  auto post = post_events(1).at(0);
  EXPECT_EQ(post.session_id, "s-9");
  EXPECT_EQ(post.tool, "probe");
  EXPECT_EQ(post.args, (json::Value{{"q", 1}}));
  EXPECT_TRUE(post.result.success);
  EXPECT_EQ(post.result.output, "found [REDACTED]");
  EXPECT_EQ(post.result.exit_code, 0);
}

// Failed results, execution errors and refusals all pass every step as failures.
TEST_F(OutcomeTest, FailuresAndRefusalsAreRecordedAsFailures) {
  // The three calls fail in different ways: a tool that returns an error result, a tool that
  // returns no result at all, and a call refused before its tool runs.
  add_tool("exit2",
           [](const json::Value&, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
             co_return tools::ToolOutput::error("bad");
           });
  add_tool("broken",
           [](const json::Value&, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
             co_return std::unexpected(Error("file not found"));
           });
  // The output "never" would show up in the comparisons below if the refused tool ran after all.
  add_tool("denied", answers("never"));
  struct Deny : permissions::PermissionChecker {
    PermissionDecision check(std::string_view tool, const json::Value&) const override {
      return tool == "denied" ? PermissionDecision::Deny : PermissionDecision::Allow;
    }
  };
  loop_config.permission_checker = std::make_shared<Deny>();
  client->push(reply_step(
      tool_reply({{"c1", "exit2", {{"n", 1}}}, {"c2", "broken", {{"n", 2}}}, {"c3", "denied", {{"n", 3}}}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("try");
  ASSERT_TRUE(out.result) << out.error();

  const std::string broken =
      "Tool execution error: file not found [permanent \u2014 do not retry without changing the arguments]";
  const std::string denied = "Permission denied: Tool 'denied' is blocked by permission policy.";
  // Listed in call order. An error result keeps its own text, "bad", while an execution error
  // gains a prefix and advice about retrying.
  const std::vector<std::string> outputs = {"bad", broken, denied};
  auto ends = out.of<AgentEvent::ToolEnd>();
  ASSERT_EQ(ends.size(), 3u);
  ASSERT_EQ(store->stored.size(), 3u);
  const std::vector<std::string> tools = {"exit2", "broken", "denied"};
  // The same index is used for tool_end events and stored records, so this also checks that both
  // follow the order of the calls.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(tools[i]);
    EXPECT_EQ(ends[i].exit_code, 1);
    EXPECT_EQ(ends[i].output, outputs[i]);
    EXPECT_EQ(store->stored[i].content,
              "Failure: try\nError: " + outputs[i] + "\nAttempted tools: " + tools[i]);
    // A failure is stored with a higher importance than the 0.8 of a success.
    EXPECT_FLOAT_EQ(store->stored[i].importance, 0.9f);
    EXPECT_EQ(store->stored[i].tags, (std::vector<std::string>{"failure", "avoid"}));
    EXPECT_EQ(store->stored[i].metadata.at("error"), outputs[i]);
  }
  auto posts = post_events(3);
  ASSERT_EQ(posts.size(), 3u);
  // Checks only what all three events share, because detached hooks need not arrive in call order.
  for (const auto& p : posts) {
    EXPECT_FALSE(p.result.success);
    EXPECT_EQ(p.result.exit_code, 1);
  }
}

TEST_F(OutcomeTest, RecentToolsKeepTheNewestEight) {
  add_tool("probe", answers("ok"));
  std::vector<CallSpec> calls;
  // Eleven calls in one reply: the last has ten outcomes before it, two more than the list keeps.
  for (int i = 1; i <= 11; ++i) calls.push_back({"c" + std::to_string(i), "probe", {{"i", i}}});
  client->push(reply_step(tool_reply(calls)));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  auto pre = hooks->of<hooks::PreToolUseEvent>();
  ASSERT_EQ(pre.size(), 11u);
  std::vector<std::string> expected;
  // Doubled braces are fmt's escape for single ones, so i = 3 gives probe:{"i":3} => ok.
  for (int i = 3; i <= 10; ++i) expected.push_back(fmt::format(R"(probe:{{"i":{}}} => ok)", i));
  // The hook for call 11 fires before that call has an outcome, so the newest entry is 10. Entries
  // 1 and 2 have been pushed out, leaving 3 to 10, oldest first.
  EXPECT_EQ(pre[10].recent_tools, expected);
  EXPECT_EQ(pre[0].recent_tools, std::vector<std::string>{});
}

TEST_F(OutcomeTest, AFailedMemoryStoreIsLoggedAndTheCallStillAnswered) {
  store->fail = true;
  add_tool("probe", answers("ok"));
  client->push(reply_step(tool_reply({{"c1", "probe", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("go");
  ASSERT_TRUE(out.result) << out.error();
  // No event may announce a record that was not stored, yet the call still gets its tool_end.
  EXPECT_TRUE(out.of<AgentEvent::MemoryStored>().empty());
  EXPECT_EQ(out.of<AgentEvent::ToolEnd>().size(), 1u);
  auto warnings = capture.find("Failed to store memory after tool execution: store unavailable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, trace::Level::Warn);
}

}  // namespace
}  // namespace qavo::testing
