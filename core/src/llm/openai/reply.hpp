#pragma once
// A waiting call's reply body as an LlmResponse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/openai/records.hpp"
#include "llm/response.hpp"
#include "platform/base/error.hpp"

namespace qavo::llm::openai {

// What a response's metadata takes from the call that made it.
struct CallInfo {
  std::string provider;
  std::string model;
  std::string url;
};

// The reported counts as they stand (the total is not recomputed), the
// cached prompt tokens as cache reads.
TokenUsage token_usage(const OpenAiUsage& usage);

// The stop reason of a reply: the provider's finish reason untranslated,
// except that a reply that carried a refusal and stopped as usual reports
// "refusal", as the Messages protocol words it.
std::optional<std::string> stop_reason(std::optional<std::string> finish_reason, bool refused);

// The first choice of the reply as the assistant message (its refusal, when
// it carried one, as text after the content), with usage, the stop reason
// and the metadata. Fails with
// "Failed to parse OpenAI response" (the reader's error as cause) or "No
// choices".
Expected<LlmResponse> map_reply(std::string_view body, const CallInfo& call, std::uint64_t duration_ms);

}  // namespace qavo::llm::openai
