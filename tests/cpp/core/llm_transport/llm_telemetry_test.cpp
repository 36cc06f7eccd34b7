// Model-call usage reaches the current span only through declared fields;
// cost records read and write their persisted form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "platform/json/record.hpp"
#include "platform/trace/capture.hpp"
#include "platform/trace/span.hpp"
#include "telemetry/llm_cost_record.hpp"
#include "telemetry/llm_telemetry.hpp"

namespace qavo::telemetry {
namespace {

using trace::FieldType;

std::map<std::string, trace::Value> recorded(const trace::CaptureSink& capture) {
  std::map<std::string, trace::Value> out;
  for (const auto& r : capture.span_records()) out[r.field] = r.value;
  return out;
}

TEST(LlmTelemetry, RecordsOnlyDeclaredFields) {
  trace::CaptureSink capture;
  record_llm_usage(1, 2, 3, "end_turn");  // no current span
  EXPECT_TRUE(capture.span_records().empty());
  {
    trace::Span span("call", {{"qavo.llm.prompt_tokens", FieldType::U64},
                              {"qavo.llm.completion_tokens", FieldType::U64},
                              {"qavo.llm.total_tokens", FieldType::U64},
                              {"qavo.llm.stop_reason", FieldType::String}});
    auto entered = span.enter();
    record_llm_usage(10, 5, 15, std::nullopt);
  }
  EXPECT_EQ(recorded(capture),
            (std::map<std::string, trace::Value>{{"qavo.llm.prompt_tokens", std::uint64_t{10}},
                                                 {"qavo.llm.completion_tokens", std::uint64_t{5}},
                                                 {"qavo.llm.total_tokens", std::uint64_t{15}}}));
  capture.clear();
  {
    trace::Span span(
        "call", {{"qavo.llm.total_tokens", FieldType::U64}, {"qavo.llm.stop_reason", FieldType::String}});
    auto entered = span.enter();
    record_llm_usage(1, 2, 3, "tool_use");
  }
  EXPECT_EQ(recorded(capture),
            (std::map<std::string, trace::Value>{{"qavo.llm.total_tokens", std::uint64_t{3}},
                                                 {"qavo.llm.stop_reason", std::string("tool_use")}}));
}

TEST(LlmCostRecord, AbsentOptionalsReadAsNoneAndWriteAsNull) {
  auto r = json::from_text<LlmCostRecord>(
      R"({"model":"m","provider":"p","prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
      R"("timestamp":"2024-01-15T10:30:00.5Z","extra":true})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->cost_usd);
  EXPECT_FALSE(r->session_id);
  EXPECT_EQ(json::dump(json::Ordered(*r)),
            R"({"model":"m","provider":"p","prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
            R"("cost_usd":null,"timestamp":"2024-01-15T10:30:00.500Z","session_id":null})");

  r->cost_usd = std::numeric_limits<double>::quiet_NaN();
  r->session_id = "s1";
  const std::string text = json::dump(json::Ordered(*r));
  EXPECT_NE(text.find(R"("cost_usd":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("session_id":"s1")"), std::string::npos);
  r->cost_usd = 0.25;
  EXPECT_EQ(json::from_text<LlmCostRecord>(json::dump(json::Ordered(*r))), *r);
}

TEST(LlmCostRecord, RequiredKeysAndTypes) {
  const std::string good =
      R"({"model":"m","provider":"p","prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"timestamp":"2024-01-15T10:30:00Z"})";
  ASSERT_TRUE(json::from_text<LlmCostRecord>(good));
  auto missing = json::from_text<LlmCostRecord>(R"({"model":"m"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `provider`"), std::string::npos);
  auto wrong = json::from_text<LlmCostRecord>(
      R"({"model":"m","provider":"p","prompt_tokens":"1","completion_tokens":2,"total_tokens":3,"timestamp":"2024-01-15T10:30:00Z"})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("invalid type"), std::string::npos);
  auto bad_time = json::from_text<LlmCostRecord>(
      R"({"model":"m","provider":"p","prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"timestamp":"yesterday"})");
  EXPECT_FALSE(bad_time);
}

}  // namespace
}  // namespace qavo::telemetry
