#pragma once
// ToolStreamEvent: one piece of a running tool's output, sent on the
// context's stream_tx. A tool awaits each send and ignores a failed one.
#include <string>
#include <utility>
#include <variant>

namespace qavo::tools {

struct ToolStreamEvent {
  // The next piece of the tool's output text.
  struct OutputDelta {
    std::string text;
    friend bool operator==(const OutputDelta&, const OutputDelta&) = default;
  };

  static ToolStreamEvent output_delta(std::string text) { return {OutputDelta{std::move(text)}}; }

  std::variant<OutputDelta> kind;

  friend bool operator==(const ToolStreamEvent&, const ToolStreamEvent&) = default;
};

}  // namespace qavo::tools
