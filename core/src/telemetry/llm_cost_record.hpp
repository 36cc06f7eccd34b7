#pragma once
// The token use and cost of one model call, as a saved session keeps it
// under "cost_records". Nothing in the core creates one; records come from
// session files and go back into them.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ids/clock.hpp"
#include "platform/json/record.hpp"

namespace qavo::telemetry {

struct LlmCostRecord {
  std::string model;
  std::string provider;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cost_usd;  // written as null when absent or not finite
  ids::SysTime timestamp;          // RFC 3339 in UTC with the suffix Z
  std::optional<std::string> session_id;

  bool operator==(const LlmCostRecord&) const = default;
};

void to_json(json::Ordered& j, const LlmCostRecord& r);
json::Status read_json(json::In in, LlmCostRecord& r);

}  // namespace qavo::telemetry
