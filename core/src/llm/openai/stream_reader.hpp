#pragma once
// The task that reads one streamed chat-completions reply and hands on its items.
#include "llm/client.hpp"
#include "llm/openai/stream_assembler.hpp"
#include "platform/runtime/task.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm::openai {

// Reads `body` to its end and hands the assembled items to `sink`
// (read_sse_stream), which the caller keeps alive. A failure after the start (a read error, an oversized
// event, the provider's error object) ends the stream with one Error; a read
// error reads with its causes, and one after the Done is logged at debug
// level only. Stops as soon as the sink wants no more; `body` is then
// dropped, which ends the transfer.
rt::Task<void> read_stream(transport::ByteStream body, StreamSink& sink, StreamAssembler assembler);

}  // namespace qavo::llm::openai
