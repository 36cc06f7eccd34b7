/*
 * Checks which log records are formatted, where they go and how they look. A record passes the
 * level test first, and then goes to standard error, to installed captures and to the forwarder,
 * each with its own threshold. Level and outputs are shared by the whole process, so the tests
 * restore them when done. Standard error is captured by gtest and compared line by line with the
 * time stamp cut off.
 */
#include "platform/trace/log.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/trace/capture.hpp"
#include "platform/trace/forward.hpp"
#include "platform/trace/span.hpp"

namespace {

// Counts how often fmt formats it, to show that records below the level are
// never formatted.
struct Counted {
  // Points at a counter in the test, so formatting a copy counts in the same place; the counter
  // must outlive the log calls.
  int* formats;
};

}  // namespace

// Parsing of the format specification is inherited from the string_view formatter. The
// specialization has to come before the first log call that formats a Counted.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace qavo::trace {
namespace {

// The state before main runs, before any test could change it.
const Level g_initial_level = level();
const bool g_initially_enabled = enabled(Level::Debug) || enabled(Level::Error);

// getline drops the newline, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line without its leading UTC time stamp ("2024-01-15T10:30:00.123456Z ");
// "<bad stamp>" when the stamp is not of that form.
std::string without_stamp(const std::string& line) {
  // A d stands for any digit and other characters stand for themselves. The length test below
  // keeps the loop inside the line.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < shape.size()) return "<bad stamp>";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return "<bad stamp>";
  }
  // What remains starts with the level padded to five characters, hence the space before WARN in
  // the expected lines.
  return line.substr(shape.size());
}

class Logging : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so a level set by one test cannot leak into the next.
  void TearDown() override { set_level(Level::Off); }
};

TEST_F(Logging, SilentByDefault) {
  // Uses the values saved before main, because by now an earlier test may have changed the level.
  EXPECT_EQ(g_initial_level, Level::Off);
  EXPECT_FALSE(g_initially_enabled);

  ::testing::internal::CaptureStderr();
  int formats = 0;
  error("Failed to connect MCP server", {{"server", "fs"}, {"error", "refused"}});
  // The argument counts its own formatting, so a zero below shows that the message was not even
  // built, which an empty standard error alone would not prove.
  warn("retry {}", Counted{&formats});
  Span span("agent.execute", {{"qavo.session.id", "s1"}});
  span.event("qavo.agent.execute started");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(formats, 0);
  EXPECT_FALSE(span.enabled());
}

TEST_F(Logging, StderrOutputFiltersByLevelAndShowsFields) {
  ::testing::internal::CaptureStderr();
  init_stderr(Level::Warn);
  EXPECT_EQ(level(), Level::Warn);
  debug("debug line", {{"n", 1}});
  info("Tool {} completed with exit_code={}", "bash", 0);
  warn("Failed to connect MCP server", {{"server", "fs"}, {"error", "connection \"refused\""}});
  error("Stream error: {}", "reset");
  {
    // The inner block ends the span before the later records, so only the warning made while it is
    // entered carries the span prefix and its fields.
    Span span("agent.execute", {{"qavo.session.id", "s1"}, {"qavo.agent.max_turns", 10u}});
    auto entered = span.enter();
    warn("LLM call failed, will retry", {{"attempt", -1}, {"ratio", 0.5}, {"final", false}});
  }
  set_level(Level::Off);
  error("after off", {});
  // Raising the level again revives the output without a second init_stderr.
  set_level(Level::Debug);
  debug("debug again", {});
  auto lines = lines_of(::testing::internal::GetCapturedStderr());

  // The debug and info records and the one made after Off are missing. String values are quoted
  // with inner quotes escaped, numbers and booleans are bare, and the third entry is two adjacent
  // literals joined into one line.
  const std::vector<std::string> expected = {
      R"( WARN Failed to connect MCP server server="fs" error="connection \"refused\"")",
      R"(ERROR Stream error: reset)",
      R"( WARN agent.execute{qavo.session.id="s1" qavo.agent.max_turns=10}: )"
      R"(LLM call failed, will retry attempt=-1 ratio=0.5 final=false)",
      R"(DEBUG debug again)",
  };
  // Stops here on a wrong count, since the loop indexes both lists by the same position.
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(without_stamp(lines[i]), expected[i]);
}

