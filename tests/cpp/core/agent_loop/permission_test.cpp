// The permission step: the checker's decision, and the human confirmation
// asked on "ask" with a fake confirmation component.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "loop_fixture.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/trace/capture.hpp"
#include "support/fake_confirmation.hpp"

namespace qavo::testing {
namespace {

using hitl::TimeoutAction;
using permissions::PermissionDecision;
using protocol::AgentEvent;
using Reply = FakeConfirmation::Reply;

// The refusal is compared in full as the tool result, so a change of wording in the loop has to be
// made here too.
const std::string kNoManager =
    "Tool 'probe' requires confirmation but no HITL confirmation manager is configured. Configure a "
    "confirmation "
    "policy to enable tool execution.";

// The reason goes in unchanged: an empty one gives "Reason: . DO NOT retry". The text for a
// missing reason is passed in by the caller.
std::string rejected(const std::string& reason) {
  return "Tool 'probe' execution was REJECTED by the user. Reason: " + reason +
         ". DO NOT retry this tool call unless the user explicitly asks you to.";
}

// The limit is printed as configured, so a limit of zero reads "timed out after 0ms".
std::string timed_out(std::uint64_t ms) {
  return "Tool 'probe' execution was REJECTED: user confirmation timed out after " + std::to_string(ms) +
         "ms. DO NOT retry this tool call \u2014 the user did not approve it. Inform the user that the "
         "operation "
         "requires their approval and ask them to try again.";
}

// Without a second argument the reason is absent, which the loop treats differently from an empty
// string.
hitl::ConfirmationResponse said(bool approved, std::optional<std::string> reason = std::nullopt) {
  return {approved, std::move(reason)};
}

// Fixture with one tool, probe, whose output "ran" appears as the tool result only when the call
// got past the permission step. Tests set a checker and a confirmation component in loop_config,
// then call run_one and compare the tool result with the events sent on the way.
class PermissionTest : public LoopTest {
 protected:
  PermissionTest() { add_tool("probe", answers("ran")); }

  // One call of probe, then a final text; the call's tool result.
  RunOutcome run_one() {
    // A run uses up the scripted replies, so each call starts with a new client. This lets the
    // table tests run many cases in one test body.
    client = std::make_shared<FakeLlmClient>();
    client->push(reply_step(tool_reply({{"c1", "probe", {{"q", 1}}}})));
    client->push(reply_step(text_reply("Finished.")));
    return run("go");
  }

  // Index 2 follows the prompt and the assistant's tool call. Call this only after asserting that
  // out.result holds a value.
  static llm::Message result_of(const RunOutcome& out) { return out.result->messages.at(2); }

