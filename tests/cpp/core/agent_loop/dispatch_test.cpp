// The dispatch of an admitted call: the queue route against a scripted queue
// (reply shapes, failures and whether a direct run follows), the command a
// queued call becomes, and the end of a direct call's work at its time limit
// or on cancellation.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include "agent/tool_command.hpp"
#include "cpp/platform/process/process_test_support.hpp"
#include "loop_fixture.hpp"

#include "platform/runtime/race.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/trace/capture.hpp"
#include "skills/skill_registry.hpp"
#include "support/fake_lane_queue.hpp"
#include "tools/builtin/bash.hpp"
#include "tools/registry.hpp"

namespace qavo::testing {
namespace {

using protocol::SessionLane;
using Queue = FakeLaneQueue;

// The messages of the warnings captured so far.
std::vector<std::string> warnings(const trace::CaptureSink& capture) {
  // Keeps the order in which the warnings were recorded and drops every other level. Tests that
  // compare the full list therefore also notice a warning they did not expect.
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == trace::Level::Warn) out.push_back(r.message);
  return out;
}

// A dispatch that owns what it uses, for a task of its own.
rt::Task<Expected<tools::ToolResult>> dispatch_owned(std::shared_ptr<const agent::AgentLoop> loop,
                                                     std::string name, json::Value args,
                                                     tools::ToolContext ctx,
                                                     std::optional<rt::CancellationToken> cancel) {
  // The parameters are taken by value, so they live in the coroutine's frame. A spawned task
  // outlasts the expression that started it, and the inner call would otherwise be left with
  // references to temporaries that are gone. The shared pointer keeps the loop alive in the same
  // way.
  co_return co_await loop->execute_tool_queued_or_direct(name, args, ctx, std::move(cancel));
}

// Runs the dispatch step by itself, with no model involved. A test sets up the queue, if it wants
// one, and then reads three traces: the result, the number of times the probe ran, and the
// warnings.
class DispatchTest : public LoopTest {
 protected:
  // "probe" answers by its "mode" argument: "ok" (default), "exit1" (a
  // failed result with metadata) or "error" (an execution error); every run
  // is counted.
  DispatchTest() {
    add_tool(
        "probe",
        [this](const json::Value& args, const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
          runs += 1;
          const std::string mode = args.value("mode", "ok");
          // An execution error is an unexpected value with no result at all, while \"exit1\" is a
          // proper result that reports failure. The dispatch treats the two differently, so the
          // tests need both.
          if (mode == "error") co_return std::unexpected(Error("boom"));
          if (mode == "exit1") co_return tools::ToolOutput::error("bad").with_metadata({{"why", "x"}});
          co_return tools::ToolOutput::success("ran");
        });
  }

  // Later loops use this queue, because dispatch() builds a new loop for each call. The returned
  // pointer lets the test script replies and look at the submissions afterwards.
  std::shared_ptr<Queue> use_queue() {
    auto q = std::make_shared<Queue>();
    lane_queue = q;
    return q;
  }

  Expected<tools::ToolResult> dispatch(const std::string& name,
                                       const json::Value& args = json::Value::object()) {
    // A new loop per call picks up the current settings and queue. It is a local, which is enough
    // because block_on returns after the task has finished.
    auto loop = make_loop();
    return rt::block_on(loop.execute_tool_queued_or_direct(name, args, tools::ToolContext(workspace.path())));
  }

