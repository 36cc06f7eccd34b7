// The tool phase: malformed arguments, the write batch and its conditions,
// and what a call's result or error becomes in the history.
#include <gtest/gtest.h>

#include "agent/run_state.hpp"
#include "agent/tool_outcome.hpp"
#include "hitl/confirmation_manager.hpp"
#include "loop_fixture.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/time.hpp"
#include "platform/trace/capture.hpp"
#include "skills/skill_registry.hpp"

namespace qavo::testing {
namespace {

using permissions::PermissionDecision;
using protocol::AgentEvent;

// A manager that asks for nothing. The batch test uses it to show that merely having a manager set
// rules out a write batch, even one that would let each call through.
class NoConfirmation : public hitl::ConfirmationManager {
 public:
  rt::Task<bool> requires_confirmation(std::string) override { co_return false; }
  rt::Task<rt::OneshotReceiver<hitl::ConfirmationResponse>> request_confirmation(
      std::string, std::string, const json::Value&) override {
    throw std::logic_error("not used");
  }
  rt::Task<hitl::ConfirmationPolicy> policy() override { co_return hitl::ConfirmationPolicy{}; }
  rt::Task<void> check_timeouts() override { co_return; }
  rt::Task<std::vector<hitl::PendingConfirmationInfo>> pending_confirmations() override {
    co_return std::vector<hitl::PendingConfirmationInfo>{};
  }
};

// The form in which arguments that could not be parsed reach the tool phase: an object whose
// marker key holds the error text. That text, after "Error: ", becomes the call's answer.
json::Value marked() { return {{"__parse_error", "Malformed tool arguments: eof. Raw input: {"}}; }

class ToolPhaseTest : public LoopTest {
 protected:
  ToolPhaseTest() { add_tool("probe", answers("ok")); }
  trace::CaptureSink capture;
};

// The run gives up when the count of malformed calls in a row exceeds max_parse_retries, so a
// limit of 2 allows two and fails on the third. The count runs on from one reply to the next, and
// a good call sets it back to zero.
TEST_F(ToolPhaseTest, MalformedArgumentsAreAnsweredAndCountedAcrossReplies) {
  const json::Value good = {{"x", 1}};
  struct Case {
    std::string name;
    std::uint32_t max_parse_retries;
    std::vector<std::vector<json::Value>> replies;  // the arguments of each reply's calls
    std::string error;                              // empty: the run succeeds
    // Also shows where the run stopped: calls after the fatal one are not answered.
    std::size_t tool_ends;
  };
  // In the first case the counts are 1, 2, 3, and the good fourth call never runs, which leaves 3
  // tool ends. In the reset case they are 1, 2, 0, 1, 2, so the limit is not exceeded and all 5
  // calls are answered.
  const std::vector<Case> cases = {
      {"third in a row gives up",
       2,
       {{marked(), marked(), marked(), good}},
       "LLM produced malformed tool arguments 3 time(s) in a row (max_parse_retries=2); giving up",
       3},
      {"counted across replies",
       2,
       {{marked(), marked()}, {marked()}},
       "LLM produced malformed tool arguments 3 time(s) in a row (max_parse_retries=2); giving up",
       3},
      {"a good call resets the count", 2, {{marked(), marked(), good}, {marked(), marked()}}, "", 5},
      {"zero retries: the first gives up",
       0,
       {{marked(), good}},
       "LLM produced malformed tool arguments 1 time(s) in a row (max_parse_retries=0); giving up",
       1},
      {"a marker that is no string is no marker", 0, {{json::Value{{"__parse_error", 7}}}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeLlmClient>();
    // Numbers the calls across all replies of a case, so no id is used twice in one history.
    int n = 0;
    for (const auto& reply : c.replies) {
      std::vector<CallSpec> calls;
      for (const auto& args : reply) calls.push_back({"c" + std::to_string(++n), "probe", args});
      client->push(reply_step(tool_reply(calls)));
    }
    // Pushed for failing cases too; if the run failed to give up, it would end in success and the
    // check on the result would show it.
    client->push(reply_step(text_reply("Finished.")));
    loop_config.max_parse_retries = c.max_parse_retries;
    auto out = run("go");
    auto ends = out.of<AgentEvent::ToolEnd>();
    EXPECT_EQ(ends.size(), c.tool_ends);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << out.error();
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.error(), c.error);
      EXPECT_EQ(out.of<AgentEvent::Error>().back().message, c.error);
      EXPECT_EQ(out.types().back(), "error");
      // The fatal call is still answered before the run ends: its tool_end comes first, then the
      // closing error event.
      EXPECT_EQ(ends.back().output, "Error: Malformed tool arguments: eof. Raw input: {");
      EXPECT_EQ(ends.back().exit_code, 1);
    }
  }
}

// Two kinds of outcome become a tool result here. A failure of the call itself gets a prefix, a
// hint and exit code 1; an output the tool returned keeps its text even when it reports an error.
TEST(CallResult, ErrorsGetARetryHintAndResultsPassUnchanged) {
  const std::string transient = " [transient \u2014 you may retry this tool call]";
  const std::string permanent = " [permanent \u2014 do not retry without changing the arguments]";
  // The hint depends on the message text alone. It is compared without regard to case but shown as
  // written, and a text without a known marker, the empty one included, counts as permanent.
  const std::pair<std::string, std::string> errors[] = {
      {"Connection Refused by 127.0.0.1", transient},  // markers match in any case
      {"read: Resource temporarily unavailable (os error 11)", transient},
      {"request TIMED OUT", transient},
      {"Tool 'bash' timed out after 50ms", transient},  // the dispatch's own time limit
      {"timeout", transient},
      {"Timeout", transient},  // tested lower-cased, shown as it is
      {"rate limit exceeded", transient},
      {"os error 35", transient},
      {"the call timed-out", permanent},  // no marker without the space
      {"No such file or directory (os error 2)", permanent},
      {"old_string not found", permanent},
      {"", permanent},
  };
  for (const auto& [message, hint] : errors) {
    SCOPED_TRACE(message);
    const tools::ToolResult r = agent::tool_result_to_tuple(std::unexpected(Error(message)));
    EXPECT_EQ(r.output, "Tool execution error: " + message + hint);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.is_error());
    EXPECT_EQ(r.metadata, std::nullopt);
    // The history gets the text with its hint, so the model can read whether a second try makes
    // sense.
    EXPECT_EQ(agent::tool_result_message("t", r), llm::Message::tool_result("t", r.output, true));
  }

