/*
 * Caps the text a tool sends to the model and builds the values that carry it. A tool fills a
 * ToolOutput, and from_output turns that into the ToolResult for the named call, where the success
 * flag becomes exit code 0 or 1.
 */
#include "tools/tool_output.hpp"

#include "platform/text/utf8.hpp"

namespace qavo::tools {

void cut_output(std::string& text) {
  if (text.size() <= kOutputCapBytes) return;
  // The note goes on top of the cap: its 24 bytes can bring a cut text to 102424 bytes.
  text.resize(text::truncate_bytes(text, kOutputCapBytes).size());
  text += kOutputTruncatedNote;
}

ToolOutput ToolOutput::success(std::string content) {
  ToolOutput out;
  out.content = std::move(content);
  out.succeeded = true;
  return out;
}

ToolOutput ToolOutput::error(std::string content) {
  ToolOutput out;
  out.content = std::move(content);
  out.succeeded = false;
  return out;
}

ToolOutput ToolOutput::with_metadata(json::Value value) && {
  metadata = std::move(value);
  return std::move(*this);
}

ToolResult ToolResult::error(std::string_view name, std::string message) {
  ToolResult result;
  result.name = std::string(name);
  result.output = std::move(message);
  result.exit_code = 1;
  return result;
}

ToolResult ToolResult::from_output(std::string_view name, ToolOutput output) {
  ToolResult result;
  result.name = std::string(name);
  result.output = std::move(output.content);
  result.exit_code = output.succeeded ? 0 : 1;
  result.metadata = std::move(output.metadata);
  result.images = std::move(output.images);
  return result;
}

}  // namespace qavo::tools
