/*
 * Covers reading and writing SessionQueueConfig as JSON. Two tables give accepted texts with their
 * records and rejected texts with their messages, and a last test writes records and reads them
 * back. The concurrency limits filled in for missing keys while reading differ from those of a
 * default-constructed record, so the reading tests start from read_defaults() while the writing
 * test starts from the plain struct.
 */
#include "session_lane_queue/queue_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace qavo::session_lane_queue {
namespace {

// Limits a record gets when the JSON leaves them out: 4, 12, 4 and 2. A default-constructed record
// has 2, 4, 2 and 1 instead, as the written text in the last test shows, so the two must not be
// swapped in an expectation.
SessionQueueConfig read_defaults() {
  SessionQueueConfig c;
  c.control_max_concurrency = 4;
  c.query_max_concurrency = 12;
  c.execute_max_concurrency = 4;
  c.generate_max_concurrency = 2;
  return c;
}

TEST(SessionQueueConfig, ReadsWithTheReadDefaults) {
  // Starts from the read defaults, not from SessionQueueConfig{}, because untouched limits in the
  // expected record must match what reading fills in.
  const auto with = [](auto change) {
    SessionQueueConfig c = read_defaults();
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    const char* json;
    SessionQueueConfig want;
  };
  // In the last row enable_dlq is true yet the record stays at its defaults, because that spelling
  // is an unknown key; enableDlq is the one that is read. Unknown keys may hold arrays or objects
  // as well as plain values.
  const std::vector<Case> cases = {
      {"empty object", "{}", read_defaults()},
      {"limits", R"({"controlMaxConcurrency": 1, "generateMaxConcurrency": 0})", with([](auto& c) {
         // A limit of 0 is accepted as given, and the two limits not named stay at 12 and 4.
         c.control_max_concurrency = 1;
         c.generate_max_concurrency = 0;
       })},
      {"null optionals are absent", R"({"dlqMaxSize": null, "storagePath": null, "retryPolicy": null})",
       read_defaults()},
      {"handler mode as a single-key object",
       R"({"laneHandlers": {"Query": {"mode": {"Hybrid": null}, "timeout_ms": 10}}})", with([](auto& c) {
         // The mode may be an object whose one key is the variant name with a null value; it reads
         // the same as the plain string form.
         c.lane_handlers[SessionLane::Query] = {TaskHandlerMode::Hybrid, 10};
       })},
      {"retry policy with only a strategy", R"({"retryPolicy": {"strategy": "fixed"}})", with([](auto& c) {
         // Only the strategy is required. The retry count and initial delay fall back to 3 and
         // 100, and the fixed delay stays absent.
         c.retry_policy = RetryPolicyConfig{"fixed", 3, 100, std::nullopt};
       })},
      {"rate limit and boost",
       R"({"rateLimit": {"limitType": "t"}, "priorityBoost": {"strategy": "s", "deadlineMs": 5}})",
       with([](auto& c) {
         // The limit type alone is enough for a rate limit; its second field is optional and stays
         // absent.
         c.rate_limit = RateLimitConfig{"t", std::nullopt};
         c.priority_boost = PriorityBoostConfig{"s", 5};
       })},
      {"lane timeouts", R"({"laneTimeouts": {"Generate": 7, "Control": 1}})", with([](auto& c) {
         c.lane_timeouts = {{SessionLane::Generate, 7}, {SessionLane::Control, 1}};
       })},
      {"unknown keys of any kind are skipped", R"({"extra": [1, 2], "other": {"a": 1}, "enable_dlq": true})",
       read_defaults()},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<SessionQueueConfig>(c.json);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SessionQueueConfig, ReadingFaultsFailTheWholeRecord) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Handler entries spell their key timeout_ms, unlike the camelCase keys around them, so
  // timeoutMs is skipped as unknown and the field is reported missing. Lane and mode names are
  // case-sensitive, and the message lists the accepted ones. A fault deep inside a nested record
  // fails the whole read.
  const Case cases[] = {
      {R"({"controlMaxConcurrency": null})", "invalid type: null, expected u64"},
      {R"({"queryMaxConcurrency": -2})", "invalid value: integer `-2`, expected u64"},
      {R"({"enableDlq": true, "enableDlq": false})", "duplicate field `enableDlq`"},
      {R"({"laneHandlers": {"Query": {"mode": "External"}}})", "missing field `timeout_ms`"},
      {R"({"laneHandlers": {"Query": {"mode": "External", "timeoutMs": 5}}})", "missing field `timeout_ms`"},
      {R"({"laneHandlers": {"Query": {"timeout_ms": 5}}})", "missing field `mode`"},
      {R"({"laneHandlers": {"control": {"mode": "Internal", "timeout_ms": 5}}})",
       "unknown variant `control`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
      {R"({"laneHandlers": {"Query": {"mode": "external", "timeout_ms": 5}}})",
       "unknown variant `external`, expected one of `Internal`, `External`, `Hybrid`"},
      {R"({"laneHandlers": {"Query": 3}})", "invalid type: integer `3`, expected struct LaneHandlerConfig"},
      {R"({"retryPolicy": {"maxRetries": 1}})", "missing field `strategy`"},
      {R"({"retryPolicy": {"strategy": "s", "maxRetries": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"rateLimit": {}})", "missing field `limitType`"},
      {R"({"priorityBoost": "x"})", "invalid type: string \"x\", expected struct PriorityBoostConfig"},
      {R"({"retryPolicy": true})", "invalid type: boolean `true`, expected struct RetryPolicyConfig"},
      {R"({"rateLimit": 1})", "invalid type: integer `1`, expected struct RateLimitConfig"},
      {R"({"laneTimeouts": {"Execute": "1"}})", "invalid type: string \"1\", expected u64"},
      {"5", "invalid type: integer `5`, expected struct SessionQueueConfig"},
  };
  for (const Case& c : cases) {
    auto got = json::from_text<SessionQueueConfig>(c.json);
    // Stops before error() is touched, since asking for the error of a successful read is not
    // valid.
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.message) << c.json;
  }
}

TEST(SessionQueueConfig, WritesAllSixteenKeysAndReadsThemBack) {
  // All keys are written, including the empty maps and the absent optionals as null. Reading the
  // text back therefore finds each limit in it, and gets 2, 4, 2 and 1 rather than the read
  // defaults.
  const SessionQueueConfig def;
  EXPECT_EQ(
      json::dump(def),
      R"({"controlMaxConcurrency":2,"queryMaxConcurrency":4,"executeMaxConcurrency":2,)"
      R"("generateMaxConcurrency":1,"laneHandlers":{},"enableDlq":false,"dlqMaxSize":null,)"
      R"("enableMetrics":false,"enableAlerts":false,"defaultTimeoutMs":null,"storagePath":null,)"
      R"("retryPolicy":null,"rateLimit":null,"priorityBoost":null,"pressureThreshold":null,"laneTimeouts":{}})");
  EXPECT_EQ(json::from_text<SessionQueueConfig>(json::dump(def)).value(), def);

  // Fills one entry of several nested kinds, so that the round trip also covers maps keyed by
  // lane, an optional string and a nested record with an absent field.
  SessionQueueConfig full = def;
  full.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, 9};
  full.storage_path = "/tmp/q";
  full.retry_policy = RetryPolicyConfig{"exp", 1, 2, std::nullopt};
  full.lane_timeouts[SessionLane::Query] = 3;
  const std::string text = json::dump(full);
  // Fragments are searched for instead of comparing the whole text, so each check covers one
  // nested value. The key order inside a fragment still matters.
  EXPECT_NE(text.find(R"("laneHandlers":{"Execute":{"mode":"External","timeout_ms":9}})"), std::string::npos);
  EXPECT_NE(text.find(R"("storagePath":"/tmp/q")"), std::string::npos);
  EXPECT_NE(
      text.find(R"("retryPolicy":{"strategy":"exp","maxRetries":1,"initialDelayMs":2,"fixedDelayMs":null})"),
      std::string::npos);
  EXPECT_NE(text.find(R"("laneTimeouts":{"Query":3})"), std::string::npos);
  EXPECT_EQ(json::from_text<SessionQueueConfig>(text).value(), full);
}

}  // namespace
}  // namespace qavo::session_lane_queue
