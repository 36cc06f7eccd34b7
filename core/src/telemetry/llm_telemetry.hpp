#pragma once
// The outcome of one model call on the caller's current span: the fields
// qavo.llm.prompt_tokens, qavo.llm.completion_tokens, qavo.llm.total_tokens
// and, when a stop reason is given, qavo.llm.stop_reason, each only when the
// current span declares it. Never fails, never logs.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qavo::telemetry {

void record_llm_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                      std::uint64_t total_tokens, std::optional<std::string_view> stop_reason);

}  // namespace qavo::telemetry
