// The session queue's lanes, command ids, statistics, handler settings and
// lifetime, on the real lane library.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "platform/json/read.hpp"
#include "queue_fixture.hpp"
#include "session_lane_queue/lane_layout.hpp"
#include "support/temp_dir.hpp"

namespace qavo::testing {
namespace {

using namespace std::chrono_literals;
using session_lane_queue::LaneHandlerConfig;
using session_lane_queue::SessionLane;
using session_lane_queue::SessionQueueConfig;
using session_lane_queue::TaskHandlerMode;

TEST(SessionLanes, FixedIdsPrioritiesAndRetriesWithTheSettingsLimits) {
  SessionQueueConfig settings;  // 2, 4, 2, 1
  // Settings that the lanes ignore change nothing.
  settings.retry_policy = session_lane_queue::RetryPolicyConfig{"fixed", 10, 5, 7};
  settings.pressure_threshold = 3;
  settings.lane_timeouts = {{SessionLane::Query, 9}};
  // Found through the namespace of its argument, which is why no using declaration names it.
  const auto lanes = session_lanes(settings);
  struct Want {
    SessionLane lane;
    const char* id;
    int priority;
    std::uint32_t limit;
    bool generate;
  };
  // Listed in the order session_lanes() must return them, as the loop compares by index. Two ids
  // differ from their lane's name: Execute is "skill" and Generate is "prompt". Priority 3 is not
  // used by these lanes.
  const std::vector<Want> want = {{SessionLane::Control, "control", 1, 2, false},
                                  {SessionLane::Query, "query", 2, 4, false},
                                  {SessionLane::Execute, "skill", 4, 2, false},
                                  {SessionLane::Generate, "prompt", 5, 1, true}};
  ASSERT_EQ(lanes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    const auto& c = lanes[i].config;
    EXPECT_EQ(lanes[i].lane, want[i].lane);
    EXPECT_EQ(lanes[i].id, want[i].id);
    EXPECT_EQ(lanes[i].priority, want[i].priority);
    EXPECT_EQ(c.min_concurrency, 1u);
    EXPECT_EQ(c.max_concurrency, want[i].limit);
    // Neither the 9 ms given for Query nor the pressure threshold of 3 may show up in a lane.
    EXPECT_FALSE(c.timeout);
    EXPECT_FALSE(c.pressure_threshold);
    EXPECT_EQ(c.retry_policy.max_retries, 3u);
    // The delay starts at 100 ms and doubles with each retry, whatever the retry policy in the
    // settings says.
    EXPECT_EQ(c.retry_policy.delay_for_attempt(1), 100ms);
    EXPECT_EQ(c.retry_policy.delay_for_attempt(2), 200ms);
    EXPECT_EQ(c.retry_policy.delay_for_attempt(3), 400ms);
    // Only Generate has a rate limit and a priority boost; the other three must have neither.
    EXPECT_EQ(c.rate_limit.has_value(), want[i].generate);
    EXPECT_EQ(c.priority_boost.has_value(), want[i].generate);
    EXPECT_EQ(session_lane_queue::lane_of_id(want[i].id), want[i].lane);
    EXPECT_EQ(session_lane_queue::lane_id(want[i].lane), want[i].id);
  }
  // Index 3 is Generate, as the loop above has checked.
  const auto& generate = lanes[3].config;
  EXPECT_EQ(generate.rate_limit->max_operations, 60u);
  EXPECT_EQ(generate.rate_limit->window, 60s);
  EXPECT_EQ(generate.priority_boost->deadline, 300s);
  // The lookup goes by id, and the id of Execute is "skill", so its lower-case name finds nothing.
  EXPECT_FALSE(session_lane_queue::lane_of_id("execute"));
}

TEST(SessionLanes, TheDefaultTimeoutBoundsEveryLane) {
  SessionQueueConfig settings;
  settings.default_timeout_ms = 1500;
  for (const auto& lane : session_lanes(settings)) EXPECT_EQ(lane.config.timeout, 1500ms) << lane.id;
  settings.default_timeout_ms = UINT64_MAX;  // beyond a duration: no limit
  for (const auto& lane : session_lanes(settings)) EXPECT_FALSE(lane.config.timeout) << lane.id;
}

TEST(SessionQueue, AnIdleQueueReportsItsLanesAndHandlers) {
  SessionQueueConfig settings;
  // Set through the settings, so the handler is in place from construction without a call to
  // set_lane_handler().
  settings.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 5000};
  auto built = build_queue(settings);
  const auto stats = rt::block_on(built.queue->stats());
  EXPECT_EQ(stats.total_pending, 0u);
  EXPECT_EQ(stats.total_active, 0u);
  EXPECT_EQ(stats.external_pending, 0u);
  ASSERT_EQ(stats.lanes.size(), 4u);
  // The statistics are keyed by lane names such as "Query", not by lane ids such as "query".
  EXPECT_EQ(stats.lanes.at("Control").max_concurrency, 2u);
  EXPECT_EQ(stats.lanes.at("Query").max_concurrency, 4u);
  EXPECT_EQ(stats.lanes.at("Execute").max_concurrency, 2u);
  EXPECT_EQ(stats.lanes.at("Generate").max_concurrency, 1u);
  EXPECT_EQ(stats.lanes.at("Query").handler_mode, TaskHandlerMode::External);
  EXPECT_EQ(stats.lanes.at("Execute").handler_mode, TaskHandlerMode::Internal);
  EXPECT_EQ(json::dump(json::Ordered(stats.lanes.at("Query"))),
            R"({"lane":"Query","pending":0,"active":0,"max_concurrency":4,"handler_mode":"External"})");

