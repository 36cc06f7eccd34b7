#pragma once
// What a provider's streamed reply gives the shared reader
// (sse_stream_reader.hpp): fed the data of each server-sent event in order,
// it turns the provider's events into stream items and gathers the whole
// response for the final Done.
#include <string_view>
#include <vector>

#include "llm/stream_event.hpp"

namespace qavo::llm {

class ReplyAssembler {
 public:
  enum class Flow {
    Continue,
    Stop,  // the provider reported a failure; an Error item was appended
  };

  virtual ~ReplyAssembler() = default;

  // Handles the data of one event, appending the items to send to `out`.
  virtual Flow on_data(std::string_view data, std::vector<StreamEvent>& out) = 0;

  // True once a Done item was produced.
  virtual bool complete() const = 0;
};

}  // namespace qavo::llm
