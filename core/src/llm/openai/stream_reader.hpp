#pragma once
// The task that reads one streamed chat-completions reply and sends its items.
#include "llm/openai/stream_assembler.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm::openai {

// Reads `body` to its end and sends the assembled items to `events`
// (read_sse_stream). A failure after the start (a read error, an oversized
// event, the provider's error object) ends the stream with one Error; a read
// error reads with its causes, and one after the Done is logged at debug
// level only. Stops as soon as a send finds the receiver gone; `body` is then
// dropped, which ends the transfer.
rt::Task<void> read_stream(transport::ByteStream body, rt::Sender<StreamEvent> events,
                           StreamAssembler assembler);

}  // namespace qavo::llm::openai