  EXPECT_EQ(rt::block_on(built.queue->get_lane_handler(SessionLane::Query)),
            (LaneHandlerConfig{TaskHandlerMode::External, 5000}));
  // A lane with no entry in the settings reports the default handler.
  EXPECT_EQ(rt::block_on(built.queue->get_lane_handler(SessionLane::Control)), LaneHandlerConfig{});
  EXPECT_TRUE(rt::block_on(built.queue->dead_letters()).empty());
  // Metrics were not enabled, so there is no snapshot at all instead of one full of zeros.
  EXPECT_FALSE(rt::block_on(built.queue->metrics_snapshot()));
}

TEST(SessionQueue, CommandIdsCountFromOneAcrossSingleAndBatchedSubmissions) {
  // An external lane lists its tasks, so their ids show.
  SessionQueueConfig settings;
  // An external task holds its place in the lane until it is answered. All five must be announced
  // before the first answer, and the default limit of 2 would hold three of them back, leaving the
  // wait below without its events.
  settings.control_max_concurrency = 8;
  settings.lane_handlers[SessionLane::Control] = {TaskHandlerMode::External, 60000};
  auto built = build_queue(settings);
  const auto events = built.queue->subscribe();
  std::vector<session_lane_queue::CommandReceiver> rxs;
  rxs.push_back(rt::block_on(built.queue->submit(SessionLane::Control, command(1))));
  // An empty batch gives no receivers and uses up no number, so the next command is still s-2.
  EXPECT_TRUE(rt::block_on(built.queue->submit_batch(SessionLane::Control, {})).empty());
  rxs.push_back(rt::block_on(built.queue->submit(SessionLane::Control, command(2))));
  std::vector<std::unique_ptr<session_lane_queue::SessionCommand>> batch;
  for (int i = 3; i <= 5; ++i) batch.push_back(command(i));
  for (auto& rx : rt::block_on(built.queue->submit_batch(SessionLane::Control, std::move(batch))))
    rxs.push_back(std::move(rx));

  // Collected in a set because the commands may run side by side, so the order of their
  // announcements is not checked.
  std::set<std::string> announced;
  for (int i = 0; i < 5; ++i) {
    auto event = next_event(events);
    ASSERT_TRUE(event);
    announced.insert(std::get<protocol::AgentEvent::ExternalTaskPending>(event->kind).task_id);
  }
  EXPECT_EQ(announced, (std::set<std::string>{"s-1", "s-2", "s-3", "s-4", "s-5"}));
  // Each answer is its id's number, so the receivers' order shows too.
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(rt::block_on(built.queue->complete_external_task(fmt::format("s-{}", i), {true, i, {}})));
  // Receiver 0 belongs to s-1, whose answer was 1, and so on up to receiver 4 and s-5. A batch
  // that returned its receivers in another order would fail here.
  for (std::size_t i = 0; i < rxs.size(); ++i) EXPECT_EQ(outcome_of(std::move(rxs[i])), json::Value(i + 1));
}

TEST(SessionQueue, CommandsWaitForStartAndKeepTheHandlerOfTheirSubmission) {
  // Left unstarted so that both commands are still waiting when the handler changes between them.
  auto built = build_queue({}, /*start=*/false);
  auto internal_rx = rt::block_on(built.queue->submit(SessionLane::Execute, command("ran here")));
  rt::block_on(built.queue->set_lane_handler(SessionLane::Execute, {TaskHandlerMode::External, 60000}));
  auto external_rx = rt::block_on(built.queue->submit(SessionLane::Execute, command("not run")));
  // Both commands count as pending in their lane, but the external one is not registered as a task
  // until its attempt begins.
  EXPECT_EQ(rt::block_on(built.queue->stats()).total_pending, 2u);
  EXPECT_TRUE(rt::block_on(built.queue->pending_external_tasks()).empty());

  // Subscribed before the start, as the announcement may follow it at once.
  const auto events = built.queue->subscribe();
  rt::block_on(built.queue->start());
  EXPECT_EQ(outcome_of(std::move(internal_rx)), json::Value("ran here"));
  // The internal command announces nothing, so this event is the external one's. Waiting for it
  // makes sure the task is registered before the list is read.
  ASSERT_TRUE(next_event(events));
  const auto pending = rt::block_on(built.queue->pending_external_tasks());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].task_id, "s-2");
  EXPECT_TRUE(rt::block_on(built.queue->complete_external_task("s-2", {true, "host", {}})));
  EXPECT_EQ(outcome_of(std::move(external_rx)), json::Value("host"));
}