  trace::CaptureSink capture;
};

TEST_F(PermissionTest, TheCheckersDecision) {
  // One row gives the checker and component to install, then the tool result, the events and the
  // component calls expected from them.
  struct Case {
    std::string name;
    std::optional<PermissionDecision> decision;  // absent: no checker
    bool with_manager;
    std::string output;
    bool error;
    std::vector<std::string> types;  // the confirmation and permission events
    std::vector<std::string> manager_calls;
  };
  const std::string denied = "Permission denied: Tool 'probe' is blocked by permission policy.";
  // The last two rows show that having no checker acts like a decision to ask: it is refused
  // without a component, and put to the human when there is one.
  const std::vector<Case> cases = {
      {"allow never asks", PermissionDecision::Allow, true, "ran", false, {}, {}},
      {"deny refuses without asking",
       PermissionDecision::Deny,
       true,
       denied,
       true,
       {"permission_denied"},
       {}},
      {"ask without a component", PermissionDecision::Ask, false, kNoManager, true, {}, {}},
      {"no checker and no component", std::nullopt, false, kNoManager, true, {}, {}},
      {"no checker asks the component",
       std::nullopt,
       true,
       "ran",
       false,
       {"confirmation_required", "confirmation_received"},
       {"requires_confirmation probe", "policy", R"(request c1 probe {"q":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // loop_config lasts across the cases, so the checker of the previous row must be removed
    // before a row without one.
    loop_config.permission_checker = nullptr;
    if (c.decision) loop_config.permission_checker = std::make_shared<FixedPermission>(*c.decision);
    // Built even when it is not installed, so that the comparison of its calls below also holds
    // for rows without a component, where the list stays empty.
    auto confirm = std::make_shared<FakeConfirmation>();
    loop_config.confirmation_manager = c.with_manager ? confirm : nullptr;
    auto out = run_one();
    ASSERT_TRUE(out.result) << out.error();
    EXPECT_EQ(result_of(out), llm::Message::tool_result("c1", c.output, c.error));
    std::vector<std::string> types;
    for (const auto& t : out.types())
      if (t.rfind("confirmation_", 0) == 0 || t == "permission_denied") types.push_back(t);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(confirm->calls(), c.manager_calls);
    if (!c.types.empty() && c.types[0] == "permission_denied") {
      auto event = out.of<AgentEvent::PermissionDenied>().at(0);
      EXPECT_EQ(event.reason, "Blocked by deny rule in permission policy");
      EXPECT_EQ(event.args, (json::Value{{"q", 1}}));
    }
  }
  // The sink gathers over all five rows, and exactly two of them need a confirmation without
  // having a component.
  EXPECT_EQ(capture.find("Tool requires confirmation but no HITL manager configured").size(), 2u);
}

TEST_F(PermissionTest, HumanConfirmation) {
  // Every row gets the decision to ask, so the results differ only through the component's policy
  // and reply.
  loop_config.permission_checker = std::make_shared<FixedPermission>(PermissionDecision::Ask);
  struct Case {
    std::string name;
    bool required;
    Reply reply;
    hitl::ConfirmationResponse answer;
    std::uint64_t timeout_ms;
    TimeoutAction action;
    std::string output;
    bool error;
    std::vector<std::string> types;
    bool checks_timeouts;
  };
  const std::vector<std::string> answered = {"confirmation_required", "confirmation_received"};
  const std::vector<std::string> expired = {"confirmation_required", "confirmation_timeout"};
  // The closed-channel row uses auto-approve on purpose: a lost channel is refused even when the
  // policy would approve a timeout. The 0 ms row with an answer shows that a reply already present
  // is taken before the limit counts.
  const std::vector<Case> cases = {
      {"no confirmation needed",
       false,
       Reply::Answer,
       said(false),
       1000,
       TimeoutAction::Reject,
       "ran",
       false,
       {},
       false},
      {"approved", true, Reply::Answer, said(true), 1000, TimeoutAction::Reject, "ran", false, answered,
       false},
      {"rejected with a reason", true, Reply::Answer, said(false, "too risky"), 1000, TimeoutAction::Reject,
       rejected("too risky"), true, answered, false},
      {"rejected without a reason", true, Reply::Answer, said(false), 1000, TimeoutAction::Reject,
       rejected("No reason provided"), true, answered, false},
      {"rejected with an empty reason", true, Reply::Answer, said(false, ""), 1000, TimeoutAction::Reject,
       rejected(""), true, answered, false},
      {"an answer already there wins at 0 ms", true, Reply::Answer, said(true), 0, TimeoutAction::Reject,
       "ran", false, answered, false},
      {"channel closed", true, Reply::Drop, said(false), 1000, TimeoutAction::AutoApprove,
       "Tool 'probe' confirmation failed: confirmation channel closed", true, expired, false},
      {"timed out, reject", true, Reply::Hold, said(false), 0, TimeoutAction::Reject, timed_out(0), true,
       expired, true},
      {"timed out, auto-approve", true, Reply::Hold, said(false), 5, TimeoutAction::AutoApprove, "ran", false,
       expired, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto confirm = std::make_shared<FakeConfirmation>();
    confirm->required = c.required;
    confirm->reply = c.reply;
    confirm->answer = c.answer;
    confirm->policy_value.default_timeout_ms = c.timeout_ms;
    confirm->policy_value.timeout_action = c.action;
    loop_config.confirmation_manager = confirm;
    auto out = run_one();
    ASSERT_TRUE(out.result) << out.error();
    EXPECT_EQ(result_of(out), llm::Message::tool_result("c1", c.output, c.error));
    std::vector<std::string> types;
    for (const auto& t : out.types())
      if (t.rfind("confirmation_", 0) == 0) types.push_back(t);
    EXPECT_EQ(types, c.types);
    const auto calls = confirm->calls();
    // check_timeouts must be the component's last call when a request really expires, and must not
    // be last after an answer or a closed channel.
    EXPECT_EQ(!calls.empty() && calls.back() == "check_timeouts", c.checks_timeouts);
    if (!c.types.empty()) {
      auto required = out.of<AgentEvent::ConfirmationRequired>().at(0);
      EXPECT_EQ(required.tool_name, "probe");
      EXPECT_EQ(required.timeout_ms, c.timeout_ms);
    }
    // The event carries the reason exactly as given, so an absent one stays absent here although
    // the tool result says "No reason provided".
    if (c.types == answered) {
      auto received = out.of<AgentEvent::ConfirmationReceived>().at(0);
      EXPECT_EQ(received.approved, c.answer.approved);
      EXPECT_EQ(received.reason, c.answer.reason);
    }
    if (c.types == expired) {
      // Only a request that was held until its limit can be auto-approved. Held for 5 ms under
      // auto-approve gives "auto_approved", while a dropped channel under the same policy gives
      // "rejected".
      const bool approve = c.reply == Reply::Hold && c.action == TimeoutAction::AutoApprove;
      EXPECT_EQ(out.of<AgentEvent::ConfirmationTimeout>().at(0).action_taken,
                approve ? "auto_approved" : "rejected");
    }
    // A refusal goes through the outcome handling like a result.
    EXPECT_EQ(out.of<AgentEvent::ToolEnd>().at(0).exit_code, c.error ? 1 : 0);
  }
}

// The answer arrives while the loop waits; a timeout beyond what a deadline
// can hold must not make the wait end at once.
TEST_F(PermissionTest, ALateAnswerUnderAnUnboundedTimeout) {
  loop_config.permission_checker = std::make_shared<FixedPermission>(PermissionDecision::Ask);
  auto confirm = std::make_shared<FakeConfirmation>();
  confirm->reply = Reply::Hold;
  // The largest 64-bit value turns into -1 when converted to a signed count, which would put the
  // deadline in the past.
  confirm->policy_value.default_timeout_ms = std::numeric_limits<std::uint64_t>::max();
  loop_config.confirmation_manager = confirm;
  // run_one blocks this thread until the run ends, so the answer has to come from another one. It
  // waits for the request first, since before that there is nothing to answer.
  std::thread human([confirm] {
    if (confirm->wait_for_request(std::chrono::seconds(10))) confirm->answer_pending({true, "fine"});
  });
  auto out = run_one();
  // Joined before any ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  human.join();
  ASSERT_TRUE(out.result) << out.error();
  EXPECT_EQ(result_of(out), llm::Message::tool_result("c1", "ran", false));
}

TEST_F(PermissionTest, CancellingTheRunEndsTheWaitForAHuman) {
  loop_config.permission_checker = std::make_shared<FixedPermission>(PermissionDecision::Ask);
  auto confirm = std::make_shared<FakeConfirmation>();
  confirm->reply = Reply::Hold;
  // One hour, far longer than the test should last, so only the cancellation can end the wait in
  // time.
  confirm->policy_value.default_timeout_ms = 3'600'000;
  loop_config.confirmation_manager = confirm;
  // The copy shares its state with the run's token, so cancelling it from the other thread reaches
  // the run.
  rt::CancellationToken token = cancel;
  std::thread user([confirm, token] {
    if (confirm->wait_for_request(std::chrono::seconds(10))) token.cancel();
  });
  auto out = run_one();
  user.join();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error(), "Operation cancelled by user");
  EXPECT_TRUE(out.of<AgentEvent::ToolEnd>().empty());
  // The dropped request can no longer be answered.
  EXPECT_FALSE(confirm->answer_pending({true, std::nullopt}));
}

TEST_F(PermissionTest, CancellingTheRunEndsTheWaitForATool) {
  // Tokens serve as signals here: started tells the other thread that the tool is running, and
  // never is left uncancelled, so the tool cannot finish by itself.
  auto started = std::make_shared<rt::CancellationToken>();
  auto never = std::make_shared<rt::CancellationToken>();
  add_tool("stuck",
           [started, never](const json::Value&,
                            const tools::ToolContext&) -> rt::Task<Expected<tools::ToolOutput>> {
             // Signals before it waits; in the other order the signal would never be sent and the
             // run would not be cancelled.
             started->cancel();
             co_await never->cancelled();
             co_return tools::ToolOutput::success("never");
           });
  client->push(reply_step(tool_reply({{"c1", "stuck", json::Value::object()}})));
  client->push(reply_step(text_reply("Finished.")));
  rt::CancellationToken token = cancel;
  std::thread user([started, token] {
    // Cancels only if the tool started within ten seconds, so that the cancellation lands during
    // the tool's wait and not before the call.
    if (rt::block_on(rt::timeout(std::chrono::seconds(10), started->cancelled()))) token.cancel();
  });
  auto out = run("go");
  user.join();
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.error(), "Operation cancelled by user");
  // The abandoned call gets no tool_end, just as when the wait for a human is cut short.
  EXPECT_TRUE(out.of<AgentEvent::ToolEnd>().empty());
}

}  // namespace
}  // namespace qavo::testing