  // Atomic, so that runs are counted correctly whichever thread they happen on.
  std::atomic<int> runs{0};
  trace::CaptureSink capture;
};

TEST_F(DispatchTest, WithoutQueueTheExecutorsResultComesBackUnchanged) {
  auto out = dispatch("probe", {{"mode", "exit1"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->name, "probe");
  EXPECT_EQ(out->output, "bad");
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->metadata, (json::Value{{"why", "x"}}));
  EXPECT_EQ(runs, 1);
  // A name with no tool behind it gives a failed result with exit code 1, not an error of the
  // dispatch.
  auto unknown = dispatch("nothing_here");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->exit_code, 1);
}

TEST_F(DispatchTest, QueueRepliesBecomeResults) {
  const std::string odd_exit = "Queue result for tool 'probe' has an exit_code that is not a 32-bit integer";
  const std::string missing = "Queue result missing 'output' field for tool 'probe'";
  struct Case {
    std::string name;
    std::string reply;                      // JSON text, kept as written (1.0 stays a fraction)
    std::optional<std::int32_t> exit_code;  // absent: the dispatch fails with `missing`
    std::optional<json::Value> metadata;
    bool warned = false;
  };
  // A missing exit code means 0, but one that is present and unusable becomes 1 with a warning, so
  // a malformed reply never passes for a success. The case 2^32+1 is told apart by its warning:
  // cut to 32 bits it would also read 1. Without a text output there is no result, whatever else
  // the reply holds.
  const std::vector<Case> cases = {
      {"output alone", R"({"output": "done"})", 0, std::nullopt},
      {"negative exit code", R"({"output": "done", "exit_code": -2})", -2, std::nullopt},
      {"other keys ignored", R"({"output": "done", "exit_code": 3, "extra": true})", 3, std::nullopt},
      {"metadata carried", R"({"output": "done", "metadata": {"k": [1]}})", 0, json::Value{{"k", {1}}}},
      {"null metadata is none", R"({"output": "done", "metadata": null})", 0, std::nullopt},
      {"exit code as text", R"({"output": "done", "exit_code": "1"})", 1, std::nullopt, true},
      {"exit code as fraction", R"({"output": "done", "exit_code": 1.0})", 1, std::nullopt, true},
      {"exit code null", R"({"output": "done", "exit_code": null})", 1, std::nullopt, true},
      // Cut to 32 bits this would read 0, a success.
      {"exit code 2^32", R"({"output": "done", "exit_code": 4294967296})", 1, std::nullopt, true},
      {"exit code 2^32+1", R"({"output": "done", "exit_code": 4294967297})", 1, std::nullopt, true},
      {"exit code beyond 64 bits", R"({"output": "done", "exit_code": 36893488147419103232})", 1,
       std::nullopt, true},
      {"largest unsigned", R"({"output": "done", "exit_code": 18446744073709551615})", 1, std::nullopt, true},
      {"output a number", R"({"output": 7})", std::nullopt, std::nullopt},
      {"output missing", R"({"exit_code": 0})", std::nullopt, std::nullopt},
      {"bare string", R"("done")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink and the counter belong to the fixture and carry over from case to case, so both are
    // reset here.
    capture.clear();
    runs = 0;
    auto queue = use_queue();
    // Parsing the text keeps the kind of each number as a host would send it: 1.0 remains a
    // fraction and is not taken for the integer 1.
    auto reply = json::parse(c.reply);
    ASSERT_TRUE(reply);
    queue->push(Queue::answer(*reply));
    auto out = dispatch("probe");
    EXPECT_EQ(runs, 0);  // answered by the queue alone; no direct run on any shape
    if (!c.exit_code) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), missing);
      // A missing output is reported as the error alone, with no warning beside it.
      EXPECT_TRUE(warnings(capture).empty());
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->name, "probe");
    EXPECT_EQ(out->output, "done");
    EXPECT_EQ(out->exit_code, *c.exit_code);
    EXPECT_EQ(out->metadata, c.metadata);
    EXPECT_TRUE(out->images.empty());
    const auto warned = warnings(capture);
    if (c.warned) {
      ASSERT_EQ(warned.size(), 1u);
      // Compares the start alone, so the warning may go on to say more after the fixed part.
      EXPECT_TRUE(warned[0].starts_with(odd_exit)) << warned[0];
    } else {
      EXPECT_TRUE(warned.empty());
    }
  }
}

