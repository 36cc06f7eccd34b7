#pragma once
// ToolOutput: what a tool's execute gives on success (succeeded=false is a
// failure reported to the model; the field cannot share the name of the
// `success` constructor). ToolResult: what the framework gives its
// caller for one call, exit code 0 or 1; the agent answers the model with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/content_block.hpp"
#include "platform/json/value.hpp"

namespace qavo::tools {

// How much of a tool's text goes to the model, and the note that ends a
// text cut there: one bound for the built-in tools and the tool servers'.
inline constexpr std::size_t kOutputCapBytes = 102400;
inline constexpr std::string_view kOutputTruncatedNote = "\n... (output truncated)\n";

// `text` held to kOutputCapBytes, cut at a character boundary and followed
// by kOutputTruncatedNote; a text within the cap is left as it is.
void cut_output(std::string& text);

struct ToolOutput {
  // `content` the text, succeeded true, no metadata, no images.
  static ToolOutput success(std::string content);
  // The same with succeeded false.
  static ToolOutput error(std::string content);

  // This output with `metadata` replaced by `value`.
  ToolOutput with_metadata(json::Value value) &&;

  std::string content;                  // the text the model sees
  bool succeeded = true;                // `success`; false: the tool reports a failure
  std::optional<json::Value> metadata;  // structured details for the caller
  std::vector<llm::Attachment> images;  // images passed back with the result
};

struct ToolResult {
  // `output` the message, exit_code 1, no metadata, no images.
  static ToolResult error(std::string_view name, std::string message);
  // The result of the call `name` from a tool's output: exit code 0 when it
  // succeeded, else 1; metadata and images moved over.
  static ToolResult from_output(std::string_view name, ToolOutput output);

  // The model sees the call as failed: the exit code is not 0.
  bool is_error() const { return exit_code != 0; }

  std::string name;                     // the called name
  std::string output;                   // the tool's content or the framework's message
  std::int32_t exit_code = 0;           // 0 on success, 1 otherwise
  std::optional<json::Value> metadata;  // the tool's metadata, possibly extended by the executor
  std::vector<llm::Attachment> images;  // the tool's images
};

}  // namespace qavo::tools
