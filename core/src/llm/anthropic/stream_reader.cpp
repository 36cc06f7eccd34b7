/*
 * Passes an Anthropic reply body to the shared server-sent-events reader, with the assembler moved
 * to the heap and a fixed failure policy.
 */
#include "llm/anthropic/stream_reader.hpp"

#include <memory>
#include <utility>

#include "llm/sse_stream_reader.hpp"

namespace qavo::llm::anthropic {

// Not a coroutine: the shared reader's task is returned as it is.
rt::Task<void> read_stream(transport::ByteStream body, StreamSink& sink, StreamAssembler assembler) {
  constexpr StreamFailurePolicy kPolicy{.with_causes = false, .after_complete = trace::Level::Error};
  return read_sse_stream(std::move(body), sink, std::make_unique<StreamAssembler>(std::move(assembler)),
                         kPolicy);
}

}  // namespace qavo::llm::anthropic
