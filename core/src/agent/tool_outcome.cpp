#include "agent/tool_outcome.hpp"

#include <array>
#include <string_view>

#include "platform/text/case.hpp"

namespace qavo::agent {
namespace {

// Words in an error that say the failure may pass if the call is repeated.
constexpr std::array<std::string_view, 12> kTransientMarkers = {
    "timeout",           "timed out",           "connection refused",
    "connection reset",  "broken pipe",         "temporarily unavailable",
    "os error 11",       "os error 35",         "rate limit",
    "too many requests", "service unavailable", "network unreachable",
};
constexpr std::string_view kTransientHint = " [transient \u2014 you may retry this tool call]";
constexpr std::string_view kPermanentHint = " [permanent \u2014 do not retry without changing the arguments]";

bool is_transient(std::string_view message) {
  const std::string lower = text::to_lower(message);
  for (auto marker : kTransientMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

tools::ToolResult tool_result_to_tuple(Expected<tools::ToolResult> outcome) {
  if (outcome) return std::move(*outcome);
  const std::string& message = outcome.error().message();
  return tools::ToolResult::error({},
                                  "Tool execution error: " + message +
                                      std::string(is_transient(message) ? kTransientHint : kPermanentHint));
}

llm::Message tool_result_message(const std::string& tool_use_id, const tools::ToolResult& result) {
  if (result.images.empty()) return llm::Message::tool_result(tool_use_id, result.output, result.is_error());
  return llm::Message::tool_result_with_images(tool_use_id, result.output, result.images, result.is_error());
}

}  // namespace qavo::agent
