#include "llm/openai/stream_reader.hpp"

#include <memory>
#include <utility>

#include "llm/sse_stream_reader.hpp"

namespace qavo::llm::openai {

rt::Task<void> read_stream(transport::ByteStream body, StreamSink& sink, StreamAssembler assembler) {
  // The reply was complete; what broke afterwards changes nothing for it.
  constexpr StreamFailurePolicy kPolicy{.with_causes = true, .after_complete = trace::Level::Debug};
  return read_sse_stream(std::move(body), sink, std::make_unique<StreamAssembler>(std::move(assembler)),
                         kPolicy);
}

}  // namespace qavo::llm::openai