TEST_F(Logging, NothingIsFormattedBelowTheLevel) {
  int formats = 0;
  init_stderr(Level::Error);
  EXPECT_FALSE(enabled(Level::Warn));
  EXPECT_TRUE(enabled(Level::Error));
  warn("attempt {}", Counted{&formats});
  log(Level::Info, "attempt {}", Counted{&formats});
  EXPECT_EQ(formats, 0);

  CaptureSink capture;  // a capture wants every level
  // The capture lowers the overall threshold although the output stays at Error, so the same kind
  // of call that was skipped above is now formatted, exactly once.
  EXPECT_TRUE(enabled(Level::Debug));
  debug("attempt {}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "attempt counted");
}

TEST_F(Logging, CaptureSeesEveryLevelWhileTheOutputKeepsItsOwn) {
  ::testing::internal::CaptureStderr();
  init_stderr(Level::Error);
  {
    CaptureSink capture;
    debug("d {}", 1);
    info("i", {{"text", std::string("owned")}, {"i", -3}, {"u", std::uint64_t{7}}, {"f", 1.25}, {"b", true}});
    error("e", {});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].message, "d 1");
    EXPECT_TRUE(records[0].fields.empty());
    EXPECT_EQ(records[0].span, "");
    // Outside any span the name is empty and the id is 0.
    EXPECT_EQ(records[0].span_id, 0u);
    const auto& i = records[1];
    EXPECT_EQ(i.level, Level::Info);
    ASSERT_EQ(i.fields.size(), 5u);
    EXPECT_EQ(i.fields[0].first, "text");  // in the order given
    // Value is a variant, so equality also demands the same stored type: the int -3 must arrive as
    // a signed 64-bit value and 7 as an unsigned one.
    EXPECT_EQ(*i.field("text"), Value(std::string("owned")));
    EXPECT_EQ(*i.field("i"), Value(std::int64_t{-3}));
    EXPECT_EQ(*i.field("u"), Value(std::uint64_t{7}));
    EXPECT_EQ(*i.field("f"), Value(1.25));
    EXPECT_EQ(*i.field("b"), Value(true));
    // An absent field gives a null pointer, so a caller has to test the result before
    // dereferencing it unless the field is known to be there.
    EXPECT_EQ(i.field("missing"), nullptr);
    EXPECT_EQ(records[2].level, Level::Error);
    EXPECT_EQ(capture.find("e").size(), 1u);
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
  }
  // Gone again: the output's own level rules.
  EXPECT_FALSE(enabled(Level::Warn));
  EXPECT_TRUE(enabled(Level::Error));
  auto lines = lines_of(::testing::internal::GetCapturedStderr());
  // Only the error passed the output's own level; the capture took the debug and info records
  // without making standard error print them.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("ERROR e"));
}

TEST_F(Logging, NestedCapturesBothReceiveAndUninstallInAnyOrder) {
  // Held by unique_ptr so that the outer one can go first, an order that plain scoped objects
  // cannot produce.
  auto outer = std::make_unique<CaptureSink>();
  info("one", {});
  auto inner = std::make_unique<CaptureSink>();
  info("two", {});
  outer.reset();  // out of order: the inner one keeps capturing
  info("three", {});
  // The inner capture missed one, which came before it, and holds two and three.
  ASSERT_EQ(inner->records().size(), 2u);
  EXPECT_EQ(inner->records()[1].message, "three");
  inner.reset();
  EXPECT_FALSE(enabled(Level::Error));
}

TEST_F(Logging, WaitForIsBoundedAndSeesRecordsFromOtherThreads) {
  CaptureSink capture;
  EXPECT_FALSE(capture.wait_for("never", std::chrono::milliseconds(1)));
  std::thread writer([] { info("from a thread", {}); });
  // True is expected whether the record arrives before or during the wait. EXPECT rather than
  // ASSERT matters: returning early would destroy a joinable thread and end the process.
  EXPECT_TRUE(capture.wait_for("from a thread", std::chrono::seconds(10)));
  writer.join();
}

}  // namespace
}  // namespace qavo::trace

namespace qavo::trace {
namespace {

// What the forwarder of the next test received.
std::vector<std::pair<Level, std::string>> g_forwarded;
// A forwarder is a plain function pointer with no context argument, hence the global list. The
// text is copied because a string_view does not own its characters.
void keep_forwarded(Level level, std::string_view text) {
  g_forwarded.emplace_back(level, std::string(text));
}

// The forwarder gets the records at or above its own level, whatever the
// stderr output's level, as the line without time or level name; its level
// can change, and removing it silences it and lowers the threshold again.
TEST(Forwarder, ReceivesRecordsAtItsLevelAsLines) {
  // Empties what an earlier run in the same process, such as a repeated one, may have left.
  g_forwarded.clear();
  set_forwarder(Level::Warn, &keep_forwarded);
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Info));
  info("not forwarded", {});
  warn("Failed to connect", {{"server", "s1"}, {"attempt", 2}});
  {
    // The field is declared with a type only; record supplies the value before the error is
    // logged, so the forwarded line shows it.
    Span span("qavo.tool", {{"tool", FieldType::String}});
    span.record("tool", "bash");
    auto entered = span.enter();
    error("Tool {} failed", "bash");
  }
  set_forward_level(Level::Debug);
  EXPECT_TRUE(enabled(Level::Debug));
  debug("now forwarded", {});
  // The null function removes the forwarder, even though a level of Debug is passed with it.
  set_forwarder(Level::Debug, nullptr);
  // With the forwarder gone, the threshold must be back at its startup state, which holds as long
  // as no other output was left switched on.
  EXPECT_EQ(enabled(Level::Debug), g_initially_enabled);
  error("after removal", {});
  // Three records in order: the info below Warn and the error after removal must be absent.
  EXPECT_THAT(g_forwarded,
              ::testing::ElementsAre(
                  std::pair{Level::Warn, std::string("Failed to connect server=\"s1\" attempt=2")},
                  std::pair{Level::Error, std::string("qavo.tool{tool=\"bash\"}: Tool bash failed")},
                  std::pair{Level::Debug, std::string("now forwarded")}));
}

}  // namespace
}  // namespace qavo::trace
