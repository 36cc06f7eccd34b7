// The orchestrator's spawns, controls, waits and queries, over the
// placeholder run and over child sessions of an agent on the scripted model.
#include "orchestrator/orchestrator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api_fixture.hpp"
#include "orchestrator/subagent_runner.hpp"
#include "permissions/permission_policy.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "support/fake_confirmation.hpp"
#include "support/fake_llm_client.hpp"
#include "support/temp_dir.hpp"

namespace qavo::orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::FakeLlmClient;
using testing::TempDir;
using E = OrchestratorEvent;
using permissions::PermissionDecision;

// Blocks the test thread until the task has finished, so each statement of a test takes effect
// before the next one starts. It sets no bound of its own; where a task could hang, the caller
// wraps it in rt::timeout first.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

// The events of one subagent until its completed event (bounded per event).
std::vector<OrchestratorEvent> events_until_done(rt::BroadcastReceiver<OrchestratorEvent>& rx,
                                                 const std::string& id) {
  // Ends with the completed event as the last element, which is why callers may read events.back()
  // as E::Completed.
  std::vector<OrchestratorEvent> out;
  for (;;) {
    auto got = run(rt::timeout(30s, rx.recv()));
    // Two layers can be empty: the outer one when 30 s pass without an event, the inner one when
    // the receive itself fails. Both return what was gathered so far, so a test that goes on works
    // with a list lacking its completed event.
    if (!got || !*got) {
      ADD_FAILURE() << "no completed event for " << id;
      return out;
    }
    // Events of other subagents are consumed and dropped here. A second call on the same receiver
    // for another id would therefore miss whatever this call has skipped, so each receiver serves
    // one id.
    if ((*got)->id != id) continue;
    out.push_back(std::move(**got));
    if (std::holds_alternative<E::Completed>(out.back().kind)) return out;
  }
}