  const llm::Attachment image{{1, 2, 3}, "image/png"};
  // Success and failure differ in the exit code and the error flag only. Metadata and images pass
  // through in both cases, so a failing tool can still show an image.
  for (const bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded);
    auto output = succeeded ? tools::ToolOutput::success("shown") : tools::ToolOutput::error("no match");
    output = std::move(output).with_metadata(json::Value{{"k", 1}});
    output.images = {image};
    const tools::ToolResult r = agent::tool_result_to_tuple(tools::ToolResult::from_output("read", output));
    EXPECT_EQ(r.name, "read");
    EXPECT_EQ(r.output, output.content);
    EXPECT_EQ(r.exit_code, succeeded ? 0 : 1);
    EXPECT_EQ(r.is_error(), !succeeded);
    EXPECT_EQ(r.metadata, (json::Value{{"k", 1}}));
    // The images go into the history message as well, not just into the tool result.
    EXPECT_EQ(agent::tool_result_message("t", r),
              llm::Message::tool_result_with_images("t", output.content, {image}, !succeeded));
  }
}

// Two writers that each wait until both have started: run one after the
// other, the first would wait in vain.
struct Latch {
  // Atomic because the two calls may run on different threads at once.
  std::atomic<int> arrived{0};
  rt::CancellationToken all_in;
};

