/*
 * These tests drive the batch tool, which takes an array of tool calls and joins their results
 * into one text of numbered sections. Most of them go through a shared bench: a temporary
 * workspace and an executor loaded with real file tools, bash and scripted fakes, whose guard
 * policy refuses a single name. A call enters at the executor, reaches the batch tool, and from
 * there each nested call goes back through that same executor. Streaming and cancellation are
 * tested on the tool taken from the registry instead, because those tests need its live output
 * channel and task handle.
 */
#include "tools/builtin/batch.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpp/platform/process/process_test_support.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/race.hpp"
#include "shell_test_support.hpp"
#include "support/fake_tool.hpp"
#include "tools/builtin/bash.hpp"
#include "tools/builtin/register.hpp"

namespace qavo::tools::testing {
namespace {

using builtin::BashTool;
using builtin::BatchTool;
using qavo::testing::FakeTool;
using qavo::testing::Journal;

// Two tools that meet: `waits` finishes only after `signals` has run, which
// a batch that ran its calls one after another in order could never do.
struct Rendezvous {
  // The channel has room for one value, so the signal can be sent before the waiter has begun to
  // receive. Either tool may therefore start first.
  Rendezvous() {
    auto [tx, rx] = rt::channel<int>(1);
    signal = std::move(tx);
    wait = std::move(rx);
  }
  // Both halves are optional because they come out of the channel pair in the constructor's body,
  // after the members have been initialised.
  std::optional<rt::Sender<int>> signal;
  std::optional<rt::Receiver<int>> wait;
};

class WaitingTool final : public Tool {
 public:
  explicit WaitingTool(std::shared_ptr<Rendezvous> meeting) : meeting_(std::move(meeting)) {}
  std::string name() const override { return "waits"; }
  std::string description() const override { return "waits for signals"; }
  json::Value parameters() const override { return {{"type", "object"}}; }
  // The timeout turns a batch that runs in sequence into a failed section instead of a hung test.
  // Two layers are checked: `got` says that the wait ended in time, and `*got` that a value really
  // arrived.
  rt::Task<Expected<ToolOutput>> execute(const json::Value&, const ToolContext&) const override {
    auto got = co_await rt::timeout(kBound, meeting_->wait->recv());
    co_return got&&* got ? ToolOutput::success("waited") : ToolOutput::error("never signalled");
  }

 private:
  std::shared_ptr<Rendezvous> meeting_;
};

class SignallingTool final : public Tool {
 public:
  explicit SignallingTool(std::shared_ptr<Rendezvous> meeting) : meeting_(std::move(meeting)) {}
  std::string name() const override { return "signals"; }
  std::string description() const override { return "signals the waiter"; }
  json::Value parameters() const override { return {{"type", "object"}}; }
  // The send's outcome is dropped here because the waiter's own output already shows whether the
  // signal came through.
  rt::Task<Expected<ToolOutput>> execute(const json::Value&, const ToolContext&) const override {
    (void)co_await meeting_->signal->send(1);
    co_return ToolOutput::success("signalled");
  }

 private:
  std::shared_ptr<Rendezvous> meeting_;
};

// Refuses the tool named "forbidden" and lets everything else through.
class DenyOne final : public permissions::PermissionChecker {
 public:
  permissions::PermissionDecision check(std::string_view tool_name, const json::Value&) const override {
    return tool_name == "forbidden" ? permissions::PermissionDecision::Deny
                                    : permissions::PermissionDecision::Allow;
  }
};

// An executor on the workspace with the file tools, bash, batch and the
// scripted tools of these tests.
struct BatchBench {
  // Registering batch needs the finished shared executor, since the tool calls back into it. The
  // fakes go into the same registry, so nested calls find them by name just like real tools.
  BatchBench() : executor(make_tool_executor(ws.ws.string())) {
    builtin::register_batch(executor);
    auto& registry = *executor->registry();
    registry.register_builtin(std::make_shared<BashTool>());
    registry.register_tool(FakeTool::answering("ok", "fine"));
    registry.register_tool(FakeTool::answering("forbidden", "should not run"));
    // "fails" and "breaks" cover the two ways a tool can go wrong: a returned output marked as
    // failed, and an error in place of any output. Batch has to render both as sections.
    registry.register_tool(std::make_shared<FakeTool>(
        "fails", [](const json::Value&, const ToolContext&) -> Expected<ToolOutput> {
          return ToolOutput::error("it went wrong");
        }));
    registry.register_tool(std::make_shared<FakeTool>(
        "breaks", [](const json::Value&, const ToolContext&) -> Expected<ToolOutput> {
          return std::unexpected(Error("cannot produce output"));
        }));
    // Echoing the arguments as JSON makes visible what batch passes on, including what it
    // substitutes when a call has no "args".
    registry.register_tool(std::make_shared<FakeTool>(
        "echo_args", [](const json::Value& args, const ToolContext&) -> Expected<ToolOutput> {
          return ToolOutput::success(json::dump(args));
        }));
    // The policy sits on the executor and not in the batch tool, so a nested refusal shows that
    // the nested call went through the executor's checks.
    executor->set_guard_policy(std::make_shared<DenyOne>());
  }