TEST(SessionQueue, AReleasedQueueClosesWhatNeverStarted) {
  auto built = build_queue({}, /*start=*/false);
  auto attempts = std::make_shared<Attempts>();
  auto rx = rt::block_on(built.queue->submit(SessionLane::Query, command(1, 0, attempts)));
  // Drops the test's hold on the queue while the command is still waiting in its lane.
  built.queue.reset();
  const auto outcome = outcome_of(std::move(rx));
  ASSERT_FALSE(outcome);
  // This text comes from the queue's side. The fixture's own "test: receiver closed" would mean
  // that the channel ended with no outcome delivered.
  EXPECT_EQ(outcome.error().message, "Channel closed");
  EXPECT_FALSE(outcome.error().started);  // a submitter may still run it itself
  EXPECT_EQ(attempts->count, 0);
}

TEST(SessionQueue, AFailingCommandIsTriedFourTimesThenDeadLettered) {
  SessionQueueConfig settings;
  settings.enable_dlq = true;
  settings.enable_metrics = true;
  auto built = build_queue(settings);
  auto attempts = std::make_shared<Attempts>();
  const auto outcome =
      outcome_of(rt::block_on(built.queue->submit(SessionLane::Execute, command(1, 99, attempts))));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Command execution error: boom");
  EXPECT_TRUE(outcome.error().started);
  // One first attempt and three retries, the same number the dead letter reports below.
  EXPECT_EQ(attempts->count, 4);
  const auto letters = rt::block_on(built.queue->dead_letters());
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].command_type, "probe");
  // Dead letters name the lane by its id, so Execute appears as "skill".
  EXPECT_EQ(letters[0].lane_id, "skill");
  EXPECT_EQ(letters[0].attempts, 4u);
  EXPECT_EQ(letters[0].error, "Command execution error: boom");
  EXPECT_NE(letters[0].command_id, "s-1");  // the library's own id
  EXPECT_TRUE(rt::block_on(built.queue->metrics_snapshot()));

  // A command that recovers within its retries answers with its value.
  EXPECT_EQ(outcome_of(rt::block_on(built.queue->submit(SessionLane::Query, command("late", 2)))),
            json::Value("late"));
}

TEST(SessionQueue, TheLaneTimeoutEndsEveryAttempt) {
  SessionQueueConfig settings;
  // The lane's 20 ms is far shorter than the handler's 60000 ms, so the lane ends each attempt
  // first and the error names 20 ms.
  settings.default_timeout_ms = 20;
  settings.lane_handlers[SessionLane::Control] = {TaskHandlerMode::External, 60000};
  auto built = build_queue(settings);
  const auto outcome = outcome_of(rt::block_on(built.queue->submit(SessionLane::Control, command(1))));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Command timed out after 20ms");
  // The abandoned attempts left no task behind.
  EXPECT_TRUE(rt::block_on(built.queue->pending_external_tasks()).empty());
  // Refused because ending an attempt from the lane's side must also take its task off the host's
  // list. A task left behind would accept this answer with nobody waiting for it.
  EXPECT_FALSE(rt::block_on(built.queue->complete_external_task("s-1", {true, 1, {}})));
}

