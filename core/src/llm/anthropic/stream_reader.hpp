#pragma once
// The task that reads one streamed reply and hands on its items.
#include "llm/anthropic/stream_assembler.hpp"
#include "llm/client.hpp"
#include "platform/runtime/task.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm::anthropic {

// Reads `body` as server-sent events until it ends, sending the items the
// assembler makes to `sink` (read_sse_stream), which the caller keeps alive. A transport failure, an event
// too long for the splitter or the provider's error event ends the stream with one Error item (none after a
// Done); a transport failure reads as its outermost message and is logged as an error, after a Done too.
// Stops as soon as the sink wants no more, dropping the body, which ends the transfer.
rt::Task<void> read_stream(transport::ByteStream body, StreamSink& sink, StreamAssembler assembler);

}  // namespace qavo::llm::anthropic
