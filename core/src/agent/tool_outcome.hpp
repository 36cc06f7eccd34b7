#pragma once
// What the history and the events make of one tool call's outcome.
#include <string>

#include "llm/types.hpp"
#include "platform/base/error.hpp"
#include "tools/tool_output.hpp"

namespace qavo::agent {

// A result as it is; an error as a result without a name whose output is
// "Tool execution error: {}{}" with its message and the transient or
// permanent retry hint, exit code 1.
tools::ToolResult tool_result_to_tuple(Expected<tools::ToolResult> outcome);

// The tool-result message of a call: with its images when it has any.
llm::Message tool_result_message(const std::string& tool_use_id, const tools::ToolResult& result);

}  // namespace qavo::agent
