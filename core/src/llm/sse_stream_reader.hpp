#pragma once
// The reading loop of every streamed reply: body chunks through the
// server-sent event splitter to the provider's assembler, and its items to
// the stream's sink. Providers differ in the assembler and in how a
// failure of the body is worded and logged.
#include <memory>
#include <string>
#include <string_view>

#include "llm/client.hpp"
#include "llm/reply_assembler.hpp"
#include "llm/stream_event.hpp"
#include "platform/runtime/task.hpp"
#include "platform/trace/level.hpp"
#include "transport/http_client.hpp"

namespace qavo::llm {

// How a provider words and logs a failure of the body: a read error, or an
// event too long for the splitter.
struct StreamFailurePolicy {
  // The error with its causes ("outer: cause"), or its outermost message only.
  bool with_causes = false;
  // The log level of a failure after the reply was complete; one before it
  // is logged as an error.
  trace::Level after_complete = trace::Level::Error;
};

// "Stream error: <reason>"; a reason already starting so (the transport words
// its read errors that way) is kept as it is.
std::string stream_error_message(std::string_view reason);

// Reads `body` until it ends, handing each event's items to `sink` as soon
// as the assembler gives them. Stops after an event the assembler stops at,
// and as soon as the sink wants no more, dropping the body, which ends the
// transfer. A failure of the body is logged and ends the reading; before
// the reply is complete it also ends the stream with one Error item. The
// caller keeps `sink` alive until the task completes.
rt::Task<void> read_sse_stream(transport::ByteStream body, StreamSink& sink,
                               std::unique_ptr<ReplyAssembler> assembler, StreamFailurePolicy policy);

}  // namespace qavo::llm
