#include "telemetry/llm_cost_record.hpp"

#include <cmath>

#include "platform/ids/rfc3339.hpp"

namespace qavo::telemetry {

void to_json(json::Ordered& j, const LlmCostRecord& r) {
  const json::Ordered cost =
      r.cost_usd && std::isfinite(*r.cost_usd) ? json::Ordered(*r.cost_usd) : json::Ordered();
  json::ObjectWriter(j)
      .field("model", r.model)
      .field("provider", r.provider)
      .field("prompt_tokens", r.prompt_tokens)
      .field("completion_tokens", r.completion_tokens)
      .field("total_tokens", r.total_tokens)
      .field("cost_usd", cost)
      .field("timestamp", ids::format_rfc3339(r.timestamp))
      .field("session_id", r.session_id);
}

json::Status read_json(json::In in, LlmCostRecord& r) {
  auto timestamp = [&r](json::In value) -> json::Status {
    std::string text;
    if (auto st = json::read(value, text); !st) return st;
    auto at = ids::parse_rfc3339(text);
    if (!at) return std::unexpected(value.error(at.error().to_string()));
    r.timestamp = *at;
    return {};
  };
  return json::RecordReader(in, "struct LlmCostRecord")
      .required("model", r.model)
      .required("provider", r.provider)
      .required("prompt_tokens", r.prompt_tokens)
      .required("completion_tokens", r.completion_tokens)
      .required("total_tokens", r.total_tokens)
      .optional("cost_usd", r.cost_usd)
      .custom("timestamp", json::Presence::required, timestamp)
      .optional("session_id", r.session_id)
      .read();
}

}  // namespace qavo::telemetry
