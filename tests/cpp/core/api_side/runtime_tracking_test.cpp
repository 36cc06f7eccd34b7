/*
 * Checks how agent events change the table of running tool calls. Events go through
 * apply_runtime_event, which adds a call on a tool start and drops it on an ending event, and each
 * check then compares a copy of the table with the expected entries. A manual clock supplies the
 * start times, so they can be compared exactly. Calls also carry the run they belong to, which
 * keeps overlapping runs from ending each other's calls.
 */
#include "api/runtime_tracking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "protocol/agent_event.hpp"

namespace qavo::api {
namespace {

using Event = protocol::AgentEvent;
using std::chrono::milliseconds;

struct TrackingTest : ::testing::Test {
  std::shared_ptr<ids::ManualClock> clock = std::make_shared<ids::ManualClock>();
  // Declared after the clock because it is initialised from it; members are built in declaration
  // order.
  RuntimeTracking tracking{clock};

  void apply(const Event& e) { rt::block_on(apply_runtime_event(tracking, e)); }
  ActiveToolCalls calls() {
    // The table is copied out while the read access is held, so checks work on a snapshot that
    // later events don't change. Passing tracking by reference is sound because block_on waits for
    // the coroutine to finish.
    return rt::block_on([](const RuntimeTracking& t) -> rt::Task<ActiveToolCalls> {
      co_return *co_await t.calls().read();
    }(tracking));
  }
  std::uint64_t start_ms() const { return ids::unix_millis(clock->now()); }
};

TEST_F(TrackingTest, StartRecordsNameAndClockTime) {
  const auto t0 = start_ms();
  apply(Event::ToolStart{"call-1", "bash"});
  clock->advance(milliseconds(250));
  apply(Event::ToolStart{"call-2", "read"});
  // The second call starts 250 ms after the first on the manual clock, hence t0 + 250; the first
  // keeps its own time.
  EXPECT_EQ(calls(), (ActiveToolCalls{{"call-1", {"bash", t0}}, {"call-2", {"read", t0 + 250}}}));
  EXPECT_EQ(tracking.now_ms(), t0 + 250);
}

TEST_F(TrackingTest, SecondStartOfOneIdReplacesNameAndTime) {
  apply(Event::ToolStart{"call-1", "bash"});
  clock->advance(milliseconds(40));
  apply(Event::ToolStart{"call-1", "grep"});
  // start_ms() is read after the advance of 40 ms, so an entry that kept its first start time
  // would not match.
  EXPECT_EQ(calls(), (ActiveToolCalls{{"call-1", {"grep", start_ms()}}}));
}

// Every event that ends a call's tracking, next to one that must not.
TEST_F(TrackingTest, EachEndingEventForgetsOnlyItsCall) {
  struct Case {
    const char* name;
    Event event;
    // Serves two checks: whether call-1 is gone afterwards, and whether changes_runtime_tracking
    // reports the event as relevant.
    bool ends;
  };
  // A request for confirmation ends tracking too, so a call waiting for an answer no longer counts
  // as active.
  const std::vector<Case> cases = {
      {"tool_end", Event::ToolEnd{"call-1", "bash", "out", 0, std::nullopt}, true},
      {"confirmation_required", Event::ConfirmationRequired{"call-1", "bash", json::Value::object(), 5000},
       true},
      {"confirmation_received", Event::ConfirmationReceived{"call-1", true, std::nullopt}, true},
      {"confirmation_timeout", Event::ConfirmationTimeout{"call-1", "rejected"}, true},
      {"permission_denied", Event::PermissionDenied{"call-1", "bash", json::Value::object(), "no"}, true},
      {"tool_output_delta", Event::ToolOutputDelta{"call-1", "bash", "line"}, false},
      {"text_delta", Event::TextDelta{"call-1"}, false},
      {"turn_end", Event::TurnEnd{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tracking object, so what the previous case left behind, call-2 at least,
    // has to go first.
    rt::block_on(clear_runtime_tracking(tracking));
    apply(Event::ToolStart{"call-1", "bash"});
    apply(Event::ToolStart{"call-2", "read"});
    apply(c.event);
    const auto now = calls();
    EXPECT_EQ(now.contains("call-1"), !c.ends);
    EXPECT_TRUE(now.contains("call-2"));
    // The session's books skip the events said to change nothing.
    EXPECT_EQ(changes_runtime_tracking(c.event), c.ends);
  }
  // A start changes the table without ending a call, so it does not fit the cases above and is
  // checked on its own.
  EXPECT_TRUE(changes_runtime_tracking(Event::ToolStart{"call-1", "bash"}));
}

TEST_F(TrackingTest, EndOfUnknownIdAndClearOfEverything) {
  // An end without a matching start is ignored and leaves no entry.
  apply(Event::ToolEnd{"never-started", "bash", "", 0, std::nullopt});
  EXPECT_TRUE(calls().empty());
  apply(Event::ToolStart{"a", "bash"});
  apply(Event::ToolStart{"b", "read"});
  rt::block_on(clear_runtime_tracking(tracking));
  EXPECT_TRUE(calls().empty());
}

// Overlapping runs on one tracking: an ending event or a run's end touches
// only the calls of the run it belongs to.
TEST_F(TrackingTest, RunsForgetOnlyTheirOwnCalls) {
  const auto one = tracking.next_run();
  const auto two = tracking.next_run();
  ASSERT_NE(one, two);
  rt::block_on(apply_runtime_event(tracking, Event::ToolStart{"a", "bash"}, one));
  rt::block_on(apply_runtime_event(tracking, Event::ToolStart{"b", "read"}, two));
  rt::block_on(apply_runtime_event(tracking, Event::ToolStart{"c", "grep"}, two));
  // Call "a" was started by run one, so an end reported under run two must leave it in place.
  rt::block_on(apply_runtime_event(tracking, Event::ToolEnd{"a", "bash", "", 0, std::nullopt}, two));
  EXPECT_TRUE(calls().contains("a"));
  rt::block_on(end_run_tracking(tracking, two));
  // Ending run two dropped "b" and "c" together; the remaining entry also shows that a call stores
  // its run as third field.
  EXPECT_EQ(calls(), (ActiveToolCalls{{"a", {"bash", start_ms(), one}}}));
  rt::block_on(apply_runtime_event(tracking, Event::ToolEnd{"a", "bash", "", 0, std::nullopt}, one));
  EXPECT_TRUE(calls().empty());
}

TEST_F(TrackingTest, ClockBeforeEpochStartsAtZero) {
  // Five seconds before the epoch would be -5000 ms, which an unsigned count cannot hold; the
  // start is clamped to 0 instead of wrapping to a huge number.
  clock->set_now(ids::SysTime{} - std::chrono::seconds(5));
  apply(Event::ToolStart{"call-1", "bash"});
  EXPECT_EQ(calls().at("call-1").started_at_ms, 0u);
}

}  // namespace
}  // namespace qavo::api
