#pragma once
// SessionUsage: the tokens and cost a session has spent, one cost record per
// model call (each run's turn_end events, side questions). /cost, the
// command context and the saved record all read these totals. Costs come
// from the configured prices of the session's model, in US dollars per
// million tokens; a model without prices costs 0.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/code_config.hpp"
#include "llm/types.hpp"
#include "telemetry/llm_cost_record.hpp"

namespace qavo::api {

struct UsageTotals {
  llm::TokenUsage usage;  // cache counts present once a call reported them
  double cost = 0.0;
  std::vector<telemetry::LlmCostRecord> records;
};

class SessionUsage {
 public:
  // Goes on from what a stored session had spent: the totals and records
  // become `carried` (a resume does it before the session's first run).
  void carry_over(UsageTotals carried);

  // Adds one model call of `model` ("provider/model") priced from `config`.
  void record(const llm::TokenUsage& usage, std::string_view model, const CodeConfig& config,
              const std::string& session_id);
  UsageTotals totals() const;
  // The totals without the records (what the command context needs).
  UsageTotals summary() const;

 private:
  mutable std::mutex mu_;  // held for a copy or an addition only
  UsageTotals totals_;
};

}  // namespace qavo::api
