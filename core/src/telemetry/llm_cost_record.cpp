/*
 * Converts a cost record to and from its JSON object. Writer and reader name the same eight
 * fields, so a renamed key has to change in both; total_tokens is carried as stored and not
 * checked against the other two counts.
 */
#include "telemetry/llm_cost_record.hpp"

#include <cmath>

#include "platform/ids/rfc3339.hpp"
#include "platform/json/time_field.hpp"

namespace qavo::telemetry {

void to_json(json::Ordered& j, const LlmCostRecord& r) {
  // JSON has no form for NaN or infinity, so these become null just as an absent cost does.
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
  // Parses straight into r.timestamp, since the stored form is RFC 3339 text.
  auto timestamp = [&r](json::In value) { return json::read_rfc3339(value, r.timestamp); };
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