// A direct run follows only when the command never started: a command that
// ran, or a host that had it, gives the final answer.
TEST_F(DispatchTest, QueueFailuresFallBackOnlyWhenTheCommandNeverStarted) {
  struct Case {
    std::string name;
    Queue::Reply reply;
    std::string mode;   // the call's "mode" argument
    // A 1 can come from either route: a refused command runs once directly, and one that failed in
    // the queue ran once there. A 2 would mean that the tool's effects happened twice.
    int runs;           // tool runs, queued and direct together
    std::string error;  // empty: the call gives a result
    std::string output;
    std::string warning;  // the one warning expected
  };
  // In the first three cases the command never began, so a direct run is harmless and supplies the
  // answer. In the others it ran or was in a host's hands. Even a time-out there does not prove
  // that nothing happened, so the error is passed on and the tool is not run again.
  const std::vector<Case> cases = {
      {"lane missing", Queue::refuse("Lane not found: skill"), "ok", 1, "", "ran",
       "Queue execution failed for tool 'probe', falling back to direct: Lane not found: skill"},
      {"shutting down", Queue::refuse("Queue is shutting down, not accepting new commands"), "ok", 1, "",
       "ran",
       "Queue execution failed for tool 'probe', falling back to direct: Queue is shutting down, not "
       "accepting new "
       "commands"},
      {"closed before it started", Queue::close(), "ok", 1, "", "ran",
       "Queue channel closed for tool 'probe', falling back to direct"},
      {"ran and failed", Queue::run(), "error", 1, "Command execution error: boom", "",
       "Queue execution failed for tool 'probe', not run again: Command execution error: boom"},
      {"host reported failure", Queue::fail("Command execution error: External task failed"), "ok", 0,
       "Command execution error: External task failed", "",
       "Queue execution failed for tool 'probe', not run again: Command execution error: External task "
       "failed"},
      {"host did not answer in time", Queue::fail("Command timed out after 60s"), "ok", 0,
       "Command timed out after 60s", "",
       "Queue execution failed for tool 'probe', not run again: Command timed out after 60s"},
      {"closed after it ran", Queue::run_then_close(), "ok", 1,
       "Queue channel closed for tool 'probe' after its command started", "",
       "Queue channel closed for tool 'probe' after its command started; not run again"},
      // The command's own record overrules a queue that says otherwise.
      {"said to be refused after it ran", Queue::run_then_refuse("Lane not found: skill"), "ok", 1,
       "Lane not found: skill", "",
       "Queue execution failed for tool 'probe', not run again: Lane not found: skill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    runs = 0;
    auto queue = use_queue();
    queue->push(c.reply);
    auto out = dispatch("probe", {{"mode", c.mode}});
    EXPECT_EQ(runs, c.runs);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->output, c.output);
      EXPECT_EQ(out->exit_code, 0);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
    // Comparing the whole list shows that there was exactly one warning, with this wording.
    EXPECT_EQ(warnings(capture), std::vector<std::string>{c.warning});
    // Falling back means running the tool directly; the command is not submitted a second time.
    EXPECT_EQ(queue->submissions().size(), 1u);
  }
}

TEST_F(DispatchTest, AQueuedRunAnswersWithItsResult) {
  // With nothing scripted, the fake queue runs the submitted command itself, so the result makes
  // the trip through the command's JSON answer and back.
  auto queue = use_queue();
  loop_config.tool_timeout_ms = 0;  // bounds direct runs only
  auto ok = dispatch("probe");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->output, "ran");
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->metadata, std::nullopt);  // the command's null metadata is none

  // A failed tool is still an answer: output, exit code and metadata arrive as they do on the
  // direct route.
  auto failed = dispatch("probe", {{"mode", "exit1"}});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->output, "bad");
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->metadata, (json::Value{{"why", "x"}}));
  EXPECT_EQ(runs, 2);  // no direct run after a failed result
  EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(DispatchTest, CallsGoToTheLaneOfTheirToolName) {
  auto queue = use_queue();
  // Names are matched exactly, including case: \"read\" goes to the query lane and \"READ\" does
  // not. A name that is not recognised goes to the execute lane.
  const std::vector<std::pair<std::string, SessionLane>> cases = {
      {"read", SessionLane::Query},       {"ls", SessionLane::Query},
      {"web_search", SessionLane::Query}, {"list_files", SessionLane::Query},
      {"write", SessionLane::Execute},    {"Bash", SessionLane::Execute},
      {"READ", SessionLane::Execute},     {"unknown", SessionLane::Execute},
  };
  const json::Value args = {{"path", "a.txt"}, {"n", 1}};
  for (const auto& [name, lane] : cases) {
    // The scripted answer means that no tool is looked up, so names without a registered tool can
    // be used here.
    queue->push(Queue::answer({{"output", "x"}}));
    ASSERT_TRUE(dispatch(name, args));
  }
  const auto seen = queue->submissions();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(seen[i].lane, cases[i].second);
    EXPECT_EQ(seen[i].command_type, cases[i].first);
    // The arguments travel as the payload unchanged, and the tool name serves as the command type.
    EXPECT_EQ(seen[i].payload, args);
  }
}

