#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/ids/clock.hpp"
#include "platform/ids/rfc3339.hpp"

namespace qavo::ids {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

SysTime at(std::int64_t secs, std::int64_t nanos = 0) { return SysTime{seconds(secs) + nanoseconds(nanos)}; }

TEST(Rfc3339, FormatsFixedInstants) {
  struct Case {
    SysTime t;
    const char* z;
    const char* offset;
  };
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {at(1705314600), "2024-01-15T10:30:00Z", "2024-01-15T10:30:00+00:00"},
      {at(1705314600, 123'000'000), "2024-01-15T10:30:00.123Z", "2024-01-15T10:30:00.123+00:00"},
      {at(1705314600, 123'456'000), "2024-01-15T10:30:00.123456Z", "2024-01-15T10:30:00.123456+00:00"},
      {at(1705314600, 123'456'789), "2024-01-15T10:30:00.123456789Z", "2024-01-15T10:30:00.123456789+00:00"},
      // The fewest of 3, 6 or 9 digits that show the value exactly.
      {at(1705314600, 100'000'000), "2024-01-15T10:30:00.100Z", "2024-01-15T10:30:00.100+00:00"},
      {at(1705314600, 1'000), "2024-01-15T10:30:00.000001Z", "2024-01-15T10:30:00.000001+00:00"},
      {at(1705314600, 1), "2024-01-15T10:30:00.000000001Z", "2024-01-15T10:30:00.000000001+00:00"},
      {at(1709251199, 999'999'999), "2024-02-29T23:59:59.999999999Z", "2024-02-29T23:59:59.999999999+00:00"},
      {at(951868800), "2000-03-01T00:00:00Z", "2000-03-01T00:00:00+00:00"},
      // Before the epoch the date and the fraction still count forward.
      {at(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.z);
    EXPECT_EQ(format_rfc3339(c.t, UtcSuffix::Offset), c.offset);
    auto back = parse_rfc3339(c.z);
    ASSERT_TRUE(back.has_value()) << c.z << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.t) << c.z;
    EXPECT_EQ(parse_rfc3339(c.offset), c.t) << c.offset;
  }
}

TEST(Rfc3339, ParsesOffsetsAndVariantsIntoUtc) {
  struct Case {
    const char* text;
    SysTime t;
  };
  const Case cases[] = {
      {"2024-01-15T12:30:00+02:00", at(1705314600)},
      {"2024-01-15T05:00:00-05:30", at(1705314600)},
      {"2024-01-16T00:30:00+14:00", at(1705314600)},  // crosses a day back
      {"2024-01-15t10:30:00z", at(1705314600)},
      {"2024-01-15 10:30:00Z", at(1705314600)},
      {"2024-01-15T10:30:00.5Z", at(1705314600, 500'000'000)},
      {"2024-01-15T10:30:00.1234567891234Z", at(1705314600, 123'456'789)},  // cut after 9 digits
      {"1970-01-01T00:00:00-00:00", at(0)},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().to_string();
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedAndOutOfRangeTexts) {
  const char* bad[] = {
      "",
      "2024-01-15",
      "2024-01-15T10:30Z",
      "2024-1-15T10:30:00Z",
      "2024-01-15T10:30:00",       // no offset
      "2024-01-15T10:30:00+0200",  // offset without colon
      "2024-01-15T10:30:00.Z",     // empty fraction
      "2024-01-15T10:30:00Z ",     // trailing text
      "2024-01-15X10:30:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-01-15T24:00:00Z",
      "2024-01-15T10:60:00Z",
      "2016-12-31T23:59:60Z",  // leap second
      "2024-01-15T10:30:00+24:00",
      "2024-01-15T10:30:00+01:60",
      "9999-12-31T23:59:59Z",  // beyond the clock's range
      "0001-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t.has_value()) << text << " read as " << format_rfc3339(*t);
    EXPECT_NE(t.error().to_string().find("invalid RFC 3339 date-time"), std::string::npos);
  }
}

TEST(Clock, UnixCountsAreWholeUnitsAndZeroBeforeTheEpoch) {
  const auto t = at(1705314600, 987'654'321);
  EXPECT_EQ(unix_seconds(t), 1705314600u);
  EXPECT_EQ(unix_millis(t), 1705314600987u);
  EXPECT_EQ(unix_nanos(t), 1705314600987654321u);
  EXPECT_EQ(unix_seconds(at(-5)), 0u);
  EXPECT_EQ(unix_millis(at(-1, 1)), 0u);
  EXPECT_EQ(whole_millis(std::chrono::milliseconds(1500)), 1500u);
  EXPECT_EQ(whole_millis(nanoseconds(2'999'999)), 2u);
  EXPECT_EQ(whole_millis(nanoseconds(-1)), 0u);
  EXPECT_LT(subsec_nanos(), 1'000'000'000u);
  // The real clock reads after the date this was written.
  EXPECT_GT(unix_seconds(), 1'700'000'000u);
  EXPECT_GE(unix_millis(system_clock()->now()), unix_seconds() * 1000 - 1000);
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(at(1705314600));
  const auto mono = clock.monotonic();
  EXPECT_EQ(clock.now(), at(1705314600));
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(format_rfc3339(clock.now()), "2024-01-15T10:30:01.500Z");
  EXPECT_EQ(clock.monotonic() - mono, std::chrono::milliseconds(1500));
  clock.advance(nanoseconds(-10));  // ignored: time does not run back
  EXPECT_EQ(clock.monotonic() - mono, std::chrono::milliseconds(1500));
  clock.set_now(at(0));  // the wall clock may be set back, the monotonic one stays
  EXPECT_EQ(clock.now(), at(0));
  EXPECT_EQ(clock.monotonic() - mono, std::chrono::milliseconds(1500));

  const Clock& as_interface = clock;
  EXPECT_EQ(as_interface.now(), at(0));
}

}  // namespace
}  // namespace qavo::ids
