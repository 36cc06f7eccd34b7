#pragma once
// The task that reads one streamed reply and sends its items.
#include "llm/anthropic/stream_assembler.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm::anthropic {

// Reads `body` as server-sent events until it ends, sending the items the
// assembler makes (read_sse_stream). A transport failure, an event too long
// for the splitter or the provider's error event ends the stream with one
// Error item (none after a Done); a transport failure reads as its outermost
// message and is logged as an error, after a Done too. Stops as soon as a
// send fails (the receiver is gone), dropping the body, which ends the
// transfer.
rt::Task<void> read_stream(transport::ByteStream body, rt::Sender<StreamEvent> tx, StreamAssembler assembler);

}  // namespace qavo::llm::anthropic