TEST_F(DispatchTest, ToolCommandAnswersAndGatesOnItsOwn) {
  // Builds a command without any queue. A null skill registry means that no skill restricts the
  // tool.
  auto command = [&](std::string name, json::Value args, std::shared_ptr<skills::SkillRegistry> skills) {
    return agent::ToolCommand(std::move(name), std::move(args), executor,
                              tools::ToolContext(workspace.path()), std::move(skills));
  };
  auto plain = command("probe", {{"mode", "exit1"}}, nullptr);
  // The flag turns true when execution begins. It is what lets the dispatch tell a command that
  // never started from one that did.
  EXPECT_FALSE(plain.started()->load());
  auto answer = rt::block_on(plain.execute());
  ASSERT_TRUE(answer) << answer.error().message();
  // This is the shape the dispatch reads back from a queue reply: output, exit_code and metadata.
  EXPECT_EQ(*answer, (json::Value{{"output", "bad"}, {"exit_code", 1}, {"metadata", {{"why", "x"}}}}));
  EXPECT_TRUE(plain.started()->load());

  auto unknown = rt::block_on(command("nothing_here", json::Value::object(), nullptr).execute());
  ASSERT_TRUE(unknown);  // an unknown tool is a failed result, not an error
  EXPECT_EQ((*unknown)["exit_code"], 1);
  // Absent metadata is sent as an explicit null, which the dispatch reads as none.
  EXPECT_TRUE((*unknown)["metadata"].is_null());

  auto failing = rt::block_on(command("probe", {{"mode", "error"}}, nullptr).execute());
  ASSERT_FALSE(failing);
  // The bare message: the prefix \"Command execution error: \" seen in the fallback test is not
  // added by the command.
  EXPECT_EQ(failing.error().message(), "boom");

  auto skills = std::make_shared<skills::SkillRegistry>();
  skills::Skill reader;
  reader.name = "reader";
  // The list does not name \"probe\", so the command is refused before the tool is reached and the
  // run count stays at 0.
  reader.allowed_tools = "read(*), grep(*)";
  skills->register_unchecked(std::make_shared<const skills::Skill>(reader));
  runs = 0;
  auto gated = command("probe", json::Value::object(), skills);
  auto refused = rt::block_on(gated.execute());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "Tool 'probe' is not allowed by any active skill. Active skills restrict tools to their allowed-tools "
      "lists.");
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(gated.started()->load());  // it ran as a command; a local run would be refused the same way

  // This skill sets no list of allowed tools. Registering it beside the restrictive one is enough
  // to let the probe through.
  skills::Skill open;
  open.name = "open";
  skills->register_unchecked(std::make_shared<const skills::Skill>(open));
  EXPECT_TRUE(rt::block_on(command("probe", json::Value::object(), skills).execute()));
  EXPECT_EQ(runs, 1);
}

TEST_F(DispatchTest, CancellingEndsTheWaitForTheQueue) {
  auto queue = use_queue();
  // The queue takes the command and does not answer, so nothing but the cancellation can end the
  // wait.
  queue->push(Queue::hold());
  auto loop = std::make_shared<const agent::AgentLoop>(make_loop());
  rt::CancellationToken token;
  auto call = rt::spawn(
      dispatch_owned(loop, "probe", json::Value::object(), tools::ToolContext(workspace.path()), token));
  // Waits until the command is in the queue. Cancelling earlier could end the call before it
  // reached the wait that this test is about.
  ASSERT_TRUE(proc::test_support::eventually([&] { return queue->submissions().size() == 1; }));
  // The task holds a copy of the token, and cancelling this one reaches it.
  token.cancel();
  auto joined = rt::block_on(call.join());
  ASSERT_TRUE(joined);
  // There are two layers: the outer value says that the task itself was joined normally, the inner
  // one is the outcome of the dispatch.
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().message(), "Tool 'probe' cancelled");
  EXPECT_EQ(runs, 0);  // neither queued nor direct
}

