// Tool telemetry reaches the current span only through fields it declares.
#include "telemetry/tool_telemetry.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/trace/capture.hpp"
#include "platform/trace/span.hpp"
#include "support/fake_tool.hpp"
#include "temp_workspace.hpp"
#include "tools/registry.hpp"

namespace qavo::tools {
namespace {

using namespace std::chrono_literals;
using trace::FieldType;

// The fields recorded on the span, by name (initial declarations carry none).
std::map<std::string, trace::Value> recorded(const trace::CaptureSink& capture) {
  // A later record of the same field overwrites an earlier one, so the map shows the last value
  // per field and not how often it was recorded.
  std::map<std::string, trace::Value> out;
  for (const auto& r : capture.span_records()) out[r.field] = r.value;
  return out;
}

TEST(ToolTelemetry, RecordsOnlyDeclaredFields) {
  trace::CaptureSink capture;
  telemetry::record_tool_result(0, 5ms);  // no current span
  EXPECT_TRUE(capture.span_records().empty());

  {
    trace::Span span("all", {{"qavo.tool.exit_code", FieldType::I64},
                             {"qavo.tool.success", FieldType::Bool},
                             {"qavo.tool.duration_ms", FieldType::U64}});
    auto entered = span.enter();
    // The duration is 1500.999 ms, and the expected 1500 shows that it is cut to whole
    // milliseconds, not rounded up to 1501.
    telemetry::record_tool_result(1, 1500ms + 999us);
  }
  EXPECT_EQ(recorded(capture),
            (std::map<std::string, trace::Value>{{"qavo.tool.exit_code", std::int64_t{1}},
                                                 {"qavo.tool.success", false},
                                                 {"qavo.tool.duration_ms", std::uint64_t{1500}}}));

  // Without this, the exit code and duration of the first span would still be in the map and the
  // exact comparison below would fail.
  capture.clear();
  {
    // The result carries three values but this span declares just one of them, so the other two
    // are dropped. "other" is declared and never given a value, so it stays out of the map too.
    trace::Span span("some", {{"qavo.tool.success", FieldType::Bool}, {"other", FieldType::U64}});
    auto entered = span.enter();
    telemetry::record_tool_result(0, 2ms);
  }
  EXPECT_EQ(recorded(capture), (std::map<std::string, trace::Value>{{"qavo.tool.success", true}}));
}

// Runs the registry call on this thread, inside `span`.
Expected<ToolResult> run_in_span(const ToolRegistry& registry, const std::string& name,
                                 const trace::Span& span) {
  boost::asio::io_context io;
  // Empty until the coroutine stores its result; it is read only after io.run() has returned.
  std::optional<Expected<ToolResult>> out;
  const auto args = json::Value::object();
  const auto ctx = registry.context();
  // The coroutine reads its captures through this closure, so the closure is a named local that
  // outlives io.run().
  auto body = [&]() -> rt::Task<void> { out = co_await registry.execute_with_context(name, args, ctx); };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  // co_spawn has only queued the body. It runs inside io.run(), so entering the span here is early
  // enough for the tool's result to be recorded on it.
  auto entered = span.enter();
  io.run();
  return std::move(*out);
}

TEST(ToolTelemetry, RegistryRecordsResultsButNotErrors) {
  testing::TempWorkspace t;
  ToolRegistry registry(t.ws);
  registry.register_tool(
      std::make_shared<qavo::testing::FakeTool>("breaks", [](const json::Value&, const ToolContext&) {
        return Expected<ToolOutput>(std::unexpected(Error("boom")));
      }));
  registry.register_tool(qavo::testing::FakeTool::answering("fine", "ok"));
  trace::CaptureSink capture;
  // The duration is left undeclared, which keeps a value that varies from run to run out of the
  // exact comparisons.
  trace::Span span("call", {{"qavo.tool.exit_code", FieldType::I64}, {"qavo.tool.success", FieldType::Bool}});

  // An unknown tool is a result with exit code 1, not an error, and so it is recorded.
  ASSERT_TRUE(run_in_span(registry, "nope", span));
  EXPECT_EQ(recorded(capture), (std::map<std::string, trace::Value>{{"qavo.tool.exit_code", std::int64_t{1}},
                                                                    {"qavo.tool.success", false}}));
  capture.clear();
  // Here the tool itself returns an error, so there is no result to record. The sink stays empty
  // and needs no clearing before the next call.
  ASSERT_FALSE(run_in_span(registry, "breaks", span));
  EXPECT_TRUE(capture.span_records().empty());
  ASSERT_TRUE(run_in_span(registry, "fine", span));
  EXPECT_EQ(recorded(capture), (std::map<std::string, trace::Value>{{"qavo.tool.exit_code", std::int64_t{0}},
                                                                    {"qavo.tool.success", true}}));
}

}  // namespace
}  // namespace qavo::tools
