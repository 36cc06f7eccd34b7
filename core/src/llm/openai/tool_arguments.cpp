/*
 * Reads a tool call's argument text as JSON and reports malformed text inside the returned value,
 * so callers have no error path to handle.
 */
#include "llm/openai/tool_arguments.hpp"

#include <fmt/core.h>

#include <string>

#include "platform/json/node.hpp"
#include "platform/text/whitespace.hpp"
#include "platform/trace/log.hpp"

namespace qavo::llm::openai {

json::Value parse_tool_arguments(std::string_view tool_name, std::string_view raw) {
  // Tested before parsing, since blank text is not valid JSON and would otherwise end up as the
  // error marker.
  if (text::trim(raw).empty()) return json::Value::object();
  auto parsed = json::parse(raw);
  if (parsed) return std::move(*parsed);
  const std::string reason = parsed.error().to_string();
  trace::warn("Failed to parse tool arguments JSON for tool '{}': {}", tool_name, reason);
  json::Value marker = json::Value::object();
  marker[std::string(kParseErrorKey)] =
      fmt::format("Malformed tool arguments: {}. Raw input: {}", reason, raw);
  return marker;
}

}  // namespace qavo::llm::openai