// The real shell: its whole process group is gone, and the shell itself
// reaped, by the time the dispatch reports the time-out or the cancellation.
class DispatchShellTest : public DispatchTest {
 protected:
  // As a subreaper, the test process adopts descendants whose parent has died. The background
  // sleep then becomes its child when the shell goes, instead of passing to init.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // The setting applies to the whole process, so it is undone for the suites that follow.
  static void TearDownTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  DispatchShellTest() { registry->register_builtin(std::make_shared<tools::builtin::BashTool>()); }

  // Prints the shell's process id (its group's) and a background child's,
  // then waits for the child.
  static constexpr const char* kTree = "echo $$; sleep 300 & echo $!; wait";

  // The shell's pid: reaped already, and no process of its group left.
  static void expect_gone(pid_t shell) {
    // Needed before the call to kill: a pid of 0 would address the test's own process group, and a
    // negative one some other group.
    ASSERT_GT(shell, 0);
    // Signal 0 sends nothing and merely asks whether the process exists. A dead process that has
    // not been reaped still exists, so -1 requires the shell to be reaped as well as ended.
    EXPECT_EQ(::kill(shell, 0), -1) << "the shell was not reaped before the report";
    EXPECT_TRUE(proc::test_support::group_gone(shell));
  }
};

TEST_F(DispatchShellTest, ATimedOutCallLeavesNoProcess) {
  // Long enough for the shell to write both ids, and far shorter than the 300 seconds its child
  // sleeps.
  loop_config.tool_timeout_ms = 1500;
  const std::string ids = (workspace.path() / "ids").string();
  // A timed-out call returns an error and no output, so the command leaves its ids in a file in
  // the workspace.
  auto out = dispatch("bash",
                      {{"command", fmt::format("echo $$ > '{0}'; sleep 300 & echo $! >> '{0}'; wait", ids)}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Tool 'bash' timed out after 1500ms");
  std::ifstream in(ids);
  pid_t shell = 0;
  pid_t background = 0;
  in >> shell >> background;
  // A failed read leaves 0, so this also catches a file that is missing or has one id.
  ASSERT_GT(background, 0) << "the command had not started its child within the limit";
  expect_gone(shell);
}

TEST_F(DispatchShellTest, ACancelledCallLeavesNoProcess) {
  auto loop = std::make_shared<const agent::AgentLoop>(make_loop());
  // The stream delivers output while the command is still running, which is how the test learns
  // the ids before it cancels.
  auto [tx, rx] = rt::channel<tools::ToolStreamEvent>(16);
  tools::ToolContext ctx(workspace.path());
  ctx.stream_tx = std::move(tx);
  rt::CancellationToken token;
  auto call = rt::spawn(dispatch_owned(loop, "bash", {{"command", kTree}}, std::move(ctx), token));
  std::vector<pid_t> pids;
  // The second id is printed after the background child has started, so the cancellation finds a
  // group with two processes in it.
  while (pids.size() < 2) {
    // The limit makes a silent shell fail the test instead of hanging it.
    auto piece = rt::block_on(rt::timeout(std::chrono::seconds(10), rx.recv()));
    // The outer check covers the time limit, the inner one a stream that has ended.
    ASSERT_TRUE(piece && *piece) << "no output from the shell";
    // stoi reads the leading number and stops at the newline that echo adds.
    pids.push_back(std::stoi(std::get<tools::ToolStreamEvent::OutputDelta>((**piece).kind).text));
  }
  token.cancel();
  auto joined = rt::block_on(call.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().message(), "Tool 'bash' cancelled");
  // Checked right after the join, with no waiting in between: the shell must be gone by the time
  // the cancellation is reported. Its id is also the id of the group, so the child is covered too.
  expect_gone(pids[0]);
}

}  // namespace
}  // namespace qavo::testing