TEST(SessionQueue, AStorageDirectoryThatCannotBeMadeFailsConstruction) {
  TempDir dir;
  const auto file = dir.path() / "plain";
  // A regular file stands where a parent directory is needed, so the directory "queue" beneath it
  // cannot be made. The temporary stream closes the file at the end of this statement.
  std::ofstream(file) << "x";
  SessionQueueConfig settings;
  settings.storage_path = file / "queue";
  auto [tx, rx] = rt::broadcast<protocol::AgentEvent>(4);
  auto queue = rt::block_on(session_lane_queue::SessionLaneQueue::create("s", settings, tx));
  ASSERT_FALSE(queue);
  EXPECT_TRUE(queue.error().to_string().starts_with("Failed to create storage directory: "))
      << queue.error().to_string();

  // The same settings with a usable parent: the directory is made by create() itself, before any
  // start.
  settings.storage_path = dir.path() / "queue";
  ASSERT_TRUE(rt::block_on(session_lane_queue::SessionLaneQueue::create("s", settings, tx)));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "queue"));
}

// Each restart used to carry the commands of the runs before it on in
// commands.json, where nothing could ever remove them, and dead letters
// never reached dead_letters.json.
TEST(SessionQueue, StorageKeepsDeadLettersAndNoCommandOfAnEarlierRun) {
  TempDir dir;
  // Left by an earlier run: a command it never finished, and a dead letter.
  dir.write("queue/commands.json", R"([{"id": "old", "command_type": "probe", "lane_id": "query",
    "payload": {}, "retry_count": 0, "created_at": "2023-11-14T22:13:20Z"}])");
  dir.write("queue/dead_letters.json", R"([{"command_id": "gone", "command_type": "probe", "lane_id": "skill",
    "error": "Command execution error: earlier", "attempts": 4, "failed_at": "2023-11-14T22:13:20Z"}])");
  SessionQueueConfig settings;
  settings.storage_path = dir.path() / "queue";
  settings.enable_dlq = true;
  // Reads the file anew at each call, so every check sees what is on disk at that moment.
  const auto dead_letters = [&] { return json::from_text<json::Value>(dir.read("queue/dead_letters.json")); };

  // Each run adds one dead letter to the one seeded above. The file holds run + 1 letters when a
  // run opens it and run + 2 at its end: 1 and 2 for run 0, 3 and 4 for run 2.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // Opening drops the earlier run's commands; its dead letters stay.
    auto unstarted = build_queue(settings, /*start=*/false);
    EXPECT_EQ(dir.read("queue/commands.json"), "[]");
    ASSERT_EQ(dead_letters()->size(), static_cast<std::size_t>(run + 1));
    // One command this run leaves unfinished...
    (void)rt::block_on(unstarted.queue->submit(SessionLane::Query, command(1)));
    // The record is written on submission, even though the queue was not started.
    EXPECT_EQ(json::from_text<json::Value>(dir.read("queue/commands.json"))->size(), 1u);
    // Released before the next queue opens the same directory, so the two do not write to its
    // files at once.
    unstarted.queue.reset();

    // ...and one that fails for good: its record goes, its letter is kept.
    auto built = build_queue(settings);
    // The command left unfinished a moment ago was on disk until this queue opened, so the empty
    // list shows that opening dropped it.
    EXPECT_EQ(dir.read("queue/commands.json"), "[]");
    EXPECT_FALSE(outcome_of(rt::block_on(built.queue->submit(SessionLane::Execute, command(1, 99)))));
    // Read straight after the outcome, without a wait: the record must be gone and the letter
    // written by the time the submitter hears of the failure.
    EXPECT_EQ(dir.read("queue/commands.json"), "[]");
    const auto letters = dead_letters();
    ASSERT_EQ(letters->size(), static_cast<std::size_t>(run + 2));
    const json::Value& newest = (*letters)[letters->size() - 1];
    // The queue's own list starts with this run's letter, while the file has the older ones in
    // front, so index 0 there is matched with the last entry here.
    EXPECT_EQ(newest["command_id"], json::Value(rt::block_on(built.queue->dead_letters()).at(0).command_id));
    EXPECT_EQ(newest["lane_id"], json::Value("skill"));
    EXPECT_EQ(newest["attempts"], json::Value(4));
    EXPECT_EQ(newest["error"], json::Value("Command execution error: boom"));
    // New letters go to the end, so the seeded one stays first through all three runs.
    EXPECT_EQ((*letters)[0]["command_id"], json::Value("gone"));
  }
}

}  // namespace
}  // namespace qavo::testing
