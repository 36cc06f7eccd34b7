// Delegated child runs: the tools a child is offered, its step limits, its
// events and ids, the rights it inherits from its parent (the table of
// parent decision x permissive x definition), parallel runs and background
// runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "permissions/permission_policy.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "subagents/child_permissions.hpp"
#include "subagents/member_executor.hpp"
#include "subagents_fixture.hpp"
#include "support/fake_confirmation.hpp"

namespace qavo::testing {
namespace {

using permissions::PermissionDecision;
using permissions::PermissionPolicy;
using protocol::AgentEvent;
using subagents::ParentScope;

// The widest parent there is: no rules, and Allow for everything. Any refusal under it must come
// from the child's own definition.
std::shared_ptr<PermissionPolicy> allow_all() {
  return std::make_shared<PermissionPolicy>(
      PermissionPolicy().with_default_decision(PermissionDecision::Allow));
}

std::vector<std::string> tool_names(const FakeLlmClient::Request& request) {
  std::vector<std::string> out;
  for (const auto& d : request.tools) out.push_back(d.name);
  // Sorted so that the list does not depend on the order in which the tools were registered.
  std::ranges::sort(out);
  return out;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

// One text reply is enough to end the run. What counts is the tool list in the request that the
// child sent to the model.
TEST(TaskExecutor, AChildIsOfferedTheBuiltinToolsButNeverDelegationOrSkill) {
  Delegation d;
  d.client->push(reply_step(text_reply("done")));
  auto result = d.run(params_of("general", "look around"));
  ASSERT_TRUE(result);
  // Guards the access to the first request below.
  ASSERT_EQ(d.client->calls(), 1u);
  const auto names = tool_names(d.client->requests()[0]);
  for (const char* builtin : {"read", "write", "edit", "patch", "bash", "grep", "glob", "ls", "batch"})
    EXPECT_TRUE(has(names, builtin)) << builtin;
  // Without these four a child cannot delegate further, so delegation ends one level below the
  // parent.
  for (const char* never : {"task", "parallel_task", "run_team", "Skill"})
    EXPECT_FALSE(has(names, never)) << never;
}

// The number of model calls shows which limit applied. The row with 3 shows the task's own limit
// beating the definition's 20, and general's 50 shows the definition beating the fallback.
// explore's 20 alone would prove nothing, as it equals the fallback.
TEST(TaskExecutor, TheStepLimitIsTheTasksThenTheDefinitionsThenTwenty) {
  struct Case {
    const char* agent;
    std::optional<std::uint64_t> max_steps;
    std::size_t turns;
  };
  // Sets no max_steps, so a task without a limit of its own falls through to twenty.
  subagents::AgentDefinition custom("custom", "from a file");
  for (const Case& c : {Case{"explore", std::nullopt, 20}, Case{"explore", 3, 3},
                        Case{"general", std::nullopt, 50}, Case{"custom", std::nullopt, 20}}) {
    SCOPED_TRACE(std::string(c.agent) + " " + std::to_string(c.max_steps.value_or(0)));
    // A new fixture for each row, so the count of calls starts at zero and no unused step is
    // carried over. The 60 scripted steps exceed the largest limit of 50.
    Delegation d;
    d.registry->register_agent(custom);
    // The model never stops asking for a tool (each time another, so that no
    // repetition ends the run first): the run ends at its limit.
    for (int i = 0; i < 60; ++i)
      d.client->push(reply_step(tool_reply({{"call", "ls", {{"path", std::to_string(i)}}}})));
    auto result = d.run(params_of(c.agent, "go", false, c.max_steps));
    // Reaching the limit is still a result, with success false and the reason in its output. The
    // error side is for a run that could not begin, such as one for an unknown agent.
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_TRUE(result->output.starts_with("Task failed: ")) << result->output;
    EXPECT_EQ(d.client->calls(), c.turns);
  }
}

TEST(TaskExecutor, AChildIsAnnouncedAndClosedAroundItsOwnEvents) {
  Delegation d;
  d.client->push(reply_step(text_reply("found it")));
  auto result = d.run(params_of("explore", "find it"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->output, "found it");
  EXPECT_TRUE(result->task_id.starts_with("task-"));
  // The session id is built from the task id: "task-1" would give "subagent-task-1".
  EXPECT_EQ(result->session_id, "subagent-" + result->task_id);

  const auto events = drain(*d.received);
  const auto types = types_of(events);
  // The start, the end and at least one event of the child between them.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "subagent_start");
  EXPECT_EQ(types.back(), "subagent_end");
  EXPECT_TRUE(has(types, "agent_end"));  // the child's own events come in between
  const auto* start = events.front().get<AgentEvent::SubagentStart>();
  EXPECT_EQ(start->task_id, result->task_id);
  EXPECT_EQ(start->session_id, result->session_id);
  // The fixture's parent context has no session id, and the event passes that on as an empty
  // string.
  EXPECT_EQ(start->parent_session_id, "");
  EXPECT_EQ(start->agent, "explore");
  EXPECT_EQ(start->description, "a test task");
  const auto* end = events.back().get<AgentEvent::SubagentEnd>();
  EXPECT_EQ(end->output, "found it");
  EXPECT_TRUE(end->success);
  // The child's own events are marked as its run's, so no listener of the
  // parent takes the child's agent_end for its own end.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(events[i].origin, result->session_id);
    // An agent_end is among these events. It would count as the end of a run if its origin did not
    // mark it as the child's.
    EXPECT_FALSE(events[i].ends_run());
  }
  // The two events around the child's belong to the parent's own stream, so they carry no origin.
  EXPECT_FALSE(events.front().origin);
  EXPECT_FALSE(events.back().origin);
}

TEST(TaskExecutor, AnUnknownAgentTypeFailsBeforeAnythingStarts) {
  Delegation d;
  auto result = d.run(params_of("nobody", "go"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Unknown agent type: 'nobody'");
  // Neither a model call nor an event: the agent is looked up first, so no subagent_start is left
  // without its end.
  EXPECT_EQ(d.client->calls(), 0u);
  EXPECT_TRUE(drain(*d.received).empty());
}

// The decision table of a child's check, without a run.
TEST(ChildPermissions, AChildNeverGetsMoreThanItsParentAllows) {
  // Holds both kinds of refusal: write by a deny rule, and patch because no allow rule names it.
  const auto explore = subagents::AgentRegistry().get("explore")->bounding_policy();
  auto only_deny_bash = PermissionPolicy().deny("bash");  // asks about everything else
  const json::Value no_args = json::Value::object();
  struct Case {
    const char* label;
    // May be null, which stands for a parent without a checker and counts as Ask.
    std::shared_ptr<permissions::PermissionChecker> parent;
    std::optional<PermissionPolicy> definition;
    // Affects only an Ask that comes from the definition. An Ask or Deny of the parent stays as it
    // is.
    bool permissive;
    const char* tool;
    PermissionDecision expected;
  };
  auto deny_write = std::make_shared<PermissionPolicy>(
      PermissionPolicy().with_default_decision(PermissionDecision::Allow).deny("write"));
  // A policy without rules asks about everything.
  auto ask_all = std::make_shared<PermissionPolicy>();
  // A Deny from either side wins, then an Ask of the parent, and only then does the definition
  // decide. The last two rows trace it: the parent allows write, the definition that denies only
  // bash asks about it, and so the result is Ask without permissive and Allow with it.
  const std::vector<Case> cases = {
      {"parent allows, no definition", allow_all(), std::nullopt, false, "write", PermissionDecision::Allow},
      {"parent denies, permissive", deny_write, std::nullopt, true, "write", PermissionDecision::Deny},
      {"parent asks, permissive still asks", ask_all, std::nullopt, true, "write", PermissionDecision::Ask},
      {"no parent checker asks", nullptr, std::nullopt, true, "read", PermissionDecision::Ask},
      {"allow-list admits within the parent", allow_all(), explore, false, "read", PermissionDecision::Allow},
      {"allow-list refuses an unnamed tool", allow_all(), explore, true, "patch", PermissionDecision::Deny},
      {"definition deny beats a permissive parent", allow_all(), explore, true, "write",
       PermissionDecision::Deny},
      {"parent deny beats the allow-list", deny_write, PermissionPolicy().allow_all({"write"}), true, "write",
       PermissionDecision::Deny},
      {"parent ask beats the allow-list", ask_all, explore, true, "read", PermissionDecision::Ask},
      {"definition ask, not permissive", allow_all(), only_deny_bash, false, "write",
       PermissionDecision::Ask},
      {"definition ask, permissive", allow_all(), only_deny_bash, true, "write", PermissionDecision::Allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    subagents::ChildPermissions child(c.parent, c.definition, c.permissive);
    EXPECT_EQ(child.check(c.tool, no_args), c.expected);
  }
}

// Whether a child's Allow of a shell command rests on a pattern: on the
// definition's or the parent's, whichever is narrower.
TEST(ChildPermissions, AnAllowRestsOnAPatternWhenEitherSideDoes) {
  const auto explore = subagents::AgentRegistry().get("explore")->bounding_policy();
  // The skill allows bash only through the pattern Bash(git log:*), so its policy should give an
  // Allow that rests on a pattern.
  const auto skill = subagents::skill_policy(
      skills::Skill::parse("---\nname: s\ndescription: d\nallowed-tools: Bash(git log:*), read\n---\nbody\n")
          .value());
  auto parent_pattern = std::make_shared<PermissionPolicy>(PermissionPolicy().allow_all({"Bash(cat:*)"}));
  struct Case {
    const char* label;
    std::shared_ptr<permissions::PermissionChecker> parent;
    std::optional<PermissionPolicy> definition;
    bool permissive;
    const char* command;
    // The decision, then whether an Allow came from a pattern.
    permissions::PermissionVerdict expected;
  };
  // With explore under a parent that allows everything, "cat a" is allowed by the parent as a
  // whole but by the definition only through Bash(cat:*), so the flag is true. In the permissive
  // row the empty definition has no pattern, its Ask becomes Allow, and the flag stays false. An
  // Ask does not carry the flag either, as the last row shows.
  const std::vector<Case> cases = {
      {"parent allows whole, no definition",
       allow_all(),
       std::nullopt,
       false,
       "cat a",
       {PermissionDecision::Allow, false}},
      {"parent's pattern", parent_pattern, std::nullopt, false, "cat a", {PermissionDecision::Allow, true}},
      {"definition's pattern inside a whole parent",
       allow_all(),
       explore,
       false,
       "cat a",
       {PermissionDecision::Allow, true}},
      {"a skill's allowed tools", allow_all(), skill, false, "git log", {PermissionDecision::Allow, true}},
      {"permissive turns the definition's ask into a whole allow",
       allow_all(),
       PermissionPolicy(),
       true,
       "cat a",
       {PermissionDecision::Allow, false}},
      {"a pattern that does not match asks",
       parent_pattern,
       std::nullopt,
       false,
       "rm a",
       {PermissionDecision::Ask, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    subagents::ChildPermissions child(c.parent, c.definition, c.permissive);
    const auto got = child.verdict("bash", json::Value{{"command", c.command}});
    EXPECT_EQ(got.decision, c.expected.decision);
    EXPECT_EQ(got.by_pattern, c.expected.by_pattern);
  }
}

// The same rights in real child runs: whether a child's write reaches the
// disk, and whether the parent's confirmation component was asked.
TEST(TaskExecutor, AChildWritesOnlyWhatItsParentAndItsDefinitionLet) {
  // The two Ask values differ only in the answer the human gives.
  enum class Parent { AllowAll, DenyWrite, AskReject, AskApprove };
  struct Case {
    const char* label;
    Parent parent;
    const char* agent;
    bool permissive;
    // Whether out.txt must exist after the run.
    bool written;
    // Whether a confirmation request must have reached the parent's human, whatever the answer
    // was.
    bool asked;
  };
  // The permissive flag is set in several rows that still write nothing: it overrides neither
  // explore's refusal, nor the parent's Deny, nor a human who rejects.
  const std::vector<Case> cases = {
      {"parent allows, general", Parent::AllowAll, "general", false, true, false},
      {"parent allows, explore refuses writes", Parent::AllowAll, "explore", true, false, false},
      {"parent denies write", Parent::DenyWrite, "general", true, false, false},
      {"parent asks: its human rejects", Parent::AskReject, "general", true, false, true},
      {"parent asks: its human approves", Parent::AskApprove, "general", true, true, true},
      {"definition asks, no human", Parent::AllowAll, "careful", false, false, false},
      {"definition asks, permissive", Parent::AllowAll, "careful", true, true, false},
  };
  // With only a deny rule its bounding policy keeps asking about write, which makes this the agent
  // for the rows where the definition asks.
  subagents::AgentDefinition careful("careful", "asks about everything but bash, which it never runs");
  careful.permissions = careful.permissions.deny("bash");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Delegation d;
    d.registry->register_agent(careful);
    // Made for every row, even where the scope does not get it, so that "not asked" can be read
    // from its empty call list.
    auto human = std::make_shared<FakeConfirmation>();
    // Set before the run, because the child's request is answered from this value.
    human->answer = {c.parent == Parent::AskApprove, std::nullopt};
    ParentScope scope;
    if (c.parent == Parent::AllowAll) scope.permission_checker = allow_all();
    if (c.parent == Parent::DenyWrite)
      scope.permission_checker = std::make_shared<PermissionPolicy>(
          PermissionPolicy().with_default_decision(PermissionDecision::Allow).deny("write"));
    // These rows set no permission checker. A parent without one counts as asking, so the decision
    // goes to the confirmation manager.
    if (c.parent == Parent::AskReject || c.parent == Parent::AskApprove) scope.confirmation_manager = human;
    // Has to come before run(), since the child takes its rights from the scope that the executor
    // holds.
    d.inherit(scope);
    d.client->push(reply_step(tool_reply({{"w", "write", {{"file_path", "out.txt"}, {"content", "x"}}}})));
    // After the tool call, allowed or not, the model is asked again, so a second step must be
    // ready.
    d.client->push(reply_step(text_reply("done")));
    auto result = d.run(params_of(c.agent, "write out.txt", c.permissive));
    // A refused write does not fail the run. The child learns of it as a tool result and goes on
    // to its final text.
    ASSERT_TRUE(result);
    EXPECT_EQ(std::filesystem::exists(d.ws / "out.txt"), c.written);
    const auto calls = human->calls();
    // Only entries that begin with "request " are questions to the human; other recorded calls do
    // not count.
    EXPECT_EQ(std::ranges::any_of(calls, [](const std::string& s) { return s.starts_with("request "); }),
              c.asked);
  }
}

TEST(TaskExecutor, AChildRunsThroughItsParentsHooksSandboxAndRedaction) {
  Delegation d;
  auto supervisor = std::make_shared<RecordingHooks>();
  auto own = std::make_shared<RecordingHooks>();
  auto sandbox = std::make_shared<RecordingSandbox>();
  // The sandbox reaches the child through the parent's tool context, while the checker, the hooks
  // and the security provider come from the scope. It must be set before the run, which is given
  // this context.
  d.parent.sandbox = sandbox;
  d.inherit(ParentScope{.permission_checker = allow_all(),
                        .security_provider = std::make_shared<FakeSecurity>(),
                        .host_hooks = supervisor,
                        .own_hooks = own});
  d.client->push(reply_step(tool_reply({{"b", "bash", {{"command", "ls"}}}})));
  d.client->push(reply_step(text_reply("the secret is out")));
  auto result = d.run(params_of("general", "list", true));
  ASSERT_TRUE(result);
  // The fake provider hides the word "secret", so the child's text is redacted before it becomes
  // the task's output.
  EXPECT_EQ(result->output, "the [REDACTED] is out");
  // The command went to the parent's sandbox, exactly once.
  EXPECT_EQ(sandbox->commands(), std::vector<std::string>{"ls"});
  const auto seen = supervisor->pre_tool_uses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "bash");
  // The hook event carries the child's session id, so a supervisor can tell the child's tool calls
  // from the parent's.
  EXPECT_EQ(seen[0].second, result->session_id);
  // While the host's hooks answer, the session's own hooks are not consulted.
  EXPECT_TRUE(own->pre_tool_uses().empty());

  // A supervisor that lost its link leaves the session's own hooks deciding.
  supervisor->lost_reason = "link gone";
  d.client->push(reply_step(tool_reply({{"b", "bash", {{"command", "ls"}}}})));
  d.client->push(reply_step(text_reply("again")));
  ASSERT_TRUE(d.run(params_of("general", "list", true)));
  // One event each: the second run reached only the own hooks, and the supervisor's count is still
  // the one from the first run.
  EXPECT_EQ(own->pre_tool_uses().size(), 1u);
  EXPECT_EQ(supervisor->pre_tool_uses().size(), 1u);
}

// A model client that answers each child by its prompt: "fail" fails the
// call, anything else is echoed once every call may go on (`open`). It
// counts the calls in flight.
class GatedClient : public llm::LlmClient {
 public:
  rt::Task<Expected<llm::LlmResponse>> complete(llm::MessageList messages, const std::optional<std::string>&,
                                                const std::vector<llm::ToolDefinition>&) override {
    // The first message is the child's prompt, and the answer is chosen from it. Parallel children
    // therefore get the right replies in whatever order they call.
    const std::string prompt = messages[0].text();
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum without a lock. When another thread changes it first, the exchange fails
    // and reloads `seen`, and the loop tries again only while `now` is still larger. With now = 3
    // and a stored 2 it writes 3; if a 4 arrives in between, it stops and keeps the 4.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Counted after the maximum was raised, so a test that sees four started calls also finds them
    // included in `max_in_flight`.
    ++started;
    // The cancellation token serves as a gate. Cancelling it once lets every waiting call go on,
    // and calls that come later pass straight through.
    co_await open.cancelled();
    --in_flight;
    if (prompt.find("fail") != std::string::npos) co_return std::unexpected(Error("model down"));
    co_return text_reply("echo " + prompt);
  }
  rt::Task<Expected<rt::Receiver<llm::StreamEvent>>> complete_streaming(
      llm::MessageList, const std::optional<std::string>&, const std::vector<llm::ToolDefinition>&) override {
    // Streaming always fails here, so the echoed texts can only come from complete().
    co_return std::unexpected(Error("no streams here"));
  }

  rt::CancellationToken open;
  std::atomic<int> in_flight = 0;
  std::atomic<int> max_in_flight = 0;
  // Only goes up, unlike `in_flight`, so a test can wait for it without missing a short peak.
  std::atomic<int> started = 0;
};

// Polls every 2 ms and gives false once the bound has passed, so a hang becomes a failed
// assertion. The condition is tested before the clock, so one that already holds returns true at
// once.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(TaskExecutor, ParallelTasksRunABoundedNumberAtOnceAndComeBackInInputOrder) {
  Delegation d;
  auto client = std::make_shared<GatedClient>();
  d.client = nullptr;
  // Made by hand, because remake() would build the executor over the fixture's scripted client and
  // not over the gated one.
  d.executor = std::make_shared<subagents::TaskExecutor>(d.ws.str(), d.registry, client, nullptr);
  std::vector<subagents::TaskParams> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(params_of("explore", "item " + std::to_string(i)));
  // An agent that does not exist is refused before the model is called, so at most seven of the
  // eight tasks reach the client.
  tasks[2] = params_of("nobody", "item 2");
  tasks[5] = params_of("general", "fail 5");

  // Spawned and not blocked on, because the children wait at the gate and this thread has to open
  // it.
  auto running = rt::spawn(d.executor->execute_parallel(tasks, d.parent, std::nullopt));
  // Opening the gate earlier could let the first calls finish before others begin, and the maximum
  // would then stay below the limit.
  ASSERT_TRUE(wait_until([&] { return client->started.load() >= 4; }));
  client->open.cancel();
  auto joined = rt::block_on(running.join());
  ASSERT_TRUE(joined);
  const auto& results = *joined;
  // Equality checks both sides: the limit is reached, and it is not passed although more tasks
  // were waiting.
  EXPECT_EQ(client->max_in_flight.load(), static_cast<int>(subagents::TaskExecutor::kParallelLimit));

  ASSERT_EQ(results.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // In a parallel run an unknown agent becomes a failed result in its own place, not an error
    // for the whole call. No child session was made, so the session id is empty.
    if (i == 2) {
      EXPECT_FALSE(results[i].success);
      EXPECT_EQ(results[i].agent, "nobody");
      EXPECT_EQ(results[i].session_id, "");
      EXPECT_EQ(results[i].output, "Task failed: Unknown agent type: 'nobody'");
    } else if (i == 5) {
      // A failing model call also stays within its own entry, and the tasks after it still
      // succeed.
      EXPECT_FALSE(results[i].success);
      EXPECT_TRUE(results[i].output.starts_with("Task failed: ")) << results[i].output;
    } else {
      EXPECT_TRUE(results[i].success);
      // The number in the text equals the index, which shows that results follow the input order
      // and not the order of finishing.
      EXPECT_EQ(results[i].output, "echo item " + std::to_string(i));
    }
  }
}

TEST(TaskExecutor, ABackgroundTaskIsRecordedUnderTheIdItReturned) {
  Delegation d;
  d.client->push(reply_step(text_reply("later")));
  const std::string id = *d.executor->execute_background(params_of("explore", "look"), d.parent, d.events);
  EXPECT_TRUE(id.starts_with("task-"));
  // The record exists as soon as the id is returned. Its `result` stays empty until the child has
  // ended.
  ASSERT_TRUE(d.executor->background_result(id));
  ASSERT_TRUE(wait_until([&] { return d.executor->background_result(id)->result.has_value(); }));
  const auto recorded = *d.executor->background_result(id)->result;
  EXPECT_EQ(recorded.task_id, id);
  EXPECT_EQ(recorded.output, "later");
  EXPECT_TRUE(recorded.success);
  // Read only after the result was recorded, and the end event is expected to be there by then.
  // The executor therefore has to send subagent_end before it records the result.
  const auto events = drain(*d.received);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().get<AgentEvent::SubagentStart>()->task_id, id);
  EXPECT_EQ(events.back().get<AgentEvent::SubagentEnd>()->task_id, id);
}

TEST(TaskExecutor, ABackgroundTaskLetsTheCallThatStartedItFinish) {
  Delegation d;
  // The two tokens signal in opposite directions: the client cancels `started` when the step
  // begins, and the test cancels `gate` to let the step finish.
  auto started = std::make_shared<rt::CancellationToken>();
  auto gate = std::make_shared<rt::CancellationToken>();
  FakeLlmClient::Step held = reply_step(text_reply("eventually"));
  held.started = started;
  held.hold = gate;
  d.client->push(held);
  // The call's live-output channel: the turn loop waits for it to close.
  auto [output_tx, output_rx] = rt::channel<tools::ToolStreamEvent>(8);
  tools::ToolContext call = d.parent;
  // From here the call's context owns the sending end, as a running tool call would.
  call.stream_tx = std::move(output_tx);
  const std::string id = *d.executor->execute_background(params_of("explore", "look"), call, d.events);
  // Drops the test's own sender. After this the channel can stay open only if the background task
  // has kept a copy.
  call.stream_tx.reset();
  // Waits until the child is inside its model call, so that the next check really happens during
  // the run.
  ASSERT_TRUE(wait_until([&] { return started->is_cancelled(); }));
  // Closed, not Empty: the child holds no sender. If it held one, the turn that started the task
  // would wait until the child ended.
  EXPECT_EQ(output_rx.try_recv().error(), rt::TryRecvError::Closed);  // while the child still runs
  gate->cancel();
  ASSERT_TRUE(wait_until([&] { return d.executor->background_result(id)->result.has_value(); }));
}

// While the most background tasks allowed run, one more is refused at once
// with the reason, not queued; a task that ends frees one place.
TEST(TaskExecutor, BackgroundTasksBeyondTheRunningCapAreRefusedUntilOneEnds) {
  // Taken from the executor, but the refusal text below has the number 16 written out, so a change
  // of the cap has to be made there too.
  constexpr std::size_t kCap = subagents::TaskExecutor::kMaxRunningBackground;
  Delegation d;
  std::vector<std::shared_ptr<rt::CancellationToken>> gates;
  for (std::size_t i = 0; i < kCap; ++i) {
    FakeLlmClient::Step held = reply_step(text_reply("held " + std::to_string(i)));
    // The step and the list share one token, so the test can release the step after it was pushed.
    held.hold = gates.emplace_back(std::make_shared<rt::CancellationToken>());
    d.client->push(held);
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kCap; ++i) {
    // Each start must be accepted, including the last one, which fills the cap exactly.
    auto id = d.executor->execute_background(params_of("explore", "look"), d.parent, std::nullopt);
    ASSERT_TRUE(id) << i << ": " << id.error().to_string();
    ids.push_back(*id);
  }
  // Counts how many of the first tasks have a recorded result. The task admitted later is not in
  // `ids` and is not counted.
  const auto finished = [&] {
    return std::ranges::count_if(
        ids, [&](const std::string& id) { return d.executor->background_result(id)->result.has_value(); });
  };
  // Once every child holds its step, a step pushed later is the next task's.
  ASSERT_TRUE(wait_until([&] { return d.client->calls() == kCap; }));

  auto refused = d.executor->execute_background(params_of("explore", "one more"), d.parent, std::nullopt);
  ASSERT_FALSE(refused);
  // The refusal comes back as the error of the call itself, so the caller can pass the reason on.
  EXPECT_EQ(refused.error().to_string(),
            "at most 16 background tasks may run at once; wait for one to finish");
  // No task had ended by then, so the call was refused without waiting for a place.
  EXPECT_EQ(finished(), 0);

  // Releases one scripted step. Which task took that step depends on the order in which the
  // children called, so the test waits for a count of one and does not look at ids[0].
  gates[0]->cancel();
  ASSERT_TRUE(wait_until([&] { return finished() == 1; }));
  FakeLlmClient::Step freed = reply_step(text_reply("in the freed place"));
  // Held like the others, so that the new task keeps its place while the next start is tried.
  freed.hold = gates.emplace_back(std::make_shared<rt::CancellationToken>());
  d.client->push(freed);
  auto admitted = d.executor->execute_background(params_of("explore", "one more"), d.parent, std::nullopt);
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  // The freed place was one: full again while the new task runs.
  EXPECT_FALSE(d.executor->execute_background(params_of("explore", "and another"), d.parent, std::nullopt));
  // The last gate is the one of the newly admitted task.
  gates.back()->cancel();
  ASSERT_TRUE(wait_until([&] { return d.executor->background_result(*admitted)->result.has_value(); }));
  EXPECT_EQ(d.executor->background_result(*admitted)->result->output, "in the freed place");

  // The first and the last gate are open already; this releases the other children that are still
  // held.
  for (auto& gate : gates) gate->cancel();
  // Waits for all of them, so no child of this test is still held when the fixture goes away. The
  // cast matches the signed count that count_if returns.
  ASSERT_TRUE(wait_until([&] { return finished() == static_cast<std::ptrdiff_t>(kCap); }));
}

TEST(MemberExecutor, AnswersWithTheChildsTextAndFailsOnlyForAnUnknownAgent) {
  Delegation d;
  // Set before the first member runs, as the member works through this same executor.
  d.inherit(ParentScope{.permission_checker = allow_all()});
  // Members run permissive: within what the parent allows, their calls run.
  d.client->push(reply_step(tool_reply({{"w", "write", {{"file_path", "m.txt"}, {"content", "x"}}}})));
  d.client->push(reply_step(text_reply("written")));
  // No step limit of its own, so the limit of the general definition applies.
  subagents::MemberExecutor member(d.executor, "general", std::nullopt, d.parent);
  auto reply = rt::block_on(member.execute("write m.txt"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "written");
  // The reply alone would not prove the write, since its text is scripted.
  EXPECT_TRUE(std::filesystem::exists(d.ws / "m.txt"));

  // With a limit of 1 the first ls uses up the only step, and the run ends before the model can
  // give a final text.
  subagents::MemberExecutor limited(d.executor, "general", 1, d.parent);
  d.client->push(reply_step(tool_reply({{"l", "ls", {{"path", "."}}}})));
  d.client->push(reply_step(tool_reply({{"l", "ls", {{"path", "sub"}}}})));
  auto failed = rt::block_on(limited.execute("go on for ever"));
  // A run that failed is still an ordinary reply, with the failure as its text, so the team can go
  // on with it.
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("Task failed: ")) << *failed;

  subagents::MemberExecutor unknown(d.executor, "nobody", std::nullopt, d.parent);
  auto error = rt::block_on(unknown.execute("hello"));
  // Only the unknown agent gives an error: there was no run whose text could serve as a reply.
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind(), CodeError::Kind::Internal);
  EXPECT_EQ(error.error().to_string(), "Unknown agent type: 'nobody'");
}

}  // namespace
}  // namespace qavo::testing
