/*
 * Checks how spans record typed fields, tag the log records written inside them and become current
 * on a thread. Each test reads results back through a CaptureSink, which keeps log records in
 * records() and field values in span_records(). The capture has to exist before the span is built,
 * since a span made while nothing listens stays disabled even if a capture appears later. Entering
 * returns a guard, and the span is current only for as long as that guard lives.
 */
#include "platform/trace/span.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "platform/trace/capture.hpp"
#include "platform/trace/log.hpp"

namespace qavo::trace {
namespace {

// The last value recorded on this span's field, as a capture saw it.
std::optional<Value> last_value(const CaptureSink& capture, const Span& span, std::string_view field) {
  std::optional<Value> out;
  // Runs to the end instead of stopping at the first match, so a later value replaces an earlier
  // one. A field that was never recorded gives nullopt, which tests can compare against directly.
  for (const auto& r : capture.span_records()) {
    if (r.span_id == span.id() && r.field == field) out = r.value;
  }
  return out;
}

TEST(Span, RecordsDeclaredFieldsOfTheDeclaredTypeOnly) {
  CaptureSink capture;
  Span span("llm.call", {
                            {"qavo.llm.prompt_tokens", FieldType::U64},
                            {"qavo.llm.stop_reason", FieldType::String},
                            {"qavo.tool.exit_code", FieldType::I64},
                            {"qavo.tool.success", FieldType::Bool},
                            {"ratio", FieldType::F64},
                        });
  ASSERT_TRUE(span.enabled());
  EXPECT_TRUE(span.declares("qavo.llm.prompt_tokens"));
  EXPECT_FALSE(span.declares("qavo.llm.total_tokens"));
  EXPECT_FALSE(span.declares("qavo.llm"));  // exact names only

  struct Case {
    const char* field;
    ValueRef value;
    std::optional<Value> stored;  // nullopt: nothing is recorded
  };
  // The sum is done in unsigned arithmetic, so it gives 9223372036854775808 without overflow. That
  // is one more than a signed 64-bit integer can hold, so the I64 field must drop it.
  const std::uint64_t big = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
  const Case cases[] = {
      {"qavo.llm.prompt_tokens", std::uint64_t{120}, Value(std::uint64_t{120})},
      {"qavo.llm.prompt_tokens", 7, Value(std::uint64_t{7})},  // a fitting int converts
      {"qavo.llm.prompt_tokens", -1, std::nullopt},            // a negative one does not
      {"qavo.llm.prompt_tokens", "120", std::nullopt},
      {"qavo.llm.prompt_tokens", 1.0, std::nullopt},
      {"qavo.llm.stop_reason", "end_turn", Value(std::string("end_turn"))},
      {"qavo.llm.stop_reason", true, std::nullopt},
      {"qavo.tool.exit_code", 1, Value(std::int64_t{1})},
      {"qavo.tool.exit_code", 3u, Value(std::int64_t{3})},
      {"qavo.tool.exit_code", big, std::nullopt},
      {"qavo.tool.success", false, Value(false)},
      {"qavo.tool.success", 0, std::nullopt},
      {"ratio", 0.25, Value(0.25)},
      {"ratio", 2, std::nullopt},
      {"qavo.llm.total_tokens", std::uint64_t{5}, std::nullopt},  // undeclared
  };
  for (const auto& c : cases) {
    // The same span serves every case, so earlier records must go first or the count of exactly
    // one below would fail from the second stored case on.
    capture.clear();
    span.record(c.field, c.value);
    auto records = capture.span_records();
    // A refused value shows up only as an absence of records, and the loop moves on before
    // records[0] is touched.
    if (!c.stored) {
      EXPECT_TRUE(records.empty()) << c.field;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.field;
    EXPECT_EQ(records[0].span, "llm.call");
    EXPECT_EQ(records[0].span_id, span.id());
    EXPECT_EQ(records[0].field, c.field);
    EXPECT_EQ(records[0].value, *c.stored) << c.field;
  }
}

TEST(Span, InitialValuesAreRecordedAndShownOnRecordsInside) {
  CaptureSink capture;
  // An initial value both declares the field, with a type taken from the value, and records it at
  // once: 50u becomes a U64 field holding 50. A bare FieldType declares the field and records
  // nothing until record() is called.
  Span span("agent.execute", {{"qavo.session.id", "s-1"},
                              {"qavo.agent.max_turns", 50u},
                              {"qavo.agent.tool_calls_count", FieldType::U64}});
  EXPECT_EQ(last_value(capture, span, "qavo.session.id"), Value(std::string("s-1")));
  EXPECT_EQ(last_value(capture, span, "qavo.agent.max_turns"), Value(std::uint64_t{50}));
  EXPECT_EQ(last_value(capture, span, "qavo.agent.tool_calls_count"), std::nullopt);
  span.record("qavo.agent.tool_calls_count", 2);
  EXPECT_EQ(last_value(capture, span, "qavo.agent.tool_calls_count"), Value(std::uint64_t{2}));

  span.event("qavo.agent.execute started");
  span.event(Level::Error, "qavo.agent.execute failed", {{"error", "boom"}});
  // Only the two events count here; the three field values recorded above are kept apart in
  // span_records().
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].message, "qavo.agent.execute started");
  EXPECT_EQ(records[0].span, "agent.execute");  // without being entered
  EXPECT_EQ(records[1].level, Level::Error);
  EXPECT_EQ(*records[1].field("error"), Value(std::string("boom")));
  EXPECT_EQ(records[1].span_id, span.id());
}

TEST(Span, EnteringMakesItCurrentAndNestingRestores) {
  CaptureSink capture;
  EXPECT_FALSE(current_span().enabled());
  Span outer("outer", {{"depth", FieldType::U64}});
  Span inner("inner");
  EXPECT_NE(outer.id(), inner.id());
  {
    // The guard needs a name: an unnamed temporary would be destroyed at the end of the statement
    // and the span left again before the next line.
    auto in_outer = outer.enter();
    EXPECT_EQ(current_span().id(), outer.id());
    info("in outer", {});
    {
      auto in_inner = inner.enter();
      EXPECT_EQ(current_span().name(), "inner");
      info("in inner", {});
      // A helper that annotates "the current span" reaches only the inner one.
      current_span().record("depth", 2);
      {
        // Entering a disabled span leaves no span current.
        auto in_none = Span().enter();
        EXPECT_FALSE(current_span().enabled());
        info("in none", {});
        // With no span current this record has nowhere to go, so 3 must not turn up in the
        // captured fields.
        current_span().record("depth", 3);
      }
      // The disabled span's guard ended with the block above, and that brings back inner, not the
      // empty state from before the test.
      EXPECT_EQ(current_span().id(), inner.id());
    }
    // Of the three depth values, 2 went to a span that does not declare the field and 3 to no
    // span, so this 1 is the only one captured.
    current_span().record("depth", 1);
    EXPECT_EQ(current_span().id(), outer.id());
  }
  EXPECT_FALSE(current_span().enabled());
  info("outside", {});

  auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].span, "outer");
  EXPECT_EQ(records[1].span, "inner");
  // Both of the last two records lack a span name, the third because a disabled span was entered
  // and the fourth because every guard was gone.
  EXPECT_EQ(records[2].span, "");
  EXPECT_EQ(records[3].span, "");
  auto fields = capture.span_records();
  ASSERT_EQ(fields.size(), 1u);  // only the outer span declares "depth"
  EXPECT_EQ(fields[0].span, "outer");
  EXPECT_EQ(fields[0].value, Value(std::uint64_t{1}));
}

