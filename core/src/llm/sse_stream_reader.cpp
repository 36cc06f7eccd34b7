/*
 * Drives a streamed reply from a single coroutine that owns the body, the parser and the
 * assembler. Each chunk is split into events, and each event's items are awaited into the sink in
 * order, so a slow sink delays the next read. A failure of the body waits until the events in hand
 * are delivered.
 */
#include "llm/sse_stream_reader.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "platform/http/sse_parser.hpp"
#include "platform/trace/log.hpp"

namespace qavo::llm {
namespace {

constexpr std::string_view kStreamErrorPrefix = "Stream error: ";

std::string failure_text(const Error& error, const StreamFailurePolicy& policy) {
  return stream_error_message(policy.with_causes ? error.to_string() : error.message());
}

}  // namespace

std::string stream_error_message(std::string_view reason) {
  // "Stream error: reset" comes back unchanged, while "reset" becomes "Stream error: reset", so
  // wording a reason twice adds one prefix only.
  if (reason.starts_with(kStreamErrorPrefix)) return std::string(reason);
  return std::string(kStreamErrorPrefix) + std::string(reason);
}

rt::Task<void> read_sse_stream(transport::ByteStream body, StreamSink& sink,
                               std::unique_ptr<ReplyAssembler> assembler, StreamFailurePolicy policy) {
  http::SseParser parser;
  std::vector<http::SseEvent> events;
  std::vector<StreamEvent> items;
  for (;;) {
    std::optional<Expected<std::string>> chunk = co_await body.next();
    if (!chunk) co_return;  // the body ended
    // Emptied for each chunk so that no earlier event reaches the assembler twice; the parser
    // itself lives across chunks.
    events.clear();
    std::optional<std::string> failure;
    if (!*chunk) {
      failure = failure_text(chunk->error(), policy);
    } else if (Expected<void> fed = parser.feed(**chunk, events); !fed) {
      // Events completed before the overflow are still handled below.
      failure = failure_text(fed.error(), policy);
    }
    for (const http::SseEvent& event : events) {
      items.clear();
      const ReplyAssembler::Flow flow = assembler->on_data(event.data, items);
      for (StreamEvent& item : items) {
        if (!co_await sink.take(std::move(item))) co_return;  // nobody listens any more
      }
      if (flow == ReplyAssembler::Flow::Stop) co_return;
    }
    if (!failure) continue;
    // Asked only after the loop above, since an event from this last chunk may be the one that
    // completed the reply.
    if (assembler->complete()) {
      // A reply already complete stays complete; the failure is only logged.
      trace::log(policy.after_complete, "{}", *failure);
      co_return;
    }
    trace::error("{}", *failure);
    StreamEvent item = StreamEvent::Error{std::move(*failure)};
    (void)co_await sink.take(std::move(item));
    co_return;
  }
}

}  // namespace qavo::llm
