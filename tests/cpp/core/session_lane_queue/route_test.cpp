// The queue in its places: a tool call's command cancelled with its shell,
// a run's tool call routed through a session's queue, the session's queue
// operations, and the side question's queue sections.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "agent/tool_command.hpp"
#include "api/agent.hpp"
#include "api/session_queue.hpp"
#include "api/side_question.hpp"
#include "cpp/platform/process/process_test_support.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/race.hpp"
#include "queue_fixture.hpp"
#include "support/fake_llm_client.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin/register.hpp"

namespace qavo::testing {
namespace {

using namespace std::chrono_literals;
using Event = protocol::AgentEvent;
using proc::test_support::eventually;
using session_lane_queue::SessionLane;
using session_lane_queue::SessionQueueConfig;
using session_lane_queue::TaskHandlerMode;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gone, or a zombie that nobody reaped (killed all the same).
bool process_gone(const std::string& pid) {
  const std::string stat = read_text("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// A shell call may have done its work when its attempt fails: it runs once,
// whatever the lane's retry policy (three retries by default).
TEST(QueuedToolCalls, AShellPastTheLaneTimeoutIsKilledWithItsGroupAndNeverRunAgain) {
  TempDir dir;
  SessionQueueConfig settings;
  settings.default_timeout_ms = 400;
  auto built = build_queue(settings);
  auto executor = tools::make_tool_executor(dir.path().string());
  // The shell notes itself and a sleeper it waits for; only the lane's time-out ends it.
  const std::string script = "echo $$ >> pids; sleep 30 & echo $! >> pids; wait";
  auto command = std::make_unique<agent::ToolCommand>("bash", json::Value{{"command", script}}, executor,
                                                      tools::ToolContext(dir.path()), nullptr);
  const auto outcome = outcome_of(rt::block_on(built.queue->submit_by_tool("bash", std::move(command))));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Command timed out after 400ms");

  std::istringstream pids(read_text(dir.path() / "pids"));
  std::vector<std::string> seen{std::istream_iterator<std::string>(pids), {}};
  EXPECT_EQ(seen.size(), 2u) << read_text(dir.path() / "pids");  // one attempt: a shell and its sleeper
  // The group was sent SIGKILL; a loaded machine may take a moment to end it.
  for (const auto& pid : seen) EXPECT_TRUE(eventually([&pid] { return process_gone(pid); })) << pid;
}

// A session over the scripted model, with the queue settings given.
struct QueuedSession {
  TempDir dir;
  std::shared_ptr<FakeLlmClient> client = std::make_shared<FakeLlmClient>();
  std::shared_ptr<api::AgentSession> session;

  explicit QueuedSession(std::optional<SessionQueueConfig> queue) {
    auto agent = std::make_shared<api::Agent>(client, CodeConfig{}, agent::AgentConfig{});
    api::SessionOptions options = api::SessionOptions{}.with_permissive_policy();
    if (queue) options = std::move(options).with_queue_config(*queue);
    session = *agent->session(dir.path().string(), std::move(options));
  }
  // The run's one bash call, then its final text.
  void script_bash(const std::string& command) {
    client->push(reply_step(tool_reply({{"c1", "bash", json::Value{{"command", command}}}})));
    client->push(reply_step(text_reply("done")));
  }
  // What the model was shown in the second call.
  std::string second_request() const { return json::dump(json::Ordered(client->requests().at(1).messages)); }
};

SessionQueueConfig execute_handled(TaskHandlerMode mode, std::uint64_t timeout_ms) {
  SessionQueueConfig q;
  q.lane_handlers[SessionLane::Execute] = {mode, timeout_ms};
  return q;
}

TEST(QueuedToolCalls, ARunsToolCallGoesThroughTheSessionsQueue) {
  QueuedSession s(execute_handled(TaskHandlerMode::Hybrid, 60000));
  ASSERT_TRUE(s.session->queue().lane_queue());
  const auto events = s.session->queue().lane_queue()->subscribe();
  s.script_bash("echo routed");
  auto result = rt::block_on(s.session->send("go"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "done");
  EXPECT_NE(s.second_request().find("routed"), std::string::npos);

  // The hybrid lane announced the call and its success.
  std::optional<Event> e;
  std::optional<Event::ExternalTaskPending> pending;
  std::optional<Event::ExternalTaskCompleted> completed;
  while (!completed && (e = next_event(events, 5s))) {
    if (auto* p = std::get_if<Event::ExternalTaskPending>(&e->kind)) pending = *p;
    if (auto* c = std::get_if<Event::ExternalTaskCompleted>(&e->kind)) completed = *c;
  }
  ASSERT_TRUE(pending && completed);
  EXPECT_EQ(pending->command_type, "bash");
  EXPECT_EQ(pending->lane, SessionLane::Execute);
  EXPECT_EQ(pending->payload, (json::Value{{"command", "echo routed"}}));
  EXPECT_NE(pending->session_id, s.session->session_id);  // the queue has an id of its own
  EXPECT_TRUE(pending->task_id.starts_with(pending->session_id + "-"));
  EXPECT_TRUE(completed->success);
}

TEST(QueuedToolCalls, ACallTheHostNeverAnsweredIsNotRunDirectlyAfterwards) {
  QueuedSession s(execute_handled(TaskHandlerMode::External, 30));
  s.script_bash("echo ran > marker");
  auto result = rt::block_on(s.session->send("go"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_NE(s.second_request().find("Command timed out after 30ms"), std::string::npos) << s.second_request();
  EXPECT_FALSE(std::filesystem::exists(s.dir.path() / "marker"));
}

// A cancelled run stops waiting for its queued call, which the queue goes on
// running: closing the session ends the run and kills that call's shell too.
TEST(QueuedToolCalls, ClosingTheSessionKillsAQueuedCallsShell) {
  QueuedSession s(SessionQueueConfig{});
  ASSERT_TRUE(s.session->queue().lane_queue());
  s.script_bash("echo $$ >> pids; sleep 300 & echo $! >> pids; wait");
  auto stream = s.session->stream("go");
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    std::istringstream pids(read_text(s.dir.path() / "pids"));
    seen.assign(std::istream_iterator<std::string>(pids), {});
    return seen.size() == 2;
  }));
  s.session->close();
  for (const auto& pid : seen) EXPECT_TRUE(eventually([&pid] { return process_gone(pid); })) << pid;
  auto ended = rt::block_on(rt::timeout(std::chrono::seconds(10), stream.done.join()));
  EXPECT_TRUE(ended) << "the run ends once cancelled";
}

TEST(SessionQueueOperations, WithoutAQueueReadsAreEmptyAndSubmissionsFail) {
  QueuedSession s(std::nullopt);
  ASSERT_FALSE(s.session->queue().lane_queue());
  auto attempts = std::make_shared<Attempts>();
  auto submitted = rt::block_on(s.session->queue().submit(SessionLane::Query, command(1, 0, attempts)));
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().to_string(), "No queue configured on this session");
  std::vector<std::unique_ptr<session_lane_queue::SessionCommand>> batch;
  batch.push_back(command(2, 0, attempts));
  auto batched = rt::block_on(s.session->queue().submit_batch(SessionLane::Query, std::move(batch)));
  ASSERT_FALSE(batched);
  EXPECT_EQ(batched.error().to_string(), "No queue configured on this session");
  EXPECT_EQ(attempts->count, 0);

  EXPECT_EQ(rt::block_on(s.session->queue().stats()), session_lane_queue::SessionQueueStats{});
  EXPECT_FALSE(rt::block_on(s.session->queue().metrics()));
  EXPECT_TRUE(rt::block_on(s.session->queue().dead_letters()).empty());
  EXPECT_TRUE(rt::block_on(s.session->queue().pending_external_tasks()).empty());
  rt::block_on(s.session->queue().set_lane_handler(SessionLane::Query, {TaskHandlerMode::External, 1}));
  EXPECT_FALSE(rt::block_on(s.session->queue().complete_external_task("x-1", {true, 1, {}})));
}

TEST(SessionQueueOperations, ASessionWhoseQueueCannotBeBuiltGoesOnWithout) {
  // Storage under a regular file.
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "x";
  SessionQueueConfig broken;
  broken.storage_path = dir.path() / "plain" / "queue";
  EXPECT_FALSE(QueuedSession(broken).session->queue().lane_queue());
}

TEST(SessionQueueOperations, ASessionOpenedOnAWorkerHasItsQueueToo) {
  // Opened from a coroutine: the queue is made on the blocking pool.
  TempDir dir;
  auto agent =
      std::make_shared<api::Agent>(std::make_shared<FakeLlmClient>(), CodeConfig{}, agent::AgentConfig{});
  auto on_worker = [](std::shared_ptr<api::Agent> a, std::string ws) -> rt::Task<bool> {
    auto s = co_await a->session_async(std::move(ws), api::SessionOptions{}.with_queue_config({}));
    co_return s && (*s)->queue().lane_queue() != nullptr;
  };
  EXPECT_TRUE(rt::block_on(on_worker(agent, dir.path().string())));
}

TEST(SessionQueueOperations, TheSessionForwardsToItsQueue) {
  QueuedSession s(SessionQueueConfig{});
  ASSERT_TRUE(s.session->queue().lane_queue());
  EXPECT_EQ(rt::block_on(s.session->queue().stats()).lanes.size(), 4u);
  auto rx = rt::block_on(s.session->queue().submit(SessionLane::Query, command("v")));
  ASSERT_TRUE(rx);
  EXPECT_EQ(outcome_of(std::move(*rx)), json::Value("v"));
  EXPECT_TRUE(rt::block_on(s.session->queue().submit_batch(SessionLane::Query, {}))->empty());

  rt::block_on(s.session->queue().set_lane_handler(SessionLane::Query, {TaskHandlerMode::External, 60000}));
  const auto events = s.session->queue().lane_queue()->subscribe();
  auto waiting = rt::block_on(s.session->queue().submit(SessionLane::Query, command("unused")));
  ASSERT_TRUE(next_event(events));
  const auto tasks = rt::block_on(s.session->queue().pending_external_tasks());
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(rt::block_on(s.session->queue().complete_external_task(tasks[0].task_id, {true, "host", {}})));
  EXPECT_EQ(outcome_of(std::move(*waiting)), json::Value("host"));
}

TEST(SideQuestionContext, ALiveQueueGivesItsSections) {
  auto built = build_queue(execute_handled(TaskHandlerMode::External, 60000));
  api::BtwLiveState idle{.lane_queue = built.queue};
  EXPECT_EQ(rt::block_on(api::build_btw_runtime_context(idle)), "");  // nothing active, pending or waiting

  const auto events = built.queue->subscribe();
  auto first = rt::block_on(built.queue->submit(
      SessionLane::Execute, std::make_unique<ScriptedSessionCommand>(1, 0, nullptr, "probe", json::Value())));
  auto second = rt::block_on(built.queue->submit(
      SessionLane::Execute,
      std::make_unique<ScriptedSessionCommand>(1, 0, nullptr, "edit", json::Value{{"p", 1}})));
  ASSERT_TRUE(next_event(events));
  ASSERT_TRUE(next_event(events));
  const std::string context = rt::block_on(api::build_btw_runtime_context(idle));
  EXPECT_TRUE(
      context.starts_with("[session queue]\nactive=2, pending=0, external_pending=2\n"
                          "- Execute: active=2, pending=0, handler=External\n\n"
                          "[pending external tasks]\n- edit Execute remaining="))
      << context;
  EXPECT_NE(context.find("ms {\"p\":1}\n- probe Execute remaining="), std::string::npos) << context;
  EXPECT_TRUE(context.ends_with("ms")) << context;  // a null payload leaves no trailing space
  for (const char* id : {"s-1", "s-2"})
    EXPECT_TRUE(rt::block_on(built.queue->complete_external_task(id, {true, 1, {}})));
  (void)outcome_of(std::move(first));
  (void)outcome_of(std::move(second));
}

}  // namespace
}  // namespace qavo::testing
