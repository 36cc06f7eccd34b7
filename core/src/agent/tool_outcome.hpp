#pragma once
// What the history and the events make of one tool call's outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm/types.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"
#include "tools/tool_output.hpp"

namespace qavo::agent {

struct ToolOutcome {
  std::string output;
  std::int32_t exit_code = 0;
  bool is_error = false;  // exit code not 0
  std::optional<json::Value> metadata;
  std::vector<llm::Attachment> images;
};

// A result as it is; an error as "Tool execution error: {}{}" with its
// message and the transient or permanent retry hint, exit code 1.
ToolOutcome tool_result_to_tuple(Expected<tools::ToolResult> outcome);

// The tool-result message of a call: with its images when it has any.
llm::Message tool_result_message(const std::string& tool_use_id, const ToolOutcome& outcome);

}  // namespace qavo::agent