FakeTool::Body latched_writer(std::shared_ptr<Latch> latch,
                              std::shared_ptr<std::vector<std::string>> finished) {
  // The coroutine reads latch and finished from the lambda object itself, so that object must
  // outlive the running call. The shared pointers keep the latch and the list alive for as long as
  // the lambda exists.
  return [latch, finished](const json::Value& args,
                           const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
    // The increment gives 2 to exactly one of the calls, whichever comes second, and its cancel
    // releases both.
    if (++latch->arrived == 2) latch->all_in.cancel();
    // The time limit turns a sequential run into a clear "ran alone" error instead of a test that
    // hangs.
    auto met = co_await rt::timeout(std::chrono::seconds(10), latch->all_in.cancelled());
    if (!met) co_return tools::ToolOutput::error("ran alone");
    const std::string path = args["path"].get<std::string>();
    // The second call finishes first; its result must still come second.
    if (path == "a.txt") co_await rt::sleep(std::chrono::milliseconds(20));
    finished->push_back(path);
    // The word "secret" is there for the security provider, so that the test can see batch results
    // being redacted too.
    co_return tools::ToolOutput::success("wrote secret " + path);
  };
}

// Covers a batch from start to end: the calls overlap, yet results and events come out in call
// order. The third call names a tool that was not added; it still counts as one of the 3 writes
// and gets its own error without harming the others.
TEST_F(ToolPhaseTest, IndependentWritesRunTogetherAndAnswerInCallOrder) {
  auto latch = std::make_shared<Latch>();
  auto finished = std::make_shared<std::vector<std::string>>();
  add_tool("write_file", latched_writer(latch, finished));
  // An allowing checker is a condition for the batch; without a checker the reply would take the
  // sequential path and the first writer would wait in vain.
  loop_config.permission_checker = std::make_shared<FixedPermission>(PermissionDecision::Allow);
  loop_config.security_provider = std::make_shared<FakeSecurity>();
  client->push(reply_step(tool_reply({{"w1", "write_file", {{"path", "a.txt"}}},
                                      {"w2", "write_file", {{"path", "b.txt"}}},
                                      {"w3", "append_to_file", {{"path", "c.txt"}}}})));
  client->push(reply_step(text_reply("Finished.")));
  auto out = run("write");
  ASSERT_TRUE(out.result) << out.error();
  // Records the order of finishing, b before a, which is the reverse of the order in which the
  // answers appear below.
  EXPECT_EQ(*finished, (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(out.result->tool_calls_count, 3u);
  EXPECT_EQ(capture.find("Parallel write batch: executing 3 independent file writes concurrently").size(),
            1u);
  // The batch writes one record of its own in place of the sequential path's record for each call.
  EXPECT_TRUE(capture.find("Tool execution started").empty());

  const auto& m = out.result->messages;
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[2], llm::Message::tool_result("w1", "wrote [REDACTED] a.txt", false));
  EXPECT_EQ(m[3], llm::Message::tool_result("w2", "wrote [REDACTED] b.txt", false));
  EXPECT_EQ(m[4], llm::Message::tool_result("w3", "Unknown tool: append_to_file", true));
  auto ends = out.of<AgentEvent::ToolEnd>();
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].id, "w1");
  EXPECT_EQ(ends[1].output, "wrote [REDACTED] b.txt");
  EXPECT_EQ(ends[2].exit_code, 1);
}