TEST(Span, CurrentIsPerThreadAndASpanTravelsAsAHandle) {
  CaptureSink capture;
  Span span("work", {{"done", FieldType::Bool}});
  // Entered here before the worker starts, so that the worker finding no current span shows that
  // the state is not shared between threads.
  auto entered = span.enter();
  // Starts empty so that a worker that never wrote it cannot pass for one that saw no span.
  std::optional<bool> other_thread_saw_a_span;
  // The handle is a copy of the span, yet it keeps the same id and reaches the same capture. The
  // current span is read before entering, as afterwards it would be this one.
  std::thread worker([&, handle = span] {
    other_thread_saw_a_span = current_span().enabled();
    auto there = handle.enter();
    info("on the worker", {});
    handle.record("done", true);
  });
  // Joining first makes the worker's writes visible here and keeps the locals it captured by
  // reference alive until it is done.
  worker.join();
  EXPECT_EQ(other_thread_saw_a_span, false);
  EXPECT_EQ(capture.find("on the worker").at(0).span_id, span.id());
  EXPECT_EQ(last_value(capture, span, "done"), Value(true));
}

TEST(Span, IsDisabledWhenMadeWhileNothingListens) {
  // A precondition: a sink still listening would make the span below enabled and void the test.
  ASSERT_FALSE(enabled(Level::Error));
  Span span("quiet", {{"n", FieldType::U64}});
  EXPECT_FALSE(span.enabled());
  EXPECT_EQ(span.name(), "");
  EXPECT_EQ(span.id(), 0u);
  EXPECT_FALSE(span.declares("n"));

  // Created after the span on purpose, to show that being enabled is settled at construction.
  CaptureSink capture;
  span.record("n", 1u);
  span.event("quiet event");
  auto entered = span.enter();
  info("inside quiet", {});
  EXPECT_TRUE(capture.span_records().empty());
  // The event sent through the disabled span is dropped, while the plain info() call still reaches
  // the capture, without a span.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "inside quiet");
  EXPECT_EQ(capture.records()[0].span, "");
}

}  // namespace
}  // namespace qavo::trace
