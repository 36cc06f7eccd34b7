#pragma once
// A tool call's argument text as the JSON value handed to the tool.
#include <string_view>

#include "platform/json/value.hpp"

namespace qavo::llm::openai {

// The key that marks arguments the model sent as malformed JSON; the turn
// loop answers such a call with a tool error instead of running the tool.
inline constexpr std::string_view kParseErrorKey = "__parse_error";

// Empty or blank text gives {}; JSON text gives its value as it is; anything
// else logs a warning and gives {"__parse_error": "Malformed tool arguments:
// <reason>. Raw input: <raw>"}.
json::Value parse_tool_arguments(std::string_view tool_name, std::string_view raw);

}  // namespace qavo::llm::openai