// Asks only for the decision, so no tool runs and the write tools need not be registered. A batch
// needs at least two calls, write tools alone, a string "path" in each, different target files,
// and settings under which no call could be refused or put to a person.
TEST_F(ToolPhaseTest, WhenARepliesWritesFormABatch) {
  auto allow = std::make_shared<FixedPermission>(PermissionDecision::Allow);
  auto restricting = skill_registry_of("reviewer", "read(*), grep(*)");
  // Written in mixed case on purpose: a skill's tool name matches write_file regardless of case,
  // whereas a call must spell the name exactly to join a batch.
  auto allowing = skill_registry_of("writer", "Write_File(*)");

  // "link" leads to the folder "real", "up" to "real/deep": the same file
  // goes by several names.
  workspace.mkdir("real/deep");
  workspace.link("link", "real");
  // Makes "up/.." mean "real" on disk. Shortening "up/../x.txt" as plain text would give "x.txt"
  // in the workspace, and the clash with "real/x.txt" would be missed.
  workspace.link("up", "real/deep");
  // The file has to exist so that alias.txt is a link to a real file. Most of the other paths do
  // not exist yet, as is usual for writes, and must still be compared correctly.
  workspace.write("real/f.txt");
  workspace.link("alias.txt", "real/f.txt");

  using Calls = std::vector<llm::ToolCall>;
  const Calls two = {{"1", "write_file", {{"path", "a.txt"}}}, {"2", "write_file", {{"path", "b.txt"}}}};
  const auto write_to = [](const char* id, std::string path) {
    return llm::ToolCall{id, "write_file", {{"path", std::move(path)}}};
  };
  struct Case {
    std::string name;
    Calls calls;
    // Applied on top of a config that would allow a batch, so each case changes one condition at a
    // time.
    std::function<void(agent::AgentConfig&)> settings;
    bool batch;
  };
  auto none = [](agent::AgentConfig&) {};
  // Paths are compared by the file they reach. "real/new/x.txt" and "link/new/../new/x.txt" are
  // one file although "new" does not exist, so they clash; "link/x.txt" and "up/x.txt" reach
  // real/x.txt and real/deep/x.txt, so they may run together.
  const std::vector<Case> cases = {
      {"two distinct writes", two, none, true},
      {"all five write tools",
       {{"1", "edit_file", {{"path", "a"}}},
        {"2", "write_file", {{"path", "b"}}},
        {"3", "create_file", {{"path", "c"}}},
        {"4", "append_to_file", {{"path", "d"}}},
        {"5", "replace_in_file", {{"path", "e"}}}},
       none,
       true},
      {"one call", {two[0]}, none, false},
      {"same path", {two[0], {"2", "write_file", {{"path", "a.txt"}}}}, none, false},
      {"same file spelt twice", {two[0], {"2", "write_file", {{"path", "./a.txt"}}}}, none, false},
      {"same file through ..", {two[0], {"2", "write_file", {{"path", "sub/../a.txt"}}}}, none, false},
      {"same file through a linked folder",
       {write_to("1", "real/x.txt"), write_to("2", "link/x.txt")},
       none,
       false},
      {"same file by its absolute name",
       {write_to("1", "link/x.txt"), write_to("2", workspace.str("real/x.txt"))},
       none,
       false},
      {".. after a linked folder", {write_to("1", "real/x.txt"), write_to("2", "up/../x.txt")}, none, false},
      {"a new folder below a linked one",
       {write_to("1", "real/new/x.txt"), write_to("2", "link/new/../new/x.txt")},
       none,
       false},
      {"a link to the file", {write_to("1", "real/f.txt"), write_to("2", "alias.txt")}, none, false},
      {"different files below linked folders",
       {write_to("1", "link/x.txt"), write_to("2", "up/x.txt")},
       none,
       true},
      {"a built-in file tool", {two[0], {"2", "write", {{"path", "b.txt"}}}}, none, false},
      {"name in other case", {two[0], {"2", "Write_File", {{"path", "b.txt"}}}}, none, false},
      {"path under another key", {two[0], {"2", "write_file", {{"file_path", "b.txt"}}}}, none, false},
      {"path not a string", {two[0], {"2", "write_file", {{"path", 3}}}}, none, false},
      {"hook engine set", two, [](agent::AgentConfig& c) { c.hook_engine = std::make_shared<FakeHooks>(); },
       false},
      {"confirmation set", two,
       [](agent::AgentConfig& c) { c.confirmation_manager = std::make_shared<NoConfirmation>(); }, false},
      {"no permission checker", two, [](agent::AgentConfig& c) { c.permission_checker = nullptr; }, false},
      {"checker asks", two,
       [](agent::AgentConfig& c) {
         // Asking is no better than denying for the batch, because a call that has to wait for an
         // answer cannot start at once with the others.
         c.permission_checker = std::make_shared<FixedPermission>(PermissionDecision::Ask);
       },
       false},
      {"checker denies", two,
       [](agent::AgentConfig& c) {
         c.permission_checker = std::make_shared<FixedPermission>(PermissionDecision::Deny);
       },
       false},
      {"a skill restricts the tools", two, [&](agent::AgentConfig& c) { c.skill_registry = restricting; },
       false},
      {"a skill allows the tool", two, [&](agent::AgentConfig& c) { c.skill_registry = allowing; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::AgentConfig config;
    config.skill_registry = nullptr;
    config.permission_checker = allow;
    c.settings(config);
    // The tool context carries the workspace folder, against which the relative paths of the calls
    // are resolved; the links made above exist only there.
    agent::AgentLoop loop(client, executor, tools::ToolContext(workspace.path()), config);
    agent::RunRequest request;
    // The loop and the request are declared first, so they outlive the run state built from them.
    agent::detail::RunState st(loop, request);
    EXPECT_EQ(rt::block_on(agent::detail::forms_write_batch(st, c.calls)), c.batch);
  }
}

// The batch takes a reply only when the checks of every route would admit
// each call at once; a call they would refuse for any reason (here rules
// no copy of the checks outside them could know) is refused as on the
// sequential path, and only the others run.
TEST_F(ToolPhaseTest, ABatchHonoursEveryRuleOfTheChecks) {
  // Shared by both tools, so it lists each path that was really written, whichever tool wrote it.
  auto wrote = std::make_shared<std::vector<std::string>>();
  const FakeTool::Body writer = [wrote](const json::Value& args,
                                        const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
    wrote->push_back(args["path"].get<std::string>());
    co_return tools::ToolOutput::success("wrote");
  };
  add_tool("write_file", writer);
  add_tool("append_to_file", writer);
  struct Case {
    std::string name;
    std::function<void(agent::AgentConfig&)> settings;
    std::string refusal;  // the second call's answer
  };
  // In each case the first call is allowed and the second refused, by a different rule each time.
  // The expected texts are the ones the checks give for a single call.
  const std::vector<Case> cases = {
      {"a pattern rule on the arguments",
       [](agent::AgentConfig& c) {
         // The rule looks at the arguments as well as the tool name: "secret.txt" matches
         // *secret*, while write_file falls through to the default, which allows it.
         c.permission_checker = std::make_shared<permissions::PermissionPolicy>(
             permissions::PermissionPolicy()
                 .with_default_decision(PermissionDecision::Allow)
                 .deny("append_to_file(*secret*)"));
       },
       "Permission denied: Tool 'append_to_file' is blocked by permission policy."},
      {"a rule that asks, with nobody to ask",
       [](agent::AgentConfig& c) {
         // append_to_file has no rule here, so the policy's default applies and asks. No
         // confirmation manager is set, which turns the question into a refusal.
         c.permission_checker = std::make_shared<permissions::PermissionPolicy>(
             permissions::PermissionPolicy().allow_all({"write_file"}));
       },
       "Tool 'append_to_file' requires confirmation but no HITL confirmation manager is configured. "
       "Configure a confirmation policy to enable tool execution."},
      {"a skill's allowed tools",
       [](agent::AgentConfig& c) { c.skill_registry = skill_registry_of("writer", "write_file(*)"); },
       "Tool 'append_to_file' is not allowed by any active skill."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list, the captured log and loop_config live on between cases, so each is reset first.
    // The settings come last, because they override the defaults put in just before.
    wrote->clear();
    capture.clear();
    loop_config.skill_registry = nullptr;
    loop_config.permission_checker = std::make_shared<FixedPermission>(PermissionDecision::Allow);
    c.settings(loop_config);
    // The client is kept for all cases: every run uses up both of its replies, the tool calls and
    // the final text.
    client->push(reply_step(tool_reply(
        {{"w1", "write_file", {{"path", "a.txt"}}}, {"w2", "append_to_file", {{"path", "secret.txt"}}}})));
    client->push(reply_step(text_reply("Finished.")));
    auto out = run("write");
    ASSERT_TRUE(out.result) << out.error();
    // The allowed write still runs; one refused call does not take the whole reply down with it.
    EXPECT_EQ(*wrote, (std::vector<std::string>{"a.txt"}));
    // The reply must not have been tried as a batch at all, not merely have ended with the right
    // answers.
    EXPECT_TRUE(capture.find("Parallel write batch").empty());
    const auto& m = out.result->messages;
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[2], llm::Message::tool_result("w1", "wrote", false));
    EXPECT_EQ(m[3], llm::Message::tool_result("w2", c.refusal, true));
  }
}

}  // namespace
}  // namespace qavo::testing