  // The call goes in by name through the executor, so tests see a ToolResult with an exit code and
  // text, not the tool's raw output.
  Expected<ToolResult> batch(json::Value invocations, const ToolContext& ctx) const {
    const json::Value args = {{"invocations", std::move(invocations)}};
    return rt::block_on(executor->execute_with_context("batch", args, ctx));
  }
  Expected<ToolResult> batch(json::Value invocations) const {
    return batch(std::move(invocations), ToolContext(ws.ws));
  }

  // Declared before the executor because the constructor reads the workspace path to build it.
  // Members are destroyed in reverse, so the executor is released before the folder.
  TempWorkspace ws;
  std::shared_ptr<ToolExecutor> executor;
};

// With `args` left out, the call still carries an empty "args" object. Tests that need the key to
// be absent build the JSON by hand.
json::Value call(std::string tool, json::Value args = json::Value::object()) {
  return {{"tool", std::move(tool)}, {"args", std::move(args)}};
}

// The waiter comes first on purpose: run in sequence, it would time out and section 1 would read
// "never signalled". It also finishes after the signaller yet must be printed before it, so
// sections follow the order of the request and not of completion.
TEST(BatchTool, RunsCallsTogetherAndReportsThemInTheGivenOrder) {
  BatchBench bench;
  auto meeting = std::make_shared<Rendezvous>();
  bench.executor->registry()->register_tool(std::make_shared<WaitingTool>(meeting));
  bench.executor->registry()->register_tool(std::make_shared<SignallingTool>(meeting));

  auto result = bench.batch({call("waits"), call("signals"), call("ok")});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->output,
            "--- [1: waits] ---\nwaited\n"
            "--- [2: signals] ---\nsignalled\n"
            "--- [3: ok] ---\nfine\n");
  EXPECT_FALSE(result->metadata.has_value());
}

// The outer call still returns a result when nested calls fail, but its exit code becomes 1. Calls
// after a failure keep running: sections 8 and 9 succeed behind seven failures.
TEST(BatchTool, NestedFailuresStayInTheirSections) {
  BatchBench bench;
  // Paths given to the workspace helper start at its root, one level above the `ws` folder the
  // tools work in, so this file exists but lies out of bounds.
  bench.ws.write("outside.txt", "secret\n");
  const std::string outside = (bench.ws.path() / "outside.txt").string();
  auto result = bench.batch({
      json::Value{{"args", json::Value::object()}},  // no tool
      json::Value{{"tool", 5}},                      // tool not a string, no args
      call("nope"),                                  // not registered
      call("read", {{"file_path", outside}}),        // outside the workspace
      call("forbidden"),                             // refused by the guard policy
      call("fails"),                                 // a failed output
      call("breaks"),                                // a tool error
      json::Value{{"tool", "echo_args"}},            // no args: an empty object
      call("echo_args", {{"x", 1}}),
  });
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->exit_code, 1);
  // Sections count from 1, and a missing or non-string tool name leaves the name blank. A
  // successful section is its content and a newline; a failed one has the ERROR prefix and one
  // more newline. Doubled braces are fmt escapes, so section 8 is expected to hold `{}`.
  EXPECT_EQ(
      result->output,
      fmt::format("--- [1: ] ---\nERROR: tool name is required\n\n"
                  "--- [2: ] ---\nERROR: tool name is required\n\n"
                  "--- [3: nope] ---\nERROR: Unknown tool: nope\n\n"
                  "--- [4: read] ---\nERROR: Workspace boundary violation: tool 'read' path '{}' escapes "
                  "workspace '{}'\n\n"
                  "--- [5: forbidden] ---\nERROR: Defense-in-depth: Tool 'forbidden' is blocked by guard "
                  "permission policy\n\n"
                  "--- [6: fails] ---\nERROR: it went wrong\n\n"
                  "--- [7: breaks] ---\nERROR: cannot produce output\n\n"
                  "--- [8: echo_args] ---\n{{}}\n"
                  "--- [9: echo_args] ---\n{{\"x\":1}}\n",
                  outside, bench.ws.ws.string()));
}

// Refusals of the whole batch are results with exit code 1 and a bare message, without sections.
// The last case puts a valid call ahead of the nested batch, so an empty journal shows that the
// whole array is checked before the first call starts.
TEST(BatchTool, RefusesMalformedCallsBeforeRunningAny) {
  BatchBench bench;
  auto journal = std::make_shared<Journal>();
  bench.executor->registry()->register_tool(FakeTool::answering("noted", "ran", journal));
  struct Case {
    const char* name;
    json::Value args;
    std::string message;
  };
  const Case cases[] = {
      {"no invocations", json::Value::object(), "invocations parameter is required"},
      {"invocations an object", {{"invocations", {{"tool", "noted"}}}}, "invocations parameter is required"},
      {"invocations a string", {{"invocations", "noted"}}, "invocations parameter is required"},
      {"empty invocations", {{"invocations", json::Value::array()}}, "invocations array must not be empty"},
      {"a later nested batch",
       {{"invocations", {call("noted"), call("batch")}}},
       "nested batch calls are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bench helper would add the "invocations" key itself, so these cases pass their complete
    // arguments straight to the executor.
    auto result =
        rt::block_on(bench.executor->execute_with_context("batch", c.args, ToolContext(bench.ws.ws)));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->exit_code, 1);
    EXPECT_EQ(result->output, c.message);
  }
  EXPECT_TRUE(journal->entries().empty());
}

