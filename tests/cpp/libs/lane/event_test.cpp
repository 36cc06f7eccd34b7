// Lane events on the broadcast (late and lagging subscribers) and the error
// texts that reach users.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "lane_test_support.hpp"
#include "libs/lane/error.hpp"
#include "libs/lane/event.hpp"

namespace qavo::lane {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The number under "n" identifies the event, so a test can tell which ones arrived and which were
// lost.
LaneEvent numbered(int i) { return LaneEvent::with_map("e", {{"n", json::Value(i)}}); }

TEST(EventEmitter, WithoutSubscribersAndForLateSubscribers) {
  EventEmitter emitter(4);
  emitter.emit(numbered(0));  // nobody listens: dropped, no failure
  auto rx = emitter.subscribe();
  EXPECT_TRUE(fixture::drain(rx).empty());  // the earlier event is not replayed
  emitter.emit(numbered(1));
  auto got = fixture::drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].get("n"), 1);
  // A capacity of zero is refused in the constructor, before anything can subscribe.
  EXPECT_THROW(EventEmitter(0), std::invalid_argument);
}

TEST(EventEmitter, LaggingSubscriberLosesTheOldestAndIsToldHowMany) {
  // A capacity of 100 keeps 128 events: the 129th pushes out the first.
  EventEmitter emitter(100);
  // Subscribing has to come before the loop, since a subscriber starts at the next event emitted.
  // Events 0 to 128 then arrive unread, one more than is kept, and event 0 is lost.
  auto rx = emitter.subscribe();
  for (int i = 0; i < 129; ++i) emitter.emit(numbered(i));

  // The loss is reported once, in place of an event. After that the subscriber goes on from the
  // oldest event still kept, so the drain below yields 1 to 128.
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  ASSERT_TRUE(std::holds_alternative<rt::Lagged>(first.error()));
  EXPECT_EQ(std::get<rt::Lagged>(first.error()).missed, 1u);
  auto rest = fixture::drain(rx);
  ASSERT_EQ(rest.size(), 128u);
  EXPECT_EQ(*rest.front().get("n"), 1);
  EXPECT_EQ(*rest.back().get("n"), 128);

  // Two subscribers each get their own copy.
  auto a = emitter.subscribe();
  // Both subscribe after the 129 events and before the next one, so a count of 1 shows that the
  // backlog is not replayed and that draining a takes nothing from b.
  auto b = emitter.subscribe();
  emitter.emit(numbered(7));
  EXPECT_EQ(fixture::drain(a).size(), 1u);
  EXPECT_EQ(fixture::drain(b).size(), 1u);
}

// The message form inserts the text as it is, while the debug form quotes it and escapes inner
// quotes. Timeouts are given in milliseconds but shown in the short duration form in both, so
// 60'000 becomes 60s and 1500 becomes 1.5s.
TEST(LaneError, DisplayAndDebugTexts) {
  struct Case {
    LaneError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {LaneError::lane_not_found("Query"), "Lane not found: Query", "LaneNotFound(\"Query\")"},
      {LaneError::queue_error("full"), "Queue error: full", "QueueError(\"full\")"},
      {LaneError::config_error("bad"), "Configuration error: bad", "ConfigError(\"bad\")"},
      {LaneError::command_error("x \"y\""), "Command execution error: x \"y\"",
       "CommandError(\"x \\\"y\\\"\")"},
      {LaneError::timeout(milliseconds(60'000)), "Command timed out after 60s", "Timeout(60s)"},
      {LaneError::timeout(milliseconds(1500)), "Command timed out after 1.5s", "Timeout(1.5s)"},
      {LaneError::shutdown_in_progress(), "Queue is shutting down, not accepting new commands",
       "ShutdownInProgress"},
      {LaneError::other("plain"), "plain", "Other(\"plain\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(LaneError, ShortDurationForm) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // The unit is the largest that leaves a whole part of at least 1, and the fraction loses its
  // trailing zeros: 2'050'000 ns is 2.05ms, and 250 ms stays in ms instead of becoming 0.25s. No
  // digits are rounded away, so a single nanosecond past a second shows all nine decimals. Zero
  // falls to the smallest unit, 0ns.
  const Case cases[] = {
      {seconds(60), "60s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {milliseconds(100), "100ms"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(2'050'000), "2.05ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

}  // namespace
}  // namespace qavo::lane
