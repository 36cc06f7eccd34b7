#pragma once
// One item of a streamed model call. A successful stream carries any number
// of TextDelta, ToolUseStart and ToolUseInputDelta items and ends with exactly
// one Done. A stream that fails after it was set up (the provider's own
// error event, a transport failure, an unreadable event) ends with one Error
// instead, so the receiver learns why no Done came. No JSON form.
#include <string>
#include <utility>
#include <variant>

#include "llm/response.hpp"
#include "platform/base/variant.hpp"

namespace qavo::llm {

struct StreamEvent {
  // The next piece of the reply's text.
  struct TextDelta {
    std::string text;
  };
  // A tool call begins.
  struct ToolUseStart {
    std::string id;
    std::string name;
  };
  // The next piece of the current call's arguments, as raw JSON text.
  struct ToolUseInputDelta {
    std::string delta;
  };
  // The complete response.
  struct Done {
    LlmResponse response;
  };
  // Why the stream ended without Done; the last item of a failed stream.
  struct Error {
    std::string message;
  };
  using Kind = std::variant<TextDelta, ToolUseStart, ToolUseInputDelta, Done, Error>;

  StreamEvent() = default;
  template <class K>
  requires AlternativeOf<K, Kind> StreamEvent(K&& k) : kind(std::forward<K>(k)) {}

  // The kind's alternative, or nullptr when the event is another kind.
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }

  Kind kind;
};

}  // namespace qavo::llm