std::vector<std::string> types_of(const std::vector<OrchestratorEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

// Polls the handle's state until `pred` holds, at most 30 s.
template <class P>
bool state_becomes(const SubAgentHandle& h, P pred) {
  // The state is sampled every 10 ms, so one that is held for less time can slip between two
  // polls. Callers wait for states that last until the test acts again, or for good: Paused and
  // Cancelled.
  for (int i = 0; i < 3000; ++i) {
    if (pred(run(h.state_async()))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A plain function template, so that an instance such as is<SubAgentState::Paused> can be handed
// to state_becomes as its predicate.
template <class K>
bool is(const SubAgentState& s) {
  return std::holds_alternative<K>(s.kind);
}

TEST(Orchestrator, PlaceholderRunEmitsItsStepsThenCompletes) {
  AgentOrchestrator orch;
  // Subscribed ahead of the spawn, since the expected list begins with the started event and a
  // later receiver could miss it.
  auto rx = orch.subscribe();
  auto h = *run(orch.spawn_subagent(SubAgentConfig::make("general", "p")));
  EXPECT_EQ(h.id, "subagent-1");
  auto events = events_until_done(rx, h.id);
  // The list comes to 14 entries: two to open, a tool start and a progress for each of five steps,
  // two to close. Step k has its tool start at index 2k and its progress at 2k+1, so events[2]
  // belongs to step 1 and events[11] to step 5.
  std::vector<std::string> expected = {"sub_agent_started", "sub_agent_state_changed"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("tool_execution_started");
    expected.push_back("sub_agent_progress");
  }
  expected.push_back("sub_agent_state_changed");
  expected.push_back("sub_agent_completed");
  ASSERT_EQ(types_of(events), expected);
  EXPECT_EQ(std::get<E::ToolStarted>(events[2].kind).tool_id, "tool-1");
  EXPECT_EQ(std::get<E::Progress>(events[11].kind).message, "Step 5/5 completed");
  const auto& done = std::get<E::Completed>(events.back().kind);
  EXPECT_TRUE(done.success);
  EXPECT_EQ(done.output, "Placeholder result for SubAgent subagent-1 (general)");
  // Waiting after the end still yields the result, and the same text that the completed event
  // carried.
  EXPECT_EQ(*run(h.wait()), done.output);
  // A finished run no longer takes signals: pausing it is an error, not a silent success.
  EXPECT_EQ(run(h.pause()).error().to_string(), "Failed to send control signal: channel closed");
  // The record outlives the run, so an ended subagent can still be looked up. Its state comes as
  // text here, hence the prefix check, and the id is matched with its case.
  auto info = run(orch.get_subagent_info("subagent-1"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->state.starts_with("Completed { success: true"));
  EXPECT_FALSE(run(orch.get_subagent_info("SUBAGENT-1")));
  EXPECT_TRUE(run(orch.get_active_activities()).empty());
}

TEST(Orchestrator, PauseHoldsThePlaceholderUntilResumeAndCancelEndsIt) {
  AgentOrchestrator orch;
  auto a = *run(orch.spawn_subagent(SubAgentConfig::make("general", "p")));
  auto b = *run(orch.spawn_subagent(SubAgentConfig::make("general", "p")));
  // One pause goes through the handle and the other through the orchestrator by id; both must have
  // the same effect.
  ASSERT_TRUE(run(a.pause()));
  ASSERT_TRUE(run(orch.pause_subagent(b.id)));
  // A successful pause says only that the signal was sent. The run applies it later, so the test
  // waits for the state itself before relying on it.
  ASSERT_TRUE(state_becomes(a, is<SubAgentState::Paused>));
  ASSERT_TRUE(state_becomes(b, is<SubAgentState::Paused>));
  // The activity is polled separately, because seeing the Paused state does not prove that the
  // activity has changed too. If the polls run out, the check below fails.
  for (int i = 0;
       i < 3000 && !std::holds_alternative<SubAgentActivity::WaitingForControl>(run(a.activity()).kind); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run(a.activity()).type(), "waiting_for_control");
  // Paused subagents still count as active, and so keep their places under the limit on concurrent
  // ones.
  EXPECT_EQ(run(orch.active_count()), 2u);

  // wait_all does not wait on paused subagents: it names them.
  EXPECT_EQ(run(orch.wait_all()), (std::vector<std::string>{"subagent-1", "subagent-2"}));

  // A resume or cancel that is sent and not yet applied is waited for: the
  // subagent is no longer left waiting on the caller.
  auto rx = orch.subscribe();
  // From here the receiver sees only what follows the pauses. Its events stay queued until
  // events_until_done reads them further down, after the subagent has already ended.
  ASSERT_TRUE(run(b.cancel()));
  // At this point subagent-2 has a cancel under way and is waited out, while subagent-1 is still
  // paused with nothing sent to it, so it alone is named.
  EXPECT_EQ(run(orch.wait_all()), (std::vector<std::string>{"subagent-1"}));
  ASSERT_TRUE(run(a.resume()));
  EXPECT_TRUE(run(orch.wait_all()).empty());
  EXPECT_EQ(*run(a.wait()), "Placeholder result for SubAgent subagent-1 (general)");
  // A cancel is told in two ways: the waiter gets an error, while the completed event has success
  // false and a text of its own.
  EXPECT_EQ(run(b.wait()).error().to_string(), "SubAgent was cancelled");
  auto states = run(orch.get_all_states());
  EXPECT_TRUE(is<SubAgentState::Cancelled>(states.at("subagent-2")));
  auto b_events = events_until_done(rx, b.id);
  const auto& done = std::get<E::Completed>(b_events.back().kind);
  EXPECT_FALSE(done.success);
  EXPECT_EQ(done.output, "Cancelled by orchestrator");

  // An unknown id and a known one that has ended fail differently: the first is not found, the
  // second is found but its control channel is closed.
  EXPECT_EQ(run(orch.pause_subagent("nope")).error().to_string(), "SubAgent 'nope' not found");
  EXPECT_EQ(run(orch.cancel_subagent(b.id)).error().to_string(),
            "Failed to send control signal: channel closed");
}

TEST(Orchestrator, TheFiftyFirstActiveSpawnIsRefused) {
  AgentOrchestrator orch;
  std::vector<SubAgentHandle> handles;
  for (int i = 0; i < 50; ++i) {
    handles.push_back(*run(orch.spawn_subagent(SubAgentConfig::make("general", "p"))));
    // Pausing parks the run so that it stays active for the whole test. Left alone, the early ones
    // could finish during the loop and free places, and the next spawn would not be refused.
    ASSERT_TRUE(run(handles.back().pause()));  // taken before its first step ends
  }
  // Goes through spawn with a slot instead of spawn_subagent, so the limit is shown to cover that
  // entry as well.
  auto refused = run(orch.spawn(AgentSlot::make("general", "p")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Maximum concurrent subagents (50) reached");

  ASSERT_TRUE(run(handles[0].cancel()));
  // The place is free only once the cancel has been applied, so spawning right after sending it
  // could still be refused.
  ASSERT_TRUE(state_becomes(handles[0], is<SubAgentState::Cancelled>));
  auto next = run(orch.spawn_subagent(SubAgentConfig::make("general", "p")));
  ASSERT_TRUE(next);
  // The refused spawn used up no number: 50 were made, and the next one is 51.
  EXPECT_EQ(next->id, "subagent-51");
  // The list keeps ended subagents too. Of these 51 only 50 are active, as the first was
  // cancelled.
  EXPECT_EQ(run(orch.list_subagents()).size(), 51u);
  // The first handle has already ended, so its second cancel fails and the result is dropped on
  // purpose. The others must be cancelled, or wait_all would return the paused ones by name.
  for (auto& h : handles) (void)run(h.cancel());
  (void)run(next->cancel());
  EXPECT_TRUE(run(orch.wait_all()).empty());
}

TEST(Orchestrator, AHandleOutlivesItsOrchestratorAndStillWaitsItOut) {
  // Starts empty so that it can be declared outside the inner block and still be there once the
  // orchestrator is destroyed.
  std::optional<SubAgentHandle> h;
  {
    AgentOrchestrator orch;
    h.emplace(*run(orch.spawn_subagent(SubAgentConfig::make("general", "p"))));
  }
  // The full result shows that destroying the orchestrator neither cancelled the run nor cut it
  // short.
  EXPECT_EQ(*run(h->wait()), "Placeholder result for SubAgent subagent-1 (general)");
}

TEST(Orchestrator, EventStreamsSeeOnlyTheirSubagent) {
  AgentOrchestrator orch;
  auto a = *run(orch.spawn_subagent(SubAgentConfig::make("general", "p")));
  auto b = *run(orch.spawn_subagent(SubAgentConfig::make("general", "p")));
  auto sa = a.events();
  auto sb = b.events();
  // A placeholder run emits 14 events, as the first test shows, so five can be read even if some
  // passed before the streams were opened. Both runs are in progress together, so each stream has
  // to filter out the other's events.
  for (int i = 0; i < 5; ++i) {
    auto ea = run(sa.recv_for(30s));
    auto eb = run(sb.recv_for(30s));
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(ea->id, a.id);
    EXPECT_EQ(eb->id, b.id);
  }
  (void)run(a.cancel());
  (void)run(b.cancel());
}

// --- with an agent ---

class WithAgent : public ::testing::Test {
 protected:
  // Shared with the agent below, so steps a test pushes here answer the child's model calls.
  // Declared first because make_agent needs it.
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::Agent> agent = testing::make_agent(client);
  TempDir ws;

  // With no parent checker, a permissive child may run a tool such as read without being asked, so
  // tests whose call should go through pass true. The others pass false.
  SubAgentConfig config(bool permissive) const {
    auto c = SubAgentConfig::make("general", "look");
    c.workspace = ws.str();
    c.permissive = permissive;
    return c;
  }
};

TEST_F(WithAgent, ASubagentCallsAToolAndReportsItUnderItsOwnId) {
  ws.write("notes.txt", "hello\n");
  // The replies are used up in order, one per model call: the first asks for the tool, the second
  // answers once the tool's result is back. Both are pushed before the spawn, as the run may start
  // at once.
  client->push(testing::reply_step(testing::tool_reply({{"call-1", "read", {{"file_path", "notes.txt"}}}})));
  client->push(testing::reply_step(testing::text_reply("read it")));
  AgentOrchestrator orch(agent);
  auto rx = orch.subscribe();
  auto h = *run(orch.spawn_subagent(config(true)));
  auto events = events_until_done(rx, h.id);
  // These point into the events vector, which must stay unchanged while they are used. The last
  // event of each kind wins, which is enough with a single tool call.
  const E::ToolStarted* started = nullptr;
  const E::ToolCompleted* completed = nullptr;
  const E::Progress* progress = nullptr;
  for (const auto& e : events) {
    EXPECT_EQ(e.id, h.id);
    if (auto* s = std::get_if<E::ToolStarted>(&e.kind)) started = s;
    if (auto* c = std::get_if<E::ToolCompleted>(&e.kind)) completed = c;
    if (auto* p = std::get_if<E::Progress>(&e.kind)) progress = p;
  }
  ASSERT_TRUE(started && completed && progress);
  EXPECT_EQ(started->tool_id, "call-1");
  EXPECT_EQ(completed->tool_name, "read");
  EXPECT_EQ(completed->exit_code, 0) << completed->result;
  EXPECT_NE(completed->result.find("hello"), std::string::npos);
  EXPECT_EQ(progress->step, 1u);
  // No step limit was set in the config, and the total is reported as 0.
  EXPECT_EQ(progress->total_steps, 0u);
  EXPECT_EQ(*run(h.wait()), "read it");
  // By the time wait returns, the child's session has already been taken out of the live table.
  EXPECT_FALSE(run(orch.has_live_session(h.id)));
}

TEST_F(WithAgent, APermissiveChildKeepsItsParentsDeny) {
  ws.write("notes.txt", "secret\n");
  client->push(testing::reply_step(testing::tool_reply({{"call-1", "read", {{"file_path", "notes.txt"}}}})));
  client->push(testing::reply_step(testing::text_reply("could not read")));
  api::SessionOptions parent;
  // Only read is denied. The child is permissive, so if it replaced this checker instead of
  // combining with it, the file's text would come back in the tool result.
  parent.permission_checker =
      std::make_shared<permissions::PermissionPolicy>(permissions::PermissionPolicy().deny("read"));
  AgentOrchestrator orch(agent, {}, parent);
  auto rx = orch.subscribe();
  auto h = *run(orch.spawn_subagent(config(true)));
  auto events = events_until_done(rx, h.id);
  const E::ToolCompleted* completed = nullptr;
  for (const auto& e : events)
    if (auto* c = std::get_if<E::ToolCompleted>(&e.kind)) completed = c;
  ASSERT_TRUE(completed);
  // A denial does not end the run. It reaches the model as a failed tool result, and the second
  // scripted reply then closes the run normally.
  EXPECT_NE(completed->exit_code, 0);
  EXPECT_EQ(completed->result.find("secret"), std::string::npos) << completed->result;
  EXPECT_EQ(*run(h.wait()), "could not read");
}

TEST_F(WithAgent, AChildErrorEndsInErrorAndLeavesTheTable) {
  client->push(testing::error_step("boom"));
  AgentOrchestrator orch(agent);
  auto h = *run(orch.spawn_subagent(config(false)));
  auto waited = run(h.wait());
  ASSERT_FALSE(waited);
  // Only the prefix is compared, as the rest of the text comes from the agent's own error.
  EXPECT_TRUE(waited.error().to_string().starts_with("SubAgent error: Agent error: "))
      << waited.error().to_string();
  EXPECT_FALSE(run(orch.has_live_session(h.id)));
}

TEST_F(WithAgent, CancelStopsTheChildRunWhileItWaitsOnTheModel) {
  auto step = testing::reply_step(testing::text_reply("never"));
  step.hold = std::make_shared<rt::CancellationToken>();     // never opened
  step.started = std::make_shared<rt::CancellationToken>();  // the child's model call began
  client->push(step);
  AgentOrchestrator orch(agent);
  auto h = *run(orch.spawn_subagent(config(false)));
  // Makes sure the cancel lands while the model call is pending. Sent sooner, it could stop the
  // child before it reached the model, and the test would pass without covering that case.
  ASSERT_TRUE(run(rt::timeout(30s, step.started->cancelled())).has_value());
  ASSERT_TRUE(run(h.cancel()));
  // The held reply is not released by anything, so getting here at all shows that the pending
  // model call was abandoned.
  EXPECT_EQ(run(h.wait()).error().to_string(), "SubAgent was cancelled");
  EXPECT_FALSE(run(orch.has_live_session(h.id)));
}

// The named definition shapes the child: its prompt reaches the model and
// its read-only rights refuse a write, permissive or not, parent or not.
TEST_F(WithAgent, AnExploreSubagentGetsItsDefinitionsPromptAndReadOnlyRights) {
  // Both rounds share the client and the workspace, so each pushes its own two replies, and the
  // last request is the one of the current round.
  for (bool permissive : {false, true}) {
    SCOPED_TRACE(permissive);
    client->push(testing::reply_step(
        testing::tool_reply({{"call-1", "write", {{"file_path", "out.txt"}, {"content", "x"}}}})));
    client->push(testing::reply_step(testing::text_reply("refused")));
    AgentOrchestrator orch(agent);
    auto c = config(permissive);
    c.agent_type = "explore";
    auto rx = orch.subscribe();
    auto h = *run(orch.spawn_subagent(c));
    auto events = events_until_done(rx, h.id);
    const E::ToolCompleted* completed = nullptr;
    for (const auto& e : events)
      if (auto* done = std::get_if<E::ToolCompleted>(&e.kind)) completed = done;
    ASSERT_TRUE(completed);
    EXPECT_NE(completed->exit_code, 0) << completed->result;
    EXPECT_FALSE(std::filesystem::exists(ws.path() / "out.txt"));
    auto requests = client->requests();
    ASSERT_FALSE(requests.empty());
    ASSERT_TRUE(requests.back().system);
    EXPECT_NE(requests.back().system->find("You are an exploration agent"), std::string::npos);
    // What the definition always refuses is not offered; what it may run is.
    for (const auto& request : requests) {
      const auto has = [&](std::string_view name) {
        return std::ranges::any_of(request.tools, [&](const auto& d) { return d.name == name; });
      };
      EXPECT_TRUE(has("read") && has("bash"));
      EXPECT_FALSE(has("write") || has("edit") || has("patch"));
    }
  }
}

// A definition from the subagent's own agent directory is found, and its
// deny rules hold inside a permissive child.
TEST_F(WithAgent, AnAgentDirectorysDefinitionAndItsDenyRulesApply) {
  // Kept apart from the workspace, so the definition can be reached only through agent_dirs.
  TempDir dir;
  dir.write(
      "reader.md",
      "---\nname: reader\ndescription: reads\npermissions:\n  deny: [\"read\"]\n---\nYou are the reader.\n");
  ws.write("notes.txt", "secret\n");
  client->push(testing::reply_step(testing::tool_reply({{"call-1", "read", {{"file_path", "notes.txt"}}}})));
  client->push(testing::reply_step(testing::text_reply("denied")));
  AgentOrchestrator orch(agent);
  // Permissive and without a parent checker, so the definition's deny list is the one rule left
  // that can refuse the read.
  auto c = config(true);
  c.agent_type = "reader";
  c.agent_dirs = {dir.str()};
  auto rx = orch.subscribe();
  auto h = *run(orch.spawn_subagent(c));
  auto events = events_until_done(rx, h.id);
  const E::ToolCompleted* completed = nullptr;
  for (const auto& e : events)
    if (auto* done = std::get_if<E::ToolCompleted>(&e.kind)) completed = done;
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->result.find("secret"), std::string::npos) << completed->result;
  auto requests = client->requests();
  ASSERT_TRUE(!requests.empty() && requests.back().system);
  EXPECT_NE(requests.back().system->find("You are the reader."), std::string::npos);
}

// --- team runs from slots ---

AgentSlot slot(std::string agent_type, std::optional<TeamRole> role) {
  auto s = AgentSlot::make(std::move(agent_type), "ignored in a team");
  s.role = role;
  return s;
}

TEST_F(WithAgent, ATeamOfSlotsRunsEndToEnd) {
  // A definition that only the second slot's directory holds serves the first.
  TempDir dir;
  dir.write("planner.md", "---\nname: planner\ndescription: plans\n---\nYou plan teams.\n");
  // The script follows the order of the team's calls: the lead's plan as JSON, the worker's
  // result, the reviewer's verdict. One task approved at once makes exactly three requests.
  client->push(testing::reply_step(testing::text_reply(R"({"tasks": ["write alpha"]})")));
  client->push(testing::reply_step(testing::text_reply("alpha written")));
  client->push(testing::reply_step(testing::text_reply("APPROVED: fine")));
  // A slot without a role serves as a worker.
  std::vector<AgentSlot> slots{slot("planner", TeamRole::Lead), slot("general", std::nullopt),
                               slot("general", TeamRole::Reviewer)};
  slots[1].config.agent_dirs = {dir.str()};
  AgentOrchestrator orch(agent);
  auto result = run(orch.run_team("build it", ws.str(), slots));
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(result->done_tasks.size(), 1u);
  EXPECT_EQ(result->done_tasks[0].description, "write alpha");
  // The worker sits at index 1, behind the lead at 0, and so is worker-1 although it is the only
  // worker.
  EXPECT_EQ(result->done_tasks[0].assigned_to, "worker-1");  // ids count every slot
  EXPECT_EQ(result->done_tasks[0].result, "alpha written");
  EXPECT_TRUE(result->rejected_tasks.empty());
  auto requests = client->requests();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_TRUE(requests[0].system);
  EXPECT_NE(requests[0].system->find("You plan teams."), std::string::npos);
  // The members are no subagents of the orchestrator.
  EXPECT_EQ(run(orch.active_count()), 0u);
  EXPECT_TRUE(run(orch.list_subagents()).empty());
}

TEST_F(WithAgent, TeamRunFailuresComeBeforeAnyMemberRuns) {
  struct Case {
    std::vector<AgentSlot> slots;
    bool with_agent;
    std::string error;
  };
  // The first two cases break two rules at once and show that the agent is checked first. In the
  // last one the lead and the worker are fine, and the unknown reviewer must still be found before
  // the lead makes a model call.
  const std::vector<Case> cases{
      {{slot("ghost", TeamRole::Lead)}, false, "run_team requires a real Agent (use from_agent())"},
      {{}, false, "run_team requires a real Agent (use from_agent())"},
      {{}, true, "team has no Lead member"},
      {{slot("general", std::nullopt), slot("general", TeamRole::Reviewer)}, true, "team has no Lead member"},
      {{slot("general", TeamRole::Lead), slot("general", std::nullopt), slot("ghost", TeamRole::Reviewer)},
       true,
       "agent 'ghost' not found in registry"},
  };
  for (const auto& k : cases) {
    AgentOrchestrator orch = k.with_agent ? AgentOrchestrator(agent) : AgentOrchestrator();
    auto result = run(orch.run_team("goal", ws.str(), k.slots));
    ASSERT_FALSE(result) << k.error;
    EXPECT_EQ(result.error().to_string(), k.error);
  }
  EXPECT_TRUE(client->requests().empty());  // nothing was run
}

TEST(ChildOptions, PermissiveNeverRelaxesAParentsAskOrDeny) {
  TempDir ws;
  auto c = SubAgentConfig::make("general", "p");
  c.workspace = ws.str();
  c.permissive = true;
  // Applies on top of the permissive allowance, so grep is refused even when there is no parent.
  c.permissive_deny = {"grep"};
  api::SessionOptions parent;
  parent.permission_checker = std::make_shared<permissions::PermissionPolicy>(
      permissions::PermissionPolicy().deny("bash").allow_all({"glob"}));
  struct Case {
    const char* tool;
    PermissionDecision with_parent;
    PermissionDecision without_parent;
  };
  // With a parent the stricter answer wins. For grep the parent would ask but the child denies,
  // giving Deny; for read the child allows but the parent asks, giving Ask. Only glob is allowed
  // by both. Without a parent, just the child's own grep denial remains.
  const Case cases[] = {
      {"bash", PermissionDecision::Deny, PermissionDecision::Allow},
      {"grep", PermissionDecision::Deny, PermissionDecision::Deny},
      {"read", PermissionDecision::Ask, PermissionDecision::Allow},  // the parent's ask stands
      {"glob", PermissionDecision::Allow, PermissionDecision::Allow},
  };
  auto inherited = child_options(c, parent);
  auto alone = child_options(c, {});
  for (const auto& k : cases) {
    EXPECT_EQ(inherited.permission_checker->check(k.tool, json::Value::object()), k.with_parent) << k.tool;
    EXPECT_EQ(alone.permission_checker->check(k.tool, json::Value::object()), k.without_parent) << k.tool;
  }
  // What the child keeps of its parent besides the checker.
  parent.confirmation_manager = std::make_shared<testing::FakeConfirmation>();
  // Built anew, because the confirmation manager was set on the parent after the earlier options
  // were made.
  auto kept = child_options(c, parent);
  EXPECT_EQ(kept.confirmation_manager, parent.confirmation_manager);
  // Not permissive: the parent's own checker, unchanged.
  c.permissive = false;
  // Pointers are compared: the child gets the very same checker object, not a wrapper or a copy.
  EXPECT_EQ(child_options(c, parent).permission_checker, parent.permission_checker);
  // With neither a parent nor the permissive flag no checker is made up, and the field stays null.
  EXPECT_EQ(child_options(c, {}).permission_checker, nullptr);
}

}  // namespace
}  // namespace qavo::orchestrator