// A write leaves a version in the file history holding the content from before it. Finding one for
// each file shows that nested writes are recorded like direct ones.
TEST(BatchTool, NestedCallsTakeTheExecutorPathWithSnapshots) {
  BatchBench bench;
  bench.ws.write("ws/a.txt", "old text\n");
  auto result = bench.batch({call("write", {{"file_path", "a.txt"}, {"content", "new\n"}}),
                             call("write", {{"file_path", "b.txt"}, {"content", "fresh\n"}})});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->exit_code, 0) << result->output;
  EXPECT_EQ(bench.ws.read("ws/a.txt"), "new\n");

  const auto history = bench.executor->file_history();
  const auto a = history->list_versions("a.txt");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].size, 9u);  // "old text\n"
  EXPECT_EQ(a[0].tool_name, "write");
  const auto b = history->list_versions("b.txt");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].size, 0u);  // a new file
}

// Lines of nested commands must reach the stream of the outer call while the final text still
// holds them in order.
TEST(BatchTool, NestedBashLinesArriveOnTheCallersChannel) {
  BatchBench bench;
  const json::Value invocations = {call("bash", {{"command", "echo one"}}),
                                   call("bash", {{"command", "echo two"}})};
  auto batch = bench.executor->registry()->get("batch");
  auto run = start_streamed(batch, {{"invocations", invocations}}, ToolContext(bench.ws.ws));
  std::vector<std::string> streamed;
  while (auto delta = rt::block_on(next_delta(run.output))) streamed.push_back(*delta);
  // The two commands run at the same time, so their lines may arrive in either order; sorting
  // makes the comparison stable.
  std::sort(streamed.begin(), streamed.end());
  EXPECT_EQ(streamed, (std::vector<std::string>{"one\n", "two\n"}));
  // Joined after the stream has been drained. The first unwrapping is for the task itself, the
  // second check for the tool's own outcome. Bash output keeps its newline and the section adds
  // another, hence the blank lines.
  auto out = rt::block_on(run.handle.join()).value();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->content, "--- [1: bash] ---\none\n\n--- [2: bash] ---\ntwo\n\n");
}

// Unlike a returned error, an exception is not confined to its section: the outer call becomes an
// error and the finished "ok" section is not delivered.
TEST(BatchTool, ATaskThatEndsAbnormallyFailsTheWholeCall) {
  BatchBench bench;
  bench.executor->registry()->register_tool(std::make_shared<FakeTool>(
      "throws", [](const json::Value&, const ToolContext&) -> Expected<ToolOutput> {
        throw std::runtime_error("boom");
      }));
  auto result = bench.batch({call("ok"), call("throws")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "task panicked: task failed: boom");
}

// The executor owns the registry and the registry owns the batch tool, so a strong pointer back
// would form a cycle that is never freed. The tool is kept here beyond its executor to show both
// the release and the error that a later call gives.
TEST(BatchTool, HoldsItsExecutorWeakly) {
  std::weak_ptr<ToolRegistry> registry;
  std::shared_ptr<Tool> batch;
  TempWorkspace ws;
  {
    auto executor = make_tool_executor(ws.ws.string());
    builtin::register_batch(executor);
    registry = executor->registry();
    batch = executor->registry()->get("batch");
    ASSERT_TRUE(batch);
  }
  // The executor and its registry went with the last outside handle.
  EXPECT_TRUE(registry.expired());
  const json::Value args = {{"invocations", {call("read", {{"file_path", "x"}})}}};
  auto out = run_call(*batch, args, ToolContext(ws.ws));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "tool executor is no longer available");
}

using BatchGroup = proc::test_support::ProcessGroupTest;

// The shell prints its process id and then waits on a background sleep, so the group has two
// members to stop. Reading that line first makes sure the command is running before the abort. The
// id serves as the group id, which relies on bash being started as leader of its own group.
TEST_F(BatchGroup, AnAbandonedBatchStopsItsNestedCommands) {
  BatchBench bench;
  const json::Value invocations = {call("bash", {{"command", "echo $$; sleep 300 & wait"}})};
  auto batch = bench.executor->registry()->get("batch");
  auto run = start_streamed(batch, {{"invocations", invocations}}, ToolContext(bench.ws.ws));
  const auto shell = rt::block_on(next_delta(run.output));
  ASSERT_TRUE(shell);
  run.handle.abort();
  (void)rt::block_on(run.handle.join());
  EXPECT_TRUE(proc::test_support::group_gone(std::stoi(*shell)));
}

}  // namespace
}  // namespace qavo::tools::testing
